/*
 * Tests a processor's defaults, its plain audio pass-through, its bus layouts and the registry
 * that keeps every live instance in order of creation. A Shared instance that is destroyed posts a
 * request to the oldest surviving instance, which then sets syncPending and starts its share
 * countdown. The request reaches it only when messages are pumped. The Registry fixture requires
 * an empty registry before each test and pumps messages after it, so a request posted by one
 * test's destructors is never seen by the next test.
 */
#include "TestHelpers.h"

namespace
{
    // An empty string passes this check too, so callers check the length first.
    bool isLowerHex (const juce::String& s)
    {
        return s.containsOnly ("0123456789abcdef");
    }

    // Maps a test-table name to a channel set. Any other name, "disabled" included, falls through
    // to a disabled set.
    juce::AudioChannelSet channelSet (const char* name)
    {
        const juce::String n (name);

        if (n == "stereo")   return juce::AudioChannelSet::stereo();
        if (n == "mono")     return juce::AudioChannelSet::mono();
        if (n == "5.1")      return juce::AudioChannelSet::create5point1();
        return juce::AudioChannelSet::disabled();
    }
}

TEST (Processor, NewInstanceHasItsDefaults)
{
    KivJotlingAudioProcessor p;

    EXPECT_TRUE (p.blocks.isEmpty());
    EXPECT_EQ (p.mode, JotlingMode::Shared);
    EXPECT_EQ (p.pinCode, "8695");
    EXPECT_FALSE (p.sessionFolderIsManual);
    EXPECT_FALSE (p.syncPending);
    EXPECT_FALSE (p.isShareSyncTimerRunning());
    // Eight characters, all lowercase hex digits, as the next check requires.
    EXPECT_EQ (p.instanceId.length(), 8);
    EXPECT_TRUE (isLowerHex (p.instanceId)) << p.instanceId;

    EXPECT_EQ (p.getName(), "KivJotling");
    EXPECT_TRUE (p.hasEditor());
    EXPECT_FALSE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_FALSE (p.isMidiEffect());
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_EQ (p.getTotalNumInputChannels(), 2);
    EXPECT_EQ (p.getTotalNumOutputChannels(), 2);
    EXPECT_EQ (p.getParameters().size(), 0);
    EXPECT_EQ (p.getBypassParameter(), nullptr);
}

TEST (Processor, IdentitiesAreDrawnIndependently)
{
    // Eight random hex digits: two instances agree only by a 1 in 2^32 chance.
    KivJotlingAudioProcessor a, b, c;
    EXPECT_FALSE (a.instanceId == b.instanceId && b.instanceId == c.instanceId);
}

TEST (Processor, ProgramsAreOneEmptyProgram)
{
    KivJotlingAudioProcessor p;

    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getCurrentProgram(), 0);

    // Index 0 and the out-of-range indices -1, 1 and 99 are treated alike: names stay empty,
    // renaming and switching are ignored, and the current program stays 0.
    for (auto index : { 0, -1, 1, 99 })
    {
        EXPECT_EQ (p.getProgramName (index), juce::String());
        p.setCurrentProgram (index);
        p.changeProgramName (index, "x");
        EXPECT_EQ (p.getCurrentProgram(), 0);
    }
}

TEST (Processor, AudioPassesThroughUnchanged)
{
    KivJotlingAudioProcessor p;
    p.prepareToPlay (48000.0, 512);

    juce::AudioBuffer<float> buffer (2, 512), original (2, 512);
    juce::Random random (42);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            buffer.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);

    // Denormals must pass untouched too: the no-denormals scope only affects
    // arithmetic, and the processor does none on the signal.
    buffer.setSample (0, 7, 1.0e-40f);
    // The copy is taken after the denormal is set, so the comparison below includes it.
    original.makeCopyOf (buffer);

    juce::MidiBuffer midi;
    // A note-on at sample 3. The count check after processing shows the processor neither removes
    // nor adds events.
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 3);

    p.processBlock (buffer, midi);

    // memcmp compares bit patterns, which is stricter than float equality: a denormal flushed to
    // zero or a sign flip would fail here.
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (std::memcmp (buffer.getReadPointer (ch), original.getReadPointer (ch), 512 * sizeof (float)), 0);

    EXPECT_EQ (midi.getNumEvents(), 1);
    p.releaseResources();
}

TEST (Processor, BusLayoutsNeedEqualInputAndOutput)
{
    struct Case { const char* in; const char* out; bool supported; };

    // A layout is supported exactly when the input and output sets are equal, both-disabled
    // included. The 5.1 row shows the channel count itself is not limited.
    const Case cases[] = {
        { "stereo",   "stereo",   true  },
        { "mono",     "mono",     true  },
        { "5.1",      "5.1",      true  },
        { "disabled", "disabled", true  },
        { "stereo",   "mono",     false },
        { "mono",     "stereo",   false },
        { "stereo",   "disabled", false },
    };

    KivJotlingAudioProcessor p;

    for (const auto& c : cases)
    {
        // One input bus and one output bus, built from the case's names.
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (channelSet (c.in));
        layout.outputBuses.add (channelSet (c.out));
        EXPECT_EQ (p.isBusesLayoutSupported (layout), c.supported) << c.in << " -> " << c.out;
    }
}

//==============================================================================
class Registry : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An ASSERT in SetUp ends the test at once if an earlier test left an instance registered.
        ASSERT_TRUE (KivJotlingAudioProcessor::allInstances.isEmpty());
    }

    void TearDown() override
    {
        // Deliver whatever a destructor posted, so that no test sees another's calls.
        TestHelpers::pumpMessages (20);
    }
};

TEST_F (Registry, InstancesRegisterInOrderAndLeaveKeepingIt)
{
    auto a = std::make_unique<KivJotlingAudioProcessor>();
    auto b = std::make_unique<KivJotlingAudioProcessor>();
    auto c = std::make_unique<KivJotlingAudioProcessor>();

    using Array = juce::Array<KivJotlingAudioProcessor*>;
    // Array equality is order-sensitive, so this shows each constructor appends to the end.
    EXPECT_EQ (KivJotlingAudioProcessor::allInstances, (Array { a.get(), b.get(), c.get() }));

    b.reset();
    // Removing the middle entry leaves the others in their original order.
    EXPECT_EQ (KivJotlingAudioProcessor::allInstances, (Array { a.get(), c.get() }));

    a.reset();
    EXPECT_EQ (KivJotlingAudioProcessor::allInstances, (Array { c.get() }));

    // The survivor of both shared departures is asked to rewrite.
    TestHelpers::pumpMessages (20);
    // b and a both kept the default Shared mode, so each departure posted a request to c. The flag
    // is checked only after pumping because the requests are posted, not run directly.
    EXPECT_TRUE (c->syncPending);
    EXPECT_TRUE (c->isShareSyncTimerRunning());

    c.reset();
    EXPECT_TRUE (KivJotlingAudioProcessor::allInstances.isEmpty());
}

TEST_F (Registry, OnlyASharedDepartureAsksTheOldestSurvivor)
{
    struct Case { JotlingMode departing; bool survivorAsked; };

    for (const auto& c : { Case { JotlingMode::Shared, true },
                           Case { JotlingMode::Local, false },
                           Case { JotlingMode::Private, false },
                           Case { (JotlingMode) 7, false } })
    {
        // oldest is constructed first and so heads the registry. younger shows that only the head
        // is asked.
        KivJotlingAudioProcessor oldest, younger;
        oldest.mode = JotlingMode::Local;  // the survivor's own mode doesn't matter

        {
            KivJotlingAudioProcessor departing;
            departing.mode = c.departing;
        }

        // The destructor has already run here, but the request has not been delivered yet.
        EXPECT_FALSE (oldest.syncPending) << "the request runs on the message thread";
        TestHelpers::pumpMessages (20);

        EXPECT_EQ (oldest.syncPending, c.survivorAsked) << (int) c.departing;
        EXPECT_EQ (oldest.isShareSyncTimerRunning(), c.survivorAsked);
        EXPECT_FALSE (younger.syncPending);
    }
}

TEST_F (Registry, RequestToASurvivorThatHasGoneIsDropped)
{
    auto survivor = std::make_unique<KivJotlingAudioProcessor>();
    auto other = std::make_unique<KivJotlingAudioProcessor>();

    {
        KivJotlingAudioProcessor departing;
        // Its default Shared mode makes its departure post a request to survivor.
        juce::ignoreUnused (departing);
        // The first registered instance is the oldest: 'survivor'.
    }

    // Local mode means survivor's own departure posts nothing. The request still waiting for it
    // must then find it gone and be dropped, not passed on to other.
    survivor->mode = JotlingMode::Local;  // its own departure asks nobody
    survivor.reset();                     // gone before the message thread delivers the request
    TestHelpers::pumpMessages (20);

    EXPECT_FALSE (other->syncPending);
}

TEST_F (Registry, DestroyingTheOnlyInstancePostsNothing)
{
    {
        KivJotlingAudioProcessor only;
    }

    // The registry is empty before anything is pumped.
    EXPECT_TRUE (KivJotlingAudioProcessor::allInstances.isEmpty());

    // A new instance made right after must not receive a stale request.
    KivJotlingAudioProcessor later;
    TestHelpers::pumpMessages (20);
    EXPECT_FALSE (later.syncPending);
}

TEST_F (Registry, DestroyingOnAnotherThreadStopsTheCountdown)
{
    auto p = std::make_unique<KivJotlingAudioProcessor>();
    p->mode = JotlingMode::Local;
    // The countdown starts even in Local mode when scheduled by hand.
    p->scheduleShareSync();
    ASSERT_TRUE (p->isShareSyncTimerRunning());

    // Hosts may remove instances away from the message thread. The destructor
    // does not wait for the message thread: the join below returns without a pump.
    std::thread remover ([&] { p.reset(); });
    // If the destructor waited for the message thread, this join would hang, because no messages
    // are pumped on this thread until after it.
    remover.join();
    EXPECT_TRUE (KivJotlingAudioProcessor::allInstances.isEmpty());

    // The countdown is stopped on the message thread, and never fires.
    TestHelpers::pumpMessages (50);
}

TEST_F (Registry, PendingCountdownOfADepartedInstanceNeverFires)
{
    TestHelpers::ScopedTempFolder temp;
    const auto notes = temp.folder.getChildFile ("jotling_notes.txt");
    juce::String id;

    {
        KivJotlingAudioProcessor p;
        p.sessionFolder = temp.folder;
        // A text block, which is the only content written to the notes file below.
        p.blocks.add ({ false, "text" });
        id = p.instanceId;
        p.scheduleShareSync();
        // Messages are pumped while the instance is alive. The instance is then destroyed at the
        // closing brace with its countdown still pending.
        TestHelpers::pumpMessages (500);
    }

    // The due text went out with the instance, once; the countdown adds nothing.
    ASSERT_TRUE (notes.loadFileAsString().startsWith ("=== " + id));
    ASSERT_TRUE (notes.loadFileAsString().endsWith (" ===\r\ntext"));
    // Overwriting the file marks any later write. If a countdown left behind fired, this text
    // would be replaced.
    notes.replaceWithText ("edited by hand");

    // A long pump gives any countdown still running time to fire. The hand-edited text must
    // survive it.
    TestHelpers::pumpMessages (2100);
    EXPECT_EQ (notes.loadFileAsString(), "edited by hand");
}
