/*
 * Derives the shape of a kernel-streaming filter from an audio function and publishes it as flat
 * arrays. Build runs the steps in a fixed order: MakePins turns each terminal into a pin in the
 * input or output list, AssignPinIds numbers them, MakePinNodes gives each pin a converter node
 * tied to it, MakeUnitNodes adds nodes for feature and selector units, ConnectSources wires every
 * entity to the output ends its source IDs name, and Publish copies the lists into arrays indexed
 * by pin id and node index. An element whose allocation fails is skipped; only the published
 * arrays can fail the build, and Free then undoes everything, including the function reference
 * Build took.
 */
#include "driver/usb/topology.h"

#include "driver/usb/audio_control_interface.h"
#include "driver/usb/audio_entity.h"
#include "driver/usb/audio_function.h"
#include "driver/usb/automation_copy.h"
#include "driver/usb/feature_unit.h"
#include "driver/usb/selector_unit.h"
#include "driver/usb/streaming_interface.h"
#include "driver/usb/terminal.h"
#include "driver/usb/usb_device.h"

namespace {

// The fixed last eight bytes of every terminal-type GUID; only Data1 changes with the type.
constexpr UCHAR kGuidTail[8] = {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96};
// The fixed tail shared by the three component-identity GUIDs MakeComponentId derives.
constexpr UCHAR kAudioIdentityTail[8] = {0xA7, 0x2F, 0xA5, 0xBF, 0x64, 0xC8, 0x6E, 0xBA};
constexpr GUID kUsbAudioComponent = platform::GuidLiteral("71DA0CFE-8D60-4E82-BE63-B6330E6BA846");

// Data4 is an array, so the brace initializer leaves it zeroed and the loop copies the tail in.
GUID MakeGuid(ULONG data1, USHORT data2, USHORT data3, const UCHAR (&tail)[8]) {
    GUID guid = {data1, data2, data3, {}};
    for (int i = 0; i < 8; ++i) guid.Data4[i] = tail[i];
    return guid;
}

// The GUID the audio stack knows a USB terminal type by.
GUID TerminalTypeGuid(USHORT type) {
    // The type is added to Data1, so each type gets its own GUID; for example, type 0x0101 gives
    // Data1 0xDFF219E0 + 0x101 = 0xDFF21AE1.
    return MakeGuid(0xDFF219E0u + type, 0xF70F, 0x11D0, kGuidTail);
}

// `Item` must have a LIST_ENTRY member named `link`. The walk does not unlink, so a visit that
// frees items leaves the head pointing at freed memory until the caller reinitialises it, as Free
// does.
template <typename Item, typename Visit>
void ForEach(LIST_ENTRY* head, Visit visit) {
    for (LIST_ENTRY* e = head->Flink; e != head;) {
        LIST_ENTRY* next = e->Flink;  // the visit may free the item
        visit(CONTAINING_RECORD(e, Item, link));
        e = next;
    }
}

// Bit 0, 1 or 2 for every alternate setting of every streaming interface that is linked
// to `terminalId`, by its format type.
UCHAR FormatTypeFlags(AudioFunction* function, UCHAR terminalId) {
    // Each streaming interface is walked from alternate setting 1 upward.
    UCHAR flags = 0;
    for (ULONG s = 0; StreamingInterface* streaming = function->StreamingInterfaceByIndex(s); ++s) {
        // `alternate` is a UCHAR, so the scan also stops when it wraps from 255 to 0.
        for (UCHAR alternate = 1; alternate != 0; ++alternate) {
            bool hasGeneral = false;
            (void)streaming->FormatTag(alternate, &hasGeneral);
            // The first alternate without a general descriptor ends the scan of that interface.
            if (!hasGeneral) break;
            UCHAR link = 0;
            // A setting whose link cannot be read, or that links to another terminal, adds
            // nothing.
            if (!NT_SUCCESS(streaming->TerminalLink(alternate, &link)) || link != terminalId) {
                continue;
            }
            const UCHAR* format = streaming->FormatTypeDescriptor(alternate);
            // Byte 3 of the format-type descriptor is read as the format type. Values 1 to 3 set
            // bits 0 to 2; for example, type 3 sets 1u << 2 = 4. Any other value adds nothing.
            if (format != nullptr && format[3] >= 1 && format[3] <= 3) {
                flags |= static_cast<UCHAR>(1u << (format[3] - 1));
            }
        }
    }
    return flags;
}

PinNodeKind StreamingNodeKind(const TopologyPin& pin) {
    // Compressed (type II) and IEC 61937 (type III) formats leave as a digital interface.
    return (pin.typeFlags & 0x6) != 0 ? PinNodeKind::kSpdif : PinNodeKind::kSrc;
}

const GUID& PinNodeType(PinNodeKind kind) {
    switch (kind) {
        case PinNodeKind::kDac:
            return KSNODETYPE_DAC;
        case PinNodeKind::kAdc:
            return KSNODETYPE_ADC;
        case PinNodeKind::kSrc:
            return KSNODETYPE_SRC;
        case PinNodeKind::kSpdif:
            return KSNODETYPE_SPDIF_INTERFACE;
    }
    // Reached only by a kind outside the four enumerators, which then gets the null GUID.
    return GUID_NULL;
}

template <typename T>
T* AllocateArray(ULONG count) {
    // A zero count allocates nothing and yields null, which Publish accepts for an empty array.
    if (count == 0) return nullptr;
    // The zeroed memory leaves any entry the publish loops do not reach as null.
    return static_cast<T*>(ExAllocatePoolZero(NonPagedPool, count * sizeof(T), kBufferTag));
}

}  // namespace

// The lists start empty, so Free can walk them even when Build has never run.
Topology::Topology() {
    InitializeListHead(&inputPins_);
    InitializeListHead(&outputPins_);
    InitializeListHead(&nodes_);
    InitializeListHead(&connectionList_);
}

Topology::~Topology() {
    Free();
}

NTSTATUS Topology::Build(AudioFunction* function, const NodeAutomationTemplates& templates) {
    // Freeing first lets Build run again on the same object. The reference is taken before the
    // steps because every step and MakeComponentId read `function_`.
    Free();
    function_ = function;
    function_->AddRef();
    // Pin ids must exist before pin nodes connect to them, and all nodes must exist before
    // ConnectSources searches for output ends.
    MakePins();
    AssignPinIds();
    MakePinNodes();
    MakeUnitNodes(templates);
    ConnectSources();
    const NTSTATUS status = Publish();
    // A failed publish frees everything, the function reference included, so the topology reads as
    // empty.
    if (!NT_SUCCESS(status)) {
        Free();
        return status;
    }
    // The component identity is filled in only on success.
    MakeComponentId();
    return STATUS_SUCCESS;
}

void Topology::MakePins() {
    AudioControlInterface* control = function_->ControlInterface();
    // Without a control interface there are no pins, and Publish gives empty arrays.
    if (control == nullptr) return;
    for (ULONG i = 0; i < control->EntityCount(); ++i) {
        AudioEntity* entity = control->EntityByIndex(i);
        // Only terminals become pins; units are handled in MakeUnitNodes.
        if (!entity->IsTerminal()) continue;
        auto* pin = new (NonPagedPool, kObjectTag) TopologyPin;
        // A pin that cannot be allocated drops its terminal, so FindOutputEnd can never find that
        // terminal ID.
        if (pin == nullptr) continue;
        auto* terminal = static_cast<Terminal*>(entity);
        pin->terminal = terminal;
        pin->terminalType = terminal->TerminalType();
        pin->terminalSubtype = terminal->Subtype();
        pin->terminalId = terminal->Id();
        pin->nameStringIndex = terminal->NameStringIndex();
        ChannelCluster cluster;
        // A terminal with no channel cluster gives a channel count of 0.
        pin->channelCount = terminal->Cluster(&cluster) ? cluster.channels : 0;
        pin->fromInputTerminal = terminal->Subtype() == usb_audio::INPUT_TERMINAL;
        // Input-terminal pins carry data into the filter, and output-terminal pins carry it out.
        pin->dataFlow = pin->fromInputTerminal ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
        pin->streaming = pin->terminalType == usb_audio::USB_STREAMING;
        pin->digital = pin->streaming || pin->terminalType == usb_audio::DIGITAL_AUDIO_INTERFACE ||
                       pin->terminalType == usb_audio::SPDIF_INTERFACE;
        pin->name = TerminalTypeGuid(pin->terminalType);

        DataRangePin ranges = {.streaming = pin->streaming, .terminalId = pin->terminalId};
        if (pin->streaming) {
            pin->typeFlags = FormatTypeFlags(function_, pin->terminalId);
            // The clock is the first unit whose ID equals the terminal's clock-source ID.
            // UnitByIndex returns null past the last unit, which ends the loop.
            for (ULONG u = 0; AudioEntity* unit = control->UnitByIndex(u); ++u) {
                if (unit->Id() == terminal->ClockSourceId()) {
                    pin->clock = unit;
                    break;
                }
            }
            // Streaming pins from input terminals are sinks in the audio category; those from
            // output terminals are capture pins with both communication kinds.
            pin->category = pin->fromInputTerminal ? KSCATEGORY_AUDIO : PINNAME_CAPTURE;
            pin->communication =
                pin->fromInputTerminal ? KSPIN_COMMUNICATION_SINK : KSPIN_COMMUNICATION_BOTH;
            // Without a unit behind its clock ID the pin has no clock to ask for rates;
            // the range building then gives it no PCM ranges.
            ranges.clockSourceId = pin->clock != nullptr ? pin->clock->Id() : 0;
            ranges.typeFlags = pin->typeFlags;
            // Ranges are gathered from every streaming interface until one fails. The interfaces
            // after it are skipped, but the pin is kept with what it has.
            for (ULONG s = 0;
                 StreamingInterface* streaming = function_->StreamingInterfaceByIndex(s); ++s) {
                if (!NT_SUCCESS(BuildDataRanges(function_, ranges, streaming, &pin->ranges))) break;
            }
        } else {
            // Bridge pins use their terminal-type GUID as the category too, and their ranges come
            // from the terminal alone, with no streaming interface and the result ignored.
            pin->category = pin->name;
            pin->communication = KSPIN_COMMUNICATION_BRIDGE;
            (void)BuildDataRanges(function_, ranges, nullptr, &pin->ranges);
        }
        // Each list keeps terminal order, which AssignPinIds depends on.
        InsertTailList(pin->fromInputTerminal ? &inputPins_ : &outputPins_, &pin->link);
    }
}

void Topology::AssignPinIds() {
    ULONG next = 0;
    // Ids are dense from 0 in four rounds: streaming input pins, bridge output pins, bridge input
    // pins, then streaming output pins. In the default-device test, terminals 1, 2, 3, 4, 6 get
    // ids 0 to 4. Because pins that failed to allocate were never listed, pinCount_ equals the
    // number of pins.
    const auto round = [&](LIST_ENTRY* pins, bool streaming) {
        ForEach<TopologyPin>(pins, [&](TopologyPin* pin) {
            if (pin->streaming == streaming) pin->pinId = next++;
        });
    };
    round(&inputPins_, true);
    round(&outputPins_, false);
    round(&inputPins_, false);
    round(&outputPins_, true);
    pinCount_ = next;
}

void Topology::MakePinNodes() {
    // Output pins go first, so their nodes get the lowest indices. Each node takes any number of
    // inputs but has a single output, which the connection to its pin uses up, so FindOutputEnd
    // never picks that node again.
    ForEach<TopologyPin>(&outputPins_, [&](TopologyPin* pin) {
        const PinNodeKind kind = pin->streaming ? StreamingNodeKind(*pin) : PinNodeKind::kDac;
        TopologyNode* node =
            AddNode(pin->terminal, static_cast<ULONG>(kind), PinNodeType(kind), -1, 1, nullptr);
        // A pin left without a node is skipped by ConnectSources and serves as its own end in
        // FindOutputEnd.
        if (node == nullptr) return;
        pin->node = node;
        Connect(OutputEnd(node), {KSFILTER_NODE, pin->pinId});
    });
    // Input-pin nodes take their single input from the pin and allow any number of outputs, so
    // several units can draw from them.
    ForEach<TopologyPin>(&inputPins_, [&](TopologyPin* pin) {
        const PinNodeKind kind = pin->streaming ? StreamingNodeKind(*pin) : PinNodeKind::kAdc;
        TopologyNode* node =
            AddNode(pin->terminal, static_cast<ULONG>(kind), PinNodeType(kind), 1, -1, nullptr);
        if (node == nullptr) return;
        pin->node = node;
        Connect({KSFILTER_NODE, pin->pinId}, InputEnd(node));
    });
}

void Topology::MakeUnitNodes(const NodeAutomationTemplates& templates) {
    AudioControlInterface* control = function_->ControlInterface();
    if (control == nullptr) return;
    // Unit nodes are created after all pin nodes, so their indices follow the pin nodes'.
    for (ULONG u = 0; AudioEntity* unit = control->UnitByIndex(u); ++u) {
        switch (unit->Subtype()) {
            case usb_audio::FEATURE_UNIT:
                MakeFeatureNodes(unit, templates);
                break;
            case usb_audio::SELECTOR_UNIT:
                // The mux node limits neither inputs nor outputs; ConnectSources gives it one
                // input per source ID.
                if (TopologyNode* node =
                        AddNode(unit, kMuxNodeKind, KSNODETYPE_MUX, -1, -1, templates.mux)) {
                    node->channelCount = static_cast<SelectorUnit*>(unit)->ChannelCount();
                }
                break;
            default:  // a clock carries no audio
                break;
        }
    }
}

void Topology::MakeFeatureNodes(AudioEntity* entity, const NodeAutomationTemplates& templates) {
    auto* unit = static_cast<FeatureUnit*>(entity);
    ULONG present = 0;  // bit cs - 1 for every selector declared on some channel
    // `present` is the union over all channels, so a selector declared on any channel gets one
    // node for the whole unit.
    for (ULONG channel = 0; channel < unit->ControlChannels(); ++channel) {
        for (ULONG selector = 1; selector <= 16; ++selector) {
            if (unit->Declares(channel, selector)) present |= 1u << (selector - 1);
        }
    }
    const UCHAR channels = unit->ChannelCount();
    ULONG last = 0;
    // `last` is the highest declared selector. Only its node keeps an open output, so
    // FindOutputEnd lands on the end of the chain.
    for (ULONG selector = 1; selector <= 16; ++selector) {
        if ((present >> (selector - 1) & 1) != 0) last = selector;
    }
    TopologyNode* previous = nullptr;
    // Each declared selector gets one node with one input, chained in selector order. For mute (1)
    // and volume (2), the mute node's single output feeds the volume node's input 1. Selectors
    // above 2 get the null type and no automation table.
    for (ULONG selector = 1; selector <= last; ++selector) {
        if ((present >> (selector - 1) & 1) == 0) continue;
        const GUID& type = selector == 1   ? KSNODETYPE_MUTE
                           : selector == 2 ? KSNODETYPE_VOLUME
                                           : GUID_NULL;
        const KSAUTOMATION_TABLE* table = selector == 1   ? templates.mute
                                          : selector == 2 ? templates.volume
                                                          : nullptr;
        TopologyNode* node = AddNode(unit, selector, type, 1, selector == last ? -1 : 1, table);
        // A node that cannot be allocated is skipped, and the chain joins its neighbours around
        // it.
        if (node == nullptr) continue;
        node->channelCount = channels;
        if (previous != nullptr) Connect(OutputEnd(previous), InputEnd(node));
        previous = node;
    }
}

void Topology::ConnectSources() {
    const auto connectSources = [&](AudioEntity* entity, TopologyNode* node) {
        UCHAR id = 0;
        // A node takes sources only while it has inputs to spare, so in a feature chain only the
        // first node, whose input the chain left free, is fed.
        for (ULONG i = 0; node->CanTakeInput() && entity->SourceId(i, &id); ++i) {
            TopologyEnd from;
            const bool found = FindOutputEnd(id, &from);
            const TopologyEnd to = InputEnd(node);
            // A source with no free output end is left unconnected.
            if (found) Connect(from, to);
        }
    };
    // Output-pin nodes are fed before unit nodes, in creation order. This fixes the order of these
    // connections in the published array.
    ForEach<TopologyPin>(&outputPins_, [&](TopologyPin* pin) {
        if (pin->node != nullptr) connectSources(pin->terminal, pin->node);
    });
    ForEach<TopologyNode>(&nodes_, [&](TopologyNode* node) {
        if (node->unitNode) connectSources(node->entity, node);
    });
}

bool Topology::FindOutputEnd(UCHAR id, TopologyEnd* end) {
    for (LIST_ENTRY* e = nodes_.Flink; e != &nodes_; e = e->Flink) {
        TopologyNode* node = CONTAINING_RECORD(e, TopologyNode, link);
        // A unit node qualifies only while it still has a free output. In a feature chain, that is
        // only the last node.
        if (node->unitNode && node->unitId == id && node->CanTakeOutput()) {
            *end = OutputEnd(node);
            return true;
        }
    }
    // Output-terminal pins are searched before input-terminal pins.
    for (LIST_ENTRY* pins : {&outputPins_, &inputPins_}) {
        for (LIST_ENTRY* e = pins->Flink; e != pins; e = e->Flink) {
            TopologyPin* pin = CONTAINING_RECORD(e, TopologyPin, link);
            if (pin->terminalId != id) continue;
            // A pin without a node serves as the end itself, using its pin id.
            if (pin->node == nullptr) {
                *end = {KSFILTER_NODE, pin->pinId};
                return true;
            }
            // The first pin with a matching ID decides the result; a node whose output is already
            // used gives false, and no later pin is tried.
            if (!pin->node->CanTakeOutput()) return false;
            *end = OutputEnd(pin->node);
            return true;
        }
    }
    return false;
}

TopologyNode* Topology::AddNode(AudioEntity* entity, ULONG kind, const GUID& type, LONG maxInputs,
                                LONG maxOutputs, const KSAUTOMATION_TABLE* automation) {
    auto* node = new (NonPagedPool, kObjectTag) TopologyNode;
    // Returning before `nodeCount_` is incremented keeps the node indices dense.
    if (node == nullptr) return nullptr;
    if (automation != nullptr) {
        // A control node without its handlers would publish a control nobody serves.
        node->automation = CopyAutomationTable(automation);
        // If the table cannot be copied, the node is dropped rather than published without its
        // handlers.
        if (node->automation == nullptr) {
            delete node;
            return nullptr;
        }
    }
    // The index is the creation order, and Publish uses it as the array slot.
    node->index = nodeCount_++;
    node->entity = entity;
    node->unitNode = entity->IsUnit();
    node->unitId = entity->Id();
    node->kind = kind;
    node->maxInputs = maxInputs;
    node->maxOutputs = maxOutputs;
    node->type = type;
    InsertTailList(&nodes_, &node->link);
    return node;
}

void Topology::Connect(const TopologyEnd& from, const TopologyEnd& to) {
    auto* connection = new (NonPagedPool, kObjectTag) TopologyConnection;
    // A connection that cannot be allocated is dropped. The count covers only stored connections,
    // so it matches the list Publish copies.
    if (connection == nullptr) return;
    connection->from = from;
    connection->to = to;
    InsertTailList(&connectionList_, &connection->link);
    ++connectionCount_;
}

NTSTATUS Topology::Publish() {
    pins_ = AllocateArray<TopologyPin*>(pinCount_);
    nodeDescriptors_ = AllocateArray<KSNODE_DESCRIPTOR>(nodeCount_);
    nodeArray_ = AllocateArray<TopologyNode*>(nodeCount_);
    connections_ = AllocateArray<KSTOPOLOGY_CONNECTION>(connectionCount_);
    // A null array is an error only when its count is nonzero.
    if ((pinCount_ != 0 && pins_ == nullptr) ||
        (nodeCount_ != 0 && (nodeDescriptors_ == nullptr || nodeArray_ == nullptr)) ||
        (connectionCount_ != 0 && connections_ == nullptr)) {
        // Arrays already allocated stay in their members, and the Free that Build calls next
        // releases them.
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (LIST_ENTRY* pins : {&inputPins_, &outputPins_}) {
        // Pins are placed by pin id. Because the ids are dense, every slot below `pinCount_` is
        // filled.
        ForEach<TopologyPin>(pins, [&](TopologyPin* pin) { pins_[pin->pinId] = pin; });
    }
    ForEach<TopologyNode>(&nodes_, [&](TopologyNode* node) {
        nodeArray_[node->index] = node;
        // The descriptor points at the node's own type and table, so the descriptors stay valid
        // only while the nodes live. The name is always null.
        nodeDescriptors_[node->index] = {node->automation, &node->type, nullptr};
    });
    ULONG i = 0;
    ForEach<TopologyConnection>(&connectionList_, [&](TopologyConnection* c) {
        // Connections are copied in the order they were made.
        connections_[i++] = {c->from.node, c->from.pin, c->to.node, c->to.pin};
    });
    return STATUS_SUCCESS;
}

void Topology::MakeComponentId() {
    const USB_DEVICE_DESCRIPTOR& device = function_->Device()->DeviceDescriptor();
    // The vendor ID is added to Data1, for example 0x4E1CECD2 + 0x0010 = 0x4E1CECE2.
    componentId_.Manufacturer =
        MakeGuid(0x4E1CECD2u + device.idVendor, 0x1679, 0x463B, kAudioIdentityTail);
    componentId_.Product =
        MakeGuid(0xABCC5A5Eu + device.idProduct, 0xC263, 0x463B, kAudioIdentityTail);
    componentId_.Component = kUsbAudioComponent;
    // Name adds the vendor ID to Data1, the product ID to Data2 and the product string index to
    // Data3; the USHORT casts wrap modulo 65536.
    componentId_.Name =
        MakeGuid(0xFC575048u + device.idVendor, static_cast<USHORT>(0x2E08 + device.idProduct),
                 static_cast<USHORT>(0x463B + device.iProduct), kAudioIdentityTail);
    componentId_.Version = 1;
    componentId_.Revision = 0;
}

const TopologyNode* Topology::Node(ULONG index) const {
    // Null before a build, after a failed one, or past the last index.
    return index < nodeCount_ && nodeArray_ != nullptr ? nodeArray_[index] : nullptr;
}

void Topology::Free() {
    // Connections are freed first, then nodes with their table copies, then pins. The lists are
    // reset afterwards because ForEach does not unlink them.
    ForEach<TopologyConnection>(&connectionList_, [](TopologyConnection* c) { delete c; });
    ForEach<TopologyNode>(&nodes_, [](TopologyNode* node) {
        FreeAutomationTable(node->automation);
        delete node;
    });
    for (LIST_ENTRY* pins : {&inputPins_, &outputPins_}) {
        ForEach<TopologyPin>(pins, [](TopologyPin* pin) { delete pin; });
    }
    InitializeListHead(&inputPins_);
    InitializeListHead(&outputPins_);
    InitializeListHead(&nodes_);
    InitializeListHead(&connectionList_);
    for (void* array : {static_cast<void*>(pins_), static_cast<void*>(nodeDescriptors_),
                        static_cast<void*>(nodeArray_), static_cast<void*>(connections_)}) {
        if (array != nullptr) ExFreePoolWithTag(array, kBufferTag);
    }
    pins_ = nullptr;
    nodeDescriptors_ = nullptr;
    nodeArray_ = nullptr;
    connections_ = nullptr;
    pinCount_ = nodeCount_ = connectionCount_ = 0;
    componentId_ = {};
    // Releases the reference Build took, so a Free with no build before it releases nothing.
    if (function_ != nullptr) function_->Release();
    function_ = nullptr;
}

NTSTATUS HoldNodeMute(const TopologyNode* node, bool on) {
    // All checks must pass before the cast. The pin-node check and the kind check exclude other
    // nodes, and the subtype check ensures the entity really is a feature unit.
    if (node == nullptr || !node->unitNode || node->kind != usb_audio::FU_MUTE_CONTROL ||
        node->entity->Subtype() != usb_audio::FEATURE_UNIT) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return static_cast<FeatureUnit*>(node->entity)->HoldMute(on);
}
