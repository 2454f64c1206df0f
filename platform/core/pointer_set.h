// A set of live addresses, for the platform's "is this still an object we handed out?"
// checks: the I/O manager asks it for every IRP and device object a driver passes in,
// several times per transfer on the streaming path.
//
// Open addressing with linear probing in a power-of-two table kept at most half full,
// so a lookup is a multiply, a shift and, nearly always, one or two loads. Removal
// shifts the entries behind the removed one back, so no tombstones build up however
// long a run allocates and frees. The address is the key because the object behind a
// stale pointer may be freed memory: nothing is read through it. No iteration, so
// nothing can depend on address order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

class PointerSet {
  public:
    // Adds `address` (not null); false when it was there already.
    bool Insert(const void* address) {
        if ((size_ + 1) * 2 > slots_.size()) Grow();
        std::size_t slot = Home(address);
        while (slots_[slot] != nullptr) {
            if (slots_[slot] == address) return false;
            slot = (slot + 1) & mask_;
        }
        slots_[slot] = address;
        ++size_;
        return true;
    }

    // Removes `address`; false when it was not there.
    bool Erase(const void* address) {
        if (size_ == 0 || address == nullptr) return false;
        std::size_t slot = Home(address);
        while (slots_[slot] != address) {
            if (slots_[slot] == nullptr) return false;
            slot = (slot + 1) & mask_;
        }
        // Moves back every later entry of the run that the hole would cut off from its
        // home slot, so a lookup still finds it by probing from home.
        std::size_t hole = slot;
        for (std::size_t next = (hole + 1) & mask_; slots_[next] != nullptr;
             next = (next + 1) & mask_) {
            const std::size_t home = Home(slots_[next]);
            // `next` may move into `hole` only if its home is not in (hole, next].
            const bool homeBetween =
                hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
            if (!homeBetween) {
                slots_[hole] = slots_[next];
                hole = next;
            }
        }
        slots_[hole] = nullptr;
        --size_;
        return true;
    }

    bool Contains(const void* address) const {
        if (size_ == 0 || address == nullptr) return false;
        std::size_t slot = Home(address);
        for (;;) {
            const void* held = slots_[slot];
            if (held == address) return true;
            if (held == nullptr) return false;
            slot = (slot + 1) & mask_;
        }
    }

    std::size_t Size() const { return size_; }

  private:
    // Fibonacci hashing: the multiply spreads the address's middle bits (objects are
    // 16-byte aligned, so the low ones say little) over the top bits, which are kept.
    std::size_t Home(const void* address) const {
        const auto bits = reinterpret_cast<std::uintptr_t>(address);
        return static_cast<std::size_t>((static_cast<std::uint64_t>(bits) * kGolden) >> shift_);
    }

    void Grow() {
        std::vector<const void*> old(slots_.size() < kMinSlots ? kMinSlots : slots_.size() * 2);
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        shift_ = 64;
        for (std::size_t n = slots_.size(); n > 1; n >>= 1) --shift_;
        size_ = 0;
        for (const void* address : old) {
            if (address != nullptr) Insert(address);
        }
    }

    static constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
    static constexpr std::size_t kMinSlots = 64;

    std::vector<const void*> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::size_t size_ = 0;
};

}  // namespace platform
