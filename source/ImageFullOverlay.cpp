/*
 * Builds the full-size picture overlay by storing its image, caption and dismiss callback, and
 * makes it take mouse clicks for itself and its children.
 */
#include "ImageFullOverlay.h"

ImageFullOverlay::ImageFullOverlay (const juce::Image& imageToShow,
                                    const juce::String& captionToShow,
                                    std::function<void()> dismissAction)
    : image (imageToShow),
      caption (captionToShow),
      onDismiss (std::move (dismissAction))
{
    setInterceptsMouseClicks (true, true);
}

ImageFullOverlay::~ImageFullOverlay() = default;
