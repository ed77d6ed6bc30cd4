#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

/** What every benchmark of the program shares: the smoke mode, and the timing
    of a case together with its reference. */
namespace BenchmarkSupport
{
    /** True when the environment variable KIVJOTLING_BENCHMARK_SMOKE is set to a
        value other than "0": CTest's smoke run, which only checks that every
        benchmark still runs. The benchmarks then take their smallest sizes. It is
        read while the benchmarks are registered, before main() runs. */
    inline bool isSmokeRun()
    {
        const auto* value = std::getenv ("KIVJOTLING_BENCHMARK_SMOKE");
        return value != nullptr && *value != 0 && std::strcmp (value, "0") != 0;
    }

    /** The value for a full run, or the one for the smoke run. */
    template <typename Type>
    Type fullOrSmoke (Type full, Type smoke)
    {
        return isSmokeRun() ? smoke : full;
    }

    /** Times a case and its reference in the same iterations, one right after the
        other, so that both see the same load on the machine. The benchmark's own
        time is the case's (it must use UseManualTime()); the counters give the
        reference's time and the ratio of the two.

        @code
        RatioTimer timer;
        for (auto _ : state)
        {
            timer.timeReference ([&] { ... });
            timer.timeCase (state, [&] { ... });
        }
        timer.report (state);
        @endcode
    */
    class RatioTimer
    {
    public:
        enum class Clock
        {
            wall,       // time on the clock
            threadCpu   // processor time of the calling thread: leaves out the
                        // waits for the display server, which are not the plug-in's
        };

        explicit RatioTimer (Clock clockToUse = Clock::wall)
            : clock (clockToUse)
        {
        }

        template <typename Function>
        void timeReference (Function&& function)
        {
            const auto seconds = secondsOf (function);
            referenceSeconds += seconds;
            referenceSamples.push_back (seconds);
        }

        /** Runs the case and hands its time to the benchmark as this iteration's time. */
        template <typename Function>
        void timeCase (benchmark::State& state, Function&& function)
        {
            const auto seconds = secondsOf (function);
            caseSeconds += seconds;
            caseSamples.push_back (seconds);
            state.SetIterationTime (seconds);
        }

        /** Adds "ratio" (case / reference, of the totals), and the mean times of
            both in milliseconds as "case_ms" and "reference_ms". With
            medianRatio, "ratio" is the ratio of the median times instead (and the
            ratio of the totals is "mean_ratio"): for cases that wait on the
            display server, where a rare long wait says nothing about the plug-in. */
        void report (benchmark::State& state, bool medianRatio = false) const
        {
            const auto n = (double) std::max<benchmark::IterationCount> (state.iterations(), 1);
            const auto meanRatio = referenceSeconds > 0.0 ? caseSeconds / referenceSeconds : 0.0;

            state.counters["case_ms"] = 1000.0 * caseSeconds / n;
            state.counters["reference_ms"] = 1000.0 * referenceSeconds / n;

            if (medianRatio)
            {
                const auto caseMedian = median (caseSamples);
                const auto referenceMedian = median (referenceSamples);

                state.counters["case_median_ms"] = 1000.0 * caseMedian;
                state.counters["reference_median_ms"] = 1000.0 * referenceMedian;
                state.counters["mean_ratio"] = meanRatio;
                state.counters["ratio"] = referenceMedian > 0.0 ? caseMedian / referenceMedian : 0.0;
            }
            else
            {
                state.counters["ratio"] = meanRatio;
            }
        }

        double getCaseSeconds() const noexcept         { return caseSeconds; }
        double getReferenceSeconds() const noexcept    { return referenceSeconds; }

    private:
        template <typename Function>
        double secondsOf (Function&& function) const
        {
            const auto start = now();
            function();
            return now() - start;
        }

        static double median (std::vector<double> samples)
        {
            if (samples.empty())
                return 0.0;

            const auto middle = samples.begin() + (std::ptrdiff_t) (samples.size() / 2);
            std::nth_element (samples.begin(), middle, samples.end());
            return *middle;
        }

        double now() const
        {
            if (clock == Clock::threadCpu)
            {
                timespec t {};
                clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
                return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
            }

            return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
        }

        Clock clock;

        double caseSeconds = 0.0;
        double referenceSeconds = 0.0;
        std::vector<double> caseSamples, referenceSamples;
    };
}
