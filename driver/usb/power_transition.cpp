// Power transitions of the audio function: the entities, then every streaming
// interface with its endpoint engines, then the function itself.
#include <utility>

#include "driver/usb/audio_control_interface.h"
#include "driver/usb/audio_entity.h"
#include "driver/usb/audio_function.h"
#include "driver/usb/data_endpoint.h"
#include "driver/usb/streaming_interface.h"
#include "driver/usb/sync_endpoint.h"
#include "driver/usb/usb_device.h"

namespace {

// The pipe of the current selection with `address`, or null when it has none.
const USBD_PIPE_INFORMATION* FindPipe(const USBD_INTERFACE_INFORMATION* information,
                                      UCHAR address) {
    if (information == nullptr) return nullptr;
    for (ULONG i = 0; i < information->NumberOfPipes; ++i) {
        if (information->Pipes[i].EndpointAddress == address) return &information->Pipes[i];
    }
    return nullptr;
}

template <typename Engine, typename Visit>
void ForEachEngine(LIST_ENTRY* list, Visit visit) {
    for (LIST_ENTRY* e = list->Flink; e != list; e = e->Flink) {
        visit(CONTAINING_RECORD(e, Engine, link));
    }
}

}  // namespace

void AudioControlInterface::SetPowerState(ULONG state) {
    for (ULONG i = 0; AudioEntity* entity = EntityByIndex(i); ++i) {
        if (entity->IsTerminal()) entity->PowerTransition(state);
    }
    for (ULONG i = 0; AudioEntity* unit = UnitByIndex(i); ++i) unit->PowerTransition(state);
    powerState_ = state;
}

NTSTATUS StreamingInterface::SetPowerState(ULONG state) {
    InterfaceLock lock(this);
    if (state == powerState_) return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    const USBD_INTERFACE_INFORMATION* information = nullptr;
    if (state == kFullPower) {
        status = device_->SelectInterface(interfaceNumber_, currentAlternate_);
        (void)device_->FindInterfaceInformation(interfaceNumber_, currentAlternate_, &information);
    }
    ForEachEngine<DataEndpoint>(&dataEndpoints, [&](DataEndpoint* data) {
        if (data->powerState == state) return;
        if (state == kFullPower) {
            if (const auto* pipe = FindPipe(information, data->Pipe().EndpointAddress)) {
                data->RefreshPipe(*pipe);
            }
            if (data->samplingFrequencyPresent != 0) {
                (void)data->SendSamplingFrequency(data->currentFrequency);
            }
        }
        data->powerState = state;
    });
    ForEachEngine<SyncEndpoint>(&syncEndpoints, [&](SyncEndpoint* sync) {
        if (sync->powerState == state) return;
        if (state == kFullPower) {
            if (const auto* pipe = FindPipe(information, sync->Pipe().EndpointAddress)) {
                sync->RefreshPipe(*pipe);
            }
        }
        sync->powerState = state;
    });
    if (state != kFullPower) {
        // Nothing may be on the pipes the selection closes: the running engines stop
        // sending first (a paused data engine keeps what it has not sent) and start
        // again at full power. The engines and the current alternate setting stay:
        // they are what comes back.
        ForEachEngine<DataEndpoint>(&dataEndpoints, [](DataEndpoint* data) {
            data->resumeAtFullPower = data->CurrentState() == DataEndpoint::State::kRunning;
            if (data->resumeAtFullPower) (void)data->Pause();
        });
        ForEachEngine<SyncEndpoint>(&syncEndpoints, [](SyncEndpoint* sync) {
            sync->resumeAtFullPower = sync->IsRunning();
            if (sync->resumeAtFullPower) (void)sync->Stop();
        });
        status = device_->SelectInterface(interfaceNumber_, 0);
    } else {
        ForEachEngine<SyncEndpoint>(&syncEndpoints, [](SyncEndpoint* sync) {
            if (std::exchange(sync->resumeAtFullPower, false)) (void)sync->Start();
        });
        ForEachEngine<DataEndpoint>(&dataEndpoints, [](DataEndpoint* data) {
            if (std::exchange(data->resumeAtFullPower, false)) (void)data->Start();
        });
    }
    powerState_ = state;
    return status;
}

NTSTATUS AudioFunction::SetPowerState(ULONG state) {
    if (controlInterface_ != nullptr) controlInterface_->SetPowerState(state);
    NTSTATUS result = STATUS_SUCCESS;
    for (ULONG i = 0; StreamingInterface* streaming = StreamingInterfaceByIndex(i); ++i) {
        const NTSTATUS status = streaming->SetPowerState(state);
        if (NT_SUCCESS(result) && !NT_SUCCESS(status)) result = status;
    }
    powerState_ = state;
    return result;
}
