/*
 * Turns status codes into names by scanning tables that the X-macro lists in status.h expand into,
 * falling back to the number itself, and maps kernel statuses to the Win32 errors user code sees
 * through a fixed table.
 */
#include "platform/core/status.h"

#include <cstdio>

namespace platform {
namespace {

struct NamedCode {
    const char* name;
    DWORD value;
};

// Each X(name, value) entry becomes {"name", value}; the cast lets negative NTSTATUS and HRESULT
// values sit in the DWORD field.
#define KALDRIT_NAMED(name, value) {#name, static_cast<DWORD>(value)},
constexpr NamedCode kNtStatusNames[] = {KALDRIT_NTSTATUS_LIST(KALDRIT_NAMED)};
constexpr NamedCode kHResultNames[] = {KALDRIT_HRESULT_LIST(KALDRIT_NAMED)};
constexpr NamedCode kWin32Names[] = {KALDRIT_WIN32_ERROR_LIST(KALDRIT_NAMED)};
#undef KALDRIT_NAMED

template <std::size_t N>
std::string Lookup(const NamedCode (&table)[N], DWORD value, bool hex) {
    for (const NamedCode& entry : table) {
        if (entry.value == value) return entry.name;
    }
    char text[16];
    std::snprintf(text, sizeof text, hex ? "0x%08X" : "%u", value);
    return text;
}

}  // namespace

std::string NtStatusName(NTSTATUS status) {
    return Lookup(kNtStatusNames, static_cast<DWORD>(status), true);
}
std::string HResultName(HRESULT hr) {
    return Lookup(kHResultNames, static_cast<DWORD>(hr), true);
}
std::string Win32ErrorName(DWORD error) {
    return Lookup(kWin32Names, error, false);
}

}  // namespace platform

DWORD RtlNtStatusToDosError(NTSTATUS status) {
    struct Mapping {
        NTSTATUS status;
        DWORD error;
    };
    // Several statuses share one error, such as STATUS_NOT_IMPLEMENTED and
    // STATUS_INVALID_DEVICE_REQUEST both giving ERROR_INVALID_FUNCTION, so the mapping cannot be
    // inverted.
    static constexpr Mapping kMappings[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_PENDING, ERROR_IO_PENDING},
        {STATUS_TIMEOUT, ERROR_WAIT_TIMEOUT},
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
        {STATUS_NO_MORE_ENTRIES, ERROR_NO_MORE_ITEMS},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
        {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
        {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_DEVICE_DOES_NOT_EXIST, ERROR_DEV_NOT_EXIST},
        {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
        {STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED},
        {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
        {STATUS_NO_MATCH, ERROR_NO_MATCH},
        {STATUS_INVALID_BUFFER_SIZE, ERROR_INVALID_USER_BUFFER},
    };
    for (const Mapping& mapping : kMappings) {
        if (mapping.status == status) return mapping.error;
    }
    // Any status not in the table, such as STATUS_CANNOT_DELETE, gives ERROR_MR_MID_NOT_FOUND
    // (317).
    return ERROR_MR_MID_NOT_FOUND;
}
