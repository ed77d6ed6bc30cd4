#include "TestHelpers.h"

#include <cstdlib>
#include <unistd.h>

namespace
{
    juce::File testHome;

    // Points HOME at a private temporary folder before JUCE looks at it, so that
    // no test ever touches the real home, Documents or trash folders.
    void useTemporaryHome()
    {
        char pattern[] = "/tmp/kivjotling-tests-XXXXXX";
        const auto* created = mkdtemp (pattern);

        if (created == nullptr)
        {
            std::perror ("mkdtemp");
            std::exit (1);
        }

        setenv ("HOME", created, 1);
        unsetenv ("XDG_CONFIG_HOME");
        unsetenv ("XDG_DATA_HOME");
        testHome = juce::File (juce::String (created));
        testHome.getChildFile ("Documents").createDirectory();
    }
}

namespace TestHelpers
{
    juce::File getTestHome()
    {
        return testHome;
    }

    ScopedTempFolder::ScopedTempFolder()
        : folder (testHome.getChildFile ("tmp").getNonexistentChildFile ("case", {}, false))
    {
        folder.createDirectory();
    }

    ScopedTempFolder::~ScopedTempFolder()
    {
        folder.deleteRecursively();
    }

    juce::MemoryBlock encodeImage (juce::ImageFileFormat& format, juce::Colour colour, int width, int height)
    {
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
        file.deleteFile();

        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
    }

    void pumpMessages (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }
}

int main (int argc, char** argv)
{
    useTemporaryHome();

    // JUCE installs its X error handlers only in what it takes for a standalone
    // app, that is when createInstance is set. Without them, a window put on a
    // bare X server (no window manager) dies on the first harmless X error. The
    // function makes no application object; JUCE never calls it here.
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };

    ::testing::InitGoogleTest (&argc, argv);

    int result = 0;

    {
        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        result = RUN_ALL_TESTS();
    }

    testHome.deleteRecursively();
    return result;
}
