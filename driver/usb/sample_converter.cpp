#include "driver/usb/sample_converter.h"

#include <bit>
#include <cstddef>
#include <cstring>

// Each routine moves whole words: 16 <-> 32 is one word per sample, which the
// compiler turns into vector code (the buffers are declared not to overlap, so it
// needs no run-time check); the 24-bit routines work on groups of four samples
// (three words on the 24-bit side), so no sample is assembled byte by byte. Samples
// are taken apart with shifts, so the word layout must be little-endian, as the
// sample layout is.
static_assert(std::endian::native == std::endian::little);

namespace {

// Loads and stores without alignment: ring slots and host buffers are byte streams.
inline ULONG Load32(const UCHAR* p) {
    ULONG value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

inline USHORT Load16(const UCHAR* p) {
    USHORT value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

inline void Store32(UCHAR* p, ULONG value) {
    std::memcpy(p, &value, sizeof(value));
}

inline void Store16(UCHAR* p, USHORT value) {
    std::memcpy(p, &value, sizeof(value));
}

// The leading part of a run whose length is a multiple of 16 samples: the compiler
// vectorises a loop over it without a scalar epilogue of its own, even at the
// cheapest cost model; the few samples left follow one by one.
inline std::size_t Bulk(ULONG samples) {
    return samples & ~std::size_t{15};
}

void Convert16To32(void* __restrict destination, const void* __restrict source, ULONG samples) {
    UCHAR* __restrict out = static_cast<UCHAR*>(destination);
    const UCHAR* __restrict in = static_cast<const UCHAR*>(source);
    const std::size_t bulk = Bulk(samples);
    for (std::size_t i = 0; i < bulk; ++i) {
        Store32(out + 4 * i, static_cast<ULONG>(Load16(in + 2 * i)) << 16);
    }
    for (std::size_t i = bulk; i < samples; ++i) {
        Store32(out + 4 * i, static_cast<ULONG>(Load16(in + 2 * i)) << 16);
    }
}

void Convert32To16(void* __restrict destination, const void* __restrict source, ULONG samples) {
    UCHAR* __restrict out = static_cast<UCHAR*>(destination);
    const UCHAR* __restrict in = static_cast<const UCHAR*>(source);
    const std::size_t bulk = Bulk(samples);
    for (std::size_t i = 0; i < bulk; ++i) {
        Store16(out + 2 * i, static_cast<USHORT>(Load32(in + 4 * i) >> 16));
    }
    for (std::size_t i = bulk; i < samples; ++i) {
        Store16(out + 2 * i, static_cast<USHORT>(Load32(in + 4 * i) >> 16));
    }
}

// In a group of four 24-bit samples held in words a, b, c (bytes a0..a3, b0..b3,
// c0..c3), the samples are a0a1a2, a3b0b1, b2b3c0 and c1c2c3.

void Convert24To32(void* __restrict destination, const void* __restrict source, ULONG samples) {
    UCHAR* __restrict out = static_cast<UCHAR*>(destination);
    const UCHAR* __restrict in = static_cast<const UCHAR*>(source);
    const std::size_t groups = samples / 4;
    for (std::size_t g = 0; g < groups; ++g) {
        const UCHAR* p = in + 12 * g;
        UCHAR* q = out + 16 * g;
        const ULONG a = Load32(p);
        const ULONG b = Load32(p + 4);
        const ULONG c = Load32(p + 8);
        Store32(q, a << 8);
        Store32(q + 4, ((a >> 16) & 0x0000FF00u) | (b << 16));
        Store32(q + 8, ((b >> 8) & 0x00FFFF00u) | (c << 24));
        Store32(q + 12, c & 0xFFFFFF00u);
    }
    for (std::size_t i = 4 * groups; i < samples; ++i) {
        out[4 * i] = 0;
        out[4 * i + 1] = in[3 * i];
        out[4 * i + 2] = in[3 * i + 1];
        out[4 * i + 3] = in[3 * i + 2];
    }
}

void Convert24To16(void* __restrict destination, const void* __restrict source, ULONG samples) {
    UCHAR* __restrict out = static_cast<UCHAR*>(destination);
    const UCHAR* __restrict in = static_cast<const UCHAR*>(source);
    const std::size_t groups = samples / 4;
    for (std::size_t g = 0; g < groups; ++g) {
        const UCHAR* p = in + 12 * g;
        UCHAR* q = out + 8 * g;
        const ULONG a = Load32(p);
        const ULONG b = Load32(p + 4);
        const ULONG c = Load32(p + 8);
        // Keeps a1a2, b0b1, b3c0, c2c3.
        Store32(q, ((a >> 8) & 0x0000FFFFu) | (b << 16));
        Store32(q + 4, (b >> 24) | ((c & 0x000000FFu) << 8) | (c & 0xFFFF0000u));
    }
    for (std::size_t i = 4 * groups; i < samples; ++i) {
        out[2 * i] = in[3 * i + 1];
        out[2 * i + 1] = in[3 * i + 2];
    }
}

void Convert16To24(void* __restrict destination, const void* __restrict source, ULONG samples) {
    UCHAR* __restrict out = static_cast<UCHAR*>(destination);
    const UCHAR* __restrict in = static_cast<const UCHAR*>(source);
    const std::size_t groups = samples / 4;
    for (std::size_t g = 0; g < groups; ++g) {
        const UCHAR* p = in + 8 * g;
        UCHAR* q = out + 12 * g;
        const ULONG a = Load32(p);  // a0a1 a2a3: the first two samples
        const ULONG b = Load32(p + 4);
        // Gives 00 a0 a1 00 | a2 a3 00 b0 | b1 00 b2 b3.
        Store32(q, (a & 0x0000FFFFu) << 8);
        Store32(q + 4, (a >> 16) | (b << 24));
        Store32(q + 8, ((b >> 8) & 0x000000FFu) | (b & 0xFFFF0000u));
    }
    for (std::size_t i = 4 * groups; i < samples; ++i) {
        out[3 * i] = 0;
        out[3 * i + 1] = in[2 * i];
        out[3 * i + 2] = in[2 * i + 1];
    }
}

void Convert32To24(void* __restrict destination, const void* __restrict source, ULONG samples) {
    UCHAR* __restrict out = static_cast<UCHAR*>(destination);
    const UCHAR* __restrict in = static_cast<const UCHAR*>(source);
    const std::size_t groups = samples / 4;
    for (std::size_t g = 0; g < groups; ++g) {
        const UCHAR* p = in + 16 * g;
        UCHAR* q = out + 12 * g;
        // The top three bytes of each sample, low-aligned.
        const ULONG a = Load32(p) >> 8;
        const ULONG b = Load32(p + 4) >> 8;
        const ULONG c = Load32(p + 8) >> 8;
        const ULONG d = Load32(p + 12) >> 8;
        Store32(q, a | (b << 24));
        Store32(q + 4, (b >> 8) | (c << 16));
        Store32(q + 8, (c >> 16) | (d << 8));
    }
    for (std::size_t i = 4 * groups; i < samples; ++i) {
        out[3 * i] = in[4 * i + 1];
        out[3 * i + 1] = in[4 * i + 2];
        out[3 * i + 2] = in[4 * i + 3];
    }
}

}  // namespace

namespace {

struct ConverterEntry {
    ULONG sourceBits;
    ULONG destinationBits;
    SampleConverter routine;
};

constexpr ConverterEntry kConverters[] = {
    {16, 24, Convert16To24}, {16, 32, Convert16To32}, {24, 16, Convert24To16},
    {24, 32, Convert24To32}, {32, 16, Convert32To16}, {32, 24, Convert32To24},
};

}  // namespace

SampleConverter SelectConverter(ULONG sourceBits, ULONG destinationBits) {
    for (const ConverterEntry& entry : kConverters) {
        if (entry.sourceBits == sourceBits && entry.destinationBits == destinationBits) {
            return entry.routine;
        }
    }
    return nullptr;
}
