#include "gui/NoteTextEditor.h"

NoteTextEditor::NoteTextEditor()
    : juce::TextEditor ({}, 0)
{
    setCaretVisible (false);
}

void NoteTextEditor::focusGained (FocusChangeType cause)
{
    // The caret is made here, so that the base class places it and starts its blink.
    setCaretVisible (true);
    juce::TextEditor::focusGained (cause);
}

void NoteTextEditor::focusLost (FocusChangeType cause)
{
    juce::TextEditor::focusLost (cause);
    setCaretVisible (false);
}
