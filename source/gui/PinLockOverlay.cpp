#include "gui/PinLockOverlay.h"

namespace
{
    const juce::Colour backdropColour (0xff0a0010);
    const juce::Colour boxColour (0xff3a0030);
    const juce::Colour boxOutlineColour (0x33ffffff);

    constexpr float boxCornerSize = 12.0f;
    constexpr float boxOutlineThickness = 1.5f;

    constexpr int boxWidth = 300;
    constexpr int boxHeight = 240;

    constexpr juce::juce_wchar bullet = 0x2022;
    constexpr int pinLength = 4;
    const char* const pinDigits = "0123456789";

    // The top-left corner of the box. Integer division truncates, so an odd
    // spare pixel goes to the right or bottom margin.
    juce::Point<int> getBoxOrigin (const juce::Component& overlay)
    {
        return { (overlay.getWidth() - boxWidth) / 2, (overlay.getHeight() - boxHeight) / 2 };
    }
}

PinLockOverlay::PinLockOverlay (KivJotlingAudioProcessor& processor,
                                std::function<void()> unlockedAction,
                                std::function<void()> cancelAction)
    : audioProcessor (processor),
      onUnlocked (std::move (unlockedAction)),
      onCancel (std::move (cancelAction))
{
    titleLabel.setText (juce::String::fromUTF8 ("Kiv Jotling  \xe2\x80\x94  Private"), juce::dontSendNotification);
    titleLabel.setFont (juce::FontOptions (16.0f, juce::Font::bold));
    titleLabel.setJustificationType (juce::Justification::centred);
    titleLabel.setColour (juce::Label::textColourId, juce::Colours::white);
    addAndMakeVisible (titleLabel);

    hintLabel.setText ("Enter 4-digit PIN to unlock", juce::dontSendNotification);
    hintLabel.setFont (juce::FontOptions (12.0f, juce::Font::plain));
    hintLabel.setJustificationType (juce::Justification::centred);
    hintLabel.setColour (juce::Label::textColourId, juce::Colours::lightgrey);
    addAndMakeVisible (hintLabel);

    // The editor owns the filter; typed and pasted text both pass through it.
    pinEditor.setPasswordCharacter (bullet);
    pinEditor.setInputFilter (new juce::TextEditor::LengthAndCharacterRestriction (pinLength, pinDigits), true);
    pinEditor.setJustification (juce::Justification::centred);
    pinEditor.setFont (juce::FontOptions (24.0f, juce::Font::plain));
    pinEditor.onReturnKey = [this] { attemptUnlock(); };
    addAndMakeVisible (pinEditor);

    unlockButton.onClick = [this] { attemptUnlock(); };
    addAndMakeVisible (unlockButton);

    if (onCancel)
    {
        cancelButton.onClick = [this]
        {
            // The action deletes this overlay, and with it onCancel and this
            // very lambda: run it from a copy and touch nothing afterwards.
            const auto cancel = onCancel;
            cancel();
        };

        addAndMakeVisible (cancelButton);
    }

    errorLabel.setText ({}, juce::dontSendNotification);
    errorLabel.setFont (juce::FontOptions (11.0f, juce::Font::plain));
    errorLabel.setJustificationType (juce::Justification::centred);
    errorLabel.setColour (juce::Label::textColourId, juce::Colours::tomato);
    addAndMakeVisible (errorLabel);

    focusPinFieldWhenShown();
}

PinLockOverlay::~PinLockOverlay() = default;

//==============================================================================
void PinLockOverlay::parentHierarchyChanged()
{
    focusPinFieldWhenShown();
}

void PinLockOverlay::visibilityChanged()
{
    focusPinFieldWhenShown();
}

void PinLockOverlay::timerCallback()
{
    focusPinFieldWhenShown();
}

void PinLockOverlay::focusPinFieldWhenShown()
{
    if (pinEditor.hasKeyboardFocus (false))
    {
        stopTimer();
        return;
    }

    if (isShowing())
    {
        // For about a second after it comes on the screen the window itself is
        // asked for the focus, as JUCE does when a window comes to the front; a
        // window manager may take that long to map it. After that the field
        // only takes the focus inside a window that has it, so that a window
        // the user left for another one does not pull the focus back.
        auto* peer = getPeer();

        if (peer != nullptr && (peer->isFocused() || windowFocusRequestsLeft > 0))
        {
            windowFocusRequestsLeft = juce::jmax (0, windowFocusRequestsLeft - 1);
            pinEditor.grabKeyboardFocus();

            if (pinEditor.hasKeyboardFocus (false))
            {
                stopTimer();
                return;
            }
        }
    }
    else
    {
        // Not on the screen (yet, or again): the window may be asked once it is.
        windowFocusRequestsLeft = 20;
    }

    // Until the host has put the window on the screen, or the window manager
    // has given it the focus, look again shortly.
    if (! isTimerRunning())
        startTimer (50);
}

//==============================================================================
void PinLockOverlay::paint (juce::Graphics& g)
{
    const auto origin = getBoxOrigin (*this);
    const juce::Rectangle<float> box ((float) origin.x, (float) origin.y, (float) boxWidth, (float) boxHeight);

    // Opaque, so that nothing of the locked note shows through.
    g.fillAll (backdropColour);

    g.setColour (boxColour);
    g.fillRoundedRectangle (box, boxCornerSize);

    g.setColour (boxOutlineColour);
    g.drawRoundedRectangle (box, boxCornerSize, boxOutlineThickness);
}

void PinLockOverlay::resized()
{
    const auto origin = getBoxOrigin (*this);
    const auto x0 = origin.x;
    const auto y0 = origin.y;

    titleLabel.setBounds (x0 + 24, y0 + 24, 252, 30);
    hintLabel.setBounds (x0 + 24, y0 + 60, 252, 18);
    pinEditor.setBounds (x0 + 70, y0 + 98, 160, 36);

    // Placed even when it is not shown: the Unlock button keeps its place either way.
    cancelButton.setBounds (x0 + 42, y0 + 148, 88, 32);
    unlockButton.setBounds (x0 + 138, y0 + 148, 120, 32);

    errorLabel.setBounds (x0 + 24, y0 + 192, 252, 20);
}

//==============================================================================
void PinLockOverlay::attemptUnlock()
{
    // Exact comparison: no trimming, padding or case folding.
    if (pinEditor.getText() == audioProcessor.getPinCode())
    {
        // Set first, so that the action already sees the process unlocked.
        KivJotlingAudioProcessor::privateUnlockedThisSession = true;

        // The action deletes this overlay together with onUnlocked: run it from
        // a copy and touch nothing of the overlay afterwards.
        const auto unlocked = onUnlocked;

        if (unlocked)
            unlocked();

        return;
    }

    errorLabel.setText ("Incorrect PIN", juce::dontSendNotification);
    pinEditor.clear();
}
