// A FIFO of transfers with its own spin lock and count: the free and ready
// lists of an endpoint engine. Transfers go in at the head and come out at the tail.
// A list's lock is never held with another list's; the fill takes the free and ready
// lists' locks inside the ring lock, so no list lock is held while taking the ring's.
#pragma once

#include "driver/usb/iso_transfer.h"
#include "platform/kernel/lock_guard.h"
#include "platform/kernel/ntddk.h"

class TransferList {
  public:
    TransferList() {
        InitializeListHead(&head_);
        KeInitializeSpinLock(&lock_);
    }
    TransferList(const TransferList&) = delete;
    TransferList& operator=(const TransferList&) = delete;

    // Any IRQL up to DISPATCH_LEVEL.
    void Append(IsoTransfer* transfer) {
        platform::AnyIrqlSpinLockGuard guard(&lock_);
        InsertHeadList(&head_, &transfer->link);
        transfer->list = this;
        ++count_;
    }

    // Puts `transfer` back as the oldest, first to come out. Any IRQL up to
    // DISPATCH_LEVEL.
    void PutBackOldest(IsoTransfer* transfer) {
        platform::AnyIrqlSpinLockGuard guard(&lock_);
        InsertTailList(&head_, &transfer->link);
        transfer->list = this;
        ++count_;
    }

    // The oldest transfer, or null; `more` (when given) tells whether others remain.
    // Any IRQL up to DISPATCH_LEVEL.
    IsoTransfer* TakeOldest(bool* more = nullptr) {
        platform::AnyIrqlSpinLockGuard guard(&lock_);
        IsoTransfer* transfer = nullptr;
        if (!IsListEmpty(&head_)) {
            transfer = CONTAINING_RECORD(RemoveTailList(&head_), IsoTransfer, link);
            transfer->list = nullptr;
            --count_;
        }
        if (more != nullptr) *more = count_ != 0;
        return transfer;
    }

    // The newest transfer, or null. Any IRQL up to DISPATCH_LEVEL.
    IsoTransfer* TakeNewest() {
        platform::AnyIrqlSpinLockGuard guard(&lock_);
        if (IsListEmpty(&head_)) return nullptr;
        auto* transfer = CONTAINING_RECORD(RemoveHeadList(&head_), IsoTransfer, link);
        transfer->list = nullptr;
        --count_;
        return transfer;
    }

    bool IsEmpty() const { return count_ == 0; }

  private:
    LIST_ENTRY head_;
    ULONG count_ = 0;  // changed under the lock
    KSPIN_LOCK lock_;
};
