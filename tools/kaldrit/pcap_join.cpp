/*
 * Joins several little-endian usbmon pcap captures into one. Each capture is copied, then walked
 * record by record: its time is moved on by the latest time of the captures before it, and the
 * 8-byte URB id that opens its data is raised by the capture's index times 2^48. Only the first
 * capture's file header is written; the others are written from their first record on. A capture
 * that fails a check stops the join, but the captures before it are already in `out`.
 */
#include "tools/kaldrit/pcap_join.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kaldrit {
namespace {

// A record header holds seconds at offset 0, microseconds at 4 and the captured length at 8.
constexpr std::size_t kFileHeaderBytes = 24;
constexpr std::size_t kRecordHeaderBytes = 16;
constexpr std::uint32_t kPcapMagic = 0xA1B2C3D4;  // microsecond times, little-endian here
constexpr std::uint64_t kMicrosPerSecond = 1'000'000;
// Each capture's URB ids are raised by its index times this: the host controller counts
// its ids from 1 and no run comes near 2^48 transfers.
constexpr std::uint64_t kIdRange = std::uint64_t{1} << 48;

// Reads four bytes in host order; each caller has first checked that they lie inside `bytes`.
std::uint32_t U32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

void PutU32(std::string& bytes, std::size_t at, std::uint32_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

}  // namespace

bool JoinCaptures(std::span<const std::string> captures, std::ostream& out) {
    std::uint64_t lastMicros = 0;  // the last record's time so far
    for (std::size_t index = 0; index < captures.size(); ++index) {
        // A copy, so that the times and ids can be rewritten in place without touching the
        // caller's capture.
        std::string capture = captures[index];
        if (capture.size() < kFileHeaderBytes || U32(capture, 0) != kPcapMagic) return false;
        if (index == 0) out.write(capture.data(), kFileHeaderBytes);
        const std::uint64_t shift = index == 0 ? 0 : lastMicros;
        std::size_t at = kFileHeaderBytes;
        while (at < capture.size()) {
            if (capture.size() - at < kRecordHeaderBytes) return false;
            const std::uint32_t length = U32(capture, at + 8);
            const std::size_t data = at + kRecordHeaderBytes;
            // The record must fit in what is left and hold at least the 8-byte URB id.
            if (capture.size() - data < length || length < sizeof(std::uint64_t)) return false;
            // Second capture with shift 5'000'000 µs: a record at 2 s 500000 µs gives 7'500'000,
            // written back as 7 s and 500000 µs.
            const std::uint64_t micros =
                U32(capture, at) * kMicrosPerSecond + U32(capture, at + 4) + shift;
            PutU32(capture, at, static_cast<std::uint32_t>(micros / kMicrosPerSecond));
            PutU32(capture, at + 4, static_cast<std::uint32_t>(micros % kMicrosPerSecond));
            lastMicros = std::max(lastMicros, micros);
            std::uint64_t id = 0;
            std::memcpy(&id, capture.data() + data, sizeof id);
            // Capture 2's id 5 becomes 5 + 2·2^48, clear of capture 1's ids, which are below
            // 2·2^48.
            id += index * kIdRange;
            std::memcpy(capture.data() + data, &id, sizeof id);
            at = data + length;
        }
        out.write(capture.data() + kFileHeaderBytes,
                  static_cast<std::streamsize>(capture.size() - kFileHeaderBytes));
    }
    // False when any write into `out` failed.
    return static_cast<bool>(out);
}

}  // namespace kaldrit
