// `kaldrit ks property`: one raw IOCTL_KS_PROPERTY request from a user-mode process to
// a filter the process found, with what came back: the status, the Win32 error, the
// bytes returned and the output.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "driver/ks/filter_properties.h"
#include "platform/core/status.h"
#include "platform/ks/ks_property.h"
#include "platform/win32/windows.h"
#include "tools/kaldrit/command.h"
#include "tools/kaldrit/ks_command.h"
#include "tools/kaldrit/ks_session.h"
#include "tools/kaldrit/option_values.h"

namespace kaldrit {
namespace {

constexpr std::string_view kName = "ks property";
// The output buffer when --out does not say: room for every answer the driver gives.
constexpr std::int64_t kDefaultOutBytes = 4096;
constexpr std::int64_t kMaxOutBytes = 1 << 20;

struct PropertyId {
    std::string_view name;
    ULONG id;
};

// The property sets known by name, with the names of their ids.
struct PropertySet {
    std::string_view name;
    GUID guid;
    std::vector<PropertyId> ids;
};

const std::vector<PropertySet>& KnownSets() {
    static const std::vector<PropertySet> kSets = {
        {"Pin",
         KSPROPSETID_Pin,
         {{"CINSTANCES", KSPROPERTY_PIN_CINSTANCES},
          {"CTYPES", KSPROPERTY_PIN_CTYPES},
          {"DATAFLOW", KSPROPERTY_PIN_DATAFLOW},
          {"DATARANGES", KSPROPERTY_PIN_DATARANGES},
          {"DATAINTERSECTION", KSPROPERTY_PIN_DATAINTERSECTION},
          {"INTERFACES", KSPROPERTY_PIN_INTERFACES},
          {"MEDIUMS", KSPROPERTY_PIN_MEDIUMS},
          {"COMMUNICATION", KSPROPERTY_PIN_COMMUNICATION},
          {"GLOBALCINSTANCES", KSPROPERTY_PIN_GLOBALCINSTANCES},
          {"NECESSARYINSTANCES", KSPROPERTY_PIN_NECESSARYINSTANCES},
          {"CATEGORY", KSPROPERTY_PIN_CATEGORY},
          {"NAME", KSPROPERTY_PIN_NAME},
          {"CONSTRAINEDDATARANGES", KSPROPERTY_PIN_CONSTRAINEDDATARANGES}}},
        {"Topology",
         KSPROPSETID_Topology,
         {{"CATEGORIES", KSPROPERTY_TOPOLOGY_CATEGORIES},
          {"NODES", KSPROPERTY_TOPOLOGY_NODES},
          {"CONNECTIONS", KSPROPERTY_TOPOLOGY_CONNECTIONS},
          {"NAME", KSPROPERTY_TOPOLOGY_NAME}}},
        {"General", KSPROPSETID_General, {{"COMPONENTID", KSPROPERTY_GENERAL_COMPONENTID}}},
        {"Audio",
         KSPROPSETID_Audio,
         {{"LATENCY", KSPROPERTY_AUDIO_LATENCY},
          {"COPY_PROTECTION", KSPROPERTY_AUDIO_COPY_PROTECTION},
          {"VOLUMELEVEL", KSPROPERTY_AUDIO_VOLUMELEVEL},
          {"POSITION", KSPROPERTY_AUDIO_POSITION},
          {"SAMPLING_RATE", KSPROPERTY_AUDIO_SAMPLING_RATE},
          {"DYNAMIC_SAMPLING_RATE", KSPROPERTY_AUDIO_DYNAMIC_SAMPLING_RATE},
          {"MUX_SOURCE", KSPROPERTY_AUDIO_MUX_SOURCE},
          {"MUTE", KSPROPERTY_AUDIO_MUTE},
          {"POSITIONEX", KSPROPERTY_AUDIO_POSITIONEX}}},
        {"Jack",
         KSPROPSETID_Jack,
         {{"DESCRIPTION", KSPROPERTY_JACK_DESCRIPTION},
          {"DESCRIPTION2", KSPROPERTY_JACK_DESCRIPTION2}}},
        {"DrmAudioStream",
         KSPROPSETID_DrmAudioStream,
         {{"CONTENTID", KSPROPERTY_DRMAUDIOSTREAM_CONTENTID}}},
        {"VendorControl",
         KSPROPSETID_VendorControl,
         {{"IDENTIFY", KSPROPERTY_VENDORCONTROL_IDENTIFY},
          {"STREAM_STATUS", KSPROPERTY_VENDORCONTROL_STREAM_STATUS},
          {"USB_REQUEST", KSPROPERTY_VENDORCONTROL_USB_REQUEST}}},
    };
    return kSets;
}

bool SameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

const PropertySet* SetByGuid(const GUID& guid) {
    for (const PropertySet& set : KnownSets()) {
        if (set.guid == guid) return &set;
    }
    return nullptr;
}

std::string_view IdName(const PropertySet* set, ULONG id) {
    if (set == nullptr) return {};
    for (const PropertyId& known : set->ids) {
        if (known.id == id) return known.name;
    }
    return {};
}

enum class RequestType { kGet, kSet, kBasicSupport };

struct PropertyOptions {
    platform::UsbSpeed speed = platform::UsbSpeed::kHigh;
    std::int64_t filter = -1;
    std::optional<ULONG> pin;
    std::optional<ULONG> node;
    RequestType type = RequestType::kGet;
    std::vector<std::uint8_t> setData;
    std::optional<std::int64_t> outBytes;
    std::vector<std::uint8_t> in;
    bool json = false;
};

Option HexOption(std::string_view name, std::string help, std::vector<std::uint8_t>& out,
                 std::function<void()> also = {}) {
    return {.name = name,
            .value = "HEX",
            .help = std::move(help),
            .take =
                [name, &out, also = std::move(also)](std::string_view text) {
                    const std::optional<std::vector<std::uint8_t>> bytes = ParseHexBytes(text);
                    if (!bytes) {
                        return Complaint(name,
                                         "bytes as pairs of hex digits, spaces and colons "
                                         "between them allowed (\"01000000\", \"01:00:00:00\")",
                                         text);
                    }
                    out = *bytes;
                    if (also) also();
                    return std::string();
                },
            .needs = "bytes in hex"};
}

Usage PropertyUsage(PropertyOptions& o) {
    const auto id = [](std::string_view name, std::string_view value, std::string help,
                       std::optional<ULONG>& out) {
        return WholeNumberOption(name, value, std::move(help), 0, 0xFFFFFFFF,
                                 [&out](std::int64_t v) { out = static_cast<ULONG>(v); });
    };
    return {
        .words = "ks property",
        .options =
            {{.name = "--filter",
              .value = "N",
              .help = "the filter, by its number in 'kaldrit ks filters'",
              .take =
                  [&o](std::string_view text) {
                      return ReadWholeNumber("--filter", text, 0, 1000, o.filter);
                  },
              .required = true},
             OneOf("level", id("--pin", "P",
                               "ask pin type P: the request is a KSP_PIN with PinId P", o.pin)),
             OneOf("level", id("--node", "N",
                               "ask topology node N: the request is a KSP_NODE with NodeId N and "
                               "KSPROPERTY_TYPE_TOPOLOGY",
                               o.node)),
             OneOf("type", {.name = "--get",
                            .help = "get the value (the default)",
                            .take =
                                [&o](std::string_view) {
                                    o.type = RequestType::kGet;
                                    return std::string();
                                }}),
             OneOf("type", HexOption("--set",
                                     "set the value to these bytes, which are the request's "
                                     "data buffer",
                                     o.setData, [&o] { o.type = RequestType::kSet; })),
             OneOf("type", {.name = "--basic-support",
                            .help = "ask what the property supports (a KSPROPERTY_DESCRIPTION "
                                    "and its members, or its access flags)",
                            .take =
                                [&o](std::string_view) {
                                    o.type = RequestType::kBasicSupport;
                                    return std::string();
                                }}),
             WholeNumberOption("--out", "BYTES",
                               "the size of the output buffer for a get or basic support "
                               "(default 4096; 0 asks for the size the answer needs)",
                               0, kMaxOutBytes, [&o](std::int64_t v) { o.outBytes = v; }),
             HexOption("--in",
                       "more input after the KSPROPERTY, KSP_PIN or KSP_NODE, such as "
                       "the KSMULTIPLE_ITEM and data ranges of a DATAINTERSECTION",
                       o.in),
             SpeedOption(o.speed),
             JsonOption("print the result as one JSON object", o.json)},
        .operands = "SET ID",
        .minOperands = 2,
        .maxOperands = 2};
}

struct Outcome {
    bool opened = false;
    DWORD openError = 0;
    NTSTATUS status = STATUS_SUCCESS;
    DWORD win32Error = 0;
    std::vector<std::uint8_t> output;
    std::uint64_t information = 0;
};

// Sends the request overlapped, so that the OVERLAPPED carries the driver's status and
// Information as well as the Win32 error the call gives.
Outcome Send(const std::string& path, std::vector<std::uint8_t>& request,
             std::vector<std::uint8_t>& data) {
    Outcome outcome;
    HANDLE filter = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (filter == INVALID_HANDLE_VALUE) {
        outcome.openError = GetLastError();
        return outcome;
    }
    outcome.opened = true;
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(
        filter, IOCTL_KS_PROPERTY, request.data(), static_cast<DWORD>(request.size()),
        data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size()), &bytes, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(filter, &overlapped, &bytes, TRUE);
    }
    outcome.win32Error = ok ? ERROR_SUCCESS : GetLastError();
    outcome.status = static_cast<NTSTATUS>(static_cast<ULONG>(overlapped.Internal));
    outcome.information = overlapped.InternalHigh;
    // What the driver wrote, within the buffer: a larger Information only says how much
    // the answer needs.
    const std::size_t shown = std::min<std::size_t>(data.size(), outcome.information);
    if (NT_SUCCESS(outcome.status) || outcome.status == STATUS_BUFFER_OVERFLOW)
        outcome.output.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(shown));
    if (overlapped.hEvent != nullptr) (void)CloseHandle(overlapped.hEvent);
    (void)CloseHandle(filter);
    return outcome;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

void PrintDump(std::span<const std::uint8_t> bytes) {
    for (std::size_t line = 0; line < bytes.size(); line += 16) {
        std::printf("    %04zx ", line);
        std::string text;
        for (std::size_t i = line; i < line + 16; ++i) {
            if (i < bytes.size()) {
                std::printf(" %02x", bytes[i]);
                text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
            } else {
                std::printf("   ");
            }
        }
        std::printf("  %s\n", text.c_str());
    }
}

const char* TypeName(RequestType type) {
    switch (type) {
        case RequestType::kGet:
            return "get";
        case RequestType::kSet:
            return "set";
        case RequestType::kBasicSupport:
            break;
    }
    return "basic support";
}

}  // namespace

Syntax KsPropertySyntax() {
    static PropertyOptions unused;
    return {.usages = {PropertyUsage(unused)},
            .about =
                "property sends one IOCTL_KS_PROPERTY request to filter N and prints the\n"
                "status the driver answered with (name and value), the Win32 error the call\n"
                "gave, the bytes returned (Information) and the output in hex. SET is a GUID\n"
                "or one of Pin, Topology, General, Audio, Jack, DrmAudioStream and\n"
                "VendorControl; ID a number or, in a set known by name, the property's name\n"
                "(CTYPES, DATARANGES, NODES, COMPONENTID, LATENCY, ...). Names are not\n"
                "case-sensitive. The request is the KSPROPERTY (or KSP_PIN, KSP_NODE) with\n"
                "the --in bytes after it; the output buffer has --out bytes, or the --set\n"
                "bytes. HEX is pairs of hex digits, byte by byte in memory order, with spaces\n"
                "or colons between bytes if you like: a ULONG 1 is 01000000.\n"};
}

int RunKsProperty(std::span<const std::string_view> args) {
    PropertyOptions options;
    std::vector<std::string_view> operands;
    if (!ParseArgs(kName, PropertyUsage(options), args, operands)) return kExitUsage;
    if (options.type == RequestType::kSet && options.outBytes) {
        return UsageError(kName, "--out and --set go separately: --set's bytes are the buffer");
    }
    // SET and ID.
    const PropertySet* set = nullptr;
    GUID guid{};
    for (const PropertySet& known : KnownSets()) {
        if (SameLetters(known.name, operands[0])) set = &known;
    }
    if (set != nullptr) {
        guid = set->guid;
    } else if (const std::optional<GUID> parsed = platform::ParseGuid(operands[0])) {
        guid = *parsed;
        set = SetByGuid(guid);
    } else {
        return UsageError(kName,
                          "SET takes a GUID or one of Pin, Topology, General, Audio, "
                          "Jack, DrmAudioStream, VendorControl, not '" +
                              std::string(operands[0]) + "'");
    }
    std::optional<ULONG> id;
    if (const std::optional<std::int64_t> number = ParseWholeNumber(operands[1], 0, 0xFFFFFFFF)) {
        id = static_cast<ULONG>(*number);
    } else if (set != nullptr) {
        for (const PropertyId& known : set->ids) {
            if (SameLetters(known.name, operands[1])) id = known.id;
        }
    }
    if (!id) {
        std::string names;
        if (set != nullptr) {
            for (const PropertyId& known : set->ids)
                names += (names.empty() ? "" : ", ") + std::string(known.name);
        }
        return UsageError(kName, "ID takes a whole number from 0 to 4294967295" +
                                     (names.empty() ? "" : " or one of " + names) + ", not '" +
                                     std::string(operands[1]) + "'");
    }

    // The request: the identifier, addressed to a pin or a node, and the extra input.
    const ULONG flags = (options.type == RequestType::kGet   ? KSPROPERTY_TYPE_GET
                         : options.type == RequestType::kSet ? KSPROPERTY_TYPE_SET
                                                             : KSPROPERTY_TYPE_BASICSUPPORT) |
                        (options.node ? KSPROPERTY_TYPE_TOPOLOGY : 0);
    std::vector<std::uint8_t> request;
    const KSPROPERTY property{guid, *id, flags};
    if (options.pin || options.node) {
        const KSP_PIN addressed{property, options.pin ? *options.pin : *options.node, 0};
        static_assert(sizeof(KSP_PIN) == sizeof(KSP_NODE));
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&addressed);
        request.assign(bytes, bytes + sizeof addressed);
    } else {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&property);
        request.assign(bytes, bytes + sizeof property);
    }
    const std::size_t requestHead = request.size();
    request.insert(request.end(), options.in.begin(), options.in.end());
    std::vector<std::uint8_t> data = options.type == RequestType::kSet
                                         ? options.setData
                                         : std::vector<std::uint8_t>(static_cast<std::size_t>(
                                               options.outBytes.value_or(kDefaultOutBytes)));

    KsSession session(kName, options.speed);
    if (!session.Start()) return kExitFault;
    const std::vector<KsFilterFound>& filters = session.Filters();
    if (static_cast<std::size_t>(options.filter) >= filters.size()) {
        return UsageError(kName, filters.empty() ? "the process finds no filter"
                                                 : "--filter takes a number from 0 to " +
                                                       std::to_string(filters.size() - 1) +
                                                       " ('kaldrit ks filters' lists them), not " +
                                                       std::to_string(options.filter));
    }
    const KsFilterFound& filter = filters[static_cast<std::size_t>(options.filter)];
    Outcome outcome;
    if (!session.InProcess([&] { outcome = Send(filter.interfaces.front().path, request, data); }))
        return kExitFault;

    const std::string setText = platform::GuidToRegistryString(guid);
    const std::string_view idName = IdName(set, *id);
    if (options.json) {
        nlohmann::ordered_json json;
        json["filter"] = options.filter;
        json["path"] = filter.interfaces.front().path;
        json["set"] = setText;
        json["set_name"] = set != nullptr ? nlohmann::ordered_json(set->name) : nullptr;
        json["id"] = *id;
        json["id_name"] =
            idName.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(idName);
        json["type"] = TypeName(options.type);
        json["pin"] = options.pin ? nlohmann::ordered_json(*options.pin) : nullptr;
        json["node"] = options.node ? nlohmann::ordered_json(*options.node) : nullptr;
        json["request_bytes"] = request.size();
        json["buffer_bytes"] = data.size();
        if (!outcome.opened) {
            json["open_error"] = outcome.openError;
            json["open_error_name"] = platform::Win32ErrorName(outcome.openError);
        } else {
            char value[16];
            std::snprintf(value, sizeof value, "0x%08X", static_cast<ULONG>(outcome.status));
            json["status"] = platform::NtStatusName(outcome.status);
            json["status_value"] = value;
            json["win32_error"] = outcome.win32Error;
            json["win32_error_name"] = platform::Win32ErrorName(outcome.win32Error);
            json["bytes_returned"] = outcome.information;
            json["output"] = Hex(outcome.output);
        }
        std::printf("%s\n", json.dump().c_str());
    } else {
        std::printf(
            "kaldrit ks property: filter %lld%s\n\n", static_cast<long long>(options.filter),
            filter.friendlyName.empty() ? "" : (" \"" + filter.friendlyName + "\"").c_str());
        std::printf("  request       %s %s, id %u%s, %s",
                    set != nullptr ? std::string(set->name).c_str() : "set", setText.c_str(), *id,
                    idName.empty() ? "" : (" (" + std::string(idName) + ")").c_str(),
                    TypeName(options.type));
        if (options.pin) std::printf(", pin %u", *options.pin);
        if (options.node) std::printf(", node %u", *options.node);
        std::printf("\n  sent          %zu bytes", request.size());
        if (request.size() != requestHead) {
            std::printf(" (%zu of them from --in)", request.size() - requestHead);
        }
        std::printf(", a %zu-byte buffer\n", data.size());
        if (!outcome.opened) {
            std::printf("  open failed   %u %s\n", outcome.openError,
                        platform::Win32ErrorName(outcome.openError).c_str());
        } else {
            std::printf("  status        %s (0x%08X)\n",
                        platform::NtStatusName(outcome.status).c_str(),
                        static_cast<ULONG>(outcome.status));
            std::printf("  win32 error   %u %s\n", outcome.win32Error,
                        platform::Win32ErrorName(outcome.win32Error).c_str());
            std::printf("  returned      %llu bytes\n",
                        static_cast<unsigned long long>(outcome.information));
            if (!outcome.output.empty()) {
                std::printf("  output\n");
                PrintDump(outcome.output);
            }
        }
    }
    if (!outcome.opened) {
        if (!options.json) {
            std::fprintf(stderr, "kaldrit ks property: the filter could not be opened: %s\n",
                         platform::Win32ErrorName(outcome.openError).c_str());
        }
        return kExitFailed;
    }
    return NT_SUCCESS(outcome.status) ? kExitOk : kExitFailed;
}

}  // namespace kaldrit
