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

// Prefix for usage errors and the name the session runs under.
constexpr std::string_view kName = "ks property";
// The output buffer when --out does not say: room for every answer the driver gives.
constexpr std::int64_t kDefaultOutBytes = 4096;
// Caps --out and also the size the driver asks for in the automatic retry, at 1 MiB.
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

// Built once and never changed, so pointers to its sets held in PropertyName stay valid.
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

// Case-insensitive comparison, byte by byte through toupper. The lengths must match, so "pin"
// equals "Pin" but "Pi" does not.
bool SameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// Lets a SET given as a GUID still be shown with its set name and have its ids named.
const PropertySet* SetByGuid(const GUID& guid) {
    for (const PropertySet& set : KnownSets()) {
        if (set.guid == guid) return &set;
    }
    return nullptr;
}

// An empty view means the set is unknown or the id has no name; the printers treat empty as "no
// name".
std::string_view IdName(const PropertySet* set, ULONG id) {
    if (set == nullptr) return {};
    for (const PropertyId& known : set->ids) {
        if (known.id == id) return known.name;
    }
    return {};
}

enum class RequestType { kGet, kSet, kBasicSupport };

// `filter` stays -1 until --filter sets it; that option is marked required. `outBytes` is nullopt
// without --out, which is what turns on the automatic buffer sizing in RunKsProperty.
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

// After successful parsing, `out` is replaced, so a repeated option keeps its last value, and
// `also` runs. --set uses `also` to switch the request type. An empty returned string means the
// text was accepted.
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

// The lambdas capture `o` by reference, so the options object must outlive ParseArgs.
Usage PropertyUsage(PropertyOptions& o) {
    const auto id = [](std::string_view name, std::string_view value, std::string help,
                       std::optional<ULONG>& out) {
        // An id takes a whole number from 0 to 0xFFFFFFFF, so it always fits a ULONG.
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
                      // The range here is only a parse limit; the number is checked against the
                      // filters actually found once the session has started.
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
             WholeNumberOption(
                 "--out", "BYTES",
                 "the size of the output buffer for a get or basic support "
                 "(default 4096, or the size the answer needs when that is more, as the "
                 "driver says when asked with an empty buffer; 0 asks for that "
                 "size)",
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

// When `opened` is false only `openError` has meaning. `status` and `information` are what the
// driver completed the request with, and `output` is what it wrote.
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
    // FILE_FLAG_OVERLAPPED is what makes DeviceIoControl fill the OVERLAPPED that Send reads its
    // results from.
    HANDLE filter = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (filter == INVALID_HANDLE_VALUE) {
        outcome.openError = GetLastError();
        return outcome;
    }
    outcome.opened = true;
    OVERLAPPED overlapped{};
    // A manual-reset event that starts unsignaled; it is closed at the end only if it was created.
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(
        filter, IOCTL_KS_PROPERTY, request.data(), static_cast<DWORD>(request.size()),
        data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size()), &bytes, &overlapped);
    // A pending request is waited for; otherwise the call has already completed and filled the
    // OVERLAPPED.
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(filter, &overlapped, &bytes, TRUE);
    }
    // The error comes from the immediate call or from GetOverlappedResult, whichever finished the
    // request.
    outcome.win32Error = ok ? ERROR_SUCCESS : GetLastError();
    // Internal holds the NTSTATUS the request completed with and InternalHigh its Information. The
    // cast through ULONG takes the low 32 bits of the pointer-sized field.
    outcome.status = static_cast<NTSTATUS>(static_cast<ULONG>(overlapped.Internal));
    outcome.information = overlapped.InternalHigh;
    // What the driver wrote, within the buffer: a larger Information only says how much
    // the answer needs.
    const std::size_t shown = std::min<std::size_t>(data.size(), outcome.information);
    // STATUS_BUFFER_OVERFLOW can come with partial data, so it is kept. Any other failure leaves
    // the output empty.
    if (NT_SUCCESS(outcome.status) || outcome.status == STATUS_BUFFER_OVERFLOW)
        outcome.output.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(shown));
    if (overlapped.hEvent != nullptr) (void)CloseHandle(overlapped.hEvent);
    (void)CloseHandle(filter);
    return outcome;
}

// Two lowercase digits per byte with no separators: {0x01, 0xAB} gives "01ab".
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

// kBasicSupport breaks out to the last return, which also answers for any value outside the enum.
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

// What SET and ID name: the set's GUID, the set when it is known by name, the id.
struct PropertyName {
    GUID guid{};
    const PropertySet* set = nullptr;
    ULONG id = 0;
};

// SET and ID as given; nullopt after a usage error.
std::optional<PropertyName> ReadSetAndId(std::string_view setText, std::string_view idText) {
    PropertyName name;
    for (const PropertySet& known : KnownSets()) {
        if (SameLetters(known.name, setText)) name.set = &known;
    }
    if (name.set != nullptr) {
        name.guid = name.set->guid;
    } else if (const std::optional<GUID> parsed = platform::ParseGuid(setText)) {
        name.guid = *parsed;
        name.set = SetByGuid(name.guid);
    } else {
        UsageError(kName,
                   "SET takes a GUID or one of Pin, Topology, General, Audio, Jack, "
                   "DrmAudioStream, VendorControl, not '" +
                       std::string(setText) + "'");
        return std::nullopt;
    }
    if (const std::optional<std::int64_t> number = ParseWholeNumber(idText, 0, 0xFFFFFFFF)) {
        name.id = static_cast<ULONG>(*number);
        return name;
    }
    // While searching, the set's id names are collected for the error message.
    std::string names;
    // Empty, so that for a set without names the loop runs zero times and the message leaves out
    // "or one of".
    static const std::vector<PropertyId> kNoNames;
    for (const PropertyId& known : name.set != nullptr ? name.set->ids : kNoNames) {
        if (SameLetters(known.name, idText)) {
            name.id = known.id;
            return name;
        }
        names += (names.empty() ? "" : ", ") + std::string(known.name);
    }
    UsageError(kName, "ID takes a whole number from 0 to 4294967295" +
                          (names.empty() ? "" : " or one of " + names) + ", not '" +
                          std::string(idText) + "'");
    return std::nullopt;
}

// The request's bytes: the identifier (a KSP_PIN or KSP_NODE when it is addressed to a
// pin or a node), then the --in bytes.
std::vector<std::uint8_t> RequestBytes(const PropertyName& name, const PropertyOptions& options) {
    // For example, --get --node 3 gives KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY and a
    // KSP_NODE with NodeId 3; --pin adds no flag.
    const ULONG flags = (options.type == RequestType::kGet   ? KSPROPERTY_TYPE_GET
                         : options.type == RequestType::kSet ? KSPROPERTY_TYPE_SET
                                                             : KSPROPERTY_TYPE_BASICSUPPORT) |
                        (options.node ? KSPROPERTY_TYPE_TOPOLOGY : 0);
    const KSPROPERTY property{name.guid, name.id, flags};
    std::vector<std::uint8_t> request;
    if (options.pin || options.node) {
        // KSP_PIN and KSP_NODE both lay out the KSPROPERTY, then a ULONG id, then a reserved
        // ULONG. A KSP_PIN built with the node id therefore gives the bytes of a KSP_NODE, and the
        // assertion checks that the sizes agree.
        static_assert(sizeof(KSP_PIN) == sizeof(KSP_NODE));
        const KSP_PIN addressed{property, options.pin ? *options.pin : *options.node, 0};
        // The struct's bytes are copied in memory order, as the driver receives them.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&addressed);
        request.assign(bytes, bytes + sizeof addressed);
    } else {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&property);
        request.assign(bytes, bytes + sizeof property);
    }
    // --in bytes follow the identifier directly, as the data ranges of a DATAINTERSECTION must.
    request.insert(request.end(), options.in.begin(), options.in.end());
    return request;
}

std::string StatusValue(NTSTATUS status) {
    char value[16];
    // Casting to ULONG prints a failure status as eight uppercase hex digits rather than as a
    // negative number.
    std::snprintf(value, sizeof value, "0x%08X", static_cast<ULONG>(status));
    return value;
}

// What was sent to which filter, and what came back.
struct Exchange {
    const PropertyOptions& options;
    const PropertyName& name;
    const KsFilterFound& filter;
    std::size_t requestBytes;
    std::size_t bufferBytes;
    const Outcome& outcome;
};

// Keys appear in insertion order. Names that are unknown and a pin or node that was not given are
// null. When the open failed, open_error keys take the place of the status keys.
void PrintJson(const Exchange& x) {
    using Json = nlohmann::ordered_json;
    const std::string_view idName = IdName(x.name.set, x.name.id);
    Json json;
    json["filter"] = x.options.filter;
    // The path of the first interface, the one Send opened.
    json["path"] = x.filter.interfaces.front().path;
    json["set"] = platform::GuidToRegistryString(x.name.guid);
    json["set_name"] = x.name.set != nullptr ? Json(x.name.set->name) : Json(nullptr);
    json["id"] = x.name.id;
    json["id_name"] = idName.empty() ? Json(nullptr) : Json(idName);
    json["type"] = TypeName(x.options.type);
    json["pin"] = x.options.pin ? Json(*x.options.pin) : Json(nullptr);
    json["node"] = x.options.node ? Json(*x.options.node) : Json(nullptr);
    json["request_bytes"] = x.requestBytes;
    json["buffer_bytes"] = x.bufferBytes;
    if (!x.outcome.opened) {
        json["open_error"] = x.outcome.openError;
        json["open_error_name"] = platform::Win32ErrorName(x.outcome.openError);
    } else {
        json["status"] = platform::NtStatusName(x.outcome.status);
        json["status_value"] = StatusValue(x.outcome.status);
        json["win32_error"] = x.outcome.win32Error;
        json["win32_error_name"] = platform::Win32ErrorName(x.outcome.win32Error);
        json["bytes_returned"] = x.outcome.information;
        json["output"] = Hex(x.outcome.output);
    }
    std::printf("%s\n", json.dump().c_str());
}

void PrintText(const Exchange& x) {
    const std::string_view idName = IdName(x.name.set, x.name.id);
    std::string title = "filter " + std::to_string(x.options.filter);
    if (!x.filter.friendlyName.empty()) title += " \"" + x.filter.friendlyName + "\"";
    std::string request = std::string(x.name.set != nullptr ? x.name.set->name : "set") + " " +
                          platform::GuidToRegistryString(x.name.guid) + ", id " +
                          std::to_string(x.name.id);
    if (!idName.empty()) request += " (" + std::string(idName) + ")";
    request += std::string(", ") + TypeName(x.options.type);
    if (x.options.pin) request += ", pin " + std::to_string(*x.options.pin);
    if (x.options.node) request += ", node " + std::to_string(*x.options.node);
    std::printf("kaldrit ks property: %s\n\n  request       %s\n", title.c_str(), request.c_str());
    std::printf("  sent          %zu bytes", x.requestBytes);
    if (!x.options.in.empty()) std::printf(" (%zu of them from --in)", x.options.in.size());
    std::printf(", a %zu-byte buffer\n", x.bufferBytes);
    // A filter that could not be opened has no status, error or output to show.
    if (!x.outcome.opened) {
        std::printf("  open failed   %u %s\n", x.outcome.openError,
                    platform::Win32ErrorName(x.outcome.openError).c_str());
        return;
    }
    std::printf("  status        %s (%s)\n", platform::NtStatusName(x.outcome.status).c_str(),
                StatusValue(x.outcome.status).c_str());
    std::printf("  win32 error   %u %s\n", x.outcome.win32Error,
                platform::Win32ErrorName(x.outcome.win32Error).c_str());
    std::printf("  returned      %llu bytes\n",
                static_cast<unsigned long long>(x.outcome.information));
    if (!x.outcome.output.empty()) {
        std::printf("  output\n");
        PrintDump(x.outcome.output);
    }
}

}  // namespace

Syntax KsPropertySyntax() {
    // Static, so the references bound into the Usage stay valid after this returns.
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
    // A set sends its own bytes as the buffer, so a separate --out size has nothing to apply to.
    if (options.type == RequestType::kSet && options.outBytes) {
        return UsageError(kName, "--out and --set go separately: --set's bytes are the buffer");
    }
    const std::optional<PropertyName> name = ReadSetAndId(operands[0], operands[1]);
    if (!name) return kExitUsage;
    std::vector<std::uint8_t> request = RequestBytes(*name, options);
    // For example, --set 01000000 gives a 4-byte buffer, no --out gives 4096 zero bytes, and --out
    // 0 gives an empty buffer.
    std::vector<std::uint8_t> data = options.type == RequestType::kSet
                                         ? options.setData
                                         : std::vector<std::uint8_t>(static_cast<std::size_t>(
                                               options.outBytes.value_or(kDefaultOutBytes)));

    KsSession session(kName, options.speed);
    if (!session.Start()) return kExitFault;
    const std::vector<KsFilterFound>& filters = session.Filters();
    // `filter` is at least 0 after parsing, so the cast compares its actual value against the
    // number of filters found.
    if (static_cast<std::size_t>(options.filter) >= filters.size()) {
        return UsageError(kName, filters.empty() ? "the process finds no filter"
                                                 : "--filter takes a number from 0 to " +
                                                       std::to_string(filters.size() - 1) +
                                                       " ('kaldrit ks filters' lists them), not " +
                                                       std::to_string(options.filter));
    }
    const KsFilterFound& filter = filters[static_cast<std::size_t>(options.filter)];
    Outcome outcome;
    // Every interface of a filter names the same filter, so the first one is enough to open it.
    const std::string& path = filter.interfaces.front().path;
    // Send runs inside a process of the machine; when that cannot be done the command ends with
    // kExitFault and prints nothing.
    if (!session.InProcess([&] {
            outcome = Send(path, request, data);
            // Without --out the buffer is sized as a client sizes it: when the default is
            // too small for the answer, an empty buffer asks for the size, and the request
            // goes again with a buffer of it.
            if (options.outBytes || options.type == RequestType::kSet ||
                (outcome.status != STATUS_BUFFER_TOO_SMALL &&
                 outcome.status != STATUS_BUFFER_OVERFLOW))
                return;
            // For example, when the default 4096 bytes gets BUFFER_TOO_SMALL and the empty-buffer
            // query answers BUFFER_OVERFLOW with Information 6000, the request goes again with
            // 6000 bytes. Any other answer from the query, a size no larger than the buffer, or a
            // size over 1 MiB keeps the first outcome.
            std::vector<std::uint8_t> none;
            const Outcome size = Send(path, request, none);
            if (size.status != STATUS_BUFFER_OVERFLOW || size.information <= data.size() ||
                size.information > static_cast<std::uint64_t>(kMaxOutBytes))
                return;
            data.assign(static_cast<std::size_t>(size.information), 0);
            outcome = Send(path, request, data);
        }))
        return kExitFault;

    // data.size() is read after any resize, so buffer_bytes is the buffer the final request used.
    const Exchange exchange{options, *name, filter, request.size(), data.size(), outcome};
    if (options.json) {
        PrintJson(exchange);
    } else {
        PrintText(exchange);
    }
    // In JSON mode stdout carries only the JSON object, so the stderr line is left out.
    if (!outcome.opened) {
        if (!options.json) {
            std::fprintf(stderr, "kaldrit ks property: the filter could not be opened: %s\n",
                         platform::Win32ErrorName(outcome.openError).c_str());
        }
        return kExitFailed;
    }
    // STATUS_BUFFER_OVERFLOW is not an NT_SUCCESS status, so a partial answer exits kExitFailed
    // even though its output was printed.
    return NT_SUCCESS(outcome.status) ? kExitOk : kExitFailed;
}

}  // namespace kaldrit
