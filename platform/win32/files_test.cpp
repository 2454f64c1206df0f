// User-mode I/O against a small echo driver whose device is named "\Device\Echo" with
// the link "\??\Echo": what a process sees through CreateFile, DeviceIoControl,
// overlapped requests and CloseHandle, and what the driver sees of them.
#include "platform/win32/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#if defined(KALDRIT_SANITIZE)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/io/wdm.h"
#include "platform/machine/machine.h"
#include "platform/win32/windows.h"

namespace platform {
namespace {

// Each code is packed by CTL_CODE from device type 0x8000, a function number and a transfer
// method. METHOD_BUFFERED makes the I/O manager copy through SystemBuffer, while METHOD_NEITHER
// hands the driver the caller's own addresses.
constexpr ULONG kEchoBuffered = CTL_CODE(0x8000, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kCompleteWith = CTL_CODE(0x8000, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kEchoNeither = CTL_CODE(0x8000, 0x802, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kOverrun = CTL_CODE(0x8000, 0x803, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kPend = CTL_CODE(0x8000, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);

// What the echo driver saw, and the requests it holds.
struct EchoState {
    // One entry for each create, cleanup or close the driver received, in order; tests compare the
    // whole vector.
    std::vector<std::string> log;
    // IRPs pended by kPend that are waiting for CompleteHeldAfter or for CancelHeld.
    std::vector<PIRP> held;
};

// The device extension holds only a pointer to the fixture's EchoState, set in the constructor, so
// it is dereferenced twice.
EchoState& State(PDEVICE_OBJECT device) {
    return **static_cast<EchoState**>(device->DeviceExtension);
}

// Returns the status it set, so a dispatch routine can return exactly the status its IRP carries
// in a single statement.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A cancel routine is entered holding the cancel spin lock, so that lock is released at the IRP's
// CancelIrql before the IRP is removed from held and completed as cancelled.
void CancelHeld(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto& held = State(device).held;
    held.erase(std::find(held.begin(), held.end(), irp));
    (void)Complete(irp, STATUS_CANCELLED, 0);
}

// The driver gets the part of the path after the device name: empty for "\\.\Echo", "\GLOBAL" for
// "\\?\ECHO\GLOBAL". A denied create never produces a handle, so neither cleanup nor close follows
// it.
NTSTATUS EchoCreate(PDEVICE_OBJECT device, PIRP irp) {
    FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    const std::string name = Utf16ToUtf8(View(file->FileName));
    State(device).log.push_back("create '" + name + "'" +
                                (file->RelatedFileObject ? " related" : ""));
    if (name == "\\refuse") return Complete(irp, STATUS_ACCESS_DENIED, 0);
    file->FsContext = device;
    return Complete(irp, STATUS_SUCCESS, 0);
}

// Logged as soon as the last handle to a file object closes, even while a request is held.
// EchoClose is logged only after every reference, including held IRPs, is gone, as the overlapped
// test checks.
NTSTATUS EchoCleanup(PDEVICE_OBJECT device, PIRP irp) {
    State(device).log.push_back("cleanup");
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS EchoClose(PDEVICE_OBJECT device, PIRP irp) {
    State(device).log.push_back("close");
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS EchoControl(PDEVICE_OBJECT device, PIRP irp) {
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    const auto& parameters = location->Parameters.DeviceIoControl;
    auto* system = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    switch (parameters.IoControlCode) {
        // SystemBuffer holds the input on entry and the output on return, so the reversal happens
        // in place. With input "abcdef" and 2 output bytes the buffer becomes "fedcba" and n is 2,
        // so the caller gets "fe". The warning status reaches the caller as ERROR_MORE_DATA with
        // the bytes still copied.
        case kEchoBuffered: {
            std::reverse(system, system + parameters.InputBufferLength);
            const ULONG n = std::min(parameters.InputBufferLength, parameters.OutputBufferLength);
            return Complete(
                irp, n < parameters.InputBufferLength ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, n);
        }
        // The first four input bytes are the NTSTATUS to complete with, which lets a test drive
        // the mapping from status to Win32 error.
        case kCompleteWith: {
            NTSTATUS status;
            std::memcpy(&status, system, sizeof status);
            return Complete(irp, status, 0);
        }
        // No copies are made here: the input pointer and UserBuffer are the caller's own memory.
        // Input "12" into "wxyz" writes two bytes, giving "21yz".
        case kEchoNeither:
        case kOverrun: {
            auto* in = static_cast<const UCHAR*>(parameters.Type3InputBuffer);
            auto* out = static_cast<UCHAR*>(irp->UserBuffer);
            ULONG n = std::min(parameters.InputBufferLength, parameters.OutputBufferLength);
            std::reverse_copy(in, in + n, out);
            // Writes one byte at index OutputBufferLength, just past the caller's buffer; the
            // verifier test expects this write to stop the machine.
            if (parameters.IoControlCode == kOverrun) out[parameters.OutputBufferLength] = 0xAA;
            return Complete(irp, STATUS_SUCCESS, n);
        }
        // IoMarkIrpPending must come before STATUS_PENDING is returned. From then on the IRP ends
        // either in CompleteHeldAfter or in CancelHeld.
        case kPend:
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, CancelHeld);
            State(device).held.push_back(irp);
            return STATUS_PENDING;
        // The caller sees this status as ERROR_INVALID_FUNCTION.
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

class FilesTest : public ::testing::Test {
  protected:
    FilesTest() {
        driver_.MajorFunction[IRP_MJ_CREATE] = EchoCreate;
        driver_.MajorFunction[IRP_MJ_CLEANUP] = EchoCleanup;
        driver_.MajorFunction[IRP_MJ_CLOSE] = EchoClose;
        driver_.MajorFunction[IRP_MJ_DEVICE_CONTROL] = EchoControl;
        Kernel([&] {
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"\\Device\\Echo");
            ASSERT_EQ(IoCreateDevice(&driver_, sizeof(EchoState*), &name, FILE_DEVICE_UNKNOWN, 0,
                                     FALSE, &device_),
                      STATUS_SUCCESS);
            *static_cast<EchoState**>(device_->DeviceExtension) = &state_;
            device_->Flags &= ~DO_DEVICE_INITIALIZING;
            UNICODE_STRING link;
            RtlInitUnicodeString(&link, u"\\??\\Echo");
            ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
        });
    }
    ~FilesTest() override {
        if (machine_.scheduler().IsFaulted()) return;  // the run ended there; nothing to check
        Kernel([&] {
            // A reference count of zero means every file object opened on the device has gone. The
            // pool check runs after IoDeleteDevice so that kernel allocations left behind by the
            // I/O path also count.
            EXPECT_EQ(device_->ReferenceCount, 0) << "every open file was closed";
            IoDeleteDevice(device_);
        });
        EXPECT_EQ(machine_.kernel().pool().BlocksOutstanding(), 0u)
            << machine_.kernel().pool().LeakReport();
    }

    // An ASSERT inside this helper returns only from the helper, so the calling test carries on
    // after a failed run.
    void Kernel(std::function<void()> body) {
        const RunOutcome outcome = machine_.Run(std::move(body), "kernel");
        ASSERT_TRUE(outcome.Ok()) << outcome;
    }
    void User(std::function<void()> body) {
        const RunOutcome outcome = machine_.RunIn(process_, std::move(body));
        ASSERT_TRUE(outcome.Ok()) << outcome;
    }
    // Completes what the driver holds after `delay`, from a kernel thread.
    void CompleteHeldAfter(VirtualTime delay, const char* reply) {
        // A negative interval is relative to now. The completer takes all held IRPs at once. When
        // IoSetCancelRoutine returns null, a cancel has already claimed that IRP, so it is
        // skipped. The reply is copied without its terminator, so "done" completes with 4 bytes.
        machine_.Spawn("completer", [this, delay, reply] {
            LARGE_INTEGER interval{.QuadPart = -delay};
            (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
            for (PIRP irp : std::exchange(state_.held, {})) {
                if (IoSetCancelRoutine(irp, nullptr) == nullptr) continue;
                std::memcpy(irp->AssociatedIrp.SystemBuffer, reply, std::strlen(reply));
                (void)Complete(irp, STATUS_SUCCESS, std::strlen(reply));
            }
        });
    }

    // Members initialise in declaration order, and process_ is made from machine_, so machine_ has
    // to come first.
    Machine machine_;
    Process& process_ = machine_.NewProcess("client.exe");
    DRIVER_OBJECT driver_;
    PDEVICE_OBJECT device_ = nullptr;
    // Its address is stored in the device extension, so it must outlive every kernel run that
    // reaches the driver.
    EchoState state_;
};

// Share mode 0 with OPEN_EXISTING; callers pass FILE_FLAG_OVERLAPPED through flags.
HANDLE Open(const char* path, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

TEST_F(FilesTest, OpenGivesTheDriverTheRestOfThePathAndCloseCleansUpThenCloses) {
    User([&] {
        struct Case {
            const char* path;
            DWORD error;  // ERROR_SUCCESS: opens
        };
        const Case cases[] = {
            {"\\\\.\\Echo", ERROR_SUCCESS},
            {"\\\\?\\ECHO\\GLOBAL", ERROR_SUCCESS},        // names match without case
            {"\\\\.\\Echo\\refuse", ERROR_ACCESS_DENIED},  // the driver's answer
            {"\\\\.\\Echoes", ERROR_FILE_NOT_FOUND},
            {"\\\\.\\", ERROR_FILE_NOT_FOUND},
            {"C:\\Echo", ERROR_FILE_NOT_FOUND},
        };
        for (const Case& c : cases) {
            const HANDLE handle = Open(c.path);
            EXPECT_EQ(GetLastError(), c.error) << c.path;
            // Checks that a handle is returned exactly when the expected error is ERROR_SUCCESS.
            EXPECT_EQ(handle == INVALID_HANDLE_VALUE, c.error != ERROR_SUCCESS) << c.path;
            if (handle != INVALID_HANDLE_VALUE) {
                EXPECT_TRUE(CloseHandle(handle));
            }
        }
        // The relative open gives the driver a file object whose RelatedFileObject is the
        // filter's, so the log shows "related". Closing the filter first logs only its cleanup;
        // both closes come after the pin is closed.
        const HANDLE filter = Open("\\\\.\\Echo");
        HANDLE pin = nullptr;
        EXPECT_EQ(CreateFileRelative(filter, u"{pin}", 0, &pin), STATUS_SUCCESS);
        EXPECT_TRUE(CloseHandle(filter));
        EXPECT_TRUE(CloseHandle(pin));
    });
    EXPECT_EQ(state_.log, (std::vector<std::string>{
                              "create ''", "cleanup", "close",          //
                              "create '\\GLOBAL'", "cleanup", "close",  //
                              "create '\\refuse'",                      // no cleanup
                              "create ''", "create '{pin}' related",    //
                              "cleanup", "cleanup", "close", "close",   // the pin holds
                          }));                                          // the filter
}

TEST_F(FilesTest, DeviceControlMapsTheDriversStatusToWin32Errors) {
    User([&] {
        const HANDLE file = Open("\\\\.\\Echo");
        char out[8] = {};
        // Starts at 99 so that the expected 3 shows the call wrote the count.
        DWORD bytes = 99;
        EXPECT_TRUE(DeviceIoControl(file, kEchoBuffered, const_cast<char*>("abc"), 3, out,
                                    sizeof out, &bytes, nullptr));
        EXPECT_EQ(bytes, 3u);
        EXPECT_EQ(std::string(out, 3), "cba");

        // A short buffer: the driver's bytes arrive with ERROR_MORE_DATA.
        EXPECT_FALSE(DeviceIoControl(file, kEchoBuffered, const_cast<char*>("abcdef"), 6, out, 2,
                                     &bytes, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(bytes, 2u);
        // These are the first two bytes of the reversed "fedcba".
        EXPECT_EQ(std::string(out, 2), "fe");

        struct Case {
            NTSTATUS status;
            DWORD error;
        };
        const Case cases[] = {
            {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
            {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
            {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
            {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
            {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
            {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        };
        // Each status goes through kCompleteWith with no output buffer, so only the error mapping
        // is checked.
        for (const Case& c : cases) {
            NTSTATUS status = c.status;
            EXPECT_FALSE(DeviceIoControl(file, kCompleteWith, &status, sizeof status, nullptr, 0,
                                         &bytes, nullptr));
            EXPECT_EQ(GetLastError(), c.error) << NtStatusName(c.status);
        }

        // METHOD_NEITHER: the driver reads and writes the caller's bytes.
        char neither[4] = {'w', 'x', 'y', 'z'};
        EXPECT_TRUE(DeviceIoControl(file, kEchoNeither, const_cast<char*>("12"), 2, neither,
                                    sizeof neither, &bytes, nullptr));
        EXPECT_EQ(bytes, 2u);
        EXPECT_EQ(std::string(neither, 4), "21yz") << "bytes the driver left alone stay";
        EXPECT_TRUE(CloseHandle(file));
    });
}

TEST_F(FilesTest, OverlappedRequestsPendCompleteLaterAndCancel) {
    User([&] {
        const HANDLE file = Open("\\\\.\\Echo", FILE_FLAG_OVERLAPPED);
        const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        OVERLAPPED overlapped{};
        // As callers do, the lowest bit of the event handle set: no completion port.
        overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
        char out[8] = {};
        DWORD bytes = 0;
        // Later than the 5 ms wait below ends: on the 15.625 ms clock tick.
        CompleteHeldAfter(20 * kMillisecond, "done");
        EXPECT_FALSE(
            DeviceIoControl(file, kPend, nullptr, 0, out, sizeof out, &bytes, &overlapped));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        // With wait FALSE, a request still pending gives ERROR_IO_INCOMPLETE.
        EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
        EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
        // The 5 ms wait ends before the completer's 20 ms delay. The INFINITE wait then wakes
        // exactly at completion, which the clock reading of 20 ms confirms.
        EXPECT_EQ(WaitForSingleObject(event, 5), WAIT_TIMEOUT);
        EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(Machine::Current()->Now(), 20 * kMillisecond);
        EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
        EXPECT_EQ(bytes, 4u);
        EXPECT_EQ(std::string(out, 4), "done");

        // A request that fails at once leaves the caller's byte count as it was: with an
        // OVERLAPPED it means nothing until the request has completed, and the count is
        // read from the OVERLAPPED (here 2 bytes with ERROR_MORE_DATA).
        bytes = 77;
        EXPECT_FALSE(DeviceIoControl(file, kEchoBuffered, const_cast<char*>("abcdef"), 6, out, 2,
                                     &bytes, &overlapped));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(bytes, 77u);
        EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(bytes, 2u);

        // A synchronous request on the same file completes before the call returns.
        NTSTATUS ok = STATUS_SUCCESS;
        EXPECT_TRUE(
            DeviceIoControl(file, kCompleteWith, &ok, sizeof ok, nullptr, 0, &bytes, &overlapped));
        // The request completed before the call returned, so the event is already set and a zero
        // wait succeeds.
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);

        // Cancelled, and a close while a request is held: cleanup comes at once, close
        // only when the request has ended.
        EXPECT_FALSE(
            DeviceIoControl(file, kPend, nullptr, 0, out, sizeof out, &bytes, &overlapped));
        // CancelIo reaches CancelHeld, which completes with STATUS_CANCELLED; GetOverlappedResult
        // with TRUE waits for that and reports ERROR_OPERATION_ABORTED.
        EXPECT_TRUE(CancelIo(file));
        EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, TRUE));
        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

        EXPECT_FALSE(
            DeviceIoControl(file, kPend, nullptr, 0, out, sizeof out, &bytes, &overlapped));
        // Cleared so that the log shows only what the close causes.
        state_.log.clear();
        EXPECT_TRUE(CloseHandle(file));
        EXPECT_EQ(state_.log, std::vector<std::string>{"cleanup"});
        // The held IRP is completed 1 ms later. The log is read only after the event fires and a 1
        // ms sleep, because the close follows the end of the request.
        CompleteHeldAfter(kMillisecond, "late");
        EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
        Sleep(1);
        EXPECT_EQ(state_.log, (std::vector<std::string>{"cleanup", "close"}));
        EXPECT_TRUE(CloseHandle(event));
    });
}

TEST_F(FilesTest, AHandleOfAnotherProcessOrAClosedOneIsInvalid) {
    HANDLE theirs = nullptr;
    Process& other = machine_.NewProcess("other.exe");
    ASSERT_TRUE(machine_.RunIn(other, [&] { theirs = Open("\\\\.\\Echo"); }).Ok());
    User([&] {
        const HANDLE mine = Open("\\\\.\\Echo");
        ASSERT_TRUE(CloseHandle(mine));
        // If the other process's handle has the same value as mine, null is tested in its place so
        // no value is tried twice.
        const HANDLE bad[] = {mine, theirs == mine ? nullptr : theirs, nullptr,
                              INVALID_HANDLE_VALUE};
        for (HANDLE handle : bad) {
            DWORD bytes = 0;
            // Cleared so that the error checked below can only have come from this call.
            SetLastError(0);
            EXPECT_FALSE(
                DeviceIoControl(handle, kEchoBuffered, nullptr, 0, nullptr, 0, &bytes, nullptr));
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
            EXPECT_FALSE(CloseHandle(handle));
            EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
            EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
        }
    });
    // Ending the other process closes what it left open.
    ASSERT_TRUE(machine_.RunIn(other, [&] { other.End(0); }).Ok());
    // Ending the process closed the handle it left open, so the driver's last entry is the close.
    EXPECT_EQ(state_.log.back(), "close");
}

TEST_F(FilesTest, TheVerifierCatchesADriverWritingPastANeitherOutputBuffer) {
#if defined(KALDRIT_SANITIZE)
    // The verifier stops the machine as a bug check would: the file the stopped thread
    // held open is never closed, and that is no leak of the code under test.
    __lsan::ScopedDisabler abandonedAtTheStop;
#endif
    // Uses RunIn directly instead of User, because User would assert on the fault this test
    // expects.
    const RunOutcome outcome = machine_.RunIn(process_, [&] {
        const HANDLE file = Open("\\\\.\\Echo");
        char out[4] = {};
        DWORD bytes = 0;
        DeviceIoControl(file, kOverrun, const_cast<char*>("ab"), 2, out, sizeof out, &bytes,
                        nullptr);
        // Reached only if the overrun did not stop the machine.
        ADD_FAILURE() << "the overrun went unnoticed";
    });
    EXPECT_EQ(outcome.end, RunEnd::kFault);
    // 0x8000200F is kOverrun as CTL_CODE packs it. With an output length of 4, the stray write
    // lands at index 4.
    EXPECT_NE(outcome.report.find("wrote past the output buffer of METHOD_NEITHER request "
                                  "0x8000200F: OutputBufferLength 4, byte 4 written"),
              std::string::npos)
        << outcome;
}

}  // namespace
}  // namespace platform
