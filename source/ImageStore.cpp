#include "PluginProcessor.h"
#include "ImageCipher.h"
#include "ImageStore.h"
#include "PictureDecoder.h"
#include "SharedNotesFile.h"

// The image files of the note, in the folder "Jotling Pic" inside the session
// folder: plain pictures, or in the private mode their encrypted twins (".enc").

namespace
{
    const juce::String encryptedExtension (".enc");

    // Built from the full path, so that a name starting with "~" stays a name
    // (juce::File::getChildFile would read it as a home folder).
    juce::File childOf (const juce::File& folder, const juce::String& name)
    {
        return juce::File (juce::File::addTrailingSeparator (folder.getFullPathName()) + name);
    }

    // The first free name of base + extension, then base_1 + extension, base_2 ...
    // Anything of that name counts as taken, a folder too.
    juce::File chooseFreeTarget (const juce::File& folder, const juce::String& base, const juce::String& extension)
    {
        auto candidate = childOf (folder, base + extension);

        for (int k = 1; candidate.exists(); ++k)
            candidate = childOf (folder, base + "_" + juce::String (k) + extension);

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

    // Writes data to target through a temporary file. No bytes would make
    // replaceWithData delete the target and still report success.
    bool writeWhole (const juce::File& target, const juce::MemoryBlock& data)
    {
        return ! data.isEmpty() && target.replaceWithData (data.getData(), data.getSize());
    }

    // JUCE's image cache keys a file by its path alone, so a picture deleted and
    // stored again under the same name would come back stale. The key here also
    // holds the file's size and modification time.
    juce::int64 getCacheKey (const juce::File& file)
    {
        return (file.getFullPathName()
                + "|" + juce::String (file.getSize())
                + "|" + juce::String (file.getLastModificationTime().toMilliseconds())).hashCode64();
    }
}

//==============================================================================
namespace ImageStore
{
    bool isPictureExtension (const juce::String& extension)
    {
        const auto lower = extension.toLowerCase();
        return lower == ".png" || lower == ".jpg" || lower == ".jpeg";
    }

    bool isPlainFileName (const juce::String& name)
    {
        return name.isNotEmpty()
            && name != "."
            && name != ".."
            && ! name.containsAnyOf ("/\\");
    }

    bool isImageFolderPath (const juce::String& content)
    {
        const auto prefix = juce::String (folderName) + "/";

        return content.startsWith (prefix)
            && isPlainFileName (content.substring (prefix.length()));
    }

    juce::String makeImagePath (const juce::String& fileName)
    {
        return juce::String (folderName) + "/" + fileName;
    }

    juce::File getImageFolder (const juce::File& sessionFolder)
    {
        if (sessionFolder == juce::File())
            return {};

        return childOf (sessionFolder, folderName);
    }

    juce::File getImageFile (const juce::File& sessionFolder, const juce::String& content)
    {
        if (sessionFolder == juce::File() || ! isImageFolderPath (content))
            return {};

        return childOf (getImageFolder (sessionFolder), content.fromFirstOccurrenceOf ("/", false, false));
    }
}

//==============================================================================
juce::Image KivJotlingAudioProcessor::loadImageFromPath (const juce::String& relativePath) const
{
    juce::File folder;
    juce::String pin;

    {
        const juce::ScopedLock sl (noteLock);
        folder = sessionFolder;
        pin = pinCode;
    }

    const auto file = ImageStore::getImageFile (folder, relativePath);

    if (! file.existsAsFile())
        return {};

    // The image folder can hold anything: only a regular file is read (never
    // through a symlink, never waiting on a FIFO), and only an intact PNG or
    // JPEG within the decoder's bound gives a picture.
    if (file.getFileExtension().toLowerCase() == encryptedExtension)
    {
        if (! privateUnlockedThisSession)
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

juce::String KivJotlingAudioProcessor::importImageFile (const juce::File& source)
{
    // The file work runs on a copy, outside the lock.
    const auto note = copyNote();

    if (note.sessionFolder == juce::File())
        return {};

    const auto isPrivate = (note.mode == JotlingMode::Private);

    // Without a PIN there is no key: nothing is stored, not even the folder.
    if (isPrivate && note.pinCode.isEmpty())
        return {};

    // Only a PNG or JPEG that the note can show is taken, judged by its content
    // and its header's size, not by its name; anything else stores nothing.
    juce::MemoryBlock plain;

    if (! PictureDecoder::readFile (source, plain, true)
         || ! PictureDecoder::readHeader (plain.getData(), plain.getSize()).isAcceptable())
        return {};

    const auto folder = ImageStore::getImageFolder (note.sessionFolder);
    folder.createDirectory();

    if (isPrivate)
    {
        const auto encrypted = aesEncrypt (plain, note.pinCode);

        if (encrypted.isEmpty())
            return {};

        const auto target = chooseFreeTarget (folder, source.getFileNameWithoutExtension(), encryptedExtension);

        if (! ImageStore::isPlainFileName (target.getFileName()) || ! writeWhole (target, encrypted))
            return {};

        return ImageStore::makeImagePath (target.getFileName());
    }

    // The extension keeps the case it was given, so the first candidate is the
    // source's own name.
    const auto target = chooseFreeTarget (folder, source.getFileNameWithoutExtension(), source.getFileExtension());

    // A name with a backslash is legal here but is no path that a block may hold.
    if (! ImageStore::isPlainFileName (target.getFileName()) || ! source.copyFileTo (target))
        return {};

    return ImageStore::makeImagePath (target.getFileName());
}

void KivJotlingAudioProcessor::convertImagesForMode (JotlingMode newMode)
{
    // The files are converted from a copy, outside the lock; the new names are
    // then given to whatever blocks name the old files by that time.
    auto note = copyNote();

    if (note.blocks.isEmpty() || note.pinCode.isEmpty())
        return;

    const auto encrypt = (newMode == JotlingMode::Private);

    // Files converted by this call, so that a second block naming the same
    // file follows it to its new name instead of pointing at the deleted one.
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

        const auto target = chooseFreeTarget (file.getParentDirectory(),
                                              file.getFileNameWithoutExtension(),
                                              targetExtension);

        // The old file goes only once its twin is safely written.
        if (! writeWhole (target, output))
            continue;

        file.deleteFile();

        renamedFrom.add (block.content);
        block.content = ImageStore::makeImagePath (target.getFileName());

        convertedFiles.add (file);
        convertedPaths.add (block.content);
    }

    if (renamedFrom.isEmpty())
        return;

    const juce::ScopedLock sl (noteLock);

    for (auto& block : blocks)
        if (const auto index = renamedFrom.indexOf (block.content); block.isImage && index >= 0)
            block.content = convertedPaths[index];

    // A window's copy still names the old files.
    ++stateGeneration;
}

void KivJotlingAudioProcessor::changePin (const juce::String& newPin)
{
    // An empty PIN gives no key: nothing could be encrypted with it later.
    if (newPin.isEmpty())
        return;

    // The files are re-keyed from a copy, outside the lock.
    const auto note = copyNote();

    if (note.pinCode.isNotEmpty())
    {
        // A file named by two blocks is re-keyed once: a second pass would
        // decrypt the new ciphertext with the old PIN.
        juce::Array<juce::File> rekeyedFiles;

        for (const auto& block : note.blocks)
        {
            if (! block.isImage)
                continue;

            const auto file = ImageStore::getImageFile (note.sessionFolder, block.content);

            if (! file.existsAsFile()
                || file.getFileExtension().toLowerCase() != encryptedExtension
                || rekeyedFiles.contains (file))
                continue;

            juce::MemoryBlock encrypted;

            if (! file.loadFileAsData (encrypted))
                continue;

            const auto plain = aesDecrypt (encrypted, note.pinCode);

            if (! looksLikeImage (plain))
                continue;

            if (writeWhole (file, aesEncrypt (plain, newPin)))
                rekeyedFiles.add (file);
        }
    }

    const juce::ScopedLock sl (noteLock);
    pinCode = newPin;
}

void KivJotlingAudioProcessor::removeOrphanImages()
{
    const auto ownFolder = getSessionFolder();

    if (ownFolder == juce::File())
        return;

    juce::StringArray referenced;

    {
        // Each note is read under its own lock, taken after the registry's.
        const juce::ScopedLock sl (instanceRegistryLock);
        const auto ownPath = ownFolder.getFullPathName();

        for (auto* instance : allInstances)
        {
            const juce::ScopedLock nl (instance->noteLock);

            if (! instance->sessionFolder.getFullPathName().equalsIgnoreCase (ownPath))
                continue;

            for (const auto& block : instance->blocks)
                if (block.isImage)
                    referenced.addIfNotAlreadyThere (block.content);
        }
    }

    const auto notesFile = ownFolder.getChildFile (SharedNotesFile::fileName);

    // Read only when it is a regular file: a FIFO in its place would block. When
    // something unreadable is in its place, the references it may hold are
    // unknown, and nothing counts as an orphan.
    const auto notesText = SharedNotesFile::read (notesFile);

    if (! notesText.has_value())
        return;

    {
        juce::StringArray lines;
        lines.addLines (*notesText);

        for (const auto& line : lines)
        {
            const auto trimmed = line.trim();

            if (trimmed.startsWith ("[") && trimmed.endsWith ("]"))
                referenced.addIfNotAlreadyThere (ImageStore::makeImagePath (trimmed.substring (1, trimmed.length() - 1)));
        }
    }

    const auto folder = ImageStore::getImageFolder (ownFolder);

    if (! folder.isDirectory())
        return;

    // Notes that this process cannot see (other processes, closed sessions) may
    // still use a file, so an orphan goes to the trash, never away for good.
    // When the trash cannot take it, it stays where it is.
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*"))
        if (! referenced.contains (ImageStore::makeImagePath (file.getFileName())))
            file.moveToTrash();
}
