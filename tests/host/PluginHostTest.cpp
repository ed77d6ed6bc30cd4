// Loads the built plug-in bundles through JUCE's hosting classes and checks
// what every host relies on: the name, the stereo buses, a bit-exact audio
// path, the state round trip through the host API and several live instances.

#include "../TemporaryHome.h"
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <unistd.h>

#if JUCE_LINUX
 #include "XClick.h"
#endif

namespace
{
    enum class Format
    {
        vst3,
        lv2
    };

    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;

    std::unique_ptr<juce::AudioPluginFormat> makeFormat (Format format)
    {
        if (format == Format::vst3)
            return std::make_unique<juce::VST3PluginFormat>();

        return std::make_unique<juce::LV2PluginFormat>();
    }

    juce::String getBundlePath (Format format)
    {
        return format == Format::vst3 ? KIVJOTLING_VST3_BUNDLE : KIVJOTLING_LV2_BUNDLE;
    }

    // Mostly ordinary samples, with the odd denormal, signed zero and huge value
    // that a careless wrapper would flush, clip or convert.
    void fillWithRandomAudio (juce::AudioBuffer<float>& buffer, juce::Random& random)
    {
        static constexpr float oddValues[] = { 1.0e-40f, -1.0e-42f, -0.0f, 3.0e38f, -1.0f, 1.0f };

        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        {
            auto* samples = buffer.getWritePointer (channel);

            for (int i = 0; i < buffer.getNumSamples(); ++i)
                samples[i] = random.nextInt (50) == 0 ? oddValues[random.nextInt ((int) std::size (oddValues))]
                                                      : random.nextFloat() * 2.0f - 1.0f;
        }
    }

    // Runs one block of random audio through the instance; the output must be the
    // input, bit for bit.
    ::testing::AssertionResult passesAudioUnchanged (juce::AudioPluginInstance& instance,
                                                     juce::Random& random,
                                                     int numSamples)
    {
        const auto numChannels = juce::jmax (instance.getTotalNumInputChannels(),
                                             instance.getTotalNumOutputChannels());
        juce::AudioBuffer<float> buffer (numChannels, numSamples);
        fillWithRandomAudio (buffer, random);

        juce::AudioBuffer<float> input;
        input.makeCopyOf (buffer);

        juce::MidiBuffer midi;
        instance.processBlock (buffer, midi);

        for (int channel = 0; channel < numChannels; ++channel)
        {
            if (std::memcmp (buffer.getReadPointer (channel), input.getReadPointer (channel),
                             sizeof (float) * (size_t) numSamples) != 0)
            {
                return ::testing::AssertionFailure() << "channel " << channel << " of a "
                                                     << numSamples << "-sample block changed";
            }
        }

        if (! midi.isEmpty())
            return ::testing::AssertionFailure() << "the plug-in produced MIDI";

        return ::testing::AssertionSuccess();
    }

    juce::MemoryBlock getState (juce::AudioPluginInstance& instance)
    {
        juce::MemoryBlock state;
        instance.getStateInformation (state);
        return state;
    }

    /** Counts the hosted instance's "the plug-in's state changed" notifications:
        what a host marks a project as modified on. */
    struct StateChangeCounter : public juce::AudioProcessorListener
    {
        explicit StateChangeCounter (juce::AudioProcessor& p) : processor (p)  { processor.addListener (this); }
        ~StateChangeCounter() override                                       { processor.removeListener (this); }

        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}

        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
        {
            if (details.nonParameterStateChanged)
                ++count;
        }

        juce::AudioProcessor& processor;
        std::atomic<int> count { 0 };
    };

    /** Runs the host's message loop and the audio callback for a while, as a
        host does: VST3 hands the plug-in's signal over on the message thread,
        LV2 as an event of the next audio block. */
    void runHost (juce::AudioPluginInstance& instance, int milliseconds, const std::function<bool()>& done = {})
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;

        for (auto elapsed = 0; elapsed < milliseconds && ! (done && done()); elapsed += 20)
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
            buffer.clear();
            instance.processBlock (buffer, midi);
        }
    }

    //==============================================================================
    class HostedPluginTest : public ::testing::TestWithParam<Format>
    {
    protected:
        void SetUp() override
        {
            format = makeFormat (GetParam());

            // For LV2 this first tries the path as a plug-in URI, and lilv prints
            // "attempt to map invalid URI" before the bundle is found by its path.
            juce::OwnedArray<juce::PluginDescription> found;
            format->findAllTypesForFile (found, getBundlePath (GetParam()));

            ASSERT_EQ (found.size(), 1) << "bundle: " << getBundlePath (GetParam());
            description = *found.getFirst();
        }

        std::unique_ptr<juce::AudioPluginInstance> createInstance()
        {
            juce::String error;
            auto instance = format->createInstanceFromDescription (description, sampleRate, blockSize, error);

            if (instance != nullptr)
                instance->prepareToPlay (sampleRate, blockSize);
            else
                ADD_FAILURE() << "could not create an instance: " << error;

            return instance;
        }

        std::unique_ptr<juce::AudioPluginFormat> format;
        juce::PluginDescription description;
        juce::Random random { 20240611 };
    };

    TEST_P (HostedPluginTest, DescribesAStereoEffectNamedKivJotling)
    {
        EXPECT_EQ (description.name, "KivJotling");
        EXPECT_FALSE (description.isInstrument);

        auto instance = createInstance();
        ASSERT_NE (instance, nullptr);

        EXPECT_EQ (instance->getName(), "KivJotling");
        EXPECT_EQ (instance->getMainBusNumInputChannels(), 2);
        EXPECT_EQ (instance->getMainBusNumOutputChannels(), 2);
        EXPECT_EQ (instance->getTotalNumInputChannels(), 2);
        EXPECT_EQ (instance->getTotalNumOutputChannels(), 2);
        EXPECT_FALSE (instance->acceptsMidi());
        EXPECT_FALSE (instance->producesMidi());
    }

    TEST_P (HostedPluginTest, PassesRandomAudioThroughBitExact)
    {
        auto instance = createInstance();
        ASSERT_NE (instance, nullptr);

        // Full blocks, then the shorter blocks hosts send around loop points.
        for (const auto numSamples : { blockSize, blockSize, 1, 100, blockSize - 1, blockSize })
            EXPECT_TRUE (passesAudioUnchanged (*instance, random, numSamples));

        instance->releaseResources();
    }

    TEST_P (HostedPluginTest, StateSurvivesGetAndSetThroughTheHostApi)
    {
        auto source = createInstance();
        auto target = createInstance();
        ASSERT_NE (source, nullptr);
        ASSERT_NE (target, nullptr);

        // A new note holds no block until a state is loaded, which gives it
        // its one empty block. Load the source's own state once, so that the
        // state it hands out is the note it holds.
        const auto initialState = getState (*source);
        ASSERT_GT (initialState.getSize(), 0u);
        source->setStateInformation (initialState.getData(), (int) initialState.getSize());

        const auto sourceState = getState (*source);

        // Each instance draws its own identity, so the states differ until one
        // is handed to the other; this keeps the round trip below meaningful.
        ASSERT_NE (getState (*target), sourceState);

        EXPECT_EQ (getState (*source), sourceState) << "getting the state changed it";

        // The source's session is closed before the state comes back: a live
        // instance holding the identity would make the target draw its own.
        source.reset();
        target->setStateInformation (sourceState.getData(), (int) sourceState.getSize());

        EXPECT_EQ (getState (*target), sourceState);

        // A restored instance still passes audio.
        EXPECT_TRUE (passesAudioUnchanged (*target, random, blockSize));
    }

    TEST_P (HostedPluginTest, TwoInstancesCoexist)
    {
        auto first = createInstance();
        auto second = createInstance();
        ASSERT_NE (first, nullptr);
        ASSERT_NE (second, nullptr);

        EXPECT_EQ (first->getName(), "KivJotling");
        EXPECT_EQ (second->getName(), "KivJotling");

        for (int i = 0; i < 4; ++i)
        {
            EXPECT_TRUE (passesAudioUnchanged (*first, random, blockSize));
            EXPECT_TRUE (passesAudioUnchanged (*second, random, blockSize));
        }

        const auto firstState = getState (*first);
        EXPECT_NE (firstState, getState (*second));

        // Removing one instance leaves the other working and its state as it was.
        second.reset();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);

        EXPECT_TRUE (passesAudioUnchanged (*first, random, blockSize));
        EXPECT_EQ (getState (*first), firstState);
    }

    TEST_P (HostedPluginTest, AChangeMadeInThePluginsWindowReachesTheHost)
    {
       #if JUCE_LINUX
        if (! XClick::hasDisplay())
            GTEST_SKIP() << "no X display to open the plug-in's window on";

        XClick::ignoreErrors();

        auto instance = createInstance();
        ASSERT_NE (instance, nullptr);

        StateChangeCounter host (*instance);
        const auto stateBefore = getState (*instance);

        // The host opens the plug-in's window in one of its own.
        std::unique_ptr<juce::AudioProcessorEditor> window (instance->createEditorIfNeeded());
        ASSERT_NE (window, nullptr);
        window->addToDesktop (0);
        window->setVisible (true);

        runHost (*instance, 1500);
        ASSERT_NE (window->getPeer(), nullptr);
        EXPECT_EQ (host.count.load(), 0) << "opening the window is no change";
        EXPECT_EQ (getState (*instance), stateBefore);

        // A click on the mode button "L" (the second of the header's buttons)
        // switches the note to the Local mode, a change of the saved state.
        const auto topWindow = (unsigned long) (juce::pointer_sized_int) window->getPeer()->getNativeHandle();
        ASSERT_TRUE (XClick::clickInDeepestWindow (topWindow, 64, 18)) << "no plug-in window inside the host's";

        runHost (*instance, 5000, [&host] { return host.count.load() > 0; });

        EXPECT_GE (host.count.load(), 1) << "the host did not hear of the change";
        EXPECT_NE (getState (*instance), stateBefore) << "the click changed nothing";

        window.reset();
        runHost (*instance, 100);
       #else
        GTEST_SKIP() << "the click goes through X11";
       #endif
    }

    INSTANTIATE_TEST_SUITE_P (Formats, HostedPluginTest,
                              ::testing::Values (Format::vst3, Format::lv2),
                              [] (const ::testing::TestParamInfo<Format>& info)
                              {
                                  return info.param == Format::vst3 ? "VST3" : "LV2";
                              });
}

int main (int argc, char** argv)
{
    // The plug-in writes into the Documents folder of HOME: keep that out of
    // the real home folder.
    const auto home = useTemporaryHome ("kivjotling-host");

    if (home == juce::File())
        return 1;

    juce::JUCEApplicationBase::createInstance = nullptr;
    ::testing::InitGoogleTest (&argc, argv);

    int result = 0;

    {
        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        result = RUN_ALL_TESTS();
    }

    home.deleteRecursively();
    return result;
}
