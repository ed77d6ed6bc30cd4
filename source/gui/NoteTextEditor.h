#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

//==============================================================================
/** The text editor of a note's text block. It shows a caret only while it has
    the keyboard focus.

    JUCE's caret starts a blink timer the first time it is placed and keeps it
    running, focused or not; a long note of editors would then wake the message
    thread hundreds of times a second for carets that are never shown. This
    editor makes its caret when it gains the focus and drops it when it loses it,
    so only the focused editor blinks. What is drawn stays the same: an editor
    without the focus never shows its caret.
*/
class NoteTextEditor : public juce::TextEditor
{
public:
    NoteTextEditor();

    void focusGained (FocusChangeType cause) override;
    void focusLost (FocusChangeType cause) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NoteTextEditor)
};
