/*
 * Shows one picture in a window of its own. The static helpers size that window from the picture
 * and the display's user area, and place the picture inside the margins. paint recomputes the
 * placement at the current size. Any press calls onDismiss.
 */
#include "gui/ImageFullOverlay.h"

namespace
{
    constexpr int minimumWidth = 400;
    constexpr int minimumHeight = 300;
    constexpr float pictureMargin = 40.0f;

    const juce::Colour backdropColour (0xe0000000);
    const juce::Colour outlineColour (0x26ffffff);
    const juce::Colour textColour (0x8cffffff);
}

//==============================================================================
ImageFullOverlay::ImageFullOverlay (const juce::Image& imageToShow,
                                    const juce::String& captionToShow,
                                    std::function<void()> dismissAction)
    : image (imageToShow),
      caption (captionToShow),
      onDismiss (std::move (dismissAction))
{
    // The overlay itself takes every press, so mouseDown runs wherever the window is clicked.
    setInterceptsMouseClicks (true, true);
}

ImageFullOverlay::~ImageFullOverlay() = default;

//==============================================================================
std::optional<juce::Rectangle<int>> ImageFullOverlay::getPrimaryUserArea()
{
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        return display->userArea;

    return std::nullopt;
}

juce::Point<int> ImageFullOverlay::getWindowSize (const juce::Image& picture,
                                                  std::optional<juce::Rectangle<int>> userArea)
{
    // Single precision on purpose: 1920 * 0.9 is 1728 in float but just below it in double.
    const auto maxW = userArea.has_value() ? (int) ((float) userArea->getWidth() * 0.9f) : 1728;
    // 972 is nine tenths of the 1080 height assumed without a display.
    const auto maxH = userArea.has_value() ? (int) ((float) userArea->getHeight() * 0.9f) : 972;

    // An invalid picture gets the minimum window, which also keeps its zero size out of the
    // division below.
    if (! picture.isValid())
        return { minimumWidth, minimumHeight };

    const auto iw = (float) picture.getWidth();
    const auto ih = (float) picture.getHeight();

    // Never above 1: a small picture gets no larger window than its own size.
    const auto scale = juce::jmin ((float) maxW / iw, (float) maxH / ih, 1.0f);

    // The minimum enlarges only the window, not the picture. A 3000 x 500 picture on a 1920 x 1080
    // area scales by 0.576 to 1728 x 288, and the height is raised to 300.
    return { juce::jmax ((int) (iw * scale), minimumWidth),
             juce::jmax ((int) (ih * scale), minimumHeight) };
}

juce::Rectangle<float> ImageFullOverlay::getPictureBounds (const juce::Image& picture, int width, int height)
{
    // A window under 80 pixels in one direction leaves no room and gives a size of zero.
    const auto aw = juce::jmax (0.0f, (float) width - 2.0f * pictureMargin);
    const auto ah = juce::jmax (0.0f, (float) height - 2.0f * pictureMargin);

    // paint calls this only for a valid picture.
    const auto aspect = (float) picture.getWidth() / (float) picture.getHeight();

    float fw, fh;

    // A picture wider in proportion than the area fills its width. With a 1728 x 300 window and a
    // 3000 x 500 picture, aw = 1648 and ah = 220. The aspect of 6 is below 7.49, so the picture
    // fills the height at 1320 x 220.
    if (aspect > aw / ah)
    {
        fw = aw;
        fh = aw / aspect;
    }
    else
    {
        fh = ah;
        fw = ah * aspect;
    }

    // Centred in the area: the example's picture starts at x = 40 + 164 = 204.
    return { pictureMargin + (aw - fw) * 0.5f, pictureMargin + (ah - fh) * 0.5f, fw, fh };
}

//==============================================================================
void ImageFullOverlay::mouseDown (const juce::MouseEvent&)
{
    // Deletes this window: nothing may follow the call.
    onDismiss();
}

void ImageFullOverlay::paint (juce::Graphics& g)
{
    const auto w = getWidth();
    const auto h = getHeight();

    g.fillAll (backdropColour);

    if (image.isValid())
    {
        const auto fitted = getPictureBounds (image, w, h);

        g.drawImage (image, fitted, juce::RectanglePlacement::centred);

        g.setColour (outlineColour);
        g.drawRect (fitted, 1.0f);
    }

    g.setColour (textColour);
    g.setFont (juce::FontOptions (11.0f, juce::Font::plain));

    // Caption strip at the bottom, no taller than the window.
    const auto captionHeight = juce::jmin (h, 28);
    g.drawText (caption, juce::Rectangle<int> (0, h - captionHeight, w, captionHeight), juce::Justification::centred, true);
    g.drawText ("tap to close", juce::Rectangle<int> (0, 0, w, juce::jmin (h, 22)), juce::Justification::centred, true);
}
