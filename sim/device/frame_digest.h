// A running fingerprint of a stream of frames: how many, and a 64-bit hash of their
// bytes in order. Two streams with the same digest are, for testing purposes, the same
// bytes: a dropped, repeated, reordered or altered frame changes the hash. Lets an hour
// of audio be compared with its source without keeping it.
//
// The hash is of the bytes alone, not of how they were handed in: a run of frames at
// once and the same frames one by one give the same digest, so each side adds its
// frames in whatever runs it has them (a FIFO's contiguous stretch, a chunk of source).
#pragma once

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
    // The hash of every byte so far; a last partial word counts as zero-padded.
    std::uint64_t Hash() const { return pendingBytes_ == 0 ? hash_ : Mix(hash_, pending_); }
    bool operator==(const FrameDigest& other) const {
        return frames_ == other.frames_ && Hash() == other.Hash();
    }

  private:
    static constexpr std::uint64_t kPrime = 0x100000001B3ull;  // the 64-bit FNV prime

    // Each little-endian word of the stream is stirred in with a multiply and a shift:
    // cheap, and order-sensitive across words. (The host is little-endian, so a copy
    // into a word reads it that way.)
    static std::uint64_t Mix(std::uint64_t hash, std::uint64_t word) {
        hash = (hash ^ word) * kPrime;
        return hash ^ (hash >> 29);
    }

    void AddBytes(const std::uint8_t* p, std::size_t n) {
        // First complete the word a previous run left open.
        while (pendingBytes_ != 0 && n != 0) {
            pending_ |= std::uint64_t{*p++} << (8 * pendingBytes_);
            --n;
            if (++pendingBytes_ == sizeof(std::uint64_t)) {
                hash_ = Mix(hash_, pending_);
                pending_ = 0;
                pendingBytes_ = 0;
            }
        }
        std::uint64_t hash = hash_;
        for (; n >= sizeof(std::uint64_t); n -= sizeof(std::uint64_t), p += sizeof(std::uint64_t)) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof(word));
            hash = Mix(hash, word);
        }
        hash_ = hash;
        if (n != 0) {
            std::memcpy(&pending_, p, n);  // the bytes above n stay zero
            pendingBytes_ = static_cast<unsigned>(n);
        }
    }

    std::uint64_t frames_ = 0;
    std::uint64_t hash_ = 0xCBF29CE484222325ull;  // FNV offset basis
    std::uint64_t pending_ = 0;                   // the open word's bytes, low first
    unsigned pendingBytes_ = 0;
};

}  // namespace sim
