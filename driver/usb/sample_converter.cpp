#include "driver/usb/sample_converter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#define KALDRIT_BYTE_SHUFFLES 1
#include <immintrin.h>
#endif

// Two sets of routines with the same results. The portable ones move whole words: 16
// <-> 32 is one word per sample, which the compiler turns into vector code (the
// buffers are declared not to overlap, so it needs no run-time check); the 24-bit ones
// work on groups of four samples (three words on the 24-bit side), so no sample is
// assembled byte by byte. Samples are taken apart with shifts, so the word layout must
// be little-endian, as the sample layout is.
//
// On x86-64 the vector routines take over: 16 <-> 32 with SSE2 unpacks and packs (every
// x86-64 processor has them), the 24-bit ones with SSSE3 byte shuffles where the
// processor has them (checked once). Only SSE registers are used, never AVX: a
// kernel may use those freely at DISPATCH_LEVEL on x64, without saving extended state.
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

constexpr ConverterEntry kPortableConverters[] = {
    {16, 24, Convert16To24}, {16, 32, Convert16To32}, {24, 16, Convert24To16},
    {24, 32, Convert24To32}, {32, 16, Convert32To16}, {32, 24, Convert32To24},
};

SampleConverter Find(const ConverterEntry (&table)[6], ULONG sourceBits, ULONG destinationBits) {
    for (const ConverterEntry& entry : table) {
        if (entry.sourceBits == sourceBits && entry.destinationBits == destinationBits) {
            return entry.routine;
        }
    }
    return nullptr;
}

#ifdef KALDRIT_BYTE_SHUFFLES

// 16 -> 32: each sample goes into the high half of a zero word (an interleave with
// zero). Eight samples a round.
void Vector16To32(void* __restrict destination, const void* __restrict source, ULONG samples) {
    UCHAR* out = static_cast<UCHAR*>(destination);
    const UCHAR* in = static_cast<const UCHAR*>(source);
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 8 <= samples; i += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_unpacklo_epi16(zero, x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i + 16), _mm_unpackhi_epi16(zero, x));
    }
    Convert16To32(out + 4 * i, in + 2 * i, static_cast<ULONG>(samples - i));
}

// 32 -> 16: the high halves, shifted down with their sign so that the saturating pack
// keeps them exactly. Eight samples a round.
void Vector32To16(void* __restrict destination, const void* __restrict source, ULONG samples) {
    UCHAR* out = static_cast<UCHAR*>(destination);
    const UCHAR* in = static_cast<const UCHAR*>(source);
    std::size_t i = 0;
    for (; i + 8 <= samples; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i),
                         _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16)));
    }
    Convert32To16(out + 2 * i, in + 4 * i, static_cast<ULONG>(samples - i));
}

// The 24-bit routines take four samples at a time through one byte shuffle. Its
// control says, for each destination byte of the four samples, which source byte it
// is (or, with the top bit set, zero): destination byte b of a sample is source byte
// b - (destinationBytes - sourceBytes) of it, zero below the source's width.
template <std::size_t In, std::size_t Out>
constexpr std::array<char, 16> ShuffleControl() {
    std::array<char, 16> control{};
    for (std::size_t position = 0; position < 16; ++position) {
        const std::size_t sample = position / Out;
        const std::size_t byte = position % Out;
        const bool inGroup = sample < 4 && byte + In >= Out;
        control[position] =
            inGroup ? static_cast<char>(sample * In + byte + In - Out) : static_cast<char>(0x80);
    }
    return control;
}

// One round: four samples through the shuffle, whole vectors in and out.
template <std::size_t In, std::size_t Out>
__attribute__((target("ssse3"), always_inline)) inline void ShuffleRound(UCHAR* q, const UCHAR* p,
                                                                         __m128i control) {
    const __m128i x = In == 2 ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))
                              : _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i y = _mm_shuffle_epi8(x, control);
    if constexpr (Out == 2) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(q), y);
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q), y);
    }
}

// Four samples of `In` bytes to four of `Out` bytes per round. The loads and stores
// are whole vectors even where a group is narrower (12 of 16 bytes on a 24-bit side,
// 8 on a 16-bit side: those move 8 bytes), so the rounds stop where the next vector
// would pass either buffer's end and the portable routine finishes the run. A wider
// store's spare bytes land where the next round writes.
template <std::size_t In, std::size_t Out, void (*Portable)(void*, const void*, ULONG)>
__attribute__((target("ssse3"))) void Shuffle24(void* __restrict destination,
                                                const void* __restrict source, ULONG samples) {
    UCHAR* out = static_cast<UCHAR*>(destination);
    const UCHAR* in = static_cast<const UCHAR*>(source);
    constexpr std::array<char, 16> kControl = ShuffleControl<In, Out>();
    const __m128i control = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kControl.data()));
    constexpr std::size_t kLoadBytes = In == 2 ? 8 : 16;
    constexpr std::size_t kStoreBytes = Out == 2 ? 8 : 16;
    // Rounds whose whole-vector load and store stay inside the buffers.
    const std::size_t inBytes = std::size_t{samples} * In;
    const std::size_t outBytes = std::size_t{samples} * Out;
    std::size_t rounds = 0;
    if (inBytes >= kLoadBytes && outBytes >= kStoreBytes) {
        rounds =
            std::min((inBytes - kLoadBytes) / (4 * In), (outBytes - kStoreBytes) / (4 * Out)) + 1;
        rounds = std::min<std::size_t>(rounds, samples / 4);
    }
    // Four rounds a turn keep the loop's own bookkeeping out of the way.
    std::size_t r = 0;
    for (; r + 4 <= rounds; r += 4) {
        ShuffleRound<In, Out>(out + 4 * Out * r, in + 4 * In * r, control);
        ShuffleRound<In, Out>(out + 4 * Out * (r + 1), in + 4 * In * (r + 1), control);
        ShuffleRound<In, Out>(out + 4 * Out * (r + 2), in + 4 * In * (r + 2), control);
        ShuffleRound<In, Out>(out + 4 * Out * (r + 3), in + 4 * In * (r + 3), control);
    }
    for (; r < rounds; ++r) ShuffleRound<In, Out>(out + 4 * Out * r, in + 4 * In * r, control);
    const std::size_t done = 4 * rounds;
    Portable(out + Out * done, in + In * done, static_cast<ULONG>(samples - done));
}

constexpr ConverterEntry kVectorConverters[] = {
    {16, 24, Shuffle24<2, 3, Convert16To24>},
    {16, 32, Vector16To32},
    {24, 16, Shuffle24<3, 2, Convert24To16>},
    {24, 32, Shuffle24<3, 4, Convert24To32>},
    {32, 16, Vector32To16},
    {32, 24, Shuffle24<4, 3, Convert32To24>},
};

// Whether the processor has the byte shuffle; asked once.
bool HasByteShuffle() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return has;
}

#endif

}  // namespace

SampleConverter SelectPortableConverter(ULONG sourceBits, ULONG destinationBits) {
    return Find(kPortableConverters, sourceBits, destinationBits);
}

SampleConverter SelectConverter(ULONG sourceBits, ULONG destinationBits) {
#ifdef KALDRIT_BYTE_SHUFFLES
    const SampleConverter vector = Find(kVectorConverters, sourceBits, destinationBits);
    // 16 <-> 32 needs only SSE2, which every x86-64 processor has.
    const bool wide = sourceBits != 24 && destinationBits != 24;
    if (vector != nullptr && (wide || HasByteShuffle())) return vector;
#endif
    return SelectPortableConverter(sourceBits, destinationBits);
}
