#pragma once

#include "PluginProcessor.h"

#include <map>

/** What the shared-notes worker processes write, known to the worker and to
    the test that starts them, plus a strict reader of the file they share. */
namespace ShareSyncWorker
{
    /** Each worker runs these instances: two shared ones, one that leaves the
        shared mode at the end, and a local one that never has a section. */
    constexpr char sharedRoles[] = { 'a', 'b' };
    constexpr char leavingRole = 'x';
    constexpr char localRole = 'l';

    inline juce::String sessionNameFor (int worker)
    {
        return "Worker " + juce::String (worker);
    }

    /** Eight characters, unique per worker and role. */
    inline juce::String instanceIdFor (int worker, char role)
    {
        return "w" + juce::String (worker).paddedLeft ('0', 3) + juce::String::charToString (role) + "-id";
    }

    inline juce::String imageNameFor (int worker, char role)
    {
        return instanceIdFor (worker, role) + ".png";
    }

    /** A few kilobytes of note text that names its writer and round, so that a
        lost update or a torn write shows. */
    inline juce::String noteTextFor (int worker, char role, int round)
    {
        juce::String text;
        text << "Worker " << worker << ", instance " << juce::String::charToString (role)
             << ", round " << round << "\n";

        for (int line = 0; line < 40; ++line)
            text << "line " << line << " of round " << round << ": the quick brown fox jumps over the lazy dog\n";

        text << "end of round " << round;
        return text;
    }

    /** The section body as the file shows it, with LF line ends. */
    inline juce::String expectedBodyFor (int worker, char role, int round)
    {
        return noteTextFor (worker, role, round) + "\n[" + imageNameFor (worker, role) + "]";
    }

    //==============================================================================
    /** A shared notes file, read strictly. */
    struct ParsedFile
    {
        bool wellFormed = true;       // CR LF line ends only, no byte-order mark
        juce::String preamble;
        juce::StringArray order;      // section identities in file order
        std::map<juce::String, juce::String> bodies;  // by identity, the last one if repeated

        int count (const juce::String& identity) const
        {
            int n = 0;

            for (const auto& s : order)
                n += (s == identity) ? 1 : 0;

            return n;
        }
    };

    /** Splits the file into the preamble and sections, using the header test of
        the rewrite; bodies lose their trailing white space. */
    inline ParsedFile parse (const juce::File& notesFile)
    {
        ParsedFile result;

        juce::MemoryBlock bytes;
        notesFile.loadFileAsData (bytes);
        const auto* data = static_cast<const char*> (bytes.getData());
        const auto size = bytes.getSize();

        if (size >= 3 && (juce::uint8) data[0] == 0xef && (juce::uint8) data[1] == 0xbb && (juce::uint8) data[2] == 0xbf)
            result.wellFormed = false;

        for (size_t i = 0; i < size; ++i)
        {
            if (data[i] == '\r' && (i + 1 >= size || data[i + 1] != '\n'))
                result.wellFormed = false;

            if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r'))
                result.wellFormed = false;
        }

        if (! juce::CharPointer_UTF8::isValidString (data, (int) size))
            result.wellFormed = false;

        juce::StringArray lines;
        lines.addLines (juce::String::fromUTF8 (data, (int) size));

        juce::String current;
        juce::StringArray body;
        auto inPreamble = true;

        auto finish = [&]
        {
            const auto text = body.joinIntoString ("\n").trimEnd();

            if (inPreamble)
                result.preamble = text;
            else
                result.bodies[current] = text;

            body.clear();
        };

        for (const auto& line : lines)
        {
            const auto trimmed = line.trimEnd();

            if (trimmed.length() >= 7 && trimmed.startsWith ("===") && trimmed.endsWith ("==="))
            {
                finish();
                inPreamble = false;
                current = trimmed.substring (4, trimmed.length() - 4).trim()
                                 .upToFirstOccurrenceOf (" |", false, false).trim();
                result.order.add (current);
                continue;
            }

            body.add (line);
        }

        finish();
        return result;
    }
}
