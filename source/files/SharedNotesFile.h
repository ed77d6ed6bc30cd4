#pragma once

#include "state/NoteState.h"
#include "files/AtomicFileWriter.h"
#include "files/RegularFileReader.h"
#include "files/UserInterProcessLock.h"

#include <optional>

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
    /** "=== id | session ===", or "=== id ===" when the session name is empty.
        Always one line: see sanitiseSessionName. */
    juce::String makeHeader (const juce::String& instanceId, const juce::String& sessionName);

    /** The session name with each CR and LF made a space, so that a header that
        carries it stays one line. */
    juce::String sanitiseSessionName (const juce::String& name);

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
    /** Appends to the output the part of an old file (its raw bytes) that a
        rewrite keeps: the text before the first header and every section whose
        identity is not in registeredIds and whose session name is not
        ownSessionName (that test only when ownSessionName, as a header carries
        it, is not empty). Each kept line gets an LF; trailing white space goes.

        Other programs' text is kept byte for byte, whatever its encoding, zero
        bytes included: only the line ends (LF, CR LF or a lone CR) become LF, and
        a UTF-8 byte-order mark at the start goes. Only a header line of plain
        UTF-8 is read as text; any other header-shaped line starts a section of
        no instance of this plug-in, which is kept. */
    void appendForeignText (juce::MemoryOutputStream& output,
                            const void* oldFile, size_t numBytes,
                            const juce::StringArray& registeredIds,
                            const juce::String& ownSessionName);

    /** appendForeignText on a text. */
    juce::String keepForeignText (const juce::String& oldText,
                                  const juce::StringArray& registeredIds,
                                  const juce::String& ownSessionName);

    /** Appends to the output an old file (its raw bytes) without the sections of
        instanceId: a removed section starts at a header of plain UTF-8 whose
        identity, as parseHeader reads it, is exactly instanceId, and ends before
        the next line that starts and ends with "===". The rest is kept as
        appendForeignText keeps it. */
    void removeSections (juce::MemoryOutputStream& output,
                         const void* oldFile, size_t numBytes,
                         const juce::String& instanceId);

    /** Drops the end of what a stream holds, keeping its memory. */
    void truncate (juce::MemoryOutputStream& output, size_t newSize);

    //==============================================================================
    /** The file's content as text; an empty text when nothing of that name is
        there. Bytes that are not well-formed UTF-8 (zero bytes included) read as
        U+FFFD, so every line of the file is there. Nothing (std::nullopt) when
        something other than a regular file is in its place (a symlink, which is
        never followed, a folder, a FIFO, a socket), when it cannot be read, or
        when it is larger than 64 MiB: such a file cannot be rewritten. Never
        blocks on a FIFO. */
    std::optional<juce::String> read (const juce::File& notesFile);

    /** What readBytes found: read, missing (nothing of that name), or unusable
        (as for read(): something that cannot be rewritten). */
    using ReadResult = RegularFileReader::Result;

    /** The file's bytes, read as read() reads them, into the start of the
        buffer, which grows as needed and never shrinks. */
    ReadResult readBytes (const juce::File& notesFile, juce::MemoryBlock& buffer, size_t& numBytes);

    /** Replaces the file whole through the checked writer (AtomicFileWriter):
        UTF-8 without byte-order mark, CR LF line ends. Only a missing file or a
        regular file is replaced, and a replaced file keeps its permission bits.
        False, with the file untouched, for anything else in its place, a
        missing folder or a failed write. */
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

    /** Like write, with the file's bytes as they are to be written. */
    bool writeBytes (const juce::File& notesFile, const void* data, size_t numBytes);

    /** The bytes of a rewrite of an old file (its raw bytes): what
        appendForeignText keeps of it, an empty line, then the sections (as
        appendSection writes them), all with CR LF line ends. */
    void buildRewrite (FileBytes& result,
                       const void* oldFile, size_t numBytes,
                       const juce::StringArray& registeredIds,
                       const juce::String& ownSessionName,
                       const juce::MemoryOutputStream& sections);

    /** The bytes of a file in which one instance brings only its own section up
        to date: the first section headed with that identity is replaced by
        newSection (a section as appendSection writes it), later sections of
        that identity are dropped, and when there is none the new section is
        added at the end, after an empty line. Every other byte of the old text
        stays as it is; the new section gets CR LF line ends. */
    void replaceOwnSection (FileBytes& result,
                            const void* oldFile, size_t numBytes,
                            const juce::String& instanceId,
                            const juce::MemoryOutputStream& newSection);

    /** Like write, with a text of LF line ends given as bytes (which need not be UTF-8). */
    bool write (const juce::File& notesFile, const void* text, size_t numBytes);

    /** Makes an empty file when nothing at all (not even a dangling symlink) has
        the file's name; true when it made one. */
    bool createIfMissing (const juce::File& notesFile);

    //==============================================================================
    /** The name of the inter-process lock that orders every writer of any shared
        notes file and of any picture record, in all processes of this user. */
    extern const char* const fileLockName;

    /** That lock: one object for the process, made on first use. */
    UserInterProcessLock& getFileLock();

    /** The lock file that the inter-process lock of that name uses: this user's
        own (empty on systems that use no lock file). */
    juce::Array<juce::File> getLockFileCandidates (const juce::String& lockName);

    /** The longest the message thread, or an instance going away, waits for
        another process's writer to let go of the file lock. */
    inline constexpr int briefLockWaitMs = 200;

    /** Holds an inter-process lock for its lifetime, or reports that it cannot:
        because another thread or process keeps it for longer than the time
        limit (wasBusy(): trying again later may succeed), or because no lock
        file of this user's can be made. Nested guards of one thread on the same
        lock all hold it. */
    class ScopedFileLock
    {
    public:
        /** Waits at most timeoutMs milliseconds (negative: no limit). */
        explicit ScopedFileLock (UserInterProcessLock& lockToEnter, int timeoutMs = -1);

        /** Holds the lock of the shared notes files and picture records, waiting
            at most timeoutMs for it (negative: no limit). */
        explicit ScopedFileLock (int timeoutMs) : ScopedFileLock (getFileLock(), timeoutMs) {}
        ~ScopedFileLock();

        bool isLocked() const noexcept { return outcome == UserInterProcessLock::Outcome::held; }

        /** True when the lock was not had because another holder kept it past the
            time limit: trying again later may succeed. */
        bool wasBusy() const noexcept { return outcome == UserInterProcessLock::Outcome::busy; }

        /** True while the lock is held and its lock file is still the one at
            its path. While the guard lives, the checked writer (AtomicFileWriter)
            asks this before each rename on this thread, and a write made after
            the lock was lost fails with the old file kept: the caller treats it
            like a busy lock and tries again later. */
        bool isStillHeld() const;

    private:
        UserInterProcessLock& lock;
        const UserInterProcessLock::Outcome outcome;
        std::optional<AtomicFileWriter::ScopedCommitCondition> commitCondition;

        JUCE_DECLARE_NON_COPYABLE (ScopedFileLock)
    };
}
