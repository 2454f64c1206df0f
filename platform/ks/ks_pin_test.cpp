// Pins driven from a user-mode process, as a client streams through KS: KsCreatePin on
// the loop driver's filter, states by KSPROPERTY_CONNECTION_STATE, overlapped
// IOCTL_KS_WRITE_STREAM and IOCTL_KS_READ_STREAM with events, IOCTL_KS_RESET_STATE,
// closing handles and losing the device while requests are pending.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/io/call_driver.h"
#include "platform/io/user_request.h"
#include "platform/io/wdm.h"
#include "platform/ks/ksuser.h"
#include "platform/ks/test_irp.h"
#include "platform/ks/test_loop_filter.h"
#include "platform/machine/machine.h"
#include "platform/win32/windows.h"

namespace platform::testing {
namespace {

using Calls = std::vector<std::string>;

// What a client sends to create a pin: the connection and a PCM wave format.
struct alignas(8) PinCreate {
    KSPIN_CONNECT connect;
    KSDATAFORMAT_WAVEFORMATEX format;
};

PinCreate Request(ULONG pinId, WORD channels, DWORD rate,
                  ULONG interfaceId = KSINTERFACE_STANDARD_STREAMING) {
    PinCreate request = {};
    request.connect.Interface = {KSINTERFACESETID_Standard, interfaceId, 0};
    request.connect.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
    request.connect.PinId = pinId;
    request.connect.Priority = {KSPRIORITY_NORMAL, 1};
    request.format.DataFormat = {sizeof(KSDATAFORMAT_WAVEFORMATEX),
                                 0,
                                 0,
                                 0,
                                 KSDATAFORMAT_TYPE_AUDIO,
                                 KSDATAFORMAT_SUBTYPE_PCM,
                                 KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    request.format.WaveFormatEx = {WAVE_FORMAT_PCM,
                                   channels,
                                   rate,
                                   rate * channels * 2,
                                   static_cast<WORD>(channels * 2),
                                   16,
                                   0};
    return request;
}

// The bus device under the loop driver: named, so a client finds it by its link, and
// completing whatever reaches it.
NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// One overlapped stream request and the headers it carries, over `bytes` per frame.
struct StreamIo {
    std::vector<KSSTREAM_HEADER> headers;
    std::vector<std::vector<UCHAR>> buffers;
    OVERLAPPED overlapped{};
    HANDLE event = nullptr;

    StreamIo(const std::vector<std::string>& frames, ULONG options = 0) {
        event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        overlapped.hEvent = event;
        buffers.reserve(frames.size());
        for (const std::string& frame : frames) {
            buffers.emplace_back(frame.begin(), frame.end());
            KSSTREAM_HEADER header = {};
            header.Size = sizeof header;
            header.FrameExtent = static_cast<ULONG>(frame.size());
            header.DataUsed = static_cast<ULONG>(frame.size());
            header.Data = buffers.back().data();
            header.OptionsFlags = options;
            headers.push_back(header);
        }
    }
    ~StreamIo() { CloseHandle(event); }

    // FALSE with ERROR_IO_PENDING is what a held request gives.
    DWORD Send(HANDLE pin, ULONG code) {
        const BOOL done = DeviceIoControl(
            pin, code, nullptr, 0, headers.data(),
            static_cast<DWORD>(headers.size() * sizeof(KSSTREAM_HEADER)), nullptr, &overlapped);
        return done ? ERROR_SUCCESS : GetLastError();
    }
    bool Ended() const { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }
    // Waits for the end and gives the request's status (the handle may be gone).
    NTSTATUS Status() const {
        EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
        return static_cast<NTSTATUS>(static_cast<ULONG>(overlapped.Internal));
    }
    // Waits and gives the request's error.
    DWORD Wait(HANDLE pin) {
        DWORD bytes = 0;
        return GetOverlappedResult(pin, &overlapped, &bytes, TRUE) ? ERROR_SUCCESS : GetLastError();
    }
    // What the driver filled, frame after frame.
    std::string Read() const {
        std::string all;
        for (std::size_t i = 0; i < headers.size(); ++i) {
            all.append(reinterpret_cast<const char*>(buffers[i].data()), headers[i].DataUsed);
        }
        return all;
    }
};

class KsPinTest : public ::testing::Test {
  protected:
    // A stream request as kernel code sends it, its IRP from pool, to the pin opened as
    // `pinFile`; what a fault leaves of it goes with the machine.
    NTSTATUS SendStreamFromKernel(FILE_OBJECT* pinFile, KSSTREAM_HEADER& header, ULONG ioctl) {
        PDEVICE_OBJECT top = pdo_->AttachedDevice;
        IRP* irp = IoAllocateIrp(top->StackSize, FALSE);
        irp->UserBuffer = &header;
        IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        next->FileObject = pinFile;
        next->Parameters.DeviceIoControl.IoControlCode = ioctl;
        next->Parameters.DeviceIoControl.OutputBufferLength = sizeof header;
        return IoCallDriver(top, irp);
    }
    KsPinTest() {
        LoopDriver::Log() = &log_;
        for (PDRIVER_DISPATCH& entry : bus_.MajorFunction) entry = CompleteAtOnce;
        Kernel([&] {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"\\Device\\KsLoopBus");
            ASSERT_EQ(IoCreateDevice(&bus_, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo_),
                      STATUS_SUCCESS);
            pdo_->Flags &= ~DO_DEVICE_INITIALIZING;
            UNICODE_STRING link;
            RtlInitUnicodeString(&link, u"\\??\\KsLoop");
            ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
            ASSERT_EQ(KsInitializeDriver(&driver_, nullptr, &LoopDriver::kDevice), STATUS_SUCCESS);
            ASSERT_EQ(driver_.DriverExtension->AddDevice(&driver_, pdo_), STATUS_SUCCESS);
            ASSERT_EQ(Pnp(IRP_MN_START_DEVICE), STATUS_SUCCESS);
        });
    }
    ~KsPinTest() override {
        LoopDriver::Log() = nullptr;
        if (machine_.scheduler().IsFaulted()) return;
        Kernel([&] {
            if (!removed_) {
                EXPECT_EQ(Pnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
            }
            IoDeleteDevice(pdo_);
        });
        EXPECT_EQ(machine_.kernel().pool().BlocksOutstanding(), 0u)
            << machine_.kernel().pool().LeakReport();
    }

    void Kernel(std::function<void()> body) {
        const RunOutcome outcome = machine_.Run(std::move(body), "kernel");
        ASSERT_TRUE(outcome.Ok()) << outcome;
    }
    void User(std::function<void()> body) {
        const RunOutcome outcome = machine_.RunIn(process_, std::move(body));
        ASSERT_TRUE(outcome.Ok()) << outcome;
    }
    // A PnP request to the top of the device's stack, waited for. Kernel thread.
    NTSTATUS Pnp(UCHAR minor) {
        const NTSTATUS status = SendPnp(pdo_->AttachedDevice, minor).status;
        if (minor == IRP_MN_REMOVE_DEVICE) removed_ = true;
        return status;
    }
    NTSTATUS DevicePower(DEVICE_POWER_STATE state) {
        return SendIrp(pdo_->AttachedDevice, IRP_MJ_POWER,
                       [state](IO_STACK_LOCATION& location, IRP&) {
                           location.MinorFunction = IRP_MN_SET_POWER;
                           location.Parameters.Power.Type = DevicePowerState;
                           location.Parameters.Power.State.DeviceState = state;
                       })
            .status;
    }
    // The loop driver's filter context, while a filter is open. Kernel thread.
    LoopFilter& Loop() {
        PKSDEVICE device = KsGetDeviceForDeviceObject(pdo_->AttachedDevice);
        KsAcquireDevice(device);
        auto* filter = static_cast<PKSFILTER>(KsGetFirstChild(KsGetFirstChild(device)));
        KsReleaseDevice(device);
        return *static_cast<LoopFilter*>(filter->Context);
    }
    // Lets what is due run (deferred processing, completions). User thread.
    static void Settle() { Sleep(1); }

    static HANDLE OpenFilter() {
        return CreateFileA("\\\\.\\KsLoop", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    }
    static HANDLE CreatePin(HANDLE filter, const PinCreate& request, DWORD* error = nullptr) {
        HANDLE pin = INVALID_HANDLE_VALUE;
        const DWORD result =
            KsCreatePin(filter, &request.connect, GENERIC_READ | GENERIC_WRITE, &pin);
        if (error != nullptr) *error = result;
        return pin;
    }
    // KSPROPERTY_CONNECTION_STATE set; the Win32 error.
    static DWORD SetState(HANDLE pin, KSSTATE state) {
        KSPROPERTY property = {KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                               KSPROPERTY_TYPE_SET};
        DWORD bytes = 0;
        return SyncIoctl(pin, IOCTL_KS_PROPERTY, &property, sizeof property, &state, sizeof state,
                         &bytes);
    }
    static KSSTATE GetState(HANDLE pin) {
        KSPROPERTY property = {KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                               KSPROPERTY_TYPE_GET};
        KSSTATE state = static_cast<KSSTATE>(0xFF);
        DWORD bytes = 0;
        EXPECT_EQ(SyncIoctl(pin, IOCTL_KS_PROPERTY, &property, sizeof property, &state,
                            sizeof state, &bytes),
                  ERROR_SUCCESS);
        return state;
    }
    static DWORD Reset(HANDLE pin, KSRESET reset) {
        DWORD bytes = 0;
        return SyncIoctl(pin, IOCTL_KS_RESET_STATE, &reset, sizeof reset, nullptr, 0, &bytes);
    }
    // A control request on an overlapped handle, waited for.
    static DWORD SyncIoctl(HANDLE handle, DWORD code, void* in, DWORD inSize, void* out,
                           DWORD outSize, DWORD* bytes) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        BOOL ok = DeviceIoControl(handle, code, in, inSize, out, outSize, bytes, &overlapped);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            ok = GetOverlappedResult(handle, &overlapped, bytes, TRUE);
        }
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        CloseHandle(overlapped.hEvent);
        return error;
    }
    // Render and capture pins of one filter, both running.
    void OpenLoop(HANDLE* filter, HANDLE* render, HANDLE* capture,
                  ULONG renderInterface = KSINTERFACE_STANDARD_STREAMING) {
        *filter = OpenFilter();
        ASSERT_NE(*filter, INVALID_HANDLE_VALUE);
        *render = CreatePin(*filter, Request(kRenderPin, 2, 48000, renderInterface));
        *capture = CreatePin(*filter, Request(kCapturePin, 2, 48000));
        ASSERT_NE(*render, INVALID_HANDLE_VALUE);
        ASSERT_NE(*capture, INVALID_HANDLE_VALUE);
        EXPECT_EQ(SetState(*render, KSSTATE_RUN), ERROR_SUCCESS);
        EXPECT_EQ(SetState(*capture, KSSTATE_RUN), ERROR_SUCCESS);
    }

    Machine machine_;
    Process& process_ = machine_.NewProcess("client.exe");
    DRIVER_OBJECT bus_;
    DRIVER_OBJECT driver_;
    PDEVICE_OBJECT pdo_ = nullptr;
    LoopLog log_;
    bool removed_ = false;
};

TEST_F(KsPinTest, APinIsMadeOnlyForARequestItsDescriptorAndTheDriverAccept) {
    User([&] {
        const HANDLE filter = OpenFilter();
        ASSERT_NE(filter, INVALID_HANDLE_VALUE);
        struct Case {
            const char* what;
            PinCreate request;
            DWORD error;
        };
        PinCreate badMedium = Request(kRenderPin, 2, 48000);
        badMedium.connect.Medium.Id = 7;
        PinCreate otherMajor = Request(kRenderPin, 2, 48000);
        otherMajor.format.DataFormat.MajorFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
        const Case cases[] = {
            {"no such pin", Request(2, 2, 48000), ERROR_INVALID_PARAMETER},
            {"a rate beyond the range", Request(kRenderPin, 2, 96000), ERROR_NO_MATCH},
            {"channels other than the range's", Request(kRenderPin, 1, 48000), ERROR_NO_MATCH},
            {"a format of another major type", otherMajor, ERROR_NO_MATCH},
            {"the capture pin does not loop",
             Request(kCapturePin, 2, 48000, KSINTERFACE_STANDARD_LOOPED_STREAMING), ERROR_NO_MATCH},
            {"a medium the pin lacks", badMedium, ERROR_NO_MATCH},
        };
        for (const Case& c : cases) {
            DWORD error = 0;
            EXPECT_EQ(CreatePin(filter, c.request, &error), INVALID_HANDLE_VALUE) << c.what;
            EXPECT_EQ(error, c.error) << c.what;
        }

        // The request as the pin's name carries it, cut short: the format's FormatSize
        // says more than arrives, or the format header itself is missing.
        const PinCreate whole = Request(kRenderPin, 2, 48000);
        for (std::size_t bytes : {sizeof(KSPIN_CONNECT) + 80, sizeof(KSPIN_CONNECT) + 40}) {
            std::u16string name = std::u16string(KSSTRING_Pin) + u"\\";
            const auto* raw = reinterpret_cast<const UCHAR*>(&whole);
            for (std::size_t i = 0; i < bytes; i += 2) {
                name.push_back(static_cast<char16_t>(raw[i] | (raw[i + 1] << 8)));
            }
            HANDLE pin = nullptr;
            EXPECT_EQ(CreateFileRelative(filter, name, FILE_FLAG_OVERLAPPED, &pin),
                      STATUS_INVALID_BUFFER_SIZE)
                << bytes;
        }
        HANDLE unnamed = nullptr;
        EXPECT_EQ(CreateFileRelative(filter, u"{pin}", FILE_FLAG_OVERLAPPED, &unnamed),
                  STATUS_INVALID_PARAMETER);

        // One instance of each pin type at a time.
        const HANDLE render = CreatePin(filter, Request(kRenderPin, 2, 44100));
        ASSERT_NE(render, INVALID_HANDLE_VALUE);
        DWORD error = 0;
        EXPECT_EQ(CreatePin(filter, Request(kRenderPin, 2, 44100), &error), INVALID_HANDLE_VALUE);
        EXPECT_EQ(error, ERROR_GEN_FAILURE);
        EXPECT_EQ(GetState(render), KSSTATE_STOP);
        EXPECT_TRUE(CloseHandle(render));
        const HANDLE again = CreatePin(filter, Request(kRenderPin, 2, 44100));
        EXPECT_NE(again, INVALID_HANDLE_VALUE) << "a closed pin's instance is free again";
        EXPECT_TRUE(CloseHandle(again));
        EXPECT_TRUE(CloseHandle(filter));
    });
    // The driver saw the format while the pin's Context was still the filter's, then
    // Create; refused formats reached SetDataFormat and went no further.
    EXPECT_EQ(log_.calls,
              (Calls{"SetDataFormat render filter context", "SetDataFormat render filter context",
                     "SetDataFormat render filter context", "Create render", "Close render",
                     "SetDataFormat render filter context", "Create render", "Close render"}));
}

TEST_F(KsPinTest, StateChangesStepThroughEveryStateInBetween) {
    User([&] {
        const HANDLE filter = OpenFilter();
        const HANDLE pin = CreatePin(filter, Request(kCapturePin, 2, 48000));
        ASSERT_NE(pin, INVALID_HANDLE_VALUE);
        struct Case {
            KSSTATE target;
            Calls steps;
        };
        const Case cases[] = {
            {KSSTATE_RUN, {"capture 0>1", "no clock", "capture 1>2", "capture 2>3"}},
            {KSSTATE_RUN, {}},  // already there
            // The flush of the queue at STOP reaches the driver's Reset too.
            {KSSTATE_STOP, {"capture 3>2", "capture 2>1", "capture 1>0", "reset capture 1"}},
            {KSSTATE_PAUSE, {"capture 0>1", "no clock", "capture 1>2"}},
            {KSSTATE_ACQUIRE, {"capture 2>1"}},
            {KSSTATE_RUN, {"capture 1>2", "capture 2>3"}},
            {KSSTATE_STOP, {"capture 3>2", "capture 2>1", "capture 1>0", "reset capture 1"}},
        };
        for (const Case& c : cases) {
            log_.calls.clear();
            EXPECT_EQ(SetState(pin, c.target), ERROR_SUCCESS) << c.target;
            EXPECT_EQ(log_.calls, c.steps) << c.target;
            EXPECT_EQ(GetState(pin), c.target);
        }
        // A refused step ends the walk where it was refused, with its error.
        log_.failStateTo = KSSTATE_PAUSE;
        log_.calls.clear();
        EXPECT_EQ(SetState(pin, KSSTATE_RUN), ERROR_GEN_FAILURE);
        EXPECT_EQ(log_.calls, (Calls{"capture 0>1", "no clock", "capture 1>2"}));
        EXPECT_EQ(GetState(pin), KSSTATE_ACQUIRE);
        log_.failStateTo = static_cast<KSSTATE>(0xFF);
        EXPECT_EQ(SetState(pin, static_cast<KSSTATE>(4)), ERROR_INVALID_PARAMETER);
        log_.calls.clear();
        EXPECT_TRUE(CloseHandle(pin));  // a pin closes through STOP
        EXPECT_EQ(log_.calls, (Calls{"capture 1>0", "reset capture 1", "Close capture"}));
        EXPECT_TRUE(CloseHandle(filter));
    });
    // SetDataFormat, Create, every step and Close: under the filter's control mutex alone.
    ASSERT_FALSE(log_.held.empty());
    for (const std::string& entry : log_.held) {
        EXPECT_EQ(entry.substr(entry.find(':')), ": control") << entry;
    }
}

TEST_F(KsPinTest, WrittenFramesAreReadBackAndCompleteOnlyWhenTheLastCloneLetsGo) {
    User([&] {
        HANDLE filter, render, capture;
        OpenLoop(&filter, &render, &capture);
        // Two frames in one write; nobody reads yet: the render pin's clones hold them.
        StreamIo write({"0123456789", "abcdef"});
        EXPECT_EQ(write.Send(render, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        Settle();
        EXPECT_FALSE(write.Ended());

        // Three read frames take the first written frame and part of the second.
        StreamIo read({"......", "......", "..."});
        EXPECT_EQ(read.Send(capture, IOCTL_KS_READ_STREAM), ERROR_IO_PENDING);
        EXPECT_EQ(read.Wait(capture), ERROR_SUCCESS);
        EXPECT_EQ(read.Read(), "0123456789abcde");
        EXPECT_EQ(read.headers[2].DataUsed, 3u);
        Settle();
        EXPECT_FALSE(write.Ended()) << "a clone still holds the second frame's last byte";

        StreamIo rest({"........"});
        EXPECT_EQ(rest.Send(capture, IOCTL_KS_READ_STREAM), ERROR_IO_PENDING);
        EXPECT_EQ(write.Wait(render), ERROR_SUCCESS);
        Settle();
        EXPECT_FALSE(rest.Ended()) << "7 of its 8 bytes are still to come";
        StreamIo more({"XYZ0123"});
        EXPECT_EQ(more.Send(render, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        EXPECT_EQ(rest.Wait(capture), ERROR_SUCCESS);
        EXPECT_EQ(rest.Read(), "fXYZ0123");
        EXPECT_EQ(more.Wait(render), ERROR_SUCCESS);
        for (HANDLE handle : {render, capture, filter}) EXPECT_TRUE(CloseHandle(handle));
    });
    // Both pins process at DISPATCH_LEVEL; the capture pin's asynchronous processing runs
    // in the framework's thread, the render pin's in the thread that wrote.
    bool render = false, capture = false;
    for (const LoopLog::Run& run : log_.processRuns) {
        EXPECT_EQ(run.irql, DISPATCH_LEVEL) << run.pin;
        if (run.pin == "capture") {
            capture = true;
            EXPECT_EQ(run.thread, "ks processing");
        } else {
            render = true;
            EXPECT_NE(run.thread, "ks processing");
        }
    }
    EXPECT_TRUE(render && capture);
}

// Each asynchronous Process runs in a thread of its own that nothing joins: a long
// stream leaves neither those threads nor their stacks behind.
TEST_F(KsPinTest, ALongStreamThroughDeferredProcessingLeavesNoThreadsBehind) {
    std::vector<Scheduler::FiberCounts> counts;
    User([&] {
        HANDLE filter, render, capture;
        OpenLoop(&filter, &render, &capture);
        for (int i = 0; i < 500; ++i) {
            StreamIo write({"0123"});
            StreamIo read({"...."});
            EXPECT_EQ(read.Send(capture, IOCTL_KS_READ_STREAM), ERROR_IO_PENDING);
            EXPECT_EQ(write.Send(render, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
            EXPECT_EQ(read.Wait(capture), ERROR_SUCCESS);
            EXPECT_EQ(write.Wait(render), ERROR_SUCCESS);
            ASSERT_EQ(read.Read(), "0123");
            Settle();
            if (i == 9 || i == 499) counts.push_back(machine_.scheduler().Counts());
        }
        for (HANDLE handle : {render, capture, filter}) EXPECT_TRUE(CloseHandle(handle));
    });
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_GE(counts[1].spawned, counts[0].spawned + 490) << "processing was not deferred";
    EXPECT_EQ(counts[1].objects, counts[0].objects);
    EXPECT_EQ(counts[1].stacks, counts[0].stacks);
}

TEST_F(KsPinTest, ALoopedFrameIsReadOverAndOverUntilThePinStops) {
    User([&] {
        HANDLE filter, render, capture;
        OpenLoop(&filter, &render, &capture, KSINTERFACE_STANDARD_LOOPED_STREAMING);
        StreamIo loop({"abcd"}, KSSTREAM_HEADER_OPTIONSF_LOOPEDDATA);
        EXPECT_EQ(loop.Send(render, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        StreamIo read({"......", "....."});
        EXPECT_EQ(read.Send(capture, IOCTL_KS_READ_STREAM), ERROR_IO_PENDING);
        EXPECT_EQ(read.Wait(capture), ERROR_SUCCESS);
        EXPECT_EQ(read.Read(), "abcdabcdabc");
        StreamIo next({"...."});
        EXPECT_EQ(next.Send(capture, IOCTL_KS_READ_STREAM), ERROR_IO_PENDING);
        EXPECT_EQ(next.Wait(capture), ERROR_SUCCESS);
        EXPECT_EQ(next.Read(), "dabc") << "the loop goes on where it was";
        EXPECT_FALSE(loop.Ended());
        // RUN → STOP lets the looped frame go.
        EXPECT_EQ(SetState(render, KSSTATE_STOP), ERROR_SUCCESS);
        EXPECT_EQ(loop.Wait(render), ERROR_OPERATION_ABORTED);
        for (HANDLE handle : {render, capture, filter}) EXPECT_TRUE(CloseHandle(handle));
    });
}

TEST_F(KsPinTest, AResetCancelsQueuedFramesAndStreamingGoesOnAfterIt) {
    User([&] {
        HANDLE filter, render, capture;
        OpenLoop(&filter, &render, &capture);
        // PAUSE: the render pin processes only in RUN, so its frames stay queued.
        EXPECT_EQ(SetState(render, KSSTATE_PAUSE), ERROR_SUCCESS);
        StreamIo queued({"1234", "5678"});
        EXPECT_EQ(queued.Send(render, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        Settle();
        EXPECT_FALSE(queued.Ended());
        log_.calls.clear();
        EXPECT_EQ(Reset(render, KSRESET_BEGIN), ERROR_SUCCESS);
        EXPECT_EQ(queued.Wait(render), ERROR_OPERATION_ABORTED);
        // Until the reset ends the queue takes nothing.
        StreamIo early({"9999"});
        EXPECT_EQ(early.Send(render, IOCTL_KS_WRITE_STREAM), ERROR_NOT_READY);
        EXPECT_EQ(Reset(render, KSRESET_END), ERROR_SUCCESS);
        EXPECT_EQ(log_.calls, (Calls{"reset render 0", "reset render 1"}));
        const KSRESET bad = static_cast<KSRESET>(2);
        EXPECT_EQ(Reset(render, bad), ERROR_INVALID_PARAMETER);

        EXPECT_EQ(SetState(render, KSSTATE_RUN), ERROR_SUCCESS);
        StreamIo write({"after"});
        StreamIo read({"....."});
        EXPECT_EQ(write.Send(render, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        EXPECT_EQ(read.Send(capture, IOCTL_KS_READ_STREAM), ERROR_IO_PENDING);
        EXPECT_EQ(read.Wait(capture), ERROR_SUCCESS);
        EXPECT_EQ(read.Read(), "after");
        EXPECT_EQ(write.Wait(render), ERROR_SUCCESS);
        for (HANDLE handle : {render, capture, filter}) EXPECT_TRUE(CloseHandle(handle));
    });
}

TEST_F(KsPinTest, BadStreamRequestsAreRefusedWithoutReachingTheQueue) {
    User([&] {
        HANDLE filter, render, capture;
        OpenLoop(&filter, &render, &capture);
        struct Case {
            const char* what;
            HANDLE pin;
            ULONG code;
            ULONG size;  // of the first header
            DWORD error;
        };
        const Case cases[] = {
            {"a read on a pin data flows into", render, IOCTL_KS_READ_STREAM, 56,
             ERROR_INVALID_FUNCTION},
            {"a write on a pin data flows out of", capture, IOCTL_KS_WRITE_STREAM, 56,
             ERROR_INVALID_FUNCTION},
            {"a header shorter than KSSTREAM_HEADER", render, IOCTL_KS_WRITE_STREAM, 48,
             ERROR_INVALID_PARAMETER},
            {"a header longer than the buffer", render, IOCTL_KS_WRITE_STREAM, 64,
             ERROR_INVALID_PARAMETER},
        };
        for (const Case& c : cases) {
            StreamIo io({"abcd"});
            io.headers[0].Size = c.size;
            EXPECT_EQ(io.Send(c.pin, c.code), c.error) << c.what;
        }
        StreamIo overfull({"abcd"});
        overfull.headers[0].DataUsed = 5;  // more data than the frame holds
        EXPECT_EQ(overfull.Send(render, IOCTL_KS_WRITE_STREAM), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(SetState(render, KSSTATE_STOP), ERROR_SUCCESS);
        StreamIo stopped({"abcd"});
        EXPECT_EQ(stopped.Send(render, IOCTL_KS_WRITE_STREAM), ERROR_INVALID_FUNCTION)
            << "a stopped pin takes no frames";
        for (HANDLE handle : {render, capture, filter}) EXPECT_TRUE(CloseHandle(handle));
    });
}

TEST_F(KsPinTest, ClosingAPinWithRequestsPendingCancelsThemAndLeavesNothing) {
    User([&] {
        HANDLE filter, render, capture;
        OpenLoop(&filter, &render, &capture);
        StreamIo read({"....", "...."});
        StreamIo write({"never read"});
        EXPECT_EQ(read.Send(capture, IOCTL_KS_READ_STREAM), ERROR_IO_PENDING);
        Settle();
        EXPECT_TRUE(CloseHandle(capture));
        EXPECT_EQ(read.Status(), STATUS_CANCELLED);
        // With no capture pin the written frame is held by its clone until the close.
        EXPECT_EQ(write.Send(render, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        Settle();
        EXPECT_FALSE(write.Ended());
        EXPECT_TRUE(CloseHandle(render));
        EXPECT_TRUE(write.Ended());
        EXPECT_EQ(write.Status(), STATUS_CANCELLED);
        EXPECT_TRUE(CloseHandle(filter));
    });
    // The fixture checks that no pool is left once the device is removed.
}

TEST_F(KsPinTest, SurpriseRemovalWhileStreamingEndsTheStreamAndRefusesMore) {
    HANDLE filter = nullptr, render = nullptr, capture = nullptr;
    StreamIo* read = nullptr;
    User([&] {
        OpenLoop(&filter, &render, &capture);
        read = new StreamIo({"........"});
        EXPECT_EQ(read->Send(capture, IOCTL_KS_READ_STREAM), ERROR_IO_PENDING);
    });
    Kernel([&] { EXPECT_EQ(Pnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS); });
    User([&] {
        EXPECT_EQ(read->Wait(capture), ERROR_OPERATION_ABORTED);
        delete read;
        StreamIo write({"late"});
        EXPECT_EQ(write.Send(render, IOCTL_KS_WRITE_STREAM), ERROR_DEVICE_REMOVED);
        EXPECT_EQ(GetState(render), KSSTATE_STOP);
        EXPECT_EQ(SetState(render, KSSTATE_RUN), ERROR_DEVICE_REMOVED);
        DWORD error = 0;
        EXPECT_EQ(CreatePin(filter, Request(kRenderPin, 2, 48000), &error), INVALID_HANDLE_VALUE);
        EXPECT_EQ(error, ERROR_DEVICE_REMOVED);
        for (HANDLE handle : {render, capture, filter}) EXPECT_TRUE(CloseHandle(handle));
    });
    Kernel([&] { EXPECT_EQ(Pnp(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS); });
}

TEST_F(KsPinTest, CancelIoEndsAPendingReadAndTheStreamGoesOn) {
    User([&] {
        HANDLE filter, render, capture;
        OpenLoop(&filter, &render, &capture);
        StreamIo read({"...."});
        EXPECT_EQ(read.Send(capture, IOCTL_KS_READ_STREAM), ERROR_IO_PENDING);
        // Another thread's CancelIo leaves this thread's read alone.
        HANDLE other = CreateThread(
            nullptr, 0,
            [](LPVOID pin) -> DWORD { return CancelIo(static_cast<HANDLE>(pin)) ? 0 : 1; }, capture,
            0, nullptr);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(WaitForSingleObject(other, INFINITE), WAIT_OBJECT_0);
        EXPECT_TRUE(CloseHandle(other));
        Settle();
        EXPECT_FALSE(read.Ended());
        EXPECT_TRUE(CancelIo(capture));
        EXPECT_EQ(read.Wait(capture), ERROR_OPERATION_ABORTED);
        StreamIo write({"live"});
        StreamIo next({"...."});
        EXPECT_EQ(next.Send(capture, IOCTL_KS_READ_STREAM), ERROR_IO_PENDING);
        EXPECT_EQ(write.Send(render, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        EXPECT_EQ(next.Wait(capture), ERROR_SUCCESS);
        EXPECT_EQ(next.Read(), "live");
        EXPECT_EQ(write.Wait(render), ERROR_SUCCESS);

        // A write whose frames the render pin's clones hold: the clones' cancel
        // callbacks let them go, and the write ends cancelled at once.
        StreamIo held({"ab", "cd"});
        EXPECT_EQ(held.Send(render, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        Settle();
        log_.calls.clear();
        EXPECT_TRUE(CancelIo(render));
        EXPECT_EQ(held.Wait(render), ERROR_OPERATION_ABORTED);
        EXPECT_EQ(log_.calls, (Calls{"clone 2 cancelled", "clone 3 cancelled"}));
        for (HANDLE handle : {render, capture, filter}) EXPECT_TRUE(CloseHandle(handle));
    });
}

TEST_F(KsPinTest, AClosedGateOrAHeldProcessingMutexHoldsProcessingBack) {
    HANDLE filter = nullptr, render = nullptr, capture = nullptr;
    User([&] { OpenLoop(&filter, &render, &capture); });
    Kernel([&] { KsGateTurnInputOff(KsPinGetAndGate(Loop().render)); });
    User([&] {
        StreamIo write({"gated"});
        StreamIo read({"....."});
        EXPECT_EQ(read.Send(capture, IOCTL_KS_READ_STREAM), ERROR_IO_PENDING);
        EXPECT_EQ(write.Send(render, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        Settle();
        EXPECT_FALSE(read.Ended()) << "the render pin's gate is closed";
        // The driver opens the gate and asks for processing, as it does when its
        // hardware has room again.
        machine_.Spawn("driver", [&] {
            KsGateTurnInputOn(KsPinGetAndGate(Loop().render));
            KsPinAttemptProcessing(Loop().render, FALSE);
        });
        EXPECT_EQ(read.Wait(capture), ERROR_SUCCESS);
        EXPECT_EQ(read.Read(), "gated");
        EXPECT_EQ(write.Wait(render), ERROR_SUCCESS);
    });

    // Processing asked for while the mutex is held runs when it is released.
    bool held = false;
    machine_.Spawn("holder", [&] {
        PKSPIN pin = Loop().render;
        KsPinAcquireProcessingMutex(pin);
        held = true;
        // Longer than the user side's two sleeps take on 15.625 ms clock ticks.
        LARGE_INTEGER wait{.QuadPart = -100 * kMillisecond};
        (void)KeDelayExecutionThread(KernelMode, FALSE, &wait);
        KsPinReleaseProcessingMutex(pin);
    });
    User([&] {
        while (!held) Sleep(1);
        StreamIo write({"held"});
        StreamIo read({"...."});
        EXPECT_EQ(read.Send(capture, IOCTL_KS_READ_STREAM), ERROR_IO_PENDING);
        EXPECT_EQ(write.Send(render, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        Sleep(2);
        EXPECT_FALSE(read.Ended()) << "the processing mutex is held";
        EXPECT_EQ(read.Wait(capture), ERROR_SUCCESS);
        EXPECT_EQ(read.Read(), "held");
        EXPECT_EQ(write.Wait(render), ERROR_SUCCESS);
        for (HANDLE handle : {render, capture, filter}) EXPECT_TRUE(CloseHandle(handle));
    });
}

TEST_F(KsPinTest, DevicePowerChangesReachThePinsPowerCallbacks) {
    HANDLE filter = nullptr, render = nullptr;
    User([&] {
        filter = OpenFilter();
        render = CreatePin(filter, Request(kRenderPin, 2, 48000));
        ASSERT_NE(render, INVALID_HANDLE_VALUE);
    });
    log_.calls.clear();
    log_.held.clear();
    Kernel([&] {
        EXPECT_EQ(DevicePower(PowerDeviceD3), STATUS_SUCCESS);
        EXPECT_EQ(DevicePower(PowerDeviceD0), STATUS_SUCCESS);
    });
    EXPECT_EQ(log_.calls, (Calls{"sleep render", "wake render"}));
    // As AVStream calls them: no Process runs during either.
    EXPECT_EQ(log_.held,
              (Calls{"sleep: device control processing", "wake: device control processing"}));
    User([&] {
        EXPECT_TRUE(CloseHandle(render));
        EXPECT_TRUE(CloseHandle(filter));
    });
}

// A Process that returns STATUS_SUCCESS asks to be called again at once; one that keeps
// returning it without end spins, and the verifier says so.
TEST_F(KsPinTest, AProcessThatReturnsSuccessIsCalledAgainAtOnce) {
    HANDLE filter = nullptr, render = nullptr, capture = nullptr;
    User([&] {
        OpenLoop(&filter, &render, &capture);
        log_.processRuns.clear();
        log_.renderSuccesses = 3;
        StreamIo write({"abcd"});
        EXPECT_EQ(write.Send(render, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
        Settle();
        const auto renders =
            std::count_if(log_.processRuns.begin(), log_.processRuns.end(),
                          [](const LoopLog::Run& run) { return run.pin == "render"; });
        EXPECT_EQ(renders, 4) << "three successes, then the pending answer";
        StreamIo read({"...."});
        EXPECT_EQ(read.Send(capture, IOCTL_KS_READ_STREAM), ERROR_IO_PENDING);
        EXPECT_EQ(read.Wait(capture), ERROR_SUCCESS);
        EXPECT_EQ(write.Wait(render), ERROR_SUCCESS);
    });
    FILE_OBJECT* pinFile = nullptr;
    User([&] { pinFile = &FileOfHandle(render)->FileObject(); });
    // Sent from kernel code, its IRP from pool: what the fault leaves goes with the machine.
    log_.renderSuccesses = ~0u;
    UCHAR buffer[4] = {};
    KSSTREAM_HEADER header = {};
    header.Size = sizeof header;
    header.FrameExtent = header.DataUsed = sizeof buffer;
    header.Data = buffer;
    RunOutcome outcome =
        machine_.Run([&] { (void)SendStreamFromKernel(pinFile, header, IOCTL_KS_WRITE_STREAM); });
    if (outcome.Ok()) outcome = machine_.Advance(kMillisecond);
    EXPECT_FALSE(outcome.Ok());
    EXPECT_NE(outcome.report.find("returned STATUS_SUCCESS"), std::string::npos) << outcome.report;
}

// Windows leaves a clone's context as the pool gave it; the stand-in fills it with a
// pattern, so a driver that reads it unset reads that rather than a helpful zero.
TEST_F(KsPinTest, AClonesContextComesFilledWithThePatternNotZeros) {
    HANDLE filter = nullptr, render = nullptr, capture = nullptr;
    std::unique_ptr<StreamIo> queued;
    User([&] {
        OpenLoop(&filter, &render, &capture);
        // PAUSE: the render pin processes only in RUN, so the frame stays queued.
        EXPECT_EQ(SetState(render, KSSTATE_PAUSE), ERROR_SUCCESS);
        queued = std::make_unique<StreamIo>(std::vector<std::string>{"abcd"});
        EXPECT_EQ(queued->Send(render, IOCTL_KS_WRITE_STREAM), ERROR_IO_PENDING);
    });
    Kernel([&] {
        PKSPIN pin = Loop().render;
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        PKSSTREAM_POINTER leading =
            KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
        ASSERT_NE(leading, nullptr);
        PKSSTREAM_POINTER clone = nullptr;
        ASSERT_EQ(KsStreamPointerClone(leading, nullptr, 12, &clone), STATUS_SUCCESS);
        const auto* context = static_cast<const UCHAR*>(clone->Context);
        EXPECT_EQ(std::count(context, context + 12, UCHAR{0}), 0);
        EXPECT_EQ(std::count(context, context + 12, context[0]), 12);
        KsStreamPointerDelete(clone);
        KsStreamPointerUnlock(leading, FALSE);
        KeLowerIrql(irql);
    });
    User([&] {
        for (HANDLE handle : {render, capture, filter}) EXPECT_TRUE(CloseHandle(handle));
        EXPECT_EQ(queued->Status(), STATUS_CANCELLED);
        queued.reset();
    });
}

TEST_F(KsPinTest, TheVerifierStopsADispatchLevelProcessThatReturnsAtAnotherLevel) {
    log_.lowerIrqlInProcess = true;
    FILE_OBJECT* pinFile = nullptr;
    User([&] {
        HANDLE filter, render, capture;
        OpenLoop(&filter, &render, &capture);
        pinFile = &FileOfHandle(capture)->FileObject();
    });
    // A read sent from kernel code, its IRP from pool: what the fault leaves behind goes
    // with the machine. The capture pin processes it in the framework's thread.
    UCHAR buffer[4];
    KSSTREAM_HEADER header = {};
    header.Size = sizeof header;
    header.FrameExtent = sizeof buffer;
    header.Data = buffer;
    RunOutcome outcome = machine_.Run([&] {
        EXPECT_EQ(SendStreamFromKernel(pinFile, header, IOCTL_KS_READ_STREAM), STATUS_PENDING);
    });
    if (outcome.Ok()) outcome = machine_.Advance(kMillisecond);
    EXPECT_FALSE(outcome.Ok());
    EXPECT_NE(outcome.report.find("dispatch-level Process returned at PASSIVE_LEVEL"),
              std::string::npos)
        << outcome.report;
}

}  // namespace
}  // namespace platform::testing
