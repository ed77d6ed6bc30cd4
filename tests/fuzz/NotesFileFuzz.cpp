// The shared notes file "jotling_notes.txt" is written by every process that
// shares a session folder, and by people and other programs. A rewrite keeps
// what belongs to others and replaces this process's sections; a removal takes
// out one instance's sections. For any old file, neither may crash, and:
// - a second rewrite changes nothing the first did not;
// - the text a rewrite keeps is the old file's own lines, in order, unchanged
//   (line ends and the trailing white space at the end of the file apart); an
//   old file without any header line is kept whole, whatever its encoding;
// - a removal keeps every header of another identity and leaves no header of
//   the removed one; it takes out exactly the lines from a header of the
//   removed identity up to the next line that starts and ends with "===", and
//   keeps the rest of the old file's lines unchanged.
//
// The input is read with LLVM's FuzzedDataProvider, in this order: the own
// identity (one of four), 0-2 other identities of the same process, the
// session name (at most 16 bytes, CR and LF as spaces), 0-3 blocks (an image
// flag, at most 64 bytes of content), then the old file: all remaining bytes.

#include "FuzzHelpers.h"
#include "files/SharedNotesFile.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{
    using Bytes = std::string;

    const char* const identities[] = { "1f0c9a3b", "77aa0c12", "deadbeef", "0badf00d" };

    struct Instance
    {
        juce::String identity;
        juce::Array<NoteBlock> blocks;
    };

    /** This process's instances, as a rewrite sees them. */
    struct Process
    {
        std::vector<Instance> instances;  // the rewriting one first
        juce::String sessionName;

        juce::StringArray getRegisteredIds() const
        {
            juce::StringArray ids;

            for (const auto& instance : instances)
                ids.add (instance.identity);

            return ids;
        }
    };

    Bytes toBytes (const void* data, size_t size)
    {
        return { static_cast<const char*> (data), size };
    }

    //==============================================================================
    // The file work under test, put together as the plug-in does it (a rewrite
    // through buildRewrite, a removal through removeSections and write): each
    // takes the old file's bytes and gives the new file's.

    /** What a rewrite keeps of the old file, LF line ends. */
    Bytes keepForeign (const Bytes& oldFile, const Process& process)
    {
        juce::MemoryOutputStream kept;
        SharedNotesFile::appendForeignText (kept, oldFile.data(), oldFile.size(),
                                            process.getRegisteredIds(), process.sessionName);
        return toBytes (kept.getData(), kept.getDataSize());
    }

    Bytes rewrite (const Bytes& oldFile, const Process& process)
    {
        juce::MemoryOutputStream sections;

        for (const auto& instance : process.instances)
            SharedNotesFile::appendSection (sections, instance.identity, process.sessionName, instance.blocks);

        SharedNotesFile::FileBytes bytes;
        SharedNotesFile::buildRewrite (bytes, oldFile.data(), oldFile.size(),
                                       process.getRegisteredIds(), process.sessionName, sections);
        return toBytes (bytes.getData(), bytes.getSize());
    }

    Bytes removeSectionsOf (const Bytes& oldFile, const juce::String& identity)
    {
        juce::MemoryOutputStream kept;
        SharedNotesFile::removeSections (kept, oldFile.data(), oldFile.size(), identity);

        SharedNotesFile::FileBytes bytes;
        bytes.appendWithCrLf (kept.getData(), kept.getDataSize());
        return toBytes (bytes.getData(), bytes.getSize());
    }

    //==============================================================================
    // The checks work on bytes, with their own reading of lines and headers.

    /** Lines split at CR LF, CR or LF. */
    std::vector<Bytes> splitLines (const Bytes& text)
    {
        std::vector<Bytes> lines;
        Bytes line;

        for (size_t i = 0; i < text.size(); ++i)
        {
            const auto c = text[i];

            if (c != '\r' && c != '\n')
            {
                line += c;
                continue;
            }

            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;

            lines.push_back (line);
            line.clear();
        }

        if (! line.empty())
            lines.push_back (line);

        return lines;
    }

    bool isBlank (const Bytes& text, size_t from = 0)
    {
        for (auto i = from; i < text.size(); ++i)
            if ((unsigned char) text[i] > ' ')
                return false;

        return true;
    }

    /** True when the line is the other one, or that one without trailing white space. */
    bool isSameOrTrimmed (const Bytes& line, const Bytes& oldLine)
    {
        return line == oldLine
            || (oldLine.compare (0, line.size(), line) == 0 && isBlank (oldLine, line.size()));
    }

    /** True when every line of newText is a line of oldText, in the same order;
        the last one may have lost trailing white space. */
    bool linesAreOldLines (const Bytes& newText, const Bytes& oldText)
    {
        const auto newLines = splitLines (newText);
        const auto oldLines = splitLines (oldText);
        size_t next = 0;

        for (size_t i = 0; i < newLines.size(); ++i)
        {
            const auto isLast = i + 1 == newLines.size();

            while (next < oldLines.size()
                   && ! (isLast ? isSameOrTrimmed (newLines[i], oldLines[next]) : newLines[i] == oldLines[next]))
                ++next;

            if (next == oldLines.size())
                return false;

            ++next;
        }

        return true;
    }

    /** True when the new lines are the old ones, apart from white space at the end. */
    bool areSameLines (const std::vector<Bytes>& newLines, const std::vector<Bytes>& oldLines)
    {
        if (newLines.size() > oldLines.size())
            return false;

        for (size_t i = 0; i < oldLines.size(); ++i)
        {
            if (i >= newLines.size())
            {
                if (! isBlank (oldLines[i]))
                    return false;
            }
            else if (! (i + 1 == newLines.size() ? isSameOrTrimmed (newLines[i], oldLines[i])
                                                 : newLines[i] == oldLines[i]))
            {
                return false;
            }
        }

        return true;
    }

    /** True when newText holds every line of oldText, apart from white space at the end. */
    bool keepsAllLines (const Bytes& newText, const Bytes& oldText)
    {
        return areSameLines (splitLines (newText), splitLines (oldText));
    }

    bool isPrintableAscii (const Bytes& line)
    {
        for (const auto c : line)
            if (c != '\t' && (c < ' ' || c > '~'))
                return false;

        return true;
    }

    Bytes trimmed (const Bytes& text)
    {
        const auto first = text.find_first_not_of (" \t");

        if (first == Bytes::npos)
            return {};

        return text.substr (first, text.find_last_not_of (" \t") - first + 1);
    }

    /** The identity of a header line in printable ASCII ("=== id ===" or
        "=== id | session ==="), read as the file's format defines it. */
    bool readHeaderIdentity (const Bytes& line, Bytes& identity)
    {
        if (! isPrintableAscii (line))
            return false;

        const auto text = line.substr (0, line.find_last_not_of (" \t") + 1);

        if (text.size() < 7 || text.compare (0, 3, "===") != 0 || text.compare (text.size() - 3, 3, "===") != 0)
            return false;

        const auto middle = text.size() > 8 ? trimmed (text.substr (4, text.size() - 8)) : Bytes();
        identity = trimmed (middle.substr (0, middle.find (" |")));
        return true;
    }

    std::vector<Bytes> headerLinesOf (const Bytes& text, const Bytes& identity, bool wanted)
    {
        std::vector<Bytes> headers;

        for (const auto& line : splitLines (text))
        {
            Bytes lineIdentity;

            if (readHeaderIdentity (line, lineIdentity) && (lineIdentity == identity) == wanted)
                headers.push_back (trimmed (line));
        }

        std::sort (headers.begin(), headers.end());
        return headers;
    }

    bool startsWith (const Bytes& text, const char* start)
    {
        return text.compare (0, std::strlen (start), start) == 0;
    }

    /** The lines that a removal of an identity's sections keeps: a header of that
        identity starts a removed part, which ends before the next line that,
        without trailing white space, starts and ends with "===". Nothing when a
        line that starts with "===" is not printable ASCII (this reading of
        white space would not be the plug-in's). */
    bool readLinesKeptByRemoval (const Bytes& text, const Bytes& identity, std::vector<Bytes>& kept)
    {
        auto skipping = false;

        for (const auto& line : splitLines (text))
        {
            if (! startsWith (line, "==="))
            {
                if (! skipping)
                    kept.push_back (line);

                continue;
            }

            if (! isPrintableAscii (line))
                return false;

            Bytes lineIdentity;

            if (readHeaderIdentity (line, lineIdentity) && lineIdentity == identity)
            {
                skipping = true;
                continue;
            }

            const auto end = line.find_last_not_of (" \t");

            if (skipping && line.size() >= 3 && end != Bytes::npos && end >= 2 && line.compare (end - 2, 3, "===") == 0)
                skipping = false;

            if (! skipping)
                kept.push_back (line);
        }

        return true;
    }

    bool hasLineStartingWith (const Bytes& text, const char* start)
    {
        for (const auto& line : splitLines (text))
            if (startsWith (line, start))
                return true;

        return false;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    FuzzedDataProvider input (data, size);

    Process process;
    process.instances.push_back ({ identities[input.ConsumeIntegralInRange (0, 3)], {} });

    for (auto others = input.ConsumeIntegralInRange (0, 2); --others >= 0;)
        process.instances.push_back ({ identities[input.ConsumeIntegralInRange (0, 3)], {} });

    auto sessionName = input.ConsumeRandomLengthString (16);

    for (auto& c : sessionName)
        if (c == '\r' || c == '\n')
            c = ' ';

    process.sessionName = FuzzHelpers::stringFromMadeUpBytes (sessionName);

    juce::Array<NoteBlock> blocks;

    for (auto count = input.ConsumeIntegralInRange (0, 3); --count >= 0;)
    {
        NoteBlock block;
        block.isImage = input.ConsumeBool();
        block.content = FuzzHelpers::stringFromMadeUpBytes (input.ConsumeRandomLengthString (64));
        blocks.add (block);
    }

    process.instances.front().blocks = blocks;

    const auto oldFile = input.ConsumeRemainingBytesAsString();
    const auto& ownIdentity = process.instances.front().identity;

    // The rewrite.
    const auto kept = keepForeign (oldFile, process);

    KIVJOTLING_FUZZ_CHECK (linesAreOldLines (kept, oldFile),
                           "a rewrite changed text of the old file that it keeps");

    if (! hasLineStartingWith (oldFile, "==="))
        KIVJOTLING_FUZZ_CHECK (keepsAllLines (kept, oldFile),
                               "a rewrite lost text of an old file without sections");

    const auto first = rewrite (oldFile, process);
    const auto second = rewrite (first, process);
    KIVJOTLING_FUZZ_CHECK (first == second, "a second rewrite changed the file again");

    // The removal of the own sections.
    const auto removed = removeSectionsOf (oldFile, ownIdentity);
    const auto ownId = Bytes (ownIdentity.toRawUTF8());

    KIVJOTLING_FUZZ_CHECK (headerLinesOf (removed, ownId, true).empty(),
                           "a removal left a header of the removed identity");
    const auto otherHeadersBefore = headerLinesOf (oldFile, ownId, false);
    const auto otherHeadersAfter = headerLinesOf (removed, ownId, false);
    KIVJOTLING_FUZZ_CHECK (std::includes (otherHeadersAfter.begin(), otherHeadersAfter.end(),
                                          otherHeadersBefore.begin(), otherHeadersBefore.end()),
                           "a removal took out a header of another identity");
    KIVJOTLING_FUZZ_CHECK (linesAreOldLines (removed, oldFile),
                           "a removal changed text of the old file that it keeps");

    std::vector<Bytes> keptByRemoval;

    if (readLinesKeptByRemoval (oldFile, ownId, keptByRemoval))
        KIVJOTLING_FUZZ_CHECK (areSameLines (splitLines (removed), keptByRemoval),
                               "a removal took out other lines than the removed identity's sections");
    return 0;
}
