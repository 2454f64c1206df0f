// The status block as one process maps it: the named mapping's handle and the view.
//
// Opening tries the existing mapping first and creates it (344 bytes in the paging
// file) only when there is none; whoever really created it sets it up. A mapping that
// exists but is smaller than the block cannot be mapped as one: the process then goes
// on without a block, as it does when the mapping or the view cannot be obtained.
//
// The ASIO driver object and the control panel's ASIO page each hold one for their
// life; the view and the handle go, in that order, when it is destroyed.
#pragma once

#include <optional>

#include "asio/status_block_layout.h"
#include "platform/core/types.h"

class CStatusBlockMapping {
  public:
    CStatusBlockMapping() = default;
    ~CStatusBlockMapping();
    CStatusBlockMapping(const CStatusBlockMapping&) = delete;
    CStatusBlockMapping& operator=(const CStatusBlockMapping&) = delete;

    enum class Opened {
        kNone,      // no mapping or no view: run without a block
        kExisting,  // another process had created it
        kCreated,   // this process created it and has set it up: zeroed, with the magic
    };
    // Opens or creates the block and maps it; a second call returns what the first did.
    Opened Open();

    // The mapped block, or null.
    AsioStatusBlock* Block() const { return block_; }

  private:
    HANDLE mapping_ = nullptr;
    AsioStatusBlock* block_ = nullptr;
    Opened opened_ = Opened::kNone;
    bool tried_ = false;
};

// The driver object's construction: opens the block and, when this process created it,
// loads the ASIO settings into it. Gives the stored "SampleRate" when the settings were
// loaded then (the driver's current rate), else nullopt.
std::optional<ULONG> OpenStatusBlockForDriver(CStatusBlockMapping& mapping);

// The control panel's ASIO page: opens the block and loads the settings into it while
// its settings-loaded flag is clear (the defaults when the key cannot be opened).
void OpenStatusBlockForPanel(CStatusBlockMapping& mapping);
