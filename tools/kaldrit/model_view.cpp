/*
 * Turns the driver's own model of a simulated USB audio device into readable text. WithModel runs
 * a platform machine, plugs the audio function onto the given bus, starts the driver stack, hands
 * the device and audio function to a describe callback, then stops the stack and unplugs.
 * DescribeModel walks the AudioControl entities and each streaming interface's alternate settings,
 * briefly selecting each setting to list the endpoint engines it gets. DescribeTopology builds a
 * Topology from the same function and lists its pins, nodes and connections. All output goes
 * through Append into one string that ends up in ModelView.text.
 */
#include "tools/kaldrit/model_view.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "driver/usb/audio_control_interface.h"
#include "driver/usb/audio_entity.h"
#include "driver/usb/audio_function.h"
#include "driver/usb/clock_source.h"
#include "driver/usb/data_endpoint.h"
#include "driver/usb/feature_unit.h"
#include "driver/usb/rate_list.h"
#include "driver/usb/selector_unit.h"
#include "driver/usb/streaming_interface.h"
#include "driver/usb/sync_endpoint.h"
#include "driver/usb/terminal.h"
#include "driver/usb/topology.h"
#include "driver/usb/usb_device.h"
#include "platform/machine/machine.h"
#include "platform/usb/host_controller.h"
#include "tools/kaldrit/driver_stack.h"
#include "tools/kaldrit/machine_setup.h"

namespace kaldrit {
namespace {

// Formats printf-style into a 256-byte buffer and adds the result to out, so vsnprintf cuts off
// anything past 255 characters and each call should stay one short line. The format attribute lets
// the compiler check the arguments against the format string.
void Append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string& out, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    out += line;
}

// Levels are fixed point with 16 fractional bits, so 98304 prints as "+1.50 dB" and -32768 as
// "-0.50 dB". The kSilence value is printed as "silent" instead of being converted.
std::string Decibels(LONG level) {
    if (level == feature_wire::kSilence) return "silent";
    std::string text;
    Append(text, "%+.2f dB", level / 65536.0);
    return text;
}

// What the driver's cache holds for a control, as " = VALUE"; empty for the controls
// it keeps nothing of.
std::string CachedValueText(FeatureUnit& unit, ULONG channel, ULONG selector) {
    ULONG returned = 0;
    std::string text;
    // Graphic equaliser values are not read, so that control shows only its name.
    if (selector == usb_audio::FU_GRAPHIC_EQUALIZER_CONTROL) return "";
    // Delay is read as a KSTIME, and its Time is divided by 10000 for the ms figure: a Time of
    // 25000 prints " 2.50 ms".
    if (selector == usb_audio::FU_DELAY_CONTROL) {
        KSTIME delay = {};
        if (!NT_SUCCESS(unit.GetControl(kControlCurrent, selector, channel, &delay, sizeof delay,
                                        &returned))) {
            return "";
        }
        Append(text, " %.2f ms", static_cast<double>(delay.Time) / 10000.0);
        return text;
    }
    // value[0] holds the current setting, and the ranged controls fill the other slots below.
    LONG value[4] = {};
    // Selectors from volume through treble are treated as ranged levels. Every other selector that
    // reaches this path shows as on or off, depending on whether its current value is nonzero.
    const bool ranged =
        selector >= usb_audio::FU_VOLUME_CONTROL && selector <= usb_audio::FU_TREBLE_CONTROL;
    if (!NT_SUCCESS(unit.GetControl(kControlCurrent, selector, channel, &value[0], sizeof value[0],
                                    &returned))) {
        // A failed read of the current value drops the whole text, so the control appears with
        // just its name.
        return "";
    }
    if (!ranged) return value[0] != 0 ? " on" : " off";
    // Each request stores its answer at value[request - 1], and the print below reads value[1],
    // value[2] and value[3] as minimum, maximum and step. A failed read here is ignored and leaves
    // that slot at 0.
    for (ULONG request = kControlMinimum; request <= kControlResolution; ++request) {
        (void)unit.GetControl(request, selector, channel, &value[request - 1], sizeof(LONG),
                              &returned);
    }
    // The step is printed as a plain number, not through Decibels, so it is never shown as silent:
    // 16384 reads "step 0.25 dB".
    Append(text, " %s (%s to %s, step %.2f dB)", Decibels(value[0]).c_str(),
           Decibels(value[1]).c_str(), Decibels(value[2]).c_str(), value[3] / 65536.0);
    return text;
}

// Any type not listed here shows as "other". DescribeEntity prints the hex code beside the name,
// so unnamed types can still be told apart there.
const char* TerminalTypeName(USHORT type) {
    switch (type) {
        case usb_audio::USB_STREAMING:
            return "USB streaming";
        case usb_audio::MICROPHONE:
            return "microphone";
        case usb_audio::SPEAKER:
            return "speaker";
        case usb_audio::HEADPHONES:
            return "headphones";
        case usb_audio::ANALOG_CONNECTOR:
            return "analog connector";
        case usb_audio::DIGITAL_AUDIO_INTERFACE:
            return "digital audio interface";
        case usb_audio::LINE_CONNECTOR:
            return "line connector";
        case usb_audio::LEGACY_AUDIO_CONNECTOR:
            return "legacy audio connector";
        case usb_audio::SPDIF_INTERFACE:
            return "S/PDIF interface";
        default:
            return "other";
    }
}

// Feature-unit control selectors 1 to 10, by the names users know them by.
const char* ControlName(ULONG selector) {
    // The table is indexed by selector - 1. Selector 0 and anything above 10 get "other", which
    // the feature-unit loop in DescribeEntity meets for selectors 11 to 16.
    static const char* const kNames[] = {
        "mute",           "volume", "bass",       "mid",     "treble", "graphic equaliser",
        "automatic gain", "delay",  "bass boost", "loudness"};
    return selector >= 1 && selector <= 10 ? kNames[selector - 1] : "other";
}

// Asks SourceId for index 0, 1, and so on until it returns false, then joins the ids with spaces,
// for example "3 7". An entity with no sources gives an empty string.
std::string Sources(const AudioEntity& entity) {
    std::string out;
    UCHAR id = 0;
    for (ULONG i = 0; entity.SourceId(i, &id); ++i) Append(out, "%s%u", i == 0 ? "" : " ", id);
    return out;
}

// Two channels with config 3 read "2 channels (positions 0x0003)"; a single channel drops the
// plural.
std::string ClusterText(AudioEntity& entity) {
    ChannelCluster cluster;
    if (!entity.Cluster(&cluster)) return "no channel cluster";
    std::string out;
    Append(out, "%u channel%s (positions 0x%04X)", cluster.channels,
           cluster.channels == 1 ? "" : "s", cluster.config);
    return out;
}

// The subtype decides which concrete class the entity is cast to, so each cast is correct only if
// the model gives that subtype that class. Subtypes not listed here print nothing.
void DescribeEntity(AudioEntity& entity, std::string& out) {
    switch (entity.Subtype()) {
        case usb_audio::INPUT_TERMINAL:
        case usb_audio::OUTPUT_TERMINAL: {
            auto& terminal = static_cast<Terminal&>(entity);
            const bool input = entity.Subtype() == usb_audio::INPUT_TERMINAL;
            const USHORT type = terminal.TerminalType();
            Append(out, "  %-18s %3u  %s (0x%04X), clock %u",
                   input ? "input terminal" : "output terminal", entity.Id(),
                   TerminalTypeName(type), type, terminal.ClockSourceId());
            // Only output terminals list their sources.
            if (!input) Append(out, ", source %s", Sources(entity).c_str());
            Append(out, ", %s\n", ClusterText(entity).c_str());
            break;
        }
        case usb_audio::FEATURE_UNIT: {
            auto& unit = static_cast<FeatureUnit&>(entity);
            Append(out, "  %-18s %3u  source %s, %s\n", "feature unit", entity.Id(),
                   Sources(entity).c_str(), ClusterText(entity).c_str());
            // Channel 0 carries the master controls, and channels from 1 onward are the individual
            // channels. A channel with no declared control prints no line.
            for (ULONG channel = 0; channel < unit.ControlChannels(); ++channel) {
                std::string controls;
                // Selectors 1 to 16 are all checked with Declares, and any above 10 print as
                // "other".
                for (ULONG selector = 1; selector <= 16; ++selector) {
                    if (!unit.Declares(channel, selector)) continue;
                    Append(controls, "%s%s%s", controls.empty() ? "" : ", ", ControlName(selector),
                           CachedValueText(unit, channel, selector).c_str());
                }
                if (controls.empty()) continue;
                if (channel == 0) {
                    // The empty string padded by %-25s indents the control lines under the
                    // entity's columns.
                    Append(out, "%-25s master: %s\n", "", controls.c_str());
                } else {
                    Append(out, "%-25s channel %lu: %s\n", "", static_cast<unsigned long>(channel),
                           controls.c_str());
                }
            }
            break;
        }
        case usb_audio::SELECTOR_UNIT: {
            auto& selector = static_cast<SelectorUnit&>(entity);
            Append(out, "  %-18s %3u  inputs %s, input %u selected\n", "selector unit", entity.Id(),
                   Sources(entity).c_str(), selector.currentInput);
            break;
        }
        case usb_audio::CLOCK_SOURCE:
            Append(out, "  %-18s %3u\n", "clock source", entity.Id());
            break;
        default:
            break;
    }
}

// Reads byte 3 of the format type descriptor as its subtype, and bytes 4 and 5 as slot size and
// bit count. Any subtype other than III is labelled I. For example, a PCM setting reads "type I,
// PCM, 2 channels, 4-byte slots, 24 bits".
std::string FormatText(const StreamingInterface& streaming, UCHAR alternate) {
    bool hasGeneral = false;
    const USHORT tag = streaming.FormatTag(alternate, &hasGeneral);
    const UCHAR* format = streaming.FormatTypeDescriptor(alternate);
    UCHAR channels = 0;
    (void)streaming.ChannelCount(alternate, &channels);
    std::string out;
    if (format == nullptr) return "no format type descriptor";
    // Only tags 0x0001 and 0x2001 get names; every other tag is shown as "nothing published".
    const char* tagName = tag == 0x0001 ? "PCM" : tag == 0x2001 ? "IEC 61937" : "nothing published";
    Append(out, "type %s, %s, %u channels", format[3] == usb_audio::FORMAT_TYPE_III ? "III" : "I",
           tagName, channels);
    if (format[3] == usb_audio::FORMAT_TYPE_I || format[3] == usb_audio::FORMAT_TYPE_III) {
        Append(out, ", %u-byte slots, %u bits", format[4], format[5]);
    }
    return out;
}

// Follows the setting's terminal to the clock source it names. If the terminal is missing, is not
// a terminal, or names something other than a clock source, ReadRateList receives a null clock.
// Rates print space-separated and end with Hz, as in "44100 48000 Hz"; a failing read prints
// "none" with the status name.
std::string RatesText(AudioControlInterface* control, const StreamingInterface& streaming,
                      UCHAR alternate, UCHAR terminalId) {
    const UCHAR* format = streaming.FormatTypeDescriptor(alternate);
    if (format == nullptr) return "none";
    const ClockSource* clock = nullptr;
    if (AudioEntity* terminal = control->FindEntity(terminalId);
        terminal && terminal->IsTerminal()) {
        AudioEntity* named = control->FindEntity(static_cast<Terminal*>(terminal)->ClockSourceId());
        if (named != nullptr && named->Subtype() == usb_audio::CLOCK_SOURCE) {
            clock = static_cast<const ClockSource*>(named);
        }
    }
    RateList list{};
    const NTSTATUS status = ReadRateList(clock, format, &list);
    if (!NT_SUCCESS(status)) return "none (" + platform::NtStatusName(status) + ")";
    std::string out;
    for (ULONG i = 0; i < list.count; ++i) Append(out, "%s%u", i == 0 ? "" : " ", list.rates[i]);
    return out + " Hz";
}

// Selects the setting so the driver makes its engines, names them, and goes back to 0.
std::string EndpointsText(StreamingInterface& streaming, UCHAR alternate) {
    (void)KeWaitForSingleObject(streaming.Mutex(), Executive, KernelMode, FALSE, nullptr);
    // The interface mutex is held from the wait above until the release at the end. Selecting the
    // setting, listing the engines it created and tearing them down therefore happen as one step
    // for other users of that mutex.
    std::string out;
    const NTSTATUS status = streaming.SelectAlternateSetting(alternate);
    if (!NT_SUCCESS(status)) {
        out = "not selectable (" + platform::NtStatusName(status) + ")";
    } else {
        // Data endpoints are listed first, then sync endpoints, all in one comma-separated string.
        for (LIST_ENTRY* e = streaming.dataEndpoints.Flink; e != &streaming.dataEndpoints;
             e = e->Flink) {
            const auto* data = CONTAINING_RECORD(e, DataEndpoint, link);
            Append(out, "%sdata 0x%02X (%s, up to %u bytes)", out.empty() ? "" : ", ",
                   data->Pipe().EndpointAddress, data->IsCapture() ? "in" : "out",
                   data->Pipe().MaximumPacketSize);
        }
        for (LIST_ENTRY* e = streaming.syncEndpoints.Flink; e != &streaming.syncEndpoints;
             e = e->Flink) {
            const auto* sync = CONTAINING_RECORD(e, SyncEndpoint, link);
            const UCHAR address = sync->Pipe().EndpointAddress;
            // Bit 7 of a USB endpoint address marks the IN direction, so an IN sync endpoint is
            // shown as feedback and an OUT one as rate.
            Append(out, "%s%s 0x%02X", out.empty() ? "" : ", ",
                   address & 0x80 ? "feedback" : "rate", address);
        }
        // A setting that selects successfully but creates no engines reads "none".
        if (out.empty()) out = "none";
    }
    // Teardown runs whether or not the select succeeded. The engines are destroyed first and then
    // setting 0 is selected again, so the interface ends at setting 0 with no engines before the
    // mutex is released.
    streaming.DestroyEndpoints();
    (void)streaming.SelectAlternateSetting(0);
    KeReleaseMutex(streaming.Mutex(), FALSE);
    return out;
}

// Lists every entity in index order, then each streaming interface until StreamingInterfaceByIndex
// returns null.
void DescribeFunction(AudioFunction* function, std::string& out) {
    AudioControlInterface* control = function->ControlInterface();
    Append(out, "AudioControl interface %u: %lu entities\n", control->InterfaceNumber(),
           static_cast<unsigned long>(control->EntityCount()));
    for (ULONG i = 0; i < control->EntityCount(); ++i)
        DescribeEntity(*control->EntityByIndex(i), out);

    for (ULONG s = 0; StreamingInterface* streaming = function->StreamingInterfaceByIndex(s); ++s) {
        Append(out, "\nAudioStreaming interface %u\n", streaming->InterfaceNumber());
        // Settings are probed from 1 upward and the loop stops at the first one for which
        // FormatTag reports no general descriptor. The UCHAR wraps to 0 after 255, which also ends
        // the loop, so setting 0 is never described.
        for (UCHAR alternate = 1; alternate != 0; ++alternate) {
            bool hasGeneral = false;
            (void)streaming->FormatTag(alternate, &hasGeneral);
            if (!hasGeneral) break;
            UCHAR terminal = 0;
            (void)streaming->TerminalLink(alternate, &terminal);
            Append(out, "  alternate setting %u: terminal %u, %s\n", alternate, terminal,
                   FormatText(*streaming, alternate).c_str());
            Append(out, "      rates      %s\n",
                   RatesText(control, *streaming, alternate, terminal).c_str());
            // EndpointsText actually selects this setting on the device for the length of the
            // call.
            Append(out, "      endpoints  %s\n", EndpointsText(*streaming, alternate).c_str());
        }
    }
}

// Names known kernel-streaming GUIDs from the table first, then GUID_NULL, then terminal-type
// GUIDs. Anything else is printed in registry string form.
std::string GuidName(const GUID& guid) {
    static const struct {
        const GUID* guid;
        const char* name;
    } kKnown[] = {
        {&KSCATEGORY_AUDIO, "audio"},
        {&PINNAME_CAPTURE, "capture"},
        {&KSNODETYPE_DAC, "DAC"},
        {&KSNODETYPE_ADC, "ADC"},
        {&KSNODETYPE_SRC, "SRC"},
        {&KSNODETYPE_SPDIF_INTERFACE, "S/PDIF interface"},
        {&KSNODETYPE_SUM, "sum"},
        {&KSNODETYPE_MUTE, "mute"},
        {&KSNODETYPE_VOLUME, "volume"},
        {&KSNODETYPE_MUX, "mux"},
        {&KSDATAFORMAT_SUBTYPE_PCM, "PCM"},
        {&KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF, "AC-3 over S/PDIF"},
        {&KSDATAFORMAT_SUBTYPE_WMA_SPDIF, "WMA over S/PDIF"},
        {&KSDATAFORMAT_SUBTYPE_ANALOG, "analog"},
        {&KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, "WAVEFORMATEX"},
        {&KSDATAFORMAT_SPECIFIER_DSOUND, "DSOUND"},
        {&KSDATAFORMAT_SPECIFIER_NONE, "none"},
    };
    for (const auto& known : kKnown) {
        if (*known.guid == guid) return known.name;
    }
    if (guid == GUID_NULL) return "null GUID";
    // A USB terminal type's GUID carries the type in its first field.
    GUID base = platform::GuidLiteral("DFF219E0-F70F-11D0-B917-00A0C9223196");
    // The difference is unsigned, so a Data1 below the base's wraps to a large value and fails the
    // 0xFFFF test.
    const ULONG type = guid.Data1 - base.Data1;
    // Copying Data1 across makes the comparison test only the remaining fields against the base.
    // For example, a GUID whose Data1 is the base's plus 0x0101, with all other fields matching,
    // prints "terminal type 0x0101" followed by its TerminalTypeName.
    base.Data1 = guid.Data1;
    if (base == guid && type <= 0xFFFF) {
        std::string out;
        Append(out, "terminal type 0x%04X (%s)", type, TerminalTypeName(static_cast<USHORT>(type)));
        return out;
    }
    return platform::GuidToRegistryString(guid);
}

// Pin ids are positions in Pins(). Each pin prints its terminal and data flow, then one line per
// data range.
void DescribePins(const Topology& topology, std::string& out) {
    Append(out, "Pins: %lu\n", static_cast<unsigned long>(topology.PinCount()));
    for (ULONG id = 0; id < topology.PinCount(); ++id) {
        const TopologyPin& pin = *topology.Pins()[id];
        // Any communication other than sink or both is shown as bridge.
        const char* communication = pin.communication == KSPIN_COMMUNICATION_SINK   ? "sink"
                                    : pin.communication == KSPIN_COMMUNICATION_BOTH ? "both"
                                                                                    : "bridge";
        Append(out, "  pin %lu  %s terminal %u, %s, data flow %s, communication %s\n",
               static_cast<unsigned long>(id), pin.fromInputTerminal ? "input" : "output",
               pin.terminalId, TerminalTypeName(pin.terminalType),
               pin.dataFlow == KSPIN_DATAFLOW_IN ? "in" : "out", communication);
        Append(out, "         category %s; %u channels%s\n", GuidName(pin.category).c_str(),
               pin.channelCount, pin.digital ? "; digital" : "");
        for (ULONG r = 0; r < pin.ranges.Count(); ++r) {
            const DataRangeEntry* entry = pin.ranges.Entry(r);
            // A range with no DataRangeEntry is a bare KSDATARANGE, and only its subformat is
            // shown. Ranges that have an entry also print their channel, bit and rate limits plus
            // the interface, alternate setting and bit resolution the entry holds.
            if (entry == nullptr) {
                const KSDATARANGE& range = *pin.ranges.Pointers()[r];
                Append(out, "         range %-3lu %s\n", static_cast<unsigned long>(r),
                       GuidName(range.SubFormat).c_str());
                continue;
            }
            const DataRangeEntry& audio = *entry;
            Append(out,
                   "         range %-3lu %s/%s, %u channels, %u-%u bits, %u-%u Hz; interface %u, "
                   "alternate setting %u, %u-bit\n",
                   static_cast<unsigned long>(r), GuidName(audio.DataRange.SubFormat).c_str(),
                   GuidName(audio.DataRange.Specifier).c_str(), audio.MaximumChannels,
                   audio.MinimumBitsPerSample, audio.MaximumBitsPerSample,
                   audio.MinimumSampleFrequency, audio.MaximumSampleFrequency,
                   entry->interfaceNumber, entry->alternateSetting, entry->bitResolution);
        }
    }
}

// Nodes print by index, each with its type, whether it comes from a unit or a terminal entity, and
// whether it has automation attached.
void DescribeNodesAndConnections(const Topology& topology, std::string& out) {
    Append(out, "\nNodes: %lu\n", static_cast<unsigned long>(topology.NodeCount()));
    for (ULONG i = 0; i < topology.NodeCount(); ++i) {
        const TopologyNode& node = *topology.Node(i);
        Append(out, "  node %-2lu %-17s %s %u%s\n", static_cast<unsigned long>(i),
               GuidName(node.type).c_str(), node.unitNode ? "unit" : "terminal", node.entity->Id(),
               node.automation != nullptr ? ", with controls" : "");
    }
    // KSFILTER_NODE marks an end on the filter itself, so the pin number there is a filter pin.
    // Any other end prints as node.pin, for example "node 3.1".
    const auto end = [](ULONG node, ULONG pin) {
        std::string text;
        if (node == KSFILTER_NODE) {
            Append(text, "pin %lu", static_cast<unsigned long>(pin));
        } else {
            Append(text, "node %lu.%lu", static_cast<unsigned long>(node),
                   static_cast<unsigned long>(pin));
        }
        return text;
    };
    Append(out, "\nConnections: %lu\n", static_cast<unsigned long>(topology.ConnectionCount()));
    for (ULONG i = 0; i < topology.ConnectionCount(); ++i) {
        const KSTOPOLOGY_CONNECTION& c = topology.Connections()[i];
        Append(out, "  %-10s -> %s\n", end(c.FromNode, c.FromNodePin).c_str(),
               end(c.ToNode, c.ToNodePin).c_str());
    }
}

// A failed Build writes its status into the text and returns without signalling. WithModel still
// marks the view ok, so the failure shows only in the text.
void DescribeFilter(AudioFunction* function, std::string& out) {
    Topology topology;
    const NTSTATUS status = topology.Build(function);
    if (!NT_SUCCESS(status)) {
        Append(out, "The topology could not be built: %s\n",
               platform::NtStatusName(status).c_str());
        return;
    }
    DescribePins(topology, out);
    DescribeNodesAndConnections(topology, out);
}

// Brings the driver up over `bus` and lets `describe` look at the model.
template <typename Describe>
ModelView WithModel(platform::UsbBusDevice& bus, Describe describe) {
    ModelView view;
    platform::Machine machine;
    // Everything that touches the driver runs inside machine.Run. describe is called while the
    // stack is running, because it reads stack.device and stack.function.
    const platform::RunOutcome outcome = machine.Run([&] {
        PDEVICE_OBJECT function = PlugAudioFunction(machine, bus, view.error);
        DriverStack stack;
        // If plugging or starting fails, those calls have already written view.error, and ok stays
        // false.
        if (function == nullptr || !StartDriverStack(function, stack, view.error)) return;
        describe(stack.device, stack.function, view.text);
        // ok is set as soon as describe returns, before the stack is stopped and the device
        // unplugged.
        view.ok = true;
        StopDriverStack(stack);
        (void)machine.Unplug();
    });
    // A run that does not finish turns the view into a failure carrying the machine's report, even
    // if describe already set ok. Any text already written is kept.
    if (!outcome.Ok()) {
        view.ok = false;
        view.error = "the machine did not finish: " + outcome.report;
    }
    return view;
}

}  // namespace

ModelView DescribeModel(platform::UsbBusDevice& bus) {
    // Heads the text with the speed the device reports, then lists the entities and streaming
    // interfaces.
    return WithModel(bus, [](UsbDevice* device, AudioFunction* function, std::string& out) {
        Append(out,
               "The driver's model of the audio function, built over the simulated bus at %s "
               "speed\n\n",
               device->IsHighSpeed() ? "high" : "full");
        DescribeFunction(function, out);
    });
}

ModelView DescribeTopology(platform::UsbBusDevice& bus) {
    // Uses the same bring-up as DescribeModel, but the body builds the topology from the function
    // and lists pins, nodes and connections.
    return WithModel(bus, [](UsbDevice* device, AudioFunction* function, std::string& out) {
        Append(out, "The filter topology the driver derives from the model, at %s speed\n\n",
               device->IsHighSpeed() ? "high" : "full");
        DescribeFilter(function, out);
    });
}

}  // namespace kaldrit
