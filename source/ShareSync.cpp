#include "PluginProcessor.h"

// The shared notes file "jotling_notes.txt" and its debounced rewrite.

void KivJotlingAudioProcessor::scheduleShareSync()
{
    syncPending = true;
    startTimer (2000);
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
}

void KivJotlingAudioProcessor::removeShareSection()
{
    stopTimer();
    syncPending = false;
}
