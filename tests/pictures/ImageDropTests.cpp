/*
 * Tests how the editor takes picture files dropped on it. They cover which drags it accepts by
 * name alone, how each picture is copied into the session's picture folder, and how the
 * processor's blocks and the note view gain an image block followed by an empty text block.
 * Further tests cover encryption in the private mode, the repaint area, batched share-file
 * rewrites, and drops arriving through the window's peer while an overlay or panel covers it. The
 * fixture gives each test a temporary session folder and a separate source folder. open() wraps
 * the content-changed callback so that reports can be counted. BlockSummary reduces blocks from
 * both the model and the view to an image flag and a content string, so the two can be compared
 * the same way.
 */
#include "pictures/ImageCipher.h"
#include "gui/PinLockOverlay.h"
#include "gui/PluginEditor.h"
#include "gui/SettingsPanel.h"
#include "TestHelpers.h"

#include <cstdlib>

namespace
{
    using TestHelpers::readWhole;

    // The only two block properties these tests compare; the operator below lets googletest print
    // a mismatch readably.
    struct BlockSummary
    {
        bool isImage;
        juce::String content;

        bool operator== (const BlockSummary& other) const { return isImage == other.isImage && content == other.content; }
    };

    // googletest finds this through argument-dependent lookup, so failed EXPECT_EQs on summaries
    // show each block as its kind and its text.
    std::ostream& operator<< (std::ostream& os, const BlockSummary& b)
    {
        return os << (b.isImage ? "image " : "text ") << '"' << b.content << '"';
    }

    std::vector<BlockSummary> summaryOf (const juce::Array<NoteBlock>& blocks)
    {
        std::vector<BlockSummary> result;

        for (const auto& b : blocks)
            result.push_back ({ b.isImage, b.content });

        return result;
    }

    // Text blocks with a live editor report the editor's text, so the comparison reflects what the
    // view actually shows; image blocks have no editor and report their stored content, the
    // relative path.
    std::vector<BlockSummary> summaryOf (const NoteContentView& view)
    {
        std::vector<BlockSummary> result;

        for (const auto& b : view.blocks)
            result.push_back ({ b.isImage, b.editor != nullptr ? b.editor->getText() : b.content });

        return result;
    }

    /** A processor with a session folder of its own (chosen by hand, so the window
        does not look for the host's session) and a folder of files to drop. */
    struct ImageDropTest : public ::testing::Test
    {
        // The unlock flag is static and shared by every processor, so it is reset here and in the
        // destructor to keep one test's unlock out of the next. The PIN set here is the one the
        // private-mode checks decrypt with.
        ImageDropTest()
        {
            KivJotlingAudioProcessor::privateUnlockedThisSession = false;
            session.createDirectory();
            desktop.createDirectory();

            processor.sessionFolder = session;
            // Marks the folder as chosen by hand, so the editor uses it as given.
            processor.sessionFolderIsManual = true;
            processor.pinCode = "8695";
            processor.blocks = { { false, "Intro" } };
        }

        ~ImageDropTest() override
        {
            KivJotlingAudioProcessor::privateUnlockedThisSession = false;
        }

        // The mode is set before the editor is built, because the constructor reads it.
        std::unique_ptr<KivJotlingAudioProcessorEditor> open (JotlingMode mode)
        {
            processor.mode = mode;
            auto editor = std::make_unique<KivJotlingAudioProcessorEditor> (processor);

            // Counts the content-change reports, passing them on to the window's own action.
            auto windowsAction = editor->blockEditor.onContentChanged;
            // The window's own action is copied out before it is replaced and is still called
            // after counting, so behaviour is unchanged. The lambda holds this, so the editor must
            // not outlive the fixture.
            editor->blockEditor.onContentChanged = [this, windowsAction]
            {
                ++contentChanges;
                windowsAction();
            };

            return editor;
        }

        // Sources are written to the desktop folder, outside the session, so stored copies can be
        // told apart from their sources; EXPECT_TRUE records a failed write but lets the test go
        // on.
        juce::File makeFile (const juce::String& name, const juce::MemoryBlock& data)
        {
            const auto file = desktop.getChildFile (name);
            EXPECT_TRUE (file.replaceWithData (data.getData(), data.getSize()));
            return file;
        }

        // A 6 by 4 picture; later checks read a width of 6 to prove the stored file was decoded.
        juce::File makePng (const juce::String& name, juce::Colour colour = juce::Colours::red)
        {
            juce::PNGImageFormat png;
            return makeFile (name, TestHelpers::encodeImage (png, colour, 6, 4));
        }

        juce::File makeJpeg (const juce::String& name)
        {
            juce::JPEGImageFormat jpeg;
            return makeFile (name, TestHelpers::encodeImage (jpeg, juce::Colours::blue, 8, 6));
        }

        // Declaration order matters: temp is built first, so the folders below can derive from it.
        // Members are destroyed in reverse, so the processor goes before the temporary folder is
        // removed.
        TestHelpers::ScopedTempFolder temp;
        juce::File session { temp.folder.getChildFile ("Kiv Jotling") };
        juce::File pics { session.getChildFile ("Jotling Pic") };
        juce::File desktop { temp.folder.getChildFile ("Desktop") };
        KivJotlingAudioProcessor processor;
        int contentChanges = 0;
    };
}

//==============================================================================
TEST (ImageDrop, OnlyDragsWithAPictureExtensionInAnyCaseAreWanted)
{
    struct Case { juce::StringArray files; bool wanted; };

    // Extension matching ignores case. One accepted name among rejected ones is enough. .tiff is
    // accepted, while .gif, a trailing .txt, a bare "png" and ".pngx" are not.
    const Case cases[] = {
        { {}, false },
        { { "/somewhere/notes.txt" }, false },
        { { "/somewhere/notes.txt", "/somewhere/Photo.PNG" }, true },
        { { "/somewhere/a.jpg" }, true },
        { { "/somewhere/a.Jpeg" }, true },
        { { "/somewhere/a.gif", "/somewhere/a.png.txt", "/somewhere/png", "/somewhere/a.pngx" }, false },
        { { "/somewhere/a.tiff", "/nowhere/missing.jpeg" }, true }, // the file need not exist
    };

    // Nothing but the names counts: no session folder, and a locked private note.
    KivJotlingAudioProcessor::privateUnlockedThisSession = false;
    // No session folder and a locked private note, so acceptance cannot depend on either.
    KivJotlingAudioProcessor processor;
    processor.sessionFolder = juce::File();
    processor.sessionFolderIsManual = true;
    processor.mode = JotlingMode::Private;
    KivJotlingAudioProcessorEditor editor (processor);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.files.joinIntoString (", ").toStdString());
        EXPECT_EQ (editor.isInterestedInFileDrag (c.files), c.wanted);
    }
}

TEST_F (ImageDropTest, ATextFileAndAnUpperCasePngImportOnlyThePicture)
{
    auto editor = open (JotlingMode::Local);
    const auto text = makeFile ("notes.txt", juce::MemoryBlock ("hello", 5));
    const auto picture = makePng ("Photo.PNG");

    editor->filesDropped ({ text.getFullPathName(), picture.getFullPathName() }, 300, 20);

    // Only the picture is copied, under its own name and letter case, and the source stays where
    // it was.
    EXPECT_EQ (TestHelpers::fileNamesIn (pics), juce::StringArray ({ "Photo.PNG" }));
    EXPECT_EQ (readWhole (pics.getChildFile ("Photo.PNG")), readWhole (picture));
    EXPECT_TRUE (picture.existsAsFile());

    // The picture goes after the existing text and is followed by a new empty text block; its
    // content is the path relative to the session folder.
    const std::vector<BlockSummary> expected { { false, "Intro" }, { true, "Jotling Pic/Photo.PNG" }, { false, "" } };
    EXPECT_EQ (summaryOf (processor.blocks), expected);

    const auto& view = editor->blockEditor.noteView;
    EXPECT_EQ (summaryOf (view), expected);
    // Asserted first so the indexing below stays in range; the image block holds the decoded
    // picture and has no text editor.
    ASSERT_EQ (view.blocks.size(), 3u);
    EXPECT_EQ (view.blocks[1].image.getWidth(), 6);
    EXPECT_EQ (view.blocks[1].editor, nullptr);

    // Laid out: the picture has its frame, and the new text block lies below it.
    EXPECT_FALSE (view.blocks[1].bounds.isEmpty());
    ASSERT_NE (view.blocks[2].editor, nullptr);
    EXPECT_FALSE (view.blocks[2].editor->isReadOnly());
    EXPECT_GT (view.blocks[2].editor->getY(), view.blocks[1].bounds.getBottom());
    EXPECT_TRUE (view.blocks[2].editor->isVisible());

    // One drop with one stored picture gives exactly one report.
    EXPECT_EQ (contentChanges, 1);
}

TEST_F (ImageDropTest, TheViewRedrawsWhereTheNewPictureGoes)
{
    // Records the areas of the view marked for redrawing, in place of its cached image.
    struct RepaintSpy : public juce::CachedComponentImage
    {
        void paint (juce::Graphics&) override {}
        bool invalidateAll() override { everything = true; return false; }
        bool invalidate (const juce::Rectangle<int>& area) override { areas.add (area); return false; }
        void releaseResources() override {}

        // True when the whole view was invalidated or when the recorded areas together contain r.
        bool covers (juce::Rectangle<int> r) const { return everything || areas.containsRectangle (r); }

        bool everything = false;
        juce::RectangleList<int> areas;
    };

    auto editor = open (JotlingMode::Local);
    editor->setVisible (true);
    auto& view = editor->blockEditor.noteView;
    // The view takes ownership of the spy, so it is never deleted here.
    auto* spy = new RepaintSpy();
    view.setCachedComponentImage (spy);
    spy->everything = false; // installing it repaints the view

    editor->filesDropped ({ makePng ("a.png").getFullPathName() }, 0, 0);

    ASSERT_EQ (view.blocks.size(), 3u);
    const auto picture = view.blocks[1].bounds;
    ASSERT_FALSE (picture.isEmpty());

    // The picture with its caption below it.
    EXPECT_TRUE (spy->covers (picture.withHeight (picture.getHeight() + 18))) << spy->areas.getBounds().toString();
}

TEST_F (ImageDropTest, WithoutASessionFolderTheSettingsPanelOpensAndNothingIsStored)
{
    // Cleared before open() so the editor starts with no session folder.
    processor.sessionFolder = juce::File();
    auto editor = open (JotlingMode::Local);
    const auto picture = makePng ("a.png");
    const auto before = summaryOf (processor.blocks);

    editor->filesDropped ({ picture.getFullPathName() }, 10, 10);

    ASSERT_NE (editor->settingsPanel, nullptr);
    EXPECT_TRUE (editor->settingsPanel->isVisible());
    // The panel covers the whole editor and shows that no folder is set.
    EXPECT_EQ (editor->settingsPanel->getBounds(), editor->getLocalBounds());
    EXPECT_EQ (editor->settingsPanel->folderPathLabel.getText(), "(not set)");

    // Nothing moved: blocks, view, report count and source file are unchanged, and no picture
    // folder was created.
    EXPECT_EQ (summaryOf (processor.blocks), before);
    EXPECT_EQ (editor->blockEditor.noteView.blocks.size(), 1u);
    EXPECT_EQ (contentChanges, 0);
    EXPECT_FALSE (pics.exists());
    EXPECT_TRUE (picture.existsAsFile());

    // A second drop finds the panel open and leaves it as the user left it.
    auto* panel = editor->settingsPanel.get();
    // Text typed into the panel's PIN field; reading it back after the second drop shows the panel
    // was neither rebuilt nor reset.
    panel->currentPinEditor.setText ("12", false);

    editor->filesDropped ({ picture.getFullPathName() }, 10, 10);

    EXPECT_EQ (editor->settingsPanel.get(), panel);
    EXPECT_EQ (panel->currentPinEditor.getText(), "12");
    EXPECT_EQ (summaryOf (processor.blocks), before);
}

TEST_F (ImageDropTest, TwoPicturesInTheSharedModeGiveOneRewrite)
{
    auto editor = open (JotlingMode::Shared);
    const auto notesFile = session.getChildFile ("jotling_notes.txt");

    // The rewrite that opening the window asked for, out of the way.
    processor.flushShareSync();
    // A baseline taken after the opening rewrite is flushed, so any later change comes from the
    // drop.
    ASSERT_FALSE (processor.syncPending);
    const auto before = notesFile.loadFileAsString();
    ASSERT_TRUE (before.contains ("Intro"));

    const auto first = makePng ("Photo.png");
    const auto second = makeJpeg ("Other.jpg");

    editor->filesDropped ({ first.getFullPathName(), second.getFullPathName() }, 0, 0);

    EXPECT_EQ (TestHelpers::fileNamesIn (pics), juce::StringArray ({ "Other.jpg", "Photo.png" }));

    // Each picture gets its own image block and trailing empty text block, in the order of the
    // dropped list.
    const std::vector<BlockSummary> expected { { false, "Intro" },
                                               { true, "Jotling Pic/Photo.png" }, { false, "" },
                                               { true, "Jotling Pic/Other.jpg" }, { false, "" } };
    EXPECT_EQ (summaryOf (processor.blocks), expected);
    EXPECT_EQ (summaryOf (editor->blockEditor.noteView), expected);

    // One request per picture, both folded into the one countdown: nothing written yet.
    EXPECT_EQ (contentChanges, 2);
    EXPECT_TRUE (processor.syncPending);
    EXPECT_TRUE (processor.isShareSyncTimerRunning());
    // The file still holds the baseline until the countdown ends or is flushed.
    EXPECT_EQ (notesFile.loadFileAsString(), before);

    processor.flushShareSync();

    const auto after = notesFile.loadFileAsString();
    // Equal first and last positions mean the name occurs at most once; the check two lines down
    // makes sure it occurs at all.
    EXPECT_EQ (after.indexOf ("[Photo.png]"), after.lastIndexOf ("[Photo.png]"));
    EXPECT_GT (after.indexOf ("[Other.jpg]"), after.indexOf ("[Photo.png]"));
    EXPECT_GE (after.indexOf ("[Photo.png]"), 0);

    // Flushing writes at once, clears the pending flag and stops the timer.
    EXPECT_FALSE (processor.syncPending);
    EXPECT_FALSE (processor.isShareSyncTimerRunning());
}

TEST_F (ImageDropTest, TheSameFileTwiceIsStoredUnderASecondName)
{
    // With no blocks at all, the note still starts with an empty text block before the first
    // picture.
    processor.blocks.clear();
    auto editor = open (JotlingMode::Local);
    const auto picture = makePng ("a.png");

    editor->filesDropped ({ picture.getFullPathName() }, 0, 0);
    editor->filesDropped ({ picture.getFullPathName() }, 0, 0);

    // The second copy gets "_1" before the extension instead of overwriting the first.
    EXPECT_EQ (TestHelpers::fileNamesIn (pics), juce::StringArray ({ "a.png", "a_1.png" }));

    const std::vector<BlockSummary> expected { { false, "" },
                                               { true, "Jotling Pic/a.png" }, { false, "" },
                                               { true, "Jotling Pic/a_1.png" }, { false, "" } };
    EXPECT_EQ (summaryOf (processor.blocks), expected);
    EXPECT_EQ (editor->blockEditor.noteView.blocks[3].image.getWidth(), 6);
}

TEST_F (ImageDropTest, APrivateNoteStoresOnlyTheEncryptedFile)
{
    // The fixture left the private note locked, so the PIN overlay is showing.
    auto editor = open (JotlingMode::Private);
    ASSERT_NE (editor->pinOverlay, nullptr);

    const auto picture = makePng ("Photo.png");
    const auto plain = readWhole (picture);

    editor->filesDropped ({ picture.getFullPathName() }, 0, 0);

    // The stored name swaps the extension for ".enc", no plain copy is kept, and decrypting with
    // the processor's PIN gives back the source bytes.
    EXPECT_EQ (TestHelpers::fileNamesIn (pics), juce::StringArray ({ "Photo.enc" }));
    EXPECT_EQ (aesDecrypt (readWhole (pics.getChildFile ("Photo.enc")), "8695"), plain);
    EXPECT_EQ (readWhole (picture), plain);

    const std::vector<BlockSummary> expected { { false, "Intro" }, { true, "Jotling Pic/Photo.enc" }, { false, "" } };
    EXPECT_EQ (summaryOf (processor.blocks), expected);

    // Locked: the hidden note holds the block with the placeholder, and its new
    // text block is as read-only as the rest.
    auto& view = editor->blockEditor.noteView;
    ASSERT_EQ (view.blocks.size(), 3u);
    // While locked, the image block holds no picture.
    EXPECT_FALSE (view.blocks[1].image.isValid());
    ASSERT_NE (view.blocks[2].editor, nullptr);
    EXPECT_TRUE (view.blocks[2].editor->isReadOnly());
    EXPECT_NE (editor->pinOverlay, nullptr);

    // The right PIN in the overlay shows the picture.
    editor->pinOverlay->pinEditor.setText ("8695", false);
    editor->pinOverlay->attemptUnlock();

    // The right PIN removes the overlay and decodes the stored picture; unlocking writes no
    // further files.
    EXPECT_EQ (editor->pinOverlay, nullptr);
    ASSERT_EQ (view.blocks.size(), 3u);
    EXPECT_EQ (view.blocks[1].image.getWidth(), 6);
    EXPECT_EQ (TestHelpers::fileNamesIn (pics), juce::StringArray ({ "Photo.enc" }));
}

TEST_F (ImageDropTest, AFileThatCannotBeStoredAddsNothingAndTheOthersStillCome)
{
    struct Case { const char* name; JotlingMode mode; bool emptyFile; };

    // A copy that fails (no such file), and an empty file, which the private mode cannot encrypt.
    const Case cases[] = { { "missing file", JotlingMode::Local, false },
                           { "empty file in the private mode", JotlingMode::Private, true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Unlocked, so the private case reaches the encryption step.
        KivJotlingAudioProcessor::privateUnlockedThisSession = true;
        // The folder, blocks and counter are reset each pass so one case's results cannot leak
        // into the next.
        pics.deleteRecursively();
        processor.blocks = { { false, "Intro" } };
        contentChanges = 0;

        auto editor = open (c.mode);
        // The bad file comes first in the list, so a stored good file shows that one failure does
        // not stop the rest.
        const auto bad = c.emptyFile ? makeFile ("bad.png", {}) : desktop.getChildFile ("gone.png");
        const auto good = makePng ("good.png");

        editor->filesDropped ({ bad.getFullPathName(), good.getFullPathName() }, 0, 0);

        const auto goodName = juce::String (c.mode == JotlingMode::Private ? "good.enc" : "good.png");
        EXPECT_EQ (TestHelpers::fileNamesIn (pics), juce::StringArray ({ goodName }));

        const std::vector<BlockSummary> expected { { false, "Intro" }, { true, "Jotling Pic/" + goodName }, { false, "" } };
        EXPECT_EQ (summaryOf (processor.blocks), expected);
        EXPECT_EQ (summaryOf (editor->blockEditor.noteView), expected);
        // One report, for the good picture only.
        EXPECT_EQ (contentChanges, 1);
    }
}

TEST_F (ImageDropTest, OnlyPicturesByContentAreStoredAndADamagedOneGetsAPlaceholder)
{
    auto editor = open (JotlingMode::Local);

    // A JPEG whose header is intact but whose data stops early.
    juce::JPEGImageFormat jpeg;
    const auto whole = TestHelpers::encodeImage (jpeg, juce::Colours::blue, 64, 48);
    // A 64 by 48 JPEG with its last 4 bytes cut off.
    const auto damaged = makeFile ("damaged.jpg", juce::MemoryBlock (whole.getData(), whole.getSize() - 4));
    const auto notAPicture = makeFile ("script.jpg", juce::MemoryBlock ("#!/bin/sh\n", 10));

    editor->filesDropped ({ notAPicture.getFullPathName(), damaged.getFullPathName() }, 0, 0);

    // The script named .jpg is neither stored nor given a block; the damaged JPEG is both, but its
    // block holds no image.
    const std::vector<BlockSummary> expected { { false, "Intro" }, { true, "Jotling Pic/damaged.jpg" }, { false, "" } };
    EXPECT_EQ (summaryOf (processor.blocks), expected);
    EXPECT_EQ (TestHelpers::fileNamesIn (pics), juce::StringArray ({ "damaged.jpg" }));
    EXPECT_FALSE (editor->blockEditor.noteView.blocks[1].image.isValid());
}

//==============================================================================
// Drops made through the window's own drag-and-drop handling, as the desktop delivers them.
TEST_F (ImageDropTest, DropsReachTheEditorThroughTheOverlayAndThePanel)
{
    // Putting the editor on the desktop needs a window system.
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "no X display";

    struct Case { const char* name; JotlingMode mode; bool openPanel; juce::String storedName; };

    const Case cases[] = { { "PIN lock overlay", JotlingMode::Private, false, "a.enc" },
                           { "settings panel", JotlingMode::Local, true, "a.png" },
                           { "settings panel over the PIN lock overlay", JotlingMode::Private, true, "a.enc" } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Locked each pass, so the private cases always show the overlay.
        KivJotlingAudioProcessor::privateUnlockedThisSession = false;
        pics.deleteRecursively();
        processor.blocks = { { false, "Intro" } };

        auto editor = open (c.mode);

        if (c.openPanel)
            editor->showSettingsPanel();

        editor->addToDesktop (0);
        editor->setVisible (true);
        // Pumping messages lets the new window come up so a peer exists.
        TestHelpers::pumpMessages (50);

        auto* peer = editor->getPeer();
        ASSERT_NE (peer, nullptr);

        // The cover lies under the drop point, and it is no drop target itself.
        const juce::Point<int> dropPoint (300, 300);
        // In the third case the panel lies over the overlay, so the panel is the cover under the
        // point.
        auto* cover = c.openPanel ? static_cast<juce::Component*> (editor->settingsPanel.get()) : editor->pinOverlay.get();
        ASSERT_NE (cover, nullptr);
        auto* under = editor->getComponentAt (dropPoint);
        // The hit test lands on the cover or one of its children, so the drop must get past it to
        // reach the editor.
        EXPECT_TRUE (under == cover || cover->isParentOf (under));

        juce::ComponentPeer::DragInfo refused;
        refused.files = { makeFile ("notes.txt", juce::MemoryBlock ("x", 1)).getFullPathName() };
        refused.position = dropPoint;
        // A text-only drag is refused even over a cover; the exit ends that drag before the next
        // one starts.
        EXPECT_FALSE (peer->handleDragMove (refused));
        peer->handleDragExit (refused);

        juce::ComponentPeer::DragInfo info;
        info.files = { makePng ("a.png").getFullPathName() };
        info.position = dropPoint;

        EXPECT_TRUE (peer->handleDragMove (info));
        EXPECT_TRUE (peer->handleDragDrop (info));
        TestHelpers::pumpMessages (50);

        // The private cases store the encrypted file even while the note is locked.
        EXPECT_EQ (TestHelpers::fileNamesIn (pics), juce::StringArray ({ c.storedName }));
        const std::vector<BlockSummary> expected { { false, "Intro" }, { true, "Jotling Pic/" + c.storedName }, { false, "" } };
        EXPECT_EQ (summaryOf (processor.blocks), expected);

        // The covers stay as they were.
        EXPECT_EQ (editor->pinOverlay != nullptr, c.mode == JotlingMode::Private);
        EXPECT_EQ (editor->settingsPanel != nullptr, c.openPanel);

        // Taken off the desktop before the editor is destroyed at the end of the pass.
        editor->removeFromDesktop();
    }
}
