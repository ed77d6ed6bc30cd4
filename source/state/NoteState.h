#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <utility>

//==============================================================================
/** The note's mode, stored as an integer in the saved state. The fixed
    underlying type lets a hand-made state carry any other value safely. */
enum JotlingMode : int
{
    Shared = 0,  // mirrored into the session's shared notes file
    Local = 1,   // kept in the saved state only
    Private = 2  // hidden behind the PIN, image files encrypted on disk
};

/** One block of the note, in display order. */
struct NoteBlock
{
    bool isImage = false;

    /** The text of a text block, or for an image block the path of its file
        relative to the processor's session folder ("Jotling Pic/<name>"). */
    juce::String content;
};

//==============================================================================
/** The members of one instance's note, as a plain copyable value. */
struct NoteFields
{
    JotlingMode mode = JotlingMode::Shared;
    juce::Array<NoteBlock> blocks;
    juce::File sessionFolder;
    bool sessionFolderIsManual = false;
    juce::String instanceId;
    juce::String sessionName;
    juce::String pinCode;
    bool syncPending = false;
};

//==============================================================================
/** One instance's note and the lock that guards it.

    The host loads and saves states on threads of its own while the window and
    the shared notes file work on the message thread, and the rewrite and the
    image clean-up read other instances' notes. So every read or write of these
    members that can overlap another one happens under noteLock.

    Lock order, everywhere: the inter-process file lock, then the lock of the
    process's registry of live instances, then one instance's noteLock. Nothing takes the registry lock or the file lock while it holds a
    noteLock, and nothing holds two noteLocks at once. File work is done outside
    the noteLock: copy what is needed, let go, work, and take it again to publish.
*/
class NoteState : public NoteFields
{
public:
    NoteState() = default;

    /** Re-entrant. Guards every member of NoteFields. */
    mutable juce::CriticalSection noteLock;

    /** Counts the states loaded into this note (and other replacements of the
        blocks made behind the window's back, such as renamed picture files).
        Changed only under noteLock; a window that loaded its copy at one count
        never writes it back at another. */
    std::atomic<juce::uint32> stateGeneration { 0 };

    //==============================================================================
    /** A consistent copy of every member. */
    NoteFields copyNote() const
    {
        const juce::ScopedLock sl (noteLock);
        return static_cast<const NoteFields&> (*this);
    }

    JotlingMode getMode() const                 { const juce::ScopedLock sl (noteLock); return mode; }
    juce::Array<NoteBlock> getBlocks() const    { const juce::ScopedLock sl (noteLock); return blocks; }
    juce::File getSessionFolder() const         { const juce::ScopedLock sl (noteLock); return sessionFolder; }
    bool isSessionFolderManual() const          { const juce::ScopedLock sl (noteLock); return sessionFolderIsManual; }
    juce::String getInstanceId() const          { const juce::ScopedLock sl (noteLock); return instanceId; }
    juce::String getSessionName() const         { const juce::ScopedLock sl (noteLock); return sessionName; }
    juce::String getPinCode() const             { const juce::ScopedLock sl (noteLock); return pinCode; }

    /** Stores a new mode and returns the one it replaces. */
    JotlingMode exchangeMode (JotlingMode newMode)
    {
        const juce::ScopedLock sl (noteLock);
        return std::exchange (mode, newMode);
    }

    /** Makes a folder chosen by the user the session folder; detection no longer replaces it. */
    void useChosenSessionFolder (const juce::File& folder)
    {
        const juce::ScopedLock sl (noteLock);
        sessionFolder = folder;
        sessionFolderIsManual = true;
    }

    /** Replaces the blocks with a window's copy, but only while no state has been
        loaded since that copy was made (generation is the stateGeneration it was
        made at). Returns false, storing nothing, when the copy is out of date. */
    bool storeBlocksIfCurrent (juce::Array<NoteBlock>&& newBlocks, juce::uint32 generation)
    {
        const juce::ScopedLock sl (noteLock);

        if (stateGeneration.load() != generation)
            return false;

        blocks.swapWith (newBlocks);
        return true;
    }

    /** Replaces the text of one text block with a window's edit of that block
        alone, under the same condition as storeBlocksIfCurrent, and only while
        the note has expectedNumBlocks blocks and the one at index is a text
        block. Returns false, storing nothing, otherwise: the window then hands
        over its whole copy instead. */
    bool storeBlockTextIfCurrent (int index, const juce::String& text, int expectedNumBlocks, juce::uint32 generation)
    {
        const juce::ScopedLock sl (noteLock);

        if (stateGeneration.load() != generation || blocks.size() != expectedNumBlocks
            || ! juce::isPositiveAndBelow (index, blocks.size()) || blocks.getReference (index).isImage)
            return false;

        blocks.getReference (index).content = text;
        return true;
    }

private:
    JUCE_DECLARE_NON_COPYABLE (NoteState)
};
