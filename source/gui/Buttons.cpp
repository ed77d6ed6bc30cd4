/*
 * Paints two kinds of JUCE button from the base Button's state plus the public fields their owners
 * set. GlowButton draws a disc in its colour, adding a radial glow and a white highlight spot
 * while lit (hovered or toggled on) and using brighter colours when on. IconButton lays a faint
 * white wash under hover or press and draws its picture inside a 4-pixel margin, dimmed according
 * to its state.
 */
#include "gui/Buttons.h"

//==============================================================================
GlowButton::GlowButton (const juce::String& labelToUse, juce::Colour colourToUse)
    : juce::Button (labelToUse),
      label (labelToUse),
      glowColour (colourToUse)
{
}

GlowButton::~GlowButton() = default;

void GlowButton::paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool)
{
    // A pressed button is also highlighted, so it paints exactly as a hovered one.
    const auto on = getToggleState();
    // A toggled-on button stays lit even when the mouse is elsewhere.
    const auto lit = shouldDrawButtonAsHighlighted || on;

    const auto w = (float) getWidth();
    const auto h = (float) getHeight();
    // Half the shorter side, centred, so the disc fits a button of any shape: a 40 x 30 button
    // gives r = 15 at (20, 15).
    const auto r = juce::jmin (w, h) * 0.5f;
    const juce::Point<float> c (w * 0.5f, h * 0.5f);

    if (lit)
    {
        // The glow spills past the body; the button's own bounds clip it.
        const auto glowRadius = r * 1.55f;
        // A radial fade from the centre to full transparency at glowRadius, stronger when on
        // (0x73) than when only hovered (0x2e).
        g.setGradientFill (juce::ColourGradient (glowColour.withAlpha ((juce::uint8) (on ? 0x73 : 0x2e)), c.x, c.y,
                                                 glowColour.withAlpha ((juce::uint8) 0), c.x + glowRadius, c.y,
                                                 true));
        g.fillEllipse (c.x - glowRadius, c.y - glowRadius, glowRadius * 2.0f, glowRadius * 2.0f);
    }

    // The body is 78% of r, leaving a ring around it where the glow shows: r = 15 gives a body
    // radius of 11.7.
    const auto rr = r * 0.78f;
    const auto top = on ? glowColour.brighter (0.25f)
                        : glowColour.darker (0.5f).withAlpha ((juce::uint8) 0x2e);
    const auto bottom = on ? glowColour.darker (0.55f)
                           : juce::Colours::black.withAlpha ((juce::uint8) 0x73);

    const juce::Rectangle<float> body (c.x - rr, c.y - rr, rr * 2.0f, rr * 2.0f);

    // A diagonal gradient from just above left of centre to below right, lighter at the top.
    g.setGradientFill (juce::ColourGradient (top, c.x - 0.25f * rr, c.y - 0.4f * rr,
                                             bottom, c.x + 0.25f * rr, c.y + 0.5f * rr,
                                             false));
    g.fillEllipse (body);

    // The rim is stronger when on.
    g.setColour (glowColour.withAlpha ((juce::uint8) (on ? 0xa6 : 0x33)));
    g.drawEllipse (body, 1.0f);

    if (lit)
    {
        // The gradient ends diagonally from the centre, so its radius is sqrt(2) * sr
        // and the spot's rim is still faintly lit.
        const auto sr = 0.28f * rr;
        // The spot sits up and to the left of the centre.
        const juce::Point<float> s (c.x - 0.28f * rr, c.y - 0.32f * rr);

        g.setGradientFill (juce::ColourGradient (juce::Colour (0xbfffffff), s.x, s.y,
                                                 juce::Colour (0x00ffffff), s.x + sr, s.y + sr,
                                                 true));
        g.fillEllipse (s.x - sr, s.y - sr, sr * 2.0f, sr * 2.0f);
    }

    // The label is full white when on and faint otherwise.
    g.setColour (on ? juce::Colours::white : juce::Colour (0x66ffffff));
    g.setFont (juce::FontOptions (11.0f, juce::Font::bold));
    g.drawText (label, getLocalBounds(), juce::Justification::centred, true);
}

//==============================================================================
IconButton::IconButton (const juce::String& name)
    : juce::Button (name)
{
}

IconButton::~IconButton() = default;

void IconButton::paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    if (shouldDrawButtonAsHighlighted || shouldDrawButtonAsDown)
        g.fillAll (juce::Colour (shouldDrawButtonAsDown ? 0x26ffffff : 0x14ffffff));

    // Pressed 0.65, hovered 1.0, idle 0.75; this applies to the icon drawn below.
    g.setOpacity (shouldDrawButtonAsDown ? 0.65f : (shouldDrawButtonAsHighlighted ? 1.0f : 0.75f));

    // Clamped to zero, so a button of 8 pixels or less gives an empty target rather than a
    // negative size.
    const juce::Rectangle<float> target (4.0f, 4.0f,
                                         (float) juce::jmax (0, getWidth() - 8),
                                         (float) juce::jmax (0, getHeight() - 8));

    // A button too small for its margins has no room for the icon at all.
    if (icon.isValid() && ! target.isEmpty())
        g.drawImage (icon, target, juce::RectanglePlacement::centred);
}
