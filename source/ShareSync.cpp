#include "PluginProcessor.h"
#include "SharedNotesFile.h"

// The shared notes file "jotling_notes.txt" and its debounced rewrite.

namespace
{
    constexpr const char* fileLockName = "KivJotling_jotling_notes";

    // Long enough that a burst of keystrokes becomes one rewrite.
    constexpr int shareSyncDelayMs = 2000;

    // How long a rewrite waits for another process's rewrite (no limit).
    constexpr int fileLockTimeoutMs = -1;

    // Orders the rewrites of every shared notes file across all processes of
    // this user.
    UserInterProcessLock& getFileLock()
    {
        static UserInterProcessLock lock (fileLockName);
        return lock;
    }
}

void KivJotlingAudioProcessor::scheduleShareSync()
{
    syncPending = true;
    startTimer (shareSyncDelayMs);
}

void KivJotlingAudioProcessor::flushShareSync()
{
    timerCallback();
}

void KivJotlingAudioProcessor::timerCallback()
{
    const juce::ScopedLock callbackGuard (shareSyncCallbackLock);

    stopTimer();

    if (! syncPending)
        return;

    syncPending = false;
    doShareSync();
}

void KivJotlingAudioProcessor::doShareSync()
{
    // A countdown may outlive the shared mode, and the destructor's hand-over
    // reaches instances of any mode.
    if (sessionFolder == juce::File() || mode != JotlingMode::Shared)
        return;

    const SharedNotesFile::ScopedFileLock fileLock (getFileLock(), fileLockTimeoutMs);

    if (! fileLock.isLocked())
        return;

    const auto notes = sessionFolder.getChildFile (SharedNotesFile::fileName);

    // Anything but a regular file (or none) in the file's place cannot be rewritten.
    const auto oldText = SharedNotesFile::read (notes);

    if (! oldText.has_value())
        return;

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

    const auto kept = SharedNotesFile::keepForeignText (*oldText, registeredIds, sessionName);

    SharedNotesFile::write (notes, SharedNotesFile::joinKeptAndSections (kept, sections.toUTF8()));
}

void KivJotlingAudioProcessor::removeShareSection()
{
    stopTimer();
    syncPending = false;

    if (sessionFolder == juce::File())
        return;

    const SharedNotesFile::ScopedFileLock fileLock (getFileLock(), fileLockTimeoutMs);

    if (! fileLock.isLocked())
        return;

    const auto notes = sessionFolder.getChildFile (SharedNotesFile::fileName);
    const auto oldText = SharedNotesFile::read (notes);

    // Without a file an empty one is made; anything but a regular file stays.
    if (oldText.has_value())
        SharedNotesFile::write (notes, SharedNotesFile::removeSections (*oldText, instanceId));
}
