#include "gui/ImageFullOverlay.h"
#include "gui/PluginEditor.h"
#include "gui/SettingsPanel.h"
#include "TestHelpers.h"

#include <cstdlib>

namespace
{
    using Rect = juce::Rectangle<int>;

    const juce::Colour pictureColour (0xff2080e0);

    juce::Image makePicture (int width, int height, juce::Colour colour = pictureColour)
    {
        juce::Image image (juce::Image::RGB, width, height, true);
        image.clear (image.getBounds(), colour);
        return image;
    }

    juce::Image paintWindow (const juce::Image& picture, const juce::String& caption, int width, int height)
    {
        ImageFullOverlay window (picture, caption, [] {});
        window.setSize (width, height);

        juce::Image image (juce::Image::ARGB, width, height, true);
        juce::Graphics g (image);
        window.paint (g);
        return image;
    }

    /** The blue of the picture, its outline included; the backdrop and the texts are grey. */
    bool isPictureColour (juce::Colour c)
    {
        return c.getBlue() > c.getRed() + 100;
    }

    template <typename Predicate>
    Rect boundsOf (const juce::Image& image, Rect area, Predicate matches)
    {
        int left = area.getRight(), top = area.getBottom(), right = -1, bottom = -1;

        for (int y = area.getY(); y < area.getBottom(); ++y)
        {
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                if (matches (image.getPixelAt (x, y)))
                {
                    left = juce::jmin (left, x);
                    right = juce::jmax (right, x);
                    top = juce::jmin (top, y);
                    bottom = juce::jmax (bottom, y);
                }
            }
        }

        return right < 0 ? Rect() : Rect (left, top, right - left + 1, bottom - top + 1);
    }

    /** Text pixels: white at alpha 8C over the E0 backdrop is far lighter than the backdrop alone. */
    bool isTextPixel (juce::Colour c)
    {
        return c.getRed() > 40 && c.getRed() == c.getGreen() && c.getGreen() == c.getBlue();
    }

}

//==============================================================================
TEST (ImageFullOverlay, TheWindowIsAtMostNineTenthsOfTheDisplayAndAtLeast400By300)
{
    struct Case { int iw, ih; std::optional<Rect> userArea; juce::Point<int> size; };

    const Rect fullHd (0, 0, 1920, 1080);

    const Case cases[] = {
        { 200, 100, fullHd, { 400, 300 } },                       // scale 1, then the minimum
        { 1000, 800, fullHd, { 1000, 800 } },                     // fits: its own size
        { 4000, 3000, fullHd, { 1296, 972 } },                    // scale 0.324
        { 4000, 3000, Rect (0, 25, 1920, 1055), { 1265, 949 } },  // 949.5 truncated
        { 300, 1200, fullHd, { 400, 972 } },                      // 243 raised to 400
        { 4000, 3000, std::nullopt, { 1296, 972 } },              // no display: as 1920 x 1080
        { 1728, 972, fullHd, { 1728, 972 } },                     // exactly the maximum
        { 3000, 100, fullHd, { 1727, 300 } },                     // 3000 * 0.576f is just below 1728
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.iw) + " x " + juce::String (c.ih));
        EXPECT_EQ (ImageFullOverlay::getWindowSize (makePicture (c.iw, c.ih), c.userArea), c.size);
    }

    EXPECT_EQ (ImageFullOverlay::getWindowSize ({}, fullHd), juce::Point<int> (400, 300));
    EXPECT_EQ (ImageFullOverlay::getWindowSize ({}, std::nullopt), juce::Point<int> (400, 300));
}

TEST (ImageFullOverlay, PaintsTheFittedPictureWithItsOutlineBetweenTheTwoTexts)
{
    struct Case { int iw, ih, w, h; juce::Rectangle<float> fitted; };

    // The window sizes of the cases above, and where the picture goes in them.
    const Case cases[] = {
        { 200, 100, 400, 300, { 40.0f, 70.0f, 320.0f, 160.0f } },              // enlarged
        { 1000, 800, 1000, 800, { 50.0f, 40.0f, 900.0f, 720.0f } },
        { 4000, 3000, 1296, 972, { 53.333f, 40.0f, 1189.333f, 892.0f } },
        { 300, 1200, 400, 972, { 88.5f, 40.0f, 223.0f, 892.0f } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.iw) + " x " + juce::String (c.ih));

        const auto picture = makePicture (c.iw, c.ih);
        const auto fitted = ImageFullOverlay::getPictureBounds (picture, c.w, c.h);
        EXPECT_NEAR (fitted.getX(), c.fitted.getX(), 0.01f);
        EXPECT_NEAR (fitted.getY(), c.fitted.getY(), 0.01f);
        EXPECT_NEAR (fitted.getWidth(), c.fitted.getWidth(), 0.01f);
        EXPECT_NEAR (fitted.getHeight(), c.fitted.getHeight(), 0.01f);

        const auto image = paintWindow (picture, "photo.png", c.w, c.h);

        // The drawn picture covers the fitted rectangle, to the pixel.
        const auto drawn = boundsOf (image, image.getBounds(), isPictureColour);
        EXPECT_NEAR (drawn.getX(), c.fitted.getX(), 1.0f) << drawn.toString();
        EXPECT_NEAR (drawn.getY(), c.fitted.getY(), 1.0f) << drawn.toString();
        EXPECT_NEAR (drawn.getRight(), c.fitted.getRight(), 1.0f) << drawn.toString();
        EXPECT_NEAR (drawn.getBottom(), c.fitted.getBottom(), 1.0f) << drawn.toString();

        // Its edge carries the faint outline, lighter than its inside.
        const auto inside = image.getPixelAt ((int) c.fitted.getCentreX(), (int) c.fitted.getCentreY());
        const auto edge = image.getPixelAt ((int) c.fitted.getCentreX(), (int) c.fitted.getY());
        EXPECT_EQ (inside, pictureColour);
        EXPECT_GT (edge.getRed(), inside.getRed() + 10) << edge.toDisplayString (true);
        EXPECT_LT (edge.getRed(), inside.getRed() + 40) << edge.toDisplayString (true);

        // The backdrop: black at alpha E0.
        const auto backdrop = image.getPixelAt (5, c.h / 2);
        EXPECT_EQ (backdrop.getAlpha(), 0xe0);
        EXPECT_EQ (backdrop.getRed(), 0);

        // "tap to close" centred in the top 22 pixels, the caption in the bottom 28.
        const auto hint = boundsOf (image, { 0, 0, c.w, 40 }, isTextPixel);
        EXPECT_TRUE (Rect (0, 0, c.w, 22).contains (hint)) << hint.toString();
        EXPECT_NEAR (hint.getCentreX(), c.w / 2, 2) << hint.toString();
        EXPECT_GT (hint.getWidth(), 40);

        const auto caption = boundsOf (image, { 0, c.h - 40, c.w, 40 }, isTextPixel);
        EXPECT_TRUE (Rect (0, c.h - 28, c.w, 28).contains (caption)) << caption.toString();
        EXPECT_NEAR (caption.getCentreX(), c.w / 2, 2) << caption.toString();
        EXPECT_NEAR (caption.getCentreY(), c.h - 14, 2) << caption.toString();
    }
}

TEST (ImageFullOverlay, WithoutAPictureOnlyTheBackdropAndTheTextsAreDrawn)
{
    const auto image = paintWindow ({}, "missing.png", 400, 300);

    EXPECT_TRUE (boundsOf (image, { 0, 40, 400, 220 }, [] (juce::Colour c) { return c != juce::Colour (0xe0000000); })
                     .isEmpty());
    EXPECT_FALSE (boundsOf (image, { 0, 272, 400, 28 }, isTextPixel).isEmpty());
    EXPECT_FALSE (boundsOf (image, { 0, 0, 400, 22 }, isTextPixel).isEmpty());
}

//==============================================================================
namespace
{
    struct FullImageWindowTest : public ::testing::Test
    {
        void SetUp() override
        {
            if (std::getenv ("DISPLAY") == nullptr)
                GTEST_SKIP() << "no X display";

            processor.sessionFolder = temp.folder;
            processor.sessionFolderIsManual = true;
            processor.mode = JotlingMode::Local;
            editor = std::make_unique<KivJotlingAudioProcessorEditor> (processor);
        }

        /** A press of the given buttons in the window, delivered as the desktop delivers it. */
        static void press (ImageFullOverlay& window, juce::ModifierKeys buttons)
        {
            auto* peer = window.getPeer();
            ASSERT_NE (peer, nullptr);

            const juce::Point<float> where (30.0f, 30.0f);
            const auto now = juce::Time::currentTimeMillis();
            const auto mouse = juce::MouseInputSource::InputSourceType::mouse;

            // Every button up first: the last press ended in a window that is gone.
            peer->handleMouseEvent (mouse, where, juce::ModifierKeys(), juce::MouseInputSource::defaultPressure,
                                    juce::MouseInputSource::defaultOrientation, now);
            peer->handleMouseEvent (mouse, where, buttons, juce::MouseInputSource::defaultPressure,
                                    juce::MouseInputSource::defaultOrientation, now + 1);
        }

        TestHelpers::ScopedTempFolder temp;
        KivJotlingAudioProcessor processor;
        std::unique_ptr<KivJotlingAudioProcessorEditor> editor;
    };
}

TEST_F (FullImageWindowTest, OpensCentredOnTopInAWindowOfItsOwn)
{
    const auto picture = makePicture (4000, 3000);
    const auto peersBefore = juce::ComponentPeer::getNumPeers();

    // The route a click on a picture of the note takes.
    editor->blockEditor.onImageClicked (picture, "photo.png");

    auto* window = editor->imageOverlay.get();
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->image, picture);
    EXPECT_EQ (window->caption, "photo.png");

    ASSERT_TRUE (window->isOnDesktop());
    EXPECT_EQ (window->getParentComponent(), nullptr);
    EXPECT_EQ (juce::ComponentPeer::getNumPeers(), peersBefore + 1);
    // JUCE adds its own flag for a window that is not opaque.
    EXPECT_EQ (window->getPeer()->getStyleFlags() & ~juce::ComponentPeer::windowIsSemiTransparent, 0x102);
    EXPECT_TRUE (window->isAlwaysOnTop());
    EXPECT_TRUE (window->isVisible());
    EXPECT_FALSE (window->isOpaque());

    const auto userArea = ImageFullOverlay::getPrimaryUserArea();
    ASSERT_TRUE (userArea.has_value());
    const auto size = ImageFullOverlay::getWindowSize (picture, userArea);
    EXPECT_EQ (window->getWidth(), size.x);
    EXPECT_EQ (window->getHeight(), size.y);
    EXPECT_NEAR (window->getBounds().getCentreX(), userArea->getCentreX(), 1);
    EXPECT_NEAR (window->getBounds().getCentreY(), userArea->getCentreY(), 1);

    // Under a 1920 x 1080 screen, the numbers of the examples.
    if (*userArea == Rect (0, 0, 1920, 1080))
    {
        EXPECT_EQ (window->getBounds(), Rect (312, 54, 1296, 972));
    }

    TestHelpers::pumpMessages (100);
    TestHelpers::saveScreenshot (window->createComponentSnapshot (window->getLocalBounds(), true, 1.0f), "image-window-4000x3000.png");

    // A second click on a picture leaves the open window as it is.
    editor->blockEditor.onImageClicked (makePicture (200, 100, juce::Colours::red), "other.png");
    EXPECT_EQ (editor->imageOverlay.get(), window);
    EXPECT_EQ (window->image, picture);
    EXPECT_EQ (window->caption, "photo.png");
    EXPECT_EQ (juce::ComponentPeer::getNumPeers(), peersBefore + 1);
}

TEST_F (FullImageWindowTest, AnyButtonClosesItAndTheNextClickOpensANewOne)
{
    const auto peersBefore = juce::ComponentPeer::getNumPeers();

    const juce::ModifierKeys presses[] = { juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
                                           juce::ModifierKeys (juce::ModifierKeys::rightButtonModifier),
                                           juce::ModifierKeys (juce::ModifierKeys::middleButtonModifier) };

    for (const auto& buttons : presses)
    {
        SCOPED_TRACE (buttons.getRawFlags());

        editor->showImageFullOverlay (makePicture (200, 100), "small.png");
        ASSERT_NE (editor->imageOverlay, nullptr);
        TestHelpers::pumpMessages (30);

        // Keys do not close it.
        ASSERT_NE (editor->imageOverlay->getPeer(), nullptr);
        editor->imageOverlay->getPeer()->handleKeyPress (juce::KeyPress (juce::KeyPress::escapeKey));
        ASSERT_NE (editor->imageOverlay, nullptr);

        juce::Component::SafePointer<ImageFullOverlay> window (editor->imageOverlay.get());
        press (*editor->imageOverlay, buttons);

        EXPECT_EQ (editor->imageOverlay, nullptr);
        EXPECT_EQ (window.getComponent(), nullptr);
        EXPECT_EQ (juce::ComponentPeer::getNumPeers(), peersBefore);
        TestHelpers::pumpMessages (30);
    }
}

TEST_F (FullImageWindowTest, ClosingThePluginWindowClosesTheImageWindow)
{
    const auto peersBefore = juce::ComponentPeer::getNumPeers();

    editor->showImageFullOverlay (makePicture (1000, 800), "big.png");
    juce::Component::SafePointer<ImageFullOverlay> window (editor->imageOverlay.get());
    ASSERT_NE (window.getComponent(), nullptr);
    EXPECT_EQ (juce::ComponentPeer::getNumPeers(), peersBefore + 1);

    // Also while the other covers are shown.
    editor->showSettingsPanel();
    editor.reset();

    EXPECT_EQ (window.getComponent(), nullptr);
    EXPECT_EQ (juce::ComponentPeer::getNumPeers(), peersBefore);
}

TEST_F (FullImageWindowTest, ASmallPictureOnTheDesktopIsDrawnEnlargedInTheMinimumWindow)
{
    editor->showImageFullOverlay (makePicture (200, 100), "small.png");
    auto* window = editor->imageOverlay.get();
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getWidth(), 400);
    EXPECT_EQ (window->getHeight(), 300);

    TestHelpers::pumpMessages (100);
    const auto shot = window->createComponentSnapshot (window->getLocalBounds(), true, 1.0f);
    TestHelpers::saveScreenshot (shot, "image-window-200x100.png");

    EXPECT_EQ (boundsOf (shot, shot.getBounds(), isPictureColour), Rect (40, 70, 320, 160));
}

TEST_F (FullImageWindowTest, AfterAQuickClickClosedItThePluginWindowTakesClicksAgain)
{
    editor->addToDesktop (0);
    editor->setVisible (true);
    TestHelpers::pumpMessages (50);

    auto* editorPeer = editor->getPeer();
    ASSERT_NE (editorPeer, nullptr);

    const auto mouse = juce::MouseInputSource::InputSourceType::mouse;
    const auto& source = juce::Desktop::getInstance().getMainMouseSource();

    const auto send = [mouse] (juce::ComponentPeer& peer, juce::Point<float> where, juce::ModifierKeys buttons)
    {
        peer.handleMouseEvent (mouse, where, buttons, juce::MouseInputSource::defaultPressure,
                               juce::MouseInputSource::defaultOrientation, juce::Time::currentTimeMillis());
    };

    for (const auto flag : { juce::ModifierKeys::leftButtonModifier, juce::ModifierKeys::rightButtonModifier })
    {
        SCOPED_TRACE (flag);

        // The main mouse source is shared by the whole program, and under a heavy
        // load it was seen still taking a button as held here, left over from an
        // earlier click (another test's, or the previous round's settings click):
        // the press below would then be a drag. Each round starts released.
        if (source.isDragging())
            send (*editorPeer, { 1.0f, 1.0f }, juce::ModifierKeys());

        ASSERT_FALSE (source.isDragging());

        editor->showImageFullOverlay (makePicture (200, 100), "small.png");
        ASSERT_NE (editor->imageOverlay, nullptr);
        TestHelpers::pumpMessages (30);

        // The press closes the window. Its release, sent to that window before X
        // had taken it away (a quick click, a tap), never reaches JUCE.
        send (*editor->imageOverlay->getPeer(), { 30.0f, 30.0f }, juce::ModifierKeys (flag));
        ASSERT_EQ (editor->imageOverlay, nullptr);
        TestHelpers::pumpMessages (50);

        EXPECT_FALSE (source.isDragging());

        // The next click on the settings button is a click, not a drag.
        const auto centre = editor->settingsButton.getBounds().getCentre().toFloat();
        send (*editorPeer, centre, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier));
        send (*editorPeer, centre, juce::ModifierKeys());
        TestHelpers::pumpMessages (20);

        ASSERT_NE (editor->settingsPanel, nullptr);
        editor->settingsPanel->onClose();
    }

    editor->removeFromDesktop();
}
