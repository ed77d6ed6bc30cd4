#include "BenchmarkSupport.h"
#include "PluginProcessor.h"
#include "host/SessionPathHelper.h"

#include <cstdlib>

using BenchmarkSupport::RatioTimer;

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

    /** A processor as the wrapper sees it, with a stereo buffer of noise. */
    struct StereoBlocks
    {
        explicit StereoBlocks (juce::AudioProcessor& p)
            : processor (p)
        {
            processor.prepareToPlay (48000.0, blockSize);

            juce::Random random (3);

            for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
                for (int i = 0; i < blockSize; ++i)
                    buffer.setSample (channel, i, random.nextFloat() * 2.0f - 1.0f);
        }

        // Many blocks per measurement: one block takes less than the clock's resolution.
        void process (int numBlocks)
        {
            for (int i = 0; i < numBlocks; ++i)
            {
                benchmark::DoNotOptimize (&processor);
                processor.processBlock (buffer, midi);
                benchmark::ClobberMemory();
            }
        }

        juce::AudioProcessor& processor;
        juce::AudioBuffer<float> buffer { 2, blockSize };
        juce::MidiBuffer midi;
    };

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
        const auto targetSize = BenchmarkSupport::fullOrSmoke<size_t> (10 * 1024 * 1024, 256 * 1024);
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

    /** Switches HOME between two folders, one with the preferences file and one
        without, so that both kinds of constructor can be measured side by side. */
    struct ScopedHome
    {
        explicit ScopedHome (const juce::File& newHome)
            : previous (juce::File::getSpecialLocation (juce::File::userHomeDirectory))
        {
            newHome.getChildFile ("Documents").createDirectory();
            setenv ("HOME", newHome.getFullPathName().toRawUTF8(), 1);
        }

        ~ScopedHome()
        {
            setenv ("HOME", previous.getFullPathName().toRawUTF8(), 1);
        }

        juce::File previous;
    };

    std::unique_ptr<KivJotlingAudioProcessor> constructProcessor (benchmark::State& state, const juce::String& expectedSessionName)
    {
        auto processor = std::make_unique<KivJotlingAudioProcessor>();

        if (processor->sessionName != expectedSessionName)
            state.SkipWithError ("the processor did not find the expected session");

        return processor;
    }
}

//==============================================================================
// The pass-through against a processor that does nothing, on the same buffer:
// the difference is the pass-through's own cost per block.
static void BM_ProcessBlock (benchmark::State& state)
{
    constexpr int blocksPerMeasurement = 1000;

    KivJotlingAudioProcessor processor;
    EmptyProcessor empty;
    StereoBlocks subject (processor), reference (empty);
    RatioTimer timer;

    for (auto _ : state)
    {
        timer.timeCase (state, [&] { subject.process (blocksPerMeasurement); });
        timer.timeReference ([&] { reference.process (blocksPerMeasurement); });
    }

    timer.report (state);
    state.SetItemsProcessed ((int64_t) state.iterations() * blocksPerMeasurement * blockSize);
}
BENCHMARK (BM_ProcessBlock)->UseManualTime()->Unit (benchmark::kMicrosecond);

//==============================================================================
// A first construction with a 10 MB host preferences file, which the session
// detection reads and scans, against one read of that file.
static void BM_Constructor_10MBPreferencesFile (benchmark::State& state)
{
    const ScopedPreferencesFile preferences;
    RatioTimer timer;

    for (auto _ : state)
    {
        // What an earlier instance of the process found is forgotten: this is the first.
        SessionPathHelper::forgetPreferencesScan();

        std::unique_ptr<KivJotlingAudioProcessor> processor;
        timer.timeCase (state, [&] { processor = constructProcessor (state, "Final Mix"); });
        processor.reset();

        juce::MemoryBlock bytes;
        timer.timeReference ([&] { preferences.file.loadFileAsData (bytes); });
    }

    timer.report (state);
    state.SetBytesProcessed ((int64_t) state.iterations() * preferences.file.getSize());
    state.counters["candidates"] = preferences.numCandidates;
}
BENCHMARK (BM_Constructor_10MBPreferencesFile)->UseManualTime()->Unit (benchmark::kMillisecond);

// Every later instance of the process, with the same preferences file, against
// a construction without any preferences file.
static void BM_Constructor_SecondInstance (benchmark::State& state)
{
    const ScopedPreferencesFile preferences;
    const auto homeWithout = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                                 .getNonexistentChildFile ("home-without-preferences", {}, false);

    SessionPathHelper::forgetPreferencesScan();
    auto first = constructProcessor (state, "Final Mix");
    RatioTimer timer;

    for (auto _ : state)
    {
        std::unique_ptr<KivJotlingAudioProcessor> processor;
        timer.timeCase (state, [&] { processor = constructProcessor (state, "Final Mix"); });
        processor.reset();

        {
            const ScopedHome home (homeWithout);
            timer.timeReference ([&] { processor = constructProcessor (state, {}); });
            processor.reset();
        }
    }

    homeWithout.deleteRecursively();
    timer.report (state);
}
BENCHMARK (BM_Constructor_SecondInstance)->UseManualTime()->Unit (benchmark::kMicrosecond);
