#include "UserInterProcessLock.h"
#include "UserHome.h"

#if ! JUCE_WINDOWS
 #include <cerrno>
 #include <fcntl.h>
 #include <sys/file.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

#include <cstdlib>
#include <functional>
#include <map>

struct UserInterProcessLock::SharedState
{
    explicit SharedState (const juce::String& lockName) : name (lockName) {}

    const juce::String name;

    // Recursive: the thread that holds the lock may enter it again.
    juce::CriticalSection threadGuard;

    // Touched only by the thread that holds threadGuard.
    int depth = 0;

   #if JUCE_WINDOWS
    std::unique_ptr<juce::InterProcessLock> windowsLock;
   #else
    int handle = -1;

    // The path the held file had when it was taken: the lock is held only while
    // that path still names the same file.
    juce::String heldPath;
   #endif
};

namespace
{
    // Every lock object of one name shares one state, so that a nested lock of
    // the same thread neither waits for itself nor lets go of the outer one.
    std::shared_ptr<UserInterProcessLock::SharedState> getSharedState (const juce::String& lockName)
    {
        static juce::CriticalSection registryGuard;
        static std::map<juce::String, std::weak_ptr<UserInterProcessLock::SharedState>> registry;

        const juce::ScopedLock sl (registryGuard);
        auto& entry = registry[lockName];

        if (auto existing = entry.lock())
            return existing;

        auto created = std::make_shared<UserInterProcessLock::SharedState> (lockName);
        entry = created;
        return created;
    }

    juce::String getLockFileName (const juce::String& lockName)
    {
        return juce::File::createLegalFileName (lockName) + ".lock";
    }

    bool hasTimedOut (juce::uint32 startMs, int timeoutMs)
    {
        return timeoutMs >= 0 && juce::Time::getMillisecondCounter() - startMs >= (juce::uint32) timeoutMs;
    }

    constexpr int pollIntervalMs = 5;

   #if ! JUCE_WINDOWS
    int retryOnInterrupt (const std::function<int()>& call)
    {
        int result;

        do
        {
            result = call();
        }
        while (result < 0 && errno == EINTR);

        return result;
    }

    // Only this user may have made it or may change it.
    bool isOwnAndPrivate (const struct stat& info)
    {
        return info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }

    /** Opens this user's lock file for the name, making the folder and the file
        when they are missing; -1 when they are not this user's alone. */
    int openOwnLockFile (const juce::File& lockFile)
    {
        if (lockFile == juce::File())
            return -1;

        const auto folder = lockFile.getParentDirectory();

        // Made private from the start; existing folders are checked below. The
        // parent (~/.cache) may be missing too; a runtime folder is there already.
        ::mkdir (folder.getParentDirectory().getFullPathName().toRawUTF8(), 0700);
        ::mkdir (folder.getFullPathName().toRawUTF8(), 0700);

        const auto folderHandle = retryOnInterrupt ([&] { return ::open (folder.getFullPathName().toRawUTF8(),
                                                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });

        if (folderHandle < 0)
            return -1;

        struct stat info {};
        auto handle = -1;

        if (::fstat (folderHandle, &info) == 0 && S_ISDIR (info.st_mode) && isOwnAndPrivate (info))
        {
            // Never through a symlink, and never stuck on a FIFO put in its place.
            handle = retryOnInterrupt ([&] { return ::openat (folderHandle, lockFile.getFileName().toRawUTF8(),
                                                              O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                                              0600); });

            if (handle >= 0 && ! (::fstat (handle, &info) == 0 && S_ISREG (info.st_mode) && isOwnAndPrivate (info)))
            {
                ::close (handle);
                handle = -1;
            }
        }

        ::close (folderHandle);
        return handle;
    }

    /** True while the path names the open file. A cache cleaner that removed
        the file (or its folder) lets another process make a new one there and
        lock that: the old file's lock then excludes nobody. */
    bool isFileAtPath (int handle, const juce::String& path)
    {
        struct stat opened {}, named {};

        return ::fstat (handle, &opened) == 0
            && ::lstat (path.toRawUTF8(), &named) == 0
            && opened.st_dev == named.st_dev
            && opened.st_ino == named.st_ino;
    }

    /** A folder of the user's own that no cleaner empties while the user is
        logged in: $XDG_RUNTIME_DIR when it is set, absolute, this user's and
        private (mode 0700); else nothing. */
    juce::File getPrivateRuntimeFolder()
    {
       #if JUCE_LINUX || JUCE_BSD
        const auto* variable = std::getenv ("XDG_RUNTIME_DIR");

        if (variable == nullptr || variable[0] != '/')
            return {};

        struct stat info {};

        if (::lstat (variable, &info) != 0 || ! S_ISDIR (info.st_mode)
             || info.st_uid != geteuid() || (info.st_mode & 0777) != 0700)
            return {};

        return juce::File (juce::String (juce::CharPointer_UTF8 (variable)));
       #else
        return {};
       #endif
    }
   #endif
}

//==============================================================================
UserInterProcessLock::UserInterProcessLock (const juce::String& lockName)
    : state (getSharedState (lockName))
{
}

UserInterProcessLock::~UserInterProcessLock() = default;

juce::File UserInterProcessLock::getLockFolder()
{
   #if JUCE_WINDOWS || JUCE_IOS
    return {};
   #else
    const auto runtime = getPrivateRuntimeFolder();

    if (runtime != juce::File())
        return runtime.getChildFile ("KivJotling");

    const auto home = UserHome::get();

    if (home == juce::File())
        return {};

   #if JUCE_MAC
    return home.getChildFile ("Library/Caches/KivJotling");
   #else
    return home.getChildFile (".cache/KivJotling");
   #endif
   #endif
}

juce::File UserInterProcessLock::getLockFile (const juce::String& lockName)
{
    const auto folder = getLockFolder();
    return folder == juce::File() ? juce::File() : folder.getChildFile (getLockFileName (lockName));
}

UserInterProcessLock::Outcome UserInterProcessLock::tryEnter (int timeoutMs)
{
    const auto startMs = juce::Time::getMillisecondCounter();

    // Other threads of this process first, without waiting past the limit.
    while (! state->threadGuard.tryEnter())
    {
        if (hasTimedOut (startMs, timeoutMs))
            return Outcome::busy;

        juce::Thread::sleep (pollIntervalMs);
    }

    if (state->depth > 0)
    {
        ++state->depth;
        return Outcome::held;
    }

    auto outcome = Outcome::unavailable;

   #if JUCE_WINDOWS
    // A named mutex of the user's session.
    if (state->windowsLock == nullptr)
        state->windowsLock = std::make_unique<juce::InterProcessLock> (state->name);

    if (state->windowsLock->enter (timeoutMs))
    {
        state->depth = 1;
        return Outcome::held;
    }

    outcome = Outcome::busy;
   #else
    const auto lockFile = getLockFile (state->name);
    auto reopenings = 0;

    for (auto handle = openOwnLockFile (lockFile); handle >= 0; handle = openOwnLockFile (lockFile))
    {
        auto locked = false;

        for (;;)
        {
            // An flock lock belongs to this open file, not to the whole process,
            // so no other file handle of the process can drop it by closing.
            if (::flock (handle, LOCK_EX | LOCK_NB) == 0)
            {
                locked = true;
                break;
            }

            const auto error = errno;

            if (error == EINTR)
                continue;

            if (error != EWOULDBLOCK)
                break;

            if (hasTimedOut (startMs, timeoutMs))
            {
                outcome = Outcome::busy;
                break;
            }

            juce::Thread::sleep (pollIntervalMs);
        }

        // The file may have been removed, and another made in its place, while
        // this one was waited for: then the lock is taken on the new one.
        if (locked && isFileAtPath (handle, lockFile.getFullPathName()))
        {
            state->handle = handle;
            state->heldPath = lockFile.getFullPathName();
            state->depth = 1;
            return Outcome::held;
        }

        ::close (handle);

        if (! locked)
            break;

        // One fresh try always: the file opened above was gone, the next one is new.
        if (++reopenings > 1 && hasTimedOut (startMs, timeoutMs))
        {
            outcome = Outcome::busy;
            break;
        }
    }
   #endif

    state->threadGuard.exit();
    return outcome;
}

void UserInterProcessLock::exit()
{
    // Only a thread that holds the lock may let it go.
    if (! state->threadGuard.tryEnter())
    {
        jassertfalse;
        return;
    }

    if (state->depth <= 0)
    {
        jassertfalse;
        state->threadGuard.exit();
        return;
    }

    if (--state->depth == 0)
    {
       #if JUCE_WINDOWS
        state->windowsLock->exit();
       #else
        ::flock (state->handle, LOCK_UN);
        ::close (state->handle);
        state->handle = -1;
        state->heldPath = {};
       #endif
    }

    // Once for the enter() being undone, once for the check just above.
    state->threadGuard.exit();
    state->threadGuard.exit();
}

bool UserInterProcessLock::isStillHeld()
{
    // Only the thread that holds the lock gets in here without waiting.
    if (! state->threadGuard.tryEnter())
        return false;

    auto held = state->depth > 0;

   #if ! JUCE_WINDOWS
    held = held && isFileAtPath (state->handle, state->heldPath);
   #endif

    state->threadGuard.exit();
    return held;
}
