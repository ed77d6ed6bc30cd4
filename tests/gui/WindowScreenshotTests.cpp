/*
 * Screenshot tests for the plugin window. They render the editor in each mode at 600 x 480 into
 * PNGs, and check the picture frame, the shade of the lower-left corner, and which mode button
 * glows. They also put the editor on a real desktop, and run the built Standalone app under
 * xvfb-run. For that run, the screen is dumped with xwd, decoded by readXwd, and searched for the
 * window by its shared-mode background. The fixture writes a sample PNG into the session folder
 * for a picture block to name, and it clears the static unlock flag before and after each test.
 */
#include "gui/PinLockOverlay.h"
#include "gui/PluginEditor.h"
#include "TestHelpers.h"

#include <cstdlib>

// Pictures of the window, kept in the build folder (tests/screenshots) so that
// they can be looked at after a run.

namespace
{
    /** A picture with some structure, so that the screenshots show real scaling. */
    juce::Image makeSamplePicture()
    {
        // A 480 x 300 diagonal gradient with a translucent white circle, so that scaling shows in
        // the screenshots.
        juce::Image image (juce::Image::RGB, 480, 300, true);
        juce::Graphics g (image);
        g.setGradientFill (juce::ColourGradient (juce::Colour (0xff3060c0), 0.0f, 0.0f,
                                                 juce::Colour (0xffe0a040), 480.0f, 300.0f, false));
        g.fillAll();
        g.setColour (juce::Colours::white.withAlpha (0.8f));
        g.fillEllipse (180.0f, 70.0f, 120.0f, 120.0f);
        return image;
    }

    /** Dark, green-dominated pixels: the shared mode's background under its grain. */
    bool isSharedBackground (juce::Colour c)
    {
        // Green must beat red by 15 and blue by 8 and stay below 110. For example, the shared base
        // 0xff0d2b1a has red 13, green 43 and blue 26: 43 is at least 28 and at least 34, and is
        // below 110, so it passes.
        return c.getGreen() >= c.getRed() + 15 && c.getGreen() >= c.getBlue() + 8 && c.getGreen() < 110;
    }

    juce::Rectangle<int> boundsOfSharedBackground (const juce::Image& image)
    {
        // The same inclusive bounding scan over the whole image; if no pixel matches, right stays
        // -1 and the result is empty.
        int left = image.getWidth(), top = image.getHeight(), right = -1, bottom = -1;

        for (int y = 0; y < image.getHeight(); ++y)
        {
            for (int x = 0; x < image.getWidth(); ++x)
            {
                if (isSharedBackground (image.getPixelAt (x, y)))
                {
                    left = juce::jmin (left, x);
                    right = juce::jmax (right, x);
                    top = juce::jmin (top, y);
                    bottom = juce::jmax (bottom, y);
                }
            }
        }

        return right < 0 ? juce::Rectangle<int>() : juce::Rectangle<int> (left, top, right - left + 1, bottom - top + 1);
    }

    /** Reads a ZPixmap screen dump of 24 or 32 bits per pixel, as xwd writes it. */
    juce::Image readXwd (const juce::File& file)
    {
        juce::MemoryBlock data;

        // Files under 100 bytes are rejected before any header word is read; the highest word
        // read, index 19, ends at byte 80.
        if (! file.loadFileAsData (data) || data.getSize() < 100)
            return {};

        const auto* bytes = static_cast<const juce::uint8*> (data.getData());
        // field(i) is the i-th 32-bit big-endian word of the header.
        const auto field = [bytes] (int index) { return juce::ByteOrder::bigEndianInt (bytes + 4 * index); };

        const auto headerSize = field (0);
        const auto format = field (2);
        const auto width = (int) field (4);
        const auto height = (int) field (5);
        const auto byteOrder = field (7);
        const auto bitsPerPixel = field (11);
        const auto bytesPerLine = field (12);
        const juce::uint32 masks[] = { field (14), field (15), field (16) };
        const auto numColours = field (19);

        // The pixels follow the header and a colour map of 12 bytes per entry; with two entries,
        // they start 24 bytes after the header.
        const auto pixelStart = (size_t) headerSize + (size_t) numColours * 12;

        // Only formats with 24 or 32 bits per pixel and positive sizes pass, and only if every row
        // fits in the data.
        if (format != 2 || (bitsPerPixel != 32 && bitsPerPixel != 24) || width <= 0 || height <= 0
            || pixelStart + (size_t) bytesPerLine * (size_t) height > data.getSize())
            return {};

        // Shifts the masked bits down to the mask's lowest set bit. For example, mask 0x00ff0000
        // gives shift 16, so pixel 0x00123456 yields 0x12; a zero mask gives 0, which also keeps
        // the loop from running forever.
        const auto channel = [] (juce::uint32 pixel, juce::uint32 mask)
        {
            if (mask == 0)
                return (juce::uint8) 0;

            int shift = 0;

            while (((mask >> shift) & 1) == 0)
                ++shift;

            return (juce::uint8) ((pixel & mask) >> shift);
        };

        juce::Image image (juce::Image::RGB, width, height, false);
        // 3 or 4 bytes per pixel, since only 24 and 32 bits pass the check above.
        const auto bytesPerPixel = (int) bitsPerPixel / 8;

        for (int y = 0; y < height; ++y)
        {
            const auto* row = bytes + pixelStart + (size_t) y * bytesPerLine;

            for (int x = 0; x < width; ++x)
            {
                const auto* p = row + x * bytesPerPixel;
                juce::uint32 pixel = 0;

                // With byteOrder 0, the first byte is the lowest. The bytes 11 22 33 44 then give
                // 0x44332211; any other order gives 0x11223344.
                for (int i = 0; i < bytesPerPixel; ++i)
                    pixel |= (juce::uint32) p[i] << (byteOrder == 0 ? 8 * i : 8 * (bytesPerPixel - 1 - i));

                // The three masks are read in the order red, green, blue.
                image.setPixelAt (x, y, juce::Colour (channel (pixel, masks[0]), channel (pixel, masks[1]),
                                                      channel (pixel, masks[2])));
            }
        }

        return image;
    }

    juce::File findStandaloneApp()
    {
        // Two levels up from the test executable is the build folder. The configurations are tried
        // in order and the first app found wins; none found gives an empty File, and the test then
        // skips.
        const auto buildFolder = juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                                     .getParentDirectory()
                                     .getParentDirectory();

        for (const auto& config : { "RelWithDebInfo", "Release", "Debug", "MinSizeRel" })
        {
            const auto app = buildFolder.getChildFile ("KivJotling_artefacts").getChildFile (config)
                                 .getChildFile ("Standalone").getChildFile ("KivJotling");

            if (app.existsAsFile())
                return app;
        }

        return {};
    }

    struct ScreenshotFixture : public ::testing::Test
    {
        ScreenshotFixture()
        {
            KivJotlingAudioProcessor::privateUnlockedThisSession = false;
            processor.sessionFolder = temp.folder;
            processor.sessionFolderIsManual = true;

            // Written unencrypted into the picture folder, which the note's picture block names
            // relative to the session folder.
            auto picture = temp.folder.getChildFile ("Jotling Pic").getChildFile ("mixing desk.png");
            picture.getParentDirectory().createDirectory();
            juce::FileOutputStream out (picture);
            juce::PNGImageFormat().writeImageToStream (makeSamplePicture(), out);
        }

        ~ScreenshotFixture() override
        {
            KivJotlingAudioProcessor::privateUnlockedThisSession = false;
        }

        // Set again at the start of each case, so every window starts from the same three blocks:
        // text, picture, text.
        void setSampleNote()
        {
            processor.blocks = {
                NoteBlock { false, "Session notes\nVocals: comp take 3, verse 2 from take 5.\n"
                                   "Bass: check the low end against the kick before the bounce." },
                NoteBlock { true, "Jotling Pic/mixing desk.png" },
                NoteBlock { false, juce::String::fromUTF8 ("Mix notes: 2 dB less reverb on the snare \xe2\x80\x94 ask about the outro.") },
            };
        }

        TestHelpers::ScopedTempFolder temp;
        KivJotlingAudioProcessor processor;
    };
}

//==============================================================================
TEST_F (ScreenshotFixture, EachModeAt600By480)
{
    // The mode numbers match the order of the buttons below, which is shared, local, private; 7
    // names none of them.
    struct Case { int mode; bool unlocked; const char* name; juce::uint32 base; };

    const Case cases[] = {
        { 0, false, "editor-shared.png",           0xff0d2b1a },
        { 1, false, "editor-local.png",            0xff1a1a2e },
        { 2, true,  "editor-private-unlocked.png", 0xff2a0020 },
        { 2, false, "editor-private-locked.png",   0xff2a0020 },
        { 7, false, "editor-unknown-mode.png",     0xff555555 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        setSampleNote();
        processor.mode = (JotlingMode) c.mode;
        // Set before the window is built, so the new window sees it.
        KivJotlingAudioProcessor::privateUnlockedThisSession = c.unlocked;

        KivJotlingAudioProcessorEditor editor (processor);
        const auto shot = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
        TestHelpers::saveScreenshot (shot, c.name);

        // The header four times enlarged, pixel for pixel, to look at the buttons.
        const auto header = shot.getClippedImage ({ 0, 0, 600, 36 }).rescaled (2400, 144, juce::Graphics::lowResamplingQuality);
        TestHelpers::saveScreenshot (header, juce::String (c.name).replace (".png", "-header-x4.png"));

        EXPECT_EQ (shot.getWidth(), 600);
        EXPECT_EQ (shot.getHeight(), 480);

        // A locked note lies behind the PIN overlay, which has its own pictures.
        if (c.mode == JotlingMode::Private && ! c.unlocked)
        {
            ASSERT_NE (editor.pinOverlay, nullptr);
            EXPECT_EQ (editor.pinOverlay->getBounds(), editor.getLocalBounds());
            // The note checks below do not apply behind the overlay.
            continue;
        }

        // The loaded picture sits in its frame below the first text block.
        ASSERT_EQ (editor.blockEditor.noteView.blocks.size(), 3u);
        // Block bounds are in the note view's coordinates, so the 36-pixel header is added to
        // reach window coordinates.
        const auto frame = editor.blockEditor.noteView.blocks[1].bounds.translated (0, 36);
        EXPECT_EQ (frame, juce::Rectangle<int> (140, 36 + 10 + 83 + 8, 320, 130));

        const auto pictureShown = editor.blockEditor.noteView.blocks[1].image.isValid();
        EXPECT_TRUE (pictureShown);

        // A sampled pixel inside the frame must have red plus blue over 150.
        const auto inPicture = shot.getPixelAt (frame.getCentreX() - 40, frame.getCentreY());
        EXPECT_GT (inPicture.getBlue() + inPicture.getRed(), 150) << inPicture.toDisplayString (true);

        // The lower left corner, left of the signature, is the background's darkest part.
        const auto corner = shot.getPixelAt (3, 477);
        // The corner should be the mode's base colour darkened by 0.35, within 10 per channel.
        const auto edge = juce::Colour (c.base).darker (0.35f);
        EXPECT_NEAR (corner.getRed(), edge.getRed(), 10);
        EXPECT_NEAR (corner.getGreen(), edge.getGreen(), 10);
        EXPECT_NEAR (corner.getBlue(), edge.getBlue(), 10);

        // The button of the mode glows: its lower body is bright and opaque.
        const GlowButton* buttons[] = { &editor.sharedButton, &editor.localButton, &editor.privateButton };

        for (int i = 0; i < 3; ++i)
        {
            // A point 20 right of and 23 below each button's top-left corner. Only the button
            // whose index equals the mode passes 150 in summed brightness, so with mode 7 all
            // three stay dark.
            const auto body = buttons[i]->getBounds().getPosition() + juce::Point<int> (20, 23);
            const auto pixel = shot.getPixelAt (body.x, body.y);
            const auto brightness = pixel.getRed() + pixel.getGreen() + pixel.getBlue();

            if (i == c.mode)
            {
                EXPECT_GT (brightness, 150) << i;
            }
            else
            {
                EXPECT_LT (brightness, 150) << i;
            }
        }
    }
}

TEST_F (ScreenshotFixture, EditorOnTheDesktop)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "no X display";

    setSampleNote();
    processor.mode = JotlingMode::Shared;

    KivJotlingAudioProcessorEditor editor (processor);
    // Put on the desktop with no extra flags, then pumped so that the peer exists and has painted.
    editor.addToDesktop (0);
    editor.setVisible (true);
    TestHelpers::pumpMessages (300);

    ASSERT_NE (editor.getPeer(), nullptr);
    EXPECT_TRUE (editor.isShowing());
    EXPECT_EQ (editor.getPeer()->getBounds().getWidth(), 600);
    EXPECT_EQ (editor.getPeer()->getBounds().getHeight(), 480);

    const auto shot = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
    TestHelpers::saveScreenshot (shot, "editor-on-desktop.png");

    // The green background reaches all four edges, so the whole window shows it.
    EXPECT_EQ (boundsOfSharedBackground (shot), juce::Rectangle<int> (0, 0, 600, 480));

    editor.removeFromDesktop();
}

TEST (WindowScreenshot, StandaloneAppShowsTheWindow)
{
    const auto app = findStandaloneApp();
    const auto xvfbRun = juce::File ("/usr/bin/xvfb-run");

    // Skipped unless the app, xvfb-run and xwd are all installed.
    if (! app.existsAsFile() || ! xvfbRun.existsAsFile() || ! juce::File ("/usr/bin/xwd").existsAsFile())
        GTEST_SKIP() << "needs the Standalone app, xvfb-run and xwd";

    TestHelpers::ScopedTempFolder temp;
    const auto dump = temp.folder.getChildFile ("screen.xwd");

    // A display of its own, so that windows of other tests cannot cover the app.
    // The script waits for the window, gives it a moment to paint, dumps the
    // screen and ends the app it started.
    const auto script = juce::String ("\"$1\" >/dev/null 2>&1 & app=$!\n"
                                      "for i in $(seq 1 100); do\n"
                                      "  xwininfo -root -tree 2>/dev/null | grep -q '\"KivJotling\"' && break\n"
                                      "  sleep 0.2\n"
                                      "done\n"
                                      "sleep 1.5\n"
                                      "xwd -root -silent -out \"$2\"\n"
                                      "kill $app\n"
                                      "wait $app\n"
                                      "exit 0\n");

    juce::ChildProcess child;
    // -a picks a free display, and the screen depth of 24 matches what readXwd decodes. The sh
    // after the script becomes $0, so the app path is $1 and the dump path is $2.
    ASSERT_TRUE (child.start (juce::StringArray { xvfbRun.getFullPathName(), "-a", "-s", "-screen 0 1280x800x24",
                                                  "sh", "-c", script, "sh",
                                                  app.getFullPathName(), dump.getFullPathName() }));
    // Up to a minute, covering the script's wait of up to 20 seconds for the window plus the pause
    // before the dump.
    ASSERT_TRUE (child.waitForProcessToFinish (60000)) << child.readAllProcessOutput();

    const auto screen = readXwd (dump);
    // The child's output is printed if the dump could not be decoded.
    ASSERT_TRUE (screen.isValid()) << child.readAllProcessOutput();
    EXPECT_EQ (screen.getWidth(), 1280);
    EXPECT_EQ (screen.getHeight(), 800);

    TestHelpers::saveScreenshot (screen, "standalone.png");

    // The editor's shared-mode background covers a 600 x 480 area of the screen.
    const auto window = boundsOfSharedBackground (screen);
    EXPECT_EQ (window.getWidth(), 600) << window.toString();
    EXPECT_EQ (window.getHeight(), 480) << window.toString();

    // The crop is saved only when a window was found, since an empty rectangle would give an empty
    // image.
    if (! window.isEmpty())
        TestHelpers::saveScreenshot (screen.getClippedImage (window), "standalone-window.png");
}
