#pragma once

#include <juce_core/juce_core.h>

/*  Reads whole files that anybody may have put in a place the plug-in reads:
    only a regular file of bounded size is read, and nothing in its place (a
    FIFO, a device, a folder) is ever waited for or read.
*/
namespace RegularFileReader
{
    enum class Result
    {
        read,       // the file's bytes are in the buffer
        missing,    // nothing of that name
        unusable    // something else in its place, too large, or not readable whole
    };

    /** Reads the file into the start of buffer, which grows as needed and never
        shrinks; numBytes tells how many bytes it holds (0 unless read). A file
        that grows past maxBytes while it is read is unusable too. With
        followSymlink false, a symbolic link in the file's place is unusable. */
    Result read (const juce::File& file, juce::MemoryBlock& buffer, size_t& numBytes,
                 juce::int64 maxBytes, bool followSymlink);
}
