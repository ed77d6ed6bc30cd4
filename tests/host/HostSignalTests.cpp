/*
 * Checks that changes made through the editor reach the host as JUCE non-parameter state-change
 * notifications, held to a rate set by KivJotlingAudioProcessor::hostSignalIntervalMs.
 * HostSignalCounter listens to the processor and records the time of each such notification. The
 * HostSignal fixture waits out the interval between steps and types into the note through the
 * editor's last block. The counter is always attached after open(), so opening the window is never
 * counted. The tests check that each kind of change signals once, that a state load signals
 * nothing, and that fast typing is held back but still signalled after the last key.
 */
#include "ModeTestFixture.h"
#include "gui/SettingsPanel.h"

#include <functional>
#include <thread>
#include <vector>

// The host hears of every change of the note through JUCE's change signal
// (non-parameter state), which the plug-in wrappers pass on as the host's own
// "state changed" call; the host then marks the project as modified.

namespace
{
    /** Listens to the processor as a plug-in wrapper does, counting the signals. */
    struct HostSignalCounter : public juce::AudioProcessorListener
    {
        // Holds a reference to the processor, so the processor must outlive the counter; the
        // fixture's processor does, because the counter is a local in each test.
        explicit HostSignalCounter (juce::AudioProcessor& p) : processor (p)  { processor.addListener (this); }
        ~HostSignalCounter() override                                        { processor.removeListener (this); }

        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}

        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
        {
            // Only non-parameter state changes count; other change details such as latency or
            // program changes pass unrecorded.
            if (details.nonParameterStateChanged)
                times.push_back (juce::Time::getMillisecondCounterHiRes());
        }

        int count() const { return (int) times.size(); }

        juce::AudioProcessor& processor;
        std::vector<double> times;
    };

    struct HostSignal : public ModeTests::ModeFixture
    {
        // Past the interval, the next change is heard at once.
        static void waitOutTheInterval()
        {
            // The extra 100 ms margin lets any pending trailing signal fire, so the next change
            // starts a fresh interval and is signalled at once.
            TestHelpers::pumpMessages (KivJotlingAudioProcessor::hostSignalIntervalMs + 100);
        }

        static void type (KivJotlingAudioProcessorEditor& editor, const juce::String& text)
        {
            // Needs a non-empty block list whose last block is text with an editor; the tests set
            // up such a note before opening.
            auto& textEditor = *editor.blockEditor.noteView.blocks.back().editor;
            // The caret goes to the end first, so the text is appended to what the block already
            // holds.
            textEditor.moveCaretToEnd();
            textEditor.insertTextAtCaret (text);

            // A text editor reports its change through the message loop.
            TestHelpers::pumpMessages (10);
        }
    };
}

TEST_F (HostSignal, EveryChangeOfTheNoteTellsTheHostOnce)
{
    struct Case
    {
        const char* name;
        std::function<void (KivJotlingAudioProcessorEditor&)> change;
        int expectedSignals;
    };

    const auto newFolder = temp.folder.getChildFile ("chosen");
    ASSERT_TRUE (newFolder.createDirectory());

    // Opens the settings panel on every call and returns it, so each PIN case works on a panel
    // that is shown.
    const auto settings = [] (KivJotlingAudioProcessorEditor& editor) -> SettingsPanel&
    {
        editor.showSettingsPanel();
        return *editor.settingsPanel;
    };

    const auto changePin = [&settings] (const char* current, const char* newPin)
    {
        return [&settings, current, newPin] (KivJotlingAudioProcessorEditor& editor)
        {
            auto& panel = settings (editor);
            panel.currentPinEditor.setText (current);
            panel.newPinEditor.setText (newPin);
            panel.changePinClicked();
        };
    };

    // The cases run in order on one editor and build on each other. The delete badge removes the
    // picture dropped just before it. The second Local switch is no change because the first
    // already made it. The refused PIN change gives the old PIN after the accepted change to 1234,
    // which is why the final check still expects 1234.
    const Case cases[] = {
        { "typing", [] (auto& editor) { type (editor, "x"); }, 1 },
        { "a drop", [this] (auto& editor) { editor.filesDropped ({ writePng ("dropped", juce::Colours::red).getFullPathName() }, 0, 0); }, 1 },
        { "the delete badge", [] (auto& editor)
          {
              auto& view = editor.blockEditor.noteView;

              // Presses 10 px in from the right edge and 8 px down on the first picture block. The
              // early return skips the FAIL below.
              for (const auto& block : view.blocks)
                  if (block.isImage)
                      return TestHelpers::pressAt (view, block.bounds.getRight() - 10, block.bounds.getY() + 8);

              FAIL() << "no picture to delete";
          }, 1 },
        { "a mode switch", [] (auto& editor) { editor.setMode (JotlingMode::Local); }, 1 },
        { "the same mode again", [] (auto& editor) { editor.setMode (JotlingMode::Local); }, 0 },
        { "a PIN change", changePin ("4711", "1234"), 1 },
        { "a refused PIN change", changePin ("0000", "5678"), 0 },
        { "a folder change", [newFolder] (auto& editor)
          {
              SettingsPanel::applyChosenFolder (editor.settingsPanel.get(),
                                                editor.audioProcessor.getMessageThreadLink(), newFolder);
          }, 1 },
    };

    // A single text block gives type() an editor to write into.
    processor.blocks = { NoteBlock { false, "note" } };
    auto editor = open();
    HostSignalCounter host (processor);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        // Waiting before each case keeps a trailing signal from the previous case out of this
        // case's count.
        waitOutTheInterval();
        const auto before = host.count();

        c.change (*editor);
        EXPECT_EQ (host.count() - before, c.expectedSignals) << "at once";

        // One change alone brings no second signal at the end of the interval.
        waitOutTheInterval();
        // Checking again after the interval shows that a single change is not reported a second
        // time when the interval ends.
        EXPECT_EQ (host.count() - before, c.expectedSignals) << "after the interval";
    }

    EXPECT_EQ (processor.getPinCode(), "1234");
    EXPECT_EQ (processor.getSessionFolder(), newFolder);
}

TEST_F (HostSignal, AStateLoadIsNoChange)
{
    processor.blocks = { NoteBlock { false, "note" } };
    auto editor = open();

    juce::MemoryBlock state;

    {
        // The other processor is scoped so it is gone before its state is loaded into the
        // fixture's processor; it uses the test's temporary folder as its session folder.
        KivJotlingAudioProcessor other;
        other.useChosenSessionFolder (temp.folder);
        other.blocks = { NoteBlock { false, "loaded" }, NoteBlock { false, "" } };
        other.getStateInformation (state);
    }

    HostSignalCounter host (processor);

    // On the message thread and on a host thread; the window follows both loads.
    processor.setStateInformation (state.getData(), (int) state.getSize());
    TestHelpers::pumpMessages (100);

    // The second load runs on a plain thread. After the join, pumping past the interval lets any
    // queued window update or trailing signal arrive before the count is read.
    std::thread loader ([&] { processor.setStateInformation (state.getData(), (int) state.getSize()); });
    loader.join();
    TestHelpers::pumpMessages (KivJotlingAudioProcessor::hostSignalIntervalMs + 100);

    // The window shows the loaded text, so both loads reached the editor without a signal to the
    // host.
    ASSERT_EQ (editor->blockEditor.noteView.blocks.front().editor->getText(), "loaded");
    EXPECT_EQ (host.count(), 0);

    // Typing into the loaded note is a change again.
    type (*editor, "!");
    // No signal came from the loads, so the first real change is reported at once.
    EXPECT_EQ (host.count(), 1);
}

TEST_F (HostSignal, QuickTypingTellsTheHostAFewTimesASecondAndOnceAfterTheLastKey)
{
    processor.blocks = { NoteBlock { false, "" } };
    auto editor = open();
    HostSignalCounter host (processor);

    const auto start = juce::Time::getMillisecondCounterHiRes();

    // Each type() call pumps 10 ms of messages, so 99 keys stretch over roughly a second of real
    // time.
    for (int i = 0; i < 99; ++i)
        type (*editor, "k");

    const auto lastKey = juce::Time::getMillisecondCounterHiRes();
    type (*editor, "k");
    waitOutTheInterval();

    const auto typingMs = lastKey - start;
    // Each full interval of typing may bring one signal, plus 2 for the immediate first signal and
    // the trailing one after the last key. For example, 1000 ms of typing with a 250 ms interval
    // allows 4 + 2 = 6.
    const auto allowed = (int) (typingMs / KivJotlingAudioProcessor::hostSignalIntervalMs) + 2;

    EXPECT_GE (host.count(), 2);
    EXPECT_LE (host.count(), allowed) << "over " << typingMs << " ms of typing";

    // The last keys were told too, after the last key.
    ASSERT_FALSE (host.times.empty());
    // Only the trailing signal can be stamped after lastKey, because lastKey is read before the
    // final key is typed.
    EXPECT_GE (host.times.back(), lastKey);
    EXPECT_EQ (processor.getBlocks().getFirst().content, juce::String::repeatedString ("k", 100));
}
