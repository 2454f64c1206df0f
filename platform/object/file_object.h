// The file object: what one open of a device is to its driver. The I/O manager fills
// it at create (the device, the name that followed the device's in the path, the file
// it was opened relative to) and hands it in every IRP's stack location; the driver
// keeps its own per-open state in FsContext and FsContext2.
#pragma once

#include "platform/core/types.h"
#include "platform/core/utf16.h"

struct DEVICE_OBJECT;

inline constexpr SHORT IO_TYPE_FILE = 5;

// FILE_OBJECT::Flags.
inline constexpr ULONG FO_SYNCHRONOUS_IO = 0x00000002;  // opened without FILE_FLAG_OVERLAPPED

struct FILE_OBJECT {
    SHORT Type;
    SHORT Size;
    DEVICE_OBJECT* DeviceObject;  // the device the path named (the bottom of its stack)
    PVOID FsContext;
    PVOID FsContext2;
    FILE_OBJECT* RelatedFileObject;  // the file the create was relative to, or null
    ULONG Flags;
    UNICODE_STRING FileName;  // what followed the device's name: "\GLOBAL", a pin request
};
using PFILE_OBJECT = FILE_OBJECT*;
