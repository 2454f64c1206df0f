// A benchmark's subject timed beside a memcpy, batch by batch. The machine the
// benchmarks run on is shared: a batch that was interrupted takes many times longer,
// which would spoil a ratio of totals. Each batch of the subject is followed at once by
// a batch of copies, and the figures are medians over the pairs, so an interrupted
// batch spoils one pair and not the result.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace kaldrit_bench {

class SideBySide {
  public:
    using Clock = std::chrono::steady_clock;

    // One batch of the subject and the batch of copies that followed it.
    void Add(Clock::duration subject, Clock::duration copy) {
        if (subject.count() <= 0 || copy.count() <= 0) return;
        subject_.push_back(Nanoseconds(subject));
        copy_.push_back(Nanoseconds(copy));
        ratio_.push_back(Nanoseconds(subject) / Nanoseconds(copy));
    }

    // Sets `<name>_ns` and `memcpy_ns` (median per call, `calls` calls a batch) and
    // `x_memcpy` (the median ratio).
    void Report(benchmark::State& state, const std::string& name, int calls) {
        if (ratio_.empty()) return;
        state.counters[name + "_ns"] = Median(subject_) / calls;
        state.counters["memcpy_ns"] = Median(copy_) / calls;
        state.counters["x_memcpy"] = Median(ratio_);
    }

  private:
    static double Nanoseconds(Clock::duration d) {
        return std::chrono::duration<double, std::nano>(d).count();
    }
    static double Median(std::vector<double>& values) {
        const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
        std::nth_element(values.begin(), middle, values.end());
        return *middle;
    }

    std::vector<double> subject_;
    std::vector<double> copy_;
    std::vector<double> ratio_;
};

}  // namespace kaldrit_bench
