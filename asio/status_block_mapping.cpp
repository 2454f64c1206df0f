#include "asio/status_block_mapping.h"

#include "asio/asio_settings.h"
#include "asio/status_block.h"
#include "platform/win32/file_mapping.h"
#include "platform/win32/last_error.h"
#include "platform/win32/sync.h"

CStatusBlockMapping::~CStatusBlockMapping() {
    if (block_ != nullptr) UnmapViewOfFile(block_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
}

CStatusBlockMapping::Opened CStatusBlockMapping::Open() {
    if (tried_) return opened_;
    tried_ = true;
    bool created = false;
    mapping_ = OpenFileMappingA(FILE_MAP_WRITE, FALSE, kStatusBlockName);
    if (mapping_ == nullptr) {
        mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      kStatusBlockBytes, kStatusBlockName);
        if (mapping_ == nullptr) return opened_;
        // Another process may have created it since the open failed: then it is theirs,
        // already set up, and zeroing it would wipe their claim and settings.
        created = GetLastError() != ERROR_ALREADY_EXISTS;
    }
    // The block's own size, not the whole section: a section smaller than the block
    // fails here instead of letting a field be read past its end.
    void* view = MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, kStatusBlockBytes);
    if (view == nullptr) {
        CloseHandle(mapping_);
        mapping_ = nullptr;
        return opened_;
    }
    block_ = static_cast<AsioStatusBlock*>(view);
    if (created) InitializeStatusBlock(block_);
    opened_ = created ? Opened::kCreated : Opened::kExisting;
    return opened_;
}

std::optional<ULONG> OpenStatusBlockForDriver(CStatusBlockMapping& mapping) {
    if (mapping.Open() != CStatusBlockMapping::Opened::kCreated) return std::nullopt;
    return LoadAsioSettings(mapping.Block());
}

void OpenStatusBlockForPanel(CStatusBlockMapping& mapping) {
    if (mapping.Open() == CStatusBlockMapping::Opened::kNone) return;
    LoadAsioSettingsForPanel(mapping.Block());
}
