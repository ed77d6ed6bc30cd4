// Hosts hand setStateInformation whatever a session file holds. The state
// loader must neither crash, nor convert out of range, nor allocate without
// bound, and a state it takes must save and load again unchanged.

#include "FuzzHelpers.h"
#include "state/NoteStateCodec.h"

namespace
{
    // The same pin is passed to both reads, so the loaded state and its saved copy are decoded
    // under one default.
    const juce::String defaultPin ("8695");

    // Equal only when both hold the same number of blocks and each pair, taken in order, has the
    // same isImage and content; other NoteBlock fields are not compared.
    bool sameBlocks (const juce::Array<NoteBlock>& a, const juce::Array<NoteBlock>& b)
    {
        if (a.size() != b.size())
            return false;

        for (int i = 0; i < a.size(); ++i)
            if (a.getReference (i).isImage != b.getReference (i).isImage
                || a.getReference (i).content != b.getReference (i).content)
                return false;

        return true;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    NoteStateCodec::LoadedState loaded;

    // A refused input ends the run; only a state the codec takes must survive the round trip.
    if (! NoteStateCodec::read (data, (int) size, defaultPin, loaded))
        return 0;

    KIVJOTLING_FUZZ_CHECK (! loaded.blocks.isEmpty(), "a state loaded without any block");

    NoteFields note;
    note.mode = loaded.mode;
    note.blocks = loaded.blocks;
    note.instanceId = loaded.instanceId;
    note.pinCode = loaded.pinCode;
    note.sessionFolder = loaded.chosenFolder;
    // The folder counts as manually chosen only when the loaded one differs from the empty
    // juce::File, so an unset folder stays unset.
    note.sessionFolderIsManual = loaded.chosenFolder != juce::File();

    juce::MemoryBlock saved;
    NoteStateCodec::write (note, saved);

    NoteStateCodec::LoadedState again;
    KIVJOTLING_FUZZ_CHECK (NoteStateCodec::read (saved.getData(), (int) saved.getSize(), defaultPin, again),
                           "a loaded state, saved again, does not load");
    // Only mode, pin, identity, chosen folder and blocks are compared.
    KIVJOTLING_FUZZ_CHECK (again.mode == loaded.mode && again.pinCode == loaded.pinCode
                               && again.instanceId == loaded.instanceId && again.chosenFolder == loaded.chosenFolder
                               && sameBlocks (again.blocks, loaded.blocks),
                           "a loaded state, saved again, loads as a different note");
    return 0;
}
