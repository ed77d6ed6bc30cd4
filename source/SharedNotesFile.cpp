#include "SharedNotesFile.h"
#include "AtomicFileWriter.h"

#if ! (JUCE_WINDOWS || JUCE_IOS)
 #include <cerrno>
 #include <fcntl.h>
 #include <unistd.h>
#endif

#include <chrono>
#include <cstring>

namespace SharedNotesFile
{
    const char* const fileName = "jotling_notes.txt";
    const char* const fileLockName = "KivJotling_jotling_notes";

    juce::InterProcessLock& getFileLock()
    {
        static juce::InterProcessLock lock (fileLockName);
        return lock;
    }

    namespace
    {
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
    juce::String read (const juce::File& notesFile)
    {
        return notesFile.existsAsFile() ? notesFile.loadFileAsString() : juce::String();
    }

    bool write (const juce::File& notesFile, const juce::String& text)
    {
        // A missing folder, or a folder in the file's place, cannot take the file;
        // trying would only make JUCE retry and assert.
        if (! notesFile.getParentDirectory().isDirectory() || notesFile.isDirectory())
            return false;

        return AtomicFileWriter::writeText (notesFile, text, true).wasOk();
    }

    //==============================================================================
    juce::Array<juce::File> getLockFileCandidates (const juce::String& lockName)
    {
       #if JUCE_WINDOWS || JUCE_IOS
        juce::ignoreUnused (lockName);
        return {};
       #elif JUCE_MAC
        return { juce::File ("~/Library/Caches/com.juce.locks").getChildFile (lockName),
                 juce::File ("/tmp/com.juce.locks").getChildFile (lockName) };
       #else
        juce::File folder ("/var/tmp");

        if (! folder.isDirectory())
            folder = juce::File ("/tmp");

        return { folder.getChildFile (lockName) };
       #endif
    }

    namespace
    {
        enum class LockFileProbe
        {
            usable,       // JUCE's enter() will hold a real lock on it
            unusable,     // JUCE's enter() would report success holding nothing
            neverLocks    // JUCE's enter() would retry for ever
        };

       #if ! (JUCE_WINDOWS || JUCE_IOS)
        // Does what JUCE does to a lock file, once, and lets the lock go again.
        LockFileProbe probeLockFile (const juce::File& lockFile)
        {
            lockFile.create();
            const auto handle = ::open (lockFile.getFullPathName().toUTF8(), O_RDWR);

            if (handle < 0)
                return LockFileProbe::unusable;

            struct flock request {};
            request.l_whence = SEEK_SET;
            request.l_type = F_WRLCK;

            auto result = 0;

            do
            {
                result = ::fcntl (handle, F_SETLK, &request);
            }
            while (result < 0 && errno == EINTR);

            const auto error = result < 0 ? errno : 0;

            // Closing drops the probe's lock. No other lock of this process can be
            // on the file now, which closing would drop as well.
            ::close (handle);

            if (error == 0 || error == EAGAIN || error == EACCES)
                return LockFileProbe::usable;

            if (error == EBADF || error == ENOTSUP || error == EOPNOTSUPP)
                return LockFileProbe::unusable;

            return LockFileProbe::neverLocks;
        }
       #endif

        bool canLockBeHeld (const juce::String& lockName)
        {
           #if JUCE_WINDOWS || JUCE_IOS
            juce::ignoreUnused (lockName);
            return true;
           #else
            // JUCE moves on to its next location only when a lock file is unusable.
            for (const auto& lockFile : getLockFileCandidates (lockName))
            {
                const auto probe = probeLockFile (lockFile);

                if (probe != LockFileProbe::unusable)
                    return probe == LockFileProbe::usable;
            }

            return false;
           #endif
        }

        std::recursive_timed_mutex& getProcessGuard()
        {
            static std::recursive_timed_mutex guard;
            return guard;
        }

        // The locks that guards of this process hold (once per guard), so that a
        // nested guard does not probe, and so drop, a lock that is already held.
        juce::StringArray heldLockNames;
    }

    ScopedFileLock::ScopedFileLock (juce::InterProcessLock& lockToEnter, const juce::String& lockName, int timeoutMs)
        : lock (lockToEnter),
          processGuard (getProcessGuard(), std::defer_lock)
    {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds (juce::jmax (0, timeoutMs));

        if (timeoutMs < 0)
        {
            processGuard.lock();
        }
        else if (! processGuard.try_lock_until (deadline))
        {
            busy = true;
            return;
        }

        if (! heldLockNames.contains (lockName) && ! canLockBeHeld (lockName))
            return;

        // Once the probe has passed, enter() fails only when its time ran out.
        const auto remainingMs = timeoutMs < 0
                                   ? -1
                                   : (int) juce::jmax ((Clock::rep) 0,
                                                       std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count());

        locked = lock.enter (remainingMs);
        busy = ! locked && timeoutMs >= 0;

        if (locked)
        {
            name = lockName;
            heldLockNames.add (name);
        }
    }

    ScopedFileLock::~ScopedFileLock()
    {
        if (! locked)
            return;

        lock.exit();
        heldLockNames.remove (heldLockNames.indexOf (name));
    }
}
