// The file object of an open handle, as a driver sees it in IRP_MJ_CREATE and every
// request after it: the name opened below the device (a kernel-streaming filter's
// reference string, say) and two words of context the driver keeps for the handle.
#pragma once

#include "platform/core/types.h"
#include "platform/core/utf16.h"
#include "platform/io/device_object.h"

struct FILE_OBJECT {
    SHORT Type;
    SHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID FsContext;                 // the driver's, for this open handle
    PVOID FsContext2;                // the driver's
    FILE_OBJECT* RelatedFileObject;  // the handle this one was opened relative to
    UNICODE_STRING FileName;         // what follows the device's name in the path
};
using PFILE_OBJECT = FILE_OBJECT*;

inline constexpr SHORT IO_TYPE_FILE = 5;

// The file object of the request's current stack location, or null.
inline PFILE_OBJECT IoGetCurrentFileObject(PIRP irp) {
    return static_cast<PFILE_OBJECT>(IoGetCurrentIrpStackLocation(irp)->FileObject);
}
