#include "pictures/ImageCipher.h"
#include "pictures/ImageUseRecord.h"
#include "gui/PluginEditor.h"
#include "files/SharedNotesFile.h"
#include "TestHelpers.h"

#include <optional>

#include <unistd.h>

// The user's pictures across notes, sessions and instances: a picture goes only
// when the picture record shows that no note uses it any more.

namespace
{
    using TestHelpers::readWhole;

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

    using TestHelpers::pressAt;

    /** Every session here is the one Linux gives a host without a session
        document: "Kiv Jotling" in the Documents folder, shared by all projects. */
    class PictureSafetyTest : public ::testing::Test
    {
    public:
        void SetUp() override
        {
           #if ! JUCE_LINUX
            GTEST_SKIP() << "the trash is only redirected into the test home on Linux";
           #endif

            KivJotlingAudioProcessor::privateUnlockedThisSession = false;
            session.deleteRecursively();
            trash.emplace();
            sources.createDirectory();
        }

        void TearDown() override
        {
            KivJotlingAudioProcessor::privateUnlockedThisSession = false;
            session.deleteRecursively();
            trash.reset();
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

        /** The colour of a picture's first pixel as the note shows it, or
            transparent black for a placeholder. */
        static juce::Colour shownColour (const KivJotlingAudioProcessor& instance, const juce::String& path)
        {
            const auto image = instance.loadImageFromPath (path);
            return image.isValid() ? image.getPixelAt (0, 0) : juce::Colour();
        }

        juce::StringArray imagePathsOf (const KivJotlingAudioProcessor& instance) const
        {
            juce::StringArray paths;

            for (const auto& block : instance.getBlocks())
                if (block.isImage)
                    paths.add (block.content);

            return paths;
        }

        juce::File documents { TestHelpers::getTestHome().getChildFile ("Documents") };
        juce::File session { documents.getChildFile ("Kiv Jotling") };
        juce::File pics { session.getChildFile ("Jotling Pic") };
        juce::File sources { TestHelpers::getTestHome().getChildFile ("picture-sources") };
        std::optional<TestHelpers::ScopedTrash> trash;  // from SetUp to TearDown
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
        EXPECT_TRUE (TestHelpers::fileNamesIn (trash->files).isEmpty());

        // Project 1 comes back with its picture, not a placeholder.
        auto reopened = makeInstance();
        loadState (*reopened, project1);
        KivJotlingAudioProcessor::privateUnlockedThisSession = (mode == JotlingMode::Private);
        EXPECT_TRUE (reopened->loadImageFromPath (path).isValid());
    }
}

TEST_F (PictureSafetyTest, APictureNoSavedOrLoadedStateNamedIsStillCleanedUpAndAForeignFileNever)
{
    auto instance = makeInstance();
    const auto empty = saveState (*instance);

    juce::String path, kept;

    {
        const auto editor = std::make_unique<KivJotlingAudioProcessorEditor> (*instance);

        // One picture is in a state the host saved; the other never was.
        kept = drop (*editor, makeSource ("kept.png", juce::Colours::green));
        saveState (*instance);
        path = drop (*editor, makeSource ("gone.png", juce::Colours::red));
    }

    ASSERT_TRUE (pictureOf (path).existsAsFile());

    // A picture the plug-in never recorded: put there by the user, or by a
    // version of the plug-in from before the record.
    const auto foreign = pics.getChildFile ("holiday.png");
    ASSERT_TRUE (foreign.replaceWithData (makePng (juce::Colours::blue).getData(), makePng (juce::Colours::blue).getSize()));
    const auto foreignText = pics.getChildFile ("readme.txt");
    ASSERT_TRUE (foreignText.replaceWithText ("mine"));

    // Its only note loads a state without them (the host's undo, or another preset).
    loadState (*instance, empty);

    ImageUseRecord::Record record;
    ASSERT_TRUE (ImageUseRecord::read (pics, record));
    EXPECT_FALSE (record.isUsedByNote (pictureOf (path).getFileName()));
    EXPECT_TRUE (record.isKnown (pictureOf (path).getFileName()));
    EXPECT_FALSE (record.isNamedBySavedState ("gone.png"));
    EXPECT_TRUE (record.isNamedBySavedState ("kept.png"));

    // The next window that opens cleans up the one no state named: into the trash.
    {
        auto other = makeInstance();
        const KivJotlingAudioProcessorEditor editor (*other);
    }

    EXPECT_FALSE (pictureOf (path).exists());
    EXPECT_EQ (TestHelpers::fileNamesIn (trash->files), juce::StringArray ({ "gone.png" }));
    EXPECT_TRUE (pictureOf (kept).existsAsFile());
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
    EXPECT_TRUE (TestHelpers::fileNamesIn (trash->files).isEmpty());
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

    // The badge of the last note that uses it leaves it too: the closed copy's
    // line still names it, and so do the states that were saved and loaded.
    auto last = makeInstance();
    loadState (*last, state);
    {
        KivJotlingAudioProcessorEditor lastEditor (*last);
        pressFirstBadge (lastEditor);
    }

    EXPECT_TRUE (pictureOf (path).existsAsFile());

    // Record lines removed by hand stand for notes that are gone and states
    // that no project holds any more: then the badge takes it, to the trash.
    ImageUseRecord::Record record;
    ASSERT_TRUE (ImageUseRecord::read (pics, record));
    EXPECT_TRUE (record.isNamedBySavedState (pictureOf (path).getFileName()));
    record.notes.clear();
    record.saved.clear();
    ASSERT_TRUE (ImageUseRecord::write (pics, record));

    {
        last->blocks = { NoteBlock { true, path }, NoteBlock { false, "" } };
        KivJotlingAudioProcessorEditor lastEditor (*last);
        pressFirstBadge (lastEditor);
    }

    EXPECT_FALSE (pictureOf (path).exists());
    EXPECT_EQ (TestHelpers::fileNamesIn (trash->files), juce::StringArray ({ pictureOf (path).getFileName() }));
}

//==============================================================================
// A host brings back states that the plug-in saved: the undo, a project closed
// without saving, the original of a "Save As" copy, an older snapshot. Whatever
// the note did after such a state was saved, the state shows its pictures.
namespace
{
    struct ChangeAfterSave
    {
        const char* name;
        JotlingMode mode;

        /** Runs in the project after its state was saved, with its window open;
            the project is then closed without saving. */
        std::function<void (PictureSafetyTest&, std::unique_ptr<KivJotlingAudioProcessor>&,
                            std::unique_ptr<KivJotlingAudioProcessorEditor>&, const juce::MemoryBlock& saved)> change;
    };
}

TEST_F (PictureSafetyTest, AStateSavedBeforeAChangeStillShowsItsOwnPictures)
{
    const auto pressBadges = [] (PictureSafetyTest& test, auto& editor)
    {
        test.pressFirstBadge (*editor);
        test.pressFirstBadge (*editor);
    };

    const std::vector<ChangeAfterSave> changes {
        { "the badge", JotlingMode::Local,
          [pressBadges] (auto& test, auto&, auto& editor, auto&) { pressBadges (test, editor); } },

        // The project is saved as a copy, which is opened (a fresh instance
        // loads the state) and changed; the original is reopened afterwards.
        { "the badge in a Save As copy", JotlingMode::Local,
          [pressBadges] (auto& test, auto& instance, auto& editor, auto& saved)
          {
              editor.reset();
              instance.reset();
              instance = test.makeInstance();
              test.loadState (*instance, saved);
              editor = std::make_unique<KivJotlingAudioProcessorEditor> (*instance);
              pressBadges (test, editor);
              test.saveState (*instance);
          } },

        { "Private to Local", JotlingMode::Private,
          [] (auto& test, auto& instance, auto& editor, auto&)
          {
              editor->setMode (JotlingMode::Local);

              for (const auto& path : test.imagePathsOf (*instance))
                  EXPECT_TRUE (path.endsWithIgnoreCase (".png")) << path;
          } },
    };

    // Other changes that a saved state must survive join the list above.

    for (const auto& change : changes)
    {
        SCOPED_TRACE (change.name);
        TearDown();
        SetUp();

        const auto isPrivate = (change.mode == JotlingMode::Private);
        KivJotlingAudioProcessor::privateUnlockedThisSession = isPrivate;

        auto instance = makeInstance (change.mode);
        auto editor = std::make_unique<KivJotlingAudioProcessorEditor> (*instance);
        const auto red = drop (*editor, makeSource ("red.png", juce::Colours::red));
        const auto blue = drop (*editor, makeSource ("blue.png", juce::Colours::blue));
        ASSERT_EQ (imagePathsOf (*instance), (juce::StringArray { red, blue }));

        const auto saved = saveState (*instance);
        change.change (*this, instance, editor, saved);

        // Closed without saving.
        editor.reset();
        instance.reset();
        TestHelpers::pumpMessages (50);

        // Reopened, with its PIN entered where it is private.
        auto reopened = makeInstance();
        loadState (*reopened, saved);
        KivJotlingAudioProcessor::privateUnlockedThisSession = isPrivate;

        {
            // Its window opens, and cleans up.
            const KivJotlingAudioProcessorEditor reopenedEditor (*reopened);
        }

        EXPECT_EQ (imagePathsOf (*reopened), (juce::StringArray { red, blue }));
        EXPECT_EQ (shownColour (*reopened, red), juce::Colour (juce::Colours::red));
        EXPECT_EQ (shownColour (*reopened, blue), juce::Colour (juce::Colours::blue));
    }
}

TEST_F (PictureSafetyTest, AnOlderSnapshotLeavesTheNewerProjectsPictures)
{
    juce::MemoryBlock stateA, stateB;
    juce::String later;

    {
        auto instance = makeInstance();
        auto editor = std::make_unique<KivJotlingAudioProcessorEditor> (*instance);
        drop (*editor, makeSource ("earlier.png", juce::Colours::green));
        stateA = saveState (*instance);

        later = drop (*editor, makeSource ("later.png", juce::Colours::purple));
        stateB = saveState (*instance);

        // The project is saved and closed at once: nothing waits for the message thread.
    }

    // The older snapshot is opened, and its window.
    {
        auto older = makeInstance();
        loadState (*older, stateA);
        const KivJotlingAudioProcessorEditor editor (*older);
        EXPECT_EQ (imagePathsOf (*older).size(), 1);
    }

    EXPECT_TRUE (TestHelpers::fileNamesIn (trash->files).isEmpty());

    auto newer = makeInstance();
    loadState (*newer, stateB);
    EXPECT_EQ (shownColour (*newer, later), juce::Colour (juce::Colours::purple));
}

TEST_F (PictureSafetyTest, AStateSavedWhileTheNotesFileCannotBeReadKeepsItsPictures)
{
    auto instance = makeInstance();
    auto editor = std::make_unique<KivJotlingAudioProcessorEditor> (*instance);
    const auto path = drop (*editor, makeSource ("saved-before.png", juce::Colours::orange));

    // Saved on the host's side; the record gets the state's names later.
    const auto saved = saveState (*instance);

    // The clean-up decides nothing while the shared notes may name anything.
    const auto notes = session.getChildFile (SharedNotesFile::fileName);
    ASSERT_TRUE (notes.deleteFile());
    ASSERT_TRUE (notes.createDirectory());
    instance->removeOrphanImages();

    pressFirstBadge (*editor);
    EXPECT_TRUE (imagePathsOf (*instance).isEmpty());
    EXPECT_TRUE (pictureOf (path).existsAsFile());
    EXPECT_TRUE (TestHelpers::fileNamesIn (trash->files).isEmpty());

    editor.reset();
    instance.reset();

    auto reopened = makeInstance();
    loadState (*reopened, saved);
    EXPECT_EQ (shownColour (*reopened, path), juce::Colour (juce::Colours::orange));
}

TEST_F (PictureSafetyTest, GoingPrivateDeletesThePlainFileUnlessAnotherNoteNamedIt)
{
    auto instance = makeInstance();
    auto editor = std::make_unique<KivJotlingAudioProcessorEditor> (*instance);
    const auto path = drop (*editor, makeSource ("secret.png", juce::Colours::red));
    const auto saved = saveState (*instance);

    // Its own saved state does not keep the plain file: hiding it is the point,
    // and it goes for good, not into the trash.
    KivJotlingAudioProcessor::privateUnlockedThisSession = true;
    editor->setMode (JotlingMode::Private);
    instance->convertImagesForMode (JotlingMode::Private);

    EXPECT_TRUE (firstImagePath (*instance).endsWithIgnoreCase (".enc"));
    EXPECT_FALSE (pictureOf (path).exists());
    EXPECT_TRUE (TestHelpers::fileNamesIn (trash->files).isEmpty());
    EXPECT_EQ (shownColour (*instance, firstImagePath (*instance)), juce::Colour (juce::Colours::red));

    editor.reset();
    instance.reset();

    // The project as saved before shows a placeholder.
    auto reopened = makeInstance();
    loadState (*reopened, saved);
    EXPECT_TRUE (reopened->loadImageFromPath (path).isNull());

    // Another note's loaded state that named the plain file keeps it: that
    // note converts a copy.
    auto owner = makeInstance();
    auto ownerEditor = std::make_unique<KivJotlingAudioProcessorEditor> (*owner);
    const auto shared = drop (*ownerEditor, makeSource ("shared.png", juce::Colours::yellow));
    const auto ownerState = saveState (*owner);

    {
        auto other = makeInstance();
        loadState (*other, ownerState);
        ASSERT_NE (other->getInstanceId(), owner->getInstanceId());
        KivJotlingAudioProcessorEditor otherEditor (*other);
        pressFirstBadge (otherEditor);
    }

    KivJotlingAudioProcessor::privateUnlockedThisSession = true;
    ownerEditor->setMode (JotlingMode::Private);
    owner->convertImagesForMode (JotlingMode::Private);

    EXPECT_TRUE (firstImagePath (*owner).endsWithIgnoreCase (".enc"));
    EXPECT_EQ (shownColour (*owner, shared), juce::Colour (juce::Colours::yellow));
}

TEST_F (PictureSafetyTest, WhenTheTrashCannotTakeAPictureItStays)
{
    for (const auto hasTrash : { true, false })
    {
        for (const auto mode : { JotlingMode::Local, JotlingMode::Private })
        {
            SCOPED_TRACE (juce::String (hasTrash ? "with" : "without") + " a trash, "
                          + (mode == JotlingMode::Local ? "the badge" : "Private to Local"));
            TearDown();
            SetUp();

            if (! hasTrash)
                trash->root.deleteRecursively();

            // Dropped and taken away again before any state named it.
            KivJotlingAudioProcessor::privateUnlockedThisSession = (mode == JotlingMode::Private);
            auto instance = makeInstance (mode);
            KivJotlingAudioProcessorEditor editor (*instance);
            const auto path = drop (editor, makeSource ("brief.png", juce::Colours::red));
            const auto name = pictureOf (path).getFileName();

            if (mode == JotlingMode::Local)
                pressFirstBadge (editor);
            else
                editor.setMode (JotlingMode::Local);

            EXPECT_EQ (pictureOf (path).existsAsFile(), ! hasTrash);
            EXPECT_EQ (trash->files.getChildFile (name).existsAsFile(), hasTrash);

            ImageUseRecord::Record record;
            ASSERT_TRUE (ImageUseRecord::read (pics, record));
            EXPECT_EQ (record.isKnown (name), ! hasTrash);
        }
    }
}

//==============================================================================
namespace
{
    /** The damaged records that fuzzing found, as the bytes of the record file. */
    struct DamagedRecord
    {
        const char* name;
        std::vector<unsigned char> bytes;
        bool isWellFormed = false;   // damaged in its meaning only: read, and kept as it is
    };

    const std::vector<DamagedRecord>& getDamagedRecords()
    {
        static const std::vector<DamagedRecord> records {
            { "negative-size memcpy in addTokens", { 0x7e, 0xb4, 0x89, 0x98, 0x00, 0x00, 0x00 } },
            { "over-read in addLines", { 0x4b, 0x69, 0xfa, 0xfa, 0xcd, 0xfa, 0xfa } },
            { "over-read in addTokens", { 0x4b, 0x69, 0xfa, 0xfa, 0xed, 0xcd, 0xcd, 0x4b, 0x69, 0xcd, 0xcd, 0xf6, 0xe9, 0xfa, 0x72 } },
            { "over-read in escape", {
                0x4b, 0x69, 0xfa, 0xfa, 0xcd, 0xcd, 0xcd, 0xcd, 0xcd, 0xf6, 0xe9, 0x72, 0x65, 0x63, 0x91, 0x8d,
                0x9b, 0xdf, 0x37, 0x0a, 0xdf, 0x37, 0x0a, 0x68, 0x2e, 0x65, 0x6e, 0x63, 0x72, 0x65, 0x09, 0x0a,
                0x6e, 0x6f, 0x74, 0x65, 0x09, 0x37, 0x37, 0x61, 0x24, 0x43, 0x6a, 0x6f, 0x74, 0x65, 0x09, 0x70,
                0x09, 0x68, 0x70, 0x69, 0x63, 0x74, 0x75, 0x72, 0x65, 0x09, 0x65, 0x25, 0x30, 0x41, 0x09, 0xff,
                0xff, 0x25, 0xff, 0xff, 0x72, 0x65, 0x09, 0x74, 0x68, 0x69, 0x6e, 0x67, 0xf6, 0xe9, 0x72, 0x65,
                0x63, 0x91, 0x8d, 0x12, 0x68, 0x2e, 0x65, 0x6e, 0x63, 0xe9, 0x72, 0x65, 0x63, 0x91, 0x8d, 0x9b,
                0x65, 0x09, 0xc2, 0x37, 0x61, 0x61, 0x30, 0x63, 0x31, 0x30, 0x70, 0x4b, 0x69, 0xd7, 0x09, 0x68,
                0x70, 0x69, 0x63, 0x74, 0x75 } },
            { "over-read in unescape", {
                0x4b, 0x69, 0xfa, 0xfa, 0xfa, 0xe8, 0xe8, 0xe8, 0xe8, 0xe8, 0xe8, 0xe8, 0xe8, 0xe8, 0xe8, 0xe8,
                0xe8, 0xe8, 0xe8, 0xe8, 0x25, 0x30, 0x39, 0xe8, 0xff, 0xff, 0xff, 0xff, 0xfa, 0x6f, 0x96, 0x96,
                0x9c, 0x8b, 0x8a, 0x8d, 0x9a, 0x22, 0x8d, 0x9a, 0x9c, 0x90, 0x8d, 0x9b, 0xdf, 0x30, 0x69, 0x63,
                0x74, 0x75, 0x31 } },
            { "a stray 0x80 before a note line", {
                'K', 'i', 'v', 'J', 'o', 't', 'l', 'i', 'n', 'g', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e', ' ',
                'r', 'e', 'c', 'o', 'r', 'd', ' ', '1', '\n', 'p', 'i', 'c', 't', 'u', 'r', 'e', '\t', 'a', '.',
                'p', 'n', 'g', '\n', 'f', 'u', 't', 'u', 'r', 'e', '\t', 'x', 0x80, 'y', '\n', 'n', 'o', 't',
                'e', '\t', '1', 'f', '0', 'c', '9', 'a', '3', 'b', '\t', 'a', '.', 'p', 'n', 'g', '\n' } },
            { "a zero byte", { 'K', 'i', 'v', 0x00, '\n', 'p', 'i', 'c', 't', 'u', 'r', 'e', '\t', 'a', '.', 'p', 'n', 'g', '\n' } },
            { "a note line without names", {
                'K', 'i', 'v', 'J', 'o', 't', 'l', 'i', 'n', 'g', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e', ' ',
                'r', 'e', 'c', 'o', 'r', 'd', ' ', '1', '\n', 'n', 'o', 't', 'e', '\t', '1', 'f', '0', 'c', '9',
                'a', '3', 'b', '\t', '\n' }, true },
        };

        return records;
    }
}

TEST_F (PictureSafetyTest, ADamagedRecordIsSetAsideAndRemovesNothing)
{
    for (const auto& damaged : getDamagedRecords())
    {
        SCOPED_TRACE (damaged.name);
        TearDown();
        SetUp();

        // Pictures that the record would have known, none of them used by a live note.
        pics.createDirectory();
        const juce::StringArray names { "a.png", "orphan.png", "scan.enc" };

        for (const auto& name : names)
            ASSERT_TRUE (pics.getChildFile (name).replaceWithData (makePng (juce::Colours::red).getData(),
                                                                   makePng (juce::Colours::red).getSize()));

        const auto recordFile = pics.getChildFile (ImageUseRecord::fileName);
        ASSERT_TRUE (recordFile.replaceWithData (damaged.bytes.data(), damaged.bytes.size()));

        ImageUseRecord::Record record;
        EXPECT_EQ (ImageUseRecord::read (pics, record), damaged.isWellFormed);
        EXPECT_EQ (ImageUseRecord::parse (damaged.bytes.data(), damaged.bytes.size(), record), damaged.isWellFormed);

        if (damaged.isWellFormed)
        {
            {
                auto other = makeInstance();
                const KivJotlingAudioProcessorEditor editor (*other);
                other->removeOrphanImages();
            }

            for (const auto& name : names)
                EXPECT_TRUE (pics.getChildFile (name).existsAsFile()) << name;

            EXPECT_TRUE (recordFile.loadFileAsString().contains ("\nnote\t1f0c9a3b\t\n"));
            EXPECT_FALSE (pics.getChildFile (juce::String (ImageUseRecord::fileName) + ".damaged").exists());
            continue;
        }

        // A window opens (and cleans up), and a note's badge is pressed on a picture.
        {
            auto instance = makeInstance();
            instance->blocks = { NoteBlock { true, "Jotling Pic/orphan.png" }, NoteBlock { false, "" } };
            KivJotlingAudioProcessorEditor editor (*instance);
            pressFirstBadge (editor);
            instance->removeOrphanImages();
        }

        for (const auto& name : names)
            EXPECT_TRUE (pics.getChildFile (name).existsAsFile()) << name;

        EXPECT_TRUE (TestHelpers::fileNamesIn (trash->files).isEmpty());

        // Set aside as it was; the new record protects every picture.
        const auto setAside = pics.getChildFile (juce::String (ImageUseRecord::fileName) + ".damaged");
        juce::MemoryBlock kept;
        ASSERT_TRUE (setAside.loadFileAsData (kept));
        EXPECT_EQ (kept, juce::MemoryBlock (damaged.bytes.data(), damaged.bytes.size()));

        ASSERT_TRUE (ImageUseRecord::read (pics, record));

        for (const auto& name : names)
            EXPECT_TRUE (record.isNamedBySavedState (name, "1f0c9a3b")) << name;

        // A second damaged record never replaces the first one set aside.
        ASSERT_TRUE (recordFile.replaceWithData (damaged.bytes.data(), damaged.bytes.size()));
        {
            auto other = makeInstance();
            const KivJotlingAudioProcessorEditor editor (*other);
        }

        juce::MemoryBlock first, second;
        ASSERT_TRUE (setAside.loadFileAsData (first));
        ASSERT_TRUE (pics.getChildFile (juce::String (ImageUseRecord::fileName) + ".damaged-2").loadFileAsData (second));
        EXPECT_EQ (first, juce::MemoryBlock (damaged.bytes.data(), damaged.bytes.size()));
        EXPECT_EQ (second, first);

        for (const auto& name : names)
            EXPECT_TRUE (pics.getChildFile (name).existsAsFile()) << name;
    }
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
    const auto damaged = ImageUseRecord::fromText ("garbage\nnote\t\tx.png\npicture\n%%%\nnote\t1f0c9a3b\t\nsaved\tx\t..\n");
    EXPECT_TRUE (damaged.notes.empty());
    EXPECT_TRUE (damaged.saved.empty());
    EXPECT_TRUE (damaged.pictures.isEmpty());
    EXPECT_EQ (damaged.otherLines.size(), 6);
}

TEST (PictureRecord, WhatItWritesReadsBackTheSameAndWritesBackTheSame)
{
    TestHelpers::ScopedTempFolder temp;

    for (const auto* name : { "a.png", "50%25.enc", "b%zz.png" })
        ASSERT_TRUE (temp.folder.getChildFile (name).replaceWithText ("x"));

    ImageUseRecord::Record record;
    record.setNote ("1f0c9a3b", { "a.png" });
    record.addSaved ("1f0c9a3b", { "a.png", "50%25.enc", "b%zz.png", "missing.png", "../a.png" }, temp.folder);
    record.addSaved ("77aa0c12", { "missing.png" }, temp.folder);

    // Only names of files in the folder are kept.
    EXPECT_EQ (record.saved.size(), 1u);
    EXPECT_EQ (record.saved["1f0c9a3b"], juce::StringArray ({ "a.png", "50%25.enc", "b%zz.png" }));
    EXPECT_TRUE (record.isNamedBySavedState ("B%ZZ.png"));
    EXPECT_FALSE (record.isNamedBySavedState ("a.png", "1f0c9a3b"));
    EXPECT_FALSE (record.isKnown ("b%zz.png"));

    const auto text = ImageUseRecord::toText (record);
    EXPECT_TRUE (text.contains ("\nsaved\t1f0c9a3b\ta.png\t50%2525.enc\tb%25zz.png\n")) << text;

    // Every text read gives, written, a text that reads back as the same
    // record and writes back as the same text.
    const char* texts[] = { "KivJotling picture record 1\nnote\t1f0c9a3b\t\n",
                            "note\t1f0c9a3b\ta.png\t\tb.png\nnote\t1f0c9a3b\tc.png\r\nsaved\t%\t%zz.png\rfuture\tline\n",
                            "KivJotling picture record 2\npicture\ta%0Ab.png\nnote\t%09\t%2509.png\n" };

    for (const auto* original : texts)
    {
        const auto first = ImageUseRecord::toText (ImageUseRecord::fromText (original));
        const auto again = ImageUseRecord::fromText (first);
        EXPECT_TRUE (again == ImageUseRecord::fromText (original)) << original;
        EXPECT_EQ (ImageUseRecord::toText (again), first) << original;
    }

    // The line of a note that names nothing stays as it was.
    EXPECT_EQ (ImageUseRecord::toText (ImageUseRecord::fromText (texts[0])), juce::String (texts[0]));

    // A name that is not well-formed text is never written: it could not be read back.
    ImageUseRecord::Record odd;
    odd.setNote ("1f0c9a3b", { juce::String (juce::CharPointer_UTF8 ("\xc3\xa9t\xc3\xa9.png")) });
    EXPECT_TRUE (ImageUseRecord::fromText (ImageUseRecord::toText (odd)) == odd);
}
