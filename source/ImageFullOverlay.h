#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

//==============================================================================
/** A window of its own that shows one picture of the note at full size. */
class ImageFullOverlay : public juce::Component
{
public:
    ImageFullOverlay (const juce::Image& image, const juce::String& caption, std::function<void()> onDismiss);
    ~ImageFullOverlay() override;

    juce::Image image;
    juce::String caption;
    std::function<void()> onDismiss;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ImageFullOverlay)
};
