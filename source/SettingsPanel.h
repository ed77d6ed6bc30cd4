#pragma once

#include "PluginProcessor.h"

#include <functional>

//==============================================================================
/** A page over the whole editor with the session folder, the PIN change and the version. */
class SettingsPanel : public juce::Component
{
public:
    SettingsPanel (KivJotlingAudioProcessor& processor, std::function<void()> onClose);
    ~SettingsPanel() override;

    KivJotlingAudioProcessor& audioProcessor;
    std::function<void()> onClose;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SettingsPanel)
};
