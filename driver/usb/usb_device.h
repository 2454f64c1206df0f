// The driver's single door to the USB device below it: the device and configuration
// descriptors, the selected configuration with the interface table, the bus
// interface, and every URB the driver sends.
//
// Synchronous operations run at PASSIVE_LEVEL or APC_LEVEL and may block; callers
// serialise them with their own mutexes. SubmitUrbAsync runs at up to DISPATCH_LEVEL.
#pragma once

#include "platform/io/wdm.h"
#include "platform/kernel/ntddk.h"
#include "platform/kernel/ref_object.h"
#include "platform/usb/bus_interface.h"
#include "platform/usb/urb.h"
#include "platform/usb/usb_descriptors.h"

// Data buffers the driver allocates carry this tag; its objects carry kObjectTag.
inline constexpr ULONG kBufferTag = PoolTag("Buac");
inline constexpr ULONG kObjectTag = PoolTag("PcNw");

// 5 seconds, relative, in 100-ns units: the time-out of every synchronous request. A
// device that never answers one keeps nobody waiting, Plug and Play least of all.
inline constexpr LONGLONG kRequestTimeout = -50'000'000;
// The most a control transfer's data stage can carry: wLength is 16 bits.
inline constexpr ULONG kMaxControlLength = 0xFFFF;

enum class RequestDirection { kHostToDevice, kDeviceToHost };
enum class RequestTarget { kInterface, kEndpoint };

// Called when a request completes saying the device is gone (MeansDeviceGone):
// (1, 0, context).
using DeviceGoneCallback = void (*)(ULONG reason, ULONG detail, PVOID context);

struct LanguageEntry {
    ULONG kind;  // always 2
    USHORT langId;
};

// Whether a request's completion says the device has left the bus. Windows gives
// several statuses for it, and the URB's own status may say it too.
inline bool MeansDeviceGone(NTSTATUS status, USBD_STATUS urbStatus) {
    return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE ||
           status == STATUS_DEVICE_DOES_NOT_EXIST || status == STATUS_DEVICE_REMOVED ||
           urbStatus == USBD_STATUS_DEVICE_GONE;
}

class UsbDevice : public KernelObject {
  public:
    static constexpr ULONG kMaxLanguages = 126;  // what a 254-byte string descriptor 0 holds

    // Creates the object over `lowerDevice` (non-paged, kObjectTag); nothing is sent.
    static NTSTATUS Create(PDEVICE_OBJECT lowerDevice, UsbDevice** device);

    // Device bring-up, PASSIVE_LEVEL.
    // IRP_MN_QUERY_INTERFACE for the bus interface of `version` (0: 64 bytes, 1: 72).
    NTSTATUS QueryBusInterface(USHORT version);
    // Reads the descriptors and selects configuration 0.
    NTSTATUS Start();
    // Reads string descriptor 0 into the language table, dropping repeats. Until a
    // device lists at least one LANGID the table holds 0x0409 alone.
    NTSTATUS ReadLanguages();
    // Deconfigures the device and frees the descriptor copy and the interface table.
    void Stop();

    void SetDeviceGoneCallback(DeviceGoneCallback callback, PVOID context);
    // Calls the device-gone callback, when one is registered: for a request that
    // found the device gone. Any IRQL up to DISPATCH_LEVEL.
    void ReportDeviceGone();
    // Once set, no new IRP is allocated.
    void SetRemoved();
    bool IsRemoved() const;

    // An IRP with one stack location more than the lower device needs.
    NTSTATUS AllocateRequestPacket(PIRP* irp);

    // PASSIVE_LEVEL or APC_LEVEL. `timeout` is relative (negative) in 100-ns units, or
    // 0 to wait as long as it takes. A request still pending when its time is up is
    // cancelled and gives STATUS_IO_TIMEOUT.
    NTSTATUS SubmitUrbSync(URB* urb, LONGLONG timeout = kRequestTimeout);
    // Up to DISPATCH_LEVEL. Reuses `irp` (IoReuseIrp) and sends `urb` in it; `routine`
    // runs at DISPATCH_LEVEL and must return STATUS_MORE_PROCESSING_REQUIRED.
    NTSTATUS SubmitUrbAsync(URB* urb, PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context);

    // PASSIVE_LEVEL or APC_LEVEL; STATUS_ACCESS_DENIED above, with nothing sent.
    // `timeout` is relative (negative) in 100-ns units; 0 waits as long as it takes.
    NTSTATUS ClassRequest(RequestTarget target, UCHAR request, USHORT value, USHORT index,
                          PVOID data, ULONG length, ULONG* transferred, RequestDirection direction,
                          LONGLONG timeout);
    // As ClassRequest, for any class or vendor control request `function`
    // (URB_FUNCTION_CLASS_* or URB_FUNCTION_VENDOR_*); STATUS_INVALID_PARAMETER, with
    // nothing sent, for another function or a length a setup packet cannot carry.
    NTSTATUS ControlRequest(USHORT function, UCHAR request, USHORT value, USHORT index, PVOID data,
                            ULONG length, ULONG* transferred, RequestDirection direction,
                            LONGLONG timeout);
    NTSTATUS ClassInterfaceRequest(UCHAR request, USHORT value, USHORT index, PVOID data,
                                   ULONG length, ULONG* transferred, RequestDirection direction);
    NTSTATUS ClassEndpointRequest(UCHAR request, USHORT value, UCHAR endpointAddress,
                                  UCHAR (&data)[3], RequestDirection direction);

    NTSTATUS SelectInterface(UCHAR interfaceNumber, UCHAR alternateSetting);
    NTSTATUS ResetPipe(USBD_PIPE_HANDLE pipe);
    NTSTATUS AbortPipe(USBD_PIPE_HANDLE pipe);
    NTSTATUS CurrentFrameNumber(ULONG* frameNumber);
    // `buffer[0]` holds the buffer's size on entry.
    NTSTATUS ReadStringDescriptor(UCHAR index, USHORT langId, UCHAR* buffer);
    bool IsHighSpeed() const;

    // The cached information of the interface when it is at `alternateSetting`;
    // STATUS_NOT_FOUND otherwise.
    NTSTATUS FindInterfaceInformation(UCHAR interfaceNumber, UCHAR alternateSetting,
                                      const USBD_INTERFACE_INFORMATION** information) const;
    // The configuration descriptor copy, all wTotalLength bytes; STATUS_UNSUCCESSFUL
    // when there is none. The model may rewrite terminal types in it.
    NTSTATUS ConfigurationDescriptor(USB_CONFIGURATION_DESCRIPTOR** descriptor) const;
    const USB_DEVICE_DESCRIPTOR& DeviceDescriptor() const;
    ULONG LanguageCount() const;
    const LanguageEntry* Languages() const;

  private:
    // One interface of the configuration: the descriptor of its selected alternate
    // setting (inside the configuration copy) and a private copy of its information.
    struct InterfaceEntry {
        USB_INTERFACE_DESCRIPTOR* descriptor;
        USBD_INTERFACE_INFORMATION* information;
    };
    // What a synchronous request's completion routine finds.
    struct SyncContext {
        UsbDevice* device;
        KEVENT done;
        const URB* urb;  // the request's URB, or null for a request without one
    };

    explicit UsbDevice(PDEVICE_OBJECT lowerDevice);
    ~UsbDevice() override;

    static NTSTATUS OnSyncComplete(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
    // Sends `irp` (its next location filled) and waits for it; a wait that times out
    // cancels the request and waits for it to come back. Gives what the lower driver
    // returned, or the final status when it pended, STATUS_IO_TIMEOUT for one that came
    // back cancelled because its time was up.
    NTSTATUS SendAndWait(PIRP irp, const LARGE_INTEGER* timeout, const URB* urb = nullptr);
    NTSTATUS ReadDescriptor(UCHAR type, UCHAR index, USHORT langId, PVOID buffer, ULONG length,
                            ULONG* transferred);
    NTSTATUS PipeRequest(USHORT function, USBD_PIPE_HANDLE pipe);
    NTSTATUS SelectConfiguration();
    void FreeConfiguration();
    void ReleaseBusInterfaces();

    PDEVICE_OBJECT lower_;
    USB_DEVICE_DESCRIPTOR deviceDescriptor_;
    USB_CONFIGURATION_DESCRIPTOR* configuration_ = nullptr;  // kBufferTag
    ULONG configurationLength_ = 0;                          // bytes read into it
    USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr;
    InterfaceEntry* interfaces_ = nullptr;  // kBufferTag, interfaceCount_ entries
    ULONG interfaceCount_ = 0;
    USB_BUS_INTERFACE_USBDI_V0 busV0_;
    USB_BUS_INTERFACE_USBDI_V1 busV1_;
    bool hasBusV0_ = false;
    bool hasBusV1_ = false;
    DeviceGoneCallback deviceGone_ = nullptr;
    PVOID deviceGoneContext_ = nullptr;
    volatile LONG removed_ = 0;
    LanguageEntry languages_[kMaxLanguages];
    ULONG languageCount_ = 0;
};
