#pragma once

#include "PluginProcessor.h"

#include <mutex>

/** The text format of the shared notes file "jotling_notes.txt" and the pieces of
    its rewrite that need no processor: building sections, filtering an old file,
    writing, and holding the inter-process lock safely.

    Texts here use LF line ends; the file gets CR LF when it is written.
*/
namespace SharedNotesFile
{
    /** The file's name inside a session folder. */
    extern const char* const fileName;

    //==============================================================================
    /** "=== id | session ===", or "=== id ===" when the session name is empty. */
    juce::String makeHeader (const juce::String& instanceId, const juce::String& sessionName);

    /** Writes one instance's section (header, LF, body) as UTF-8 to a text being
        built, preceded by two LFs unless the text is still empty.

        Text blocks go in verbatim, except that a line which a reader could take
        for a header gets a blank in front of it; each image block becomes a
        "[file name]" line that always starts on a line of its own.
    */
    void appendSection (juce::MemoryOutputStream& output,
                        const juce::String& instanceId,
                        const juce::String& sessionName,
                        const juce::Array<NoteBlock>& blocks);

    //==============================================================================
    /** What a header line says about its section. */
    struct Header
    {
        juce::String identity;
        juce::String sessionName;
        bool hasSessionName = false;
    };

    /** True when the line, without its trailing white space, is a section header
        (starts and ends with "===" and is at least 7 characters long); fills in
        the header's identity and session name. */
    bool parseHeader (const juce::String& line, Header& result);

    /** True for a line that the removal of an instance's sections stops at, or a
        header: without trailing white space it starts and ends with "===". */
    bool looksLikeHeader (const juce::String& line);

    //==============================================================================
    /** The part of an old file that a rewrite keeps: the text before the first
        header and every section whose identity is not in registeredIds and whose
        session name is not ownSessionName (that test only when ownSessionName
        is not empty). Trailing white space is removed. */
    juce::String keepForeignText (const juce::String& oldText,
                                  const juce::StringArray& registeredIds,
                                  const juce::String& ownSessionName);

    /** The old file without the sections headed "=== " + instanceId + " ...";
        a removed section ends at the next line that starts and ends with "===".
        Trailing white space is removed. */
    juce::String removeSections (const juce::String& oldText, const juce::String& instanceId);

    /** The new file: the kept text, an empty line, then the sections. */
    juce::String joinKeptAndSections (const juce::String& keptText, const juce::String& sections);

    //==============================================================================
    /** The file's content, or an empty text when it is not a file. */
    juce::String read (const juce::File& notesFile);

    /** Replaces the file whole through the checked writer: UTF-8 without
        byte-order mark, CR LF line ends. False, with the old file untouched, when
        the folder is missing or any part of the write fails. */
    bool write (const juce::File& notesFile, const juce::String& text);

    //==============================================================================
    /** The name of the inter-process lock that orders every writer of any shared
        notes file and of any picture record, in all processes. */
    extern const char* const fileLockName;

    /** That lock: one object for the process, made on first use. */
    juce::InterProcessLock& getFileLock();

    /** Where JUCE keeps the lock file of an inter-process lock of that name, in the
        order in which it tries them (empty on systems that use no lock file). */
    juce::Array<juce::File> getLockFileCandidates (const juce::String& lockName);

    /** Holds an inter-process lock for its lifetime, or reports that it cannot.

        On POSIX systems JUCE's InterProcessLock::enter() reports success when its
        lock file cannot be opened or the file system refuses locks, without
        holding any lock. So before entering, this makes sure that the lock file
        JUCE will use can be opened and locked, and otherwise leaves the lock
        alone and reports it as not held.

        With a timeout of 0 or more it waits at most that long, in all, for other
        threads of this process and for other processes that hold the lock, and
        then reports it as busy; with a negative timeout it waits as long as they
        hold it.

        One thread of the process at a time holds any of these, since POSIX locks
        belong to the whole process.
    */
    class ScopedFileLock
    {
    public:
        ScopedFileLock (juce::InterProcessLock& lockToEnter, const juce::String& lockName, int timeoutMs = -1);

        /** Holds the lock of the shared notes files and picture records, waiting
            at most timeoutMs for it (without a limit when negative). */
        explicit ScopedFileLock (int timeoutMs) : ScopedFileLock (getFileLock(), fileLockName, timeoutMs) {}
        ~ScopedFileLock();

        bool isLocked() const noexcept { return locked; }

        /** True when the lock was not had because another holder kept it past the
            timeout: trying again later may succeed. */
        bool wasBusy() const noexcept { return busy; }

    private:
        juce::InterProcessLock& lock;
        std::unique_lock<std::recursive_timed_mutex> processGuard;
        juce::String name;
        bool locked = false;
        bool busy = false;

        JUCE_DECLARE_NON_COPYABLE (ScopedFileLock)
    };
}
