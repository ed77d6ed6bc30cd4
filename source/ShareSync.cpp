#include "PluginProcessor.h"
#include "files/SharedNotesFile.h"
#include "pictures/ImageUseRecord.h"

// The shared notes file "jotling_notes.txt" and its debounced rewrite. The same
// countdown tries again what another process's lock or a failed write held up:
// a rewrite, a removal of this instance's sections, an update of the picture record.

namespace
{
    // Long enough that a burst of keystrokes becomes one rewrite.
    constexpr int shareSyncDelayMs = 2000;

    // The message thread tries again after this, until another process's
    // writer lets go of the file lock.
    constexpr int retryDelayMs = 500;

    // A write that failed (a full disk, a read-only folder) is tried again
    // after this, until it succeeds.
    constexpr int writeRetryDelayMs = 2000;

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
}

void KivJotlingAudioProcessor::scheduleShareSync()
{
    {
        const juce::ScopedLock sl (noteLock);
        syncPending = true;
    }

    link->startCountdown (shareSyncDelayMs);
}

void KivJotlingAudioProcessor::flushShareSync()
{
    runDueFileWork (-1);
}

void KivJotlingAudioProcessor::timerCallback()
{
    runDueFileWork (fileLockTimeoutMs);
}

void KivJotlingAudioProcessor::runDueFileWork (int lockTimeoutMs)
{
    link->stopCountdown();

    // A removal held up by another process goes first: a rewrite after it
    // writes this instance's section again if it is shared once more.
    if (! removePendingSections (lockTimeoutMs))
    {
        link->startCountdown (retryDelayMs);
        return;
    }

    auto retryAfterMs = 0;

    const auto retryAfter = [&retryAfterMs] (FileWork result)
    {
        if (result == FileWork::lockBusy)
            retryAfterMs = retryAfterMs == 0 ? retryDelayMs : juce::jmin (retryAfterMs, retryDelayMs);
        else if (result == FileWork::writeFailed)
            retryAfterMs = retryAfterMs == 0 ? writeRetryDelayMs : retryAfterMs;
    };

    bool rewriteDue = false;

    {
        const juce::ScopedLock sl (noteLock);
        rewriteDue = std::exchange (syncPending, false);
    }

    if (rewriteDue)
    {
        const auto result = doShareSync (lockTimeoutMs);

        // A rewrite that was not done stays due.
        if (result == FileWork::lockBusy || result == FileWork::writeFailed)
        {
            const juce::ScopedLock sl (noteLock);
            syncPending = true;
        }

        retryAfter (result);
    }

    if (imageRecordPending.exchange (false))
        retryAfter (updateImageRecord (lockTimeoutMs));

    if (retryAfterMs > 0)
        link->startCountdown (retryAfterMs);
}

KivJotlingAudioProcessor::FileWork KivJotlingAudioProcessor::doShareSync (int lockTimeoutMs)
{
    const auto own = copyNote();

    // A countdown may outlive the shared mode, and the destructor's hand-over
    // reaches instances of any mode.
    if (own.sessionFolder == juce::File() || own.mode != JotlingMode::Shared)
        return FileWork::done;

    const SharedNotesFile::ScopedFileLock fileLock (lockTimeoutMs);

    if (! fileLock.isLocked())
        return fileLock.wasBusy() ? FileWork::lockBusy : FileWork::impossible;

    const auto notes = own.sessionFolder.getChildFile (SharedNotesFile::fileName);

    auto& buffers = getRewriteBuffers();

    // Anything but a regular file (or none) in the file's place cannot be rewritten.
    size_t oldSize = 0;

    if (SharedNotesFile::readBytes (notes, buffers.oldFile, oldSize) == SharedNotesFile::ReadResult::unusable)
        return FileWork::impossible;

    auto& sections = buffers.sections;
    sections.reset();

    juce::StringArray registeredIds;

    {
        // Only the texts are gathered here: no file work under these locks.
        const juce::ScopedLock sl (instanceRegistryLock);

        for (auto* instance : allInstances)
        {
            const juce::ScopedLock nl (instance->noteLock);

            registeredIds.add (instance->instanceId);

            if (instance->mode == JotlingMode::Shared)
                SharedNotesFile::appendSection (sections, instance->instanceId,
                                                instance->sessionName, instance->blocks);
        }
    }

    // The new file is built as the bytes to write: the old file's kept text, an
    // empty line, then the sections, with CR LF line ends, without a round trip
    // through juce::String. The kept text ends in neither CR nor white space, so
    // the two parts can take their CR LF each on their own.
    auto& bytes = buffers.bytes;
    bytes.clear();

    juce::MemoryOutputStream kept;
    SharedNotesFile::appendForeignText (kept, buffers.oldFile.getData(), oldSize, registeredIds, own.sessionName);

    if (kept.getDataSize() > 0)
    {
        bytes.appendWithCrLf (kept.getData(), kept.getDataSize());
        bytes.append ("\r\n\r\n", 4);
    }

    bytes.appendWithCrLf (sections.getData(), sections.getDataSize());

    // A folder that has gone gets the file with the next trigger, if it comes back.
    // A write put off because the lock was lost is tried again like a busy lock.
    if (! SharedNotesFile::writeBytes (notes, bytes.getData(), bytes.getSize()))
        return ! fileLock.isStillHeld() ? FileWork::lockBusy
                                        : own.sessionFolder.isDirectory() ? FileWork::writeFailed : FileWork::done;

    return FileWork::done;
}

KivJotlingAudioProcessor::FileWork KivJotlingAudioProcessor::writeOwnSection (int lockTimeoutMs)
{
    const SharedNotesFile::ScopedFileLock fileLock (lockTimeoutMs);

    if (! fileLock.isLocked())
        return fileLock.wasBusy() ? FileWork::lockBusy : FileWork::impossible;

    const auto own = copyNote();

    if (own.sessionFolder == juce::File() || own.mode != JotlingMode::Shared)
        return FileWork::done;

    const auto notes = own.sessionFolder.getChildFile (SharedNotesFile::fileName);
    juce::MemoryBlock oldFile;
    size_t oldSize = 0;

    // Every other section goes back byte for byte, whatever its encoding.
    if (SharedNotesFile::readBytes (notes, oldFile, oldSize) == SharedNotesFile::ReadResult::unusable)
        return FileWork::impossible;

    juce::MemoryOutputStream section;
    SharedNotesFile::appendSection (section, own.instanceId, own.sessionName, own.blocks);

    SharedNotesFile::FileBytes bytes;
    SharedNotesFile::replaceOwnSection (bytes, oldFile.getData(), oldSize, own.instanceId, section);

    if (! SharedNotesFile::writeBytes (notes, bytes.getData(), bytes.getSize()))
        return own.sessionFolder.isDirectory() ? FileWork::writeFailed : FileWork::done;

    return FileWork::done;
}

bool KivJotlingAudioProcessor::writeDueSectionOnDeparture()
{
    {
        const juce::ScopedLock sl (noteLock);

        if (! std::exchange (syncPending, false) || mode != JotlingMode::Shared || sessionFolder == juce::File())
            return false;
    }

    // Only this section: which departed sections stay is left to the next
    // rewrite of an instance that remains.
    return writeOwnSection (fileLockTimeoutMs) == FileWork::done;
}

void KivJotlingAudioProcessor::removeShareSection()
{
    link->stopCountdown();

    {
        const juce::ScopedLock sl (noteLock);
        syncPending = false;

        if (sessionFolder != juce::File())
            pendingRemovals.add ({ sessionFolder, instanceId });
    }

    // The stop above also held up a due update of the picture record.
    if (! removePendingSections (fileLockTimeoutMs) || imageRecordPending)
        link->startCountdown (retryDelayMs);
}

bool KivJotlingAudioProcessor::removePendingSections (int lockTimeoutMs)
{
    for (;;)
    {
        PendingRemoval next;

        {
            const juce::ScopedLock sl (noteLock);

            if (pendingRemovals.isEmpty())
                return true;

            next = pendingRemovals.getFirst();
        }

        const auto result = removeSectionsFromFile (next.folder, next.instanceId, lockTimeoutMs);

        if (result == FileWork::lockBusy || result == FileWork::writeFailed)
            return false;

        // Only the message thread changes the list while the instance lives.
        const juce::ScopedLock sl (noteLock);
        pendingRemovals.remove (0);
    }
}

KivJotlingAudioProcessor::FileWork KivJotlingAudioProcessor::removeSectionsFromFile (const juce::File& folder,
                                                                                     const juce::String& id,
                                                                                     int lockTimeoutMs)
{
    const SharedNotesFile::ScopedFileLock fileLock (lockTimeoutMs);

    if (! fileLock.isLocked())
        return fileLock.wasBusy() ? FileWork::lockBusy : FileWork::impossible;

    const auto notes = folder.getChildFile (SharedNotesFile::fileName);
    juce::MemoryBlock oldFile;
    size_t oldSize = 0;
    const auto readResult = SharedNotesFile::readBytes (notes, oldFile, oldSize);

    // A folder that has gone holds no section any more.
    if (! folder.isDirectory())
        return FileWork::done;

    // Without a file an empty one is made; anything but a regular file stays.
    if (readResult == SharedNotesFile::ReadResult::unusable)
        return FileWork::impossible;

    // Other programs' text goes back byte for byte.
    juce::MemoryOutputStream kept;
    SharedNotesFile::removeSections (kept, oldFile.getData(), oldSize, id);

    if (! SharedNotesFile::write (notes, kept.getData(), kept.getDataSize()))
        return fileLock.isStillHeld() ? FileWork::writeFailed : FileWork::lockBusy;

    return FileWork::done;
}

//==============================================================================
KivJotlingAudioProcessor::FileWork KivJotlingAudioProcessor::updateImageRecord (int lockTimeoutMs)
{
    const auto note = copyNote();
    const auto result = writeImageRecord (note, note.blocks, lockTimeoutMs);

    if (result == ImageUseRecord::Outcome::done)
        return FileWork::done;

    imageRecordPending = true;
    return result == ImageUseRecord::Outcome::lockBusy ? FileWork::lockBusy : FileWork::writeFailed;
}

bool KivJotlingAudioProcessor::recordImageUse()
{
    const auto result = updateImageRecord (fileLockTimeoutMs);

    if (result != FileWork::done)
        link->startCountdown (result == FileWork::lockBusy ? retryDelayMs : writeRetryDelayMs);

    return result == FileWork::done;
}

void KivJotlingAudioProcessor::retryImageRecordLater()
{
    imageRecordPending = true;
    link->startCountdown (retryDelayMs);
}
