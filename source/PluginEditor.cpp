#include "PluginEditor.h"

KivJotlingAudioProcessorEditor::KivJotlingAudioProcessorEditor (KivJotlingAudioProcessor& p)
    : AudioProcessorEditor (&p), audioProcessor (p)
{
    setSize (600, 480);
}

KivJotlingAudioProcessorEditor::~KivJotlingAudioProcessorEditor() = default;

void KivJotlingAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff0d2b1a));
}

void KivJotlingAudioProcessorEditor::resized() {}

bool KivJotlingAudioProcessorEditor::isInterestedInFileDrag (const juce::StringArray&) { return false; }
void KivJotlingAudioProcessorEditor::filesDropped (const juce::StringArray&, int, int) {}
