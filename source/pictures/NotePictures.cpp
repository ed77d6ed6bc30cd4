#include "pictures/NotePictures.h"
#include "pictures/ImageCipher.h"
#include "pictures/ImageStore.h"
#include "pictures/PictureDecoder.h"
#include "files/AtomicFileWriter.h"
#include "files/SharedNotesFile.h"
#include "files/UserHome.h"

#include <sys/stat.h>
#include <unistd.h>

namespace
{
    const juce::String encryptedExtension (".enc");

    // The first free name of base + extension, then base_1 + extension, base_2 ...
    // Anything of that name counts as taken, a folder too.
    // Names in taken count as taken too (chosen for files not yet written).
    juce::File chooseFreeTarget (const juce::File& folder, const juce::String& base, const juce::String& extension,
                                 const juce::Array<juce::File>& taken = {})
    {
        auto candidate = ImageStore::getChildFile (folder, base + extension);

        for (int k = 1; candidate.exists() || taken.contains (candidate); ++k)
            candidate = ImageStore::getChildFile (folder, base + "_" + juce::String (k) + extension);

        return candidate;
    }

    bool startsWith (const juce::MemoryBlock& data, std::initializer_list<juce::uint8> prefix)
    {
        if (data.getSize() < prefix.size())
            return false;

        const auto* bytes = static_cast<const juce::uint8*> (data.getData());
        return std::equal (prefix.begin(), prefix.end(), bytes);
    }

    bool isJpeg (const juce::MemoryBlock& data)
    {
        return startsWith (data, { 0xff, 0xd8 });
    }

    // The cipher carries no check value: a wrong PIN gives valid-looking padding
    // about once in 256 tries, and the "plain" bytes are then noise. Before a
    // decryption replaces a file, its result has to start like a picture.
    bool looksLikeImage (const juce::MemoryBlock& data)
    {
        return isJpeg (data)
            || startsWith (data, { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a })
            || startsWith (data, { 'G', 'I', 'F', '8' });
    }

    // Writes a new picture under the first free name of base + extension. When
    // another process takes the chosen name meanwhile, the next one is tried; the
    // writer never replaces a file that is already there. Returns the file
    // written, or an empty juce::File.
    juce::File writeNewFile (const juce::File& folder, const juce::String& base,
                             const juce::String& extension, const juce::MemoryBlock& data)
    {
        // No bytes is never a picture (and an empty cipher a failed one).
        if (data.isEmpty())
            return {};

        for (int attempt = 0; attempt < 16; ++attempt)
        {
            const auto target = chooseFreeTarget (folder, base, extension);

            // A name with a backslash is legal here but is no path that a block may hold.
            if (! ImageStore::isPlainFileName (target.getFileName()))
                return {};

            if (AtomicFileWriter::write (target, data, AtomicFileWriter::IfTargetExists::fail).wasOk())
                return target;

            if (! target.exists())
                return {};
        }

        return {};
    }

    bool isEncryptedFile (const juce::File& file)
    {
        return file.getFileExtension().toLowerCase() == encryptedExtension;
    }

    // Gives each image block that names a path of from the path at the same
    // index of to; true when any block changed.
    bool renameImageBlocks (juce::Array<NoteBlock>& blocks, const juce::StringArray& from, const juce::StringArray& to)
    {
        auto renamed = false;

        for (auto& block : blocks)
        {
            if (const auto index = from.indexOf (block.content); block.isImage && index >= 0 && to[index] != block.content)
            {
                block.content = to[index];
                renamed = true;
            }
        }

        return renamed;
    }

    // The note and its generation, taken together: a state loaded on a host
    // thread after this copy shows in a generation that differs.
    std::pair<NoteFields, juce::uint32> copyNoteAndGeneration (const NoteState& note)
    {
        const juce::ScopedLock sl (note.noteLock);
        return { note.copyNote(), note.stateGeneration.load() };
    }

    // JUCE's image cache keys a file by its path alone, so a picture deleted and
    // stored again under the same name would come back stale. The key here also
    // holds which file is at the path now, its size and its modification time
    // to the nanosecond (JUCE's is in whole seconds here, and every write puts
    // a new file in place).
    juce::int64 getCacheKey (const juce::File& file)
    {
        const auto path = file.getFullPathName();

       #if JUCE_WINDOWS
        return (path + "|" + juce::String (file.getSize())
                + "|" + juce::String (file.getLastModificationTime().toMilliseconds())).hashCode64();
       #else
        struct stat info {};
        ::stat (path.toRawUTF8(), &info);

       #if JUCE_MAC
        const auto& modified = info.st_mtimespec;
       #else
        const auto& modified = info.st_mtim;
       #endif

        return (path + "|" + juce::String ((juce::uint64) info.st_dev) + ":" + juce::String ((juce::uint64) info.st_ino)
                + "|" + juce::String ((juce::int64) info.st_size)
                + "|" + juce::String ((juce::int64) modified.tv_sec) + "." + juce::String ((juce::int64) modified.tv_nsec)).hashCode64();
       #endif
    }
}

//==============================================================================
NotePictures::NotePictures (NoteState& noteState, LiveInstances instances, std::function<void()> retryLater)
    : state (noteState),
      liveInstances (std::move (instances)),
      retryRecordLater (std::move (retryLater))
{
}

juce::Image NotePictures::loadImage (const juce::String& relativePath, bool privateUnlocked) const
{
    juce::File folder;
    juce::String pin;

    {
        const juce::ScopedLock sl (state.noteLock);
        folder = state.sessionFolder;
        pin = state.pinCode;
    }

    const auto file = ImageStore::getImageFile (folder, relativePath);

    if (! file.existsAsFile())
        return {};

    // The image folder can hold anything: only a regular file is read (never
    // through a symlink, never waiting on a FIFO), and only an intact PNG,
    // JPEG or GIF within the decoder's bound gives a picture.
    if (isEncryptedFile (file))
    {
        if (! privateUnlocked)
            return {};

        juce::MemoryBlock encrypted;

        if (! PictureDecoder::readFile (file, encrypted, false))
            return {};

        const auto plain = aesDecrypt (encrypted, pin);

        if (plain.isEmpty())
            return {};

        // Decoded in memory only: the plain bytes never reach the disk or the cache.
        return PictureDecoder::decode (plain.getData(), plain.getSize());
    }

    const auto key = getCacheKey (file);
    auto image = juce::ImageCache::getFromHashCode (key);

    if (image.isNull())
    {
        juce::MemoryBlock bytes;

        if (PictureDecoder::readFile (file, bytes, false))
            image = PictureDecoder::decode (bytes.getData(), bytes.getSize());

        juce::ImageCache::addImageToCache (image, key);
    }

    return image;
}

juce::String NotePictures::importFile (const juce::File& source)
{
    // The file work runs on a copy, outside the lock.
    const auto note = state.copyNote();

    if (note.sessionFolder == juce::File())
        return {};

    const auto isPrivate = (note.mode == JotlingMode::Private);

    // Without a PIN there is no key: nothing is stored, not even the folder.
    if (isPrivate && note.pinCode.isEmpty())
        return {};

    // Only a PNG, JPEG or GIF that the note can show is taken, judged by its content
    // and its header's size, not by its name; anything else stores nothing.
    juce::MemoryBlock data;

    if (! PictureDecoder::readFile (source, data, true)
         || ! PictureDecoder::readHeader (data.getData(), data.getSize()).isAcceptable())
        return {};

    const auto folder = ImageStore::getImageFolder (note.sessionFolder);
    folder.createDirectory();

    // The extension of a plain copy keeps the case it was given, so the first
    // candidate is the source's own name.
    const auto target = isPrivate
        ? writeNewFile (folder, source.getFileNameWithoutExtension(), encryptedExtension, aesEncrypt (data, note.pinCode))
        : writeNewFile (folder, source.getFileNameWithoutExtension(), source.getFileExtension(), data);

    if (target == juce::File())
        return {};

    const auto path = ImageStore::makeImagePath (target.getFileName());

    // The new file is recorded at once, before its block reaches the note.
    auto blocksWithNewFile = note.blocks;
    blocksWithNewFile.add ({ true, path });

    if (writeRecord (note, blocksWithNewFile, SharedNotesFile::briefLockWaitMs) != ImageUseRecord::Outcome::done)
        retryRecordLater();

    return path;
}

juce::StringArray NotePictures::getLiveUses (const juce::File& folder) const
{
    juce::StringArray names;
    const auto path = folder.getFullPathName();

    // Each note is read under its own lock, taken after the registry's.
    liveInstances ([&names, &path] (const NoteState& instance, const NotePictures&)
    {
        const juce::ScopedLock nl (instance.noteLock);

        if (instance.sessionFolder.getFullPathName().equalsIgnoreCase (path))
            names.addArray (ImageUseRecord::getFileNames (instance.blocks));
    });

    return names;
}

juce::StringArray NotePictures::getOthersUnrecordedStateNames (const juce::File& folder) const
{
    juce::StringArray names;
    const auto path = folder.getFullPathName();

    liveInstances ([this, &names, &path] (const NoteState&, const NotePictures& instance)
    {
        if (&instance == this)
            return;

        const juce::ScopedLock nl (instance.stateNamesLock);

        // A loaded state whose folder is still to be detected may be this folder's.
        for (const auto& entry : instance.stateNames)
            if (entry.sessionFolder == juce::File() || entry.sessionFolder.getFullPathName().equalsIgnoreCase (path))
                names.addArray (entry.due);
    });

    return names;
}

//==============================================================================
bool NotePictures::rememberStateNames (const juce::File& folder, const juce::String& identity,
                                                   const juce::StringArray& names)
{
    if (names.isEmpty() || identity.isEmpty())
        return false;

    const juce::ScopedLock sl (stateNamesLock);

    auto index = 0;

    while (index < stateNames.size()
           && (stateNames.getReference (index).sessionFolder != folder || stateNames.getReference (index).identity != identity))
        ++index;

    if (index == stateNames.size())
        stateNames.add ({ folder, identity, {}, {} });

    auto& entry = stateNames.getReference (index);
    auto added = false;

    for (const auto& name : names)
    {
        if (! entry.written.contains (name) && ! entry.due.contains (name))
        {
            entry.due.add (name);
            added = true;
        }
    }

    return added;
}

bool NotePictures::rememberSavedState (const NoteFields& note)
{
    if (note.sessionFolder == juce::File())
        return false;

    // Hosts save far more often than pictures come and go (some for every undo
    // point): a save that names what the last one named adds nothing, and finds
    // that out without allocating.
    {
        const juce::ScopedLock sl (stateNamesLock);

        if (note.sessionFolder == lastSavedFolder && note.instanceId == lastSavedIdentity)
        {
            auto index = 0;
            auto same = true;

            for (const auto& block : note.blocks)
            {
                if (block.isImage)
                {
                    if (index >= lastSavedImagePaths.size() || lastSavedImagePaths[index] != block.content)
                    {
                        same = false;
                        break;
                    }

                    ++index;
                }
            }

            if (same && index == lastSavedImagePaths.size())
                return false;
        }
    }

    juce::StringArray paths;

    for (const auto& block : note.blocks)
        if (block.isImage)
            paths.add (block.content);

    const auto added = rememberStateNames (note.sessionFolder, note.instanceId, ImageUseRecord::getFileNames (note.blocks));

    const juce::ScopedLock sl (stateNamesLock);
    lastSavedFolder = note.sessionFolder;
    lastSavedIdentity = note.instanceId;
    lastSavedImagePaths.swapWith (paths);
    return added;
}

void NotePictures::placeLoadedStateNames()
{
    const auto folder = state.getSessionFolder();
    juce::Array<StateNames> unplaced;

    {
        const juce::ScopedLock sl (stateNamesLock);

        for (int i = stateNames.size(); --i >= 0;)
        {
            if (stateNames.getReference (i).sessionFolder == juce::File())
            {
                unplaced.add (stateNames.getReference (i));
                stateNames.remove (i);
            }
        }
    }

    // Without a session folder the names name no file.
    if (folder != juce::File())
        for (const auto& entry : unplaced)
            rememberStateNames (folder, entry.identity, entry.due);
}

ImageUseRecord::NamesByNote NotePictures::getDueStateNames (const juce::File& folder) const
{
    ImageUseRecord::NamesByNote names;

    if (folder == juce::File())
        return names;

    const juce::ScopedLock sl (stateNamesLock);

    for (const auto& entry : stateNames)
        if (entry.sessionFolder == folder && ! entry.due.isEmpty())
            names[entry.identity].addArray (entry.due);

    return names;
}

void NotePictures::markStateNamesWritten (const juce::File& folder, const ImageUseRecord::NamesByNote& names)
{
    const juce::ScopedLock sl (stateNamesLock);

    for (auto& entry : stateNames)
    {
        if (entry.sessionFolder != folder)
            continue;

        if (const auto it = names.find (entry.identity); it != names.end())
        {
            for (const auto& name : it->second)
            {
                if (entry.due.contains (name))
                {
                    entry.due.removeString (name);
                    entry.written.add (name);
                }
            }
        }
    }
}

ImageUseRecord::Outcome NotePictures::recordDueStateNames (const juce::File& exceptFolder, int lockTimeoutMs)
{
    using ImageUseRecord::Outcome;

    juce::Array<juce::File> folders;

    {
        const juce::ScopedLock sl (stateNamesLock);

        for (const auto& entry : stateNames)
            if (! entry.due.isEmpty() && entry.sessionFolder != juce::File() && entry.sessionFolder != exceptFolder)
                folders.addIfNotAlreadyThere (entry.sessionFolder);
    }

    auto outcome = Outcome::done;

    for (const auto& folder : folders)
    {
        const auto due = getDueStateNames (folder);
        const auto result = ImageUseRecord::recordSavedNames (folder, due, lockTimeoutMs);

        if (result == Outcome::done)
            markStateNamesWritten (folder, due);
        else if (outcome != Outcome::failed)
            outcome = result;
    }

    return outcome;
}

ImageUseRecord::Outcome NotePictures::writeRecord (int lockTimeoutMs)
{
    const auto note = state.copyNote();
    return writeRecord (note, note.blocks, lockTimeoutMs);
}

ImageUseRecord::Outcome NotePictures::writeRecord (const NoteFields& note, const juce::Array<NoteBlock>& blocksToRecord,
                                                   int lockTimeoutMs)
{
    using ImageUseRecord::Outcome;

    // Names of states saved with another session folder go to that folder's record.
    const auto elsewhere = recordDueStateNames (note.sessionFolder, lockTimeoutMs);

    // The note's shrunken use and the names its states named go out in one write,
    // so that no other process ever sees a file of a saved state unprotected.
    const auto due = getDueStateNames (note.sessionFolder);
    const auto result = ImageUseRecord::recordNote (note.sessionFolder, note.instanceId, blocksToRecord, lockTimeoutMs, due);

    if (result == Outcome::done)
        markStateNamesWritten (note.sessionFolder, due);

    return result == Outcome::done || elsewhere == Outcome::failed ? elsewhere : result;
}

//==============================================================================
/** The note, its real image folder, the picture record (this note's own lines
    already brought up to date) and the names that live instances use. */
struct NotePictures::UnusedFiles
{
    NoteFields note;
    juce::File folder;
    ImageUseRecord::Record record;

    /** What the instances of this process use now, and the names that states of
        other instances named and the record does not hold yet. */
    juce::StringArray usedElsewhere;

    /** Names of this note's loaded states whose folder is still to be detected. */
    juce::StringArray ownUnplacedStateNames;

    /** A file the record knows, that no recorded note and no live instance uses,
        that no saved or loaded state named, and that is a regular file directly
        inside the folder. */
    bool isUnused (const juce::String& name) const
    {
        return isUnusedBeyondOwnStates (name)
            && ! record.isNamedBySavedState (name)
            && ! ownUnplacedStateNames.contains (name, true);
    }

    /** The same, but what this note's own states named does not count. */
    bool isUnusedBeyondOwnStates (const juce::String& name) const
    {
        return record.isKnown (name)
            && ! record.isUsedByNote (name)
            && ! record.isNamedBySavedState (name, note.instanceId)
            && ! usedElsewhere.contains (name, true)
            && ImageStore::isRegularFile (ImageStore::getChildFile (folder, name));
    }
};

void NotePictures::removeUnusedFiles (const std::function<bool (UnusedFiles&)>& removeFiles)
{
    const auto note = state.copyNote();
    const auto folder = ImageUseRecord::getRealImageFolder (note.sessionFolder);

    // Through a symbolic link "Jotling Pic" may be any folder of the user's.
    if (folder == juce::File())
        return;

    const SharedNotesFile::ScopedFileLock fileLock (SharedNotesFile::briefLockWaitMs);
    ImageUseRecord::Record record;
    auto wasSetAside = false;

    // Nothing is decided without the record: the files stay for a later try.
    if (! fileLock.isLocked() || ! ImageUseRecord::readForChange (folder, record, wasSetAside))
    {
        retryRecordLater();
        return;
    }

    UnusedFiles files { note, folder, record, getLiveUses (note.sessionFolder), {} };
    files.usedElsewhere.addArray (getOthersUnrecordedStateNames (note.sessionFolder));

    {
        const juce::ScopedLock sl (stateNamesLock);

        for (const auto& entry : stateNames)
            if (entry.sessionFolder == juce::File())
                files.ownUnplacedStateNames.addArray (entry.due);
    }

    // This note's line and its states' names go out together.
    const auto due = getDueStateNames (note.sessionFolder);
    files.record.setNote (note.instanceId, ImageUseRecord::getFileNames (note.blocks));

    for (const auto& [identity, names] : due)
        files.record.addSaved (identity, names, folder);

    // When nothing may be decided, nothing is removed; the note's line and its
    // states' names still go out, and a record set aside is still replaced.
    const auto updated = files.record;

    if (! removeFiles (files))
        files.record = updated;

    if (files.record == record && ! wasSetAside)
    {
        markStateNamesWritten (note.sessionFolder, due);
        return;
    }

    if (ImageUseRecord::write (folder, files.record))
        markStateNamesWritten (note.sessionFolder, due);
    else
        retryRecordLater();
}

void NotePictures::removeIfUnused (const juce::StringArray& fileNames)
{
    removeUnusedFiles ([&fileNames] (UnusedFiles& files)
    {
        // Into the trash, never away for good; when the trash cannot take a
        // file, it stays (and stays known).
        for (const auto& name : fileNames)
            if (files.isUnused (name) && UserHome::moveToTrash (ImageStore::getChildFile (files.folder, name)))
                files.record.pictures.removeString (name);

        return true;
    });
}

void NotePictures::removeConvertedFiles (const juce::StringArray& fileNames, bool towardsPrivate)
{
    removeUnusedFiles ([&fileNames, towardsPrivate] (UnusedFiles& files)
    {
        for (const auto& name : fileNames)
        {
            const auto file = ImageStore::getChildFile (files.folder, name);

            // Hiding a picture is what the private mode is for: its plain form
            // goes for good once no other note uses it or named it in a state;
            // this note's own earlier states do not keep it. An encrypted form
            // left behind goes to the trash like any other picture.
            const auto removed = towardsPrivate ? files.isUnusedBeyondOwnStates (name) && file.deleteFile()
                                                : files.isUnused (name) && UserHome::moveToTrash (file);

            if (removed)
                files.record.pictures.removeString (name);
        }

        return true;
    });
}

void NotePictures::convertForMode (JotlingMode newMode)
{
    // The files are converted from a copy, outside the lock; the new names are
    // then given to whatever blocks name the old files by that time.
    auto note = state.copyNote();

    if (note.blocks.isEmpty() || note.pinCode.isEmpty())
        return;

    const auto encrypt = (newMode == JotlingMode::Private);

    // Files converted by this call, so that a second block naming the same
    // file follows it to its new name.
    juce::Array<juce::File> convertedFiles;
    juce::StringArray convertedPaths;
    juce::StringArray renamedFrom;   // the old path of each converted file, same order

    for (auto& block : note.blocks)
    {
        if (! block.isImage)
            continue;

        const auto file = ImageStore::getImageFile (note.sessionFolder, block.content);

        if (file == juce::File())
            continue;

        if (const auto index = convertedFiles.indexOf (file); index >= 0)
        {
            block.content = convertedPaths[index];
            continue;
        }

        if (! file.existsAsFile())
            continue;

        const auto extension = file.getFileExtension().toLowerCase();

        if (encrypt ? ! ImageStore::isPictureExtension (extension) : extension != encryptedExtension)
            continue;

        juce::MemoryBlock input;

        if (! file.loadFileAsData (input))
            continue;

        juce::MemoryBlock output;
        juce::String targetExtension;

        if (encrypt)
        {
            output = aesEncrypt (input, note.pinCode);
            targetExtension = encryptedExtension;
        }
        else
        {
            output = aesDecrypt (input, note.pinCode);

            if (! looksLikeImage (output))
                continue;

            targetExtension = isJpeg (output) ? ".jpg" : ".png";
        }

        // A failed write keeps the old file and the block's path.
        const auto target = writeNewFile (file.getParentDirectory(), file.getFileNameWithoutExtension(),
                                          targetExtension, output);

        if (target == juce::File())
            continue;

        renamedFrom.add (block.content);
        block.content = ImageStore::makeImagePath (target.getFileName());

        convertedFiles.add (file);
        convertedPaths.add (block.content);
    }

    if (renamedFrom.isEmpty())
        return;

    {
        const juce::ScopedLock sl (state.noteLock);

        renameImageBlocks (state.blocks, renamedFrom, convertedPaths);

        // A window's copy still names the old files.
        ++state.stateGeneration;
    }

    // The old forms go only where the record shows that no other note uses
    // them; otherwise this note has converted a copy and the old file stays.
    juce::StringArray oldNames;

    for (const auto& file : convertedFiles)
        oldNames.add (file.getFileName());

    removeConvertedFiles (oldNames, encrypt);
}

bool NotePictures::changePin (const juce::String& newPin, bool& rekeyed)
{
    rekeyed = false;

    // An empty PIN gives no key: nothing could be encrypted with it later.
    if (newPin.isEmpty())
        return false;

    // The files are re-keyed from a copy, outside the lock; the copy's
    // generation tells whether a state was loaded meanwhile.
    const auto [note, generation] = copyNoteAndGeneration (state);

    // The PIN already set: there is nothing to re-key.
    if (newPin == note.pinCode)
        return true;

    // From no PIN (a hand-made state) nothing can be decrypted; the new PIN is
    // taken so that the note gets a key at all.
    if (note.pinCode.isEmpty())
    {
        const juce::ScopedLock sl (state.noteLock);
        state.pinCode = newPin;
        return true;
    }

    // Every encrypted file of the note is re-keyed into a new file beside it;
    // no ciphertext is ever overwritten. A saved state of the note (the host's
    // undo, a project closed without saving) still names the old files with
    // the old PIN, so they stay. A file that cannot be read, decrypted or
    // written stops the change: the new files go again, and the blocks and
    // the PIN stay as they were.
    juce::Array<juce::File> rekeyedFiles, newFiles;
    juce::StringArray oldPaths, newPaths;

    const auto removeNewFiles = [&newFiles]
    {
        for (const auto& file : newFiles)
            file.deleteFile();

        return false;
    };

    for (const auto& block : note.blocks)
    {
        if (! block.isImage)
            continue;

        const auto file = ImageStore::getImageFile (note.sessionFolder, block.content);

        // A file named by two blocks is re-keyed once. Only a regular file is
        // a picture of the note: a link or a FIFO in its place shows nothing.
        if (! ImageStore::isRegularFile (file) || ! isEncryptedFile (file) || rekeyedFiles.contains (file))
            continue;

        juce::MemoryBlock encrypted;

        if (! PictureDecoder::readFile (file, encrypted, false))
            return removeNewFiles();

        const auto plain = aesDecrypt (encrypted, note.pinCode);

        if (! looksLikeImage (plain))
            return removeNewFiles();

        const auto target = writeNewFile (file.getParentDirectory(), file.getFileNameWithoutExtension(),
                                          encryptedExtension, aesEncrypt (plain, newPin));

        if (target == juce::File())
            return removeNewFiles();

        newFiles.add (target);
        rekeyedFiles.add (file);
        oldPaths.add (block.content);
        newPaths.add (ImageStore::makeImagePath (target.getFileName()));
    }

    // The blocks and the PIN change together, and only in the note the files
    // were re-keyed for: a state loaded meanwhile keeps its own PIN.
    auto loadedMeanwhile = false;

    {
        const juce::ScopedLock sl (state.noteLock);
        loadedMeanwhile = (state.stateGeneration.load() != generation);

        if (! loadedMeanwhile)
        {
            state.pinCode = newPin;

            if (! newPaths.isEmpty())
            {
                renameImageBlocks (state.blocks, oldPaths, newPaths);

                // A window's copy still names the old files.
                ++state.stateGeneration;
            }
        }
    }

    // Files are removed outside the note's lock.
    if (loadedMeanwhile)
        return removeNewFiles();

    rekeyed = ! newPaths.isEmpty();
    return true;
}

void NotePictures::removeOrphans()
{
    removeUnusedFiles ([] (UnusedFiles& files)
    {
        // Shared notes of this folder that name a file on a line of its own.
        const auto notesFile = files.note.sessionFolder.getChildFile (SharedNotesFile::fileName);

        // Read only when it is a regular file: a FIFO in its place would block. When
        // something unreadable is in its place, the references it may hold are
        // unknown, and nothing counts as an orphan.
        const auto notesText = SharedNotesFile::read (notesFile);

        if (! notesText.has_value())
            return false;

        juce::StringArray lines;
        lines.addLines (*notesText);

        for (const auto& line : lines)
        {
            const auto trimmed = line.trim();

            if (trimmed.startsWith ("[") && trimmed.endsWith ("]"))
                files.usedElsewhere.add (trimmed.substring (1, trimmed.length() - 1));
        }

        // Only pictures the record knows, that no recorded note and no live
        // instance uses and no saved or loaded state named, directly inside the
        // real folder. They go to the trash,
        // never away for good; when the trash cannot take them, they stay.
        for (const auto& file : files.folder.findChildFiles (juce::File::findFiles, false, "*"))
        {
            const auto name = file.getFileName();

            if (ImageUseRecord::isImageFileName (name) && files.isUnused (name) && UserHome::moveToTrash (file))
                files.record.pictures.removeString (name);
        }

        // A name whose file has gone needs no keeping.
        files.record.forgetGoneFiles (files.folder);

        return true;
    });
}

bool NotePictures::moveToFolder (const juce::File& folder)
{
    // The files are copied from a copy of the note, outside the lock; the new
    // names are then given to whatever blocks name the old files by that time.
    const auto [note, generation] = copyNoteAndGeneration (state);

    const auto oldImageFolder = ImageStore::getImageFolder (note.sessionFolder);
    const auto newImageFolder = ImageStore::getImageFolder (folder);

    // The old path and the new one of each block's file, in the same order, so
    // that a second block naming the same file follows the first.
    juce::StringArray renamedFrom, renamedTo;

    // All or nothing: when a picture cannot be copied, the copies made so far
    // go again (and the image folder, if this made it and it is empty), and the
    // folder and the blocks stay as they were.
    juce::Array<juce::File> copies;
    auto madeImageFolder = false;

    const auto undoCopies = [&copies, &madeImageFolder, &newImageFolder]
    {
        for (const auto& copy : copies)
            copy.deleteFile();

        if (madeImageFolder)
            ::rmdir (newImageFolder.getFullPathName().toRawUTF8());

        return false;
    };

    // The same folder chosen again already holds the pictures: copying them
    // would only add a second file of each.
    if (newImageFolder != juce::File() && oldImageFolder != newImageFolder)
    {
        for (const auto& block : note.blocks)
        {
            if (! block.isImage || renamedFrom.contains (block.content))
                continue;

            const auto source = ImageStore::getImageFile (note.sessionFolder, block.content);

            // Only a regular file inside the image folder is a picture to take
            // along: no symlink leads the copy elsewhere, no FIFO keeps it waiting.
            if (! ImageStore::isRegularFile (source))
                continue;

            juce::MemoryBlock data;

            if (! PictureDecoder::readFile (source, data, false))
                return undoCopies();

            if (! newImageFolder.isDirectory())
            {
                if (! newImageFolder.createDirectory().wasOk())
                    return undoCopies();

                madeImageFolder = true;
            }

            // An encrypted file keeps its extension, and so its encryption.
            const auto target = writeNewFile (newImageFolder, source.getFileNameWithoutExtension(),
                                              source.getFileExtension(), data);

            if (target == juce::File())
                return undoCopies();

            copies.add (target);
            renamedFrom.add (block.content);
            renamedTo.add (ImageStore::makeImagePath (target.getFileName()));
        }

        // A block whose file is missing stays a placeholder: it gets a name that
        // nothing has in the new folder, so that it never shows a file of the
        // user's that happens to have its old name there.
        juce::Array<juce::File> placeholders;

        for (const auto& block : note.blocks)
        {
            if (! block.isImage || renamedFrom.contains (block.content) || ! ImageStore::isImageFolderPath (block.content))
                continue;

            const auto name = ImageStore::getChildFile (newImageFolder, block.content.fromFirstOccurrenceOf ("/", false, false));
            const auto target = chooseFreeTarget (newImageFolder, name.getFileNameWithoutExtension(),
                                                  name.getFileExtension(), placeholders);

            placeholders.add (target);
            renamedFrom.add (block.content);
            renamedTo.add (ImageStore::makeImagePath (target.getFileName()));
        }
    }

    // A state loaded meanwhile is another note: the choice was made for this one.
    auto loadedMeanwhile = false;

    {
        const juce::ScopedLock sl (state.noteLock);
        loadedMeanwhile = (state.stateGeneration.load() != generation);

        if (! loadedMeanwhile)
        {
            // A window's copy still names the files in the old folder.
            if (renameImageBlocks (state.blocks, renamedFrom, renamedTo))
                ++state.stateGeneration;

            state.sessionFolder = folder;
            state.sessionFolderIsManual = true;
        }
    }

    // The copies are removed outside the note's lock.
    if (loadedMeanwhile)
        return undoCopies();

    return true;
}
