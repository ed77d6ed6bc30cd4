/*
 * Declares the processor's window, which also accepts dragged files: JUCE asks
 * isInterestedInFileDrag first and calls filesDropped, with the drop position, only for files it
 * accepted.
 */
#pragma once

#include "PluginProcessor.h"

//==============================================================================
class KivJotlingAudioProcessorEditor : public juce::AudioProcessorEditor,
                                       public juce::FileDragAndDropTarget
{
public:
    explicit KivJotlingAudioProcessorEditor (KivJotlingAudioProcessor&);
    ~KivJotlingAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    // The processor whose createEditor built this window; public so other code can reach the note
    // through it.
    KivJotlingAudioProcessor& audioProcessor;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KivJotlingAudioProcessorEditor)
};
