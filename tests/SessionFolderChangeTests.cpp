#include "files/AtomicFileWriter.h"
#include "pictures/ImageCipher.h"
#include "pictures/ImageStore.h"
#include "pictures/ImageUseRecord.h"
#include "gui/PluginEditor.h"
#include "gui/SettingsPanel.h"
#include "TestHelpers.h"

#include <csignal>
#include <sys/resource.h>

// A session folder chosen by the user takes the note's pictures along: copies in
// its own "Jotling Pic", under free names, with the blocks following them.

namespace
{
    /** The files of an image folder, without its picture record. */
    juce::StringArray picturesIn (const juce::File& folder)
    {
        auto names = TestHelpers::fileNamesIn (folder);
        names.removeString (ImageUseRecord::fileName);
        return names;
    }

    using TestHelpers::readWhole;

    /** A PNG of many colours, so that it does not compress to a few bytes. */
    juce::MemoryBlock noisyPng (int size)
    {
        juce::Image image (juce::Image::RGB, size, size, false);
        juce::Random random (7);

        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                image.setPixelAt (x, y, juce::Colour ((juce::uint32) random.nextInt() | 0xff000000u));

        juce::MemoryOutputStream stream;
        juce::PNGImageFormat().writeImageToStream (image, stream);
        return stream.getMemoryBlock();
    }

    /** Presses the delete badge of the view's block at index, as JUCE delivers a press. */
    void pressBadge (NoteContentView& view, size_t index)
    {
        view.rebuildLayout();
        ASSERT_LT (index, view.blocks.size());
        const auto& bounds = view.blocks[index].bounds;
        TestHelpers::pressAt (view, bounds.getRight() - 10, bounds.getY() + 5);
    }

    struct SessionFolderChange : public ::testing::Test
    {
        SessionFolderChange()
        {
            KivJotlingAudioProcessor::privateUnlockedThisSession = false;
            oldSession.createDirectory();
            newSession.createDirectory();
            processor.sessionFolder = oldSession;
            processor.sessionFolderIsManual = false;
            processor.mode = JotlingMode::Local;
            processor.pinCode = "4711";
        }

        ~SessionFolderChange() override
        {
            KivJotlingAudioProcessor::privateUnlockedThisSession = false;
        }

        juce::File writeFile (const juce::File& folder, const juce::String& name, const juce::MemoryBlock& data)
        {
            auto file = folder.getChildFile ("Jotling Pic").getChildFile (name);
            file.getParentDirectory().createDirectory();

            // JUCE's replaceWithData would need a longer name for its temporary file.
            EXPECT_TRUE (AtomicFileWriter::write (file, data).wasOk()) << name;
            return file;
        }

        juce::MemoryBlock png (juce::Colour colour)
        {
            return TestHelpers::encodeImage (pngFormat, colour, 6, 4);
        }

        juce::StringArray contents() const
        {
            juce::StringArray result;

            for (const auto& block : processor.blocks)
                result.add ((block.isImage ? "img:" : "txt:") + block.content);

            return result;
        }

        juce::File oldPics() const { return oldSession.getChildFile ("Jotling Pic"); }
        juce::File newPics() const { return newSession.getChildFile ("Jotling Pic"); }

        juce::PNGImageFormat pngFormat;
        TestHelpers::ScopedTempFolder temp;
        juce::File oldSession { temp.folder.getChildFile ("old session") };
        juce::File newSession { temp.folder.getChildFile ("new session") };
        KivJotlingAudioProcessor processor;
    };
}

//==============================================================================
TEST_F (SessionFolderChange, EachPictureIsCopiedUnderAFreeNameAndItsBlockFollows)
{
    const auto red = writeFile (oldSession, "red.png", png (juce::Colours::red));
    const auto photo = writeFile (oldSession, "photo.PNG", png (juce::Colours::blue));
    const auto secret = writeFile (oldSession, "secret.enc", aesEncrypt (png (juce::Colours::green), "4711"));

    // A link in the image folder leads nowhere: the copy reads only regular files.
    const auto outside = temp.folder.getChildFile ("outside.png");
    outside.replaceWithData (png (juce::Colours::yellow).getData(), png (juce::Colours::yellow).getSize());
    ASSERT_TRUE (outside.createSymbolicLink (oldPics().getChildFile ("link.png"), false));

    // The new folder already has files of two of the names an import would take first.
    const auto taken = writeFile (newSession, "photo.PNG", png (juce::Colours::white));
    const auto takenToo = writeFile (newSession, "photo_1.PNG", png (juce::Colours::black));

    processor.blocks = {
        NoteBlock { false, "intro" },
        NoteBlock { true, "Jotling Pic/red.png" },
        NoteBlock { true, "Jotling Pic/photo.PNG" },
        NoteBlock { true, "Jotling Pic/secret.enc" },
        NoteBlock { true, "Jotling Pic/gone.png" },     // its file is missing
        NoteBlock { true, "Jotling Pic/red.png" },      // a second block of the same file
        NoteBlock { true, "../elsewhere.png" },         // no path of the image folder
        NoteBlock { true, "Jotling Pic/link.png" },     // a symlink
        NoteBlock { false, "end" },
    };

    const auto oldFiles = picturesIn (oldPics());
    processor.setChosenSessionFolder (newSession);

    EXPECT_EQ (processor.sessionFolder, newSession);
    EXPECT_TRUE (processor.sessionFolderIsManual);

    const juce::StringArray expected {
        "txt:intro",
        "img:Jotling Pic/red.png",
        "img:Jotling Pic/photo_2.PNG",
        "img:Jotling Pic/secret.enc",
        "img:Jotling Pic/gone.png",
        "img:Jotling Pic/red.png",
        "img:../elsewhere.png",
        "img:Jotling Pic/link.png",
        "txt:end",
    };
    EXPECT_EQ (contents(), expected);

    // One copy per file, byte for byte (the encrypted one stays encrypted), no
    // temporary file left, and the files already there untouched.
    EXPECT_EQ (picturesIn (newPics()),
               juce::StringArray ({ "photo.PNG", "photo_1.PNG", "photo_2.PNG", "red.png", "secret.enc" }));
    EXPECT_EQ (readWhole (newPics().getChildFile ("red.png")), readWhole (red));
    EXPECT_EQ (readWhole (newPics().getChildFile ("photo_2.PNG")), readWhole (photo));
    EXPECT_EQ (readWhole (newPics().getChildFile ("secret.enc")), readWhole (secret));
    EXPECT_EQ (readWhole (taken), png (juce::Colours::white));
    EXPECT_EQ (readWhole (takenToo), png (juce::Colours::black));

    // Copied, never moved: another note may still use the old files.
    EXPECT_EQ (picturesIn (oldPics()), oldFiles);

    // The copies are recorded as this note's pictures in the new folder, as imports are.
    ImageUseRecord::Record record;
    ASSERT_TRUE (ImageUseRecord::read (newPics(), record));

    for (const auto* name : { "red.png", "photo_2.PNG", "secret.enc" })
    {
        EXPECT_TRUE (record.isKnown (name)) << name;
        EXPECT_TRUE (record.notes[processor.instanceId].contains (name)) << name;
    }

    EXPECT_FALSE (record.isKnown ("photo.PNG"));

    // The pictures load from the new folder; the encrypted one once the process is unlocked.
    EXPECT_EQ (processor.loadImageFromPath ("Jotling Pic/photo_2.PNG").getPixelAt (1, 1), juce::Colours::blue);
    EXPECT_FALSE (processor.loadImageFromPath ("Jotling Pic/secret.enc").isValid());
    KivJotlingAudioProcessor::privateUnlockedThisSession = true;
    EXPECT_EQ (processor.loadImageFromPath ("Jotling Pic/secret.enc").getPixelAt (1, 1), juce::Colours::green);
}

TEST_F (SessionFolderChange, AFolderThatCannotTakeEveryPictureIsNotChosen)
{
    // The first picture copies; the second cannot: a write past the size limit
    // fails as on a full disk, and a name of 255 bytes taken in the new folder
    // leaves only free names that are too long for the file system.
    const auto longName = juce::String::repeatedString ("n", 251) + ".png";

    struct Case
    {
        const char* name;
        juce::String failingName;
        bool fullDisk;
        bool usersFileThere;
    };

    const Case cases[] = {
        { "full disk", "large.png", true, false },
        { "full disk, the user's own file of that name there", "large.png", true, true },
        { "long name taken", longName, false, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        oldPics().deleteRecursively();
        newPics().deleteRecursively();
        processor.sessionFolder = oldSession;
        processor.sessionFolderIsManual = true;

        writeFile (oldSession, "small.png", png (juce::Colours::red));
        const auto failing = writeFile (oldSession, c.failingName, noisyPng (64));
        ASSERT_TRUE (failing.existsAsFile());
        ASSERT_GT (failing.getSize(), 4000);

        const auto usersFile = c.usersFileThere ? writeFile (newSession, c.failingName, png (juce::Colours::white))
                                                : juce::File();
        const auto newFolderBefore = picturesIn (newPics());

        const auto failingPath = ImageStore::makeImagePath (c.failingName);
        processor.blocks = { NoteBlock { false, "a" }, NoteBlock { true, "Jotling Pic/small.png" },
                             NoteBlock { true, failingPath }, NoteBlock { false, "b" } };
        const auto blocksBefore = contents();

        auto editor = std::make_unique<KivJotlingAudioProcessorEditor> (processor);
        auto& view = editor->blockEditor.noteView;
        editor->showSettingsPanel();
        auto& panel = *editor->settingsPanel;

        {
            // Writes of more than 1000 bytes fail, as on a full disk.
            std::unique_ptr<TestHelpers::ScopedFileSizeLimit> limit;

            if (c.fullDisk)
                limit = std::make_unique<TestHelpers::ScopedFileSizeLimit> (1000);

            SettingsPanel::applyChosenFolder (&panel, processor.getMessageThreadLink(), newSession);
        }

        // Nothing changed, and the panel says so.
        EXPECT_EQ (panel.statusLabel.getText(), SettingsPanel::folderNotChangedText);
        EXPECT_EQ (panel.statusLabel.findColour (juce::Label::textColourId), juce::Colour (0xffff6347));
        EXPECT_EQ (panel.folderPathLabel.getText(), oldSession.getFullPathName());
        EXPECT_EQ (processor.sessionFolder, oldSession);
        EXPECT_EQ (contents(), blocksBefore);

        // The copy already made went again; the user's file is as it was, and
        // an image folder that the change made is gone with it.
        EXPECT_EQ (picturesIn (newPics()), newFolderBefore);
        EXPECT_EQ (newPics().exists(), c.usersFileThere);
        EXPECT_TRUE (TestHelpers::fileNamesIn (newSession).isEmpty() || c.usersFileThere);

        if (c.usersFileThere)
        {
            EXPECT_EQ (readWhole (usersFile), png (juce::Colours::white));
        }

        // The note shows its own pictures, also after a reload, never the user's.
        const auto own = juce::ImageFileFormat::loadFrom (failing);

        for (const auto reload : { false, true })
        {
            if (reload)
                editor->reloadNote();

            ASSERT_EQ (view.blocks.size(), 4u);
            EXPECT_EQ (view.blocks[1].image.getPixelAt (1, 1), juce::Colours::red);
            ASSERT_TRUE (view.blocks[2].image.isValid());

            for (const auto& point : { juce::Point<int> (1, 1), { 30, 40 }, { 63, 0 } })
                EXPECT_EQ (view.blocks[2].image.getPixelAt (point.x, point.y), own.getPixelAt (point.x, point.y));
        }

        // The badge takes the note's picture away and leaves the user's file alone.
        panel.onClose();
        ASSERT_TRUE (editor->settingsPanel == nullptr);
        pressBadge (view, 2);

        EXPECT_EQ (contents(), juce::StringArray ({ "txt:a", "img:Jotling Pic/small.png", "txt:b" }));
        EXPECT_EQ (picturesIn (newPics()), newFolderBefore);

        if (c.usersFileThere)
        {
            EXPECT_EQ (readWhole (usersFile), png (juce::Colours::white));
        }
    }
}

TEST_F (SessionFolderChange, AMissingPictureGetsAFreeNameAndStaysAPlaceholder)
{
    writeFile (oldSession, "red.png", png (juce::Colours::red));

    // The user's own files in the new folder, of names the note's blocks have.
    const auto usersRed = writeFile (newSession, "red.png", png (juce::Colours::white));
    const auto usersGone = writeFile (newSession, "gone.png", png (juce::Colours::white));

    processor.sessionFolderIsManual = true;
    processor.blocks = {
        NoteBlock { true, "Jotling Pic/red.png" },      // copied to red_1.png
        NoteBlock { true, "Jotling Pic/gone.png" },     // missing, its name taken there
        NoteBlock { true, "Jotling Pic/red_1.png" },    // missing, its name taken by the copy
        NoteBlock { true, "Jotling Pic/lost.png" },     // missing, its name free there
        NoteBlock { true, "Jotling Pic/gone.png" },     // a second block of a missing file
        NoteBlock { false, "" },
    };

    auto editor = std::make_unique<KivJotlingAudioProcessorEditor> (processor);
    auto& view = editor->blockEditor.noteView;
    editor->showSettingsPanel();
    SettingsPanel::applyChosenFolder (editor->settingsPanel.get(), processor.getMessageThreadLink(), newSession);

    EXPECT_EQ (processor.sessionFolder, newSession);
    EXPECT_TRUE (editor->settingsPanel->statusLabel.getText().isEmpty());

    const juce::StringArray expected {
        "img:Jotling Pic/red_1.png",
        "img:Jotling Pic/gone_1.png",
        "img:Jotling Pic/red_1_1.png",
        "img:Jotling Pic/lost.png",
        "img:Jotling Pic/gone_1.png",
        "txt:",
    };
    EXPECT_EQ (contents(), expected);

    // Only the copy was written: a missing picture stays one, and shows as a placeholder.
    EXPECT_EQ (picturesIn (newPics()), juce::StringArray ({ "gone.png", "red.png", "red_1.png" }));
    ASSERT_EQ (view.blocks.size(), 6u);
    EXPECT_EQ (view.blocks[0].image.getPixelAt (1, 1), juce::Colours::red);

    for (const auto index : { 1, 2, 3, 4 })
        EXPECT_TRUE (view.blocks[(size_t) index].image.isNull()) << index;

    // Its badge removes the block and leaves the user's files alone.
    editor->settingsPanel->onClose();
    pressBadge (view, 1);
    EXPECT_EQ (readWhole (usersGone), png (juce::Colours::white));
    EXPECT_EQ (readWhole (usersRed), png (juce::Colours::white));
}

TEST_F (SessionFolderChange, ChoosingTheSameFolderOrHavingNoneBeforeCopiesNothing)
{
    writeFile (oldSession, "red.png", png (juce::Colours::red));
    processor.blocks = { NoteBlock { true, "Jotling Pic/red.png" }, NoteBlock { false, "" } };

    processor.setChosenSessionFolder (oldSession);
    EXPECT_EQ (picturesIn (oldPics()), juce::StringArray ({ "red.png" }));
    EXPECT_EQ (processor.blocks[0].content, "Jotling Pic/red.png");

    // Without a folder before, the blocks' paths name no file to copy.
    processor.sessionFolder = juce::File();
    processor.setChosenSessionFolder (newSession);
    EXPECT_FALSE (newPics().exists());
    EXPECT_EQ (processor.blocks[0].content, "Jotling Pic/red.png");
    EXPECT_EQ (processor.sessionFolder, newSession);
}

TEST_F (SessionFolderChange, AnOpenWindowShowsThePicturesFromTheirNewPlace)
{
    for (const auto isPrivate : { false, true })
    {
        SCOPED_TRACE (isPrivate ? "private, unlocked" : "local");
        KivJotlingAudioProcessor::privateUnlockedThisSession = isPrivate;
        processor.sessionFolder = oldSession;
        processor.sessionFolderIsManual = true;   // the window looks for no session then
        processor.mode = isPrivate ? JotlingMode::Private : JotlingMode::Local;
        oldPics().deleteRecursively();
        newPics().deleteRecursively();

        const auto picture = isPrivate ? writeFile (oldSession, "p.enc", aesEncrypt (png (juce::Colours::red), "4711"))
                                       : writeFile (oldSession, "p.png", png (juce::Colours::red));
        writeFile (newSession, picture.getFileName(), png (juce::Colours::white));   // a name collision
        const auto picturePath = ImageStore::makeImagePath (picture.getFileName());
        processor.blocks = { NoteBlock { false, "before" }, NoteBlock { true, picturePath }, NoteBlock { false, "" } };

        auto editor = std::make_unique<KivJotlingAudioProcessorEditor> (processor);
        auto& view = editor->blockEditor.noteView;
        ASSERT_TRUE (view.blocks[1].image.isValid());

        // An edit in the window reaches the processor before the folder changes.
        view.blocks[2].editor->insertTextAtCaret ("typed");

        editor->showSettingsPanel();
        SettingsPanel::applyChosenFolder (editor->settingsPanel.get(), processor.getMessageThreadLink(), newSession);

        const auto copyPath = "Jotling Pic/" + picture.getFileNameWithoutExtension() + "_1" + picture.getFileExtension();
        EXPECT_EQ (processor.blocks[1].content, copyPath);
        EXPECT_EQ (processor.blocks[2].content, "typed");

        // The view shows the copy: it still does with the old files gone.
        oldPics().deleteRecursively();
        ASSERT_EQ (view.blocks.size(), 3u);
        EXPECT_EQ (view.blocks[1].content, copyPath);
        EXPECT_EQ (view.blocks[1].image.getPixelAt (1, 1), juce::Colours::red);
        EXPECT_EQ (view.blocks[2].editor->getText(), "typed");
        EXPECT_FALSE (view.blocks[2].editor->isReadOnly());

        editor->reloadNote();
        EXPECT_EQ (view.blocks[1].image.getPixelAt (1, 1), juce::Colours::red);
    }
}
