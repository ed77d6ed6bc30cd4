#include "PluginProcessor.h"
#include "files/SharedNotesWriter.h"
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
        const auto result = SharedNotesWriter::rewrite (copyNote(), forEachLiveNote, lockTimeoutMs);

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

bool KivJotlingAudioProcessor::writeDueSectionOnDeparture()
{
    {
        const juce::ScopedLock sl (noteLock);

        if (! std::exchange (syncPending, false) || mode != JotlingMode::Shared || sessionFolder == juce::File())
            return false;
    }

    // Only this section: which departed sections stay is left to the next
    // rewrite of an instance that remains.
    return SharedNotesWriter::writeOwnSection (*this, fileLockTimeoutMs) == FileWork::done;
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

        const auto result = SharedNotesWriter::removeSections (next.folder, next.instanceId, lockTimeoutMs);

        if (result == FileWork::lockBusy || result == FileWork::writeFailed)
            return false;

        // Only the message thread changes the list while the instance lives.
        const juce::ScopedLock sl (noteLock);
        pendingRemovals.remove (0);
    }
}

void KivJotlingAudioProcessor::forEachLiveNote (const SharedNotesWriter::NoteVisitor& visit)
{
    forEachLiveInstance ([&visit] (const NoteState& note, const NotePictures&) { visit (note); });
}

//==============================================================================
KivJotlingAudioProcessor::FileWork KivJotlingAudioProcessor::updateImageRecord (int lockTimeoutMs)
{
    const auto result = pictures.writeRecord (lockTimeoutMs);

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
