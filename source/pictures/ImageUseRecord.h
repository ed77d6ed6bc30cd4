#pragma once

#include "state/NoteState.h"

#include <map>

/*  The picture record of an image folder: which note uses which of its files,
    kept where every process (and every session that shares the folder, open or
    closed) can read it. A file is removed by the plug-in only when the record
    knows it and no recorded note and no live instance uses it; a file the
    record has never listed is never touched.

    The record is the file ".jotling_picture_record.txt" directly inside a real
    "Jotling Pic" folder (never one reached through a symbolic link). It is plain
    UTF-8 text with LF line ends, one entry a line, fields separated by a TAB:

        KivJotling picture record 1
        picture<TAB>photo.png
        picture<TAB>scan.enc
        note<TAB>1f0c9a3b<TAB>photo.png<TAB>scan.enc
        note<TAB>77aa0c12<TAB>photo.png

    "picture" lines name every file that some note was recorded with (the files
    the record knows); "note" lines give a note identity and the names its image
    blocks use now (a note without pictures has no line). In every field "%",
    TAB, CR and LF are written as "%25", "%09", "%0D" and "%0A". Lines of any
    other kind are kept as they are. It is rewritten whole through the checked
    writer, so it can be read without a lock; every change is a read, change and
    write under the inter-process lock of the shared notes files.
*/
namespace ImageUseRecord
{
    /** The record's name inside the image folder. */
    inline constexpr const char* fileName = ".jotling_picture_record.txt";

    /** What a record says. */
    struct Record
    {
        /** Note identity -> the names of the image folder's files it uses. */
        std::map<juce::String, juce::StringArray> notes;

        /** Every name that a note was recorded with, until its file is gone. */
        juce::StringArray pictures;

        /** Lines of kinds this version does not know, kept as they were. */
        juce::StringArray otherLines;

        /** Sets the names a note uses (none removes its line); every name
            becomes known. */
        void setNote (const juce::String& identity, const juce::StringArray& names);

        /** True when a note other than exceptIdentity uses the name (letter case ignored). */
        bool isUsedByNote (const juce::String& name, const juce::String& exceptIdentity = {}) const;

        bool isKnown (const juce::String& name) const    { return pictures.contains (name); }

        bool operator== (const Record& other) const;
        bool operator!= (const Record& other) const      { return ! operator== (other); }
    };

    juce::String toText (const Record& record);
    Record fromText (const juce::String& text);

    //==============================================================================
    /** The image folder of a session folder when it is a real folder: empty when
        there is none or when "Jotling Pic" is a symbolic link or anything else. */
    juce::File getRealImageFolder (const juce::File& sessionFolder);

    /** Reads the record of an image folder; true with an empty record when there
        is none. False when one is there but cannot be read whole (or is no plain
        file): nothing may then be decided or written from it. */
    bool read (const juce::File& imageFolder, Record& result);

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
        blocks: takes the inter-process lock (waiting at most lockTimeoutMs, or
        without a limit when negative), reads, changes and writes the record.
        Take no registry lock and no note's lock around it. A processor records
        its own note with KivJotlingAudioProcessor::recordImageUse(), which also
        tries again later when this does not succeed. */
    Outcome recordNote (const juce::File& sessionFolder, const juce::String& identity,
                        const juce::Array<NoteBlock>& blocks, int lockTimeoutMs);
}
