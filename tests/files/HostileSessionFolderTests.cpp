/*
 * Checks that the shared notes code reads, rewrites or creates the notes file only when a regular
 * file of reasonable size, or nothing, stands in its place, and that it never reaches through
 * symlinks into another folder. Each case builds something in the notes file's place and records
 * it with lstat. It then runs the processor's rewrite, section removal and createIfMissing in a
 * child process with a 10 s limit, so a blocking open of a FIFO ends as a hang instead of stopping
 * the suite. Type, inode, mode and the outside file's times are compared afterwards. Further tests
 * cover how read tells a missing file from an unreadable one, and the orphan picture clean-up
 * behind an unreadable notes file.
 */
#include "TestHelpers.h"
#include "pictures/ImageUseRecord.h"
#include "files/SharedNotesFile.h"

#include <functional>
#include <string>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{
    using TestHelpers::readBytes;
    using TestHelpers::writeBytes;

    // Uses lstat, so a symlink is described as itself and not as its target. On failure the
    // zero-initialised struct comes back unchanged, so a missing file shows mode 0 and inode 0.
    struct stat statOf (const juce::File& file)
    {
        struct stat info {};
        ::lstat (file.getFullPathName().toRawUTF8(), &info);
        return info;
    }

    // A read of a file outside the session folder would move its access time
    // (set before its modification time, so that even relatime updates it), a
    // write its modification time.
    struct Times
    {
        time_t accessed = 0;
        time_t modified = 0;

        static Times of (const juce::File& file)
        {
            const auto info = statOf (file);
            return { info.st_atime, info.st_mtime };
        }

        // Compares whole seconds only, which is enough because ageAccessTime sets whole-second
        // values with zero microseconds.
        bool operator== (const Times& other) const
        {
            return accessed == other.accessed && modified == other.modified;
        }
    };

    void ageAccessTime (const juce::File& file)
    {
        // utimes takes the access time first and the modification time second, and the access
        // value here is the smaller of the two, as the comment on Times requires.
        const timeval times[2] = { { 946684800, 0 }, { 1700000000, 0 } };
        ::utimes (file.getFullPathName().toRawUTF8(), times);
    }

    // A preamble, a foreign section and a section under the leaving instance's identity. The
    // rewritten cases check that the first two survive and that the last is gone.
    const std::string oldNotes = "Team notes\r\n\r\n=== zzzzzzzz ===\r\ntheirs\r\n\r\n=== leaving1 ===\r\nold";
}

//==============================================================================
// Each case puts something in the shared notes file's place, then runs a
// rewrite, a section removal and the empty file's creation of the session
// folder detection, in a child process so that a hang fails the case.
TEST (HostileSessionFolder, OnlyARegularNotesFileIsReadOrWritten)
{
    struct Case
    {
        const char* name;
        // Builds whatever should stand in the notes file's place; outsideFile is passed so that
        // symlinks can point out of the session folder.
        std::function<void (const juce::File& notes, const juce::File& outsideFile)> makeInPlace;
        // True when a regular file with the writer's section is expected afterwards. False when
        // the object in place must keep its type and inode.
        bool rewritten;
        int mode;  // the permission bits expected afterwards; -1: not checked
    };

    // The 0400 case still expects a rewrite, and the mode is checked afterwards, so a read-only
    // notes file keeps its permission bits.
    const auto makeFile = [] (int mode)
    {
        return [mode] (const juce::File& notes, const juce::File&)
        {
            writeBytes (notes, oldNotes);
            ::chmod (notes.getFullPathName().toRawUTF8(), (mode_t) mode);
        };
    };

    const Case cases[] = {
        { "no file", [] (const juce::File&, const juce::File&) {}, true, -1 },
        { "a file of mode 0644", makeFile (0644), true, 0644 },
        { "a file of mode 0600", makeFile (0600), true, 0600 },
        { "a read-only file of mode 0400", makeFile (0400), true, 0400 },
        { "a symlink to a file outside", [] (const juce::File& notes, const juce::File& outsideFile)
          {
              // JUCE makes the link at notes and points it at outsideFile, so a write that follows
              // the link would change the diary.
              outsideFile.createSymbolicLink (notes, true);
          }, false, -1 },
        { "a dangling symlink", [] (const juce::File& notes, const juce::File& outsideFile)
          {
              // The target does not exist; the final listing of the outside folder catches a file
              // made through the link.
              outsideFile.getSiblingFile ("not-there.txt").createSymbolicLink (notes, true);
          }, false, -1 },
        { "a symlink to a folder", [] (const juce::File& notes, const juce::File& outsideFile)
          {
              outsideFile.getParentDirectory().createSymbolicLink (notes, true);
          }, false, -1 },
        { "a FIFO", [] (const juce::File& notes, const juce::File&)
          {
              ::mkfifo (notes.getFullPathName().toRawUTF8(), 0644);
          }, false, -1 },
        { "a folder", [] (const juce::File& notes, const juce::File&)
          {
              notes.createDirectory();
          }, false, -1 },
        { "a 100 MB file (sparse)", [] (const juce::File& notes, const juce::File&)
          {
              notes.create();
              // Extends the empty file to 104857600 bytes without writing them, so the case costs
              // little disk space; the expectation is that this size is left alone.
              [[maybe_unused]] const auto result = ::truncate (notes.getFullPathName().toRawUTF8(), 100 * 1024 * 1024);
          }, false, -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        // A fresh folder per case keeps the inode comparison and the file listings limited to this
        // case.
        TestHelpers::ScopedTempFolder temp;
        const auto session = temp.folder.getChildFile ("session");
        const auto outside = temp.folder.getChildFile ("outside");
        session.createDirectory();
        outside.createDirectory();

        const auto notes = session.getChildFile (SharedNotesFile::fileName);
        const auto outsideFile = outside.getChildFile ("diary.txt");
        // The diary begins with a header of the leaving instance's identity, so a removal that
        // read through a symlink would find a section there, and the byte comparison below would
        // show it.
        writeBytes (outsideFile, "=== leaving1 ===\r\nprivate diary\r\n");
        // Aged after the write, so the snapshot below starts from the older access time.
        ageAccessTime (outsideFile);

        c.makeInPlace (notes, outsideFile);
        // Both snapshots are taken after the case's object is in place, so only changes made by
        // the code under test count.
        const auto before = statOf (notes);
        const auto outsideBefore = Times::of (outsideFile);

        KivJotlingAudioProcessor writer, leaving;

        for (auto* p : { &writer, &leaving })
        {
            p->sessionFolder = session;
            p->mode = JotlingMode::Shared;
        }

        writer.instanceId = "writer01";
        writer.blocks = { { false, "mine" } };
        leaving.instanceId = "leaving1";
        leaving.blocks = { { false, "new" } };

        // The lambda's string is the child's output, carried back to the parent in outcome.output.
        // The child gets 10000 ms before the case counts as hung.
        const auto outcome = TestHelpers::runInChild ([&]
        {
            writer.scheduleShareSync();
            // Scheduling then flushing makes the rewrite happen now instead of after the
            // countdown.
            writer.flushShareSync();
            // read gives no value for anything that is not a regular file, so the fallback text
            // shows up in the output for those cases.
            const auto afterRewrite = SharedNotesFile::read (notes).value_or ("not a regular file");

            // The mode leaves Shared before removeShareSection is called, as a real mode switch
            // would.
            leaving.mode = JotlingMode::Local;
            leaving.removeShareSection();

            // Called as session folder detection would call it; it must not create anything
            // through a dangling symlink.
            SharedNotesFile::createIfMissing (notes);
            return afterRewrite.toStdString();
        }, 10000);

        // Only the child rewrites: no countdown or hand-over of these two reaches the file here.
        writer.mode = leaving.mode = JotlingMode::Local;

        // ASSERT returns from the whole test, so a hang or crash in one case skips the later
        // cases.
        ASSERT_FALSE (outcome.hung);
        ASSERT_TRUE (outcome.exitedNormally);

        const auto after = statOf (notes);

        if (c.rewritten)
        {
            EXPECT_TRUE (S_ISREG (after.st_mode));
            // The writer's section as read straight after the rewrite, before the removal ran.
            EXPECT_NE (outcome.output.find ("=== writer01 ===\r\nmine"), std::string::npos) << outcome.output;
            // The leaving instance was still Shared during the rewrite, so its section was written
            // then; its absence now shows that the removal happened.
            EXPECT_EQ (readBytes (notes).find ("leaving1"), std::string::npos) << "the removal ran";

            if (c.mode >= 0)
            {
                // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and
                // drops the file-type bits.
                EXPECT_EQ ((int) (after.st_mode & 07777), c.mode);
                EXPECT_NE (readBytes (notes).find ("=== zzzzzzzz ===\r\ntheirs"), std::string::npos);
                // rfind starting at position 0 only matches a prefix, so this checks that the
                // preamble still opens the file.
                EXPECT_EQ (readBytes (notes).rfind ("Team notes", 0), 0u);
            }
        }
        else
        {
            // The same thing, untouched: same type, same inode.
            EXPECT_EQ (after.st_mode, before.st_mode);
            // An unchanged inode means the object was neither replaced nor recreated.
            EXPECT_EQ (after.st_ino, before.st_ino);
        }

        // Nothing outside the session folder was read or written, nothing was
        // made through a dangling symlink, and no temporary file stayed behind.
        EXPECT_TRUE (Times::of (outsideFile) == outsideBefore);
        EXPECT_EQ (readBytes (outsideFile), "=== leaving1 ===\r\nprivate diary\r\n");
        EXPECT_EQ (TestHelpers::fileNamesIn (outside), juce::StringArray ({ "diary.txt" }));
        // Only the notes file's name may remain in the session folder, so any leftover temporary
        // file fails the case.
        EXPECT_EQ (TestHelpers::fileNamesIn (session), juce::StringArray ({ SharedNotesFile::fileName }));
    }
}

// read returns an empty string for a missing file and no value for one it cannot read, so callers
// can tell the two apart.
TEST (HostileSessionFolder, ReadTellsAMissingFileFromOneThatCannotBeRead)
{
    TestHelpers::ScopedTempFolder temp;
    const auto notes = temp.folder.getChildFile (SharedNotesFile::fileName);

    // A missing file gives an engaged optional holding an empty string, not an empty optional.
    EXPECT_EQ (SharedNotesFile::read (notes), std::optional<juce::String> (juce::String()));

    writeBytes (notes, "text\r\n");
    EXPECT_EQ (SharedNotesFile::read (notes), std::optional<juce::String> ("text\r\n"));

    // Root reads a file of any mode.
    if (geteuid() != 0)
    {
        ::chmod (notes.getFullPathName().toRawUTF8(), 0);
        // Mode 0 denies reading to anyone but root, which is why the check is skipped for
        // effective user 0.
        EXPECT_FALSE (SharedNotesFile::read (notes).has_value()) << "an unreadable file is no empty file";
        // write refuses to replace a file that could not be read.
        EXPECT_FALSE (SharedNotesFile::write (notes, "new")) << "nor is it replaced";
    }
}

// createIfMissing returns true only when it made the file itself.
TEST (HostileSessionFolder, SessionDetectionMakesNothingThroughADanglingSymlink)
{
    TestHelpers::ScopedTempFolder temp;
    const auto notes = temp.folder.getChildFile (SharedNotesFile::fileName);
    const auto target = temp.folder.getChildFile ("elsewhere.txt");

    ASSERT_TRUE (target.createSymbolicLink (notes, true));
    // With a dangling link in place it makes nothing, neither the link's target nor a replacement
    // for the link.
    EXPECT_FALSE (SharedNotesFile::createIfMissing (notes));
    EXPECT_FALSE (target.exists());
    EXPECT_TRUE (notes.isSymbolicLink());

    notes.deleteFile();
    EXPECT_TRUE (SharedNotesFile::createIfMissing (notes));
    EXPECT_EQ (readBytes (notes), "");
    // A second call finds the file and returns false, so repeated detection makes the file once.
    EXPECT_FALSE (SharedNotesFile::createIfMissing (notes));
}

TEST (HostileSessionFolder, AnUnreadableNotesFileKeepsEveryPictureFromTheOrphanCleanUp)
{
    if ((juce::SystemStats::getOperatingSystemType() & juce::SystemStats::Linux) == 0)
        GTEST_SKIP() << "the trash is only redirected into the test home on Linux";

    // Where the orphan clean-up puts pictures.
    const TestHelpers::ScopedTrash trash;

    // Runs once with a FIFO and once with an empty notes file, which gives the contrast checked at
    // the end.
    for (const auto fifo : { true, false })
    {
        SCOPED_TRACE (fifo ? "a FIFO in the notes file's place" : "an empty notes file");

        TestHelpers::ScopedTempFolder temp;
        const auto pics = temp.folder.getChildFile ("Jotling Pic");
        pics.createDirectory();
        writeBytes (pics.getChildFile ("only-named-in-the-notes.png"), "picture");

        // A note used the picture once: the picture record knows it, so only
        // the notes file can keep it.
        ImageUseRecord::Record record;
        record.pictures = { "only-named-in-the-notes.png" };
        // The record lists the picture as once used, so the record alone does not keep it from
        // being treated as an orphan.
        ASSERT_TRUE (ImageUseRecord::write (pics, record));

        const auto notes = temp.folder.getChildFile (SharedNotesFile::fileName);

        if (fifo)
            ASSERT_EQ (::mkfifo (notes.getFullPathName().toRawUTF8(), 0644), 0);
        else
            writeBytes (notes, "");

        KivJotlingAudioProcessor processor;
        processor.sessionFolder = temp.folder;
        // Local mode still has the clean-up consult the session folder's notes file, as the FIFO
        // case shows.
        processor.mode = JotlingMode::Local;

        // Opening a FIFO for reading without a writer can block, so the clean-up runs in a child
        // with a 10 s limit.
        const auto outcome = TestHelpers::runInChild ([&]
        {
            processor.removeOrphanImages();
            return std::string ("done");
        }, 10000);

        EXPECT_FALSE (outcome.hung);
        EXPECT_EQ (outcome.output, "done");

        // Behind a FIFO the notes may name the picture: it stays. With a notes
        // file that names nothing, it is an orphan.
        EXPECT_EQ (pics.getChildFile ("only-named-in-the-notes.png").existsAsFile(), fifo);
    }
}
