#include "pictures/ImageUseRecord.h"
#include "files/AtomicFileWriter.h"
#include "pictures/ImageStore.h"
#include "files/SharedNotesFile.h"

#include <sys/stat.h>

namespace ImageUseRecord
{
    namespace
    {
        const juce::String firstLine ("KivJotling picture record 1");
        const juce::String pictureKind ("picture");
        const juce::String noteKind ("note");

        juce::String escape (const juce::String& field)
        {
            return field.replace ("%", "%25")
                        .replace ("\t", "%09")
                        .replace ("\r", "%0D")
                        .replace ("\n", "%0A");
        }

        juce::String unescape (const juce::String& field)
        {
            return field.replace ("%09", "\t")
                        .replace ("%0D", "\r")
                        .replace ("%0A", "\n")
                        .replace ("%25", "%");
        }

        bool containsIgnoringCase (const juce::StringArray& names, const juce::String& name)
        {
            return names.contains (name, true);
        }

        bool isPlainFileAt (const juce::File& file, bool& exists)
        {
            struct stat info {};
            exists = ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0;
            return exists && S_ISREG (info.st_mode);
        }
    }

    //==============================================================================
    void Record::setNote (const juce::String& identity, const juce::StringArray& names)
    {
        juce::StringArray unique;

        for (const auto& name : names)
            if (ImageStore::isPlainFileName (name))
                unique.addIfNotAlreadyThere (name);

        for (const auto& name : unique)
            pictures.addIfNotAlreadyThere (name);

        if (unique.isEmpty())
            notes.erase (identity);
        else
            notes[identity] = unique;
    }

    bool Record::isUsedByNote (const juce::String& name, const juce::String& exceptIdentity) const
    {
        for (const auto& [identity, names] : notes)
            if (identity != exceptIdentity && containsIgnoringCase (names, name))
                return true;

        return false;
    }

    bool Record::operator== (const Record& other) const
    {
        return notes == other.notes && pictures == other.pictures && otherLines == other.otherLines;
    }

    juce::String toText (const Record& record)
    {
        juce::String text (firstLine + "\n");

        for (const auto& name : record.pictures)
            text << pictureKind << "\t" << escape (name) << "\n";

        for (const auto& [identity, names] : record.notes)
        {
            text << noteKind << "\t" << escape (identity);

            for (const auto& name : names)
                text << "\t" << escape (name);

            text << "\n";
        }

        for (const auto& line : record.otherLines)
            text << line << "\n";

        return text;
    }

    Record fromText (const juce::String& text)
    {
        Record record;
        juce::StringArray lines;
        lines.addLines (text);

        for (const auto& line : lines)
        {
            if (line.isEmpty() || line == firstLine)
                continue;

            juce::StringArray fields;
            fields.addTokens (line, "\t", {});

            for (auto& field : fields)
                field = unescape (field);

            if (fields[0] == pictureKind && fields.size() == 2 && ImageStore::isPlainFileName (fields[1]))
            {
                record.pictures.addIfNotAlreadyThere (fields[1]);
            }
            else if (fields[0] == noteKind && fields.size() >= 3 && fields[1].isNotEmpty())
            {
                auto& names = record.notes[fields[1]];

                for (int i = 2; i < fields.size(); ++i)
                {
                    if (ImageStore::isPlainFileName (fields[i]))
                    {
                        names.addIfNotAlreadyThere (fields[i]);
                        record.pictures.addIfNotAlreadyThere (fields[i]);
                    }
                }
            }
            else
            {
                // A damaged line may still be some note's: kept, it protects
                // nothing but loses nothing either.
                record.otherLines.addIfNotAlreadyThere (line);
            }
        }

        return record;
    }

    //==============================================================================
    juce::File getRealImageFolder (const juce::File& sessionFolder)
    {
        const auto folder = ImageStore::getImageFolder (sessionFolder);

        if (folder == juce::File())
            return {};

        struct stat info {};

        if (::lstat (folder.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISDIR (info.st_mode))
            return {};

        return folder;
    }

    bool read (const juce::File& imageFolder, Record& result)
    {
        result = {};

        if (imageFolder == juce::File())
            return true;

        const auto file = imageFolder.getChildFile (fileName);

        bool exists = false;

        if (! isPlainFileAt (file, exists))
            return ! exists;

        juce::MemoryBlock data;

        if (! file.loadFileAsData (data))
            return false;

        result = fromText (data.toString());
        return true;
    }

    bool write (const juce::File& imageFolder, const Record& record)
    {
        return AtomicFileWriter::writeText (imageFolder.getChildFile (fileName), toText (record), false).wasOk();
    }

    juce::StringArray getFileNames (const juce::Array<NoteBlock>& blocks)
    {
        juce::StringArray names;

        for (const auto& block : blocks)
            if (block.isImage && ImageStore::isImageFolderPath (block.content))
                names.addIfNotAlreadyThere (block.content.fromFirstOccurrenceOf ("/", false, false));

        return names;
    }

    bool isImageFileName (const juce::String& name)
    {
        const auto extension = name.contains (".") ? name.fromLastOccurrenceOf (".", true, false) : juce::String();
        return ImageStore::isPictureExtension (extension) || extension.equalsIgnoreCase (".enc");
    }

    Outcome recordNote (const juce::File& sessionFolder, const juce::String& identity,
                        const juce::Array<NoteBlock>& blocks, int lockTimeoutMs)
    {
        const auto folder = getRealImageFolder (sessionFolder);

        // Nothing is ever removed from a folder without a record, so there is nothing to protect.
        if (folder == juce::File() || identity.isEmpty())
            return Outcome::done;

        const auto names = getFileNames (blocks);

        const SharedNotesFile::ScopedFileLock fileLock (lockTimeoutMs);

        if (! fileLock.isLocked())
            return fileLock.wasBusy() ? Outcome::lockBusy : Outcome::failed;

        Record record;

        if (! read (folder, record))
            return Outcome::failed;

        auto changed = record;
        changed.setNote (identity, names);

        if (changed == record || write (folder, changed))
            return Outcome::done;

        // A write put off because the lock was lost is tried again soon.
        return fileLock.isStillHeld() ? Outcome::failed : Outcome::lockBusy;
    }
}
