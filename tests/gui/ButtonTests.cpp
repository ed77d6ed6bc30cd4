/*
 * Checks the two header button types by painting them. GlowButton is checked through a recording
 * graphics context, whose ellipse fills, outlines and glyph runs are compared with expected
 * gradients, rectangles and colours, and through real ARGB images compared pixel by pixel.
 * IconButton is checked through pixel alphas and the single drawImage it records. The helpers
 * paintGlow, recordGlow and paintIcon each give the button an image of its own size and call
 * paintButton directly, so only the snapshot test puts a button inside a parent. A table-driven
 * suite covers each mode colour in its toggle, hover and press states, and the last tests check
 * the embedded gear image and how the settings button draws it.
 */
#include "gui/Buttons.h"
#include "SettingIcon.h"
#include "SpyGraphicsContext.h"
#include "TestHelpers.h"

#include <cmath>

namespace
{
    using Spy = TestHelpers::SpyGraphicsContext;
    using Kind = Spy::Kind;

    // Rasterises the button into a transparent image of its own size, for whole-image pixel
    // comparisons.
    juce::Image paintGlow (GlowButton& button, bool hovered, bool down)
    {
        juce::Image image (juce::Image::ARGB, button.getWidth(), button.getHeight(), true);
        juce::Graphics g (image);
        button.paintButton (g, hovered, down);
        return image;
    }

    // Paints through the spy instead of a real renderer; the inner scope ends the Graphics before
    // the recorded events are copied out.
    std::vector<Spy::Event> recordGlow (GlowButton& button, bool hovered, bool down)
    {
        juce::Image image (juce::Image::ARGB, button.getWidth(), button.getHeight(), true);
        Spy spy (image);

        {
            juce::Graphics g (spy);
            button.paintButton (g, hovered, down);
        }

        return spy.events;
    }

    bool imagesEqual (const juce::Image& a, const juce::Image& b)
    {
        // Bounds are compared first so the pixel loop never reads outside the smaller image.
        if (a.getBounds() != b.getBounds())
            return false;

        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;

        return true;
    }

    // Each edge gets 0.001 of slack because the expected values are float products such as 0.78 ×
    // 16.
    void expectRect (juce::Rectangle<float> actual, float x, float y, float w, float h)
    {
        EXPECT_NEAR (actual.getX(), x, 1.0e-3f);
        EXPECT_NEAR (actual.getY(), y, 1.0e-3f);
        EXPECT_NEAR (actual.getWidth(), w, 1.0e-3f);
        EXPECT_NEAR (actual.getHeight(), h, 1.0e-3f);
    }

    // ASSERT_TRUE returns from this helper on a solid fill, so the gradient is never dereferenced
    // then; colours must match exactly, points to 0.001.
    void expectGradient (const juce::FillType& fill, juce::Colour from, juce::Colour to,
                         juce::Point<float> p1, juce::Point<float> p2, bool radial)
    {
        ASSERT_TRUE (fill.isGradient());
        const auto& gradient = *fill.gradient;
        EXPECT_EQ (gradient.getNumColours(), 2);
        EXPECT_EQ (gradient.getColour (0).getARGB(), from.getARGB());
        EXPECT_EQ (gradient.getColour (1).getARGB(), to.getARGB());
        EXPECT_NEAR (gradient.point1.x, p1.x, 1.0e-3f);
        EXPECT_NEAR (gradient.point1.y, p1.y, 1.0e-3f);
        EXPECT_NEAR (gradient.point2.x, p2.x, 1.0e-3f);
        EXPECT_NEAR (gradient.point2.y, p2.y, 1.0e-3f);
        EXPECT_EQ (gradient.isRadial, radial);
    }

    //==============================================================================
    struct GlowCase
    {
        // Both the text given to the button and the start of the printed case name.
        const char* label;
        juce::uint32 glowColour;
        bool toggled, hovered, down;

        int glowAlpha;              // -1: no glow drawn
        // Expected ARGB of the body's linear gradient, upper-left stop first.
        juce::uint32 bodyTop, bodyBottom;
        // Alpha that the glow colour takes for the one-pixel outline.
        juce::uint8 outlineAlpha;
        // Whether the radial highlight spot is expected as the last ellipse fill.
        bool spot;
        // Expected ARGB of the letter glyphs.
        juce::uint32 letter;
    };

    // gtest uses this to print a parameter, so a failing case reads like "S off hovered down"
    // rather than raw bytes.
    void PrintTo (const GlowCase& c, std::ostream* os)
    {
        *os << c.label << (c.toggled ? " on" : " off") << (c.hovered ? " hovered" : "") << (c.down ? " down" : "");
    }

    class GlowButtonColours : public ::testing::TestWithParam<GlowCase> {};
}

TEST_P (GlowButtonColours, PaintsTheGradientsOutlineSpotAndLetterOfItsState)
{
    const auto& c = GetParam();

    GlowButton button (c.label, juce::Colour (c.glowColour));
    button.setBounds (0, 0, 32, 32);
    button.setToggleState (c.toggled, juce::dontSendNotification);

    const auto events = recordGlow (button, c.hovered, c.down);
    const auto glow = juce::Colour (c.glowColour);

    // r = 16, glow radius 24.8, body radius 12.48, spot radius 0.28 * 12.48.
    const juce::Point<float> centre (16.0f, 16.0f);
    const auto rr = 12.48f;
    const auto sr = 0.28f * rr;
    // Works out to about (12.51, 12.01), up and left of the centre; sr is about 3.494.
    const juce::Point<float> spotCentre (16.0f - 0.28f * rr, 16.0f - 0.32f * rr);

    std::vector<Spy::Event> ellipses;

    for (const auto& e : events)
        if (e.kind == Kind::fillEllipse)
            ellipses.push_back (e);

    // One fill for the body, plus one for the glow when glowAlpha is not −1 and one for the spot:
    // a toggled case gives 3, an untoggled idle case 1.
    const auto expectedFills = 1 + (c.glowAlpha >= 0 ? 1 : 0) + (c.spot ? 1 : 0);
    ASSERT_EQ ((int) ellipses.size(), expectedFills);

    // Fills are consumed in drawing order: glow, then body, then spot.
    size_t next = 0;

    if (c.glowAlpha >= 0)
    {
        const auto& e = ellipses[next++];
        // A radial glow from the centre to a point 24.8 to its right, fading to zero alpha.
        expectGradient (e.fill, glow.withAlpha ((juce::uint8) c.glowAlpha), glow.withAlpha ((juce::uint8) 0),
                        centre, { 16.0f + 24.8f, 16.0f }, true);
        // The glow box runs from −8.8 to 40.8, past the 32-pixel bounds on every side; only the
        // parent test checks the clipping.
        expectRect (e.area, 16.0f - 24.8f, 16.0f - 24.8f, 49.6f, 49.6f);
    }

    {
        const auto& e = ellipses[next++];
        // A linear gradient from (12.88, 11.01) to (19.12, 22.24), that is ±0.25 rr across and
        // −0.4 / +0.5 rr down.
        expectGradient (e.fill, juce::Colour (c.bodyTop), juce::Colour (c.bodyBottom),
                        { 16.0f - 0.25f * rr, 16.0f - 0.4f * rr }, { 16.0f + 0.25f * rr, 16.0f + 0.5f * rr }, false);
        expectRect (e.area, 16.0f - rr, 16.0f - rr, 2.0f * rr, 2.0f * rr);
    }

    if (c.spot)
    {
        const auto& e = ellipses[next++];
        // The spot fades from white at alpha 0xbf to transparent over one spot radius diagonally.
        expectGradient (e.fill, juce::Colour (0xbfffffff), juce::Colour (0x00ffffff),
                        spotCentre, { spotCentre.x + sr, spotCentre.y + sr }, true);
        expectRect (e.area, spotCentre.x - sr, spotCentre.y - sr, 2.0f * sr, 2.0f * sr);
    }

    std::vector<Spy::Event> outlines;

    for (const auto& e : events)
        if (e.kind == Kind::drawEllipse)
            outlines.push_back (e);

    ASSERT_EQ (outlines.size(), 1u);
    EXPECT_TRUE (outlines[0].fill.isColour());
    EXPECT_EQ (outlines[0].fill.colour.getARGB(), glow.withAlpha (c.outlineAlpha).getARGB());
    EXPECT_FLOAT_EQ (outlines[0].lineThickness, 1.0f);
    expectRect (outlines[0].area, 16.0f - rr, 16.0f - rr, 2.0f * rr, 2.0f * rr);

    // The outline lies between the body and the spot.
    size_t bodyIndex = 0, outlineIndex = 0, lastEllipse = 0;

    // bodyIndex ends at the last linear-gradient fill, which is the body because glow and spot are
    // radial; outlineIndex ends at the single drawEllipse.
    for (size_t i = 0; i < events.size(); ++i)
    {
        if (events[i].kind == Kind::drawEllipse)
            outlineIndex = i;

        if (events[i].kind == Kind::fillEllipse)
        {
            lastEllipse = i;

            if (events[i].fill.isGradient() && ! events[i].fill.gradient->isRadial)
                bodyIndex = i;
        }
    }

    EXPECT_LT (bodyIndex, outlineIndex);

    if (c.spot)
    {
        // The spot is the last ellipse fill, so it must come after the outline.
        EXPECT_GT (lastEllipse, outlineIndex);
    }

    const auto glyphs = [&]
    {
        std::vector<Spy::Event> result;

        for (const auto& e : events)
            if (e.kind == Kind::drawGlyphs)
                result.push_back (e);

        return result;
    }();

    ASSERT_FALSE (glyphs.empty());
    // The last glyph run is taken as the letter.
    EXPECT_EQ (glyphs.back().fill.colour.getARGB(), c.letter);
    EXPECT_FLOAT_EQ (glyphs.back().font.getHeight(), 11.0f);
    EXPECT_TRUE (glyphs.back().font.isBold());
}

// In these rows a toggled button has the same glow alpha, outline alpha and white letter whatever
// its colour. An untoggled one has a translucent body fading to translucent black and a dimmed
// letter, and gets glow and spot only when hovered.
INSTANTIATE_TEST_SUITE_P (ModeColours, GlowButtonColours, ::testing::Values (
    //         label glow         on     hover  down   glow  top          bottom       outl  spot   letter
    GlowCase { "S", 0xff22cc66, true,  false, false, 0x73, 0xff4ed684, 0xff158341, 0xa6, true,  0xffffffff },
    GlowCase { "S", 0xff22cc66, true,  true,  false, 0x73, 0xff4ed684, 0xff158341, 0xa6, true,  0xffffffff },
    GlowCase { "S", 0xff22cc66, false, false, false, -1,   0x2e168844, 0x73000000, 0x33, false, 0x66ffffff },
    GlowCase { "S", 0xff22cc66, false, true,  false, 0x2e, 0x2e168844, 0x73000000, 0x33, true,  0x66ffffff },
    GlowCase { "S", 0xff22cc66, false, true,  true,  0x2e, 0x2e168844, 0x73000000, 0x33, true,  0x66ffffff },
    GlowCase { "L", 0xff2277ff, true,  false, false, 0x73, 0xff4e92ff, 0xff154ca4, 0xa6, true,  0xffffffff },
    GlowCase { "L", 0xff2277ff, false, false, false, -1,   0x2e164faa, 0x73000000, 0x33, false, 0x66ffffff },
    GlowCase { "P", 0xffcc2266, true,  false, false, 0x73, 0xffd64e84, 0xff831541, 0xa6, true,  0xffffffff },
    GlowCase { "P", 0xffcc2266, false, true,  false, 0x2e, 0x2e881644, 0x73000000, 0x33, true,  0x66ffffff }));

TEST (GlowButton, KeepsItsLabelAndNameAndDoesNotToggleOnClick)
{
    GlowButton button ("S", juce::Colour (0xff22cc66));
    EXPECT_EQ (button.getName(), "S");
    EXPECT_EQ (button.label, "S");
    EXPECT_FALSE (button.getClickingTogglesState());

    // triggerClick posts its click asynchronously, so messages are pumped before the toggle state
    // is read.
    button.triggerClick();
    TestHelpers::pumpMessages (20);
    EXPECT_FALSE (button.getToggleState());
}

TEST (GlowButton, PressedPaintsExactlyAsHoveredAndStaysInsideItsBounds)
{
    for (const auto toggled : { false, true })
    {
        GlowButton button ("P", juce::Colour (0xffcc2266));
        button.setBounds (0, 0, 32, 32);
        button.setToggleState (toggled, juce::dontSendNotification);

        // Pressing adds nothing to hovering, toggled or not.
        EXPECT_TRUE (imagesEqual (paintGlow (button, true, true), paintGlow (button, true, false)));

        // Hovering changes an untoggled button only; a toggled one is lit anyway.
        EXPECT_EQ (imagesEqual (paintGlow (button, true, false), paintGlow (button, false, false)), toggled);
    }

    // In a parent, the glow (radius 24.8) is cut at the button's own edges.
    juce::Component parent;
    parent.setBounds (0, 0, 96, 96);
    GlowButton button ("S", juce::Colour (0xff22cc66));
    parent.addAndMakeVisible (button);
    // The button spans 32 to 64 in the parent; unclipped, its glow would reach from 23.2 to 72.8
    // around the centre 48.
    button.setBounds (32, 32, 32, 32);
    button.setToggleState (true, juce::dontSendNotification);

    // The snapshot includes children, so the button's own painting and clipping are what appear.
    const auto snapshot = parent.createComponentSnapshot (parent.getLocalBounds(), true, 1.0f);
    EXPECT_GT (snapshot.getPixelAt (33, 48).getAlpha(), 0);   // glow inside the button
    EXPECT_EQ (snapshot.getPixelAt (30, 48).getAlpha(), 0);   // ...but not beside it
    EXPECT_EQ (snapshot.getPixelAt (48, 30).getAlpha(), 0);
}

TEST (GlowButton, ToggledBodyShowsItsBrightAndDarkEnds)
{
    GlowButton button ("S", juce::Colour (0xff22cc66));
    button.setBounds (0, 0, 32, 32);
    button.setToggleState (true, juce::dontSendNotification);

    const auto image = paintGlow (button, false, false);

    // Just beyond the gradient's end point (19.1, 22.2) the body is its bottom colour, opaque.
    const auto bottom = image.getPixelAt (20, 23);
    // (20, 23) lies past the end point along the gradient, where it holds its end colour; a
    // tolerance of 2 allows for rasterising.
    EXPECT_EQ (bottom.getAlpha(), 0xff);
    EXPECT_NEAR (bottom.getRed(), 0x15, 2);
    EXPECT_NEAR (bottom.getGreen(), 0x83, 2);
    EXPECT_NEAR (bottom.getBlue(), 0x41, 2);

    // The lit spot makes the upper left brighter than the body's top colour alone.
    const auto spot = image.getPixelAt (12, 12);
    // Green is compared with the top colour's 0xd6.
    EXPECT_GT (spot.getGreen(), 0xd6);
}

TEST (GlowButton, UsesTheShorterSideAndCentresTheLabelOverTheWholeButton)
{
    GlowButton button ("L", juce::Colour (0xff2277ff));
    button.setBounds (0, 0, 40, 32);
    button.setToggleState (true, juce::dontSendNotification);

    const auto events = recordGlow (button, false, false);
    // With a 40 × 32 button the radius comes from the shorter side, 0.78 × 16, and the centre
    // moves to x = 20.
    const auto rr = 0.78f * 16.0f;

    std::vector<Spy::Event> fills;

    for (const auto& e : events)
        if (e.kind == Kind::fillEllipse)
            fills.push_back (e);

    ASSERT_EQ (fills.size(), 3u);
    // The glow box starts at 20 − 24.8 = −4.8 across and −8.8 down.
    expectRect (fills[0].area, 20.0f - 24.8f, 16.0f - 24.8f, 49.6f, 49.6f);
    expectRect (fills[1].area, 20.0f - rr, 16.0f - rr, 2.0f * rr, 2.0f * rr);

    juce::Rectangle<float> glyphArea;

    // Keeps the area of the last glyph run.
    for (const auto& e : events)
        if (e.kind == Kind::drawGlyphs)
            glyphArea = e.area;

    // The glyph's origin sits left of the centre by about half its advance.
    EXPECT_GT (glyphArea.getX(), 14.0f);
    EXPECT_LT (glyphArea.getX(), 20.0f);
}

TEST (GlowButton, ShortensALabelThatDoesNotFitWithAnEllipsis)
{
    // The test expects eight W's not to fit in 32 pixels, so some glyphs but fewer than eight must
    // be drawn.
    GlowButton button ("WWWWWWWW", juce::Colour (0xff22cc66));
    button.setBounds (0, 0, 32, 32);

    juce::Image image (juce::Image::ARGB, 32, 32, true);
    Spy spy (image);

    {
        juce::Graphics g (spy);
        button.paintButton (g, false, false);
    }

    EXPECT_GT (spy.totalGlyphs(), 0);
    EXPECT_LT (spy.totalGlyphs(), 8);
}

//==============================================================================
namespace
{
    // An opaque white square, so any alpha read inside the icon area comes from the icon's opacity
    // over the fill.
    juce::Image solidWhiteIcon (int size)
    {
        juce::Image icon (juce::Image::ARGB, size, size, false);
        icon.clear (icon.getBounds(), juce::Colours::white);
        return icon;
    }

    juce::Image paintIcon (IconButton& button, bool hovered, bool down)
    {
        juce::Image image (juce::Image::ARGB, button.getWidth(), button.getHeight(), true);
        juce::Graphics g (image);
        button.paintButton (g, hovered, down);
        return image;
    }

    struct IconCase
    {
        const char* name;
        bool hovered, down;
        int fillAlpha;     // alpha of the corner pixels, outside the icon
        int iconAlpha;     // alpha where the white icon covers the fill
    };
}

TEST (IconButton, FillAndIconOpacityFollowHoverAndPress)
{
    // Pressed: the icon at 0.65 over the 0x26 fill gives 0.65 + 0.35 * 0x26 / 255.
    const IconCase cases[] = {
        { "idle",             false, false, 0,    191 },
        { "hovered",          true,  false, 0x14, 255 },
        { "pressed",          false, true,  0x26, 179 },
        { "pressed, hovered", true,  true,  0x26, 179 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        IconButton button ("settings");
        button.setBounds (0, 0, 32, 32);
        button.icon = solidWhiteIcon (64);

        const auto image = paintIcon (button, c.hovered, c.down);

        // (1, 1) is a corner; (3, 16) and (28, 16) sit just outside the 24-pixel icon area that
        // starts at 4, so all three show the fill alone.
        EXPECT_EQ (image.getPixelAt (1, 1).getAlpha(), c.fillAlpha);
        EXPECT_EQ (image.getPixelAt (3, 16).getAlpha(), c.fillAlpha);
        EXPECT_EQ (image.getPixelAt (28, 16).getAlpha(), c.fillAlpha);
        // Points inside the icon area, with 2 of tolerance for scaling and blending.
        EXPECT_NEAR (image.getPixelAt (4, 4).getAlpha(), c.iconAlpha, 2);
        EXPECT_NEAR (image.getPixelAt (16, 16).getAlpha(), c.iconAlpha, 2);
        EXPECT_NEAR (image.getPixelAt (27, 27).getAlpha(), c.iconAlpha, 2);

        if (c.fillAlpha > 0)
        {
            // A visible fill is white, so its red channel is full.
            EXPECT_EQ (image.getPixelAt (1, 1).getRed(), 0xff);
        }
    }
}

TEST (IconButton, ScalesAndCentresTheIconInsideTheMargins)
{
    // x and y are the expected top left of the drawn image; scale is applied to the icon's own
    // size.
    struct Case { int w, h, iconW, iconH; float x, y, scale; };

    // Margins of 4 leave a 24 × 24 box in a 32 × 32 button. In 48 × 32 the box is 40 × 24, the
    // 64-pixel icon scales to 24 and centres at (48 − 24) / 2 = 12. The 8 × 4 icon scales 3× to 24
    // × 12 and centres at 4 + (24 − 12) / 2 = 10.
    const Case cases[] = {
        { 32, 32, 1024, 1024, 4.0f, 4.0f, 24.0f / 1024.0f },   // the settings icon
        { 48, 32, 64, 64,     12.0f, 4.0f, 24.0f / 64.0f },    // wider: centred horizontally
        { 32, 32, 8, 4,       4.0f, 10.0f, 3.0f },             // smaller: enlarged
    };

    for (const auto& c : cases)
    {
        IconButton button ("settings");
        button.setBounds (0, 0, c.w, c.h);
        // A transparent icon of the given size, since only the geometry of drawImage is checked.
        button.icon = juce::Image (juce::Image::ARGB, c.iconW, c.iconH, true);

        juce::Image image (juce::Image::ARGB, c.w, c.h, true);
        Spy spy (image);

        {
            juce::Graphics g (spy);
            button.paintButton (g, false, false);
        }

        const auto draws = spy.eventsOf (Kind::drawImage);
        ASSERT_EQ (draws.size(), 1u);
        expectRect (draws[0].area, c.x, c.y, (float) c.iconW * c.scale, (float) c.iconH * c.scale);
        // Idle draws the icon at 0.75 opacity.
        EXPECT_NEAR (draws[0].fill.getOpacity(), 0.75f, 0.005f);
    }
}

TEST (IconButton, NullIconOrTinyButtonPaintsOnlyTheFill)
{
    {
        // No icon is assigned, so only the fill can appear: 0x14 when hovered, nothing when idle.
        IconButton button ("settings");
        button.setBounds (0, 0, 32, 32);

        const auto hovered = paintIcon (button, true, false);
        EXPECT_EQ (hovered.getPixelAt (16, 16).getAlpha(), 0x14);

        const auto idle = paintIcon (button, false, false);
        EXPECT_EQ (idle.getPixelAt (16, 16).getAlpha(), 0);
    }

    // Buttons of 7 × 20 and 20 × 8 are expected to show the hovered fill at every pixel and no
    // icon.
    for (const auto& size : { juce::Point<int> (7, 20), juce::Point<int> (20, 8) })
    {
        IconButton button ("settings");
        button.setBounds (0, 0, size.x, size.y);
        button.icon = solidWhiteIcon (16);

        const auto image = paintIcon (button, true, false);

        for (int y = 0; y < size.y; ++y)
            for (int x = 0; x < size.x; ++x)
                ASSERT_EQ (image.getPixelAt (x, y).getAlpha(), 0x14) << x << ", " << y;
    }
}

//==============================================================================
TEST (SettingIcon, EmbedsTheCommittedPngWholeAndShowsAnEightToothedGear)
{
    // The PNG is read from a resources folder next to the directory named by
    // KIVJOTLING_TEST_SOURCE_DIR.
    const auto png = juce::File (KIVJOTLING_TEST_SOURCE_DIR).getSiblingFile ("resources").getChildFile ("SettingIcon.png");
    juce::MemoryBlock fileBytes;
    ASSERT_TRUE (png.loadFileAsData (fileBytes));

    // Size and bytes must both match, so the embedded array is the whole file.
    ASSERT_EQ ((size_t) SettingIcon::dataSize, fileBytes.getSize());
    EXPECT_EQ (std::memcmp (SettingIcon::data, fileBytes.getData(), fileBytes.getSize()), 0);

    const auto icon = juce::ImageCache::getFromMemory (SettingIcon::data, SettingIcon::dataSize);
    ASSERT_TRUE (icon.isValid());
    EXPECT_EQ (icon.getWidth(), 1024);
    EXPECT_EQ (icon.getHeight(), 1024);
    EXPECT_TRUE (icon.hasAlphaChannel());

    EXPECT_EQ (icon.getPixelAt (0, 0).getAlpha(), 0);
    EXPECT_EQ (icon.getPixelAt (1023, 1023).getAlpha(), 0);
    EXPECT_EQ (icon.getPixelAt (512, 512).getAlpha(), 0);   // the hole

    // A point 260 pixels above the centre falls in the gear body.
    const auto body = icon.getPixelAt (512, 512 - 260);
    EXPECT_EQ (body.getARGB(), 0xff3f3f3fu);

    // Walking round the circle through the teeth meets eight teeth.
    int teeth = 0;
    // Seeding with angle 0 means a tooth that straddles the start is counted once, when step 720
    // comes back round into it.
    bool wasInTooth = icon.getPixelAt (512 + 430, 512).getAlpha() > 128;

    for (int step = 1; step <= 720; ++step)
    {
        // 720 half-degree steps; at radius 430 each is about 3.75 pixels of arc.
        const auto angle = juce::MathConstants<double>::twoPi * step / 720.0;
        const auto x = juce::roundToInt (512.0 + 430.0 * std::cos (angle));
        const auto y = juce::roundToInt (512.0 + 430.0 * std::sin (angle));
        const auto inTooth = icon.getPixelAt (x, y).getAlpha() > 128;

        // Only rising edges into a tooth are counted.
        if (inTooth && ! wasInTooth)
            ++teeth;

        wasInTooth = inTooth;
    }

    EXPECT_EQ (teeth, 8);
}

TEST (SettingIcon, SettingsButtonDrawsTheGearAt24PixelsFrom4)
{
    IconButton button ("settings");
    button.setBounds (0, 0, 32, 32);
    // The 1024-pixel gear is scaled by 24/1024 into the box from (4, 4) to (28, 28).
    button.icon = juce::ImageCache::getFromMemory (SettingIcon::data, SettingIcon::dataSize);

    const auto image = paintIcon (button, false, false);

    // Gear ring at about 8 pixels from the centre, hole at the centre, margins empty.
    EXPECT_GT (image.getPixelAt (16, 8).getAlpha(), 150);
    EXPECT_LT (image.getPixelAt (16, 8).getAlpha(), 200);   // opacity 0.75
    EXPECT_EQ (image.getPixelAt (16, 16).getAlpha(), 0);

    // Rows and columns 2 and 29 lie in the 4-pixel margins, so they must stay transparent.
    for (int i = 0; i < 32; ++i)
    {
        EXPECT_EQ (image.getPixelAt (i, 2).getAlpha(), 0);
        EXPECT_EQ (image.getPixelAt (2, i).getAlpha(), 0);
        EXPECT_EQ (image.getPixelAt (i, 29).getAlpha(), 0);
        EXPECT_EQ (image.getPixelAt (29, i).getAlpha(), 0);
    }
}
