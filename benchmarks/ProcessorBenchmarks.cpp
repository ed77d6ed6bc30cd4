#include <benchmark/benchmark.h>

#include "PluginProcessor.h"
#include "SessionPathHelper.h"

namespace
{
    constexpr int blockSize = 512;

    // A processor that does nothing at all: the floor that the pass-through is
    // measured against, called the same way.
    class EmptyProcessor final : public juce::AudioProcessor
    {
    public:
        EmptyProcessor()
            : AudioProcessor (BusesProperties()
                                  .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                  .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
        {
        }

        const juce::String getName() const override { return "Empty"; }
        void prepareToPlay (double, int) override {}
        void releaseResources() override {}
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
        using juce::AudioProcessor::processBlock;
        double getTailLengthSeconds() const override { return 0.0; }
        bool acceptsMidi() const override { return false; }
        bool producesMidi() const override { return false; }
        juce::AudioProcessorEditor* createEditor() override { return nullptr; }
        bool hasEditor() const override { return false; }
        int getNumPrograms() override { return 1; }
        int getCurrentProgram() override { return 0; }
        void setCurrentProgram (int) override {}
        const juce::String getProgramName (int) override { return {}; }
        void changeProgramName (int, const juce::String&) override {}
        void getStateInformation (juce::MemoryBlock&) override {}
        void setStateInformation (const void*, int) override {}
    };

    template <typename Processor>
    void processStereoBlocks (benchmark::State& state)
    {
        Processor processor;
        processor.prepareToPlay (48000.0, blockSize);

        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::Random random (3);

        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            for (int i = 0; i < blockSize; ++i)
                buffer.setSample (channel, i, random.nextFloat() * 2.0f - 1.0f);

        juce::MidiBuffer midi;

        // A plug-in wrapper knows the processor only through its base class.
        juce::AudioProcessor* asSeenByTheWrapper = &processor;

        for (auto _ : state)
        {
            benchmark::DoNotOptimize (asSeenByTheWrapper);
            asSeenByTheWrapper->processBlock (buffer, midi);
            benchmark::ClobberMemory();
        }

        state.SetItemsProcessed ((int64_t) state.iterations() * blockSize);
    }

    //==============================================================================
    // About 10 MB of host preferences: binary filler with a session path ending in
    // ".ptx" every few hundred bytes. None of them exists except the very last, so
    // the scan tries every candidate and reads the whole file.
    struct Preferences
    {
        juce::MemoryBlock bytes;
        int numCandidates = 0;
    };

    Preferences makePreferences (const juce::File& lastDocument)
    {
        constexpr size_t targetSize = 10 * 1024 * 1024;
        juce::MemoryOutputStream out (targetSize + 1024);
        juce::Random random (11);
        int numCandidates = 0;

        for (; out.getDataSize() < targetSize; ++numCandidates)
        {
            // Filler that never spells ".ptx" by chance, with control bytes that
            // end one candidate's run and start the next.
            for (int i = 64 + random.nextInt (256); --i >= 0;)
                out.writeByte ((char) (random.nextBool() ? random.nextInt (0x20) : 0x30 + random.nextInt (0x40)));

            out.writeByte (0);
            const auto n = numCandidates;

            switch (n % 4)
            {
                case 0:  out << "/Volumes/Audio/Sessions/Song " << n << "/Song " << n << ".ptx"; break;
                case 1:  out << "Audio:Sessions:Song " << n << ":Song " << n << ".ptx"; break;
                case 2:  out << "/Users/engineer/Documents/Pro Tools/Mix " << n << "/Mix " << n << ".ptx"; break;
                default: out << "Sessions/Relative " << n << ".ptx"; break;
            }
        }

        out.writeByte (0);
        out << lastDocument.getFullPathName();
        out.writeByte (0);
        return { out.getMemoryBlock(), numCandidates + 1 };
    }

    // Puts the preferences file in place for one benchmark and removes it again,
    // so that the processors of other benchmarks do not scan it.
    struct ScopedPreferencesFile
    {
        ScopedPreferencesFile()
        {
            const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
            document = home.getChildFile ("Sessions/Final Mix/Final Mix.ptx");
            document.create();

            // Made once: the benchmark library may run this benchmark more than once.
            static const auto preferences = makePreferences (document);
            numCandidates = preferences.numCandidates;

            file = SessionPathHelper::getHostPreferencesFile();
            file.getParentDirectory().createDirectory();
            file.replaceWithData (preferences.bytes.getData(), preferences.bytes.getSize());
        }

        ~ScopedPreferencesFile()
        {
            file.deleteFile();
            document.getParentDirectory().getParentDirectory().deleteRecursively();
        }

        juce::File file, document;
        int numCandidates = 0;
    };

    void constructProcessors (benchmark::State& state, const juce::String& expectedSessionName)
    {
        for (auto _ : state)
        {
            auto processor = std::make_unique<KivJotlingAudioProcessor>();

            state.PauseTiming();

            if (processor->sessionName != expectedSessionName)
            {
                state.SkipWithError ("the processor did not find the expected session");
                break;
            }

            processor.reset();
            state.ResumeTiming();
        }
    }
}

//==============================================================================
// The pass-through against a processor that does nothing, on the same buffer:
// the difference is the pass-through's own cost per block.
static void BM_ProcessBlock_EmptyBaseline (benchmark::State& state)
{
    processStereoBlocks<EmptyProcessor> (state);
}
BENCHMARK (BM_ProcessBlock_EmptyBaseline);

static void BM_ProcessBlock_KivJotling (benchmark::State& state)
{
    processStereoBlocks<KivJotlingAudioProcessor> (state);
}
BENCHMARK (BM_ProcessBlock_KivJotling);

//==============================================================================
// Construction runs the session folder detection, which reads the host's
// preferences file twice (for the folder and for the session name).
static void BM_Constructor_NoPreferencesFile (benchmark::State& state)
{
    constructProcessors (state, {});
}
BENCHMARK (BM_Constructor_NoPreferencesFile)->Unit (benchmark::kMicrosecond);

static void BM_Constructor_10MBPreferencesFile (benchmark::State& state)
{
    const ScopedPreferencesFile preferences;
    constructProcessors (state, "Final Mix");

    state.SetBytesProcessed ((int64_t) state.iterations() * 2 * preferences.file.getSize());
    state.counters["candidates"] = preferences.numCandidates;
}
BENCHMARK (BM_Constructor_10MBPreferencesFile)->Unit (benchmark::kMillisecond);
