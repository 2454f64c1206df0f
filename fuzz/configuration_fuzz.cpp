// Builds the audio function model over a device whose configuration descriptor and
// class-request replies come from the input, then everything the pin layer asks of
// the model: data ranges for every terminal, the filter topology, every unit's controls,
// a power cycle, and a few alternate settings selected.
// A crash, a sanitizer report, a verifier fault, a hang (libFuzzer's time-out) or a
// pool block left after everything is released all end the run.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "driver/usb/audio_control_interface.h"
#include "driver/usb/audio_entity.h"
#include "driver/usb/audio_function.h"
#include "driver/usb/data_range.h"
#include "driver/usb/streaming_interface.h"
#include "driver/usb/terminal.h"
#include "driver/usb/topology.h"
#include "driver/usb/usb_device.h"
#include "fuzz/descriptor_device.h"
#include "platform/machine/machine.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "configuration_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

// Everything a pin asks for: the ranges of each terminal against each streaming
// interface, as a streaming pin and as a bridge pin.
void BuildEveryRange(AudioFunction* function) {
    AudioControlInterface* control = function->ControlInterface();
    if (control == nullptr) return;
    for (ULONG s = 0; StreamingInterface* streaming = function->StreamingInterfaceByIndex(s); ++s) {
        for (ULONG e = 0; e < control->EntityCount(); ++e) {
            AudioEntity* entity = control->EntityByIndex(e);
            if (entity == nullptr || !entity->IsTerminal()) continue;
            auto* terminal = static_cast<Terminal*>(entity);
            const DataRangePin pin = {.streaming = true,
                                      .terminalId = terminal->Id(),
                                      .clockSourceId = terminal->ClockSourceId(),
                                      .typeFlags = 7};
            PinDataRanges ranges;
            (void)BuildDataRanges(function, pin, streaming, &ranges);
            const DataRangePin bridge = {.streaming = false, .terminalId = terminal->Id()};
            PinDataRanges analog;
            (void)BuildDataRanges(function, bridge, nullptr, &analog);
        }
    }
}

// Every control of every unit as clients would reach it, after each unit has been told
// its state changed, then a trip through D3 and back, whose restore writes the caches.
void TouchEveryControl(AudioFunction* function, Topology& topology) {
    AudioControlInterface* control = function->ControlInterface();
    if (control == nullptr) return;
    for (ULONG e = 0; AudioEntity* entity = control->EntityByIndex(e); ++e) {
        const UCHAR word[2] = {0x80, entity->Id()};
        DispatchStatusWords(function, 1, word, nullptr);
    }
    for (ULONG u = 0; AudioEntity* unit = control->UnitByIndex(u); ++u) {
        for (ULONG selector = 0; selector <= 17; ++selector) {
            for (ULONG channel = 0; channel <= 3; ++channel) {
                for (ULONG request = 0; request <= 5; ++request) {
                    UCHAR buffer[8 + 4 * 32] = {};
                    ULONG returned = 0;
                    for (ULONG size : {3u, 4u, 8u, 16u, static_cast<ULONG>(sizeof buffer)}) {
                        (void)unit->GetControl(request, selector, channel, buffer, size, &returned);
                    }
                    (void)unit->SetControl(request, selector, channel, buffer, 4,
                                           kSendToDevice | kStoreInCache);
                }
            }
        }
    }
    for (ULONG n = 0; const TopologyNode* node = topology.Node(n); ++n) {
        if (NT_SUCCESS(HoldNodeMute(node, true))) (void)HoldNodeMute(node, false);
    }
    (void)function->SetPowerState(kFullPower);
    (void)function->SetPowerState(4);
    (void)function->SetPowerState(kFullPower);
}

void SelectSomeAlternates(AudioFunction* function) {
    for (ULONG s = 0; StreamingInterface* streaming = function->StreamingInterfaceByIndex(s); ++s) {
        (void)KeWaitForSingleObject(streaming->Mutex(), Executive, KernelMode, FALSE, nullptr);
        for (UCHAR alternate : {1, 2, 3, 0}) (void)streaming->SelectAlternateSetting(alternate);
        streaming->DestroyEndpoints();
        KeReleaseMutex(streaming->Mutex(), FALSE);
    }
}

void RunOne(const std::uint8_t* data, std::size_t size) {
    fuzz::DescriptorDevice device({data, size});
    platform::Machine machine;
    const platform::RunOutcome outcome = machine.Run([&] {
        // A configuration the machine finds no audio function in (interface 1) never
        // gets a driver, as on a real bus.
        const platform::RunOutcome plugged = machine.PlugUsb(device);
        PDEVICE_OBJECT lower = plugged.Ok() ? machine.UsbFunction(1) : nullptr;
        if (lower == nullptr) {
            (void)machine.Unplug();
            return;
        }
        UsbDevice* usb = nullptr;
        if (!NT_SUCCESS(UsbDevice::Create(lower, &usb))) Fail("no device", "");
        bool started = NT_SUCCESS(usb->QueryBusInterface(USB_BUSIF_USBDI_VERSION_0)) &&
                       NT_SUCCESS(usb->QueryBusInterface(USB_BUSIF_USBDI_VERSION_1)) &&
                       NT_SUCCESS(usb->Start());
        if (started) (void)usb->ReadLanguages();
        if (started) {
            AudioFunction* function = nullptr;
            if (!NT_SUCCESS(AudioFunction::Create(&function))) Fail("no function", "");
            if (NT_SUCCESS(function->Initialise(usb))) {
                BuildEveryRange(function);
                {
                    Topology topology;
                    (void)topology.Build(function);
                    TouchEveryControl(function, topology);
                }
                SelectSomeAlternates(function);
            }
            function->Release();
        }
        usb->Stop();
        usb->Release();
        (void)machine.Unplug();
    });
    if (!outcome.Ok()) {
        Fail("the run did not finish", outcome.report);
    }
    platform::Pool& pool = machine.kernel().pool();
    if (pool.BlocksOutstanding() != 0) Fail("pool blocks left", pool.LeakReport());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RunOne(data, size);
    return 0;
}
