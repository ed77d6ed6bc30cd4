#pragma once

#include <juce_core/juce_core.h>

#include <memory>

/** An inter-process lock that only processes of the same user share.

    juce::InterProcessLock keeps its file in /var/tmp on Linux, where any user
    of the machine can make the file first: with the wrong owner or mode every
    other user's lock silently holds nothing, and a file that anybody may open
    lets one user stall everyone else. This lock keeps its file in a folder of
    the user's own (see getLockFolder()) and uses it only when the folder and
    the file belong to this user and nobody else may write to them.

    Inside the process every object made with the same name is the same lock:
    one thread at a time holds it, and the thread that holds it may enter it
    again (each enter() that succeeded needs its exit() on the same thread).
    Entering waits at most the time given; it reports failure both when another
    holder keeps the lock that long and when no usable lock file can be had.
*/
class UserInterProcessLock
{
public:
    explicit UserInterProcessLock (const juce::String& lockName);
    ~UserInterProcessLock();

    enum class Outcome
    {
        held,         // the lock is held: exit() lets it go
        busy,         // another thread or process kept it past the time limit
        unavailable   // no lock file of this user's can be had
    };

    /** Takes the lock, waiting at most timeoutMs milliseconds for another thread
        or process to let it go (0: one try; negative: no time limit). */
    Outcome tryEnter (int timeoutMs);

    /** tryEnter() == Outcome::held. */
    bool enter (int timeoutMs) { return tryEnter (timeoutMs) == Outcome::held; }

    /** Lets go of one successful enter() of this thread. */
    void exit();

    /** True when this thread holds the lock and its lock file is still the one
        at the lock's path (same device and inode). False once a cleaner has
        removed the file or its folder: another process may then have made a
        new file there and taken the lock on it, so a holder puts off what it
        was about to write and takes the lock again. */
    bool isStillHeld();

    /** The folder of this user's lock files, a folder "KivJotling" in a place
        that cache cleaners leave alone where there is one: $XDG_RUNTIME_DIR
        when it is set and private (this user's, mode 0700), else the user's
        cache folder (~/.cache on Linux, ~/Library/Caches on macOS) in the home
        of UserHome::get(); an empty File without a home, and on systems whose
        lock needs no file. */
    static juce::File getLockFolder();

    /** The file that a lock of this name uses (inside getLockFolder()). */
    static juce::File getLockFile (const juce::String& lockName);

    struct SharedState;

private:
    std::shared_ptr<SharedState> state;

    JUCE_DECLARE_NON_COPYABLE (UserInterProcessLock)
};
