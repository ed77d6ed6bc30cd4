#pragma once

#include "PluginProcessor.h"

#include <functional>

//==============================================================================
/** Covers the whole editor while a private note is locked: an opaque backdrop
    with a centred box holding the PIN field, an Unlock button, an optional
    Cancel button and an error line.

    Both actions delete this overlay from inside its own handlers, so nothing of
    it is used once an action has been called.
*/
class PinLockOverlay : public juce::Component,
                       private juce::Timer
{
public:
    /** onUnlocked runs after a correct PIN; onCancel, which may be empty, runs
        from the Cancel button, which is shown only when it is set. */
    PinLockOverlay (KivJotlingAudioProcessor& processor,
                    std::function<void()> onUnlocked,
                    std::function<void()> onCancel);
    ~PinLockOverlay() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void parentHierarchyChanged() override;
    void visibilityChanged() override;

    /** Compares the entry with the processor's PIN: unlocks the process and runs
        onUnlocked, or shows the error and empties the field. */
    void attemptUnlock();

    KivJotlingAudioProcessor& audioProcessor;
    std::function<void()> onUnlocked;
    std::function<void()> onCancel;

    juce::Label titleLabel;
    juce::Label hintLabel;
    juce::Label errorLabel;
    juce::TextEditor pinEditor;
    juce::TextButton unlockButton { "Unlock" };
    juce::TextButton cancelButton { "Cancel" };

private:
    void timerCallback() override;

    /** Gives the PIN field keyboard focus once the window is on the screen. A
        window that opens locked is built before the host puts it on the screen,
        and a focus request made before that is lost; this keeps trying until
        the field has had the focus once. */
    void focusPinFieldWhenShown();

    // How often the window itself may still be asked for the focus.
    int windowFocusRequestsLeft = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PinLockOverlay)
};
