#pragma once

#include <juce_core/juce_core.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

/** Points HOME at a new temporary folder with an empty Documents folder, so
    that a test or benchmark program never touches the real home, Documents or
    trash folders (JUCE finds all of them through HOME on Linux). Call it before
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
    return home;
}
