// The AudioControl interface and its entities, in descriptor order.
#pragma once

#include "platform/kernel/list_entry.h"
#include "platform/kernel/ref_object.h"

class AudioEntity;
class UsbDevice;

class AudioControlInterface : public KernelObject {
  public:
    static NTSTATUS Create(UsbDevice* device, UCHAR interfaceNumber,
                           AudioControlInterface** controlInterface);

    UCHAR InterfaceNumber() const { return interfaceNumber_; }

    // Makes an entity for every terminal, unit and clock source between the end of
    // `header` (the class-specific header) and the end its wTotalLength gives, then
    // initialises each in list order. Entities that cannot be made are left out.
    // PASSIVE_LEVEL.
    void ParseEntities(UCHAR* header);

    // The first entity with `id`, or null.
    AudioEntity* FindEntity(UCHAR id) const;
    // The index-th selector, feature unit or clock source, or null.
    AudioEntity* UnitByIndex(ULONG index) const;
    ULONG EntityCount() const { return entityCount_; }
    // The index-th entity of the list, or null.
    AudioEntity* EntityByIndex(ULONG index) const;

    // Terminals first, then the units, each carried into `state`. PASSIVE_LEVEL.
    void SetPowerState(ULONG state);
    ULONG PowerState() const { return powerState_; }

  protected:
    ~AudioControlInterface() override;

  private:
    AudioControlInterface(UsbDevice* device, UCHAR interfaceNumber);

    UsbDevice* device_;
    UCHAR interfaceNumber_;
    LIST_ENTRY entities_;
    ULONG entityCount_ = 0;
    ULONG powerState_ = 0;
};
