/*
 * Synthesizes a left mouse click inside a window embedded under a given X window. Each call opens
 * its own display connection, walks from the given window down to the deepest viewable child, and
 * sends it a press and a release with XSendEvent. DisplayHandle ties that connection's lifetime to
 * one scope, and a final XSync makes sure both events reach the server before the connection
 * closes. ignoreErrors changes Xlib's error handling for the whole process, not for a single
 * connection.
 */
#include "XClick.h"

#include <X11/Xlib.h>

namespace
{
    // Owns one display connection for the scope it lives in; display is null when no X server can
    // be reached, and the destructor closes only a connection that actually opened.
    struct DisplayHandle
    {
        DisplayHandle() : display (XOpenDisplay (nullptr)) {}
        ~DisplayHandle() { if (display != nullptr) XCloseDisplay (display); }

        Display* display;
    };

    // The first mapped child at each level, down to a window without children.
    Window findDeepestMappedWindow (Display* display, Window window)
    {
        // Each pass descends one level and stops when XQueryTree fails or when no child is
        // viewable, returning the window reached so far.
        for (;;)
        {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned int numChildren = 0;

            if (XQueryTree (display, window, &root, &parent, &children, &numChildren) == 0)
                return window;

            Window next = 0;

            // The `next == 0` test ends the scan at the first viewable child; IsViewable holds
            // only when the window's ancestors are mapped too.
            for (unsigned int i = 0; i < numChildren && next == 0; ++i)
            {
                XWindowAttributes attributes {};

                if (XGetWindowAttributes (display, children[i], &attributes) != 0 && attributes.map_state == IsViewable)
                    next = children[i];
            }

            // XQueryTree allocates the child list at every level, so it is freed before
            // descending.
            if (children != nullptr)
                XFree (children);

            if (next == 0)
                return window;

            window = next;
        }
    }

    void sendButton (Display* display, Window window, int type, int x, int y)
    {
        XEvent event {};
        event.xbutton.type = type;
        event.xbutton.display = display;
        event.xbutton.window = window;
        event.xbutton.root = DefaultRootWindow (display);
        event.xbutton.time = CurrentTime;
        event.xbutton.x = x;
        event.xbutton.y = y;
        event.xbutton.button = Button1;
        // The state field holds the buttons that were down before the event, so the release
        // carries Button1Mask and the press carries none.
        event.xbutton.state = (type == ButtonRelease) ? Button1Mask : 0;
        event.xbutton.same_screen = True;

        XSendEvent (display, window, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &event);
    }
}

namespace XClick
{
    void ignoreErrors()
    {
        // The handler applies to every connection in the process; returning 0 lets Xlib carry on
        // instead of exiting.
        XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    }

    bool hasDisplay()
    {
        DisplayHandle handle;
        return handle.display != nullptr;
    }

    bool clickInDeepestWindow (unsigned long topWindow, int x, int y)
    {
        DisplayHandle handle;

        if (handle.display == nullptr || topWindow == 0)
            return false;

        const auto target = findDeepestMappedWindow (handle.display, (Window) topWindow);

        // The walk did not leave the given window, so no viewable child exists to click.
        if (target == (Window) topWindow)
            return false;

        sendButton (handle.display, target, ButtonPress, x, y);
        sendButton (handle.display, target, ButtonRelease, x, y);
        // Flushes both events before the handle's destructor closes the connection.
        XSync (handle.display, False);
        return true;
    }
}
