// Sends one IOCTL_KS_PROPERTY request, property and data from the input, to a filter
// of the test KS driver: as the input gives it, then addressed to every node of the
// filter and to one node beyond them. The first two bytes are the data length (at most
// 2047); the rest is the property, whose first bytes also fill the data buffer.
// The same bytes are then a pin-create request (a KSPIN_CONNECT and a format) on the
// filter; a pin made from them gets the property, is run and is closed.
// A crash, a sanitizer report, a verifier fault, a hang or a pool block left after the
// device is removed all end the run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ks/test_filter.h"
#include "platform/ks/test_irp.h"
#include "platform/machine/machine.h"

namespace {

using platform::testing::TestFilterDriver;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "ks_property_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

// The device the filter driver's device sits on: completes what reaches it.
NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS Send(PDEVICE_OBJECT fdo, FILE_OBJECT* file, UCHAR major, UCHAR minor, PVOID input,
              ULONG inputLength, PVOID output, ULONG outputLength, ULONG code = IOCTL_KS_PROPERTY) {
    const platform::testing::IoResult result =
        platform::testing::SendIrp(fdo, major, [&](IO_STACK_LOCATION& next, IRP& irp) {
            irp.RequestorMode = UserMode;
            irp.UserBuffer = output;
            next.MinorFunction = minor;
            next.FileObject = file;
            next.Parameters.DeviceIoControl.IoControlCode = IOCTL_KS_PROPERTY;
            next.Parameters.DeviceIoControl.Type3InputBuffer = input;
            next.Parameters.DeviceIoControl.InputBufferLength = inputLength;
            next.Parameters.DeviceIoControl.OutputBufferLength = outputLength;
        });
    if (result.information > outputLength && NT_SUCCESS(result.status)) {
        Fail("more bytes reported than the buffer holds", std::to_string(result.information));
    }
    return result.status;
}

void Property(PDEVICE_OBJECT fdo, FILE_OBJECT* file, std::vector<std::uint8_t> request,
              ULONG outputLength) {
    // Exactly the caller's sizes, so the sanitizer sees any read or write past them.
    std::vector<std::uint8_t> data(outputLength);
    const std::size_t filled = std::min<std::size_t>(outputLength, request.size());
    if (filled != 0) std::memcpy(data.data(), request.data(), filled);
    (void)Send(fdo, file, IRP_MJ_DEVICE_CONTROL, 0, request.empty() ? nullptr : request.data(),
               static_cast<ULONG>(request.size()), data.empty() ? nullptr : data.data(),
               outputLength);
}

// The request as a pin's file name carries it: after the pin string, two bytes to a
// character, the last one padded.
std::u16string PinName(const std::vector<std::uint8_t>& request) {
    std::u16string name = std::u16string(KSSTRING_Pin) + u"\\";
    for (std::size_t i = 0; i < request.size(); i += 2) {
        const unsigned high = i + 1 < request.size() ? request[i + 1] : 0;
        name.push_back(static_cast<char16_t>(request[i] | (high << 8)));
    }
    return name;
}

void CreatePin(PDEVICE_OBJECT fdo, FILE_OBJECT* filter, const std::vector<std::uint8_t>& request,
               ULONG outputLength) {
    std::u16string name = PinName(request);
    if (name.size() * 2 > 0xFFFF) return;
    FILE_OBJECT pin = {};
    pin.Type = IO_TYPE_FILE;
    pin.RelatedFileObject = filter;
    pin.FileName.Buffer = name.data();
    pin.FileName.Length = static_cast<USHORT>(name.size() * 2);
    pin.FileName.MaximumLength = pin.FileName.Length;
    if (!NT_SUCCESS(Send(fdo, &pin, IRP_MJ_CREATE, 0, nullptr, 0, nullptr, 0))) return;
    Property(fdo, &pin, request, outputLength);
    KSPROPERTY state = {KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    KSSTATE run = KSSTATE_RUN;
    (void)Send(fdo, &pin, IRP_MJ_DEVICE_CONTROL, 0, &state, sizeof state, &run, sizeof run);
    (void)Send(fdo, &pin, IRP_MJ_CLEANUP, 0, nullptr, 0, nullptr, 0);
    (void)Send(fdo, &pin, IRP_MJ_CLOSE, 0, nullptr, 0, nullptr, 0);
}

void RunOne(const std::uint8_t* input, std::size_t size) {
    if (size < 2) return;
    const ULONG outputLength = (input[0] | (input[1] << 8)) & 0x7FF;
    const std::vector<std::uint8_t> request(input + 2, input + size);
    platform::Machine machine;
    const platform::RunOutcome outcome = machine.Run([&] {
        DRIVER_OBJECT busDriver;
        for (PDRIVER_DISPATCH& entry : busDriver.MajorFunction) entry = CompleteAtOnce;
        PDEVICE_OBJECT bus = nullptr;
        if (!NT_SUCCESS(
                IoCreateDevice(&busDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &bus))) {
            Fail("no bus device", "");
        }
        DRIVER_OBJECT driver;
        if (!NT_SUCCESS(KsInitializeDriver(&driver, nullptr, &TestFilterDriver::kDevice)) ||
            !NT_SUCCESS(driver.DriverExtension->AddDevice(&driver, bus))) {
            Fail("no KS device", "");
        }
        PDEVICE_OBJECT fdo = bus->AttachedDevice;
        if (!NT_SUCCESS(
                Send(fdo, nullptr, IRP_MJ_PNP, IRP_MN_START_DEVICE, nullptr, 0, nullptr, 0))) {
            Fail("no start", "");
        }
        FILE_OBJECT file = {};
        file.Type = IO_TYPE_FILE;
        RtlInitUnicodeString(&file.FileName, u"\\GLOBAL");
        if (!NT_SUCCESS(Send(fdo, &file, IRP_MJ_CREATE, 0, nullptr, 0, nullptr, 0))) {
            Fail("no filter", "");
        }
        Property(fdo, &file, request, outputLength);
        if (request.size() >= sizeof(KSP_NODE)) {
            const ULONG nodes = TestFilterDriver::kFilter.NodeDescriptorsCount;
            for (ULONG node = 0; node <= nodes; ++node) {
                std::vector<std::uint8_t> addressed = request;
                auto* nodeRequest = reinterpret_cast<KSP_NODE*>(addressed.data());
                nodeRequest->Property.Flags |= KSPROPERTY_TYPE_TOPOLOGY;
                nodeRequest->NodeId = node;
                Property(fdo, &file, addressed, outputLength);
            }
        }
        CreatePin(fdo, &file, request, outputLength);
        (void)Send(fdo, &file, IRP_MJ_CLOSE, 0, nullptr, 0, nullptr, 0);
        (void)Send(fdo, nullptr, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, nullptr, 0, nullptr, 0);
        IoDeleteDevice(bus);
    });
    if (!outcome.Ok()) Fail("the run did not finish", outcome.report);
    platform::Pool& pool = machine.kernel().pool();
    if (pool.BlocksOutstanding() != 0) Fail("pool blocks left", pool.LeakReport());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RunOne(data, size);
    return 0;
}
