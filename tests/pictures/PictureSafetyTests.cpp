#include "pictures/ImageCipher.h"
#include "pictures/ImageUseRecord.h"
#include "gui/PluginEditor.h"
#include "files/SharedNotesFile.h"
#include "TestHelpers.h"

#include <unistd.h>

// The user's pictures across notes, sessions and instances: a picture goes only
// when the picture record shows that no note uses it any more.

namespace
{
    juce::MemoryBlock readWhole (const juce::File& file)
    {
        juce::MemoryBlock data;
        file.loadFileAsData (data);
        return data;
    }

    juce::MemoryBlock makePng (juce::Colour colour)
    {
        juce::PNGImageFormat png;
        return TestHelpers::encodeImage (png, colour, 6, 4);
    }

    juce::String firstImagePath (const KivJotlingAudioProcessor& instance)
    {
        for (const auto& block : instance.blocks)
            if (block.isImage)
                return block.content;

        return {};
    }

    /** Presses the mouse at a point of the component, as JUCE would deliver it. */
    void pressAt (juce::Component& component, int x, int y)
    {
        const juce::Point<float> position ((float) x, (float) y);
        const auto now = juce::Time::getCurrentTime();

        const juce::MouseEvent event (juce::Desktop::getInstance().getMainMouseSource(), position,
                                      juce::ModifierKeys(), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                      &component, &component, now, position, now, 1, false);
        component.mouseDown (event);
    }

    /** Every session here is the one Linux gives a host without a session
        document: "Kiv Jotling" in the Documents folder, shared by all projects. */
    class PictureSafetyTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
           #if ! JUCE_LINUX
            GTEST_SKIP() << "the trash is only redirected into the test home on Linux";
           #endif

            KivJotlingAudioProcessor::privateUnlockedThisSession = false;
            session.deleteRecursively();
            trashRoot.deleteRecursively();
            trash.createDirectory();
            sources.createDirectory();
        }

        void TearDown() override
        {
            KivJotlingAudioProcessor::privateUnlockedThisSession = false;
            session.deleteRecursively();
            trashRoot.deleteRecursively();
            sources.deleteRecursively();
        }

        /** A new instance of a project, as a host makes it. */
        std::unique_ptr<KivJotlingAudioProcessor> makeInstance (JotlingMode mode = JotlingMode::Local)
        {
            auto instance = std::make_unique<KivJotlingAudioProcessor>();
            instance->mode = mode;
            return instance;
        }

        juce::File makeSource (const juce::String& name, juce::Colour colour)
        {
            const auto file = sources.getChildFile (name);
            file.replaceWithData (makePng (colour).getData(), makePng (colour).getSize());
            return file;
        }

        /** Drops a picture into an instance's open window; returns the block's path. */
        juce::String drop (KivJotlingAudioProcessorEditor& editor, const juce::File& source)
        {
            editor.filesDropped ({ source.getFullPathName() }, 10, 10);
            const auto& blocks = editor.blockEditor.noteView.blocks;

            for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
                if (it->isImage)
                    return it->content;

            return {};
        }

        /** Loads a state as a host does, and lets the message thread finish the
            load (session folder, picture record). */
        void loadState (KivJotlingAudioProcessor& instance, const juce::MemoryBlock& state)
        {
            instance.setStateInformation (state.getData(), (int) state.getSize());
            TestHelpers::pumpMessages (50);
        }

        juce::MemoryBlock saveState (KivJotlingAudioProcessor& instance)
        {
            juce::MemoryBlock state;
            instance.getStateInformation (state);
            return state;
        }

        /** Presses the delete badge of the first picture of an open window. */
        void pressFirstBadge (KivJotlingAudioProcessorEditor& editor)
        {
            auto& view = editor.blockEditor.noteView;
            view.rebuildLayout();

            for (const auto& block : view.blocks)
            {
                if (block.isImage)
                {
                    pressAt (view, block.bounds.getRight() - 10, block.bounds.getY() + 5);
                    return;
                }
            }

            FAIL() << "no picture in the note";
        }

        juce::File pictureOf (const juce::String& path) const
        {
            return session.getChildFile (path);
        }

        juce::File documents { TestHelpers::getTestHome().getChildFile ("Documents") };
        juce::File session { documents.getChildFile ("Kiv Jotling") };
        juce::File pics { session.getChildFile ("Jotling Pic") };
        juce::File sources { TestHelpers::getTestHome().getChildFile ("picture-sources") };
        juce::File trashRoot { TestHelpers::getTestHome().getChildFile (".local/share/Trash") };
        juce::File trash { trashRoot.getChildFile ("files") };
    };
}

//==============================================================================
TEST_F (PictureSafetyTest, AClosedProjectKeepsItsPicturesWhenAnotherOpensItsWindow)
{
    for (const auto mode : { JotlingMode::Local, JotlingMode::Private })
    {
        SCOPED_TRACE (mode == JotlingMode::Local ? "Local" : "Private");
        KivJotlingAudioProcessor::privateUnlockedThisSession = (mode == JotlingMode::Private);

        // Project 1: one picture, saved and closed.
        juce::MemoryBlock project1;
        juce::String path;

        {
            auto instance = makeInstance (mode);
            auto editor = std::make_unique<KivJotlingAudioProcessorEditor> (*instance);
            path = drop (*editor, makeSource ("beach.png", juce::Colours::orange));
            ASSERT_TRUE (path.isNotEmpty());
            project1 = saveState (*instance);
        }

        const auto picture = pictureOf (path);
        const auto bytes = readWhole (picture);
        ASSERT_FALSE (bytes.isEmpty());

        // Project 2 in the same Documents folder opens its window.
        {
            auto instance = makeInstance();
            const KivJotlingAudioProcessorEditor editor (*instance);
        }

        EXPECT_EQ (readWhole (picture), bytes);
        EXPECT_TRUE (TestHelpers::fileNamesIn (trash).isEmpty());

        // Project 1 comes back with its picture, not a placeholder.
        auto reopened = makeInstance();
        loadState (*reopened, project1);
        KivJotlingAudioProcessor::privateUnlockedThisSession = (mode == JotlingMode::Private);
        EXPECT_TRUE (reopened->loadImageFromPath (path).isValid());
    }
}

TEST_F (PictureSafetyTest, ATrulyOrphanedPictureIsStillCleanedUpAndAForeignFileNever)
{
    auto instance = makeInstance();
    const auto empty = saveState (*instance);

    juce::String path;

    {
        const auto editor = std::make_unique<KivJotlingAudioProcessorEditor> (*instance);
        path = drop (*editor, makeSource ("gone.png", juce::Colours::red));
    }

    ASSERT_TRUE (pictureOf (path).existsAsFile());

    // A picture the plug-in never recorded: put there by the user, or by a
    // version of the plug-in from before the record.
    const auto foreign = pics.getChildFile ("holiday.png");
    ASSERT_TRUE (foreign.replaceWithData (makePng (juce::Colours::blue).getData(), makePng (juce::Colours::blue).getSize()));
    const auto foreignText = pics.getChildFile ("readme.txt");
    ASSERT_TRUE (foreignText.replaceWithText ("mine"));

    // Its only note loads a state without it (the host's undo, or another preset).
    loadState (*instance, empty);

    ImageUseRecord::Record record;
    ASSERT_TRUE (ImageUseRecord::read (pics, record));
    EXPECT_FALSE (record.isUsedByNote (pictureOf (path).getFileName()));
    EXPECT_TRUE (record.isKnown (pictureOf (path).getFileName()));

    // The next window that opens cleans it up: into the trash.
    {
        auto other = makeInstance();
        const KivJotlingAudioProcessorEditor editor (*other);
    }

    EXPECT_FALSE (pictureOf (path).exists());
    EXPECT_EQ (TestHelpers::fileNamesIn (trash), juce::StringArray ({ "gone.png" }));
    EXPECT_TRUE (foreign.existsAsFile());
    EXPECT_TRUE (foreignText.existsAsFile());

    ASSERT_TRUE (ImageUseRecord::read (pics, record));
    EXPECT_FALSE (record.isKnown ("gone.png"));
}

TEST_F (PictureSafetyTest, ASymlinkedImageFolderIsNeverCleanedThrough)
{
    TestHelpers::ScopedTempFolder users;
    const auto thesis = users.folder.getChildFile ("thesis.pdf");
    const auto photo = users.folder.getChildFile ("photo.png");
    ASSERT_TRUE (thesis.replaceWithText ("%PDF-1.4 my thesis"));
    ASSERT_TRUE (photo.replaceWithData (makePng (juce::Colours::green).getData(), makePng (juce::Colours::green).getSize()));

    // Even a record there that "knows" the photo decides nothing through the link.
    ImageUseRecord::Record planted;
    planted.pictures = { "photo.png", "thesis.pdf" };
    ASSERT_TRUE (ImageUseRecord::write (users.folder, planted));

    session.createDirectory();
    ASSERT_EQ (::symlink (users.folder.getFullPathName().toRawUTF8(), pics.getFullPathName().toRawUTF8()), 0);

    auto instance = makeInstance();
    instance->blocks = { NoteBlock { true, "Jotling Pic/photo.png" }, NoteBlock { false, "" } };

    {
        KivJotlingAudioProcessorEditor editor (*instance);
        pressFirstBadge (editor);
        EXPECT_TRUE (firstImagePath (*instance).isEmpty());
    }

    {
        auto other = makeInstance();
        const KivJotlingAudioProcessorEditor editor (*other);
    }

    EXPECT_TRUE (thesis.existsAsFile());
    EXPECT_TRUE (photo.existsAsFile());
    EXPECT_TRUE (TestHelpers::fileNamesIn (trash).isEmpty());
    EXPECT_EQ (ImageUseRecord::toText (ImageUseRecord::fromText (users.folder.getChildFile (ImageUseRecord::fileName).loadFileAsString())),
               ImageUseRecord::toText (planted));
}

TEST_F (PictureSafetyTest, TwoInstancesNeverShareAnIdentityOrEachOthersFiles)
{
    auto first = makeInstance (JotlingMode::Shared);
    auto firstEditor = std::make_unique<KivJotlingAudioProcessorEditor> (*first);
    const auto path = drop (*firstEditor, makeSource ("both.png", juce::Colours::purple));
    ASSERT_TRUE (path.isNotEmpty());
    first->flushShareSync();

    const auto notes = session.getChildFile (SharedNotesFile::fileName);
    const auto firstHeader = "=== " + first->instanceId;
    ASSERT_TRUE (notes.loadFileAsString().contains (firstHeader));

    // The host duplicates the track: the copy loads the same state.
    const auto state = saveState (*first);
    auto second = makeInstance();
    loadState (*second, state);

    EXPECT_NE (second->instanceId, first->instanceId);
    EXPECT_EQ (second->instanceId.length(), 8);

    {
        KivJotlingAudioProcessorEditor secondEditor (*second);
        second->flushShareSync();

        // The copy leaving the shared mode takes only its own section away.
        secondEditor.setMode (JotlingMode::Local);
        EXPECT_TRUE (notes.loadFileAsString().contains (firstHeader));
        EXPECT_FALSE (notes.loadFileAsString().contains ("=== " + second->instanceId));

        // The copy going private encrypts a copy: the first note keeps its plain picture.
        KivJotlingAudioProcessor::privateUnlockedThisSession = true;
        secondEditor.setMode (JotlingMode::Private);
        second->convertImagesForMode (JotlingMode::Private);
    }

    const auto plain = pictureOf (path);
    EXPECT_TRUE (plain.existsAsFile());
    EXPECT_TRUE (first->loadImageFromPath (path).isValid());
    EXPECT_TRUE (firstImagePath (*second).endsWithIgnoreCase (".enc"));
    EXPECT_TRUE (second->loadImageFromPath (firstImagePath (*second)).isValid());

    // Its PIN change re-keys its own file only.
    EXPECT_TRUE (second->changePin ("1234"));
    EXPECT_TRUE (second->loadImageFromPath (firstImagePath (*second)).isValid());
    EXPECT_TRUE (first->loadImageFromPath (path).isValid());
}

TEST_F (PictureSafetyTest, TheBadgeLeavesAFileThatAnotherNoteUses)
{
    auto first = makeInstance();
    auto firstEditor = std::make_unique<KivJotlingAudioProcessorEditor> (*first);
    const auto path = drop (*firstEditor, makeSource ("shared.png", juce::Colours::yellow));
    const auto state = saveState (*first);

    // The other note is not even live: its session is closed, only its record line remains.
    {
        auto copy = makeInstance();
        loadState (*copy, state);
        ASSERT_NE (copy->instanceId, first->instanceId);
    }

    pressFirstBadge (*firstEditor);
    EXPECT_TRUE (firstImagePath (*first).isEmpty());
    EXPECT_TRUE (pictureOf (path).existsAsFile());

    // Once no note names it, the badge of the last one removes it.
    auto last = makeInstance();
    loadState (*last, state);
    {
        KivJotlingAudioProcessorEditor lastEditor (*last);
        pressFirstBadge (lastEditor);
    }

    // The closed copy's line still names it: it stays.
    EXPECT_TRUE (pictureOf (path).existsAsFile());

    // A plain-text record line removed by hand stands for a note that is gone.
    ImageUseRecord::Record record;
    ASSERT_TRUE (ImageUseRecord::read (pics, record));
    record.notes.clear();
    ASSERT_TRUE (ImageUseRecord::write (pics, record));

    loadState (*last, state);
    {
        KivJotlingAudioProcessorEditor lastEditor (*last);
        pressFirstBadge (lastEditor);
    }

    EXPECT_FALSE (pictureOf (path).exists());
}

TEST (PictureRecord, ReadsBackWhatItWritesAndKeepsWhatItDoesNotKnow)
{
    ImageUseRecord::Record record;
    record.setNote ("1f0c9a3b", { "a.png", "tab\there.png", "50%.enc", "a.png", "../x.png", "" });
    record.setNote ("77aa0c12", { "line\nbreak.jpg" });
    record.setNote ("empty001", {});
    record.otherLines.add ("future\tkind\tof line");

    const auto text = ImageUseRecord::toText (record);
    EXPECT_TRUE (text.startsWith ("KivJotling picture record 1\n"));
    EXPECT_TRUE (text.contains ("note\t1f0c9a3b\ta.png\ttab%09here.png\t50%25.enc\n"));
    EXPECT_EQ (juce::StringArray::fromLines (text.trimEnd()).size(), 8);

    const auto back = ImageUseRecord::fromText (text);
    EXPECT_TRUE (back == record);
    EXPECT_TRUE (back.isUsedByNote ("A.PNG"));
    EXPECT_FALSE (back.isUsedByNote ("a.png", "1f0c9a3b"));
    EXPECT_TRUE (back.isKnown ("line\nbreak.jpg"));
    EXPECT_FALSE (back.isKnown ("../x.png"));

    // Damaged lines are kept as they are, and nothing follows from them.
    const auto damaged = ImageUseRecord::fromText ("garbage\nnote\t\tx.png\npicture\n%%%\n");
    EXPECT_TRUE (damaged.notes.empty());
    EXPECT_TRUE (damaged.pictures.isEmpty());
    EXPECT_EQ (damaged.otherLines.size(), 4);
}
