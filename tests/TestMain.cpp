/*
 * Test support shared by the whole suite. main makes a temporary home folder, sets up JUCE and
 * runs every test, and the helpers depend on that folder being set first. The helpers make scratch
 * folders under it, list files, encode images, save screenshots and pump the message loop.
 * runInChild forks, runs a function in the child and hands its printed result back through a pipe,
 * killing the child if it runs past a time limit.
 */
#include "TestHelpers.h"
#include "pictures/ImageUseRecord.h"
#include "TemporaryHome.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    // Empty until main sets it, so nothing here may be used before main has run.
    juce::File testHome;
}

namespace TestHelpers
{
    juce::File getTestHome()
    {
        return testHome;
    }

    // Picks a name under tmp that no other folder uses yet, so a nested or a leftover folder never
    // clashes. createDirectory also makes the tmp parent when it is missing.
    ScopedTempFolder::ScopedTempFolder()
        : folder (testHome.getChildFile ("tmp").getNonexistentChildFile ("case", {}, false))
    {
        folder.createDirectory();
    }

    ScopedTempFolder::~ScopedTempFolder()
    {
        folder.deleteRecursively();
    }

    juce::StringArray fileNamesIn (const juce::File& folder)
    {
        juce::StringArray names;

        // Lists one level only and leaves out the picture-use record, so tests compare just the
        // files they made.
        for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
            if (f.getFileName() != ImageUseRecord::fileName)
                names.add (f.getFileName());

        // Case-sensitive sort, so the order is stable when compared with an expected array.
        names.sort (false);
        return names;
    }

    juce::MemoryBlock encodeImage (juce::ImageFileFormat& format, juce::Colour colour, int width, int height)
    {
        // The image starts cleared to black and is then filled with the wanted colour.
        juce::Image image (juce::Image::RGB, width, height, true);
        image.clear (image.getBounds(), colour);

        juce::MemoryOutputStream stream;
        format.writeImageToStream (image, stream);
        return stream.getMemoryBlock();
    }

    juce::File getScreenshotFolder()
    {
        auto folder = juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                          .getParentDirectory()
                          .getChildFile ("screenshots");
        folder.createDirectory();
        return folder;
    }

    void saveScreenshot (const juce::Image& image, const juce::String& name)
    {
        const auto file = getScreenshotFolder().getChildFile (name);
        // JUCE's FileOutputStream appends to an existing file, so an old screenshot is removed
        // first.
        file.deleteFile();

        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
    }

    void pumpMessages (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    ChildOutcome runInChild (const std::function<std::string()>& function, int timeoutMs)
    {
        ChildOutcome outcome;
        int pipeEnds[2];

        if (pipe (pipeEnds) != 0)
            return outcome;

        const auto child = fork();

        if (child < 0)
        {
            close (pipeEnds[0]);
            close (pipeEnds[1]);
            return outcome;
        }

        if (child == 0)
        {
            close (pipeEnds[0]);
            const auto result = function();

            // write may take only part of the buffer, so it loops until everything is sent or a
            // write fails.
            for (size_t done = 0; done < result.size();)
            {
                const auto written = write (pipeEnds[1], result.data() + done, result.size() - done);

                if (written <= 0)
                    break;

                done += (size_t) written;
            }

            // No destructors, no atexit handlers: they belong to the parent.
            _exit (0);
        }

        close (pipeEnds[1]);
        const auto start = juce::Time::getMillisecondCounter();

        for (;;)
        {
            // Unsigned subtraction still gives the right gap if the millisecond counter wraps.
            const auto elapsed = (int) (juce::Time::getMillisecondCounter() - start);

            if (elapsed >= timeoutMs)
            {
                outcome.hung = true;
                kill (child, SIGKILL);
                break;
            }

            pollfd request { pipeEnds[0], POLLIN, 0 };

            // A poll that times out or is interrupted goes back round, where the elapsed check
            // decides whether to give up.
            if (poll (&request, 1, timeoutMs - elapsed) <= 0)
                continue;

            char buffer[256];
            const auto numRead = read (pipeEnds[0], buffer, sizeof (buffer));

            // Zero means the child closed its end of the pipe, which is end of output. An error
            // also stops reading.
            if (numRead <= 0)
                break;

            outcome.output.append (buffer, (size_t) numRead);
        }

        close (pipeEnds[0]);

        int status = 0;
        // Reaps the child, including one just killed, and blocks until it has ended.
        waitpid (child, &status, 0);
        // A timed-out child never counts as normal, even though it was killed. signal holds the
        // signal number when the child was ended by one, otherwise 0.
        outcome.exitedNormally = ! outcome.hung && WIFEXITED (status) && WEXITSTATUS (status) == 0;
        outcome.signal = WIFSIGNALED (status) ? WTERMSIG (status) : 0;
        return outcome;
    }
}

int main (int argc, char** argv)
{
    testHome = useTemporaryHome ("kivjotling-tests");

    if (testHome == juce::File())
        return 1;

    // JUCE installs its X error handlers only in what it takes for a standalone
    // app, that is when createInstance is set. Without them, a window put on a
    // bare X server (no window manager) dies on the first harmless X error. The
    // function makes no application object; JUCE never calls it here.
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };

    ::testing::InitGoogleTest (&argc, argv);

    int result = 0;

    {
        // The scope shuts down JUCE's GUI support before the home folder is removed.
        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        result = RUN_ALL_TESTS();
    }

    testHome.deleteRecursively();
    return result;
}
