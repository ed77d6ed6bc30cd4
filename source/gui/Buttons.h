#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

//==============================================================================
/** The round mode button of the editor's header: a glass-like disc in its mode
    colour that glows while it is on or under the mouse. Clicking does not
    toggle it; the owner sets the toggle state from the note's mode. */
class GlowButton : public juce::Button
{
public:
    GlowButton (const juce::String& label, juce::Colour glowColour);
    ~GlowButton() override;

    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    juce::String label;
    juce::Colour glowColour;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GlowButton)
};

//==============================================================================
/** A button that shows a picture, scaled into its bounds less a 4-pixel margin,
    with a faint white fill while hovered or pressed. */
class IconButton : public juce::Button
{
public:
    explicit IconButton (const juce::String& name);
    ~IconButton() override;

    void paintButton (juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    /** Null until the owner assigns a picture; a null icon draws nothing. */
    juce::Image icon;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (IconButton)
};
