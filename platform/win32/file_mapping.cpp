/*
 * Implements paging-file sections as objects that the object manager lists under
 * "\BaseNamedObjects\" when they are named. CreateFileMappingA gives a new handle to a section
 * already listed under the name, or else allocates a zeroed SectionObject, lists it, inserts it in
 * the caller's handle table and calls Dereference on it once the handle holds it. MapViewOfFile
 * checks the range and write access against the section, then records the view's address in the
 * process's MappedViews together with a reference to the section. UnmapViewOfFile erases that
 * entry. A view is the section's own memory plus the offset, so views of one section, in any
 * process, see the same bytes.
 */
#include "platform/win32/file_mapping.h"

#include <memory>
#include <string>

#include "platform/core/utf16.h"
#include "platform/object/object_manager.h"
#include "platform/object/process.h"
#include "platform/win32/last_error.h"

namespace platform {
namespace {

// PathOf prefixes every name with this, so "Shared" is looked up as u"\\BaseNamedObjects\\Shared".
constexpr char16_t kNamedObjects[] = u"\\BaseNamedObjects\\";

// A section backed by the paging file: zeroed memory of a fixed size that every view
// of every process shares.
class SectionObject final : public Object {
  public:
    // The trailing () value-initializes the array, which is what zeroes a new section;
    // CreateFileMappingA never passes a size of 0 or more than 1 << 30.
    SectionObject(std::size_t bytes, bool writable, std::u16string path)
        : bytes_(bytes),
          memory_(new std::byte[bytes]()),
          writable_(writable),
          path_(std::move(path)) {}
    const char* TypeName() const override { return "Section"; }

    std::size_t Bytes() const { return bytes_; }
    std::byte* Memory() const { return memory_.get(); }
    bool Writable() const { return writable_; }

  protected:
    // The name goes with the last handle, as on Windows; views keep the memory.
    void OnLastHandleClosed() override {
        // An unnamed section has an empty path and has no name entry to remove.
        if (!path_.empty()) ObjectManager::Current().Remove(path_);
    }

  private:
    std::size_t bytes_;
    // Freed only with the section itself, which each view's Ref in MappedViews keeps alive after
    // the handles are gone.
    std::unique_ptr<std::byte[]> memory_;
    bool writable_;
    std::u16string path_;
};

// The caller's name is UTF-8 and the namespace is UTF-16.
std::u16string PathOf(LPCSTR name) {
    return kNamedObjects + Utf8ToUtf16(name);
}

// What a view access asks of the section's protection and of the handle.
bool WantsWrite(DWORD desiredAccess) {
    // A copy-on-write view counts as writing. FILE_MAP_ALL_ACCESS (0x000F001F) has bit 0x0002 set
    // and so wants write, while FILE_MAP_READ (0x0004) does not.
    return (desiredAccess & (FILE_MAP_WRITE | FILE_MAP_COPY)) != 0;
}

}  // namespace
}  // namespace platform

using platform::CurrentProcess;
using platform::ObjectManager;
using platform::SectionObject;

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD sizeHigh,
                          DWORD sizeLow, LPCSTR name) {
    if (file != INVALID_HANDLE_VALUE) {
        platform::FailWithError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // sizeHigh 1 with sizeLow 0 gives 1 << 32 bytes, which passes this check but fails the 1 << 30
    // limit below.
    const ULONGLONG bytes = (ULONGLONG{sizeHigh} << 32) | sizeLow;
    // These checks come before the name lookup, so asking for 0 bytes or another protection fails
    // even for a name that exists.
    if (bytes == 0 || (protect != PAGE_READWRITE && protect != PAGE_READONLY)) {
        platform::FailWithError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    platform::HandleTable& handles = CurrentProcess().Handles();
    ObjectManager& objects = ObjectManager::Current();
    const std::u16string path = name != nullptr ? platform::PathOf(name) : std::u16string();
    if (name != nullptr) {
        // For an existing section, the requested size and protection are ignored: the test asks
        // for 4096 bytes of a 64-byte section and gets the 64-byte one.
        if (platform::Object* existing = objects.Find(path)) {
            auto* section = dynamic_cast<SectionObject*>(existing);
            if (section == nullptr) {
                platform::FailWithError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            const HANDLE handle = handles.Insert(*section);
            // The handle is returned with success, yet the last error is set to
            // ERROR_ALREADY_EXISTS, so callers must read it to tell an open from a create.
            SetLastError(ERROR_ALREADY_EXISTS);
            return handle;
        }
    }
    // The simulated pagefile holds what a test asks of it; a size beyond reason fails.
    constexpr ULONGLONG kLargestSection = ULONGLONG{1} << 30;
    // The limit applies only to new sections, because an existing name has already returned above.
    if (bytes > kLargestSection) {
        platform::FailWithError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* section =
        new SectionObject(static_cast<std::size_t>(bytes), protect == PAGE_READWRITE, path);
    // The name is listed before the handle is inserted, so the handle's later close finds
    // OnLastHandleClosed's path registered.
    if (name != nullptr) (void)objects.Insert(path, *section);
    const HANDLE handle = handles.Insert(*section);
    section->Dereference();
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// desiredAccess and inheritance are ignored, so a read-only section opens for any access and
// MapViewOfFile does the protection check.
HANDLE OpenFileMappingA(DWORD, BOOL, LPCSTR name) {
    if (name == nullptr) {
        platform::FailWithError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A missing name and a name held by another kind of object both come back null and both report
    // ERROR_FILE_NOT_FOUND.
    auto* section =
        dynamic_cast<SectionObject*>(ObjectManager::Current().Find(platform::PathOf(name)));
    if (section == nullptr) {
        platform::FailWithError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return CurrentProcess().Handles().Insert(*section);
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes) {
    platform::Process& process = CurrentProcess();
    // A handle to some other object, such as an event, yields null here and ERROR_INVALID_HANDLE.
    auto* section = process.Handles().LookupAs<SectionObject>(mapping);
    if (section == nullptr) {
        platform::FailWithError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const ULONGLONG offset = (ULONGLONG{offsetHigh} << 32) | offsetLow;
    const ULONGLONG size = section->Bytes();
    // With a 16-byte section, offset 8 and bytes 0 give 8; offset 16 gives 0, which the test below
    // then rejects.
    const ULONGLONG wanted = bytes == 0 ? (offset < size ? size - offset : 0) : bytes;
    // The first test makes sure size - offset cannot go below zero. Comparing against size -
    // offset, not offset + wanted, keeps a large `bytes` from wrapping the sum.
    if (offset >= size || wanted > size - offset ||
        (platform::WantsWrite(desiredAccess) && !section->Writable())) {
        platform::FailWithError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::byte* view = section->Memory() + offset;
    // The view's address is the key UnmapViewOfFile later finds, and the Ref keeps the section and
    // its memory alive until that entry is erased.
    process.MappedViews().emplace(view, platform::Ref<platform::Object>(section));
    return view;
}

BOOL UnmapViewOfFile(LPCVOID address) {
    auto& views = CurrentProcess().MappedViews();
    auto it = views.find(address);
    // FailWithError's result is the FALSE returned to the caller.
    if (it == views.end()) return platform::FailWithError(ERROR_INVALID_ADDRESS);
    // Erasing drops the view's reference, which can be the section's last.
    views.erase(it);
    return TRUE;
}
