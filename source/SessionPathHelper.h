#pragma once

#include <juce_core/juce_core.h>

#include <functional>

/** Finds the host's session document: first among the host application's
    windows, then in the host's preferences file. */
juce::File findHostSessionFolder();
juce::String findHostSessionName();

namespace SessionPathHelper
{
    /** The session document shown in a host window, or an empty File. */
    juce::File findSessionDocumentInWindows();

    /** The first existing session document named in the host's preferences file. */
    juce::File findSessionDocumentInPreferences();

    /** The preferences scan over raw bytes; any byte is treated as one ISO 8859-1 character. */
    juce::File scanPreferencesForSessionDocument (const void* data, size_t numBytes);

    /** The host preferences file under the user's home folder. */
    juce::File getHostPreferencesFile();

    /** The represented document paths of the application's windows, in window order.
        macOS asks AppKit; other platforms have no host windows to ask. */
    juce::StringArray getWindowDocumentPaths();

    /** Replaces the platform's window list, so that the lookup's rules can be
        exercised where there are no host windows. Pass nullptr to restore it. */
    void setWindowDocumentPathSource (std::function<juce::StringArray()> source);
}
