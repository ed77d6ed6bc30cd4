#include "files/SharedNotesWriter.h"
#include "files/SharedNotesFile.h"

namespace
{
    /** The memory of a rewrite, kept from one rewrite to the next: fresh pages
        for a file of many sections would cost more than writing the file. Used
        only while the file lock is held, which one thread of the process holds
        at a time. */
    struct RewriteBuffers
    {
        juce::MemoryOutputStream sections;
        juce::MemoryBlock oldFile;
        SharedNotesFile::FileBytes bytes;
    };

    RewriteBuffers& getRewriteBuffers()
    {
        static RewriteBuffers buffers;
        return buffers;
    }

    using SharedNotesWriter::Outcome;

    Outcome whenNotLocked (const SharedNotesFile::ScopedFileLock& fileLock)
    {
        return fileLock.wasBusy() ? Outcome::lockBusy : Outcome::impossible;
    }

    // A write put off because the lock was lost is tried again like a busy lock.
    // A folder that has gone holds no section any more: it gets the file with
    // the next trigger, if it comes back.
    Outcome whenNotWritten (const SharedNotesFile::ScopedFileLock& fileLock, const juce::File& folder)
    {
        if (! fileLock.isStillHeld())
            return Outcome::lockBusy;

        return folder.isDirectory() ? Outcome::writeFailed : Outcome::done;
    }
}

namespace SharedNotesWriter
{
    Outcome rewrite (const NoteFields& own, const LiveNotes& liveNotes, int lockTimeoutMs)
    {
        // A countdown may outlive the shared mode, and the destructor's hand-over
        // reaches instances of any mode.
        if (own.sessionFolder == juce::File() || own.mode != JotlingMode::Shared)
            return Outcome::done;

        const SharedNotesFile::ScopedFileLock fileLock (lockTimeoutMs);

        if (! fileLock.isLocked())
            return whenNotLocked (fileLock);

        const auto notes = own.sessionFolder.getChildFile (SharedNotesFile::fileName);

        auto& buffers = getRewriteBuffers();

        // Anything but a regular file (or none) in the file's place cannot be rewritten.
        size_t oldSize = 0;

        if (SharedNotesFile::readBytes (notes, buffers.oldFile, oldSize) == SharedNotesFile::ReadResult::unusable)
            return Outcome::impossible;

        auto& sections = buffers.sections;
        sections.reset();

        juce::StringArray registeredIds;

        // Only the texts are gathered here: no file work under these locks.
        liveNotes ([&] (const NoteState& note)
        {
            const juce::ScopedLock nl (note.noteLock);

            registeredIds.add (note.instanceId);

            if (note.mode == JotlingMode::Shared)
                SharedNotesFile::appendSection (sections, note.instanceId, note.sessionName, note.blocks);
        });

        auto& bytes = buffers.bytes;
        SharedNotesFile::buildRewrite (bytes, buffers.oldFile.getData(), oldSize, registeredIds, own.sessionName, sections);

        if (! SharedNotesFile::writeBytes (notes, bytes.getData(), bytes.getSize()))
            return whenNotWritten (fileLock, own.sessionFolder);

        return Outcome::done;
    }

    Outcome writeOwnSection (const NoteState& note, int lockTimeoutMs)
    {
        const SharedNotesFile::ScopedFileLock fileLock (lockTimeoutMs);

        if (! fileLock.isLocked())
            return whenNotLocked (fileLock);

        const auto own = note.copyNote();

        if (own.sessionFolder == juce::File() || own.mode != JotlingMode::Shared)
            return Outcome::done;

        const auto notes = own.sessionFolder.getChildFile (SharedNotesFile::fileName);
        juce::MemoryBlock oldFile;
        size_t oldSize = 0;

        // Every other section goes back byte for byte, whatever its encoding.
        if (SharedNotesFile::readBytes (notes, oldFile, oldSize) == SharedNotesFile::ReadResult::unusable)
            return Outcome::impossible;

        juce::MemoryOutputStream section;
        SharedNotesFile::appendSection (section, own.instanceId, own.sessionName, own.blocks);

        SharedNotesFile::FileBytes bytes;
        SharedNotesFile::replaceOwnSection (bytes, oldFile.getData(), oldSize, own.instanceId, section);

        if (! SharedNotesFile::writeBytes (notes, bytes.getData(), bytes.getSize()))
            return whenNotWritten (fileLock, own.sessionFolder);

        return Outcome::done;
    }

    Outcome removeSections (const juce::File& folder, const juce::String& id, int lockTimeoutMs)
    {
        const SharedNotesFile::ScopedFileLock fileLock (lockTimeoutMs);

        if (! fileLock.isLocked())
            return whenNotLocked (fileLock);

        const auto notes = folder.getChildFile (SharedNotesFile::fileName);
        juce::MemoryBlock oldFile;
        size_t oldSize = 0;
        const auto readResult = SharedNotesFile::readBytes (notes, oldFile, oldSize);

        // A folder that has gone holds no section any more.
        if (! folder.isDirectory())
            return Outcome::done;

        // Without a file an empty one is made; anything but a regular file stays.
        if (readResult == SharedNotesFile::ReadResult::unusable)
            return Outcome::impossible;

        // Other programs' text goes back byte for byte.
        juce::MemoryOutputStream kept;
        SharedNotesFile::removeSections (kept, oldFile.getData(), oldSize, id);

        if (! SharedNotesFile::write (notes, kept.getData(), kept.getDataSize()))
            return whenNotWritten (fileLock, folder);

        return Outcome::done;
    }
}
