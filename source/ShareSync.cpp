#include "PluginProcessor.h"
#include "SharedNotesFile.h"

// The shared notes file "jotling_notes.txt" and its debounced rewrite.

namespace
{
    constexpr const char* fileLockName = "KivJotling_jotling_notes";

    // Long enough that a burst of keystrokes becomes one rewrite.
    constexpr int shareSyncDelayMs = 2000;

    // Orders the rewrites of every shared notes file across all processes.
    juce::InterProcessLock& getFileLock()
    {
        static juce::InterProcessLock lock (fileLockName);
        return lock;
    }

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

    const SharedNotesFile::ScopedFileLock fileLock (getFileLock(), fileLockName);

    if (! fileLock.isLocked())
        return;

    const auto notes = sessionFolder.getChildFile (SharedNotesFile::fileName);

    auto& buffers = getRewriteBuffers();
    auto& sections = buffers.sections;
    sections.reset();

    juce::StringArray registeredIds;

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

    // The new file is built as the bytes to write: the old file's kept text, an
    // empty line, then the sections, with CR LF line ends, without a round trip
    // through juce::String. The kept text ends in neither CR nor white space, so
    // the two parts can take their CR LF each on their own.
    size_t oldSize = 0;
    SharedNotesFile::readBytes (notes, buffers.oldFile, oldSize);

    auto& bytes = buffers.bytes;
    bytes.clear();

    juce::MemoryOutputStream kept;
    SharedNotesFile::appendForeignText (kept, buffers.oldFile.getData(), oldSize, registeredIds, sessionName);

    if (kept.getDataSize() > 0)
    {
        bytes.appendWithCrLf (kept.getData(), kept.getDataSize());
        bytes.append ("\r\n\r\n", 4);
    }

    bytes.appendWithCrLf (sections.getData(), sections.getDataSize());
    SharedNotesFile::writeBytes (notes, bytes.getData(), bytes.getSize());
}

void KivJotlingAudioProcessor::removeShareSection()
{
    stopTimer();
    syncPending = false;

    if (sessionFolder == juce::File())
        return;

    const SharedNotesFile::ScopedFileLock fileLock (getFileLock(), fileLockName);

    if (! fileLock.isLocked())
        return;

    const auto notes = sessionFolder.getChildFile (SharedNotesFile::fileName);

    if (! notes.existsAsFile())
    {
        SharedNotesFile::write (notes, {});
        return;
    }

    SharedNotesFile::write (notes, SharedNotesFile::removeSections (notes.loadFileAsString(), instanceId));
}
