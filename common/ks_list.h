// The lists of the KS client classes: doubly linked, first, last and count, each entry
// holding next, previous and its item. Entries come from the current KsHeap, so adding
// can fail; whether a list owns its items is its holder's business (Clear only frees
// the entries).
#pragma once

#include "common/ks_heap.h"

namespace kaldrit {

template <typename T>
class CKsList {
  public:
    struct Entry {
        Entry* next;
        Entry* previous;
        T* item;
    };

    CKsList() = default;
    ~CKsList() { Clear(); }
    CKsList(const CKsList&) = delete;
    CKsList& operator=(const CKsList&) = delete;

    // Appends `item` at the tail; false when the entry could not be allocated.
    [[nodiscard]] bool AddTail(T* item) {
        auto* entry = static_cast<Entry*>(KsAlloc(sizeof(Entry)));
        if (entry == nullptr) return false;
        entry->item = item;
        entry->previous = last_;
        entry->next = nullptr;
        (last_ != nullptr ? last_->next : first_) = entry;
        last_ = entry;
        ++count_;
        return true;
    }

    // Frees the entries from the head; `destroy` (when given) is called on each item.
    template <typename Destroy>
    void Clear(Destroy destroy) {
        while (first_ != nullptr) {
            Entry* entry = first_;
            first_ = entry->next;
            T* item = entry->item;
            KsFree(entry);
            destroy(item);
        }
        last_ = nullptr;
        count_ = 0;
    }
    void Clear() {
        Clear([](T*) {});
    }

    bool IsEmpty() const { return count_ == 0; }
    unsigned Count() const { return count_; }

    class Iterator {
      public:
        explicit Iterator(const Entry* entry) : entry_(entry) {}
        T* operator*() const { return entry_->item; }
        Iterator& operator++() {
            entry_ = entry_->next;
            return *this;
        }
        bool operator==(const Iterator&) const = default;

      private:
        const Entry* entry_;
    };
    Iterator begin() const { return Iterator(first_); }
    Iterator end() const { return Iterator(nullptr); }

  private:
    Entry* first_ = nullptr;
    Entry* last_ = nullptr;
    unsigned count_ = 0;
};

}  // namespace kaldrit
