#include "SessionPathHelper.h"

namespace SessionPathHelper
{
    juce::StringArray getPlatformWindowDocumentPaths();
}

namespace
{
    std::function<juce::StringArray()>& windowDocumentPathSource()
    {
        static std::function<juce::StringArray()> source;
        return source;
    }

    bool isAbsolutePosixPath (const juce::String& path)
    {
        return path.startsWithChar ('/') && juce::File::isAbsolutePath (path);
    }

    // Turns a run of preferences bytes into a path to try, or an empty string.
    juce::String candidatePath (const juce::uint8* bytes, size_t start, size_t end)
    {
        juce::String candidate;
        candidate.preallocateBytes (end - start + 1);

        for (auto i = start; i < end; ++i)
            candidate += (juce::juce_wchar) bytes[i];

        if (candidate.containsChar (':'))
            return "/" + candidate.fromFirstOccurrenceOf (":", false, false).replace (":", "/");

        return candidate.startsWithChar ('/') ? candidate : juce::String();
    }
}

namespace SessionPathHelper
{
   #if ! JUCE_MAC
    juce::StringArray getPlatformWindowDocumentPaths()
    {
        return {};
    }
   #endif

    juce::StringArray getWindowDocumentPaths()
    {
        if (auto& source = windowDocumentPathSource())
            return source();

        return getPlatformWindowDocumentPaths();
    }

    void setWindowDocumentPathSource (std::function<juce::StringArray()> source)
    {
        windowDocumentPathSource() = std::move (source);
    }

    juce::File findSessionDocumentInWindows()
    {
        for (const auto& path : getWindowDocumentPaths())
        {
            if (! isAbsolutePosixPath (path))
                continue;

            const juce::File document (path);
            const auto extension = document.getFileExtension().substring (1).toLowerCase();

            if ((extension == "ptx" || extension == "pts") && document.existsAsFile())
                return document;
        }

        return {};
    }

    juce::File getHostPreferencesFile()
    {
        return juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                   .getChildFile ("Library/Preferences/Avid/Pro Tools/Pro Tools Prefs");
    }

    juce::File scanPreferencesForSessionDocument (const void* data, size_t numBytes)
    {
        if (data == nullptr || numBytes < 5)
            return {};

        const auto* bytes = static_cast<const juce::uint8*> (data);

        // Start of the path that ends at the current position: right after the
        // last control byte seen at positions 1 and up, else position 1. Kept up
        // to date while scanning, so that every candidate costs only its own length.
        size_t pathStart = 1;

        for (size_t i = 0; i + 5 <= numBytes; ++i)
        {
            if (i >= 2 && bytes[i - 1] < 0x20)
                pathStart = i;

            if (bytes[i] != '.' || bytes[i + 1] != 'p' || bytes[i + 2] != 't' || bytes[i + 3] != 'x')
                continue;

            const auto start = (i == 0) ? (size_t) 0 : pathStart;
            const auto path = candidatePath (bytes, start, i + 4);

            if (path.isNotEmpty() && juce::File (path).existsAsFile())
                return juce::File (path);
        }

        return {};
    }

    juce::File findSessionDocumentInPreferences()
    {
        const auto prefs = getHostPreferencesFile();

        if (! prefs.existsAsFile())
            return {};

        juce::MemoryBlock bytes;

        if (! prefs.loadFileAsData (bytes))
            return {};

        return scanPreferencesForSessionDocument (bytes.getData(), bytes.getSize());
    }
}

juce::File findHostSessionFolder()
{
    const auto fromWindows = SessionPathHelper::findSessionDocumentInWindows();

    if (fromWindows != juce::File())
    {
        const auto folder = fromWindows.getParentDirectory();

        if (folder.getFullPathName().isNotEmpty())
            return folder;
    }

    const auto fromPreferences = SessionPathHelper::findSessionDocumentInPreferences();

    if (fromPreferences != juce::File())
        return fromPreferences.getParentDirectory();

    return {};
}

juce::String findHostSessionName()
{
    const auto fromWindows = SessionPathHelper::findSessionDocumentInWindows();

    if (fromWindows != juce::File())
    {
        const auto name = fromWindows.getFileNameWithoutExtension();

        if (name.isNotEmpty())
            return name;
    }

    const auto fromPreferences = SessionPathHelper::findSessionDocumentInPreferences();

    if (fromPreferences != juce::File())
        return fromPreferences.getFileNameWithoutExtension();

    return {};
}
