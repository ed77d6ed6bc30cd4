#pragma once

#include "PluginProcessor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <sys/resource.h>

namespace TestHelpers
{
    /** Presses the mouse at a point of the component, as JUCE would deliver it. */
    inline void pressAt (juce::Component& component, int x, int y)
    {
        const juce::Point<float> position ((float) x, (float) y);
        const auto now = juce::Time::getCurrentTime();

        const juce::MouseEvent event (juce::Desktop::getInstance().getMainMouseSource(), position,
                                      juce::ModifierKeys(), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                      &component, &component, now, position, now, 1, false);
        component.mouseDown (event);
    }

    /** A file's bytes as they are on disk, in a memory block (empty when it cannot be read). */
    inline juce::MemoryBlock readWhole (const juce::File& file)
    {
        juce::MemoryBlock data;
        file.loadFileAsData (data);
        return data;
    }

    /** A file's bytes as they are on disk (empty when it cannot be read). */
    inline std::string readBytes (const juce::File& file)
    {
        juce::MemoryBlock data;
        file.loadFileAsData (data);
        return { static_cast<const char*> (data.getData()), data.getSize() };
    }

    /** Puts exact bytes in place (replaceWithData would delete the file for none). */
    inline void writeBytes (const juce::File& file, const std::string& bytes)
    {
        file.deleteFile();
        ASSERT_TRUE (file.create().wasOk());
        ASSERT_TRUE (file.appendData (bytes.data(), bytes.size()));
    }

    /** Sets (or, for nullptr, unsets) an environment variable for the scope;
        one that was unset before is unset again after it. */
    class ScopedEnvironmentVariable
    {
    public:
        ScopedEnvironmentVariable (const char* variableName, const char* value) : name (variableName)
        {
            if (const auto* old = std::getenv (name))
                oldValue = std::string (old);

            if (value != nullptr)
                setenv (name, value, 1);
            else
                unsetenv (name);
        }

        ~ScopedEnvironmentVariable()
        {
            if (oldValue.has_value())
                setenv (name, oldValue->c_str(), 1);
            else
                unsetenv (name);
        }

    private:
        const char* const name;
        std::optional<std::string> oldValue;
    };

    /** Lowers this process's file size limit for its lifetime, so that a write
        beyond it fails with an error (SIGXFSZ is ignored meanwhile) instead of
        ending the process: a full disk that needs no root and no mount. */
    class ScopedFileSizeLimit
    {
    public:
        explicit ScopedFileSizeLimit (rlim_t maxBytes)
        {
            getrlimit (RLIMIT_FSIZE, &saved);
            oldHandler = std::signal (SIGXFSZ, SIG_IGN);

            auto limited = saved;
            limited.rlim_cur = maxBytes;
            setrlimit (RLIMIT_FSIZE, &limited);
        }

        ~ScopedFileSizeLimit()
        {
            setrlimit (RLIMIT_FSIZE, &saved);
            std::signal (SIGXFSZ, oldHandler);
        }

    private:
        rlimit saved {};
        void (*oldHandler) (int) = nullptr;
    };

    /** The temporary home folder that the test program runs in. */
    juce::File getTestHome();

    /** The trash that JUCE's moveToTrash uses on Linux (HOME is the test home),
        emptied and made for the scope and removed after it. */
    struct ScopedTrash
    {
        ScopedTrash()   { root.deleteRecursively(); files.createDirectory(); }
        ~ScopedTrash()  { root.deleteRecursively(); }

        const juce::File root { getTestHome().getChildFile (".local/share/Trash") };
        const juce::File files { root.getChildFile ("files") };

        JUCE_DECLARE_NON_COPYABLE (ScopedTrash)
    };

    /** A fresh, empty folder below the test home, removed when this object goes. */
    struct ScopedTempFolder
    {
        ScopedTempFolder();
        ~ScopedTempFolder();

        juce::File folder;
    };

    /** The names of everything directly inside a folder, sorted; an image
        folder's picture record left out (the tests that need it read it). */
    juce::StringArray fileNamesIn (const juce::File& folder);

    /** Encodes a plain picture of one colour in the given file format. */
    juce::MemoryBlock encodeImage (juce::ImageFileFormat& format, juce::Colour colour, int width, int height);

    /** The folder "screenshots" beside the test program, where pictures of the
        window are kept so that they can be looked at after a run. */
    juce::File getScreenshotFolder();

    /** Saves a picture as a PNG file in the screenshot folder. */
    void saveScreenshot (const juce::Image& image, const juce::String& name);

    /** Runs the message loop for the given time, so that timers and async calls fire. */
    void pumpMessages (int milliseconds);

    /** Starts a helper process and waits until it has made the given file, its
        sign that it holds what the test needs held (a lock). Fails when it could
        not start, or ended or ran out of time first (then with its output, once
        it has ended). */
    inline ::testing::AssertionResult startAndWaitForFile (juce::ChildProcess& process, const juce::StringArray& command,
                                                           const juce::File& file, int timeoutMs)
    {
        if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return ::testing::AssertionFailure() << "could not start " << command[0];

        for (int waited = 0; waited < timeoutMs && ! file.exists() && process.isRunning(); waited += 10)
            juce::Thread::sleep (10);

        if (! file.exists())
            return ::testing::AssertionFailure() << (process.isRunning() ? juce::String ("still running")
                                                                          : process.readAllProcessOutput());

        return ::testing::AssertionSuccess();
    }

    /** How a function run in a child process ended. */
    struct ChildOutcome
    {
        bool exitedNormally = false;  // returned, and the child exited with 0
        bool hung = false;            // killed after the time limit
        int signal = 0;               // the signal that ended it, if one did
        std::string output;           // what the function returned
    };

    /** Runs the function in a forked child process, so that a crash or a hang
        fails the test that asked for it instead of the whole test program. */
    ChildOutcome runInChild (const std::function<std::string()>& function, int timeoutMs = 30000);
}
