#include "TestHelpers.h"
#include "ImageUseRecord.h"
#include "TemporaryHome.h"

namespace
{
    juce::File testHome;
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

    juce::StringArray fileNamesIn (const juce::File& folder)
    {
        juce::StringArray names;

        for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
            if (f.getFileName() != ImageUseRecord::fileName)
                names.add (f.getFileName());

        names.sort (false);
        return names;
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
        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        result = RUN_ALL_TESTS();
    }

    testHome.deleteRecursively();
    return result;
}
