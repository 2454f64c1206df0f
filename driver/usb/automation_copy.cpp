/*
 * Copies an automation table into one non-paged pool block, so the copy's pointers all lead into
 * that block. CopyAutomationTable first sizes the block by adding the table header to what
 * SetsBytes gives for the property, method and event sets. It then copies the header, and CopySets
 * lays out each set array with its items, rewriting the copied pointers to point into the block.
 * The three CopySets calls must run in the order the sizes were summed, because each one starts
 * where the last ended. FreeAutomationTable releases the whole block with one free.
 */
#include "driver/usb/automation_copy.h"

#include <cstring>

#include "driver/usb/usb_device.h"
#include "platform/kernel/pool.h"

namespace {

// Every piece starts where a pointer may, whatever item size a table declares.
constexpr std::size_t Aligned(std::size_t bytes) {
    // Rounds up to a multiple of the pointer alignment, which is a power of two; with 8-byte
    // alignment, 20 bytes becomes 24 and 24 stays 24.
    return (bytes + alignof(void*) - 1) & ~(alignof(void*) - 1);
}

// Sets, then each set's items at the item size the table gives, packed in order.
template <typename Set>
std::size_t SetsBytes(const Set* sets, ULONG count, ULONG itemSize, ULONG Set::*items) {
    std::size_t bytes = Aligned(count * sizeof(Set));
    // Widens the count to size_t before multiplying; for example, 3 items of 40 bytes add 120,
    // which is already aligned.
    for (ULONG i = 0; i < count; ++i) bytes += Aligned(std::size_t{sets[i].*items} * itemSize);
    return bytes;
}

template <typename Set, typename Item>
UCHAR* CopySets(UCHAR* at, const Set* sets, ULONG count, ULONG itemSize, ULONG Set::*items,
                const Item* Set::*itemPointer, const Set** copied) {
    auto* out = reinterpret_cast<Set*>(at);
    *copied = count == 0 ? nullptr : out;
    if (count != 0) std::memcpy(out, sets, count * sizeof(Set));
    at += Aligned(count * sizeof(Set));
    for (ULONG i = 0; i < count; ++i) {
        const std::size_t bytes = std::size_t{sets[i].*items} * itemSize;
        // A set with no items takes no space, matching the Aligned(0) of 0 that SetsBytes added
        // for it.
        if (bytes == 0) {
            out[i].*itemPointer = nullptr;
            continue;
        }
        std::memcpy(at, sets[i].*itemPointer, bytes);
        out[i].*itemPointer = reinterpret_cast<const Item*>(at);
        at += Aligned(bytes);
    }
    return at;
}

}  // namespace

KSAUTOMATION_TABLE* CopyAutomationTable(const KSAUTOMATION_TABLE* table) {
    if (table == nullptr) return nullptr;
    const std::size_t total = sizeof(KSAUTOMATION_TABLE) +
                              SetsBytes(table->PropertySets, table->PropertySetsCount,
                                        table->PropertyItemSize, &KSPROPERTY_SET::PropertiesCount) +
                              SetsBytes(table->MethodSets, table->MethodSetsCount,
                                        table->MethodItemSize, &KSMETHOD_SET::MethodsCount) +
                              SetsBytes(table->EventSets, table->EventSetsCount,
                                        table->EventItemSize, &KSEVENT_SET::EventsCount);
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, total, kBufferTag));
    if (block == nullptr) return nullptr;
    auto* copy = reinterpret_cast<KSAUTOMATION_TABLE*>(block);
    *copy = *table;
    UCHAR* at = block + sizeof(KSAUTOMATION_TABLE);
    at = CopySets(at, table->PropertySets, table->PropertySetsCount, table->PropertyItemSize,
                  &KSPROPERTY_SET::PropertiesCount, &KSPROPERTY_SET::PropertyItem,
                  &copy->PropertySets);
    at = CopySets(at, table->MethodSets, table->MethodSetsCount, table->MethodItemSize,
                  &KSMETHOD_SET::MethodsCount, &KSMETHOD_SET::MethodItem, &copy->MethodSets);
    // The returned position is not needed, since event sets come last.
    CopySets(at, table->EventSets, table->EventSetsCount, table->EventItemSize,
             &KSEVENT_SET::EventsCount, &KSEVENT_SET::EventItem, &copy->EventSets);
    return copy;
}

void FreeAutomationTable(KSAUTOMATION_TABLE* copy) {
    if (copy != nullptr) ExFreePoolWithTag(copy, kBufferTag);
}
