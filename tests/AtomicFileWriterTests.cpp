#include "TestHelpers.h"
#include "AtomicFileWriter.h"
#include "SharedNotesFile.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#if JUCE_LINUX
 #include <sys/xattr.h>
#endif
#include <unistd.h>
#include <vector>

namespace
{
    /** Sets a file's (or a symlink's own) modification time that many seconds back. */
    void ageBy (const juce::File& file, int seconds)
    {
        const auto then = std::time (nullptr) - seconds;
        const struct timeval times[2] = { { then, 0 }, { then, 0 } };
        ASSERT_EQ (::lutimes (file.getFullPathName().toRawUTF8(), times), 0) << file.getFullPathName();
    }

    juce::File temporaryIn (const juce::File& folder, const char* rest)
    {
        return folder.getChildFile (juce::String (AtomicFileWriter::temporaryPrefix) + rest);
    }

    /** What a writer killed between its write and its rename leaves: a forked
        child writes the bytes and is killed with SIGKILL just before the rename.
        Returns the temporary file it left, or an empty File. */
    juce::File leftoverOfAKilledWriter (const juce::File& target, size_t numBytes)
    {
        int pipeEnds[2];

        if (pipe (pipeEnds) != 0)
            return {};

        const auto child = fork();

        if (child == 0)
        {
            close (pipeEnds[0]);

            // Checked after the data is on the disk, before the rename.
            const AtomicFileWriter::ScopedCommitCondition stopHere ([&]
            {
                [[maybe_unused]] const auto written = write (pipeEnds[1], "w", 1);

                for (;;)
                    pause();

                return true;
            });

            const std::vector<char> data (numBytes, 'k');
            AtomicFileWriter::write (target, data.data(), data.size());
            _exit (1);
        }

        close (pipeEnds[1]);
        char byte = 0;
        const auto numRead = read (pipeEnds[0], &byte, 1);
        close (pipeEnds[0]);

        kill (child, SIGKILL);
        int status = 0;
        waitpid (child, &status, 0);

        if (numRead != 1 || ! WIFSIGNALED (status))
            return {};

        for (const auto& file : target.getParentDirectory().findChildFiles (juce::File::findFiles, false, ".kivjotling-tmp-*"))
            if (file.getSize() == (juce::int64) numBytes)
                return file;

        return {};
    }

   #if JUCE_LINUX
    std::vector<char> readAttribute (const juce::File& file, const char* name)
    {
        std::vector<char> value (65536);
        const auto size = ::getxattr (file.getFullPathName().toRawUTF8(), name, value.data(), value.size());
        value.resize (size < 0 ? 0 : (size_t) size);
        return value;
    }

    /** A POSIX ACL in the kernel's xattr form: version 2, then entries of a
        16-bit tag, 16-bit permissions and a 32-bit id, little-endian, in tag
        order. This one: owner rw, the user nobody rw, the owning group only
        read, mask rw, others read; st_mode then shows 0664 (the group bits are
        the mask). */
    std::vector<char> makeAcl()
    {
        std::vector<char> acl;

        const auto add32 = [&acl] (juce::uint32 v)
        {
            for (int i = 0; i < 4; ++i)
                acl.push_back ((char) ((v >> (8 * i)) & 0xff));
        };

        const auto entry = [&] (juce::uint16 tag, juce::uint16 permissions, juce::uint32 id)
        {
            acl.push_back ((char) (tag & 0xff));
            acl.push_back ((char) (tag >> 8));
            acl.push_back ((char) (permissions & 0xff));
            acl.push_back ((char) (permissions >> 8));
            add32 (id);
        };

        constexpr juce::uint32 noId = 0xffffffff;
        add32 (2);
        entry (0x01, 6, noId);     // owner
        entry (0x02, 6, 65534);    // nobody
        entry (0x04, 4, noId);     // owning group: read only
        entry (0x10, 6, noId);     // mask
        entry (0x20, 4, noId);     // others
        return acl;
    }

    /** The owning group's access to the file: through the ACL's mask when it
        has an ACL, else its group bits. */
    int groupAccess (const juce::File& file)
    {
        const auto acl = readAttribute (file, "system.posix_acl_access");

        if (acl.empty())
        {
            struct stat info {};
            ::stat (file.getFullPathName().toRawUTF8(), &info);
            return (int) ((info.st_mode >> 3) & 7);
        }

        int group = -1, mask = 7;

        for (size_t offset = 4; offset + 8 <= acl.size(); offset += 8)
        {
            const auto tag = (int) (juce::uint8) acl[offset] | ((int) (juce::uint8) acl[offset + 1] << 8);
            const auto permissions = (int) (juce::uint8) acl[offset + 2] & 7;

            if (tag == 0x04)
                group = permissions;
            else if (tag == 0x10)
                mask = permissions;
        }

        return group & mask;
    }

    /** Why the folder's file system cannot show the attributes, or empty. */
    juce::String attributesUnsupportedIn (const juce::File& folder)
    {
        const auto probe = folder.getChildFile ("probe");
        probe.replaceWithText ("");
        const auto path = probe.getFullPathName().toRawUTF8();
        const auto acl = makeAcl();
        juce::String reason;

        if (::setxattr (path, "user.kivjotling-probe", "1", 1, 0) != 0)
            reason = "no user.* attributes here: " + juce::String (std::strerror (errno));
        else if (::setxattr (path, "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
            reason = "no POSIX ACL here: " + juce::String (std::strerror (errno));

        probe.deleteFile();
        return reason;
    }
   #endif
}

//==============================================================================
// A writer killed between writing its hidden temporary file and renaming it (a
// host crash, kill -9) once left the file for ever. The next write in the
// folder removes the writer's own leftovers older than ten minutes, and
// nothing else: no file of the user's, no fresh temporary of a writer that may
// still be at work, no file of another user, no symlink, no folder, and no
// second name of a file.
TEST (AtomicFileWriter, TheNextWriteRemovesOnlyAKilledWritersOldTemporaries)
{
    TestHelpers::ScopedTempFolder temp;
    const auto folder = temp.folder;
    const auto notes = folder.getChildFile (SharedNotesFile::fileName);
    ASSERT_TRUE (AtomicFileWriter::writeText (notes, "=== a ===\nnote", true).wasOk());

    const auto killed = leftoverOfAKilledWriter (notes, 2 * 1024 * 1024);
    ASSERT_NE (killed, juce::File()) << "the killed writer left no temporary file";
    EXPECT_EQ (notes.loadFileAsString(), "=== a ===\r\nnote") << "the killed write did not go in";

    const auto outside = temp.folder.getSiblingFile (folder.getFileName() + "-outside.txt");
    outside.replaceWithText ("outside");

    const auto byHand = temporaryIn (folder, "0123456789abcdef-jotling_notes.txt");
    byHand.replaceWithText ("left by hand");

    const auto usersHidden = folder.getChildFile (".hidden notes");
    usersHidden.replaceWithText ("the user's");

    const auto fresh = temporaryIn (folder, "fresh-jotling_notes.txt");
    fresh.replaceWithText ("a writer at work");

    const auto link = temporaryIn (folder, "link");
    ASSERT_TRUE (outside.createSymbolicLink (link, true));

    const auto aFolder = temporaryIn (folder, "folder");
    aFolder.createDirectory();

    const auto secondName = temporaryIn (folder, "second-name");
    const auto firstName = folder.getChildFile ("kept.txt");
    firstName.replaceWithText ("one file, two names");
    ASSERT_EQ (::link (firstName.getFullPathName().toRawUTF8(), secondName.getFullPathName().toRawUTF8()), 0);

    const auto othersFile = temporaryIn (folder, "other-user");
    othersFile.replaceWithText ("another user's");
    const auto haveOtherUser = geteuid() == 0
                                && ::chown (othersFile.getFullPathName().toRawUTF8(), 65534, 65534) == 0;

    for (const auto& file : { killed, byHand, usersHidden, link, aFolder, secondName, othersFile })
        ageBy (file, AtomicFileWriter::staleTemporaryAgeSeconds + 60);

    ageBy (fresh, AtomicFileWriter::staleTemporaryAgeSeconds - 60);

    // A rewrite of the notes file is the next write in the folder.
    ASSERT_TRUE (AtomicFileWriter::writeText (notes, "=== a ===\nnewer", true).wasOk());

    EXPECT_FALSE (killed.exists());
    EXPECT_FALSE (byHand.exists());

    EXPECT_EQ (usersHidden.loadFileAsString(), "the user's");
    EXPECT_EQ (fresh.loadFileAsString(), "a writer at work");
    EXPECT_TRUE (link.isSymbolicLink());
    EXPECT_EQ (outside.loadFileAsString(), "outside");
    EXPECT_TRUE (aFolder.isDirectory());
    EXPECT_EQ (secondName.loadFileAsString(), "one file, two names");
    EXPECT_EQ (othersFile.exists(), true) << (haveOtherUser ? "another user's file" : "a file");

    if (! haveOtherUser)
        std::cout << "[ NOTE     ] another user's file needs root: it was this user's here" << std::endl;

    EXPECT_EQ (notes.loadFileAsString(), "=== a ===\r\nnewer");
    outside.deleteFile();
}

#if JUCE_LINUX
// A rewrite of the notes file keeps its POSIX ACL and its user.* attributes,
// and gives nobody more access: the group bits of a file with an ACL are its
// mask, and set on a file without the ACL they once let a group that could
// only read write the file.
TEST (AtomicFileWriter, ARewriteKeepsTheAclAndUserAttributesAndWidensNoAccess)
{
    TestHelpers::ScopedTempFolder temp;

    const auto unsupported = attributesUnsupportedIn (temp.folder);

    if (unsupported.isNotEmpty())
        GTEST_SKIP() << unsupported;

    const auto notes = temp.folder.getChildFile (SharedNotesFile::fileName);
    ASSERT_TRUE (SharedNotesFile::write (notes, "=== old ===\nold"));

    const auto path = notes.getFullPathName().toRawUTF8();
    const auto acl = makeAcl();
    ASSERT_EQ (::setxattr (path, "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
    ASSERT_EQ (::setxattr (path, "user.origin", "typed by hand", 13, 0), 0);

    struct stat before {};
    ASSERT_EQ (::stat (path, &before), 0);
    const auto aclBefore = readAttribute (notes, "system.posix_acl_access");
    ASSERT_EQ (groupAccess (notes), 4) << "the group may only read";

    KivJotlingAudioProcessor writer;
    writer.sessionFolder = temp.folder;
    writer.instanceId = "aclnote1";
    writer.blocks = { { false, "rewritten" } };
    writer.mode = JotlingMode::Shared;
    writer.scheduleShareSync();
    writer.flushShareSync();
    writer.mode = JotlingMode::Local;

    ASSERT_TRUE (notes.loadFileAsString().contains ("rewritten"));

    struct stat after {};
    ASSERT_EQ (::stat (path, &after), 0);
    EXPECT_NE (after.st_ino, before.st_ino) << "a new file took the old one's place";
    EXPECT_EQ (after.st_mode & 07777, before.st_mode & 07777);

    const auto aclAfter = readAttribute (notes, "system.posix_acl_access");
    EXPECT_EQ (aclAfter, aclBefore);
    EXPECT_EQ (groupAccess (notes), 4) << "the group still only reads";

    const auto origin = readAttribute (notes, "user.origin");
    EXPECT_EQ (std::string (origin.begin(), origin.end()), "typed by hand");
}

// A folder's default ACL gives a new temporary file an ACL of its own; a file
// that had none keeps having none, so nobody named in the default gets in.
TEST (AtomicFileWriter, AFileWithoutAnAclGetsNoneFromItsFolder)
{
    TestHelpers::ScopedTempFolder temp;

    const auto unsupported = attributesUnsupportedIn (temp.folder);

    if (unsupported.isNotEmpty())
        GTEST_SKIP() << unsupported;

    const auto target = temp.folder.getChildFile ("file.txt");
    ASSERT_TRUE (AtomicFileWriter::write (target, "old", 3).wasOk());
    ::chmod (target.getFullPathName().toRawUTF8(), 0640);

    const auto defaultAcl = makeAcl();
    ASSERT_EQ (::setxattr (temp.folder.getFullPathName().toRawUTF8(), "system.posix_acl_default",
                           defaultAcl.data(), defaultAcl.size(), 0), 0);

    ASSERT_TRUE (AtomicFileWriter::write (target, "new", 3).wasOk());

    struct stat info {};
    ASSERT_EQ (::stat (target.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 07777, 0640u);
    EXPECT_TRUE (readAttribute (target, "system.posix_acl_access").empty());
}
#endif
