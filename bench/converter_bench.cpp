// Throughput of the sample converters, which run on every ring write and read at
// DISPATCH_LEVEL, beside a plain copy of the same source bytes (what a ring write
// costs when the widths are equal). Bytes processed are source bytes. The runs are
// 1 ms of 384 kHz stereo (768 samples) and 100 ms of it (a playback ring).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "driver/usb/sample_converter.h"

namespace {

constexpr ULONG kOneMillisecond = 384 * 2;
constexpr ULONG kHundredMilliseconds = 100 * kOneMillisecond;

void Convert(benchmark::State& state, ULONG sourceBits, ULONG destinationBits) {
    const SampleConverter converter = SelectConverter(sourceBits, destinationBits);
    if (converter == nullptr) {
        state.SkipWithError("no converter");
        return;
    }
    const ULONG samples = static_cast<ULONG>(state.range(0));
    std::vector<UCHAR> source(samples * (sourceBits / 8));
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<UCHAR>(i * 29 + 1);
    std::vector<UCHAR> destination(samples * (destinationBits / 8));
    for (auto _ : state) {
        converter(destination.data(), source.data(), samples);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * source.size());
}

// The same source bytes as a converter of `sourceBits` samples reads, copied.
void Copy(benchmark::State& state, ULONG sourceBits) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * (sourceBits / 8);
    std::vector<UCHAR> source(bytes, 0x5A);
    std::vector<UCHAR> destination(bytes);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), bytes);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

#define KALDRIT_CONVERT(name, from, to) \
    BENCHMARK_CAPTURE(Convert, name, from, to)->Arg(kOneMillisecond)->Arg(kHundredMilliseconds)
#define KALDRIT_COPY(name, from) \
    BENCHMARK_CAPTURE(Copy, name, from)->Arg(kOneMillisecond)->Arg(kHundredMilliseconds)

KALDRIT_CONVERT(16_to_24, 16, 24);
KALDRIT_CONVERT(16_to_32, 16, 32);
KALDRIT_COPY(memcpy_16, 16);
KALDRIT_CONVERT(24_to_16, 24, 16);
KALDRIT_CONVERT(24_to_32, 24, 32);
KALDRIT_COPY(memcpy_24, 24);
KALDRIT_CONVERT(32_to_16, 32, 16);
KALDRIT_CONVERT(32_to_24, 32, 24);
KALDRIT_COPY(memcpy_32, 32);

}  // namespace
