#include "PluginProcessor.h"

// The image folder "Jotling Pic" inside the session folder.

juce::Image KivJotlingAudioProcessor::loadImageFromPath (const juce::String&) const
{
    return {};
}

juce::String KivJotlingAudioProcessor::importImageFile (const juce::File&)
{
    return {};
}

void KivJotlingAudioProcessor::convertImagesForMode (JotlingMode) {}

void KivJotlingAudioProcessor::changePin (const juce::String& newPin)
{
    pinCode = newPin;
}

void KivJotlingAudioProcessor::removeOrphanImages() {}
