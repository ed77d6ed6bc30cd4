#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <optional>

//==============================================================================
/** A window of its own that shows one picture of the note at full size over a
    dark backdrop, with its name below and "tap to close" above. Any mouse press
    calls onDismiss, which deletes the window: nothing of it is used after that.
*/
class ImageFullOverlay : public juce::Component
{
public:
    ImageFullOverlay (const juce::Image& image, const juce::String& caption, std::function<void()> onDismiss);
    ~ImageFullOverlay() override;

    void mouseDown (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;

    /** The window's size for a picture: at most nine tenths of the display's
        user area (of a 1920 x 1080 one without a display), never above the
        picture's own size, and at least 400 x 300. */
    static juce::Point<int> getWindowSize (const juce::Image& picture,
                                           std::optional<juce::Rectangle<int>> userArea);

    /** The user area of the primary display, if there is one. */
    static std::optional<juce::Rectangle<int>> getPrimaryUserArea();

    /** Where paint puts a picture in a window of the given size: the area inside
        the 40-pixel margins, filled in one direction by aspect ratio. */
    static juce::Rectangle<float> getPictureBounds (const juce::Image& picture, int width, int height);

    juce::Image image;
    juce::String caption;
    std::function<void()> onDismiss;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ImageFullOverlay)
};
