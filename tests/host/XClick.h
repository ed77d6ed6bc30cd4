#pragma once

// Kept apart from JUCE's headers: X11's macros (None, Bool, Status, ...) clash with them.
namespace XClick
{
    /** True when an X display can be opened. */
    bool hasDisplay();

    /** Sends a press and a release of the left mouse button, at a point in its
        own coordinates, to the deepest mapped window below the given one (a
        plug-in's window embedded in a host's); false when there is none. */
    bool clickInDeepestWindow (unsigned long topWindow, int x, int y);
}
