#pragma once

#include <juce_graphics/juce_graphics.h>

#include "pictures/ImageUseRecord.h"
#include "state/NoteState.h"

#include <functional>

//==============================================================================
/** One note's pictures: its files in the image folder "Jotling Pic" inside the
    session folder (plain pictures, or in the private mode their encrypted twins
    ".enc"), and their protection through the picture record.

    A file goes away only when the record knows it, no note uses it and no state
    of a note that the plug-in saved or loaded named it: the host can bring such
    a state back at any moment. The names that saved and loaded states named are
    kept here until the record holds them; a host thread that saves a state only
    adds names, and the record is written on the message thread.

    It works on its note (the note's lock guards the blocks and the folder) and
    is given what else it needs: a view of the process's live instances, and its
    owner's way of trying the record again later. File work is done outside the
    note's lock, on a copy; the new block paths are published under it.
*/
class NotePictures
{
public:
    /** Called with each live instance's note and pictures in turn. */
    using InstanceVisitor = std::function<void (const NoteState&, const NotePictures&)>;

    /** Calls the visitor with every live instance of the process while none can
        come or go (under the registry lock, taken before any note's lock). */
    using LiveInstances = std::function<void (const InstanceVisitor&)>;

    /** noteState is the instance's own note; retryRecordLater is called when the record
        could not be brought up to date and should be written again soon. */
    NotePictures (NoteState& noteState, LiveInstances liveInstances, std::function<void()> retryRecordLater);

    //==============================================================================
    /** The picture of an image block, or a null image. An encrypted file gives one
        only while private notes are unlocked. */
    juce::Image loadImage (const juce::String& relativePath, bool privateUnlocked) const;

    /** Copies (or encrypts, in the private mode) a dropped file into the image
        folder through the checked writer, records it as used by the note, and
        returns the new block's path, or an empty string when nothing was stored. */
    juce::String importFile (const juce::File& source);

    /** Encrypts the note's plain images (towards Private) or decrypts its
        encrypted ones (any other mode), updating the block paths. */
    void convertForMode (JotlingMode newMode);

    /** Re-keys every encrypted image of the note into a new file and then switches
        the blocks and the PIN in one step. rekeyed tells whether any block now
        names a new file (the record is then due). False, with nothing changed and
        no new file left, when a file could not be re-keyed or a state was loaded
        meanwhile. */
    bool changePin (const juce::String& newPin, bool& rekeyed);

    /** Copies the note's pictures into folder's image folder, makes folder the
        chosen session folder and lets the blocks follow their copies. All or
        nothing: false when a picture could not be copied or a state was loaded
        meanwhile, and then nothing changed. */
    bool moveToFolder (const juce::File& folder);

    /** Moves to the trash the pictures of the image folder that the record knows,
        that no note uses and no saved or loaded state named. */
    void removeOrphans();

    /** After image blocks went away: moves to the trash those of the named files
        that are unused in the same sense, and brings the note's lines of the
        record up to date. */
    void removeIfUnused (const juce::StringArray& fileNames);

    //==============================================================================
    /** Writes the note's line of its folder's record from its blocks, with the
        state names due there and in other folders. Any thread. */
    ImageUseRecord::Outcome writeRecord (int lockTimeoutMs);

    /** Writes the state names due in the records of folders other than exceptFolder. */
    ImageUseRecord::Outcome recordDueStateNames (const juce::File& exceptFolder, int lockTimeoutMs);

    /** Keeps the names that a state of identity named; folder is empty while a
        loaded note's session folder is still to be detected. True when any name
        is new to the record. Any thread. */
    bool rememberStateNames (const juce::File& folder, const juce::String& identity, const juce::StringArray& names);

    /** Keeps the names of a state being saved; true when any is new to the record.
        Cheap, and allocation-free, when the note names what it named at the last save. */
    bool rememberSavedState (const NoteFields& note);

    /** Gives the names of loaded states whose folder was still to be detected the
        note's session folder. */
    void placeLoadedStateNames();

private:
    /** Picture files that states of the note named, per session folder and
        identity: the names the record has already been given and those it still lacks. */
    struct StateNames
    {
        juce::File sessionFolder;   // empty while a loaded state's folder is still to be detected
        juce::String identity;
        juce::StringArray written, due;
    };

    struct UnusedFiles;

    /** The note's names still due for folder's record, per identity. */
    ImageUseRecord::NamesByNote getDueStateNames (const juce::File& folder) const;
    void markStateNamesWritten (const juce::File& folder, const ImageUseRecord::NamesByNote& names);

    /** The file names that the live instances with that session folder use. */
    juce::StringArray getLiveUses (const juce::File& folder) const;

    /** The names not yet in the record that states of other instances named for that folder. */
    juce::StringArray getOthersUnrecordedStateNames (const juce::File& folder) const;

    ImageUseRecord::Outcome writeRecord (const NoteFields& note, const juce::Array<NoteBlock>& blocksToRecord, int lockTimeoutMs);

    /** Under the file lock, with the record read, lets removeFiles take away what it
        finds unused, then writes the record back when it changed. Without the lock
        or the record nothing is decided; the record is tried again later.
        removeFiles returns false to remove nothing: then only the note's line
        and its states' names are written. */
    void removeUnusedFiles (const std::function<bool (UnusedFiles&)>& removeFiles);

    /** Removes old forms of the note's pictures after a conversion. */
    void removeConvertedFiles (const juce::StringArray& fileNames, bool towardsPrivate);

    NoteState& state;
    const LiveInstances liveInstances;
    const std::function<void()> retryRecordLater;

    // Leaf lock: nothing else is taken while it is held.
    juce::CriticalSection stateNamesLock;
    juce::Array<StateNames> stateNames;

    // What the image blocks named at the last save, with its folder and identity.
    juce::File lastSavedFolder;
    juce::String lastSavedIdentity;
    juce::StringArray lastSavedImagePaths;

    JUCE_DECLARE_NON_COPYABLE (NotePictures)
};
