#include "PluginProcessor.h"

// Telling the host that the note changed. The wrappers turn the signal into the
// host's own "state changed" call (VST3: the component handler's setDirty; LV2:
// a state:StateChanged event; AAX: the dirty state), which is what makes a host
// mark the project as modified and take an undo point.

void KivJotlingAudioProcessor::noteChanged()
{
    hostSignalPending = true;

    // The first change of a burst goes out at once; the ones that follow wait
    // for the end of the interval and go out together.
    if (link->isHostSignalDelayRunning())
        return;

    signalHost();
}

void KivJotlingAudioProcessor::hostSignalDelayEnded()
{
    if (hostSignalPending)
        signalHost();
}

void KivJotlingAudioProcessor::signalHost()
{
    hostSignalPending = false;
    link->startHostSignalDelay (hostSignalIntervalMs);

    updateHostDisplay (juce::AudioProcessor::ChangeDetails().withNonParameterStateChanged (true));
}
