#include "ModeTestFixture.h"

using namespace ModeTests;

namespace
{
    struct Transition
    {
        JotlingMode from;
        JotlingMode to;
        bool unlocked;
    };

    std::vector<Transition> allTransitions()
    {
        std::vector<Transition> result;

        for (const auto from : { JotlingMode::Shared, JotlingMode::Local, JotlingMode::Private })
            for (const auto to : { JotlingMode::Shared, JotlingMode::Local, JotlingMode::Private })
                for (const auto unlocked : { false, true })
                    result.push_back ({ from, to, unlocked });

        return result;
    }

    struct ModeSwitch : public ModeFixture
    {
    };

    struct TransitionTable : public ModeFixture,
                             public ::testing::WithParamInterface<Transition>
    {
    };

    juce::String imageFileName (const juce::String& content)
    {
        return content.fromLastOccurrenceOf ("/", false, false);
    }
}

//==============================================================================
// Every pair of modes, with the process locked and unlocked, on a note of text
// and one picture: what happens to the shared notes file, the image file, the
// overlay, the view and the buttons.
TEST_P (TransitionTable, SwitchingModeDoesWhatTheChangeRequires)
{
    const auto [from, to, unlocked] = GetParam();
    const auto leavesPrivate = (from == JotlingMode::Private && to != JotlingMode::Private);
    const auto leavesShared = (from == JotlingMode::Shared && to != JotlingMode::Shared);
    const auto entersShared = (from != JotlingMode::Shared && to == JotlingMode::Shared);

    KivJotlingAudioProcessor::privateUnlockedThisSession = unlocked;
    processor.mode = from;

    // Where an old encrypted form goes.
    const TestHelpers::ScopedTrash trash;

    // A private note's picture is stored encrypted.
    const auto imagePath = importPng ("pic");
    ASSERT_TRUE (imagePath.endsWith (from == JotlingMode::Private ? ".enc" : ".png")) << imagePath;
    processor.blocks = { NoteBlock { false, "before" }, NoteBlock { true, imagePath }, NoteBlock { false, "after" } };

    auto editor = open();

    if (from == JotlingMode::Shared)
    {
        processor.flushShareSync();
        ASSERT_TRUE (fileHasOwnSection());
    }

    ASSERT_FALSE (processor.isShareSyncTimerRunning());
    ASSERT_EQ (editor->pinOverlay != nullptr, from == JotlingMode::Private && ! unlocked);

    const auto imagesBefore = snapshotImages();
    const auto notesBefore = notesText();

    // An edit that the view has not handed over yet: the switch takes it along.
    auto& view = editor->blockEditor.noteView;
    view.blocks.front().editor->setText ("edited", false);

    editor->setMode (to);

    EXPECT_EQ (processor.mode, to);
    EXPECT_TRUE (modeButtonsShow (*editor, to));
    ASSERT_EQ (processor.blocks.size(), 3);
    EXPECT_EQ (processor.blocks[0].content, "edited");

    // Overlay: shown only when entering (or staying in) the private mode while
    // locked; one already shown keeps its lack of a Cancel button.
    const auto expectOverlay = (to == JotlingMode::Private && ! unlocked);
    ASSERT_EQ (editor->pinOverlay != nullptr, expectOverlay);

    if (expectOverlay)
    {
        EXPECT_EQ ((bool) editor->pinOverlay->onCancel, from != JotlingMode::Private);
        EXPECT_EQ (editor->pinOverlay->getBounds(), editor->getLocalBounds());
    }

    EXPECT_EQ (textIsEditable (view), to != JotlingMode::Private || unlocked);

    // The image file: decrypted on leaving the private mode, locked or not, the
    // encrypted form (which no saved state named) into the trash; otherwise
    // left alone, also when a plain picture enters the private mode.
    const auto newPath = processor.blocks[1].content;

    if (leavesPrivate)
    {
        EXPECT_TRUE (newPath.endsWith (".png")) << newPath;
        EXPECT_FALSE (imageFolder().getChildFile (imageFileName (imagePath)).exists());
        EXPECT_TRUE (trash.files.getChildFile (imageFileName (imagePath)).existsAsFile());
        EXPECT_EQ (juce::ImageFileFormat::loadFrom (imageFolder().getChildFile (imageFileName (newPath))).getPixelAt (3, 3),
                   juce::Colours::red);
    }
    else
    {
        EXPECT_EQ (newPath, imagePath);
        EXPECT_EQ (snapshotImages(), imagesBefore);
    }

    // The view was reloaded from the processor's blocks.
    ASSERT_EQ (view.blocks.size(), 3u);
    EXPECT_EQ (view.blocks[0].editor->getText(), "edited");
    EXPECT_EQ (view.blocks[1].content, newPath);
    EXPECT_EQ (view.blocks[1].image.isValid(), newPath.endsWith (".png") || unlocked);

    // The shared notes file and its countdown.
    if (leavesShared)
    {
        EXPECT_FALSE (fileHasOwnSection());
        EXPECT_FALSE (processor.syncPending);
        EXPECT_FALSE (processor.isShareSyncTimerRunning());
    }
    else if (entersShared)
    {
        EXPECT_EQ (notesText(), notesBefore);   // not before the countdown ends
        EXPECT_TRUE (processor.syncPending);
        EXPECT_TRUE (processor.isShareSyncTimerRunning());

        processor.flushShareSync();

        const auto notes = notesText();
        EXPECT_TRUE (fileHasOwnSection()) << notes;
        EXPECT_TRUE (notes.contains ("edited"));
        EXPECT_TRUE (notes.contains ("[" + imageFileName (newPath) + "]")) << notes;
    }
    else
    {
        EXPECT_EQ (notesText(), notesBefore);
        EXPECT_FALSE (processor.syncPending);
        EXPECT_FALSE (processor.isShareSyncTimerRunning());
    }
}

INSTANTIATE_TEST_SUITE_P (EveryPairOfModes, TransitionTable, ::testing::ValuesIn (allTransitions()),
                          [] (const ::testing::TestParamInfo<Transition>& caseInfo)
                          {
                              const auto& transition = caseInfo.param;
                              return std::string (modeName (transition.from)) + "To" + modeName (transition.to)
                                   + (transition.unlocked ? "Unlocked" : "Locked");
                          });

//==============================================================================
TEST_F (ModeSwitch, LeavingTheSharedModeDropsAPendingRewrite)
{
    processor.mode = JotlingMode::Shared;
    processor.blocks = { NoteBlock { false, "first" } };
    auto editor = open();
    processor.flushShareSync();
    ASSERT_TRUE (fileHasOwnSection());

    editor->blockEditor.noteView.blocks.front().editor->insertTextAtCaret (" typed");
    TestHelpers::pumpMessages (50);   // the change reaches the view through the message loop
    ASSERT_TRUE (processor.syncPending);

    editor->setMode (JotlingMode::Local);
    EXPECT_FALSE (fileHasOwnSection());

    TestHelpers::pumpMessages (2300);
    EXPECT_FALSE (fileHasOwnSection());
    EXPECT_FALSE (processor.syncPending);
}

TEST_F (ModeSwitch, EnteringTheSharedModeWritesTheSectionWhenTheCountdownEnds)
{
    processor.mode = JotlingMode::Local;
    processor.blocks = { NoteBlock { false, "first" } };
    auto editor = open();

    editor->setMode (JotlingMode::Shared);
    TestHelpers::pumpMessages (1000);

    // An edit restarts the countdown: still nothing 2.5 s after the switch.
    editor->blockEditor.noteView.blocks.front().editor->insertTextAtCaret ("more ");
    TestHelpers::pumpMessages (1500);
    EXPECT_FALSE (fileHasOwnSection());
    EXPECT_TRUE (processor.syncPending);

    TestHelpers::pumpMessages (800);
    EXPECT_TRUE (fileHasOwnSection());
    EXPECT_TRUE (notesText().contains ("firstmore "));   // the switch left the caret at the end
    EXPECT_FALSE (processor.syncPending);
    EXPECT_FALSE (processor.isShareSyncTimerRunning());
}

TEST_F (ModeSwitch, ClickingTheCurrentModeOnlyReloadsTheView)
{
    processor.mode = JotlingMode::Local;
    processor.blocks = { NoteBlock { false, "first" } };
    auto editor = open();

    // Changed behind the view's back: the reload shows it.
    processor.blocks = { NoteBlock { false, "replaced" } };

    editor->localButton.triggerClick();
    TestHelpers::pumpMessages (20);

    EXPECT_EQ (processor.mode, JotlingMode::Local);
    EXPECT_TRUE (modeButtonsShow (*editor, JotlingMode::Local));
    EXPECT_FALSE (processor.syncPending);
    EXPECT_FALSE (notesFile().exists());

    // The sync of step one wrote the view's old text back before the reload.
    ASSERT_EQ (editor->blockEditor.noteView.blocks.size(), 1u);
    EXPECT_EQ (editor->blockEditor.noteView.blocks[0].editor->getText(), "first");
}

TEST_F (ModeSwitch, AModeThatIsNoModeCountsAsNeitherSharedNorPrivate)
{
    KivJotlingAudioProcessor::privateUnlockedThisSession = true;
    processor.mode = JotlingMode::Private;
    const auto encrypted = importPng ("secret");
    processor.blocks = { NoteBlock { true, encrypted } };

    // A section of this instance left in the file by hand.
    notesFile().replaceWithText ("=== " + processor.instanceId + " ===\r\nold\r\n");

    processor.mode = (JotlingMode) 7;
    auto editor = open();
    editor->setMode (JotlingMode::Local);

    EXPECT_TRUE (fileHasOwnSection());                       // no removal
    EXPECT_EQ (processor.blocks[0].content, encrypted);      // no decryption
    EXPECT_TRUE (imageFolder().getChildFile (imageFileName (encrypted)).existsAsFile());
    EXPECT_FALSE (processor.syncPending);

    processor.mode = (JotlingMode) 7;
    editor->setMode (JotlingMode::Shared);
    EXPECT_TRUE (processor.syncPending);                     // entering the shared mode
}
