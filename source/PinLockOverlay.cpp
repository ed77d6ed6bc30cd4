/*
 * Stores the processor and moves the unlock and cancel callbacks into the public members that the
 * editor reads.
 */
#include "PinLockOverlay.h"

PinLockOverlay::PinLockOverlay (KivJotlingAudioProcessor& processor,
                                std::function<void()> unlockedAction,
                                std::function<void()> cancelAction)
    : audioProcessor (processor),
      onUnlocked (std::move (unlockedAction)),
      onCancel (std::move (cancelAction))
{
}

PinLockOverlay::~PinLockOverlay() = default;
