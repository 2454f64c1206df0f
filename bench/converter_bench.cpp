// Throughput of the sample converters, which run on every ring write and read at
// DISPATCH_LEVEL, beside a plain copy of the same source bytes (what a ring write
// costs when the widths are equal). The runs are 768 and 76,800 source bytes.
//
// The machine the benchmarks run on is shared, so absolute times drift from run to
// run; the figure that counts is the ratio. Each iteration times a batch of
// conversions and then a batch of copies of the same source bytes, back to back, so
// both see the same load: `x_memcpy` is the converter's time over the copy's (the
// median over the batches). An iteration is one batch; `convert_ns` and `memcpy_ns`
// are per call.
//
// The vector routines may use SSE registers only (a kernel may use those freely at
// DISPATCH_LEVEL on x64), while the library's memcpy uses the widest the processor has.
// `StoreFloor` shows what that alone costs: it writes a converter's destination bytes
// with 16-byte stores and nothing else, beside the same memcpy, so a converter's ratio
// can be read against the least any SSE routine writing those bytes can take.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "bench/side_by_side.h"
#include "driver/usb/sample_converter.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSmallBytes = 768;
constexpr std::size_t kLargeBytes = 76'800;  // a multiple of 2, 3 and 4
// Calls per timed batch: enough that a clock reading is lost in a batch of the
// small runs.
constexpr int kBatch = 64;

template <typename Routine>
Clock::duration TimeBatch(Routine routine, UCHAR* destination) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
        routine();
        benchmark::DoNotOptimize(destination);
        benchmark::ClobberMemory();
    }
    return Clock::now() - start;
}

// `converter` (or, when null, the one selected for the pair) over `sourceBytes`.
void RunConvert(benchmark::State& state, ULONG sourceBits, ULONG destinationBits,
                SampleConverter converter) {
    const std::size_t sourceBytes = static_cast<std::size_t>(state.range(0));
    const ULONG samples = static_cast<ULONG>(sourceBytes / (sourceBits / 8));
    std::vector<UCHAR> source(sourceBytes);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<UCHAR>(i * 29 + 1);
    std::vector<UCHAR> destination(samples * (destinationBits / 8));
    std::vector<UCHAR> copy(sourceBytes);
    kaldrit_bench::SideBySide timings;
    for (auto _ : state) {
        const Clock::duration c = TimeBatch(
            [&] { converter(destination.data(), source.data(), samples); }, destination.data());
        timings.Add(c, TimeBatch([&] { std::memcpy(copy.data(), source.data(), sourceBytes); },
                                 copy.data()));
        state.SetIterationTime(std::chrono::duration<double>(c).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBatch * sourceBytes);
    timings.Report(state, "convert", kBatch);
}

void Convert(benchmark::State& state, ULONG sourceBits, ULONG destinationBits) {
    const SampleConverter converter = SelectConverter(sourceBits, destinationBits);
    if (converter == nullptr) return state.SkipWithError("no converter");
    RunConvert(state, sourceBits, destinationBits, converter);
}

// The routines a processor without the vector instructions runs.
void ConvertPortable(benchmark::State& state, ULONG sourceBits, ULONG destinationBits) {
    const SampleConverter converter = SelectPortableConverter(sourceBits, destinationBits);
    if (converter == nullptr) return state.SkipWithError("no converter");
    RunConvert(state, sourceBits, destinationBits, converter);
}

#if defined(__x86_64__)
// Writes `bytes` (a multiple of 16) with 16-byte stores of one register, four a turn
// so that the loop's own bookkeeping stays out of the way.
void StoreVectors(UCHAR* destination, std::size_t bytes) {
    const __m128i value = _mm_set1_epi8(0x5A);
    std::size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), value);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i + 16), value);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i + 32), value);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i + 48), value);
    }
    for (; i < bytes; i += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), value);
    }
}

void StoreFloor(benchmark::State& state, ULONG sourceBits, ULONG destinationBits) {
    const std::size_t sourceBytes = static_cast<std::size_t>(state.range(0));
    const std::size_t destinationBytes = sourceBytes / (sourceBits / 8) * (destinationBits / 8);
    std::vector<UCHAR> source(sourceBytes, 1);
    std::vector<UCHAR> destination(destinationBytes);
    std::vector<UCHAR> copy(sourceBytes);
    kaldrit_bench::SideBySide timings;
    for (auto _ : state) {
        const Clock::duration c = TimeBatch(
            [&] { StoreVectors(destination.data(), destinationBytes); }, destination.data());
        timings.Add(c, TimeBatch([&] { std::memcpy(copy.data(), source.data(), sourceBytes); },
                                 copy.data()));
        state.SetIterationTime(std::chrono::duration<double>(c).count());
    }
    timings.Report(state, "store", kBatch);
}
#define KALDRIT_STORE_FLOOR(name, from, to)       \
    BENCHMARK_CAPTURE(StoreFloor, name, from, to) \
        ->Arg(kSmallBytes)                        \
        ->Arg(kLargeBytes)                        \
        ->UseManualTime()
#else
#define KALDRIT_STORE_FLOOR(name, from, to) static_assert(true)
#endif

#define KALDRIT_CONVERT(name, from, to)                \
    BENCHMARK_CAPTURE(Convert, name, from, to)         \
        ->Arg(kSmallBytes)                             \
        ->Arg(kLargeBytes)                             \
        ->UseManualTime();                             \
    BENCHMARK_CAPTURE(ConvertPortable, name, from, to) \
        ->Arg(kSmallBytes)                             \
        ->Arg(kLargeBytes)                             \
        ->UseManualTime();                             \
    KALDRIT_STORE_FLOOR(name, from, to)

KALDRIT_CONVERT(16_to_24, 16, 24);
KALDRIT_CONVERT(16_to_32, 16, 32);
KALDRIT_CONVERT(24_to_16, 24, 16);
KALDRIT_CONVERT(24_to_32, 24, 32);
KALDRIT_CONVERT(32_to_16, 32, 16);
KALDRIT_CONVERT(32_to_24, 32, 24);

}  // namespace
