#include "files/AtomicFileWriter.h"
#include "pictures/ImageCipher.h"
#include "gui/PluginEditor.h"
#include "gui/SettingsPanel.h"
#include "TestHelpers.h"

#include <atomic>
#include <chrono>
#include <thread>

// A host brings back saved states of a note (its undo, a project closed without
// saving, a "Save As" copy, an older snapshot), each naming picture files and a
// PIN. What the note does after a state was saved must leave that state able to
// show its pictures.

namespace
{
    const juce::Colour pictureColours[] = { juce::Colours::red, juce::Colours::blue };

    using TestHelpers::readWhole;

    juce::StringArray imagePathsOf (const KivJotlingAudioProcessor& instance)
    {
        juce::StringArray paths;

        for (const auto& block : instance.blocks)
            if (block.isImage)
                paths.add (block.content);

        return paths;
    }

    /** Changes the PIN through the settings panel of an open window. */
    juce::String changePinInPanel (KivJotlingAudioProcessorEditor& editor, const juce::String& current,
                                   const juce::String& next)
    {
        editor.showSettingsPanel();
        auto& panel = *editor.settingsPanel;
        panel.currentPinEditor.setText (current, false);
        panel.newPinEditor.setText (next, false);
        panel.changePinButton.triggerClick();   // delivered through the message loop
        TestHelpers::pumpMessages (20);
        const auto status = panel.statusLabel.getText();
        panel.onClose();
        return status;
    }

    //==============================================================================
    /** A project with a note of two pictures (red, then blue) in a session folder
        of its own, which its saved states keep. */
    struct SavedStateTest : public ::testing::Test
    {
        SavedStateTest()
        {
            KivJotlingAudioProcessor::privateUnlockedThisSession = false;
            session.createDirectory();
            sources.createDirectory();
        }

        ~SavedStateTest() override
        {
            KivJotlingAudioProcessor::privateUnlockedThisSession = false;
        }

        std::unique_ptr<KivJotlingAudioProcessor> makeInstance (JotlingMode mode = JotlingMode::Local)
        {
            auto instance = std::make_unique<KivJotlingAudioProcessor>();
            instance->sessionFolder = session;
            instance->sessionFolderIsManual = true;
            instance->mode = mode;
            return instance;
        }

        /** Drops one picture of each colour into the open window. */
        void dropPictures (KivJotlingAudioProcessorEditor& editor)
        {
            juce::StringArray files;

            for (int i = 0; i < 2; ++i)
            {
                juce::PNGImageFormat png;
                const auto file = sources.getChildFile ("picture" + juce::String (i) + ".png");
                ASSERT_TRUE (AtomicFileWriter::write (file, TestHelpers::encodeImage (png, pictureColours[i], 6, 4)).wasOk());
                files.add (file.getFullPathName());
            }

            editor.filesDropped (files, 10, 10);
        }

        /** Loads a state as a host does, and lets the message thread finish the load. */
        static void loadState (KivJotlingAudioProcessor& instance, const juce::MemoryBlock& state)
        {
            instance.setStateInformation (state.getData(), (int) state.getSize());
            TestHelpers::pumpMessages (50);
        }

        static juce::MemoryBlock saveState (KivJotlingAudioProcessor& instance)
        {
            juce::MemoryBlock state;
            instance.getStateInformation (state);
            return state;
        }

        /** Both pictures with their own pixels. */
        static void expectPictures (const KivJotlingAudioProcessor& instance)
        {
            const auto paths = imagePathsOf (instance);
            ASSERT_EQ (paths.size(), 2);

            for (int i = 0; i < 2; ++i)
                EXPECT_EQ (instance.loadImageFromPath (paths[i]).getPixelAt (1, 1), pictureColours[i]) << paths[i];
        }

        /** Both pictures with their own pixels in an open window. */
        static void expectPicturesIn (const KivJotlingAudioProcessorEditor& window)
        {
            int index = 0;

            for (const auto& block : window.blockEditor.noteView.blocks)
            {
                if (block.isImage && index < 2)
                {
                    EXPECT_EQ (block.image.getPixelAt (1, 1), pictureColours[index]) << block.content;
                    ++index;
                }
            }

            EXPECT_EQ (index, 2);
        }

        TestHelpers::ScopedTempFolder temp;
        juce::File session { temp.folder.getChildFile ("Kiv Jotling") };
        juce::File pics { session.getChildFile ("Jotling Pic") };
        juce::File sources { temp.folder.getChildFile ("sources") };
    };

    /** A change made in the note's window after a state of it was saved. */
    struct SavedStateCase
    {
        const char* name;
        JotlingMode mode;

        /** The change, in the open window of the note. */
        std::function<void (SavedStateTest&, KivJotlingAudioProcessorEditor&)> change;

        /** What the note and its states show after the change, before the
            project closes without saving; may be empty. */
        std::function<void (SavedStateTest&, KivJotlingAudioProcessor&, KivJotlingAudioProcessorEditor&)> checkAfter;
    };

    void PrintTo (const SavedStateCase& c, std::ostream* os)
    {
        *os << c.name;
    }

    struct SavedStateBeforeAChange : public SavedStateTest,
                                     public ::testing::WithParamInterface<SavedStateCase>
    {
    };

    const SavedStateCase savedStateCases[] = {
        { "PinChange", JotlingMode::Private,
          [] (SavedStateTest&, KivJotlingAudioProcessorEditor& editor)
          {
              EXPECT_EQ (changePinInPanel (editor, "8695", "2468"), "PIN updated");
          },
          [] (SavedStateTest& test, KivJotlingAudioProcessor& note, KivJotlingAudioProcessorEditor& editor)
          {
              // The note itself, in its open window, under the new PIN.
              EXPECT_EQ (note.pinCode, "2468");
              SavedStateTest::expectPicturesIn (editor);
              SavedStateTest::expectPictures (note);

              // Its pictures' files are new ones: nothing was re-keyed in place.
              for (const auto& path : imagePathsOf (note))
                  EXPECT_FALSE (aesDecrypt (readWhole (test.session.getChildFile (path)), "2468").isEmpty()) << path;

              // A state saved after the change, in another instance, with the new PIN entered.
              const auto after = SavedStateTest::saveState (note);
              auto reopened = test.makeInstance();
              SavedStateTest::loadState (*reopened, after);
              EXPECT_EQ (reopened->pinCode, "2468");
              KivJotlingAudioProcessor::privateUnlockedThisSession = true;
              SavedStateTest::expectPictures (*reopened);
          } },

        { "PinChangedTwice", JotlingMode::Private,
          [] (SavedStateTest&, KivJotlingAudioProcessorEditor& editor)
          {
              EXPECT_EQ (changePinInPanel (editor, "8695", "2468"), "PIN updated");
              EXPECT_EQ (changePinInPanel (editor, "2468", "1357"), "PIN updated");
          },
          [] (SavedStateTest&, KivJotlingAudioProcessor& note, KivJotlingAudioProcessorEditor& editor)
          {
              EXPECT_EQ (note.pinCode, "1357");
              SavedStateTest::expectPicturesIn (editor);
              SavedStateTest::expectPictures (note);
          } },
    };
}

TEST_P (SavedStateBeforeAChange, ShowsEveryPictureWithItsOwnPixels)
{
    const auto& c = GetParam();
    const auto isPrivate = (c.mode == JotlingMode::Private);
    KivJotlingAudioProcessor::privateUnlockedThisSession = true;

    juce::MemoryBlock before;
    juce::String pinBefore;

    {
        auto note = makeInstance (c.mode);
        auto editor = std::make_unique<KivJotlingAudioProcessorEditor> (*note);
        dropPictures (*editor);
        ASSERT_EQ (imagePathsOf (*note).size(), 2);

        before = saveState (*note);
        pinBefore = note->pinCode;

        c.change (*this, *editor);

        if (c.checkAfter)
            c.checkAfter (*this, *note, *editor);

        // The project closes without saving.
    }

    // Opened again from the state saved before the change, with its PIN entered.
    auto reopened = makeInstance();
    loadState (*reopened, before);
    EXPECT_EQ (reopened->pinCode, pinBefore);
    KivJotlingAudioProcessor::privateUnlockedThisSession = isPrivate;
    expectPictures (*reopened);

    const KivJotlingAudioProcessorEditor window (*reopened);
    expectPicturesIn (window);
}

INSTANTIATE_TEST_SUITE_P (EveryChange, SavedStateBeforeAChange, ::testing::ValuesIn (savedStateCases),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

//==============================================================================
TEST_F (SavedStateTest, AFailedPinChangeLeavesNoNewFileAndKeepsTheBlocksAndThePin)
{
    // The first picture's new file can be written; the second's cannot, as on a
    // full disk. The first one must go again.
    juce::PNGImageFormat png;
    const auto small = aesEncrypt (TestHelpers::encodeImage (png, juce::Colours::red, 6, 4), "8695");
    const auto large = aesEncrypt (TestHelpers::encodeImage (png, juce::Colours::blue, 600, 400), "8695");
    ASSERT_LT (small.getSize() + 64, large.getSize());

    pics.createDirectory();
    ASSERT_TRUE (AtomicFileWriter::write (pics.getChildFile ("small.enc"), small).wasOk());
    ASSERT_TRUE (AtomicFileWriter::write (pics.getChildFile ("large.enc"), large).wasOk());

    auto note = makeInstance (JotlingMode::Private);
    note->blocks = { NoteBlock { true, "Jotling Pic/small.enc" }, NoteBlock { true, "Jotling Pic/large.enc" },
                     NoteBlock { false, "" } };
    KivJotlingAudioProcessor::privateUnlockedThisSession = true;

    auto editor = std::make_unique<KivJotlingAudioProcessorEditor> (*note);
    const auto files = TestHelpers::fileNamesIn (pics);
    const auto generation = note->stateGeneration.load();

    juce::String status;

    {
        const TestHelpers::ScopedFileSizeLimit limit ((rlim_t) (small.getSize() + large.getSize()) / 2);
        status = changePinInPanel (*editor, "8695", "2468");
    }

    EXPECT_EQ (status, "PIN not changed: a picture could not be re-encrypted");
    EXPECT_EQ (note->pinCode, "8695");
    EXPECT_EQ (imagePathsOf (*note), juce::StringArray ({ "Jotling Pic/small.enc", "Jotling Pic/large.enc" }));
    EXPECT_EQ (note->stateGeneration.load(), generation);
    EXPECT_EQ (TestHelpers::fileNamesIn (pics), files);
    EXPECT_EQ (readWhole (pics.getChildFile ("small.enc")), small);
    EXPECT_EQ (readWhole (pics.getChildFile ("large.enc")), large);

    // With room on the disk again, the same change goes through.
    EXPECT_EQ (changePinInPanel (*editor, "8695", "2468"), "PIN updated");
    EXPECT_EQ (TestHelpers::fileNamesIn (pics).size(), files.size() + 2);
}

TEST_F (SavedStateTest, AStateLoadedDuringAPinChangeKeepsItsOwnPin)
{
    // The host loads states on a thread of its own, here one of another note
    // (other pictures under another PIN) and the note's own, over and over,
    // while the PIN changes. Whatever wins, the note's PIN must open the files
    // its blocks name: a PIN change never lands on a note it did not re-key.
    juce::PNGImageFormat png;
    pics.createDirectory();
    ASSERT_TRUE (AtomicFileWriter::write (pics.getChildFile ("mine.enc"),
                                          aesEncrypt (TestHelpers::encodeImage (png, juce::Colours::red, 6, 4), "8695")).wasOk());
    ASSERT_TRUE (AtomicFileWriter::write (pics.getChildFile ("other.enc"),
                                          aesEncrypt (TestHelpers::encodeImage (png, juce::Colours::blue, 6, 4), "1111")).wasOk());

    auto other = makeInstance (JotlingMode::Private);
    other->pinCode = "1111";
    other->blocks = { NoteBlock { true, "Jotling Pic/other.enc" }, NoteBlock { false, "" } };
    const auto otherState = saveState (*other);

    auto note = makeInstance (JotlingMode::Private);
    note->pinCode = "8695";
    note->blocks = { NoteBlock { true, "Jotling Pic/mine.enc" }, NoteBlock { false, "" } };
    const auto ownState = saveState (*note);

    std::atomic<bool> stop { false };

    std::thread host ([&]
    {
        for (int i = 0; ! stop; ++i)
        {
            const auto& state = (i % 2 == 0) ? otherState : ownState;
            note->setStateInformation (state.getData(), (int) state.getSize());

            // Now and then a pause as long as a change takes, so that some
            // changes also go through on a busy machine.
            if (i % 8 == 7)
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }
    });

    int mismatches = 0, changes = 0;

    for (int i = 0; i < 100 || (changes == 0 && i < 1000); ++i)
    {
        const auto current = note->getPinCode();
        changes += note->changePin (current == "2468" ? "1357" : "2468") ? 1 : 0;

        const juce::ScopedLock sl (note->noteLock);

        for (const auto& block : note->blocks)
            if (block.isImage && aesDecrypt (readWhole (session.getChildFile (block.content)), note->pinCode).isEmpty())
                ++mismatches;
    }

    stop = true;
    host.join();
    TestHelpers::pumpMessages (50);

    EXPECT_EQ (mismatches, 0);
    EXPECT_GT (changes, 0);
}
