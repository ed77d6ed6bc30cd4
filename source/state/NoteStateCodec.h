#pragma once

#include "state/NoteState.h"

#include <juce_data_structures/juce_data_structures.h>

/** The plug-in's saved state: one juce::ValueTree of type "KivJotling" in JUCE's
    binary form, holding the mode, the PIN, the identity, a folder the user chose
    and the blocks. Pure functions of their arguments: no lock, no member of any
    processor, no file written, so any thread may call them. */
namespace NoteStateCodec
{
    /** A valid saved state, checked and decoded. */
    struct LoadedState
    {
        JotlingMode mode = JotlingMode::Shared;
        juce::String pinCode;

        /** The stored identity when it has exactly 8 characters, otherwise empty:
            the instance then keeps its own. */
        juce::String instanceId;

        /** The stored folder when it names an existing folder by an absolute path,
            otherwise empty: the folder is then detected again. */
        juce::File chosenFolder;

        /** Never empty: a state without blocks loads as one empty text block. */
        juce::Array<NoteBlock> blocks;
    };

    /** Writes the saved state of a note into dest, replacing its content. */
    void write (const NoteFields& note, juce::MemoryBlock& dest);

    /** Reads a saved state. Returns false, leaving result alone, for bytes that are
        no well-formed tree of type "KivJotling"; a missing PIN reads as defaultPin. */
    bool read (const void* data, int sizeInBytes, const juce::String& defaultPin, LoadedState& result);
}
