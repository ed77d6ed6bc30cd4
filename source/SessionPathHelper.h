#pragma once

#include <juce_core/juce_core.h>

#include <functional>

/** Finds the host's session document: first among the host application's
    windows, then in the host's preferences file. */
juce::File findHostSessionFolder();
juce::String findHostSessionName();

/** The folder and the name of the host's session document, from one lookup. */
struct HostSession
{
    /** The document's folder, or an empty File when no document was found. */
    juce::File folder;

    /** The document's name without extension, or empty. */
    juce::String name;
};

/** What findHostSessionFolder() and findHostSessionName() give, with the window
    lookup and the preferences scan each run at most once. */
HostSession findHostSession();

namespace SessionPathHelper
{
    /** The session document shown in a host window, or an empty File. */
    juce::File findSessionDocumentInWindows();

    /** The first existing session document named in the host's preferences file.

        The result of a scan is kept for the process: while the preferences file
        stays the same (path, size, modification time and file identity) and the
        document found still exists, the file is not read again. Safe to call on
        several threads at once.
    */
    juce::File findSessionDocumentInPreferences();

    /** The preferences scan over raw bytes; any byte is treated as one ISO 8859-1 character. */
    juce::File scanPreferencesForSessionDocument (const void* data, size_t numBytes);

    /** The host preferences file under the user's home folder (UserHome::get()),
        or an empty File without a home. */
    juce::File getHostPreferencesFile();

    /** How many times the preferences file has been read and scanned in this process. */
    int getNumPreferencesScans();

    /** Forgets the kept scan result, so that the next lookup reads the file again
        (for benchmarks that measure a first scan). */
    void forgetPreferencesScan();

    /** The represented document paths of the application's windows, in window order.
        macOS asks AppKit; other platforms have no host windows to ask. */
    juce::StringArray getWindowDocumentPaths();

    /** Replaces the platform's window list, so that the lookup's rules can be
        exercised where there are no host windows. Pass nullptr to restore it. */
    void setWindowDocumentPathSource (std::function<juce::StringArray()> source);
}
