/*
 * Drives the plug-in editor window against a real processor whose session folder is fixed to a
 * temporary folder. It covers construction, layout within the host's size limits, child order, the
 * seeded grain texture, the mode-coloured background and signature, the mode buttons and the
 * shared-mode rewrite countdown. It also covers note loading, the private PIN overlay, session
 * folder detection, orphaned-picture clean-up and the cached background. Tests open a window with
 * EditorFixture::open, which sets the mode before the editor is built, then read its public
 * members or paint it into a real image or through the spy context. The static unlock flag is
 * reset around each test because it outlives any one processor.
 */
#include "pictures/ImageUseRecord.h"
#include "gui/PinLockOverlay.h"
#include "gui/PluginEditor.h"
#include "gui/SettingsPanel.h"
#include "SpyGraphicsContext.h"
#include "TestHelpers.h"

namespace
{
    using Spy = TestHelpers::SpyGraphicsContext;

    /** A processor with a session folder of its own, chosen by hand so that the
        window does not look for the host's session. */
    struct EditorFixture : public ::testing::Test
    {
        EditorFixture()
        {
            // The flag is static and would carry over between tests, so it is cleared here and
            // again in the destructor.
            KivJotlingAudioProcessor::privateUnlockedThisSession = false;
            processor.sessionFolder = temp.folder;
            processor.sessionFolderIsManual = true;
        }

        ~EditorFixture() override
        {
            KivJotlingAudioProcessor::privateUnlockedThisSession = false;
        }

        // The mode is set before the editor is made, because the window reads it while being
        // built, for example to light the matching button and add the PIN overlay.
        std::unique_ptr<KivJotlingAudioProcessorEditor> open (JotlingMode mode)
        {
            processor.mode = mode;
            return std::make_unique<KivJotlingAudioProcessorEditor> (processor);
        }

        // Declared before processor, so the processor is destroyed first while its folder still
        // exists.
        TestHelpers::ScopedTempFolder temp;
        KivJotlingAudioProcessor processor;
    };

    // Calls only the editor's own paint, so no buttons or note cover the background.
    juce::Image paintBackground (KivJotlingAudioProcessorEditor& editor)
    {
        juce::Image image (juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true);
        juce::Graphics g (image);
        editor.paint (g);
        return image;
    }

    // Per-channel tolerance for gradient rounding, while alpha must be fully opaque.
    void expectColourNear (juce::Colour actual, juce::Colour expected, int tolerance)
    {
        EXPECT_NEAR (actual.getRed(), expected.getRed(), tolerance) << actual.toDisplayString (true);
        EXPECT_NEAR (actual.getGreen(), expected.getGreen(), tolerance) << actual.toDisplayString (true);
        EXPECT_NEAR (actual.getBlue(), expected.getBlue(), tolerance) << actual.toDisplayString (true);
        EXPECT_EQ (actual.getAlpha(), 0xff);
    }

    // Blocks without a text editor, such as pictures, are skipped, so a view without any text
    // editors passes both this and noTextIsReadOnly.
    bool allTextIsReadOnly (const NoteContentView& view)
    {
        for (const auto& block : view.blocks)
            if (block.editor != nullptr && ! block.editor->isReadOnly())
                return false;

        return true;
    }

    bool noTextIsReadOnly (const NoteContentView& view)
    {
        for (const auto& block : view.blocks)
            if (block.editor != nullptr && block.editor->isReadOnly())
                return false;

        return true;
    }
}

//==============================================================================
TEST_F (EditorFixture, CreateEditorBuildsTheWindowOnThisProcessor)
{
    // createEditor hands over ownership of a base-class pointer, which is cast down to reach the
    // window's members.
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    auto* window = dynamic_cast<KivJotlingAudioProcessorEditor*> (editor.get());

    ASSERT_NE (window, nullptr);
    EXPECT_EQ (&window->audioProcessor, &processor);
    EXPECT_EQ (window->getAudioProcessor(), &processor);
    EXPECT_EQ (window->getWidth(), 600);
    EXPECT_EQ (window->getHeight(), 480);

    EXPECT_EQ (window->sharedButton.label, "S");
    EXPECT_EQ (window->sharedButton.glowColour.getARGB(), 0xff22cc66u);
    EXPECT_EQ (window->localButton.label, "L");
    EXPECT_EQ (window->localButton.glowColour.getARGB(), 0xff2277ffu);
    EXPECT_EQ (window->privateButton.label, "P");
    EXPECT_EQ (window->privateButton.glowColour.getARGB(), 0xffcc2266u);
    EXPECT_EQ (window->settingsButton.getName(), "settings");
    EXPECT_EQ (window->settingsButton.icon.getWidth(), 1024);
    EXPECT_EQ (window->settingsButton.icon.getHeight(), 1024);

    // No overlay or settings panel exists until something opens one.
    EXPECT_EQ (window->imageOverlay, nullptr);
    EXPECT_EQ (window->settingsPanel, nullptr);
}

TEST_F (EditorFixture, LaysOutTheHeaderAndTheNoteAtEverySizeTheHostAllows)
{
    auto editor = open (JotlingMode::Local);

    // The note view fills the area below the 36-pixel header: 480 − 36 = 444.
    EXPECT_EQ (editor->blockEditor.noteView.getBounds(), juce::Rectangle<int> (0, 0, 600, 444));
    EXPECT_TRUE (editor->isResizable());
    auto* constrainer = editor->getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    EXPECT_EQ (constrainer->getMinimumWidth(), 400);
    EXPECT_EQ (constrainer->getMinimumHeight(), 320);
    EXPECT_EQ (constrainer->getMaximumWidth(), 1200);
    EXPECT_EQ (constrainer->getMaximumHeight(), 900);

    // The default size, both limits, and one pixel above the minimum.
    for (const auto size : { juce::Point<int> (600, 480), juce::Point<int> (400, 320), juce::Point<int> (1200, 900),
                             juce::Point<int> (401, 321) })
    {
        SCOPED_TRACE (size.toString());
        editor->setSize (size.x, size.y);

        // Mode buttons step 42 pixels from x = 6 (6, 48, 90); the settings button keeps 6 pixels
        // at the right, 600 − 38 = 562 at the default size.
        EXPECT_EQ (editor->sharedButton.getBounds(), juce::Rectangle<int> (6, 2, 32, 32));
        EXPECT_EQ (editor->localButton.getBounds(), juce::Rectangle<int> (48, 2, 32, 32));
        EXPECT_EQ (editor->privateButton.getBounds(), juce::Rectangle<int> (90, 2, 32, 32));
        EXPECT_EQ (editor->settingsButton.getBounds(), juce::Rectangle<int> (size.x - 38, 2, 32, 32));
        EXPECT_EQ (editor->blockEditor.getBounds(), juce::Rectangle<int> (0, 36, size.x, size.y - 36));
        EXPECT_EQ (editor->blockEditor.viewport.getBounds(), juce::Rectangle<int> (0, 0, size.x, size.y - 36));
    }

    // Squeezed below its limits (only code can do that), nothing gets a negative size.
    editor->setSize (60, 20);
    EXPECT_GE (editor->settingsButton.getWidth(), 0);
    // 20 − 36 would be negative, so the note area ends up with zero height.
    EXPECT_EQ (editor->blockEditor.getHeight(), 0);
}

TEST_F (EditorFixture, TheChildrenAreAddedInOrderAndAllVisible)
{
    auto editor = open (JotlingMode::Local);

    std::vector<juce::Component*> own;

    // Other children, such as overlays, are filtered out; the remaining order is the order in
    // which they were added.
    for (auto* child : editor->getChildren())
        if (child == &editor->sharedButton || child == &editor->localButton || child == &editor->privateButton
            || child == &editor->settingsButton || child == &editor->blockEditor)
            own.push_back (child);

    const std::vector<juce::Component*> expected { &editor->sharedButton, &editor->localButton, &editor->privateButton,
                                                   &editor->settingsButton, &editor->blockEditor };
    EXPECT_EQ (own, expected);

    for (auto* child : expected)
        EXPECT_TRUE (child->isVisible());
}

TEST_F (EditorFixture, TheNoiseTextureIsTheSameSeededDrawInEveryWindow)
{
    auto editor = open (JotlingMode::Local);
    const auto& noise = editor->noiseTexture;

    ASSERT_TRUE (noise.isValid());
    EXPECT_EQ (noise.getFormat(), juce::Image::ARGB);
    EXPECT_EQ (noise.getWidth(), 128);
    EXPECT_EQ (noise.getHeight(), 128);

    // The same seed with one nextInt (256) per pixel in row-major order: pixel (x, y) takes draw y
    // × 128 + x, so (0, 1) is draw 128.
    juce::Random random (12345);
    std::vector<int> draws;

    for (int i = 0; i < 128 * 128; ++i)
        draws.push_back (random.nextInt (256));

    const auto grey = [] (int v) { return juce::Colour ((juce::uint8) v, (juce::uint8) v, (juce::uint8) v, (juce::uint8) 0xff); };

    EXPECT_EQ (noise.getPixelAt (0, 0), grey (draws[0]));
    EXPECT_EQ (noise.getPixelAt (127, 0), grey (draws[127]));
    EXPECT_EQ (noise.getPixelAt (0, 1), grey (draws[128]));

    int mismatches = 0;

    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            if (noise.getPixelAt (x, y) != grey (draws[(size_t) (y * 128 + x)]))
                ++mismatches;

    EXPECT_EQ (mismatches, 0);

    // A second window in another mode, sampled every 13th column and 17th row, must match the
    // first.
    auto second = open (JotlingMode::Shared);

    for (int y = 0; y < 128; y += 17)
        for (int x = 0; x < 128; x += 13)
            ASSERT_EQ (second->noiseTexture.getPixelAt (x, y), noise.getPixelAt (x, y));
}

//==============================================================================
namespace
{
    struct BackgroundCase
    {
        // An int, so that values outside the enum can be cast in.
        int mode;
        juce::uint32 base;
    };
}

TEST_F (EditorFixture, BackgroundIsARadialGradientInTheModeColour)
{
    // Modes 0 to 2 and the out-of-range 7, each with the base colour expected for it.
    const BackgroundCase cases[] = {
        { 0, 0xff0d2b1a },
        { 1, 0xff1a1a2e },
        { 2, 0xff2a0020 },
        { 7, 0xff555555 },
    };

    // Unlocked so that the private window opens without its PIN overlay.
    KivJotlingAudioProcessor::privateUnlockedThisSession = true;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.mode);

        auto editor = open ((JotlingMode) c.mode);
        const juce::Colour base (c.base);
        // Both gradient ends derive from the base: brighter (0.12) at the centre, darker (0.35) at
        // the corners.
        const auto centre = base.brighter (0.12f);
        const auto edge = base.darker (0.35f);

        // The gradient alone, without the grain.
        const auto noise = editor->noiseTexture;
        // With the texture emptied the paint shows the gradient alone; the original is restored at
        // the end of each case.
        editor->noiseTexture = {};
        const auto plain = paintBackground (*editor);

        expectColourNear (plain.getPixelAt (300, 240), centre, 1);

        for (const auto corner : { juce::Point<int> (0, 0), juce::Point<int> (599, 0),
                                   juce::Point<int> (0, 479), juce::Point<int> (599, 479) })
            expectColourNear (plain.getPixelAt (corner.x, corner.y), edge, 1);

        // Exactly these colours and points, under the grain and the signature.
        juce::Image image (juce::Image::ARGB, 600, 480, true);
        Spy spy (image);

        {
            juce::Graphics g (spy);
            editor->paint (g);
        }

        // fills[0] is a flat edge-coloured fill under everything, and fills[1] is the radial
        // gradient from the centre (300, 240) to the corner, which sets its radius.
        const auto fills = spy.eventsOf (Spy::Kind::fillRect);
        ASSERT_GE (fills.size(), 2u);
        EXPECT_EQ (fills[0].fill.colour.getARGB(), edge.getARGB());
        ASSERT_TRUE (fills[1].fill.isGradient());
        const auto& gradient = *fills[1].fill.gradient;
        EXPECT_TRUE (gradient.isRadial);
        EXPECT_EQ (gradient.getColour (0).getARGB(), centre.getARGB());
        EXPECT_EQ (gradient.getColour (1).getARGB(), edge.getARGB());
        EXPECT_EQ (gradient.point1, juce::Point<float> (300.0f, 240.0f));
        EXPECT_EQ (gradient.point2, juce::Point<float> (0.0f, 0.0f));
        EXPECT_EQ (fills[1].area, juce::Rectangle<float> (0, 0, 600, 480));

        editor->noiseTexture = noise;
    }
}

TEST_F (EditorFixture, GrainIsTiledUnscaledAtLowOpacity)
{
    auto editor = open (JotlingMode::Shared);

    const auto noise = editor->noiseTexture;
    editor->noiseTexture = {};
    const auto plain = paintBackground (*editor);
    editor->noiseTexture = noise;
    const auto grainy = paintBackground (*editor);

    // Each pixel moves 5.5 % of the way towards the grey of its tile.
    for (const auto p : { juce::Point<int> (5, 50), juce::Point<int> (133, 50), juce::Point<int> (5, 178),
                          juce::Point<int> (599, 300), juce::Point<int> (300, 240) })
    {
        // Tiles are unscaled and start at 0, so pixel (x, y) reads the texture at (x mod 128, y
        // mod 128); (133, 50) reads (5, 50).
        const auto v = noise.getPixelAt (p.x % 128, p.y % 128).getRed();
        const auto before = plain.getPixelAt (p.x, p.y);
        const auto after = grainy.getPixelAt (p.x, p.y);

        // For example, a value of 40 before and a tile grey of 200 give 40 + 160 × 0.055 = 48.8;
        // the 1.01 tolerance allows one step of rounding.
        EXPECT_NEAR (after.getRed(), before.getRed() + (v - before.getRed()) * 0.055, 1.01) << p.toString();
        EXPECT_NEAR (after.getGreen(), before.getGreen() + (v - before.getGreen()) * 0.055, 1.01) << p.toString();
    }

    juce::Image image (juce::Image::ARGB, 600, 480, true);
    Spy spy (image);

    {
        juce::Graphics g (spy);
        editor->paint (g);
    }

    const auto tiles = spy.eventsOf (Spy::Kind::drawImage);
    ASSERT_EQ (tiles.size(), 20u);   // 5 columns (0 .. 512) by 4 rows (0 .. 384)

    // Tiles come row by row, and 5 × 4 of them cover 640 × 512, which is more than 600 × 480.
    for (size_t i = 0; i < tiles.size(); ++i)
    {
        const auto row = (int) i / 5, column = (int) i % 5;
        EXPECT_EQ (tiles[i].area, juce::Rectangle<float> ((float) column * 128.0f, (float) row * 128.0f, 128.0f, 128.0f));
        EXPECT_NEAR (tiles[i].fill.getOpacity(), 0.055f, 0.003f);
    }

    // The grain's opacity ends with it: the signature is drawn opaque.
    const auto glyphs = spy.eventsOf (Spy::Kind::drawGlyphs);
    ASSERT_EQ (glyphs.size(), 1u);
    // Nine glyphs, one per letter of the signature.
    EXPECT_EQ (glyphs[0].numGlyphs, 9);
    EXPECT_EQ (glyphs[0].fill.colour.getARGB(), 0xffb8952au);
    EXPECT_FLOAT_EQ (glyphs[0].font.getHeight(), 14.0f);
    EXPECT_FALSE (glyphs[0].font.isBold());

    // "kivarelle" stands at the bottom left of the box (8, 458, 120, 18).
    EXPECT_GE (glyphs[0].area.getX(), 8.0f);
    EXPECT_LT (glyphs[0].area.getX(), 10.0f);
    // The box top is the height minus 22, 480 − 22 = 458, and the baseline must fall inside its 18
    // pixels.
    EXPECT_GT (glyphs[0].area.getY(), 458.0f);   // the baseline
    EXPECT_LE (glyphs[0].area.getY(), 476.0f);
}

TEST_F (EditorFixture, SignatureMovesWithTheBottomEdge)
{
    auto editor = open (JotlingMode::Local);
    // At 400 × 320 the box moves up to y = 320 − 22 = 298, the range checked below.
    editor->setSize (400, 320);

    juce::Image image (juce::Image::ARGB, 400, 320, true);
    Spy spy (image);

    {
        juce::Graphics g (spy);
        editor->paint (g);
    }

    const auto glyphs = spy.eventsOf (Spy::Kind::drawGlyphs);
    ASSERT_EQ (glyphs.size(), 1u);
    EXPECT_GT (glyphs[0].area.getY(), 298.0f);
    EXPECT_LE (glyphs[0].area.getY(), 316.0f);

    // Gold text pixels in the box, none above it.
    int gold = 0;

    // Counts gold-looking pixels in the box (red above 120, blue below 90); more than 20 shows the
    // text was really rasterised there.
    for (int y = 298; y < 316; ++y)
        for (int x = 8; x < 128; ++x)
            if (image.getPixelAt (x, y).getRed() > 120 && image.getPixelAt (x, y).getBlue() < 90)
                ++gold;

    EXPECT_GT (gold, 20);
}

//==============================================================================
TEST_F (EditorFixture, ExactlyTheButtonOfTheModeIsOn)
{
    KivJotlingAudioProcessor::privateUnlockedThisSession = true;

    // The out-of-range modes 7 and −1 light no button and are kept as they were set.
    for (const auto mode : { 0, 1, 2, 7, -1 })
    {
        auto editor = open ((JotlingMode) mode);
        EXPECT_EQ (editor->sharedButton.getToggleState(), mode == 0) << mode;
        EXPECT_EQ (editor->localButton.getToggleState(), mode == 1) << mode;
        EXPECT_EQ (editor->privateButton.getToggleState(), mode == 2) << mode;
        EXPECT_EQ ((int) editor->audioProcessor.mode, mode);
    }
}

TEST_F (EditorFixture, OpeningInTheSharedModeSchedulesARewrite)
{
    {
        // Local and out-of-range modes neither set the flag nor start the countdown; mode 7 also
        // opens editable without an overlay.
        auto editor = open (JotlingMode::Local);
        EXPECT_FALSE (processor.syncPending);
        EXPECT_FALSE (processor.isShareSyncTimerRunning());
    }

    {
        auto editor = open ((JotlingMode) 7);
        EXPECT_FALSE (processor.syncPending);
        EXPECT_FALSE (processor.isShareSyncTimerRunning());
        EXPECT_EQ (editor->pinOverlay, nullptr);
        EXPECT_TRUE (noTextIsReadOnly (editor->blockEditor.noteView));
    }

    // The flag and timer live on the processor, which outlives the window.
    auto editor = open (JotlingMode::Shared);
    EXPECT_TRUE (processor.syncPending);
    EXPECT_TRUE (processor.isShareSyncTimerRunning());

    // Closing the window leaves the countdown running.
    editor.reset();
    EXPECT_TRUE (processor.syncPending);
    EXPECT_TRUE (processor.isShareSyncTimerRunning());
}

TEST_F (EditorFixture, ReopeningWithinTheCountdownPutsTheRewriteFurtherOff)
{
    // Timeline: open, wait 1 s, reopen, still pending 1.6 s later (2.6 s after the first), done 1
    // s after that. So the delay counts from the latest opening and lies between 1.6 and 2.6 s.
    open (JotlingMode::Shared).reset();
    TestHelpers::pumpMessages (1000);
    EXPECT_TRUE (processor.syncPending);

    open (JotlingMode::Shared).reset();
    TestHelpers::pumpMessages (1600);   // 2.6 s after the first opening, 1.6 s after the second
    EXPECT_TRUE (processor.syncPending);

    TestHelpers::pumpMessages (1000);
    EXPECT_FALSE (processor.syncPending);
    EXPECT_FALSE (processor.isShareSyncTimerRunning());
}

TEST_F (EditorFixture, EditsScheduleARewriteOnlyInTheSharedMode)
{
    for (const auto mode : { JotlingMode::Shared, JotlingMode::Local })
    {
        auto editor = open (mode);
        processor.removeShareSection();   // a clean start: no countdown running
        ASSERT_FALSE (processor.isShareSyncTimerRunning());

        auto& textEditor = *editor->blockEditor.noteView.blocks.back().editor;
        // Pumping 50 ms of messages lets the edit reach processor.blocks before it is checked.
        textEditor.insertTextAtCaret ("typed");
        TestHelpers::pumpMessages (50);

        EXPECT_EQ (processor.blocks.getLast().content, "typed");
        EXPECT_EQ (processor.syncPending, mode == JotlingMode::Shared);
        EXPECT_EQ (processor.isShareSyncTimerRunning(), mode == JotlingMode::Shared);

        // Cleared so the next mode starts with an empty note and no countdown.
        processor.removeShareSection();
        processor.blocks.clear();
    }
}

TEST_F (EditorFixture, TheWindowLoadsTheNoteWithoutWritingItBack)
{
    // One text block and one picture block; the view adds a trailing empty text block, giving
    // three, while the processor keeps its two.
    processor.blocks = { NoteBlock { false, "first" }, NoteBlock { true, "Jotling Pic/p.png" } };
    auto editor = open (JotlingMode::Local);

    const auto& view = editor->blockEditor.noteView;
    ASSERT_EQ (view.blocks.size(), 3u);
    EXPECT_EQ (view.blocks[0].editor->getText(), "first");
    EXPECT_TRUE (view.blocks[1].isImage);
    EXPECT_EQ (view.blocks[2].content, "");
    EXPECT_EQ (processor.blocks.size(), 2);
    EXPECT_EQ (view.getWidth(), 600);
    // The picture is 320 wide and centred in 600: (600 − 320) / 2 = 140.
    EXPECT_EQ (view.blocks[1].bounds, juce::Rectangle<int> (140, 78, 320, 130));

    // An edit that has not reached the processor is not copied when the window closes.
    view.blocks[0].editor->setText ("changed", false);
    editor.reset();

    EXPECT_EQ (processor.blocks.size(), 2);
    EXPECT_EQ (processor.blocks[0].content, "first");
    EXPECT_EQ (processor.mode, JotlingMode::Local);
}

//==============================================================================
TEST_F (EditorFixture, ALockedPrivateNoteIsReadOnlyBehindTheOverlay)
{
    processor.blocks = { NoteBlock { false, "secret" } };
    auto editor = open (JotlingMode::Private);

    // Locked: each text block is read-only and the view is not editable, and opening in Private
    // schedules no rewrite.
    EXPECT_TRUE (allTextIsReadOnly (editor->blockEditor.noteView));
    EXPECT_FALSE (editor->blockEditor.noteView.editable);
    EXPECT_FALSE (processor.syncPending);

    ASSERT_NE (editor->pinOverlay, nullptr);
    EXPECT_EQ (editor->pinOverlay->getBounds(), juce::Rectangle<int> (0, 0, 600, 480));
    EXPECT_TRUE (editor->pinOverlay->isVisible());
    EXPECT_EQ (editor->pinOverlay->getParentComponent(), editor.get());
    EXPECT_FALSE (editor->pinOverlay->onCancel);   // no way out but the PIN
    EXPECT_TRUE (editor->pinOverlay->onUnlocked);
    EXPECT_EQ (&editor->pinOverlay->audioProcessor, &processor);

    // It takes the clicks meant for the header and the note.
    editor->setVisible (true);
    // The window was made visible just above because getComponentAt finds nothing in a hidden
    // component; (16, 16) and (574, 16) are the first mode button and the settings button.
    EXPECT_EQ (editor->getComponentAt (16, 16), editor->pinOverlay.get());
    EXPECT_EQ (editor->getComponentAt (574, 16), editor->pinOverlay.get());
    EXPECT_EQ (editor->getComponentAt (300, 100), editor->pinOverlay.get());

    // The overlay follows the window's size.
    editor->setSize (800, 600);
    EXPECT_EQ (editor->pinOverlay->getBounds(), juce::Rectangle<int> (0, 0, 800, 600));

    // Closing the window while locked changes nothing; the next window is locked again.
    editor.reset();
    EXPECT_EQ (processor.mode, JotlingMode::Private);

    // The unlock flag was never set, so the new window gets an overlay again.
    editor = open (JotlingMode::Private);
    EXPECT_NE (editor->pinOverlay, nullptr);
}

TEST_F (EditorFixture, AnUnlockedPrivateNoteOpensEditableWithoutOverlay)
{
    processor.blocks = { NoteBlock { false, "secret" } };
    KivJotlingAudioProcessor::privateUnlockedThisSession = true;

    auto editor = open (JotlingMode::Private);

    EXPECT_EQ (editor->pinOverlay, nullptr);
    EXPECT_TRUE (noTextIsReadOnly (editor->blockEditor.noteView));
    EXPECT_FALSE (processor.syncPending);

    editor->setVisible (true);
    // (16, 16) lies inside the shared button's bounds (6, 2, 32, 32).
    EXPECT_EQ (editor->getComponentAt (16, 16), &editor->sharedButton);
}

//==============================================================================
TEST_F (EditorFixture, AFolderChosenByTheUserIsNotDetectedAgain)
{
    // A folder chosen by hand is kept even when it does not exist, and it is not created.
    const auto gone = temp.folder.getChildFile ("no longer there");
    processor.sessionFolder = gone;

    auto editor = open (JotlingMode::Local);
    EXPECT_EQ (processor.sessionFolder, gone);
    EXPECT_FALSE (gone.exists());
}

TEST_F (EditorFixture, WithoutAChosenFolderTheWindowLooksForTheSessionAgain)
{
    // Not manual: opening the window replaces the stale path with one it detects.
    processor.sessionFolderIsManual = false;
    processor.sessionFolder = temp.folder.getChildFile ("stale");

    auto editor = open (JotlingMode::Local);

    EXPECT_NE (processor.sessionFolder, temp.folder.getChildFile ("stale"));
    EXPECT_NE (processor.sessionFolder, juce::File());
}

TEST_F (EditorFixture, OpeningTheWindowClearsOrphanedPictures)
{
   #if ! JUCE_LINUX
    // GTEST_SKIP returns from the test, so nothing below runs on other platforms.
    GTEST_SKIP() << "the trash is only redirected into the test home on Linux";
   #endif

    // Orphans go to the trash, which on Linux lies in the (test) home folder.
    const TestHelpers::ScopedTrash trash;

    // Three files: used is recorded and referenced, orphan is recorded but unreferenced, and
    // unrecorded appears in no record.
    const auto folder = temp.folder.getChildFile ("Jotling Pic");
    folder.createDirectory();
    folder.getChildFile ("used.png").replaceWithText ("x");
    folder.getChildFile ("orphan.png").replaceWithText ("x");
    folder.getChildFile ("unrecorded.png").replaceWithText ("x");

    // A note used the orphan once: the picture record knows it, no note uses it now.
    ImageUseRecord::Record record;
    record.pictures = { "orphan.png", "used.png" };
    ASSERT_TRUE (ImageUseRecord::write (folder, record));

    processor.blocks = { NoteBlock { true, "Jotling Pic/used.png" } };
    auto editor = open (JotlingMode::Local);

    EXPECT_TRUE (folder.getChildFile ("used.png").existsAsFile());
    EXPECT_FALSE (folder.getChildFile ("orphan.png").existsAsFile());
    // A file not named in the record is left alone even though no note uses it.
    EXPECT_TRUE (folder.getChildFile ("unrecorded.png").existsAsFile());
}

TEST_F (EditorFixture, TheButtonsAreWiredToTheirActions)
{
    auto editor = open (JotlingMode::Shared);

    // The click is delivered through the message loop, hence the pumping before each check.
    editor->settingsButton.triggerClick();
    TestHelpers::pumpMessages (20);
    ASSERT_NE (editor->settingsPanel, nullptr);
    EXPECT_EQ (editor->settingsPanel->getBounds(), editor->getLocalBounds());

    // Calling onClose removes the panel at once, without pumping.
    editor->settingsPanel->onClose();
    EXPECT_EQ (editor->settingsPanel, nullptr);

    editor->localButton.triggerClick();
    TestHelpers::pumpMessages (20);
    EXPECT_EQ (processor.mode, JotlingMode::Local);
    EXPECT_TRUE (editor->localButton.getToggleState());
    EXPECT_FALSE (editor->sharedButton.getToggleState());

    editor->sharedButton.triggerClick();
    TestHelpers::pumpMessages (20);
    EXPECT_EQ (processor.mode, JotlingMode::Shared);
    EXPECT_TRUE (editor->sharedButton.getToggleState());
}

//==============================================================================
// A repaint of part of the window copies the background from a picture made
// once per size and mode; it must be the very pixels that drawing it gives.
TEST_F (EditorFixture, APartialRepaintShowsTheSamePixelsAsAFullOne)
{
    KivJotlingAudioProcessor::privateUnlockedThisSession = true;

    // Paints the editor with its clip reduced to one area, into a fresh transparent image.
    const auto paintOf = [] (KivJotlingAudioProcessorEditor& editor, juce::Rectangle<int> clip)
    {
        juce::Image image (juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true);
        juce::Graphics g (image);
        g.reduceClipRegion (clip);
        editor.paint (g);
        return image;
    };

    // A strip, nearly the whole window, the signature corner and a single pixel; at 400 × 320 they
    // are cut to the window by the intersection below.
    const juce::Rectangle<int> parts[] = { { 11, 137, 576, 60 }, { 0, 0, 600, 479 }, { 5, 440, 130, 40 }, { 300, 200, 1, 1 } };

    for (const auto mode : { JotlingMode::Shared, JotlingMode::Local, JotlingMode::Private, (JotlingMode) 7 })
    {
        SCOPED_TRACE ((int) mode);
        auto editor = open (mode);

        for (const auto size : { juce::Point<int> (600, 480), juce::Point<int> (400, 320) })
        {
            editor->setSize (size.x, size.y);
            const auto whole = paintOf (*editor, editor->getLocalBounds());

            for (const auto& part : parts)
            {
                const auto area = part.getIntersection (editor->getLocalBounds());
                const auto partial = paintOf (*editor, area);

                // The cached background must have been made at the current size, so after each
                // resize it matches the local bounds.
                ASSERT_TRUE (editor->backgroundImage.isValid());
                EXPECT_EQ (editor->backgroundImage.getBounds(), editor->getLocalBounds());

                int differences = 0;

                // Only pixels inside the clip are compared, since outside it the partial image
                // stays transparent.
                for (int y = area.getY(); y < area.getBottom(); ++y)
                    for (int x = area.getX(); x < area.getRight(); ++x)
                        if (partial.getPixelAt (x, y) != whole.getPixelAt (x, y))
                            ++differences;

                EXPECT_EQ (differences, 0) << part.toString();
            }
        }

        // A mode change is seen at the next repaint, without a resize.
        editor->setSize (600, 480);
        const auto before = paintOf (*editor, { 0, 100, 600, 100 }).getPixelAt (300, 150);
        // The mode is changed on the processor alone, so the next paint must notice it without
        // being told.
        processor.mode = (mode == JotlingMode::Local ? JotlingMode::Shared : JotlingMode::Local);
        const auto after = paintOf (*editor, { 0, 100, 600, 100 }).getPixelAt (300, 150);
        EXPECT_NE (before, after);
    }
}
