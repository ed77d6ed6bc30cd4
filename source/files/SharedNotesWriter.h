#pragma once

#include "state/NoteState.h"

#include <functional>

/** The changes that instances make to a shared notes file "jotling_notes.txt":
    each one a whole read, change and write under the inter-process file lock
    (SharedNotesFile::ScopedFileLock), through the checked writer. Each is given
    what it works on (a note, a folder and an identity, a view of the live
    notes) and tells what became of the file; when to try again is the caller's.
*/
namespace SharedNotesWriter
{
    enum class Outcome
    {
        done,        // written, or nothing to do
        lockBusy,    // another writer kept the file lock: try again later
        writeFailed, // the write failed and the old file stays: try again later
        impossible   // the lock can never be held here: trying again would not help
    };

    /** Called with each live note of the process in turn. */
    using NoteVisitor = std::function<void (const NoteState&)>;

    /** Calls the visitor with every live note of the process, in registration
        order, while none can come or go. The rewrite takes each note's noteLock
        itself, only to append its section. */
    using LiveNotes = std::function<void (const NoteVisitor&)>;

    /** Rewrites own's shared notes file: the text that other programs and
        departed instances left, then a section for each live shared note.
        Nothing to do unless own is a shared note with a session folder. */
    Outcome rewrite (const NoteFields& own, const LiveNotes& liveNotes, int lockTimeoutMs);

    /** Brings only the note's own section of its shared notes file up to date,
        leaving every other byte of the file as it is. */
    Outcome writeOwnSection (const NoteState& note, int lockTimeoutMs);

    /** Removes the sections of instanceId from the shared notes file in folder. */
    Outcome removeSections (const juce::File& folder, const juce::String& instanceId, int lockTimeoutMs);
}
