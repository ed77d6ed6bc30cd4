#pragma once

#include "state/NoteState.h"

#include <map>

/*  The picture record of an image folder: which note uses which of its files,
    and which files the states of each note named, kept where every process (and
    every session that shares the folder, open or closed) can read it. A file is
    removed by the plug-in only when the record knows it, no recorded note and no
    live instance uses it, and no state of a note that the plug-in saved or
    loaded named it; a file the record has never listed is never touched.

    The record is the file ".jotling_picture_record.txt" directly inside a real
    "Jotling Pic" folder (never one reached through a symbolic link). It is plain
    UTF-8 text with LF line ends, one entry a line, fields separated by a TAB:

        KivJotling picture record 1
        picture<TAB>photo.png
        picture<TAB>scan.enc
        note<TAB>1f0c9a3b<TAB>photo.png<TAB>scan.enc
        note<TAB>77aa0c12<TAB>photo.png
        saved<TAB>1f0c9a3b<TAB>photo.png<TAB>scan.enc<TAB>old.png

    "picture" lines name every file that some note was recorded with (the files
    the record knows); "note" lines give a note identity and the names its image
    blocks use now (a note without pictures has no line); "saved" lines give a
    note identity and every name that a state of that note, saved or loaded by
    the plug-in, named while its file was in the folder. A host's undo, a
    project closed without saving, a "Save As" copy or an older snapshot brings
    such a state back, so a "saved" line only grows, until its files are gone.
    In every field "%", TAB, CR and LF are written as "%25", "%09", "%0D" and
    "%0A". Lines of any other kind are kept as they are. It is rewritten whole
    through the checked writer, so it can be read without a lock; every change
    is a read, change and write under the inter-process lock of the shared notes
    files.

    A record that is not well-formed UTF-8 (or holds a zero byte) is not read at
    all: nothing is decided from it. The next change sets it aside under a name
    of its own (".jotling_picture_record.txt.damaged", "...damaged-2", ...) and
    starts a new record in which every picture file then in the folder counts
    as named by a saved state, so nothing that the old one protected loses
    its protection.
*/
namespace ImageUseRecord
{
    /** The record's name inside the image folder. */
    inline constexpr const char* fileName = ".jotling_picture_record.txt";

    /** Note identity -> names of the image folder's files. */
    using NamesByNote = std::map<juce::String, juce::StringArray>;

    /** The identity under which a new record lists the files of a record that was
        set aside: longer than any note's identity, so it is every note's "other". */
    inline constexpr const char* setAsideIdentity = "set-aside-record";

    /** What a record says. */
    struct Record
    {
        /** Note identity -> the names of the image folder's files it uses now. */
        NamesByNote notes;

        /** Note identity -> the names that states of the note named. */
        NamesByNote saved;

        /** Every name that a note was recorded with, until its file is gone. */
        juce::StringArray pictures;

        /** Lines of kinds this version does not know, kept as they were. */
        juce::StringArray otherLines;

        /** Sets the names a note uses (none removes its line); every name
            becomes known. */
        void setNote (const juce::String& identity, const juce::StringArray& names);

        /** Adds names that a state of the note named: only those of regular files
            directly inside imageFolder, so that no state can grow the record
            beyond the folder's files. */
        void addSaved (const juce::String& identity, const juce::StringArray& names, const juce::File& imageFolder);

        /** True when a note other than exceptIdentity uses the name (letter case ignored). */
        bool isUsedByNote (const juce::String& name, const juce::String& exceptIdentity = {}) const;

        /** True when a state of a note other than exceptIdentity named it (letter case ignored). */
        bool isNamedBySavedState (const juce::String& name, const juce::String& exceptIdentity = {}) const;

        bool isKnown (const juce::String& name) const    { return pictures.contains (name); }

        /** Drops from the known names and the "saved" lines every name whose file
            (or anything else of that name) has gone from imageFolder. */
        void forgetGoneFiles (const juce::File& imageFolder);

        bool operator== (const Record& other) const;
        bool operator!= (const Record& other) const      { return ! operator== (other); }
    };

    /** The record as the UTF-8 text it is stored as. A name or identity that is not
        well-formed text is left out (it could not be read back). */
    juce::String toText (const Record& record);
    juce::MemoryBlock toBytes (const Record& record);

    /** Reads a record from the bytes of its file. False, with an empty record,
        when they are not well-formed UTF-8 or hold a zero byte. */
    bool parse (const void* data, size_t numBytes, Record& result);

    /** parse() of a text; an empty record for one that is not well-formed. */
    Record fromText (const juce::String& text);

    //==============================================================================
    /** The image folder of a session folder when it is a real folder: empty when
        there is none or when "Jotling Pic" is a symbolic link or anything else. */
    juce::File getRealImageFolder (const juce::File& sessionFolder);

    /** Reads the record of an image folder; true with an empty record when there
        is none. False when one is there but cannot be read whole, is no plain
        file or is not well-formed: nothing may then be decided or written from it. */
    bool read (const juce::File& imageFolder, Record& result);

    /** For a change, under the inter-process lock: reads the record like read().
        A record that is not well-formed is set aside (renamed, never over another
        file) and result is the new record to write in its place: every picture
        file then in the folder named by a saved state of setAsideIdentity, so
        nothing is removed on its account; wasSetAside tells, and the new record
        must then be written even when nothing else changes. False when the
        record can neither be read nor set aside. */
    bool readForChange (const juce::File& imageFolder, Record& result, bool& wasSetAside);

    /** Replaces the record through the checked writer. */
    bool write (const juce::File& imageFolder, const Record& record);

    /** The file names that the image blocks of a note name in the image folder. */
    juce::StringArray getFileNames (const juce::Array<NoteBlock>& blocks);

    /** True for a name the record and the clean-up care about: a picture or an
        encrypted picture (".enc"), by its extension in any case. */
    bool isImageFileName (const juce::String& name);

    /** How an update of the record went. */
    enum class Outcome
    {
        done,       // written, or nothing to record (no real image folder, no pictures and no line)
        lockBusy,   // another writer kept the inter-process lock: try again soon
        failed      // the lock cannot be held, or the record could not be read or written
    };

    /** Records which files of sessionFolder's image folder a note uses, from its
        blocks, together with names that states of notes named (savedNames; only
        names of files in the folder are kept): takes the inter-process lock
        (waiting at most lockTimeoutMs, or without a limit when negative), reads,
        changes and writes the record. Take no registry lock and no note's lock
        around it. An instance records its own note through
        NotePictures::writeRecord(), and its owner tries again later when that
        does not succeed. */
    Outcome recordNote (const juce::File& sessionFolder, const juce::String& identity,
                        const juce::Array<NoteBlock>& blocks, int lockTimeoutMs,
                        const NamesByNote& savedNames = {});

    /** Records only names that states of notes named, as recordNote() does. */
    Outcome recordSavedNames (const juce::File& sessionFolder, const NamesByNote& savedNames, int lockTimeoutMs);
}
