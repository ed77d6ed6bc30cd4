/*
 * Reads, changes and writes the picture record of an image folder. parse cuts the bytes into
 * lines, and parseLine sorts each line into pictures, notes, saved or otherLines; toBytes writes
 * them back escaped, in that order. Every change runs through update, which takes the shared lock,
 * reads through readForChange, lets a callback change a copy, and writes only when the copy
 * differs or a damaged record was set aside. recordNote and recordSavedNames supply those
 * callbacks.
 */
#include "pictures/ImageUseRecord.h"
#include "files/AtomicFileWriter.h"
#include "pictures/ImageStore.h"
#include "files/SharedNotesFile.h"
#include "state/Utf8Text.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace ImageUseRecord
{
    namespace
    {
        // Written first by toBytes and skipped by parseLine, so it never lands in otherLines.
        const char* const firstLine = "KivJotling picture record 1";
        const juce::String pictureKind ("picture");
        const juce::String noteKind ("note");
        const juce::String savedKind ("saved");

        // How many set-aside records may pile up before a damaged one is left in place.
        constexpr int maxSetAsideNames = 100;

        bool isWellFormed (const juce::String& text)
        {
            const auto* bytes = reinterpret_cast<const juce::uint8*> (text.toRawUTF8());
            return Utf8Text::check (bytes, std::strlen (text.toRawUTF8())) == Utf8Text::Check::wellFormed;
        }

        // A name a line may hold: a plain file name that reads back as it was written.
        bool isRecordableName (const juce::String& name)
        {
            // A name that is not well-formed would make parse reject the whole record the next
            // time it is read.
            return ImageStore::isPlainFileName (name) && isWellFormed (name);
        }

        // Escapes only the bytes that would end a field or a line, plus "%" itself so that escapes
        // stay unambiguous; all other bytes, multi-byte UTF-8 included, pass through. "a%b<TAB>c"
        // becomes "a%25b%09c".
        void appendEscaped (juce::MemoryOutputStream& out, const juce::String& field)
        {
            for (const auto* p = field.toRawUTF8(); *p != 0; ++p)
            {
                switch (*p)
                {
                    case '%':   out.write ("%25", 3); break;
                    case '\t':  out.write ("%09", 3); break;
                    case '\r':  out.write ("%0D", 3); break;
                    case '\n':  out.write ("%0A", 3); break;
                    default:    out.writeByte (*p); break;
                }
            }
        }

        // Only the four escapes above are decoded; any other "%" stays as it is.
        juce::String unescape (const char* field, size_t length)
        {
            std::string decoded;
            decoded.reserve (length);

            for (size_t i = 0; i < length; ++i)
            {
                // An escape needs two bytes after the "%": in "x%2" the "%" and the "2" are copied
                // as they are.
                if (field[i] == '%' && i + 2 < length)
                {
                    const auto a = field[i + 1], b = field[i + 2];
                    char c = 0;

                    // Only capital hex digits match, as appendEscaped writes them, so "%0d" stays
                    // as it is.
                    if (a == '2' && b == '5')       c = '%';
                    else if (a == '0' && b == '9')  c = '\t';
                    else if (a == '0' && b == 'D')  c = '\r';
                    else if (a == '0' && b == 'A')  c = '\n';

                    if (c != 0)
                    {
                        decoded.push_back (c);
                        i += 2;
                        continue;
                    }
                }

                decoded.push_back (field[i]);
            }

            return juce::String::fromUTF8 (decoded.data(), (int) decoded.size());
        }

        // The true argument ignores letter case, so "Photo.PNG" counts as naming "photo.png".
        bool containsIgnoringCase (const juce::StringArray& names, const juce::String& name)
        {
            return names.contains (name, true);
        }

        // Looks through every identity's names except those of exceptIdentity, so a note can ask
        // whether any other note still needs a file.
        bool isNamedBy (const NamesByNote& lines, const juce::String& name, const juce::String& exceptIdentity)
        {
            for (const auto& [identity, names] : lines)
                if (identity != exceptIdentity && containsIgnoringCase (names, name))
                    return true;

            return false;
        }

        bool existsAt (const juce::File& file)
        {
            struct stat info {};
            return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0;
        }

        // One line, without its line end: the record's bytes are well-formed UTF-8.
        void parseLine (const char* line, size_t length, Record& record)
        {
            // Blank lines and the header are dropped here, so neither is kept as an unknown line.
            if (length == 0 || (length == std::strlen (firstLine) && std::memcmp (line, firstLine, length) == 0))
                return;

            juce::StringArray fields;

            // Splits at every TAB, empty fields included: "picture<TAB>photo.png" gives "picture"
            // and "photo.png". A line with n TABs gives n + 1 fields, so fields[0] always exists.
            for (size_t start = 0;;)
            {
                const auto* tab = static_cast<const char*> (std::memchr (line + start, '\t', length - start));
                const auto end = tab != nullptr ? (size_t) (tab - line) : length;
                fields.add (unescape (line + start, end - start));

                if (tab == nullptr)
                    break;

                start = end + 1;
            }

            // Keeps the raw line with its escapes still in, so toBytes writes back the very bytes
            // read; a repeated line is kept once.
            const auto keepAsItIs = [&]
            {
                record.otherLines.addIfNotAlreadyThere (juce::String::fromUTF8 (line, (int) length));
            };

            const auto& kind = fields[0];

            // Exactly one name: "picture<TAB>a.png<TAB>b.png" is not a picture line and is kept as
            // it is.
            if (kind == pictureKind && fields.size() == 2 && ImageStore::isPlainFileName (fields[1]))
            {
                record.pictures.addIfNotAlreadyThere (fields[1]);
                return;
            }

            if ((kind == noteKind || kind == savedKind) && fields.size() >= 3 && fields[1].isNotEmpty())
            {
                juce::StringArray names;

                // Names that are empty or hold a separator, such as "../x.png", are dropped; the
                // rest are deduplicated with letter case kept.
                for (int i = 2; i < fields.size(); ++i)
                    if (ImageStore::isPlainFileName (fields[i]))
                        names.addIfNotAlreadyThere (fields[i]);

                // A line without a single name says nothing: kept as it is, so
                // that it reads back and writes back the same.
                if (names.isEmpty())
                {
                    keepAsItIs();
                    return;
                }

                // Lines with the same identity and kind merge. Names from a note line also become
                // known pictures; those from a saved line do not.
                auto& lineNames = (kind == noteKind ? record.notes : record.saved)[fields[1]];

                for (const auto& name : names)
                {
                    lineNames.addIfNotAlreadyThere (name);

                    if (kind == noteKind)
                        record.pictures.addIfNotAlreadyThere (name);
                }

                return;
            }

            // A damaged line may still be some note's: kept, it protects nothing
            // but loses nothing either.
            keepAsItIs();
        }

        // Identity "1f" with {"a.png", "x/y"} writes "note<TAB>1f<TAB>a.png"; empty or malformed
        // identities are skipped.
        void appendLines (juce::MemoryOutputStream& out, const juce::String& kind, const NamesByNote& lines)
        {
            for (const auto& [identity, names] : lines)
            {
                if (! isWellFormed (identity) || identity.isEmpty())
                    continue;

                juce::MemoryOutputStream line;

                for (const auto& name : names)
                {
                    if (isRecordableName (name))
                    {
                        line.writeByte ('\t');
                        appendEscaped (line, name);
                    }
                }

                // With no name left, the line is not written, since parseLine would read such a
                // line back only as an unknown one.
                if (line.getDataSize() == 0)
                    continue;

                out << kind;
                out.writeByte ('\t');
                appendEscaped (out, identity);
                out.write (line.getData(), line.getDataSize());
                out.writeByte ('\n');
            }
        }

        // exists is set whenever lstat finds anything, which lets the caller tell a missing record
        // from a folder or link in its place.
        bool isPlainFileAt (const juce::File& file, bool& exists)
        {
            struct stat info {};
            exists = ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0;
            return exists && S_ISREG (info.st_mode);
        }

        enum class ReadResult
        {
            ok,           // read (or there is none: an empty record)
            unreadable,   // there, but not read whole, or no plain file
            malformed     // read, but not well-formed
        };

        // An empty folder argument or a missing file gives ok with an empty record. A non-file or
        // a failed load gives unreadable. Only bytes that parse rejects give malformed, the one
        // case that readForChange sets aside.
        ReadResult readRecord (const juce::File& imageFolder, Record& result)
        {
            result = {};

            if (imageFolder == juce::File())
                return ReadResult::ok;

            const auto file = imageFolder.getChildFile (fileName);

            bool exists = false;

            if (! isPlainFileAt (file, exists))
                return exists ? ReadResult::unreadable : ReadResult::ok;

            juce::MemoryBlock data;

            if (! file.loadFileAsData (data))
                return ReadResult::unreadable;

            return parse (data.getData(), data.getSize(), result) ? ReadResult::ok : ReadResult::malformed;
        }

        // Renames the damaged record to the first free set-aside name. A hard link
        // never replaces anything; where the file system has none, the rename
        // runs after a check, under the inter-process lock of every writer.
        bool setAside (const juce::File& imageFolder)
        {
            const auto record = imageFolder.getChildFile (fileName);
            const auto from = record.getFullPathName();

            for (int i = 1; i <= maxSetAsideNames; ++i)
            {
                // i = 1 gives ".txt.damaged", i = 2 gives ".txt.damaged-2", and so on up to
                // "-100".
                const auto to = from + ".damaged" + (i == 1 ? juce::String() : "-" + juce::String (i));

                // link fails with EEXIST rather than replace a taken name; the set-aside counts
                // only if the old name is then removed.
                if (::link (from.toRawUTF8(), to.toRawUTF8()) == 0)
                    return ::unlink (from.toRawUTF8()) == 0;

                if (errno == EEXIST)
                    continue;

                // link failed for another reason, so a free name is taken with rename instead;
                // rename would replace an existing target, hence the lstat check first.
                if (existsAt (juce::File (to)))
                    continue;

                return ::rename (from.toRawUTF8(), to.toRawUTF8()) == 0;
            }

            // All names are taken: the damaged record stays where it is and readForChange fails.
            return false;
        }

        Outcome update (const juce::File& sessionFolder, int lockTimeoutMs, const std::function<void (Record&, const juce::File&)>& change)
        {
            // The steps run in this order: real folder, lock, read, change a copy, compare, write.
            // The lock object lives until return, so it covers all three of read, change and
            // write.
            const auto folder = getRealImageFolder (sessionFolder);

            // Nothing is ever removed from a folder without a record, so there is nothing to protect.
            if (folder == juce::File())
                return Outcome::done;

            const SharedNotesFile::ScopedFileLock fileLock (lockTimeoutMs);

            // wasBusy separates a lock that another writer holds, which is worth retrying, from
            // one that cannot be taken at all.
            if (! fileLock.isLocked())
                return fileLock.wasBusy() ? Outcome::lockBusy : Outcome::failed;

            Record record;
            bool wasSetAside = false;

            if (! readForChange (folder, record, wasSetAside))
                return Outcome::failed;

            auto changed = record;
            change (changed, folder);

            // A record that was set aside is replaced even when nothing else changes.
            if ((changed == record && ! wasSetAside) || write (folder, changed))
                return Outcome::done;

            // A write put off because the lock was lost is tried again soon.
            return fileLock.isStillHeld() ? Outcome::failed : Outcome::lockBusy;
        }
    }

    //==============================================================================
    void Record::setNote (const juce::String& identity, const juce::StringArray& names)
    {
        // Replaces the note's line whole: {"a.png", "a.png", "x/y.png"} becomes {"a.png"}. Names
        // dropped from the line stay in pictures.
        juce::StringArray unique;

        for (const auto& name : names)
            if (isRecordableName (name))
                unique.addIfNotAlreadyThere (name);

        for (const auto& name : unique)
            pictures.addIfNotAlreadyThere (name);

        if (unique.isEmpty())
            notes.erase (identity);
        else
            notes[identity] = unique;
    }

    void Record::addSaved (const juce::String& identity, const juce::StringArray& names, const juce::File& imageFolder)
    {
        // Empty or malformed identities and a missing folder add nothing; names are only ever
        // added here, never removed.
        if (identity.isEmpty() || ! isWellFormed (identity) || imageFolder == juce::File())
            return;

        for (const auto& name : names)
        {
            // Each name is checked against the folder as it is now: only a regular file directly
            // inside it, not a link, is listed.
            if (! isRecordableName (name) || ! ImageStore::isRegularFile (ImageStore::getChildFile (imageFolder, name)))
                continue;

            auto& lineNames = saved[identity];
            lineNames.addIfNotAlreadyThere (name);
        }
    }

    bool Record::isUsedByNote (const juce::String& name, const juce::String& exceptIdentity) const
    {
        return isNamedBy (notes, name, exceptIdentity);
    }

    bool Record::isNamedBySavedState (const juce::String& name, const juce::String& exceptIdentity) const
    {
        return isNamedBy (saved, name, exceptIdentity);
    }

    void Record::forgetGoneFiles (const juce::File& imageFolder)
    {
        // existsAt uses lstat, so a name stays as long as anything, even a folder or a link, still
        // has it; notes are not touched.
        const auto isGone = [&imageFolder] (const juce::String& name) { return ! existsAt (ImageStore::getChildFile (imageFolder, name)); };

        for (int i = pictures.size(); --i >= 0;)
            if (isGone (pictures[i]))
                pictures.remove (i);

        for (auto it = saved.begin(); it != saved.end();)
        {
            auto& names = it->second;

            for (int i = names.size(); --i >= 0;)
                if (isGone (names[i]))
                    names.remove (i);

            it = names.isEmpty() ? saved.erase (it) : std::next (it);
        }
    }

    bool Record::operator== (const Record& other) const
    {
        // StringArray equality goes element by element, so the same names in another order count
        // as a change.
        return notes == other.notes && saved == other.saved && pictures == other.pictures && otherLines == other.otherLines;
    }

    //==============================================================================
    juce::MemoryBlock toBytes (const Record& record)
    {
        juce::MemoryOutputStream out;
        // The order written is header, pictures, note lines, saved lines, unknown lines. std::map
        // yields identities sorted, so equal records give equal bytes.
        out << firstLine;
        out.writeByte ('\n');

        for (const auto& name : record.pictures)
        {
            if (isRecordableName (name))
            {
                out << pictureKind;
                out.writeByte ('\t');
                appendEscaped (out, name);
                out.writeByte ('\n');
            }
        }

        appendLines (out, noteKind, record.notes);
        appendLines (out, savedKind, record.saved);

        for (const auto& line : record.otherLines)
        {
            // A line put into otherLines directly, rather than by parse, is written only if it
            // reads back as one well-formed line.
            if (line.isNotEmpty() && isWellFormed (line) && ! line.containsAnyOf ("\r\n"))
            {
                out << line;
                out.writeByte ('\n');
            }
        }

        return out.getMemoryBlock();
    }

    juce::String toText (const Record& record)
    {
        const auto bytes = toBytes (record);
        return juce::String::fromUTF8 (static_cast<const char*> (bytes.getData()), (int) bytes.getSize());
    }

    bool parse (const void* data, size_t numBytes, Record& result)
    {
        // result is reset first, so a false return leaves it empty and a true one holds only these
        // bytes.
        result = {};

        if (numBytes == 0)
            return true;

        const auto* bytes = static_cast<const char*> (data);

        // A single bad byte rejects the whole record: nothing is read line by line from it.
        if (bytes == nullptr
            || Utf8Text::check (reinterpret_cast<const juce::uint8*> (bytes), numBytes) != Utf8Text::Check::wellFormed)
            return false;

        // Lines end at LF, CR LF or a CR alone.
        for (size_t start = 0; start < numBytes;)
        {
            // "a\r\nb\rc\n" gives the lines "a", "b" and "c"; "a\n\nb" gives an empty middle line,
            // which parseLine drops.
            auto end = start;

            while (end < numBytes && bytes[end] != '\n' && bytes[end] != '\r')
                ++end;

            parseLine (bytes + start, end - start, result);

            if (end + 1 < numBytes && bytes[end] == '\r' && bytes[end + 1] == '\n')
                ++end;

            start = end + 1;
        }

        return true;
    }

    Record fromText (const juce::String& text)
    {
        Record record;
        const auto* utf8 = text.toRawUTF8();

        if (! parse (utf8, std::strlen (utf8), record))
            return {};

        return record;
    }

    //==============================================================================
    juce::File getRealImageFolder (const juce::File& sessionFolder)
    {
        // lstat does not follow a link, so a "Jotling Pic" that is a link to a folder gives an
        // empty file.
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
        if (readRecord (imageFolder, result) == ReadResult::ok)
            return true;

        result = {};
        return false;
    }

    bool readForChange (const juce::File& imageFolder, Record& result, bool& wasSetAside)
    {
        wasSetAside = false;
        const auto outcome = readRecord (imageFolder, result);

        if (outcome != ReadResult::malformed)
            return outcome == ReadResult::ok;

        if (! setAside (imageFolder))
            return false;

        // What the damaged record protected is unknown: every picture file of
        // the folder now counts as named by a state of some other note.
        result = {};
        juce::StringArray names;

        // Takes only the folder's own files with a picture or ".enc" extension. Sorting fixes the
        // order of the line, and addSaved then keeps only regular files.
        for (const auto& file : imageFolder.findChildFiles (juce::File::findFiles, false, "*"))
            if (isImageFileName (file.getFileName()))
                names.add (file.getFileName());

        names.sort (false);
        result.addSaved (setAsideIdentity, names, imageFolder);
        wasSetAside = true;
        return true;
    }

    bool write (const juce::File& imageFolder, const Record& record)
    {
        return AtomicFileWriter::write (imageFolder.getChildFile (fileName), toBytes (record)).wasOk();
    }

    // Only image blocks with a valid image path count: "Jotling Pic/a.png" twice gives {"a.png"}
    // once, and "other/b.png" is ignored.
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
        // The extension runs from the last dot, dot included: "photo.tar.PNG" gives ".PNG" and
        // passes, while "README" gives none and fails.
        const auto extension = name.contains (".") ? name.fromLastOccurrenceOf (".", true, false) : juce::String();
        return ImageStore::isPictureExtension (extension) || extension.equalsIgnoreCase (".enc");
    }

    Outcome recordNote (const juce::File& sessionFolder, const juce::String& identity,
                        const juce::Array<NoteBlock>& blocks, int lockTimeoutMs, const NamesByNote& savedNames)
    {
        // Without an identity, no note line is touched; only the saved names are recorded.
        if (identity.isEmpty())
            return recordSavedNames (sessionFolder, savedNames, lockTimeoutMs);

        const auto names = getFileNames (blocks);

        return update (sessionFolder, lockTimeoutMs, [&] (Record& record, const juce::File& folder)
        {
            // The note's shrunken use and the names its states named go out together.
            record.setNote (identity, names);

            for (const auto& [savedIdentity, savedList] : savedNames)
                record.addSaved (savedIdentity, savedList, folder);
        });
    }

    Outcome recordSavedNames (const juce::File& sessionFolder, const NamesByNote& savedNames, int lockTimeoutMs)
    {
        // With nothing to add, no lock is taken and nothing is read.
        if (savedNames.empty())
            return Outcome::done;

        return update (sessionFolder, lockTimeoutMs, [&] (Record& record, const juce::File& folder)
        {
            for (const auto& [identity, names] : savedNames)
                record.addSaved (identity, names, folder);
        });
    }
}
