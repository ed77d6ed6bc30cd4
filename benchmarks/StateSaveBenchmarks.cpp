#include "BenchmarkSupport.h"
#include "state/NoteStateCodec.h"
#include "PluginProcessor.h"

using BenchmarkSupport::RatioTimer;

// getStateInformation runs on the host's threads, often (some hosts save a
// state for every undo point). Beside the state it keeps the names of the
// note's pictures for the picture record; that must cost next to nothing. The
// reference is the state alone: the note copied and written by the codec.
static void BM_GetStateInformation_NoteWithPictures (benchmark::State& state)
{
    const auto numPictures = (int) state.range (0);

    KivJotlingAudioProcessor processor;
    {
        const juce::ScopedLock sl (processor.noteLock);
        processor.blocks.clear();

        for (int i = 0; i < numPictures; ++i)
        {
            processor.blocks.add ({ false, "A paragraph of the note about take " + juce::String (i) + ", with a few words more." });
            processor.blocks.add ({ true, "Jotling Pic/picture " + juce::String (i) + ".png" });
        }
    }

    // The first save hands the names over; every later one finds them known.
    juce::MemoryBlock first;
    processor.getStateInformation (first);

    RatioTimer timer;

    for (auto _ : state)
    {
        juce::MemoryBlock saved, reference;
        timer.timeCase (state, [&] { processor.getStateInformation (saved); });
        timer.timeReference ([&] { NoteStateCodec::write (processor.copyNote(), reference); });
        benchmark::DoNotOptimize (saved.getData());
        benchmark::DoNotOptimize (reference.getData());
    }

    timer.report (state);
}
BENCHMARK (BM_GetStateInformation_NoteWithPictures)->Arg (1)->Arg (16)->Arg (128)->UseManualTime()->Unit (benchmark::kMicrosecond);
