#pragma once

#include <juce_core/juce_core.h>

#include <functional>

/*  The one way the plug-in writes a file: the bytes go to a hidden temporary file
    with a unique name in the target's own folder, every write(2) is checked, the
    data is flushed to the disk (fsync), and only then is the temporary file
    renamed over the target. So a reader sees the old file or the new one, never
    a part of either.

    Any failure (a full disk, a size limit, a read-only folder, a folder in the
    target's place) leaves the target byte for byte as it was, removes the
    temporary file and comes back as a failed juce::Result.

    A target that exists keeps its permission bits (and, where the system allows,
    its owner and group) and, on Linux, its extended attributes: its POSIX ACL
    and its user.* attributes, others where the system lets us (a failure there
    never fails the write); no one gets more access to the new file than to the
    old one. A new file gets the bits JUCE gives new files (0644 less the umask). A symbolic link at the target is never followed: the rename
    replaces the link itself.

    POSIX only (Linux and macOS, the plug-in's platforms).

    JUCE's File::replaceWithData and replaceWithText ignore failed writes and
    rename a short temporary file over the target; File::copyFileTo deletes the
    target before copying. Nothing of the plug-in uses them for its files.
*/
namespace AtomicFileWriter
{
    /** What to do when something already has the target's name. */
    enum class IfTargetExists
    {
        replace,   // put the new file in its place
        fail       // leave it alone and fail (a new picture's name taken meanwhile)
    };

    /** Writes numBytes from data as the whole new content of target. */
    juce::Result write (const juce::File& target, const void* data, size_t numBytes,
                        IfTargetExists ifExists = IfTargetExists::replace);

    juce::Result write (const juce::File& target, const juce::MemoryBlock& data,
                        IfTargetExists ifExists = IfTargetExists::replace);

    /** Writes the text as UTF-8 without byte-order mark; with windowsLineEnds,
        every LF that no CR comes before becomes CR LF. */
    juce::Result writeText (const juce::File& target, const juce::String& text, bool windowsLineEnds,
                            IfTargetExists ifExists = IfTargetExists::replace);

    /** Copies source whole (it must be readable in full) to target. */
    juce::Result copy (const juce::File& source, const juce::File& target,
                       IfTargetExists ifExists = IfTargetExists::replace);

    /** The name prefix of every temporary file (hidden, in the target's folder). */
    inline constexpr const char* temporaryPrefix = ".kivjotling-tmp-";

    /** How old a temporary file must be before a write in its folder takes it
        for one that a killed writer left behind and removes it. */
    inline constexpr int staleTemporaryAgeSeconds = 10 * 60;

    /** Removes, from the folder, this writer's temporary files that are older
        than staleTemporaryAgeSeconds: regular files of this user with the prefix
        and a single name (never a symlink, a folder, another user's file, or a
        file that has a second name). Every write does this in its target's
        folder first; returns how many went. */
    int removeStaleTemporaries (const juce::File& folder);

    //==============================================================================
    /** A condition that every write of this thread must meet just before its
        rename puts the new file in place, while the object lives (nested ones
        all count). A write whose condition fails is not put in place: it fails
        with the old file unchanged, as any failed write does.

        The file lock guard uses it: a writer whose lock file a cleaner removed
        may no longer be the only one, and so puts its write off.
    */
    class ScopedCommitCondition
    {
    public:
        explicit ScopedCommitCondition (std::function<bool()> mayCommit);
        ~ScopedCommitCondition();

        /** True when every condition of this thread holds. */
        static bool allHold();

    private:
        std::function<bool()> condition;
        ScopedCommitCondition* const previous;

        JUCE_DECLARE_NON_COPYABLE (ScopedCommitCondition)
    };
}
