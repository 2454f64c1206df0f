// The shape of the kernel-streaming filter, derived from the audio function model once
// per filter factory: one pin per terminal, a node per pin and for the controls of
// every unit, the connections the descriptors' source IDs imply, the formats of every
// pin and the component identity. The filter layer lays its descriptor tables over
// the arrays published here and fills the automation-table templates in.
//
// Built at PASSIVE_LEVEL; read-only afterwards, so readers need no lock.
#pragma once

#include "driver/usb/data_range.h"
#include "platform/kernel/list_entry.h"
#include "platform/kernel/ref_object.h"
#include "platform/ks/ks_automation.h"
#include "platform/ks/ks_topology.h"

class AudioEntity;
class AudioFunction;
class Terminal;

// Node kinds: a pin node's 0 to 3, or a feature-unit control's selector (1 to 16). A
// selector unit's node has its own kind.
enum class PinNodeKind : ULONG { kDac = 0, kAdc = 1, kSrc = 2, kSpdif = 3 };
inline constexpr ULONG kMuxNodeKind = 0x100;

// The automation tables nodes get copies of; a table left null gives its nodes none.
struct NodeAutomationTemplates {
    const KSAUTOMATION_TABLE* mute = nullptr;
    const KSAUTOMATION_TABLE* volume = nullptr;
    const KSAUTOMATION_TABLE* mux = nullptr;
};

struct TopologyNode;

struct TopologyPin : PoolObject {
    Terminal* terminal = nullptr;
    AudioEntity* clock = nullptr;  // streaming pins: the unit the terminal's clock ID names
    USHORT terminalType = 0;
    UCHAR terminalSubtype = 0;
    UCHAR terminalId = 0;
    UCHAR nameStringIndex = 0;
    UCHAR channelCount = 0;
    ULONG pinId = 0;
    bool fromInputTerminal = false;
    bool streaming = false;
    bool digital = false;
    ULONG dataFlow = 0;
    ULONG communication = 0;
    UCHAR typeFlags = 0;  // bit 0: format type I linked, bit 1: type II, bit 2: type III
    GUID category = {};
    GUID name = {};
    PinDataRanges ranges;
    TopologyNode* node = nullptr;  // the pin's own node, once it has one

    LIST_ENTRY link;  // in the builder's input- or output-terminal pin list
};

struct TopologyNode : PoolObject {
    ULONG index = 0;
    AudioEntity* entity = nullptr;  // the terminal of a pin node, the unit of a unit node
    bool unitNode = false;
    UCHAR unitId = 0;
    UCHAR channelCount = 0;
    ULONG kind = 0;
    LONG maxInputs = -1;  // -1: no limit
    LONG maxOutputs = -1;
    ULONG inputs = 0;  // input ends made, numbered 1, 2, ...
    ULONG outputs = 0;
    KSAUTOMATION_TABLE* automation = nullptr;  // the node's own copy, or none
    GUID type = {};

    bool CanTakeInput() const { return maxInputs < 0 || inputs < static_cast<ULONG>(maxInputs); }
    bool CanTakeOutput() const {
        return maxOutputs < 0 || outputs < static_cast<ULONG>(maxOutputs);
    }

    LIST_ENTRY link;  // in the builder's node list, in creation order
};

// One end of a connection: a node's end with its number, or a pin (node KSFILTER_NODE
// with the pin id).
struct TopologyEnd {
    ULONG node = KSFILTER_NODE;
    ULONG pin = 0;
};

struct TopologyConnection : PoolObject {
    TopologyEnd from;
    TopologyEnd to;
    LIST_ENTRY link;
};

// Holds (or releases) the mute of the feature unit behind a mute node, as streams
// change state. STATUS_INVALID_DEVICE_REQUEST for any other node; a mute the device
// refused gives its failure, with the hold still counted. PASSIVE_LEVEL.
[[nodiscard]] NTSTATUS HoldNodeMute(const TopologyNode* node, bool on);

class Topology {
  public:
    Topology();
    ~Topology();
    Topology(const Topology&) = delete;
    Topology& operator=(const Topology&) = delete;

    // Derives everything from `function` (which it keeps a reference to). Elements
    // that cannot be allocated are left out and the build goes on; only a failure to
    // allocate the published arrays fails it. PASSIVE_LEVEL.
    NTSTATUS Build(AudioFunction* function, const NodeAutomationTemplates& templates = {});

    // A new output end for the entity `id`: on the first unit node of that ID with a
    // free output, else on the node of the first pin of that terminal (output-terminal
    // pins first); a pin without a node is itself the end. False when nothing has one.
    bool FindOutputEnd(UCHAR id, TopologyEnd* end);

    ULONG PinCount() const { return pinCount_; }
    // Indexed by pin id.
    TopologyPin* const* Pins() const { return pins_; }
    ULONG NodeCount() const { return nodeCount_; }
    const KSNODE_DESCRIPTOR* NodeDescriptors() const { return nodeDescriptors_; }
    // The node with `index`, or null.
    const TopologyNode* Node(ULONG index) const;
    ULONG ConnectionCount() const { return connectionCount_; }
    const KSTOPOLOGY_CONNECTION* Connections() const { return connections_; }
    const KSCOMPONENTID& ComponentId() const { return componentId_; }

  private:
    void MakePins();
    void AssignPinIds();
    void MakePinNodes();
    void MakeUnitNodes(const NodeAutomationTemplates& templates);
    void MakeFeatureNodes(AudioEntity* unit, const NodeAutomationTemplates& templates);
    void ConnectSources();
    TopologyNode* AddNode(AudioEntity* entity, ULONG kind, const GUID& type, LONG maxInputs,
                          LONG maxOutputs, const KSAUTOMATION_TABLE* automation);
    TopologyEnd InputEnd(TopologyNode* node) { return {node->index, ++node->inputs}; }
    TopologyEnd OutputEnd(TopologyNode* node) {
        ++node->outputs;
        return {node->index, 0};
    }
    void Connect(const TopologyEnd& from, const TopologyEnd& to);
    NTSTATUS Publish();
    void MakeComponentId();
    void Free();

    AudioFunction* function_ = nullptr;
    LIST_ENTRY inputPins_;   // from input terminals, in terminal order
    LIST_ENTRY outputPins_;  // from output terminals, in terminal order
    LIST_ENTRY nodes_;
    LIST_ENTRY connectionList_;
    ULONG pinCount_ = 0;
    ULONG nodeCount_ = 0;
    ULONG connectionCount_ = 0;
    TopologyPin** pins_ = nullptr;
    KSNODE_DESCRIPTOR* nodeDescriptors_ = nullptr;
    TopologyNode** nodeArray_ = nullptr;
    KSTOPOLOGY_CONNECTION* connections_ = nullptr;
    KSCOMPONENTID componentId_ = {};
};
