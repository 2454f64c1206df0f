// The KS client classes over a filter whose every property answer comes from the
// input: a small driver on "\Device\KsClientFuzz" answers each distinct property
// request (set, id, pin) with the next record of the input, and a user-mode process
// enumerates the filter's pins and nodes as the control panel does, tests formats on
// its sink pins and sets one. The answers may contradict themselves: a size query that
// names one size and a read that fills another, list headers whose Size and Count do
// not fit the bytes, data ranges whose FormatSize runs past the list.
//
// A record is: a status byte (0 success, 1 the property is not there, else "buffer too
// small"), a 16-bit size the size query reports, a 16-bit length, then that many bytes
// (cut at the input's end). A pin count answer is taken modulo 8.
// A crash, a sanitizer report, a leak of the client's heap or a hang ends the run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "common/ks_filter.h"
#include "platform/io/wdm.h"
#include "platform/machine/machine.h"
#include "platform/win32/windows.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "ks_client_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

struct Answer {
    UCHAR status;
    ULONG claimedSize;
    std::vector<BYTE> bytes;
};

struct Script {
    const std::uint8_t* input;
    std::size_t size;
    std::size_t at = 0;
    std::map<std::tuple<ULONG, ULONG, ULONG>, Answer> answers;

    Answer Next() {
        Answer answer{1, 0, {}};
        if (size - at < 5) {
            at = size;
            return answer;
        }
        answer.status = input[at];
        answer.claimedSize = input[at + 1] | (input[at + 2] << 8);
        std::size_t length = input[at + 3] | (input[at + 4] << 8);
        at += 5;
        length = std::min(length, size - at);
        answer.bytes.assign(input + at, input + at + length);
        at += length;
        return answer;
    }
};

Script* current = nullptr;

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp) {
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS Control(PDEVICE_OBJECT, PIRP irp) {
    const auto& parameters = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
    if (parameters.IoControlCode != IOCTL_KS_PROPERTY ||
        parameters.InputBufferLength < sizeof(KSPROPERTY)) {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    KSP_PIN request{};
    std::memcpy(&request, parameters.Type3InputBuffer,
                std::min<ULONG>(parameters.InputBufferLength, sizeof request));
    const auto key = std::make_tuple(request.Property.Set.Data1, request.Property.Id,
                                     request.Property.Set == KSPROPSETID_Pin ? request.PinId : 0);
    auto found = current->answers.find(key);
    if (found == current->answers.end())
        found = current->answers.emplace(key, current->Next()).first;
    Answer answer = found->second;
    if (request.Property.Set == KSPROPSETID_Pin && request.Property.Id == KSPROPERTY_PIN_CTYPES) {
        const ULONG pins = answer.bytes.empty() ? 0 : answer.bytes[0] % 8;
        answer.bytes.assign(sizeof pins, 0);
        std::memcpy(answer.bytes.data(), &pins, sizeof pins);
    }
    if (answer.status == 1) return Complete(irp, STATUS_NOT_FOUND);
    const ULONG room = parameters.OutputBufferLength;
    if (room == 0) return Complete(irp, STATUS_BUFFER_OVERFLOW, answer.claimedSize);
    if (answer.status != 0 && room < answer.bytes.size()) {
        return Complete(irp, STATUS_BUFFER_TOO_SMALL, answer.bytes.size());
    }
    const ULONG filled = std::min<ULONG>(room, answer.bytes.size());
    if (filled != 0) std::memcpy(irp->UserBuffer, answer.bytes.data(), filled);
    return Complete(irp, STATUS_SUCCESS, filled);
}

// Counts what the client's heap holds, so a leak ends the run.
class CountingHeap final : public kaldrit::KsHeap {
  public:
    void* Allocate(std::size_t bytes) override {
        ++live_;
        return kaldrit::OrdinaryKsHeap().Allocate(bytes);
    }
    void Free(void* block) override {
        if (block == nullptr) return;
        --live_;
        kaldrit::OrdinaryKsHeap().Free(block);
    }
    long live_ = 0;
};

void Exercise(const char* path) {
    HRESULT hr = S_OK;
    kaldrit::CKsAudRenFilter filter(path, "", &hr);
    if (FAILED(filter.Instantiate())) Fail("the filter does not open", "");
    (void)filter.EnumeratePins();
    (void)filter.EnumerateNodes();
    const WORD bits[] = {16, 24, 32};
    for (WORD width : bits) {
        const WORD blockAlign = 2 * width / 8;
        const WAVEFORMATEX format{WAVE_FORMAT_PCM, 2,     48000, 48000u * blockAlign,
                                  blockAlign,      width, 0};
        if (kaldrit::CKsAudPin* pin = filter.FindViablePin(&format, kaldrit::kKsFormatAll)) {
            (void)pin->SetFormat(&format);
        }
    }
    kaldrit::CKsFilter plain(path, "", &hr);
    if (SUCCEEDED(plain.Instantiate())) (void)plain.EnumeratePins();
}

void RunOne(const std::uint8_t* input, std::size_t size) {
    Script script{input, size};
    current = &script;
    platform::Machine machine;
    DRIVER_OBJECT driver{};
    driver.MajorFunction[IRP_MJ_CREATE] = Succeed;
    driver.MajorFunction[IRP_MJ_CLOSE] = Succeed;
    driver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = Control;
    PDEVICE_OBJECT device = nullptr;
    platform::RunOutcome outcome = machine.Run([&] {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\KsClientFuzz");
        if (!NT_SUCCESS(IoCreateDevice(&driver, 0, &name, FILE_DEVICE_KS, 0, FALSE, &device))) {
            Fail("no device", "");
        }
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, u"\\??\\KsClientFuzz");
        if (!NT_SUCCESS(IoCreateSymbolicLink(&link, &name))) Fail("no link", "");
    });
    if (!outcome.Ok()) Fail("the device was not made", outcome.report);
    CountingHeap heap;
    platform::Process& process = machine.NewProcess("client.exe");
    outcome = machine.RunIn(process, [&] {
        kaldrit::KsHeapScope scope(heap);
        Exercise("\\\\.\\KsClientFuzz");
    });
    if (!outcome.Ok()) Fail("the client did not finish", outcome.report);
    if (heap.live_ != 0) Fail("client heap blocks left", std::to_string(heap.live_));
    outcome = machine.Run([&] {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, u"\\??\\KsClientFuzz");
        (void)IoDeleteSymbolicLink(&link);
        IoDeleteDevice(device);
    });
    if (!outcome.Ok()) Fail("the device was not removed", outcome.report);
    current = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RunOne(data, size);
    return 0;
}
