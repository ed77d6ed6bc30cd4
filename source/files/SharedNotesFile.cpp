#include "files/SharedNotesFile.h"
#include "files/AtomicFileWriter.h"
#include "files/RegularFileReader.h"
#include "state/Utf8Text.h"

#if ! JUCE_WINDOWS
 #include <cerrno>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <limits>
#include <vector>
#include <utility>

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
            // An empty buffer may have no address, which memchr must not get.
            if (numBytes == 0)
                return;

            const auto* const textEnd = text + numBytes;

            // The next CR is looked for once and remembered: most texts have none,
            // and each line then costs one memchr for its LF.
            auto* nextCr = static_cast<const char*> (std::memchr (text, '\r', numBytes));

            for (auto* start = text; start < textEnd;)
            {
                if (nextCr != nullptr && nextCr < start)
                    nextCr = static_cast<const char*> (std::memchr (start, '\r', (size_t) (textEnd - start)));

                auto* end = static_cast<const char*> (std::memchr (start, '\n', (size_t) (textEnd - start)));

                if (end == nullptr)
                    end = textEnd;

                if (nextCr != nullptr && nextCr < end)
                    end = nextCr;

                auto* next = end;

                if (next < textEnd)
                    next += (*next == '\r' && next + 1 < textEnd && next[1] == '\n') ? 2 : 1;

                callback (Line { start, end, next });
                start = next;
            }
        }

        // What juce::String::trimEnd() takes off the end of a text.
        bool isTrailingWhitespace (char c) noexcept
        {
            return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        }

        /** True when the bytes are UTF-8 that juce::String keeps byte for byte: no
            overlong forms, surrogates, values past U+10FFFF or zero bytes. */
        bool isPlainUtf8 (const void* text, size_t length)
        {
            return Utf8Text::check (static_cast<const juce::uint8*> (text), length) == Utf8Text::Check::wellFormed;
        }

        /** What a line that starts with "===" is, for the readers of the file. Only
            a line of plain UTF-8 is handed to juce::String; any other line is
            looked at byte by byte and can never be a header of this plug-in. */
        struct MarkerLine
        {
            explicit MarkerLine (const Line& line)
                : isText (isPlainUtf8 (line.start, (size_t) (line.end - line.start)))
            {
                if (isText)
                {
                    text = line.toString();
                    return;
                }

                auto* end = line.end;

                while (end > line.start && isTrailingWhitespace (end[-1]))
                    --end;

                bytesWithoutTrailingSpace = (size_t) (end - line.start);
                endsWithMarker = bytesWithoutTrailingSpace >= 3 && std::memcmp (end - 3, "===", 3) == 0;
            }

            /** Starts and ends with "===" (any length), as the end of a removed section. */
            bool looksLikeHeader() const
            {
                return isText ? SharedNotesFile::looksLikeHeader (text) : endsWithMarker;
            }

            /** A header of some program's section, whose identity and session name
                are known only when the line is text. */
            bool isHeader (Header& parsed) const
            {
                if (isText)
                    return parseHeader (text, parsed);

                parsed = {};
                return endsWithMarker && bytesWithoutTrailingSpace >= 7;
            }

            const bool isText;
            juce::String text;
            size_t bytesWithoutTrailingSpace = 0;
            bool endsWithMarker = false;
        };

        /** The file's text: its bytes, without the UTF-8 byte-order mark that the
            file's format does not have. Any other text (UTF-16 too) is other
            programs' bytes, kept as they are apart from the line ends. */
        struct FileText
        {
            FileText (const void* data, size_t size)
                : bytes (static_cast<const char*> (data)), numBytes (size)
            {
                if (size >= 3 && juce::CharPointer_UTF8::isByteOrderMark (data))
                {
                    bytes += 3;
                    numBytes -= 3;
                }
            }

            const char* bytes;
            size_t numBytes;
        };

        // Copies the lines that keepLine accepts, each with an LF, to the output,
        // then takes the trailing white space off what it wrote. Only lines that
        // start with "===" can be headers, so only they are looked at more closely.
        template <typename KeepLine>
        void filterLines (const void* oldFile, size_t size, juce::MemoryOutputStream& kept, KeepLine&& keepLine)
        {
            const FileText file (oldFile, size);
            const auto start = kept.getDataSize();

            forEachLine (file.bytes, file.numBytes, [&] (const Line& line)
            {
                const auto keep = line.startsWithMarker() ? keepLine (MarkerLine (line))
                                                          : keepLine.keepsBody();

                if (keep)
                {
                    kept.write (line.start, (size_t) (line.end - line.start));
                    kept.writeByte ('\n');
                }
            });

            auto end = kept.getDataSize();
            const auto* written = static_cast<const char*> (kept.getData());

            while (end > start && isTrailingWhitespace (written[end - 1]))
                --end;

            truncate (kept, end);
        }

        template <typename KeepLine>
        juce::String filterLines (const juce::String& text, KeepLine&& keepLine)
        {
            const auto numBytes = numBytesOf (text);
            juce::MemoryOutputStream kept (numBytes + 16);
            filterLines (text.toRawUTF8(), numBytes, kept, keepLine);
            return kept.toUTF8();
        }

        // Writes the body, putting a blank in front of each line that a reader
        // of the file would take for a header or for the end of a section.
        void writeBodyLines (juce::MemoryOutputStream& output, const juce::MemoryOutputStream& body)
        {
            // The lines between two that need a blank go out in one piece.
            const auto* pending = static_cast<const char*> (body.getData());

            forEachLine (pending, body.getDataSize(), [&] (const Line& line)
            {
                if (line.startsWithMarker() && looksLikeHeader (line.toString()))
                {
                    output.write (pending, (size_t) (line.start - pending));
                    output.writeByte (' ');
                    pending = line.start;
                }
            });

            output.write (pending, (size_t) (static_cast<const char*> (body.getData()) + body.getDataSize() - pending));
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
            return "=== " + instanceId + " | " + sanitiseSessionName (sessionName) + " ===";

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
    namespace
    {
        /** Keeps the lines of the sections that a rewrite leaves in place: the text
            before the first header, and every section whose identity belongs to no
            registered instance and whose session name is not the rewriting
            instance's own (that test only when it has one). A header that is not
            plain UTF-8 belongs to no instance of this plug-in: its section stays. */
        struct ForeignSections
        {
            const juce::StringArray& registeredIds;
            const juce::String ownSessionName;
            bool skipping = false;

            bool keepsBody() const noexcept     { return ! skipping; }

            bool operator() (const MarkerLine& line)
            {
                Header header;

                if (line.isHeader (header))
                    skipping = registeredIds.contains (header.identity)
                            || (ownSessionName.isNotEmpty() && header.hasSessionName
                                 && header.sessionName == ownSessionName);

                return ! skipping;
            }
        };

        /** Drops the sections of one identity: a removed section starts at a header
            whose identity is exactly that one and ends before the next line that
            starts and ends with "===". */
        struct WithoutSectionsOf
        {
            const juce::String& instanceId;
            bool skipping = false;

            bool keepsBody() const noexcept     { return ! skipping; }

            bool operator() (const MarkerLine& line)
            {
                Header header;

                if (line.isHeader (header) && line.isText && header.identity == instanceId)
                {
                    skipping = true;
                    return false;
                }

                if (skipping && line.looksLikeHeader())
                    skipping = false;

                return ! skipping;
            }
        };

        /** A session name as a header carries it and a reader reads it back: line
            breaks would split the header, and the name is trimmed when read. */
        juce::String headerSessionName (const juce::String& sessionName)
        {
            return sanitiseSessionName (sessionName).trim();
        }
    }

    juce::String sanitiseSessionName (const juce::String& name)
    {
        if (! name.containsAnyOf ("\r\n"))
            return name;

        return name.replaceCharacters ("\r\n", "  ");
    }

    juce::String keepForeignText (const juce::String& oldText,
                                  const juce::StringArray& registeredIds,
                                  const juce::String& ownSessionName)
    {
        return filterLines (oldText, ForeignSections { registeredIds, headerSessionName (ownSessionName) });
    }

    void appendForeignText (juce::MemoryOutputStream& output,
                            const void* oldFile, size_t size,
                            const juce::StringArray& registeredIds,
                            const juce::String& ownSessionName)
    {
        filterLines (oldFile, size, output, ForeignSections { registeredIds, headerSessionName (ownSessionName) });
    }

    void truncate (juce::MemoryOutputStream& output, size_t newSize)
    {
        // A stream only ever grows: it is written again up to the new size.
        if (newSize >= output.getDataSize())
            return;

        juce::MemoryBlock head (output.getData(), newSize);
        output.reset();
        output.write (head.getData(), head.getSize());
    }

    void removeSections (juce::MemoryOutputStream& output,
                         const void* oldFile, size_t numBytes,
                         const juce::String& instanceId)
    {
        filterLines (oldFile, numBytes, output, WithoutSectionsOf { instanceId });
    }

    //==============================================================================
    ReadResult readBytes (const juce::File& notesFile, juce::MemoryBlock& buffer, size_t& numBytes)
    {
        // No symlink is followed.
        return RegularFileReader::read (notesFile, buffer, numBytes, maxFileBytes, false);
    }

    std::optional<juce::String> read (const juce::File& notesFile)
    {
        juce::MemoryBlock data;
        size_t numBytes = 0;

        switch (readBytes (notesFile, data, numBytes))
        {
            case ReadResult::missing:   return juce::String();
            case ReadResult::unusable:  return std::nullopt;
            case ReadResult::read:      break;
        }

        const FileText file (data.getData(), numBytes);

        if (isPlainUtf8 (file.bytes, file.numBytes))
            return juce::String::fromUTF8 (file.bytes, (int) file.numBytes);

        return Utf8Text::toText (file.bytes, file.numBytes);
    }

    //==============================================================================
    void FileBytes::clear() noexcept
    {
        size = 0;
    }

    void FileBytes::reserve (size_t numBytes)
    {
        if (numBytes > block.getSize())
            block.ensureSize (juce::jmax (numBytes, block.getSize() + block.getSize() / 2));
    }

    void FileBytes::append (const void* data, size_t numBytes)
    {
        if (numBytes == 0)
            return;

        reserve (size + numBytes);
        std::memcpy (static_cast<char*> (block.getData()) + size, data, numBytes);
        size += numBytes;
    }

    void FileBytes::appendWithCrLf (const void* utf8, size_t numBytes)
    {
        // Every LF not already after a CR becomes CR LF, as juce::File::replaceWithText
        // writes it; a lone CR stays as it is. The LFs are counted first, so that
        // the bytes are copied straight into room that is already there.
        if (numBytes == 0)
            return;

        const auto* text = static_cast<const char*> (utf8);
        const auto* const end = text + numBytes;

        size_t numLineFeeds = 0;

        for (auto* p = text; (p = static_cast<const char*> (std::memchr (p, '\n', (size_t) (end - p)))) != nullptr; ++p)
            ++numLineFeeds;

        reserve (size + numBytes + numLineFeeds);
        auto* out = static_cast<char*> (block.getData()) + size;

        for (auto* start = text; start < end;)
        {
            const auto* lf = static_cast<const char*> (std::memchr (start, '\n', (size_t) (end - start)));

            if (lf == nullptr)
                lf = end;

            std::memcpy (out, start, (size_t) (lf - start));
            out += lf - start;

            if (lf == end)
                break;

            if (lf == text || lf[-1] != '\r')
                *out++ = '\r';

            *out++ = '\n';
            start = lf + 1;
        }

        size = (size_t) (out - static_cast<char*> (block.getData()));
    }

    bool write (const juce::File& notesFile, const juce::String& text)
    {
        return write (notesFile, text.toRawUTF8(), numBytesOf (text));
    }

    bool write (const juce::File& notesFile, const void* text, size_t numBytes)
    {
        FileBytes bytes;
        bytes.appendWithCrLf (text, numBytes);
        return writeBytes (notesFile, bytes.getData(), bytes.getSize());
    }

    bool writeBytes (const juce::File& notesFile, const void* data, size_t numBytes)
    {
        // A missing folder cannot take the file.
        if (! notesFile.getParentDirectory().isDirectory())
            return false;

       #if JUCE_WINDOWS
        if (notesFile.exists() && ! notesFile.existsAsFile())
            return false;

        return notesFile.replaceWithData (data, numBytes);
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
        return AtomicFileWriter::write (notesFile, data, numBytes).wasOk();
       #endif
    }

    void buildRewrite (FileBytes& result,
                       const void* oldFile, size_t numBytes,
                       const juce::StringArray& registeredIds,
                       const juce::String& ownSessionName,
                       const juce::MemoryOutputStream& sections)
    {
        // Built as the bytes to write, without a round trip through juce::String.
        // The kept text ends in neither CR nor white space, so the two parts can
        // take their CR LF each on their own.
        juce::MemoryOutputStream kept;
        appendForeignText (kept, oldFile, numBytes, registeredIds, ownSessionName);

        result.clear();

        if (kept.getDataSize() > 0)
        {
            result.appendWithCrLf (kept.getData(), kept.getDataSize());
            result.append ("\r\n\r\n", 4);
        }

        result.appendWithCrLf (sections.getData(), sections.getDataSize());
    }

    void replaceOwnSection (FileBytes& result,
                            const void* oldFile, size_t numBytes,
                            const juce::String& instanceId,
                            const juce::MemoryOutputStream& newSection)
    {
        const auto* const text = static_cast<const char*> (oldFile);

        // A section runs from its header to the next header, or to the end.
        struct Range
        {
            size_t start, end;
        };

        std::vector<Range> ownSections;
        auto inOwnSection = false;

        // The same sections as a removal takes away: from a header of exactly
        // this identity to the next line that starts and ends with "===".
        forEachLine (text, numBytes, [&] (const Line& line)
        {
            if (! line.startsWithMarker())
                return;

            const MarkerLine marker (line);
            const auto offset = (size_t) (line.start - text);
            Header header;

            if (marker.isText && marker.isHeader (header) && header.identity == instanceId)
            {
                if (inOwnSection)
                    ownSections.back().end = offset;

                ownSections.push_back ({ offset, numBytes });
                inOwnSection = true;
            }
            else if (inOwnSection && marker.looksLikeHeader())
            {
                ownSections.back().end = offset;
                inOwnSection = false;
            }
        });

        result.clear();

        if (ownSections.empty())
        {
            result.append (text, numBytes);

            if (numBytes > 0)
            {
                if (text[numBytes - 1] != '\n' && text[numBytes - 1] != '\r')
                    result.append ("\r\n", 2);

                result.append ("\r\n", 2);
            }

            result.appendWithCrLf (newSection.getData(), newSection.getDataSize());
            return;
        }

        // The new section takes the place of the first one; an empty line
        // parts it from whatever follows it.
        size_t copiedUpTo = 0;
        auto separatorDue = false;

        const auto copyUpTo = [&] (size_t end)
        {
            if (end <= copiedUpTo)
                return;

            if (std::exchange (separatorDue, false))
                result.append ("\r\n\r\n", 4);

            result.append (text + copiedUpTo, end - copiedUpTo);
        };

        for (const auto& section : ownSections)
        {
            copyUpTo (section.start);

            if (&section == &ownSections.front())
            {
                result.appendWithCrLf (newSection.getData(), newSection.getDataSize());
                separatorDue = true;
            }

            copiedUpTo = section.end;
        }

        copyUpTo (numBytes);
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
        if (isLocked())
            commitCondition.emplace ([this] { return isStillHeld(); });
    }

    bool ScopedFileLock::isStillHeld() const
    {
        return isLocked() && lock.isStillHeld();
    }

    ScopedFileLock::~ScopedFileLock()
    {
        commitCondition.reset();

        if (isLocked())
            lock.exit();
    }
}
