/*
 * Tests the plug-in's file writers when a write fails half-way, and checks that nothing on disk
 * changes. The first tests drive AtomicFileWriter directly: file modes, symbolic links, folders,
 * and a failed write or copy. WriterFailureTest then takes each WriterCase in turn. It sets the
 * processor's mode, runs the case's setUp with no limit in place, takes a snapshot of the folders,
 * and runs act under a 4096-byte file size limit. Last, it checks the outcome string the caller
 * sees, compares the folders byte for byte and looks for leftover temporary files. Work that
 * reports pending must finish once the limit is lifted.
 */
#include "files/AtomicFileWriter.h"
#include "pictures/ImageCipher.h"
#include "pictures/ImageUseRecord.h"
#include "ModeTestFixture.h"
#include "gui/SettingsPanel.h"

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

// Every writer of the plug-in against a write that fails half-way, made without
// root: a file size limit (RLIMIT_FSIZE) with SIGXFSZ ignored, so that a write
// past the limit returns EFBIG as a full disk would return ENOSPC.

namespace
{
    // Larger than the picture-use record and smaller than the noise PNGs and the other hosts'
    // sections, so only the writes under test fail.
    constexpr rlim_t sizeLimit = 4096;

    using TestHelpers::readWhole;

    /** A PNG of noise, some 16 KB: larger than the limit, whatever the cipher adds. */
    juce::MemoryBlock makeNoisePng (int seed)
    {
        // 72 × 72 RGB pixels of random colour come to 15552 bytes. PNG cannot shrink noise much,
        // so the file stays well over the limit.
        juce::Image image (juce::Image::RGB, 72, 72, false);
        juce::Random random (seed);

        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                image.setPixelAt (x, y, juce::Colour ((juce::uint32) random.nextInt() | 0xff000000u));

        juce::MemoryOutputStream stream;
        juce::PNGImageFormat().writeImageToStream (image, stream);
        return stream.getMemoryBlock();
    }

    void putFile (const juce::File& file, const juce::MemoryBlock& data)
    {
        file.getParentDirectory().createDirectory();
        // Called during setup, before any limit is in place. An ASSERT here returns only from this
        // helper.
        ASSERT_TRUE (AtomicFileWriter::write (file, data).wasOk());
    }

    mode_t permissionsOf (const juce::File& file)
    {
        // lstat reports a symbolic link's own mode, not its target's. The mask keeps the
        // permission and setuid, setgid and sticky bits and drops the file type.
        struct stat info {};
        ::lstat (file.getFullPathName().toRawUTF8(), &info);
        return info.st_mode & 07777;
    }

    // Files left behind by an interrupted write carry the writer's temporary prefix.
    juce::StringArray temporaryFilesIn (const juce::File& folder)
    {
        juce::StringArray names;

        for (const auto& name : TestHelpers::fileNamesIn (folder))
            if (name.startsWith (AtomicFileWriter::temporaryPrefix))
                names.add (name);

        return names;
    }
}

//==============================================================================
TEST (AtomicFileWriter, WritesNewFilesWithJucesModeAndKeepsTheBitsOfOldOnes)
{
    TestHelpers::ScopedTempFolder temp;
    const auto fresh = temp.folder.getChildFile ("fresh.txt");
    const auto byJuce = temp.folder.getChildFile ("juce.txt");

    // The true argument turns bare \n into \r\n and leaves existing \r\n as it is: "a\nb\r\nc"
    // becomes "a\r\nb\r\nc".
    ASSERT_TRUE (AtomicFileWriter::writeText (fresh, "a\nb\r\nc", true).wasOk());
    EXPECT_EQ (fresh.loadFileAsString(), "a\r\nb\r\nc");
    // A file made by JUCE's own stream gives the reference mode for newly created files.
    juce::FileOutputStream (byJuce).writeText ("x", false, false, nullptr);
    EXPECT_EQ (permissionsOf (fresh), permissionsOf (byJuce));

    // Each pass sets the mode and then rewrites the file, which must keep exactly those bits.
    for (const mode_t bits : { (mode_t) 0600, (mode_t) 0640, (mode_t) 0664, (mode_t) 0755 })
    {
        ASSERT_EQ (::chmod (fresh.getFullPathName().toRawUTF8(), bits), 0);
        ASSERT_TRUE (AtomicFileWriter::writeText (fresh, "again", false).wasOk());
        EXPECT_EQ (permissionsOf (fresh), bits);
        EXPECT_EQ (fresh.loadFileAsString(), "again");
    }

    // No bytes is a file of no bytes, not a deleted one.
    ASSERT_TRUE (AtomicFileWriter::write (fresh, nullptr, 0).wasOk());
    EXPECT_TRUE (fresh.existsAsFile());
    EXPECT_EQ (fresh.getSize(), 0);
    EXPECT_TRUE (temporaryFilesIn (temp.folder).isEmpty());
}

TEST (AtomicFileWriter, ReplacesASymbolicLinkItselfAndNeverAFolder)
{
    TestHelpers::ScopedTempFolder temp;
    const auto usersFile = temp.folder.getChildFile ("thesis.txt");
    const auto link = temp.folder.getChildFile ("notes.txt");
    const auto folder = temp.folder.getChildFile ("folder");
    ASSERT_TRUE (usersFile.replaceWithText ("my thesis"));
    ASSERT_EQ (::symlink (usersFile.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    ASSERT_TRUE (folder.getChildFile ("inner.txt").create().wasOk());

    // Writing through the link replaces the link with an ordinary file, and the file it pointed to
    // keeps its text.
    ASSERT_TRUE (AtomicFileWriter::writeText (link, "notes", false).wasOk());
    EXPECT_FALSE (link.isSymbolicLink());
    EXPECT_EQ (link.loadFileAsString(), "notes");
    EXPECT_EQ (usersFile.loadFileAsString(), "my thesis");

    // A folder under the name makes the write fail, and the folder's contents stay.
    EXPECT_TRUE (AtomicFileWriter::writeText (folder, "x", false).failed());
    EXPECT_TRUE (folder.getChildFile ("inner.txt").existsAsFile());

    // Asked not to replace, it leaves whatever has the name.
    EXPECT_TRUE (AtomicFileWriter::writeText (usersFile, "x", false, AtomicFileWriter::IfTargetExists::fail).failed());
    EXPECT_EQ (usersFile.loadFileAsString(), "my thesis");
    EXPECT_TRUE (temporaryFilesIn (temp.folder).isEmpty());
}

TEST (AtomicFileWriter, AFailedWriteLeavesTheTargetAndNoTemporaryFile)
{
    TestHelpers::ScopedTempFolder temp;
    const auto target = temp.folder.getChildFile ("target.bin");
    const auto copy = temp.folder.getChildFile ("copy.bin");
    const auto old = makeNoisePng (1);
    const auto bigger = makeNoisePng (2);
    putFile (target, old);
    // An unusual mode, so the check below shows that a failed write leaves the file's mode alone
    // as well as its bytes.
    ASSERT_EQ (::chmod (target.getFullPathName().toRawUTF8(), 0600), 0);

    {
        // The limit applies only inside this block, so the checks after it run with normal limits.
        const TestHelpers::ScopedFileSizeLimit limit (sizeLimit);
        // Both files are about 16 KB, past the 4096-byte limit, so the write and the copy each
        // fail part-way.
        EXPECT_TRUE (AtomicFileWriter::write (target, bigger).failed());
        EXPECT_TRUE (AtomicFileWriter::copy (target, copy).failed());
    }

    EXPECT_EQ (readWhole (target), old);
    EXPECT_EQ (permissionsOf (target), 0600);
    EXPECT_FALSE (copy.exists());
    // Only the target is left: no partial copy and no temporary file.
    EXPECT_EQ (TestHelpers::fileNamesIn (temp.folder), juce::StringArray ({ "target.bin" }));
}

//==============================================================================
namespace
{
    /** One writer of the plug-in: what to set up, what to do while writes fail,
        and how its caller shows that the work was not done. */
    struct WriterCase
    {
        // Also the suffix of the test name, through the name generator.
        const char* name;
        // Set on the processor before setUp runs.
        JotlingMode mode;
        std::function<void (ModeTests::ModeFixture&)> setUp;
        // Runs under the size limit and writes what the caller reports into seen.
        std::function<void (ModeTests::ModeFixture&, juce::String& seen)> act;
        // What seen must hold afterwards.
        const char* expectedSeen;
    };

    // Names the case in gtest's messages instead of dumping its bytes.
    void PrintTo (const WriterCase& c, std::ostream* os)
    {
        *os << c.name;
    }

    class WriterFailureTest : public ModeTests::ModeFixture,
                              public ::testing::WithParamInterface<WriterCase>
    {
    public:
        // Every file of the session folder and its image folder, record aside
        // (it is small enough to be written under the limit).
        ModeTests::FolderSnapshot snapshotAll() const
        {
            ModeTests::FolderSnapshot result;

            // Keys are "folder/file", so the same name in both folders never collides. A missing,
            // extra or changed file makes the snapshots differ.
            for (const auto& folder : { temp.folder, imageFolder() })
                for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*"))
                    if (file.getFileName() != ImageUseRecord::fileName)
                        file.loadFileAsData (result[folder.getFileName() + "/" + file.getFileName()]);

            return result;
        }
    };

    // Joins block contents with "|". An image block "Jotling Pic/src.png" followed by an empty
    // text block gives "Jotling Pic/src.png|".
    juce::String pathsOf (const juce::Array<NoteBlock>& blocks)
    {
        juce::StringArray paths;

        for (const auto& block : blocks)
            paths.add (block.content);

        return paths.joinIntoString ("|");
    }

    juce::File sourceIn (const ModeTests::ModeFixture& f)
    {
        // The source picture sits outside the image folder, so an import would have to write a new
        // file there.
        return f.temp.folder.getChildFile ("sources").getChildFile ("photo.png");
    }

    // 12 KB of other hosts' sections that a failed rewrite must not cut short.
    juce::String otherHostsSections()
    {
        juce::String text;

        // Each section is a header of about 30 characters, 24 × 13 = 312 characters of text and a
        // blank line. Forty of them come to about 13.8 KB, and the last header, other39, is
        // checked after the flush.
        for (int i = 0; i < 40; ++i)
            text << "=== other" << i << " | Other Host ===\r\n" << juce::String::repeatedString ("line of text ", 24) << "\r\n\r\n";

        return text;
    }

    const WriterCase writerCases[] = {
        { "Rewrite", JotlingMode::Shared,
          [] (auto& f) { f.notesFile().replaceWithText (otherHostsSections()); f.processor.blocks = { NoteBlock { false, "mine" } }; },
          [] (auto& f, auto& seen)
          {
              // Scheduling and then flushing runs the rewrite at once. A rewrite that fails keeps
              // the timer running, which shows up as "pending".
              f.processor.scheduleShareSync();
              f.processor.flushShareSync();
              seen = f.processor.isShareSyncTimerRunning() ? "pending" : "done";
          },
          "pending" },

        { "Removal", JotlingMode::Local,
          [] (auto& f) { f.notesFile().replaceWithText (otherHostsSections() + "=== " + f.processor.instanceId + " ===\r\nmine\r\n"); },
          [] (auto& f, auto& seen)
          {
              // A removal that cannot write is also left pending on the same timer.
              f.processor.removeShareSection();
              seen = f.processor.isShareSyncTimerRunning() ? "pending" : "done";
          },
          "pending" },

        { "ImportPlain", JotlingMode::Local,
          [] (auto& f) { f.imageFolder().createDirectory(); putFile (sourceIn (f), makeNoisePng (7)); },
          [] (auto& f, auto& seen) { seen = "[" + f.processor.importImageFile (sourceIn (f)) + "]"; },
          "[]" },

        { "ImportPrivate", JotlingMode::Private,
          [] (auto& f) { f.imageFolder().createDirectory(); putFile (sourceIn (f), makeNoisePng (7)); },
          [] (auto& f, auto& seen) { seen = "[" + f.processor.importImageFile (sourceIn (f)) + "]"; },
          "[]" },

        { "ConvertToPrivate", JotlingMode::Private,
          [] (auto& f)
          {
              // An expected path still ending in .png means the block is left pointing at the
              // original file when the encrypted copy cannot be written.
              putFile (f.imageFolder().getChildFile ("src.png"), makeNoisePng (8));
              f.processor.blocks = { NoteBlock { true, "Jotling Pic/src.png" }, NoteBlock { false, "" } };
              // An ASSERT inside the lambda returns only from the lambda.
              ASSERT_TRUE (f.processor.recordImageUse());
          },
          [] (auto& f, auto& seen) { f.processor.convertImagesForMode (JotlingMode::Private); seen = pathsOf (f.processor.blocks); },
          "Jotling Pic/src.png|" },

        { "ConvertFromPrivate", JotlingMode::Local,
          [] (auto& f)
          {
              // The expected .enc path means the block keeps its encrypted picture when the
              // decrypted copy cannot be written.
              putFile (f.imageFolder().getChildFile ("src.enc"), aesEncrypt (makeNoisePng (9), "4711"));
              f.processor.blocks = { NoteBlock { true, "Jotling Pic/src.enc" }, NoteBlock { false, "" } };
              ASSERT_TRUE (f.processor.recordImageUse());
          },
          [] (auto& f, auto& seen) { f.processor.convertImagesForMode (JotlingMode::Local); seen = pathsOf (f.processor.blocks); },
          "Jotling Pic/src.enc|" },

        { "PinChange", JotlingMode::Private,
          [] (auto& f)
          {
              putFile (f.imageFolder().getChildFile ("a.enc"), aesEncrypt (makeNoisePng (10), "4711"));
              f.processor.blocks = { NoteBlock { true, "Jotling Pic/a.enc" }, NoteBlock { false, "" } };
          },
          [] (auto& f, auto& seen)
          {
              // Goes through the settings panel, as a user would. The pump lets any work posted to
              // the message thread run before the status label is read.
              auto editor = f.open();
              editor->showSettingsPanel();
              auto& panel = *editor->settingsPanel;
              panel.currentPinEditor.setText ("4711", false);
              panel.newPinEditor.setText ("2468", false);
              panel.changePinButton.triggerClick();
              TestHelpers::pumpMessages (20);
              seen = panel.statusLabel.getText() + " / " + f.processor.pinCode;
          },
          "PIN not changed: a picture could not be re-encrypted / 4711" },
    };
}

TEST_P (WriterFailureTest, TargetStaysByteIdenticalNothingIsDeletedAndTheCallerSeesIt)
{
    const auto& c = GetParam();
    processor.mode = c.mode;
    // Set before setUp, so Private cases run as an unlocked session.
    KivJotlingAudioProcessor::privateUnlockedThisSession = true;
    c.setUp (*this);

    // Taken after setUp and before the limit, so it holds the state that act must not change.
    const auto before = snapshotAll();
    juce::String seen;

    {
        const TestHelpers::ScopedFileSizeLimit limit (sizeLimit);
        c.act (*this, seen);
    }

    EXPECT_EQ (seen, c.expectedSeen);
    // Compares names and contents of every file, so a deleted, added or changed file fails the
    // test.
    EXPECT_TRUE (snapshotAll() == before);
    EXPECT_TRUE (temporaryFilesIn (temp.folder).isEmpty());
    EXPECT_TRUE (temporaryFilesIn (imageFolder()).isEmpty());

    // Work left pending is done once writes succeed again.
    if (juce::String (c.expectedSeen) == "pending")
    {
        // The limit is gone here. The Shared rewrite must now add this instance's section, the
        // Local removal must leave none, and the last of the other hosts' sections must still be
        // there in both cases.
        processor.flushShareSync();
        EXPECT_FALSE (processor.isShareSyncTimerRunning());
        EXPECT_EQ (notesText().contains ("=== " + processor.instanceId), c.mode == JotlingMode::Shared);
        EXPECT_TRUE (notesText().contains ("=== other39 | Other Host ==="));
    }
}

// Each instance is named after its case's name field, for example ".../Rewrite", instead of an
// index.
INSTANTIATE_TEST_SUITE_P (EveryWriter, WriterFailureTest, ::testing::ValuesIn (writerCases),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });
