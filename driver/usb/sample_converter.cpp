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

// The vector routines work in blocks of a few samples whose bytes are whole vectors on
// both sides: every load and store of a block stays inside it. A run is whole blocks
// and, when its length is not a multiple of the block, one more block that ends at the
// run's end and overlaps the one before; it writes the overlapped bytes again with the
// same values (the buffers do not overlap, so the source is still intact). Only a run
// shorter than one block goes through the portable routine. Every run thus costs a
// few whole-vector rounds and no byte-by-byte tail.
template <std::size_t In, std::size_t Out, std::size_t Block, typename Round>
__attribute__((always_inline)) inline std::size_t RunWholeBlocks(UCHAR* out, const UCHAR* in,
                                                                 std::size_t samples,
                                                                 const Round& round) {
    std::size_t i = 0;
    for (; i + 2 * Block <= samples; i += 2 * Block) {
        round(out + Out * i, in + In * i);
        round(out + Out * (i + Block), in + In * (i + Block));
    }
    if (i + Block <= samples) {
        round(out + Out * i, in + In * i);
        i += Block;
    }
    return i;
}

template <std::size_t In, std::size_t Out, std::size_t Block, typename Round>
__attribute__((always_inline)) inline void RunBlocks(UCHAR* out, const UCHAR* in,
                                                     std::size_t samples, const Round& round) {
    if (RunWholeBlocks<In, Out, Block>(out, in, samples, round) < samples) {
        const std::size_t last = samples - Block;
        round(out + Out * last, in + In * last);
    }
}

// 16 -> 32: each sample goes into the high half of a zero word (an interleave with
// zero). Eight samples a block; SSE2 only.
struct Widen16To32 {
    __attribute__((always_inline)) void operator()(UCHAR* q, const UCHAR* p) const {
        const __m128i zero = _mm_setzero_si128();
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q), _mm_unpacklo_epi16(zero, x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 16), _mm_unpackhi_epi16(zero, x));
    }
};

void Vector16To32(void* __restrict destination, const void* __restrict source, ULONG samples) {
    UCHAR* out = static_cast<UCHAR*>(destination);
    const UCHAR* in = static_cast<const UCHAR*>(source);
    if (samples < 8) return Convert16To32(out, in, samples);
    RunBlocks<2, 4, 8>(out, in, samples, Widen16To32{});
}

// 32 -> 16: the high halves, shifted down with their sign so that the saturating pack
// keeps them exactly. Eight samples a block; SSE2 only.
struct Narrow32To16 {
    __attribute__((always_inline)) void operator()(UCHAR* q, const UCHAR* p) const {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q),
                         _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16)));
    }
};

void Vector32To16(void* __restrict destination, const void* __restrict source, ULONG samples) {
    UCHAR* out = static_cast<UCHAR*>(destination);
    const UCHAR* in = static_cast<const UCHAR*>(source);
    if (samples < 8) return Convert32To16(out, in, samples);
    RunBlocks<4, 2, 8>(out, in, samples, Narrow32To16{});
}

// The 24-bit routines move a block through byte shuffles. The block's source is read
// as whole vectors at 0, 16, 32 ... bytes (the last one moved back to end with the
// block) and its destination written the same way; each destination vector is the
// union of the shuffles of the source vectors that hold its bytes. A shuffle's control
// says, for each destination byte, which byte of its source vector it is, or (top bit
// set) zero: a byte another source vector gives, or a low byte a widening fills.
template <std::size_t In, std::size_t Out, std::size_t Block>
struct ShufflePlan {
    static constexpr std::size_t kVector = 16;
    static constexpr std::size_t kInBytes = Block * In;
    static constexpr std::size_t kOutBytes = Block * Out;
    static_assert(kInBytes >= kVector && kOutBytes >= kVector);
    static constexpr std::size_t kLoads = (kInBytes + kVector - 1) / kVector;
    static constexpr std::size_t kStores = (kOutBytes + kVector - 1) / kVector;

    static constexpr std::size_t LoadAt(std::size_t load) {
        return std::min(load * kVector, kInBytes - kVector);
    }
    static constexpr std::size_t StoreAt(std::size_t store) {
        return std::min(store * kVector, kOutBytes - kVector);
    }
    // The block's source byte that destination byte `d` of the block is, or -1 for a
    // zero byte: widening puts the sample in the high bytes, narrowing keeps them.
    static constexpr std::ptrdiff_t SourceByte(std::size_t d) {
        const std::ptrdiff_t byte =
            static_cast<std::ptrdiff_t>(d % Out + In) - static_cast<std::ptrdiff_t>(Out);
        return byte < 0 ? -1 : static_cast<std::ptrdiff_t>(d / Out * In) + byte;
    }
    // The first load that holds block source byte `s`.
    static constexpr std::size_t LoadHolding(std::ptrdiff_t s) {
        std::size_t load = 0;
        while (static_cast<std::ptrdiff_t>(LoadAt(load) + kVector) <= s) ++load;
        return load;
    }
    static constexpr std::array<char, kVector> Control(std::size_t load, std::size_t store) {
        std::array<char, kVector> control{};
        for (std::size_t position = 0; position < kVector; ++position) {
            const std::ptrdiff_t s = SourceByte(StoreAt(store) + position);
            const bool here = s >= 0 && LoadHolding(s) == load;
            control[position] =
                here ? static_cast<char>(s - static_cast<std::ptrdiff_t>(LoadAt(load)))
                     : static_cast<char>(0x80);
        }
        return control;
    }
    static constexpr bool Used(std::size_t load, std::size_t store) {
        for (char c : Control(load, store)) {
            if (c != static_cast<char>(0x80)) return true;
        }
        return false;
    }
};

template <std::size_t In, std::size_t Out, std::size_t Block>
struct ShuffleBlock {
    using Plan = ShufflePlan<In, Out, Block>;

    __attribute__((target("ssse3"), always_inline)) ShuffleBlock() {
        for (std::size_t load = 0; load < Plan::kLoads; ++load) {
            for (std::size_t store = 0; store < Plan::kStores; ++store) {
                controls[load][store] = _mm_loadu_si128(
                    reinterpret_cast<const __m128i*>(kControls[load][store].data()));
            }
        }
    }

    __attribute__((target("ssse3"))) void operator()(UCHAR* q, const UCHAR* p) const {
        __m128i x[Plan::kLoads];
#pragma GCC unroll 8
        for (std::size_t load = 0; load < Plan::kLoads; ++load) {
            x[load] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + Plan::LoadAt(load)));
        }
#pragma GCC unroll 8
        for (std::size_t store = 0; store < Plan::kStores; ++store) {
            __m128i y = _mm_setzero_si128();
#pragma GCC unroll 8
            for (std::size_t load = 0; load < Plan::kLoads; ++load) {
                if (kUsed[load][store]) {
                    y = _mm_or_si128(y, _mm_shuffle_epi8(x[load], controls[load][store]));
                }
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q + Plan::StoreAt(store)), y);
        }
    }

    static constexpr auto kControls = [] {
        std::array<std::array<std::array<char, 16>, Plan::kStores>, Plan::kLoads> all{};
        for (std::size_t load = 0; load < Plan::kLoads; ++load) {
            for (std::size_t store = 0; store < Plan::kStores; ++store) {
                all[load][store] = Plan::Control(load, store);
            }
        }
        return all;
    }();
    static constexpr auto kUsed = [] {
        std::array<std::array<bool, Plan::kStores>, Plan::kLoads> all{};
        for (std::size_t load = 0; load < Plan::kLoads; ++load) {
            for (std::size_t store = 0; store < Plan::kStores; ++store) {
                all[load][store] = Plan::Used(load, store);
            }
        }
        return all;
    }();
    __m128i controls[Plan::kLoads][Plan::kStores];
};

// Four samples through one shuffle, read and written as exactly their bytes (8, 12 or
// 16 on either side; 12 take two moves). Runs from four samples on end with such
// groups, so no sample is left to the portable routine.
template <std::size_t In, std::size_t Out>
struct ExactGroup {
    static constexpr std::size_t kSamples = 4;
    static constexpr std::size_t kInBytes = kSamples * In;
    static constexpr std::size_t kOutBytes = kSamples * Out;

    __attribute__((target("ssse3"), always_inline)) ExactGroup()
        : control(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kControl.data()))) {}

    __attribute__((target("ssse3"), always_inline)) static __m128i Load(const UCHAR* p) {
        if constexpr (kInBytes == 16) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        } else if constexpr (kInBytes == 12) {
            return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                      _mm_cvtsi32_si128(static_cast<int>(Load32(p + 8))));
        } else {
            return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        }
    }
    __attribute__((target("ssse3"), always_inline)) static void Store(UCHAR* q, __m128i y) {
        if constexpr (kOutBytes == 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q), y);
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(q), y);
            if constexpr (kOutBytes == 12) {
                Store32(q + 8, static_cast<ULONG>(_mm_cvtsi128_si32(_mm_srli_si128(y, 8))));
            }
        }
    }
    __attribute__((target("ssse3"), always_inline)) void operator()(UCHAR* q,
                                                                    const UCHAR* p) const {
        Store(q, _mm_shuffle_epi8(Load(p), control));
    }

    // The first four samples of a block: bytes the load does not hold are not read.
    static constexpr std::array<char, 16> kControl = ShufflePlan<In, Out, 16>::Control(0, 0);
    __m128i control;
};

// Four samples through one shuffle with a whole vector in and out, where the group is
// 12 bytes on its 24-bit side: the load reads 4 bytes past the group, the store
// writes 4 bytes past it (which the next group writes again). One shuffle and one store
// for four samples, where a block that stays inside itself needs more shuffles.
template <std::size_t In, std::size_t Out>
struct SpillingGroups {
    static_assert(In * 4 <= 16 && Out * 4 <= 16);
    static constexpr std::size_t kSamples = 4;

    __attribute__((target("ssse3"), always_inline)) SpillingGroups()
        : control(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kControl.data()))) {}

    __attribute__((target("ssse3"), always_inline)) void One(UCHAR* q, const UCHAR* p) const {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q), _mm_shuffle_epi8(x, control));
    }

    // Converts the leading groups of the run whose whole-vector load and store stay
    // inside it and gives the samples done.
    __attribute__((target("ssse3"), always_inline)) std::size_t operator()(
        UCHAR* out, const UCHAR* in, std::size_t samples) const {
        const std::size_t inBytes = samples * In;
        const std::size_t outBytes = samples * Out;
        if (inBytes < 16 || outBytes < 16) return 0;
        const std::size_t groups =
            std::min((inBytes - 16) / (kSamples * In), (outBytes - 16) / (kSamples * Out)) + 1;
        constexpr std::size_t kIn = kSamples * In;
        constexpr std::size_t kOut = kSamples * Out;
        std::size_t g = 0;
        for (; g + 4 <= groups; g += 4) {
            One(out + kOut * g, in + kIn * g);
            One(out + kOut * (g + 1), in + kIn * (g + 1));
            One(out + kOut * (g + 2), in + kIn * (g + 2));
            One(out + kOut * (g + 3), in + kIn * (g + 3));
        }
        for (; g < groups; ++g) One(out + kOut * g, in + kIn * g);
        return kSamples * groups;
    }

    static constexpr std::array<char, 16> kControl = ShufflePlan<In, Out, 16>::Control(0, 0);
    __m128i control;
};

// Whole blocks from the start of the run (16 -> 24 takes 16 samples, 32 bytes to 48;
// 24 -> 16 takes 8, 24 bytes to 16: the fewest samples whose bytes are whole vectors on
// one side and fill whole vectors on the other); gives the samples done.
template <std::size_t In, std::size_t Out, std::size_t Block>
struct WholeBlocks {
    __attribute__((target("ssse3"), always_inline)) WholeBlocks() {}

    __attribute__((target("ssse3"), always_inline)) std::size_t operator()(
        UCHAR* out, const UCHAR* in, std::size_t samples) const {
        return RunWholeBlocks<In, Out, Block>(out, in, samples, block);
    }
    ShuffleBlock<In, Out, Block> block;
};

// A 24-bit run: the bulk by `Bulk`, the rest by exact groups of four, the last of them
// ending with the run (it may overlap the group before, writing the same bytes again;
// the buffers do not overlap, so the source is still intact). Runs under four samples
// go through the portable routine.
template <std::size_t In, std::size_t Out, typename Bulk,
          void (*Portable)(void* __restrict, const void* __restrict, ULONG)>
__attribute__((target("ssse3"), flatten)) void Shuffle24(void* __restrict destination,
                                                         const void* __restrict source,
                                                         ULONG samples) {
    UCHAR* out = static_cast<UCHAR*>(destination);
    const UCHAR* in = static_cast<const UCHAR*>(source);
    using Group = ExactGroup<In, Out>;
    if (samples < Group::kSamples) return Portable(out, in, samples);
    const Bulk bulk;
    std::size_t done = bulk(out, in, samples);
    const Group group;
    for (; done + Group::kSamples <= samples; done += Group::kSamples) {
        group(out + Out * done, in + In * done);
    }
    if (done < samples) {
        const std::size_t last = samples - Group::kSamples;
        group(out + Out * last, in + In * last);
    }
}

constexpr ConverterEntry kVectorConverters[] = {
    {16, 24, Shuffle24<2, 3, WholeBlocks<2, 3, 16>, Convert16To24>},
    {16, 32, Vector16To32},
    {24, 16, Shuffle24<3, 2, WholeBlocks<3, 2, 8>, Convert24To16>},
    {24, 32, Shuffle24<3, 4, SpillingGroups<3, 4>, Convert24To32>},
    {32, 16, Vector32To16},
    {32, 24, Shuffle24<4, 3, SpillingGroups<4, 3>, Convert32To24>},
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
