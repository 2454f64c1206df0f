/*
 * Runs each case in kCases as its own parameterized test, named after the case, and expects the
 * verifier to report the case's violation kind with its fragment in the message. The IoMisuse
 * fixture builds one stack per test: a TestBus driven by the fixture's scheduler, a pass-through
 * "middle" layer attached to the bus's device, and a rogue driver with one device of its own.
 * TEST_P packs those members into a Stack and hands it to the case's body inside ExpectViolation.
 * A case either misuses an IRP directly or first writes a dispatch routine into the rogue driver
 * and then sends it an IRP.
 */
#include <functional>
#include <string>

#include "platform/io/io_fixture.h"
#include "platform/io/sender_test_util.h"
#include "platform/io/test_stack.h"

namespace platform::testing {
namespace {

// The stack each misuse runs on: the bus, a pass-through driver on it, and a rogue
// driver whose dispatch routine each case writes.
struct Stack {
    TestBus& bus;
    TestLayer& middle;
    DRIVER_OBJECT& rogue;
    DEVICE_OBJECT* rogueDevice;
    CallLog& log;
};

// One misuse: `violation` and `fragment` are what the report must contain, and `body` performs the
// misuse on the test's stack.
struct MisuseCase {
    const char* name;
    Violation violation;
    const char* fragment;  // of the report
    void (*body)(Stack&);

    // Lets googletest print a case by its name alone when a test fails.
    friend void PrintTo(const MisuseCase& c, std::ostream* os) { *os << c.name; }
};

// Sends a fresh IRP of `stackSize` to `device`, without a completion routine.
IRP* SendFresh(DEVICE_OBJECT* device, CHAR stackSize) {
    // The caller's stack size sets how many drivers the IRP can pass through; with 1, only the
    // target device gets a location.
    IRP* irp = IoAllocateIrp(stackSize, FALSE);
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    (void)IoCallDriver(device, irp);
    // The IRP is returned without being freed, so a case can free, reuse or cancel it while a
    // driver below may still hold it.
    return irp;
}

const MisuseCase kCases[] = {
    {"FreeWhilePendingBelow", Violation::kIoMisuse,
     "IoFreeIrp of an IRP still held by driver 'bus'",
     [](Stack& s) {
         // The IRP is still with the bus at the free, so the report names the bus's driver through
         // the IRP's current location.
         IRP* irp = SendFresh(s.bus.device(), 1);
         IoFreeIrp(irp);
     }},
    {"ReuseWhilePendingBelow", Violation::kIoMisuse,
     "IoReuseIrp of an IRP still held by driver 'bus'",
     [](Stack& s) { IoReuseIrp(SendFresh(s.bus.device(), 1), STATUS_SUCCESS); }},
    {"FreeTwice", Violation::kIoMisuse, "IoFreeIrp of memory that is no live IRP",
     [](Stack&) {
         IRP* irp = IoAllocateIrp(1, FALSE);
         IoFreeIrp(irp);
         // The first free releases the block, so this second free finds memory that is no longer a
         // live IRP.
         IoFreeIrp(irp);
     }},
    {"FreeABuiltRequest", Violation::kIoMisuse, "the I/O manager frees it",
     [](Stack& s) {
         KEVENT event;
         KeInitializeEvent(&event, NotificationEvent, FALSE);
         IO_STATUS_BLOCK iosb;
         // The built request is never sent, so IoFreeIrp skips the still-held check and reports it
         // as a request the I/O manager frees.
         IoFreeIrp(IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, s.bus.device(),
                                                 nullptr, 0, nullptr, 0, TRUE, &event, &iosb));
     }},
    {"TooFewStackLocations", Violation::kIoMisuse,
     "no more IRP stack locations: IoGetNextIrpStackLocation on an IRP of 1",
     [](Stack& s) { SendFresh(s.middle.device(), 1); }},
    {"CallDriverWithNoLocationLeft", Violation::kIoMisuse,
     "no more IRP stack locations: IoCallDriver to a device of stack size 1 on an IRP of 1",
     [](Stack& s) {
         // With one location the allocation leaves CurrentLocation at 2; the set below drops it to
         // 1, so the call to the bus finds no location left.
         IRP* irp = IoAllocateIrp(1, FALSE);
         IoSetNextIrpStackLocation(irp);  // the allocator claims the only location
         (void)IoCallDriver(s.bus.device(), irp);
     }},
    {"CompletedTwice", Violation::kIoMisuse, "completed twice?",
     [](Stack& s) {
         // The rogue device has nothing below it, so its own dispatch routine is the one that
         // completes or pends the IRP.
         s.rogue.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](DEVICE_OBJECT*, IRP* irp) {
             irp->IoStatus.Status = STATUS_SUCCESS;
             IoCompleteRequest(irp, IO_NO_INCREMENT);
             // The second completion of the same IRP is the fault under test.
             IoCompleteRequest(irp, IO_NO_INCREMENT);
             return STATUS_SUCCESS;
         };
         TestSender sender(s.rogueDevice, s.log);
         (void)sender.Send(IoAllocateIrp(1, FALSE), nullptr);
     }},
    {"CompletedWithStatusPending", Violation::kIoMisuse, "with STATUS_PENDING",
     [](Stack& s) {
         s.rogue.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](DEVICE_OBJECT*, IRP* irp) {
             // Completing with STATUS_PENDING as the final status is the fault.
             irp->IoStatus.Status = STATUS_PENDING;
             IoCompleteRequest(irp, IO_NO_INCREMENT);
             return STATUS_PENDING;
         };
         SendFresh(s.rogueDevice, 1);
     }},
    {"CompletedWithItsCancelRoutineSet", Violation::kIoMisuse, "cancel routine is still set",
     [](Stack& s) {
         s.rogue.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](DEVICE_OBJECT*, IRP* irp) {
             // The cancel routine is still set when the IRP is completed.
             IoSetCancelRoutine(irp, [](DEVICE_OBJECT*, IRP*) {});
             irp->IoStatus.Status = STATUS_SUCCESS;
             IoCompleteRequest(irp, IO_NO_INCREMENT);
             return STATUS_SUCCESS;
         };
         SendFresh(s.rogueDevice, 1);
     }},
    {"CancelRoutineKeepsTheCancelSpinLock", Violation::kIoMisuse,
     "a cancel routine returned holding the cancel spin lock",
     [](Stack& s) {
         s.rogue.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [](DEVICE_OBJECT*, IRP* irp) {
             // The cancel routine returns without releasing the cancel spin lock through
             // irp->CancelIrql, and pending the IRP keeps it with the rogue driver until the
             // cancel below.
             IoSetCancelRoutine(irp, [](DEVICE_OBJECT*, IRP*) {});
             IoMarkIrpPending(irp);
             return STATUS_PENDING;
         };
         // Cancelling the pended IRP calls the routine, which returns while still holding the
         // lock.
         IoCancelIrp(SendFresh(s.rogueDevice, 1));
     }},
    // The allocator's routine lets the walk go on past the top: nobody keeps the IRP.
    {"AllocatedIrpCompletedPastItsTop", Violation::kIoMisuse, "reached its top",
     [](Stack& s) {
         // Unlike SendFresh, this IRP gets an allocator's completion routine that returns
         // STATUS_CONTINUE_COMPLETION.
         IRP* irp = IoAllocateIrp(1, FALSE);
         IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
         IoSetCompletionRoutine(
             irp, [](DEVICE_OBJECT*, IRP*, PVOID) { return STATUS_CONTINUE_COMPLETION; }, nullptr,
             TRUE, TRUE, TRUE);
         (void)IoCallDriver(s.bus.device(), irp);
         // Nothing ever signals this event, so the body stays blocked while the completion walk
         // runs past the top and raises the fault.
         KEVENT never;
         KeInitializeEvent(&never, NotificationEvent, FALSE);
         (void)KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
     }},
    {"CompletionRoutineLeavesItsIrqlRaised", Violation::kIrqlMisuse,
     "a completion routine returned at DISPATCH_LEVEL, called at PASSIVE_LEVEL",
     [](Stack& s) {
         // With the bus completing at once, the routine runs inside this IoCallDriver, at the
         // PASSIVE_LEVEL the expected report names.
         s.bus.completeAtOnce = true;
         IRP* irp = IoAllocateIrp(1, FALSE);
         IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
         IoSetCompletionRoutine(
             irp,
             [](DEVICE_OBJECT*, IRP*, PVOID) {
                 KIRQL old;
                 KeRaiseIrql(DISPATCH_LEVEL, &old);
                 // Returning STATUS_MORE_PROCESSING_REQUIRED stops the walk, so the raised IRQL is
                 // the only fault left to report.
                 return STATUS_MORE_PROCESSING_REQUIRED;
             },
             nullptr, TRUE, TRUE, TRUE);
         (void)IoCallDriver(s.bus.device(), irp);
     }},
    {"CallDriverAboveDispatchLevel", Violation::kIrqlMisuse, "IoCallDriver at HIGH_LEVEL",
     [](Stack& s) {
         IRP* irp = IoAllocateIrp(1, FALSE);
         KIRQL old;
         // The IRP is sent at HIGH_LEVEL, above the DISPATCH_LEVEL limit.
         KeRaiseIrql(HIGH_LEVEL, &old);
         (void)IoCallDriver(s.bus.device(), irp);
     }},
    {"DeleteADeviceOthersAreAttachedTo", Violation::kIoMisuse,
     "IoDeleteDevice of a device another device is still attached to",
     [](Stack& s) { IoDeleteDevice(s.bus.device()); }},
};

class IoMisuse : public IoTest, public ::testing::WithParamInterface<MisuseCase> {
  protected:
    // The rogue device is created before each case, so every body can write rogue_ and send to
    // rogueDevice_.
    IoMisuse() {
        EXPECT_EQ(
            Nt(IoCreateDevice(&rogue_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &rogueDevice_)),
            Nt(STATUS_SUCCESS));
    }
    ~IoMisuse() override {
        // The scheduler is shut down first, before the rogue device is deleted.
        scheduler_.Shutdown();
        IoDeleteDevice(rogueDevice_);
    }

    // Declaration order matters: bus_ and log_ must exist before middle_, which attaches to
    // bus_.device() and logs to log_.
    TestBus bus_{scheduler_, kMillisecond};
    CallLog log_;
    TestLayer middle_{"middle", bus_.device(), log_};
    DRIVER_OBJECT rogue_;
    DEVICE_OBJECT* rogueDevice_ = nullptr;
};

TEST_P(IoMisuse, IsAVerifierFault) {
    const MisuseCase& c = GetParam();
    // The Stack holds references to this fixture's members, so it is valid only while this test
    // runs.
    Stack stack{bus_, middle_, rogue_, rogueDevice_, log_};
    ExpectViolation(c.violation, c.fragment, [&] { c.body(stack); });
}

// Each instance takes its case's name, so a failure names the misuse rather than an index.
INSTANTIATE_TEST_SUITE_P(Cases, IoMisuse, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MisuseCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace platform::testing
