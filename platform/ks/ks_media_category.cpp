// Names of the categories, pin names and node types this platform knows, as clients
// read them through KSPROPERTY_PIN_NAME and KSPROPERTY_TOPOLOGY_NAME when a driver
// answers neither itself.
#include "platform/ks/ks_object.h"

namespace platform::ks {
namespace {

struct Name {
    const GUID* guid;
    const WCHAR* name;
};

constexpr Name kNames[] = {
    {&KSCATEGORY_AUDIO, u"Audio"},
    {&KSCATEGORY_RENDER, u"Render"},
    {&KSCATEGORY_CAPTURE, u"Capture"},
    {&KSCATEGORY_AUDIOCONTROL, u"Audio Control"},
    {&PINNAME_CAPTURE, u"Capture"},
    {&KSNODETYPE_DAC, u"DAC"},
    {&KSNODETYPE_ADC, u"ADC"},
    {&KSNODETYPE_SRC, u"SRC"},
    {&KSNODETYPE_SPDIF_INTERFACE, u"SPDIF Interface"},
    {&KSNODETYPE_SUM, u"Sum"},
    {&KSNODETYPE_MUTE, u"Mute"},
    {&KSNODETYPE_VOLUME, u"Volume"},
    {&KSNODETYPE_MUX, u"Mux"},
};

}  // namespace

const WCHAR* MediaCategoryName(const GUID& guid) {
    for (const Name& entry : kNames) {
        if (*entry.guid == guid) return entry.name;
    }
    return nullptr;
}

}  // namespace platform::ks
