#include "PluginProcessor.h"
#include "SharedNotesFile.h"
#include "ImageUseRecord.h"

// The shared notes file "jotling_notes.txt" and its debounced rewrite. The same
// timer tries again whatever failed: a rewrite, a removal of this instance's
// sections, an update of the picture record.

namespace
{
    // Long enough that a burst of keystrokes becomes one rewrite; also the
    // pause before failed work is tried again.
    constexpr int shareSyncDelayMs = 2000;
}

void KivJotlingAudioProcessor::scheduleShareSync()
{
    // A rewrite drops every old section of this instance anyway.
    sectionRemovalPending = false;
    syncPending = true;
    startTimer (shareSyncDelayMs);
}

void KivJotlingAudioProcessor::flushShareSync()
{
    timerCallback();
}

void KivJotlingAudioProcessor::restartTimerForRetries()
{
    if (syncPending || sectionRemovalPending || imageRecordPending)
        startTimer (shareSyncDelayMs);
}

void KivJotlingAudioProcessor::retryImageRecordLater()
{
    imageRecordPending = true;

    // Timers are started on the message thread only; a state load on another
    // thread leaves the retry to the next time the timer runs.
    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating())
        if (mm->isThisTheMessageThread() && ! isTimerRunning())
            startTimer (shareSyncDelayMs);
}

void KivJotlingAudioProcessor::timerCallback()
{
    const juce::ScopedLock callbackGuard (shareSyncCallbackLock);

    stopTimer();

    // A rewrite that could not be done stays due.
    if (syncPending)
        syncPending = ! doShareSync();

    if (sectionRemovalPending)
        sectionRemovalPending = ! removeOwnSections();

    if (imageRecordPending)
        imageRecordPending = ! ImageUseRecord::recordNote (sessionFolder, instanceId, blocks);

    restartTimerForRetries();
}

bool KivJotlingAudioProcessor::doShareSync()
{
    // A countdown may outlive the shared mode, and the destructor's hand-over
    // reaches instances of any mode.
    if (sessionFolder == juce::File() || mode != JotlingMode::Shared)
        return true;

    const SharedNotesFile::ScopedFileLock fileLock;

    if (! fileLock.isLocked())
        return false;

    const auto notes = sessionFolder.getChildFile (SharedNotesFile::fileName);

    // The new sections usually take about as much room as the old file.
    juce::StringArray registeredIds;
    juce::MemoryOutputStream sections ((size_t) notes.getSize() + 4096);

    {
        // Only the texts are gathered here: no file work under the registry lock.
        const juce::ScopedLock sl (instanceRegistryLock);

        for (auto* instance : allInstances)
        {
            registeredIds.add (instance->instanceId);

            if (instance->mode == JotlingMode::Shared)
                SharedNotesFile::appendSection (sections, instance->instanceId,
                                                instance->sessionName, instance->blocks);
        }
    }

    const auto kept = SharedNotesFile::keepForeignText (SharedNotesFile::read (notes),
                                                        registeredIds, sessionName);

    return SharedNotesFile::write (notes, SharedNotesFile::joinKeptAndSections (kept, sections.toUTF8()));
}

void KivJotlingAudioProcessor::removeShareSection()
{
    stopTimer();
    syncPending = false;

    sectionRemovalPending = ! removeOwnSections();
    restartTimerForRetries();
}

bool KivJotlingAudioProcessor::removeOwnSections()
{
    if (sessionFolder == juce::File())
        return true;

    const SharedNotesFile::ScopedFileLock fileLock;

    if (! fileLock.isLocked())
        return false;

    const auto notes = sessionFolder.getChildFile (SharedNotesFile::fileName);

    if (! notes.existsAsFile())
        return SharedNotesFile::write (notes, {});

    return SharedNotesFile::write (notes, SharedNotesFile::removeSections (notes.loadFileAsString(), instanceId));
}
