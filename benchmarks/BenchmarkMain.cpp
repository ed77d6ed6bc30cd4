#include "../tests/TemporaryHome.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <iostream>

namespace
{
    /** Passes every result on to the usual console output and remembers whether a
        benchmark reported an error, so that the program can fail: the library
        itself ends with success whatever its benchmarks reported. */
    class FailureRecordingReporter : public benchmark::ConsoleReporter
    {
    public:
        void ReportRuns (const std::vector<Run>& runs) override
        {
            for (const auto& run : runs)
            {
                if (run.error_occurred)
                {
                    failed.push_back (run.benchmark_name() + ": " + run.error_message);
                }
            }

            benchmark::ConsoleReporter::ReportRuns (runs);
        }

        std::vector<std::string> failed;
    };

    // A benchmark that always fails, for the CTest entry which checks that a
    // failing benchmark fails the program. Registered only when asked for.
    void BM_PlantedFailure (benchmark::State& state)
    {
        for (auto _ : state)
        {
            state.SkipWithError ("planted failure");
            break;
        }
    }

    [[maybe_unused]] const bool plantedFailureRegistered = []
    {
        if (std::getenv ("KIVJOTLING_BENCHMARK_PLANT_FAILURE") != nullptr)
            benchmark::RegisterBenchmark ("BM_PlantedFailure", BM_PlantedFailure);

        return true;
    }();
}

int main (int argc, char** argv)
{
    // Benchmarks write files: keep them out of the real home folder.
    const auto home = useTemporaryHome ("kivjotling-bench");

    // JUCE installs its X error handlers only in what it takes for a standalone
    // app, that is when createInstance is set. Without them, a window put on a
    // bare X server (no window manager) dies on the first harmless X error. The
    // function makes no application object; JUCE never calls it here.
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    FailureRecordingReporter reporter;
    const auto numRun = benchmark::RunSpecifiedBenchmarks (&reporter);
    benchmark::Shutdown();

    if (home != juce::File())
        home.deleteRecursively();

    for (const auto& failure : reporter.failed)
        std::cerr << "FAILED " << failure << std::endl;

    if (numRun == 0)
        std::cerr << "FAILED no benchmark ran" << std::endl;

    return (reporter.failed.empty() && numRun > 0) ? 0 : 1;
}
