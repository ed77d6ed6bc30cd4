#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <unistd.h>

int main (int argc, char** argv)
{
    // Benchmarks write files: keep them out of the real home folder.
    char pattern[] = "/tmp/kivjotling-bench-XXXXXX";

    if (const auto* home = mkdtemp (pattern))
        setenv ("HOME", home, 1);

    juce::JUCEApplicationBase::createInstance = nullptr;
    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    juce::File (juce::String (pattern)).deleteRecursively();
    return 0;
}
