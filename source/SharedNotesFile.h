#pragma once

#include "PluginProcessor.h"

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

    /** Like keepForeignText, on the raw bytes of the old file, writing the kept
        text as UTF-8 to the output. Plain UTF-8 (what the plug-in writes) is
        filtered as it is; anything else is decoded as juce::String would read it. */
    void appendForeignText (juce::MemoryOutputStream& output,
                            const void* oldFile, size_t numBytes,
                            const juce::StringArray& registeredIds,
                            const juce::String& ownSessionName);

    /** Drops the end of what a stream holds, keeping its memory. */
    void truncate (juce::MemoryOutputStream& output, size_t newSize);

    /** The old file without the sections headed "=== " + instanceId + " ...";
        a removed section ends at the next line that starts and ends with "===".
        Trailing white space is removed. */
    juce::String removeSections (const juce::String& oldText, const juce::String& instanceId);

    /** The new file: the kept text, an empty line, then the sections. */
    juce::String joinKeptAndSections (const juce::String& keptText, const juce::String& sections);

    //==============================================================================
    /** The file's content, or an empty text when it is not a file. */
    juce::String read (const juce::File& notesFile);

    /** Reads the file's bytes into the start of the buffer, which grows as
        needed and never shrinks; false, with no bytes, when it is not a file or
        cannot be read. */
    bool readBytes (const juce::File& notesFile, juce::MemoryBlock& buffer, size_t& numBytes);

    /** Replaces the file whole through a hidden temporary file: UTF-8 without
        byte-order mark, CR LF line ends. Writes nothing when its folder is missing. */
    bool write (const juce::File& notesFile, const juce::String& text);

    /** The bytes of a file being built. Its memory is kept when it is cleared,
        so that one object can build file after file without fresh allocations. */
    class FileBytes
    {
    public:
        void clear() noexcept;
        void append (const void* data, size_t numBytes);

        /** Appends a UTF-8 text with each LF that is not after a CR written as
            CR LF, as write() puts it into the file. */
        void appendWithCrLf (const void* utf8, size_t numBytes);

        const void* getData() const noexcept    { return block.getData(); }
        size_t getSize() const noexcept         { return size; }

    private:
        void reserve (size_t numBytes);

        juce::MemoryBlock block;
        size_t size = 0;
    };

    /** Replaces the file whole with the bytes, as they are, through a hidden
        temporary file. Writes nothing when its folder is missing. */
    bool writeBytes (const juce::File& notesFile, const void* data, size_t numBytes);

    //==============================================================================
    /** Where JUCE keeps the lock file of an inter-process lock of that name, in the
        order in which it tries them (empty on systems that use no lock file). */
    juce::Array<juce::File> getLockFileCandidates (const juce::String& lockName);

    /** Holds an inter-process lock for its lifetime, or reports that it cannot.

        On POSIX systems JUCE's InterProcessLock::enter() reports success when its
        lock file cannot be opened or the file system refuses locks, without
        holding any lock. So before entering, this makes sure that the lock file
        JUCE will use can be opened and locked, and otherwise leaves the lock
        alone and reports it as not held. Entering waits without a time limit
        while another process holds the lock.

        One thread of the process at a time holds any of these, since POSIX locks
        belong to the whole process.
    */
    class ScopedFileLock
    {
    public:
        ScopedFileLock (juce::InterProcessLock& lockToEnter, const juce::String& lockName);
        ~ScopedFileLock();

        bool isLocked() const noexcept { return locked; }

    private:
        juce::InterProcessLock& lock;
        const juce::ScopedLock processGuard;
        juce::String name;
        bool locked = false;

        JUCE_DECLARE_NON_COPYABLE (ScopedFileLock)
    };
}
