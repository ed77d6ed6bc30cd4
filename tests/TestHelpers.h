#pragma once

#include "PluginProcessor.h"

#include <gtest/gtest.h>

namespace TestHelpers
{
    /** The temporary home folder that the test program runs in. */
    juce::File getTestHome();

    /** A fresh, empty folder below the test home, removed when this object goes. */
    struct ScopedTempFolder
    {
        ScopedTempFolder();
        ~ScopedTempFolder();

        juce::File folder;
    };

    /** Runs the message loop for the given time, so that timers and async calls fire. */
    void pumpMessages (int milliseconds);
}
