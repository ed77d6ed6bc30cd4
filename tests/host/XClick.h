#pragma once

// Kept apart from JUCE's headers: X11's macros (None, Bool, Status, ...) clash with them.
namespace XClick
{
    /** True when an X display can be opened. */
    bool hasDisplay();

    /** Makes X errors harmless, as a host does. JUCE installs its quiet error
        handler only in an application of its own, and Xlib's default one ends
        the process: the host's and the plug-in's JUCE ask for window manager
        properties that a bare X server does not know. */
    void ignoreErrors();

    /** Sends a press and a release of the left mouse button, at a point in its
        own coordinates, to the deepest mapped window below the given one (a
        plug-in's window embedded in a host's); false when there is none. */
    bool clickInDeepestWindow (unsigned long topWindow, int x, int y);
}
