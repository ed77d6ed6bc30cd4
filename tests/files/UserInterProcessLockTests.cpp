#include "TestHelpers.h"
#include "files/AtomicFileWriter.h"
#include "files/SharedNotesFile.h"
#include "files/UserInterProcessLock.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    juce::String uniqueLockName()
    {
        return "KivJotlingTest_" + juce::Uuid().toString();
    }

    /** Runs the function in a child process that holds the lock until the
        parent's check has run; the check gets what the child reported. */
    void whileAnotherProcessHolds (const std::function<std::string()>& takeInChild,
                                   const std::function<void (const std::string&)>& check)
    {
        int toParent[2], toChild[2];
        ASSERT_EQ (pipe (toParent), 0);
        ASSERT_EQ (pipe (toChild), 0);

        const auto child = fork();
        ASSERT_GE (child, 0);

        if (child == 0)
        {
            close (toParent[0]);
            close (toChild[1]);

            const auto report = takeInChild() + "\n";
            [[maybe_unused]] const auto written = write (toParent[1], report.data(), report.size());

            // Hold everything until the parent closes its end.
            char byte;
            [[maybe_unused]] const auto numRead = read (toChild[0], &byte, 1);
            _exit (0);
        }

        close (toParent[1]);
        close (toChild[0]);

        std::string report;
        char byte;

        while (read (toParent[0], &byte, 1) == 1 && byte != '\n')
            report += byte;

        check (report);

        close (toChild[1]);
        close (toParent[0]);

        int status = 0;
        waitpid (child, &status, 0);
        EXPECT_TRUE (WIFEXITED (status));
    }

    /** A copy of the worker program in a fresh folder that every user can
        reach: the build tree may sit in a private folder (a clone under /root),
        where another user cannot run the program. Removed when this goes. */
    struct ReachableWorkerCopy
    {
        ReachableWorkerCopy()
        {
            char pattern[] = "/tmp/kivjotling-worker-XXXXXX";

            if (mkdtemp (pattern) == nullptr)
                return;

            folder = juce::File (juce::String (pattern));
            ::chmod (pattern, 0755);

            const auto copy = folder.getChildFile ("KivJotlingShareSyncWorker");

            if (juce::File (KIVJOTLING_SHARE_SYNC_WORKER).copyFileTo (copy)
                 && ::chmod (copy.getFullPathName().toRawUTF8(), 0755) == 0)
                program = copy.getFullPathName().toStdString();
        }

        ~ReachableWorkerCopy()
        {
            if (folder != juce::File())
                folder.deleteRecursively();
        }

        juce::File folder;
        std::string program;
    };

    std::string canEnterAtOnce (const juce::String& lockName)
    {
        UserInterProcessLock lock (lockName);

        if (! lock.enter (0))
            return "busy";

        lock.exit();
        return "free";
    }

    // Drops every privilege of root for the child's rest: then it is "nobody".
    bool becomeNobody (const juce::File& home)
    {
        const auto* user = getpwnam ("nobody");
        const auto uid = user != nullptr ? user->pw_uid : (uid_t) 65534;
        const auto gid = user != nullptr ? user->pw_gid : (gid_t) 65534;

        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        unsetenv ("XDG_RUNTIME_DIR");

        return setgroups (0, nullptr) == 0 && setresgid (gid, gid, gid) == 0 && setresuid (uid, uid, uid) == 0;
    }
}

//==============================================================================
TEST (UserInterProcessLock, LivesInAFolderOfTheUsersOwn)
{
    const auto folder = UserInterProcessLock::getLockFolder();
    EXPECT_EQ (folder, TestHelpers::getTestHome().getChildFile ("runtime/KivJotling"));

    const auto name = uniqueLockName();
    UserInterProcessLock lock (name);
    ASSERT_TRUE (lock.enter (0));
    lock.exit();

    struct stat info {};
    ASSERT_EQ (::lstat (folder.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0700u);
    EXPECT_EQ (info.st_uid, geteuid());

    const auto file = UserInterProcessLock::getLockFile (name);
    ASSERT_EQ (::lstat (file.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_TRUE (S_ISREG (info.st_mode));
    EXPECT_EQ (info.st_mode & 0777, 0600u);
    EXPECT_EQ (SharedNotesFile::getLockFileCandidates (name), juce::Array<juce::File> { file });

    file.deleteFile();
}

// Cache cleaners empty ~/.cache; the runtime folder of a login is left alone
// while it lasts. It serves only when it is this user's and private.
TEST (UserInterProcessLock, LivesInThePrivateRuntimeFolderWhenThereIsOne)
{
    TestHelpers::ScopedTempFolder temp;
    const auto cacheFolder = TestHelpers::getTestHome().getChildFile (".cache/KivJotling");

    const auto makeFolder = [&] (const char* name, mode_t mode, bool otherUser)
    {
        const auto folder = temp.folder.getChildFile (name);
        folder.createDirectory();
        ::chmod (folder.getFullPathName().toRawUTF8(), mode);

        if (otherUser && ::chown (folder.getFullPathName().toRawUTF8(), 65534, 65534) != 0)
            ADD_FAILURE() << "cannot give the folder to nobody";

        return folder.getFullPathName().toStdString();
    };

    struct Case
    {
        const char* what;
        std::optional<std::string> runtime;
        bool serves;
    };

    const Case cases[] = {
        { "unset", std::nullopt, false },
        { "empty", "", false },
        { "relative", "runtime", false },
        { "missing", temp.folder.getChildFile ("missing").getFullPathName().toStdString(), false },
        { "readable by others", makeFolder ("open", 0755, false), false },
        { "another user's", makeFolder ("other", 0700, geteuid() == 0), geteuid() != 0 },
        { "private", makeFolder ("private", 0700, false), true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const TestHelpers::ScopedEnvironmentVariable runtime ("XDG_RUNTIME_DIR",
                                                              c.runtime.has_value() ? c.runtime->c_str() : nullptr);

        EXPECT_EQ (UserInterProcessLock::getLockFolder(),
                   c.serves ? juce::File (juce::String (c.runtime->c_str())).getChildFile ("KivJotling") : cacheFolder);
    }
}

// A cache cleaner removes the lock's folder while another process holds the
// lock. This process then makes a new lock file and takes the lock: the other
// holder's write, made from what it read before, must not go in over this
// process's; it is put off, and done again under the lock taken afresh.
TEST (UserInterProcessLock, ALockWhoseFolderWasRemovedIsNeverHeldTwice)
{
    TestHelpers::ScopedTempFolder temp;
    const auto notes = temp.folder.getChildFile (SharedNotesFile::fileName);
    const auto held = temp.folder.getChildFile ("held");
    const auto go = temp.folder.getChildFile ("go");

    juce::ChildProcess worker;
    ASSERT_TRUE (TestHelpers::startAndWaitForFile (worker, { KIVJOTLING_SHARE_SYNC_WORKER, "--write-while-holding",
                                                             notes.getFullPathName(), held.getFullPathName(), go.getFullPathName() },
                                                   held, 30000))
        << "the other process did not take the lock";

    // The cleaner.
    ASSERT_TRUE (UserInterProcessLock::getLockFolder().deleteRecursively());

    KivJotlingAudioProcessor writer;
    writer.sessionFolder = temp.folder;
    writer.instanceId = "thisnote";
    writer.blocks = { { false, "written here" } };
    writer.mode = JotlingMode::Shared;

    {
        // This process holds the new lock file while the other tries its write.
        const SharedNotesFile::ScopedFileLock guard (0);
        ASSERT_TRUE (guard.isLocked());

        writer.scheduleShareSync();
        writer.flushShareSync();
        ASSERT_EQ (notes.loadFileAsString(), "=== thisnote ===\r\nwritten here");

        go.create();

        // The other process waits for this one now; its first write did not go in.
        EXPECT_FALSE (worker.waitForProcessToFinish (300));
        EXPECT_EQ (notes.loadFileAsString(), "=== thisnote ===\r\nwritten here");
    }

    ASSERT_TRUE (worker.waitForProcessToFinish (60000));
    EXPECT_EQ (worker.getExitCode(), 5u) << "5: put off, then written under the lock taken again";

    // Both notes, each once.
    EXPECT_EQ (notes.loadFileAsString(), "=== thisnote ===\r\nwritten here\r\n\r\n=== worker00 ===\r\nworker's note");

    writer.mode = JotlingMode::Local;
}

// A taker that waited on the old lock file gets its flock once the old holder
// lets go, but the file is no longer the lock's: it takes the new one instead,
// and waits for whoever holds that.
TEST (UserInterProcessLock, ATakerThatWaitedOnARemovedLockFileTakesTheNewOne)
{
    const auto name = uniqueLockName();
    const auto lockFile = UserInterProcessLock::getLockFile (name);

    std::atomic<bool> taken { false }, done { false };
    std::thread taker;
    auto newFile = -1;

    whileAnotherProcessHolds ([&]
    {
        static UserInterProcessLock lock (name);
        return std::string (lock.enter (0) ? "held" : "failed");
    },
    [&] (const std::string& report)
    {
        ASSERT_EQ (report, "held");

        taker = std::thread ([&]
        {
            UserInterProcessLock lock (name);

            if (lock.enter (20000))
            {
                taken = true;

                while (! done)
                    juce::Thread::sleep (5);

                lock.exit();
            }

            done = true;
        });

        // Wait until the taker has the old file open.
        struct stat oldFile {};
        ASSERT_EQ (::stat (lockFile.getFullPathName().toRawUTF8(), &oldFile), 0);

        const auto takerHasOldFileOpen = [&]
        {
            for (const auto& entry : juce::File ("/proc/self/fd").findChildFiles (juce::File::findFiles, false))
            {
                struct stat info {};

                if (::stat (entry.getFullPathName().toRawUTF8(), &info) == 0
                     && info.st_dev == oldFile.st_dev && info.st_ino == oldFile.st_ino)
                    return true;
            }

            return false;
        };

        for (int i = 0; i < 2000 && ! takerHasOldFileOpen(); ++i)
            juce::Thread::sleep (5);

        // The cleaner, then a third holder on a new file at the lock's path.
        ASSERT_TRUE (lockFile.getParentDirectory().deleteRecursively());
        ASSERT_TRUE (lockFile.getParentDirectory().createDirectory());
        ::chmod (lockFile.getParentDirectory().getFullPathName().toRawUTF8(), 0700);
        newFile = ::open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE (newFile, 0);
        ASSERT_EQ (::flock (newFile, LOCK_EX | LOCK_NB), 0);
    });

    // The old holder has let go.
    if (::testing::Test::HasFatalFailure())
    {
        done = true;

        if (taker.joinable())
            taker.join();

        return;
    }

    juce::Thread::sleep (200);
    EXPECT_FALSE (taken.load()) << "the taker holds the removed file's lock while the new file's is held";

    ::flock (newFile, LOCK_UN);
    ::close (newFile);

    for (int i = 0; i < 4000 && ! taken; ++i)
        juce::Thread::sleep (5);

    EXPECT_TRUE (taken.load());
    done = true;
    taker.join();
    lockFile.deleteFile();
}

// A holder asks whether the lock is still its own before it writes.
TEST (UserInterProcessLock, AHolderSeesItsLockFileRemoved)
{
    TestHelpers::ScopedTempFolder temp;
    const auto target = temp.folder.getChildFile ("file.txt");
    target.replaceWithText ("old");

    const auto name = uniqueLockName();
    UserInterProcessLock lock (name);

    {
        const SharedNotesFile::ScopedFileLock guard (lock, 0);
        ASSERT_TRUE (guard.isLocked());
        EXPECT_TRUE (guard.isStillHeld());
        EXPECT_TRUE (AtomicFileWriter::write (target, "new", 3).wasOk());

        UserInterProcessLock::getLockFile (name).deleteFile();
        EXPECT_FALSE (guard.isStillHeld());

        // The checked writer puts the write off and leaves nothing behind.
        EXPECT_TRUE (AtomicFileWriter::write (target, "newer", 5).failed());
        EXPECT_EQ (target.loadFileAsString(), "new");
        EXPECT_EQ (TestHelpers::fileNamesIn (temp.folder), juce::StringArray { "file.txt" });
    }

    // Without the guard writes go in as ever; a lock taken again holds again.
    EXPECT_TRUE (AtomicFileWriter::write (target, "newer", 5).wasOk());

    const SharedNotesFile::ScopedFileLock again (lock, 0);
    EXPECT_TRUE (again.isStillHeld());
    UserInterProcessLock::getLockFile (name).deleteFile();
}

// Whatever is in the place of the lock file or its folder, the lock is either
// really held or reported as not held, at once and without touching anything
// that the place points to.
TEST (UserInterProcessLock, AnythingButAPrivateFileOfTheUsersOwnMakesNoLock)
{
    struct Case
    {
        const char* name;
        std::function<void (const juce::File& lockFile, const juce::File& elsewhere)> spoil;
        bool needsRoot;
    };

    const auto folder = UserInterProcessLock::getLockFolder();

    const Case cases[] = {
        { "a folder in the file's place", [] (const juce::File& f, const juce::File&) { f.createDirectory(); }, false },
        { "a symlink in the file's place", [] (const juce::File& f, const juce::File& elsewhere)
          {
              elsewhere.createSymbolicLink (f, true);
          }, false },
        { "a FIFO in the file's place", [] (const juce::File& f, const juce::File&)
          {
              ::mkfifo (f.getFullPathName().toRawUTF8(), 0600);
          }, false },
        { "a file that everybody may write", [] (const juce::File& f, const juce::File&)
          {
              f.create();
              ::chmod (f.getFullPathName().toRawUTF8(), 0666);
          }, false },
        { "a file of another user", [] (const juce::File& f, const juce::File&)
          {
              f.create();
              ::chmod (f.getFullPathName().toRawUTF8(), 0600);
              [[maybe_unused]] const auto result = ::chown (f.getFullPathName().toRawUTF8(), 65534, 65534);
          }, true },
        { "a folder that everybody may write", [folder] (const juce::File&, const juce::File&)
          {
              ::chmod (folder.getFullPathName().toRawUTF8(), 0777);
          }, false },
        { "a symlink in the folder's place", [folder] (const juce::File&, const juce::File& elsewhere)
          {
              folder.deleteRecursively();
              elsewhere.getParentDirectory().createSymbolicLink (folder, true);
          }, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        if (c.needsRoot && geteuid() != 0)
            continue;

        TestHelpers::ScopedTempFolder temp;
        const auto elsewhere = temp.folder.getChildFile ("elsewhere.txt");
        elsewhere.replaceWithText ("keep");

        const auto name = uniqueLockName();
        const auto lockFile = UserInterProcessLock::getLockFile (name);

        {
            // Makes the folder as the lock would.
            UserInterProcessLock lock (uniqueLockName());
            ASSERT_TRUE (lock.enter (0));
            lock.exit();
        }

        c.spoil (lockFile, elsewhere);

        const auto outcome = TestHelpers::runInChild ([&]
        {
            UserInterProcessLock lock (name);
            const SharedNotesFile::ScopedFileLock guard (lock, 0);
            return std::string (guard.isLocked() ? "held" : "not held");
        }, 10000);

        EXPECT_FALSE (outcome.hung);
        EXPECT_EQ (outcome.output, "not held");
        EXPECT_EQ (elsewhere.loadFileAsString(), "keep");
        EXPECT_EQ (TestHelpers::fileNamesIn (temp.folder), juce::StringArray ({ "elsewhere.txt" }));

        // Put right again for the next case.
        if (folder.isSymbolicLink())
            folder.deleteFile();

        ::chmod (folder.getFullPathName().toRawUTF8(), 0700);
        lockFile.deleteRecursively();
    }
}

TEST (UserInterProcessLock, OneThreadAtATimeAndNestedEntersOfThatThread)
{
    const auto name = uniqueLockName();
    UserInterProcessLock outer (name), inner (name);

    ASSERT_TRUE (outer.enter (0));
    EXPECT_TRUE (inner.enter (0)) << "the same name is the same lock: a nested enter does not wait for itself";

    auto otherThreadGotIt = true;
    std::thread ([&] { otherThreadGotIt = UserInterProcessLock (name).enter (50); }).join();
    EXPECT_FALSE (otherThreadGotIt);

    inner.exit();
    std::thread ([&] { otherThreadGotIt = UserInterProcessLock (name).enter (50); }).join();
    EXPECT_FALSE (otherThreadGotIt) << "the outer enter still holds it";

    outer.exit();
    std::thread ([&]
    {
        UserInterProcessLock lock (name);
        otherThreadGotIt = lock.enter (0);

        if (otherThreadGotIt)
            lock.exit();
    }).join();
    EXPECT_TRUE (otherThreadGotIt);

    UserInterProcessLock::getLockFile (name).deleteFile();
}

TEST (UserInterProcessLock, AnotherProcessHoldingItMakesEnterGiveUpAtItsTimeLimit)
{
    const auto name = uniqueLockName();

    whileAnotherProcessHolds ([&]
    {
        static UserInterProcessLock lock (name);
        return std::string (lock.enter (0) ? "held" : "failed");
    },
    [&] (const std::string& report)
    {
        ASSERT_EQ (report, "held");

        UserInterProcessLock lock (name);
        const auto start = juce::Time::getMillisecondCounter();
        EXPECT_FALSE (lock.enter (200));

        // A bound, not a speed measurement: no wait without a limit.
        EXPECT_LT (juce::Time::getMillisecondCounter() - start, 10000u);
    });

    EXPECT_EQ (canEnterAtOnce (name), "free");
    UserInterProcessLock::getLockFile (name).deleteFile();
}

//==============================================================================
// Another user's lock files, held and world-writable, at JUCE's old shared
// place and at the user's own, neither disable nor stall this user's rewrites;
// and this user's lock does nothing to the other user's.
TEST (UserInterProcessLock, AnotherUsersLockFilesNeitherDisableNorStallThisUsersRewrites)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "switching to another user needs root";

    // A home that the other user can write, outside the test's private home.
    char pattern[] = "/tmp/kivjotling-other-user-XXXXXX";
    ASSERT_NE (mkdtemp (pattern), nullptr);
    const juce::File otherHome { juce::String (pattern) };
    ::chmod (pattern, 0777);

    const juce::String lockName ("KivJotling_jotling_notes");
    const auto rootLockFile = UserInterProcessLock::getLockFile (lockName);
    const juce::File oldSharedLockFile ("/var/tmp/KivJotling_jotling_notes");
    const auto oldFileExisted = oldSharedLockFile.exists();

    whileAnotherProcessHolds ([&]
    {
        if (! becomeNobody (otherHome))
            return std::string ("no switch");

        // The old shared place, made by the other user for everybody, and held.
        const auto shared = ::open (oldSharedLockFile.getFullPathName().toRawUTF8(), O_RDONLY | O_CREAT, 0666);

        if (shared >= 0)
        {
            ::fchmod (shared, 0666);
            ::flock (shared, LOCK_EX);
        }

        // The other user's own lock, held.
        static UserInterProcessLock ownLock (lockName);
        const auto heldOwn = ownLock.enter (0);

        // This user's lock file is out of the other user's reach.
        const auto reachesRoots = ::open (rootLockFile.getFullPathName().toRawUTF8(), O_RDONLY) >= 0;

        return std::string (heldOwn ? "held" : "own lock failed") + (reachesRoots ? ", reached root's lock file" : "");
    },
    [&] (const std::string& report)
    {
        if (report == "no switch")
            return;

        EXPECT_EQ (report, "held");

        TestHelpers::ScopedTempFolder temp;
        KivJotlingAudioProcessor writer;
        writer.sessionFolder = temp.folder;
        writer.instanceId = "rootnote";
        writer.blocks = { { false, "written" } };
        writer.mode = JotlingMode::Shared;

        writer.scheduleShareSync();
        writer.flushShareSync();

        EXPECT_EQ (temp.folder.getChildFile (SharedNotesFile::fileName).loadFileAsString(), "=== rootnote ===\r\nwritten");
        EXPECT_EQ (canEnterAtOnce (lockName), "free");

        writer.mode = JotlingMode::Local;
    });

    // The other way round: this user holds its lock while another process of the
    // other user takes its own (a fresh program: a forked copy of this one would
    // share this process's lock), run from a copy that the other user can reach.
    const ReachableWorkerCopy worker;
    UserInterProcessLock lock (lockName);
    ASSERT_TRUE (lock.enter (0));

    const auto outcome = TestHelpers::runInChild ([&]
    {
        if (! becomeNobody (otherHome))
            return std::string ("no switch");

        if (::open (rootLockFile.getFullPathName().toRawUTF8(), O_RDWR) >= 0)
            return std::string ("opened root's lock file");

        if (worker.program.empty() || ::access (worker.program.c_str(), X_OK) != 0)
            return std::string ("no reachable worker");

        const char* const arguments[] = { worker.program.c_str(), "--try-lock", "KivJotling_jotling_notes", nullptr };
        ::execv (arguments[0], const_cast<char* const*> (arguments));
        return std::string ("no worker");
    }, 30000);

    lock.exit();

    if (! oldFileExisted)
        oldSharedLockFile.deleteFile();

    if (outcome.output == "no switch" || outcome.output == "no reachable worker")
    {
        otherHome.deleteRecursively();

        if (outcome.output == "no switch")
            GTEST_SKIP() << "this system does not let root become nobody";

        GTEST_SKIP() << "no copy of the worker program that nobody can run could be made in /tmp";
    }

    // The worker exits with 0 when it got the lock at once.
    EXPECT_EQ (outcome.output, "");
    EXPECT_TRUE (outcome.exitedNormally);

    otherHome.deleteRecursively();
}
