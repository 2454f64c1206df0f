// The device going away: nothing new is sent once it is removed, and every request
// that finds it gone reports so once.
#include "driver/usb/usb_device.h"

#include <gtest/gtest.h>

#include <set>

#include "driver/usb/testing/usb_device_test_util.h"

namespace {

using namespace usb_device_test;

// Once removed, nothing that needs a new request packet gets one; packets already
// held still carry their requests.
TEST_F(UsbDeviceTest, ARemovedDeviceSendsNothingNew) {
    // Plug() comes before RunOk, so the device is already present when StartDevice runs inside the
    // run.
    Plug();
    RunOk([&] {
        UsbDevice* device = StartDevice();
        ASSERT_NE(device, nullptr);
        // Setting 1 of the playback interface is selected first, so that its first pipe has a
        // handle that the pipe reset and abort cases can later use.
        ASSERT_EQ(Nt{device->SelectInterface(dd::kPlaybackInterface, 1)}, Nt{STATUS_SUCCESS});
        const USBD_INTERFACE_INFORMATION* info = nullptr;
        ASSERT_EQ(Nt{device->FindInterfaceInformation(dd::kPlaybackInterface, 1, &info)},
                  Nt{STATUS_SUCCESS});
        USBD_PIPE_HANDLE pipe = info->Pipes[0].PipeHandle;
        PIRP held = nullptr;
        // This packet is taken before SetRemoved, so it can show at the end that a packet already
        // held still carries its request.
        ASSERT_EQ(Nt{device->AllocateRequestPacket(&held)}, Nt{STATUS_SUCCESS});

        EXPECT_FALSE(device->IsRemoved());
        device->SetRemoved();
        EXPECT_TRUE(device->IsRemoved());
        // The wire is emptied here so that the empty-wire check after the cases covers only what
        // was attempted after removal.
        ClearWire();
        // The IRP allocation count is taken before the cases so the check after the loop proves
        // that none of them allocated a packet, not even briefly.
        const std::uint64_t irps = Allocations(kIrpPoolTag);
        UCHAR mute = 0;
        // The first byte gives the buffer's size, 32 here, as ReadStringDescriptor expects on
        // entry.
        UCHAR string[32] = {sizeof string};
        struct {
            const char* name;
            std::function<NTSTATUS()> call;
        } const cases[] = {
            {"pipe reset", [&] { return device->ResetPipe(pipe); }},
            {"pipe abort", [&] { return device->AbortPipe(pipe); }},
            {"class request",
             [&] {
                 return device->ClassInterfaceRequest(
                     usb_audio::GET_CUR, usb_audio::FU_MUTE_CONTROL << 8,
                     dd::kPlaybackFeatureUnitId << 8 | dd::kControlInterface, &mute, 1, nullptr,
                     RequestDirection::kDeviceToHost);
             }},
            {"select interface",
             [&] { return device->SelectInterface(dd::kPlaybackInterface, 0); }},
            {"string", [&] { return device->ReadStringDescriptor(1, 0x0409, string); }},
            {"bus interface", [&] { return device->QueryBusInterface(0); }},
            {"request packet",
             [&] {
                 // The pointer is preset to a non-null value, so the check below proves a refused
                 // allocation writes null rather than leaving the variable untouched.
                 PIRP irp = reinterpret_cast<PIRP>(1);
                 const NTSTATUS status = device->AllocateRequestPacket(&irp);
                 EXPECT_EQ(irp, nullptr);
                 return status;
             }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Each case needs a fresh request packet, so each is refused with STATUS_UNSUCCESSFUL.
            // This includes the bus interface query and the bare allocation.
            EXPECT_EQ(Nt{c.call()}, Nt{STATUS_UNSUCCESSFUL});
        }
        EXPECT_EQ(Allocations(kIrpPoolTag), irps);
        // The millisecond gives any request that did get out time to reach the wire before the
        // wire is checked.
        Delay(kMillisecond);
        EXPECT_TRUE(Wire().empty());

        // The packet held from before still goes down.
        USB_DEVICE_DESCRIPTOR descriptor{};
        URB urb;
        // This builds an ordinary get-descriptor URB for the device descriptor, whose reply is
        // compared afterwards with what the simulated device serves.
        UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &descriptor, nullptr,
                                     sizeof descriptor, nullptr);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // The lambda captures nothing, so it converts to a completion routine. Returning
        // STATUS_MORE_PROCESSING_REQUIRED stops completion, which leaves the IRP with the test to
        // read and free.
        const auto signal = [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
            KeSetEvent(static_cast<KEVENT*>(context), IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        };
        // The held packet is still accepted after removal, because SubmitUrbAsync reuses it
        // instead of allocating.
        EXPECT_EQ(Nt{device->SubmitUrbAsync(&urb, held, signal, &done)}, Nt{STATUS_PENDING});
        (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(Nt{held->IoStatus.Status}, Nt{STATUS_SUCCESS});
        EXPECT_EQ(Bytes(&descriptor, sizeof descriptor), dd::Descriptors(UsbSpeed::kHigh).device);
        // Completion was stopped in the routine, so the packet is the test's to free.
        IoFreeIrp(held);
    });
}

// Every synchronous request that finds the device gone says so once, whether the
// device was gone when it was sent or went while the request waited, whichever of its
// statuses for it the stack gives (a request still waiting when the hub notices may
// instead be cancelled, which says nothing of the device).
TEST_F(UsbDeviceTest, TheDeviceGoneCallbackRunsOncePerFailedRequest) {
    // This collects each run's status. Across the ten seeds, every status the stack may give must
    // turn up at least once.
    std::set<NTSTATUS> waited;
    for (std::uint64_t seed = 1; seed <= 10; ++seed) {
        Plug();
        // The seed varies the simulated host from run to run, so that different runs meet
        // different completion statuses.
        Host().SeedStatuses(seed);
        RunOk([&] {
            UsbDevice* device = StartDevice();
            ASSERT_NE(device, nullptr);
            GoneLog gone;
            device->SetDeviceGoneCallback(&GoneLog::Record, &gone);
            const USBD_INTERFACE_INFORMATION* hid = nullptr;
            ASSERT_EQ(Nt{device->FindInterfaceInformation(dd::kHidInterface, 0, &hid)},
                      Nt{STATUS_SUCCESS});
            UCHAR mute = 0;
            const USHORT muteValue = usb_audio::FU_MUTE_CONTROL << 8;
            const USHORT unitIndex = dd::kPlaybackFeatureUnitId << 8 | dd::kControlInterface;

            // The GET_CUR goes unanswered, so the request is still waiting when the device
            // disconnects 10 ms later.
            Sim().Faults().IgnoreRequest({.bRequest = usb_audio::GET_CUR});
            Sim().Disconnect(Now() + 10 * kMillisecond);
            const platform::VirtualTime start = Now();
            const NTSTATUS status =
                device->ClassInterfaceRequest(usb_audio::GET_CUR, muteValue, unitIndex, &mute, 1,
                                              nullptr, RequestDirection::kDeviceToHost);
            EXPECT_TRUE(status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE ||
                        status == STATUS_CANCELLED)
                << Nt{status};
            waited.insert(status);
            // The wait must end well short of the 5-second kRequestTimeout, which shows the
            // disconnect ended it and not the time-out.
            EXPECT_LT(Now() - start, 5 * kSecond) << "the unplug ends the wait, not the time-out";
            // A cancelled request says nothing of the device, so it gives no callback. Either gone
            // status gives exactly one.
            const int first = status == STATUS_CANCELLED ? 0 : 1;
            EXPECT_EQ(gone.calls, first);

            // Both requests are sent after the device has left. Each must fail with a gone status
            // and add one callback.
            for (const NTSTATUS later : {device->ResetPipe(hid->Pipes[0].PipeHandle),
                                         device->SelectInterface(dd::kPlaybackInterface, 1)}) {
                EXPECT_TRUE(later == STATUS_DEVICE_NOT_CONNECTED || later == STATUS_NO_SUCH_DEVICE)
                    << Nt{later};
            }
            EXPECT_EQ(gone.calls, first + 2);
            // The callback gets reason 1 and detail 0, as DeviceGoneCallback documents, along with
            // the context given at registration.
            EXPECT_EQ(gone.reason, 1u);
            EXPECT_EQ(gone.detail, 0u);
            EXPECT_EQ(gone.context, &gone);
            // The callback is unregistered before StopDevice, so nothing after this point can call
            // into gone, which lives only inside this lambda.
            device->SetDeviceGoneCallback(nullptr, nullptr);
            StopDevice();
        });
    }
    // Three statuses are expected: the two gone statuses and STATUS_CANCELLED.
    EXPECT_EQ(waited.size(), 3u) << "each status the stack may give met";
}

}  // namespace
