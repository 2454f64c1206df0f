// What user-mode code includes: the Win32 calls of the platform.
#pragma once

#include "platform/win32/debug_output.h"
#include "platform/win32/file_mapping.h"
#include "platform/win32/files.h"
#include "platform/win32/heap.h"
#include "platform/win32/last_error.h"
#include "platform/win32/library.h"
#include "platform/win32/process.h"
#include "platform/win32/shell.h"
#include "platform/win32/sync.h"
#include "platform/win32/thread.h"
#include "platform/win32/timer_resolution.h"
#include "platform/win32/version.h"
#include "platform/win32/waitable_timer.h"
#include "platform/win32/win32_types.h"
