// A running fingerprint of a stream of frames: how many, and a 64-bit hash of their
// bytes in order. Two streams with the same digest are, for testing purposes, the same
// bytes: a dropped, repeated, reordered or altered frame changes the hash. Lets an hour
// of audio be compared with its source without keeping it.
//
// The hash is of the bytes alone, not of how they were handed in: a run of frames at
// once and the same frames one by one give the same digest, so each side adds its
// frames in whatever runs it has them (a FIFO's contiguous stretch, a chunk of source).
//
// The stream is read as little-endian 64-bit words (a last partial word zero-padded),
// dealt round four lanes: word k stirs lane k mod 4. Four chains of multiplies run side
// by side where one chain would wait on each multiply in turn, which is most of the
// cost of digesting a long run; the lanes are folded in order at the end.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace sim {

class FrameDigest {
  public:
    // Adds one frame's bytes.
    void Add(std::span<const std::uint8_t> frame) { AddFrames(frame, 1); }
    // Adds `frames` frames packed in `bytes`.
    void AddFrames(std::span<const std::uint8_t> bytes, std::uint64_t frames) {
        AddBytes(bytes.data(), bytes.size());
        frames_ += frames;
    }

    std::uint64_t Frames() const { return frames_; }
    // The hash of every byte so far.
    std::uint64_t Hash() const {
        // The open block's words go to their lanes as if the stream ended here.
        std::array<std::uint64_t, kLanes> lanes = lanes_;
        for (std::size_t lane = 0; lane * kWordBytes < pendingBytes_; ++lane) {
            std::uint64_t word = 0;  // the bytes past the stream's end stay zero
            std::memcpy(&word, pending_.data() + lane * kWordBytes,
                        std::min(kWordBytes, pendingBytes_ - lane * kWordBytes));
            lanes[lane] = Mix(lanes[lane], word);
        }
        std::uint64_t hash = kOffsetBasis;
        for (std::uint64_t lane : lanes) hash = Mix(hash, lane);
        return hash;
    }
    bool operator==(const FrameDigest& other) const {
        return frames_ == other.frames_ && Hash() == other.Hash();
    }

  private:
    static constexpr std::size_t kLanes = 4;
    static constexpr std::size_t kWordBytes = sizeof(std::uint64_t);
    static constexpr std::size_t kBlockBytes = kLanes * kWordBytes;  // one word per lane
    static constexpr std::uint64_t kPrime = 0x100000001B3ull;        // the 64-bit FNV prime
    static constexpr std::uint64_t kOffsetBasis = 0xCBF29CE484222325ull;

    // Each word is stirred into its lane with a multiply and a shift: cheap, and
    // order-sensitive along the lane. (The host is little-endian, so a copy into a
    // word reads it that way.)
    static std::uint64_t Mix(std::uint64_t hash, std::uint64_t word) {
        hash = (hash ^ word) * kPrime;
        return hash ^ (hash >> 29);
    }

    static std::uint64_t Word(const std::uint8_t* bytes) {
        std::uint64_t word;
        std::memcpy(&word, bytes, sizeof(word));
        return word;
    }

    // The lanes are held in locals across the blocks: kept in the member array, each
    // word's store would have to reach memory before the next block's load of the same
    // lane (the bytes may alias it, as far as the compiler knows), which lengthens
    // every lane's chain of multiplies by a store and a load.
    void MixBlocks(const std::uint8_t* p, std::size_t blocks) {
        static_assert(kLanes == 4, "one local per lane");
        std::uint64_t lane0 = lanes_[0];
        std::uint64_t lane1 = lanes_[1];
        std::uint64_t lane2 = lanes_[2];
        std::uint64_t lane3 = lanes_[3];
        for (; blocks != 0; --blocks, p += kBlockBytes) {
            lane0 = Mix(lane0, Word(p));
            lane1 = Mix(lane1, Word(p + kWordBytes));
            lane2 = Mix(lane2, Word(p + 2 * kWordBytes));
            lane3 = Mix(lane3, Word(p + 3 * kWordBytes));
        }
        lanes_ = {lane0, lane1, lane2, lane3};
    }

    void AddBytes(const std::uint8_t* p, std::size_t n) {
        if (n == 0) return;  // an empty span may have no data pointer at all
        // First complete the block a previous run left open.
        if (pendingBytes_ != 0) {
            const std::size_t take = std::min(n, kBlockBytes - pendingBytes_);
            std::memcpy(pending_.data() + pendingBytes_, p, take);
            pendingBytes_ += take;
            p += take;
            n -= take;
            if (pendingBytes_ < kBlockBytes) return;
            MixBlocks(pending_.data(), 1);
            pendingBytes_ = 0;
        }
        const std::size_t blocks = n / kBlockBytes;
        MixBlocks(p, blocks);
        p += blocks * kBlockBytes;
        n -= blocks * kBlockBytes;
        std::memcpy(pending_.data(), p, n);
        pendingBytes_ = n;
    }

    std::uint64_t frames_ = 0;
    // Each lane starts from its own value, so words moved whole from one lane to
    // another do not cancel out.
    std::array<std::uint64_t, kLanes> lanes_ = {kOffsetBasis, kOffsetBasis ^ 1, kOffsetBasis ^ 2,
                                                kOffsetBasis ^ 3};
    std::array<std::uint8_t, kBlockBytes> pending_{};  // the open block's bytes
    std::size_t pendingBytes_ = 0;
};

}  // namespace sim
