#pragma once

#include <juce_core/juce_core.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

/** Points HOME at a new temporary folder with an empty Documents folder, and
    XDG_RUNTIME_DIR at a private folder "runtime" inside it, so that a test or
    benchmark program never touches the real home, Documents, trash or lock
    folders (they are all found through these two on Linux). Call it before
    JUCE starts. Returns the folder, or an empty File when none could be made. */
inline juce::File useTemporaryHome (const char* programName)
{
    auto pattern = "/tmp/" + std::string (programName) + "-XXXXXX";

    if (mkdtemp (pattern.data()) == nullptr)
    {
        std::perror ("mkdtemp");
        return {};
    }

    setenv ("HOME", pattern.c_str(), 1);
    unsetenv ("XDG_CONFIG_HOME");
    unsetenv ("XDG_DATA_HOME");

    const juce::File home (juce::String (pattern.c_str()));
    home.getChildFile ("Documents").createDirectory();

    // The user's lock folder lives in the private runtime folder when there is
    // one: a test's own, never the real one that running plug-ins share.
    const auto runtime = home.getChildFile ("runtime");
    ::mkdir (runtime.getFullPathName().toRawUTF8(), 0700);
    ::chmod (runtime.getFullPathName().toRawUTF8(), 0700);
    setenv ("XDG_RUNTIME_DIR", runtime.getFullPathName().toRawUTF8(), 1);

    return home;
}
