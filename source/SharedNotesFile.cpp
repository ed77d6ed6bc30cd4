#include "SharedNotesFile.h"
#include "AtomicFileWriter.h"

#if ! JUCE_WINDOWS
 #include <cerrno>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

#include <chrono>
#include <cstring>

namespace SharedNotesFile
{
    const char* const fileName = "jotling_notes.txt";
    const char* const fileLockName = "KivJotling_jotling_notes";

    UserInterProcessLock& getFileLock()
    {
        static UserInterProcessLock lock (fileLockName);
        return lock;
    }

    namespace
    {
        // Far more than any notes file that people write; a larger one is not read.
        constexpr juce::int64 maxFileBytes = 64 * 1024 * 1024;

        /** One line of a UTF-8 text, and where the next one starts. Like
            juce::StringArray::addLines, LF, CR LF and a lone CR each end a line,
            but nothing is copied. */
        struct Line
        {
            const char* start;
            const char* end;    // before the line break
            const char* next;   // after the line break

            bool startsWithMarker() const noexcept
            {
                return end - start >= 3 && std::memcmp (start, "===", 3) == 0;
            }

            juce::String toString() const
            {
                return juce::String::fromUTF8 (start, (int) (end - start));
            }
        };

        // The UTF-8 size of a string; String::getNumBytesAsUTF8 decodes every
        // character to find it, which shows on texts of many kilobytes.
        size_t numBytesOf (const juce::String& text)
        {
            return std::strlen (text.toRawUTF8());
        }

        void writeText (juce::MemoryOutputStream& output, const juce::String& text)
        {
            output.write (text.toRawUTF8(), numBytesOf (text));
        }

        template <typename Callback>
        void forEachLine (const char* text, size_t numBytes, Callback&& callback)
        {
            const auto* const textEnd = text + numBytes;

            for (auto* start = text; start < textEnd;)
            {
                auto* end = start;

                while (end < textEnd && *end != '\n' && *end != '\r')
                    ++end;

                auto* next = end;

                if (next < textEnd)
                    next += (*next == '\r' && next + 1 < textEnd && next[1] == '\n') ? 2 : 1;

                callback (Line { start, end, next });
                start = next;
            }
        }

        // Copies the lines that keepLine accepts, each with an LF, and trims the end.
        // Only lines that start with "===" can be headers, so only they are
        // made into strings for keepLine to look at.
        template <typename KeepLine>
        juce::String filterLines (const juce::String& text, KeepLine&& keepLine)
        {
            const auto numBytes = numBytesOf (text);
            juce::MemoryOutputStream kept (numBytes + 16);

            forEachLine (text.toRawUTF8(), numBytes, [&] (const Line& line)
            {
                if (keepLine (line.startsWithMarker() ? line.toString() : juce::String()))
                {
                    kept.write (line.start, (size_t) (line.end - line.start));
                    kept.writeByte ('\n');
                }
            });

            return kept.toUTF8().trimEnd();
        }

        // Writes the body, putting a blank in front of each line that a reader
        // of the file would take for a header or for the end of a section.
        void writeBodyLines (juce::MemoryOutputStream& output, const juce::MemoryOutputStream& body)
        {
            forEachLine (static_cast<const char*> (body.getData()), body.getDataSize(), [&] (const Line& line)
            {
                if (line.startsWithMarker() && looksLikeHeader (line.toString()))
                    output.writeByte (' ');

                output.write (line.start, (size_t) (line.next - line.start));
            });
        }

        bool endsWithLineBreak (const juce::String& text)
        {
            return text.endsWithChar ('\n') || text.endsWithChar ('\r');
        }
    }

    //==============================================================================
    juce::String makeHeader (const juce::String& instanceId, const juce::String& sessionName)
    {
        if (sessionName.isNotEmpty())
            return "=== " + instanceId + " | " + sessionName + " ===";

        return "=== " + instanceId + " ===";
    }

    void appendSection (juce::MemoryOutputStream& output,
                        const juce::String& instanceId,
                        const juce::String& sessionName,
                        const juce::Array<NoteBlock>& blocks)
    {
        juce::MemoryOutputStream body;
        auto atLineStart = true;

        for (const auto& block : blocks)
        {
            if (! block.isImage)
            {
                writeText (body, block.content);

                if (block.content.isNotEmpty())
                    atLineStart = endsWithLineBreak (block.content);

                continue;
            }

            // A reference glued to the end of a text line would be invisible to
            // the readers that look for whole "[...]" lines.
            if (! atLineStart)
                body << "\n";

            body << "[" << block.content.fromLastOccurrenceOf ("/", false, false) << "]\n";
            atLineStart = true;
        }

        if (output.getDataSize() > 0)
            output << "\n\n";

        output << makeHeader (instanceId, sessionName) << "\n";
        writeBodyLines (output, body);
    }

    //==============================================================================
    bool parseHeader (const juce::String& line, Header& result)
    {
        if (! line.startsWith ("==="))
            return false;

        const auto trimmed = line.trimEnd();

        if (trimmed.length() < 7 || ! trimmed.endsWith ("==="))
            return false;

        const auto middle = trimmed.substring (4, trimmed.length() - 4).trim();

        result.identity = middle.upToFirstOccurrenceOf (" |", false, false).trim();
        result.hasSessionName = middle.contains (" | ");
        result.sessionName = result.hasSessionName ? middle.fromFirstOccurrenceOf ("| ", false, false).trim()
                                                   : juce::String();
        return true;
    }

    bool looksLikeHeader (const juce::String& line)
    {
        if (! line.startsWith ("==="))
            return false;

        return line.trimEnd().endsWith ("===");
    }

    //==============================================================================
    juce::String keepForeignText (const juce::String& oldText,
                                  const juce::StringArray& registeredIds,
                                  const juce::String& ownSessionName)
    {
        auto skipping = false;

        // headerLikeLine is empty for every line that does not start with "===".
        return filterLines (oldText, [&] (const juce::String& headerLikeLine)
        {
            Header header;

            if (parseHeader (headerLikeLine, header))
                skipping = registeredIds.contains (header.identity)
                        || (ownSessionName.isNotEmpty() && header.hasSessionName
                             && header.sessionName == ownSessionName);

            return ! skipping;
        });
    }

    juce::String removeSections (const juce::String& oldText, const juce::String& instanceId)
    {
        const auto ownPrefix = "=== " + instanceId + " ";
        auto skipping = false;

        return filterLines (oldText, [&] (const juce::String& headerLikeLine)
        {
            const auto trimmed = headerLikeLine.trimEnd();

            if (trimmed.startsWith (ownPrefix) && trimmed.endsWith ("==="))
            {
                skipping = true;
                return false;
            }

            if (skipping && looksLikeHeader (trimmed))
                skipping = false;

            return ! skipping;
        });
    }

    juce::String joinKeptAndSections (const juce::String& keptText, const juce::String& sections)
    {
        if (keptText.isEmpty())
            return sections;

        return keptText + "\n\n" + sections;
    }

    //==============================================================================
    std::optional<juce::String> read (const juce::File& notesFile)
    {
       #if JUCE_WINDOWS
        if (! notesFile.exists())
            return juce::String();

        if (! notesFile.existsAsFile())
            return std::nullopt;

        juce::MemoryBlock data;

        if (! notesFile.loadFileAsData (data))
            return std::nullopt;
       #else
        // No symlink is followed, and a FIFO in the file's place neither blocks
        // the open nor gets read.
        const auto handle = ::open (notesFile.getFullPathName().toRawUTF8(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);

        if (handle < 0)
        {
            if (errno == ENOENT)
                return juce::String();

            return std::nullopt;
        }

        struct stat info {};
        juce::MemoryBlock data;
        auto ok = ::fstat (handle, &info) == 0 && S_ISREG (info.st_mode) && info.st_size <= maxFileBytes;

        while (ok)
        {
            char buffer[16384];
            const auto numRead = ::read (handle, buffer, sizeof (buffer));

            if (numRead == 0)
                break;

            if (numRead < 0)
            {
                ok = (errno == EINTR);
                continue;
            }

            data.append (buffer, (size_t) numRead);

            // Also a file that grows while it is read.
            ok = (juce::int64) data.getSize() <= maxFileBytes;
        }

        ::close (handle);

        if (! ok)
            return std::nullopt;
       #endif

        return juce::String::createStringFromData (data.getData(), (int) data.getSize());
    }

    bool write (const juce::File& notesFile, const juce::String& text)
    {
        // A missing folder cannot take the file.
        if (! notesFile.getParentDirectory().isDirectory())
            return false;

       #if JUCE_WINDOWS
        juce::MemoryOutputStream bytes;
        bytes.writeText (text, false, false, "\r\n");

        if (notesFile.exists() && ! notesFile.existsAsFile())
            return false;

        return notesFile.replaceWithData (bytes.getData(), bytes.getDataSize());
       #else
        // Only a regular file is replaced; a symlink, folder, FIFO or socket in
        // its place stays untouched.
        struct stat info {};

        if (::lstat (notesFile.getFullPathName().toRawUTF8(), &info) == 0)
        {
            if (! S_ISREG (info.st_mode))
                return false;
        }
        else if (errno != ENOENT)
        {
            return false;
        }

        // The checked writer keeps a regular file's permission bits.
        return AtomicFileWriter::writeText (notesFile, text, true).wasOk();
       #endif
    }

    bool createIfMissing (const juce::File& notesFile)
    {
       #if JUCE_WINDOWS
        return notesFile.exists() || notesFile.create().wasOk();
       #else
        // O_EXCL: whatever is already there, a dangling symlink included, stays
        // as it is and nothing is made through it.
        const auto handle = ::open (notesFile.getFullPathName().toRawUTF8(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);

        if (handle < 0)
            return false;

        ::close (handle);
        return true;
       #endif
    }

    //==============================================================================
    juce::Array<juce::File> getLockFileCandidates (const juce::String& lockName)
    {
        const auto file = UserInterProcessLock::getLockFile (lockName);

        if (file == juce::File())
            return {};

        return { file };
    }

    ScopedFileLock::ScopedFileLock (UserInterProcessLock& lockToEnter, int timeoutMs)
        : lock (lockToEnter),
          outcome (lock.tryEnter (timeoutMs))
    {
    }

    ScopedFileLock::~ScopedFileLock()
    {
        if (isLocked())
            lock.exit();
    }
}
