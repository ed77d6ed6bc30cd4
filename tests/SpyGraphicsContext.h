/*
 * Wraps a JUCE software renderer so that a test can check both pixels and drawing calls. Every
 * override forwards to the inner renderer, which draws into the target image, and the fill and
 * shape overrides first append an Event to the public events list. The fill on each event is
 * tracked here: setFill replaces it, setOpacity alters it, and saveState/restoreState push and pop
 * it in step with the inner renderer's own state. Each event also takes the inner renderer's
 * current font at the time of the call. A test paints through this context, then reads events,
 * eventsOf or totalGlyphs.
 */
#pragma once

#include <juce_graphics/juce_graphics.h>

#include <vector>

namespace TestHelpers
{
    /** A graphics context that renders into an image like the software renderer
        and also records what was drawn with which fill. Pixel checks show what the
        user sees; the record shows the exact gradients, alphas and fonts behind it,
        which antialiased pixels can only approximate. */
    class SpyGraphicsContext : public juce::LowLevelGraphicsContext
    {
    public:
        enum class Kind
        {
            fillRect,
            fillPath,
            fillEllipse,
            drawEllipse,
            fillRoundedRectangle,
            drawRoundedRectangle,
            strokePath,
            drawImage,
            drawGlyphs
        };

        struct Event
        {
            Kind kind = Kind::fillRect;
            juce::FillType fill;           // with the opacity in force
            juce::Rectangle<float> area;   // where it applies
            // Set only for strokePath, drawEllipse and drawRoundedRectangle events; zero for the
            // rest.
            float lineThickness = 0.0f;
            // Set only for the two rounded-rectangle kinds.
            float cornerSize = 0.0f;
            // Set only for drawImage events; the identity transform otherwise.
            juce::AffineTransform transform;
            juce::Font font { juce::FontOptions{} };
            // Set only for drawGlyphs events, so it counts glyphs rather than characters.
            int numGlyphs = 0;
        };

        // The inner renderer draws into the target image, so the test reads pixels from that image
        // after painting.
        explicit SpyGraphicsContext (const juce::Image& target)
            : inner (target)
        {
        }

        // Appended in call order and never cleared here, so events from several paints accumulate.
        std::vector<Event> events;

        /** The events of one kind, in order. */
        std::vector<Event> eventsOf (Kind kind) const
        {
            // Events are copied into the result, so it stays valid while further drawing appends
            // to events.
            std::vector<Event> result;

            for (const auto& e : events)
                if (e.kind == kind)
                    result.push_back (e);

            return result;
        }

        // Only drawGlyphs events carry a nonzero count, so this is the glyph total over all text
        // runs: runs of 5 and 3 glyphs give 8.
        int totalGlyphs() const
        {
            int n = 0;

            for (const auto& e : events)
                n += e.numGlyphs;

            return n;
        }

        //==============================================================================
        bool isVectorDevice() const override                                      { return false; }
        void setOrigin (juce::Point<int> o) override                              { inner.setOrigin (o); }
        void addTransform (const juce::AffineTransform& t) override               { inner.addTransform (t); }
        float getPhysicalPixelScaleFactor() const override                        { return inner.getPhysicalPixelScaleFactor(); }
        bool clipToRectangle (const juce::Rectangle<int>& r) override             { return inner.clipToRectangle (r); }
        bool clipToRectangleList (const juce::RectangleList<int>& r) override     { return inner.clipToRectangleList (r); }
        void excludeClipRectangle (const juce::Rectangle<int>& r) override        { inner.excludeClipRectangle (r); }
        void clipToPath (const juce::Path& p, const juce::AffineTransform& t) override { inner.clipToPath (p, t); }
        void clipToImageAlpha (const juce::Image& i, const juce::AffineTransform& t) override { inner.clipToImageAlpha (i, t); }
        bool clipRegionIntersects (const juce::Rectangle<int>& r) override        { return inner.clipRegionIntersects (r); }
        juce::Rectangle<int> getClipBounds() const override                       { return inner.getClipBounds(); }
        bool isClipEmpty() const override                                         { return inner.isClipEmpty(); }

        void saveState() override
        {
            // The fill is saved alongside the inner state so that a setFill or setOpacity inside a
            // save/restore pair does not carry over into events recorded after it.
            fillStack.push_back (currentFill);
            inner.saveState();
        }

        void restoreState() override
        {
            // With no saved fill, the current fill stays as it is, and the inner renderer still
            // gets the restore.
            if (! fillStack.empty())
            {
                currentFill = fillStack.back();
                fillStack.pop_back();
            }

            inner.restoreState();
        }

        void beginTransparencyLayer (float opacity) override                      { inner.beginTransparencyLayer (opacity); }
        void endTransparencyLayer() override                                      { inner.endTransparencyLayer(); }

        void setFill (const juce::FillType& f) override
        {
            currentFill = f;
            inner.setFill (f);
        }

        void setOpacity (float o) override
        {
            // Applied to the tracked fill as well, so that recorded events carry the opacity in
            // force, as the inner renderer uses it.
            currentFill.setOpacity (o);
            inner.setOpacity (o);
        }

        void setInterpolationQuality (juce::Graphics::ResamplingQuality q) override { inner.setInterpolationQuality (q); }

        void fillRect (const juce::Rectangle<int>& r, bool replace) override
        {
            // The integer rectangle becomes a float area like the other overload's; the replace
            // flag is not recorded.
            record (Kind::fillRect, r.toFloat());
            inner.fillRect (r, replace);
        }

        void fillRect (const juce::Rectangle<float>& r) override
        {
            record (Kind::fillRect, r);
            inner.fillRect (r);
        }

        void fillRectList (const juce::RectangleList<float>& list) override
        {
            // One event per rectangle, all with the same fill: a list of three rectangles gives
            // three fillRect events.
            for (const auto& r : list)
                record (Kind::fillRect, r);

            inner.fillRectList (list);
        }

        void fillPath (const juce::Path& p, const juce::AffineTransform& t) override
        {
            // Only the transformed bounding box is kept, so the shape itself must be checked
            // through pixels.
            record (Kind::fillPath, p.getBounds().transformedBy (t));
            inner.fillPath (p, t);
        }

        void strokePath (const juce::Path& p, const juce::PathStrokeType& s, const juce::AffineTransform& t) override
        {
            auto& e = record (Kind::strokePath, p.getBounds().transformedBy (t));
            // The area is the path's bounds, not widened by the stroke thickness.
            e.lineThickness = s.getStrokeThickness();
            inner.strokePath (p, s, t);
        }

        void drawImage (const juce::Image& image, const juce::AffineTransform& t) override
        {
            // The image bounds mapped through the transform: a 10x10 image drawn with a
            // translation of (5, 5) gives the area (5, 5, 10, 10).
            auto& e = record (Kind::drawImage, image.getBounds().toFloat().transformedBy (t));
            e.transform = t;
            inner.drawImage (image, t);
        }

        void drawLine (const juce::Line<float>& line) override                    { inner.drawLine (line); }
        void setFont (const juce::Font& f) override                               { inner.setFont (f); }
        const juce::Font& getFont() override                                      { return inner.getFont(); }

        void drawGlyphs (juce::Span<const uint16_t> glyphs,
                         juce::Span<const juce::Point<float>> positions,
                         const juce::AffineTransform& t) override
        {
            // The area spans the glyph anchor positions only, not the glyph outlines, so a single
            // glyph gives an empty area at its position.
            const auto area = juce::Rectangle<float>::findAreaContainingPoints (positions.data(), (int) positions.size());

            auto& e = record (Kind::drawGlyphs, area.transformedBy (t));
            e.numGlyphs = (int) glyphs.size();
            inner.drawGlyphs (glyphs, positions, t);
        }

        void fillEllipse (const juce::Rectangle<float>& area) override
        {
            record (Kind::fillEllipse, area);
            inner.fillEllipse (area);
        }

        void drawEllipse (const juce::Rectangle<float>& area, float thickness) override
        {
            // The reference from record is used at once, before any later push_back could move the
            // stored event.
            record (Kind::drawEllipse, area).lineThickness = thickness;
            inner.drawEllipse (area, thickness);
        }

        void fillRoundedRectangle (const juce::Rectangle<float>& r, float cornerSize) override
        {
            record (Kind::fillRoundedRectangle, r).cornerSize = cornerSize;
            inner.fillRoundedRectangle (r, cornerSize);
        }

        void drawRoundedRectangle (const juce::Rectangle<float>& r, float cornerSize, float thickness) override
        {
            auto& e = record (Kind::drawRoundedRectangle, r);
            e.cornerSize = cornerSize;
            e.lineThickness = thickness;
            inner.drawRoundedRectangle (r, cornerSize, thickness);
        }

        uint64_t getFrameId() const override                                      { return inner.getFrameId(); }

    private:
        // Returns a reference into events so that callers can add kind-specific fields; it is only
        // valid until the next event is appended.
        Event& record (Kind kind, juce::Rectangle<float> area)
        {
            Event e;
            e.kind = kind;
            e.fill = currentFill;
            e.area = area;
            // The font comes from the inner renderer because setFont forwards without keeping a
            // copy here.
            e.font = inner.getFont();
            events.push_back (e);
            return events.back();
        }

        juce::LowLevelGraphicsSoftwareRenderer inner;
        juce::FillType currentFill;
        // Grows with each saveState and shrinks with each matching restoreState.
        std::vector<juce::FillType> fillStack;
    };
}
