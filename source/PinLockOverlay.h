#pragma once

#include "PluginProcessor.h"

#include <functional>

//==============================================================================
/** Covers the editor while a private note is locked, until its PIN is entered. */
class PinLockOverlay : public juce::Component
{
public:
    PinLockOverlay (KivJotlingAudioProcessor& processor,
                    std::function<void()> onUnlocked,
                    std::function<void()> onCancel);
    ~PinLockOverlay() override;

    KivJotlingAudioProcessor& audioProcessor;
    std::function<void()> onUnlocked;
    std::function<void()> onCancel;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PinLockOverlay)
};
