/*
 * Tests for the settings panel that the plugin window shows over its content: the texts, fonts and
 * colours of its children, the layout of its column at three window sizes and below the minimum,
 * what its paint draws, and the PIN change with its re-keying of an encrypted picture. They also
 * check how showing, closing and reopening keep or rebuild the panel. The folder tests call
 * SettingsPanel::applyChosenFolder directly with a panel pointer and a processor link, including
 * runs where the panel, the window or the processor is already gone. The last two tests press Set
 * Folder against JUCE's own browser, or against small scripts named zenity and kdialog placed
 * first on PATH. The second of them starts this same test program as a child with environment
 * variables set, and the first reads those variables. The fixture gives every test a processor
 * with a hand-set folder and PIN, and a window with the panel already open.
 */
#include "pictures/ImageCipher.h"
#include "gui/PinLockOverlay.h"
#include "gui/PluginEditor.h"
#include "gui/SettingsPanel.h"
#include "TestHelpers.h"

#include <cstdlib>

namespace
{
    using Rect = juce::Rectangle<int>;

    // A 4 x 4 solid green image encoded as PNG, small enough to encrypt and then compare byte for
    // byte after each PIN change.
    juce::MemoryBlock makePng()
    {
        juce::Image image (juce::Image::RGB, 4, 4, true);
        image.clear (image.getBounds(), juce::Colours::green);

        juce::MemoryOutputStream stream;
        juce::PNGImageFormat().writeImageToStream (image, stream);
        return stream.getMemoryBlock();
    }

    using TestHelpers::readWhole;

    /** The smallest rectangle holding every pixel of area that differs from colour. */
    Rect boundsOfPixelsOtherThan (const juce::Image& image, Rect area, juce::Colour colour)
    {
        // The minima start past the area and the maxima at -1, so the first differing pixel sets
        // all four. For example, a single differing pixel at (5, 7) ends as Rect (5, 7, 1, 1).
        int left = area.getRight(), top = area.getBottom(), right = -1, bottom = -1;

        for (int y = area.getY(); y < area.getBottom(); ++y)
        {
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                if (image.getPixelAt (x, y) != colour)
                {
                    left = juce::jmin (left, x);
                    right = juce::jmax (right, x);
                    top = juce::jmin (top, y);
                    bottom = juce::jmax (bottom, y);
                }
            }
        }

        // If no pixel differs, right stays -1 and an empty rectangle comes back. Otherwise the +1
        // turns the inclusive maxima into a width and a height.
        return right < 0 ? Rect() : Rect (left, top, right - left + 1, bottom - top + 1);
    }

    /** A processor with a session folder chosen by hand, so that the window does
        not look for the host's session, and its window with the panel open. */
    struct SettingsPanelTest : public ::testing::Test
    {
        // The unlock flag is static and shared by every processor, so it is cleared before
        // anything reads it. The PIN is set explicitly so that the PIN-change cases do not depend
        // on the build's default PIN.
        SettingsPanelTest()
        {
            KivJotlingAudioProcessor::privateUnlockedThisSession = false;
            // Created on disk before the window opens, so the window and the panel see a folder
            // that exists.
            session.createDirectory();
            processor.sessionFolder = session;
            processor.sessionFolderIsManual = true;
            processor.mode = JotlingMode::Local;
            processor.pinCode = "8695";

            editor = std::make_unique<KivJotlingAudioProcessorEditor> (processor);
            // Every test starts with settingsPanel non-null, which panel() relies on.
            editor->showSettingsPanel();
        }

        // The window is destroyed first and the shared flag is cleared after it, so whatever the
        // window left in that static does not reach the next test.
        ~SettingsPanelTest() override
        {
            editor.reset();
            KivJotlingAudioProcessor::privateUnlockedThisSession = false;
        }

        // Dereferences without a check: after onClose or a click on Close, the panel must be shown
        // again before this is called.
        SettingsPanel& panel() { return *editor->settingsPanel; }

        // Declared first so that it is built before session, which reads temp.folder, and removed
        // only after the processor and the window are gone.
        TestHelpers::ScopedTempFolder temp;
        juce::File session { temp.folder.getChildFile ("Kiv Jotling") };
        KivJotlingAudioProcessor processor;
        std::unique_ptr<KivJotlingAudioProcessorEditor> editor;
    };
}

//==============================================================================
TEST_F (SettingsPanelTest, ChildrenShowTheirTextsInTheirFontsAndColours)
{
    auto& p = panel();

    // The expected colours are full ARGB values, so alpha is compared too; the hint's value has
    // alpha below ff, so it is drawn translucent.
    struct LabelCase { juce::Label* label; juce::String text; float height; bool bold; juce::uint32 colour; };

    // The status label starts empty but already carries the green that a successful PIN change
    // uses.
    const LabelCase labels[] = {
        { &p.folderTitleLabel, "Session Folder", 14.0f, true, 0xffffffff },
        { &p.folderPathLabel, session.getFullPathName(), 11.0f, false, 0xffd3d3d3 },
        { &p.pinTitleLabel, "Private Mode PIN", 14.0f, true, 0xffffffff },
        { &p.pinHintLabel, "Default PIN is " + KivJotlingAudioProcessor::getDefaultPin(), 10.0f, false, 0xb2d3d3d3 },
        { &p.currentPinLabel, "Current PIN", 11.0f, false, 0xffffffff },
        { &p.newPinLabel, "New PIN", 11.0f, false, 0xffffffff },
        { &p.statusLabel, "", 11.0f, false, 0xff90ee90 },
    };

    for (const auto& c : labels)
    {
        // Each failure is labelled with the text it expected, since several rows share fonts and
        // colours.
        SCOPED_TRACE (c.text.toStdString());
        EXPECT_EQ (c.label->getText(), c.text);
        EXPECT_FLOAT_EQ (c.label->getFont().getHeight(), c.height);
        EXPECT_EQ (c.label->getFont().isBold(), c.bold);
        EXPECT_EQ (c.label->findColour (juce::Label::textColourId).getARGB(), c.colour);
    }

    // With the build's default PIN setting the hint reads as shipped.
    if (KivJotlingAudioProcessor::getDefaultPin() == "8695")
    {
        EXPECT_EQ (p.pinHintLabel.getText(), "Default PIN is 8695");
    }

    EXPECT_EQ (p.setFolderButton.getButtonText(), "Set Folder...");
    EXPECT_EQ (p.changePinButton.getButtonText(), "Change PIN");
    EXPECT_EQ (p.closeButton.getButtonText(), "Close");
    EXPECT_EQ (p.closeButton.getName(), "Close");

    // Both PIN fields mask their input with U+2022, the bullet character.
    for (auto* field : { &p.currentPinEditor, &p.newPinEditor })
    {
        EXPECT_EQ (field->getPasswordCharacter(), (juce::juce_wchar) 0x2022);
        EXPECT_FALSE (field->isMultiLine());
        EXPECT_TRUE (field->isEmpty());

        // Typed or pasted input keeps only digits, and only four of them.
        field->insertTextAtCaret ("1a2-3 4 5");
        // From 1a2-3 4 5 the filter keeps 1, 2, 3, 4 and drops the fifth digit, 5, once four are
        // held.
        EXPECT_EQ (field->getText(), "1234");
        // Cleared so that the emptiness checks of later tests and of the next loop pass hold.
        field->clear();
    }

    // Every child is visible, in the order they are built.
    const std::vector<juce::Component*> expected { &p.folderTitleLabel, &p.folderPathLabel, &p.setFolderButton,
                                                   &p.pinTitleLabel, &p.pinHintLabel, &p.currentPinLabel,
                                                   &p.currentPinEditor, &p.newPinLabel, &p.newPinEditor,
                                                   &p.changePinButton, &p.statusLabel, &p.closeButton };
    // getChildren follows the order children were added, so comparing the vectors checks both the
    // set of children and their order.
    std::vector<juce::Component*> children (p.getChildren().begin(), p.getChildren().end());
    EXPECT_EQ (children, expected);

    for (auto* child : expected)
        EXPECT_TRUE (child->isVisible());

    // Not declared opaque, so JUCE paints whatever lies behind the panel before the panel paints
    // itself.
    EXPECT_FALSE (p.isOpaque());
}

TEST_F (SettingsPanelTest, WithoutASessionFolderThePathReadsNotSet)
{
    // onClose removes the panel, so the next show builds a new one that reads the now-empty
    // folder; a show while it is open would keep the old label.
    editor->settingsPanel->onClose();
    processor.sessionFolder = juce::File();
    editor->showSettingsPanel();

    EXPECT_EQ (panel().folderPathLabel.getText(), "(not set)");
}

TEST_F (SettingsPanelTest, LaysOutTheColumnAtEverySizeOfTheWindow)
{
    struct Expected { const char* name; Rect bounds; };

    struct Case { int width, height; std::vector<Expected> bounds; Rect version; };

    // At a width of 600 the margins are 28 on each side, so full-width rows are 600 - 56 = 544
    // wide. Close sits 28 from the right and 32 from the bottom: x = 600 - 28 - 90 = 482 and y =
    // 480 - 32 - 32 = 416.
    const std::vector<Expected> column600 {
        { "folderTitleLabel", { 28, 36, 544, 24 } },   { "folderPathLabel", { 28, 66, 544, 32 } },
        { "setFolderButton", { 28, 106, 130, 28 } },   { "pinTitleLabel", { 28, 162, 544, 24 } },
        { "pinHintLabel", { 28, 190, 544, 16 } },      { "currentPinLabel", { 28, 212, 90, 24 } },
        { "currentPinEditor", { 118, 212, 90, 24 } },  { "newPinLabel", { 28, 246, 90, 24 } },
        { "newPinEditor", { 118, 246, 90, 24 } },      { "changePinButton", { 28, 280, 110, 28 } },
        { "statusLabel", { 28, 316, 544, 20 } },       { "closeButton", { 482, 416, 90, 32 } },
    };

    // The smallest window: the rows above keep their heights, the last ones shrink.
    auto column400 = column600;
    // Full-width rows become 400 - 56 = 344 wide.
    for (auto& e : column400)
        if (e.bounds.getWidth() == 544)
            e.bounds.setWidth (344);
    // Indices 9, 10 and 11 are changePinButton, statusLabel and closeButton. At 320 high the
    // column runs out at y 292, so Change PIN keeps 12 of its 28 pixels and the status row keeps
    // none. Close sits at 400 - 28 - 90 = 282 and 320 - 32 - 32 = 256.
    column400[9].bounds = { 28, 280, 110, 12 };
    column400[10].bounds = { 28, 292, 344, 0 };
    column400[11].bounds = { 282, 256, 90, 32 };

    // The largest: only the widths change, and Close moves to the corner.
    auto column1200 = column600;
    for (auto& e : column1200)
        if (e.bounds.getWidth() == 544)
            e.bounds.setWidth (1144);
    // Close moves to 1200 - 28 - 90 = 1082 and 900 - 32 - 32 = 836, while full-width rows grow to
    // 1200 - 56 = 1144.
    column1200[11].bounds = { 1082, 836, 90, 32 };

    // The strip for the version text is 80 x 40 at x 28, and its top is always 68 above the bottom
    // edge: 480 - 68 = 412, 320 - 68 = 252 and 900 - 68 = 832.
    const Case cases[] = { { 600, 480, column600, { 28, 412, 80, 40 } },
                           { 400, 320, column400, { 28, 252, 80, 40 } },
                           { 1200, 900, column1200, { 28, 832, 80, 40 } } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.width) + " x " + juce::String (c.height));

        // The window keeps the panel at its own size.
        editor->setSize (c.width, c.height);
        auto& p = panel();
        // An ASSERT, because child bounds measured in a panel of the wrong size would give a
        // cascade of misleading failures.
        ASSERT_EQ (p.getBounds(), Rect (0, 0, c.width, c.height));

        const juce::Component* children[] = { &p.folderTitleLabel, &p.folderPathLabel, &p.setFolderButton,
                                              &p.pinTitleLabel, &p.pinHintLabel, &p.currentPinLabel,
                                              &p.currentPinEditor, &p.newPinLabel, &p.newPinEditor,
                                              &p.changePinButton, &p.statusLabel, &p.closeButton };

        // The expected list is index-aligned with the children array, and each entry's name is
        // printed on a mismatch.
        for (size_t i = 0; i < c.bounds.size(); ++i)
            EXPECT_EQ (children[i]->getBounds(), c.bounds[i].bounds) << c.bounds[i].name;

        // The version is the only thing paint draws below the hairline: it lies
        // at the left of the bottom strip, vertically centred.
        juce::Image image (juce::Image::ARGB, c.width, c.height, true);
        {
            juce::Graphics g (image);
            p.paint (g);
        }

        // Row 0 holds the hairline, so the scan starts at y 1. Every pixel that is not the panel's
        // background then counts as part of the version text.
        const auto version = boundsOfPixelsOtherThan (image, { 0, 1, c.width, c.height - 1 }, juce::Colour (0xff1a1a2e));
        // The text must lie inside the strip, start within 2 pixels of its left edge, be centred
        // within 2 pixels vertically, and be wider than 20 pixels, so that some real text was
        // drawn.
        EXPECT_TRUE (c.version.contains (version)) << version.toString();
        EXPECT_LE (version.getX(), c.version.getX() + 2) << version.toString();
        EXPECT_NEAR (version.getCentreY(), c.version.getCentreY(), 2) << version.toString();
        EXPECT_GT (version.getWidth(), 20) << version.toString();
    }

    // Below the window's limits (only code can do that), no size goes negative.
    editor->setSize (40, 40);
    // Widths and heights that would go negative clamp at zero.
    EXPECT_EQ (panel().folderTitleLabel.getBounds(), Rect (28, 28, 0, 0));
    EXPECT_EQ (panel().closeButton.getBounds(), Rect (28, 32, 0, 32));
    EXPECT_EQ (panel().setFolderButton.getHeight(), 0);
}

TEST_F (SettingsPanelTest, PaintsTheBackgroundTheHairlineAndTheVersion)
{
    auto& p = panel();
    juce::Image image (juce::Image::ARGB, 600, 480, true);
    {
        juce::Graphics g (image);
        p.paint (g);
    }

    const auto background = juce::Colour (0xff1a1a2e);
    // The background is checked at the centre and at the bottom-right pixel, where no text is
    // drawn.
    EXPECT_EQ (image.getPixelAt (300, 240), background);
    EXPECT_EQ (image.getPixelAt (599, 479), background);

    // The hairline is the top row only: 14FFFFFF over the background.
    const auto hairline = background.overlaidWith (juce::Colour (0x14ffffff));
    for (const auto x : { 0, 300, 599 })
    {
        const auto pixel = image.getPixelAt (x, 0);
        // Red and blue may be off by one from blending round-off; alpha must be ff because the
        // hairline is blended onto the opaque background.
        EXPECT_NEAR (pixel.getRed(), hairline.getRed(), 1);
        EXPECT_NEAR (pixel.getBlue(), hairline.getBlue(), 1);
        EXPECT_EQ (pixel.getAlpha(), 0xff);
    }
    // Row 1 is plain background, so the hairline is exactly one pixel tall.
    EXPECT_EQ (image.getPixelAt (300, 1), background);

    // The version text: its brightest pixels reach 40FFFFFF over the background, no further.
    int brightest = 0;
    // This box is the version strip at 600 x 480. Red serves as the measure of brightness, because
    // white text over the background raises every channel.
    for (int y = 412; y < 452; ++y)
        for (int x = 28; x < 108; ++x)
            brightest = juce::jmax (brightest, (int) image.getPixelAt (x, y).getRed());

    // More than 20 above the background shows that text was drawn; no higher than 40FFFFFF over
    // the background bounds the text's opacity.
    EXPECT_GT (brightest, background.getRed() + 20);
    EXPECT_LE (brightest, background.overlaidWith (juce::Colour (0x40ffffff)).getRed());

    // Painted with its children, for a look at it.
    TestHelpers::saveScreenshot (p.createComponentSnapshot (p.getLocalBounds(), true, 1.0f), "settings-panel-600x480.png");
    // Resizing the window resizes the same panel, so p still refers to it and the second snapshot
    // shows the smallest layout.
    editor->setSize (400, 320);
    TestHelpers::saveScreenshot (p.createComponentSnapshot (p.getLocalBounds(), true, 1.0f), "settings-panel-400x320.png");
}

//==============================================================================
TEST_F (SettingsPanelTest, ChangePinReportsTheFirstFaultOrRekeysAndClears)
{
    // The status colours for a rejected and for an accepted change.
    const auto red = juce::Colour (0xffff6347).getARGB();
    const auto green = juce::Colour (0xff90ee90).getARGB();

    struct Case { const char* current; const char* newPin; const char* status; juce::uint32 colour; const char* pinAfter; };

    // In order: the current PIN is checked before the new one's length.
    const Case cases[] = {
        { "1111", "123", "Incorrect current PIN", red, "8695" },
        { "", "1234", "Incorrect current PIN", red, "8695" },
        { "869", "1234", "Incorrect current PIN", red, "8695" },
        { "8695", "123", "PIN must be exactly 4 digits", red, "8695" },
        { "8695", "", "PIN must be exactly 4 digits", red, "8695" },
        { "8695", "2468", "PIN updated", green, "2468" },
        { "2468", "2468", "PIN updated", green, "2468" },
        { "8695", "1357", "Incorrect current PIN", red, "2468" },
    };

    // An encrypted picture of the note, which every change to another PIN
    // re-keys into a new file.
    const auto plain = makePng();
    const auto pics = session.getChildFile ("Jotling Pic");
    pics.createDirectory();
    // Encrypted under the fixture's PIN, so the first case starts from a file that 8695 opens.
    const auto cipher = aesEncrypt (plain, "8695");
    ASSERT_TRUE (pics.getChildFile ("a.enc").replaceWithData (cipher.getData(), cipher.getSize()));
    // The picture block names the file by its path relative to the session folder, which is how
    // the checks below resolve it.
    processor.blocks = { NoteBlock { true, "Jotling Pic/a.enc" }, NoteBlock { false, "" } };
    editor->reloadNote();   // the window shows the note, as it would have from the start

    auto& p = panel();

    // The cases share one processor and panel, so each sees the PIN the one before left. After
    // 8695 -> 2468 succeeds, 2468 -> 2468 is accepted without a re-key, and 8695 is then rejected
    // as the current PIN.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.current) + " -> " + c.newPin);

        // Captured on every pass, because a successful change makes the block name a new file.
        const auto pathBefore = processor.blocks[0].content;
        const auto enc = session.getChildFile (pathBefore);
        const auto filesBefore = TestHelpers::fileNamesIn (pics);
        const auto bytesBefore = readWhole (enc);

        // A fixed past time, so that any rewrite of the old file, even one with the same bytes,
        // shows up in the check at the end of the pass.
        const auto old = juce::Time (2001, 0, 1, 0, 0);
        ASSERT_TRUE (enc.setLastModificationTime (old));

        // false suppresses change notifications, so only the click acts on the fields.
        p.currentPinEditor.setText (c.current, false);
        p.newPinEditor.setText (c.newPin, false);
        p.changePinButton.triggerClick();
        // Messages are pumped so that anything the click posts runs before the checks.
        TestHelpers::pumpMessages (20);

        EXPECT_EQ (p.statusLabel.getText(), c.status);
        EXPECT_EQ (p.statusLabel.findColour (juce::Label::textColourId).getARGB(), c.colour);
        EXPECT_EQ (processor.pinCode, c.pinAfter);

        // The expected colour decides whether the case counts as accepted.
        const auto accepted = (c.colour == green);

        // After an error both fields keep their text; after success both are empty.
        EXPECT_EQ (p.currentPinEditor.getText(), accepted ? "" : c.current);
        EXPECT_EQ (p.newPinEditor.getText(), accepted ? "" : c.newPin);

        // Re-keyed into a new file that the block now names, or, under an
        // equal PIN or after an error, left alone. The old file never changes.
        const auto rekeyed = accepted && juce::String (c.current) != c.newPin;
        // The block's path changes exactly when a re-key happened.
        EXPECT_EQ (processor.blocks[0].content != pathBefore, rekeyed);
        EXPECT_EQ (TestHelpers::fileNamesIn (pics).size(), filesBefore.size() + (rekeyed ? 1 : 0));
        // In every case, the file the block names decrypts under the processor's current PIN to
        // the original PNG, whether it is the new file or the untouched old one.
        EXPECT_EQ (aesDecrypt (readWhole (session.getChildFile (processor.blocks[0].content)), processor.pinCode), plain);
        EXPECT_EQ (readWhole (enc), bytesBefore);
        EXPECT_EQ (enc.getLastModificationTime(), old);

        // The hint names the default PIN whatever the current one is.
        EXPECT_EQ (p.pinHintLabel.getText(), "Default PIN is " + KivJotlingAudioProcessor::getDefaultPin());
    }

    // It touches nothing else: mode, lock and the shared notes file's countdown.
    EXPECT_EQ (processor.mode, JotlingMode::Local);
    // The flag is atomic, so it is read with load.
    EXPECT_FALSE (KivJotlingAudioProcessor::privateUnlockedThisSession.load());
    EXPECT_FALSE (processor.syncPending);
}

TEST_F (SettingsPanelTest, ShowingAgainKeepsThePanelAndReopeningGivesAFreshOne)
{
    auto* first = editor->settingsPanel.get();
    first->currentPinEditor.setText ("11", false);
    first->newPinEditor.setText ("22", false);
    // Called directly with no message pump, so the status it shows is set synchronously.
    first->changePinClicked();
    ASSERT_EQ (first->statusLabel.getText(), "Incorrect current PIN");

    // A second show, from the settings button or a drop, changes nothing.
    editor->showSettingsPanel();
    // The same object, not a rebuilt one, which is why the typed text and the status survive.
    EXPECT_EQ (editor->settingsPanel.get(), first);
    EXPECT_EQ (first->currentPinEditor.getText(), "11");
    EXPECT_EQ (first->statusLabel.getText(), "Incorrect current PIN");

    // Close runs from the panel's own button, which goes with the panel.
    juce::Component::SafePointer<SettingsPanel> closed (first);
    first->closeButton.triggerClick();
    // Pumped before the checks, so that anything the click defers has run.
    TestHelpers::pumpMessages (20);

    EXPECT_EQ (editor->settingsPanel, nullptr);
    EXPECT_EQ (closed.getComponent(), nullptr);
    EXPECT_EQ (editor->getIndexOfChildComponent (first), -1);

    // Never created on disk; a new panel shows the processor's folder path as it is.
    const auto elsewhere = temp.folder.getChildFile ("Elsewhere");
    processor.sessionFolder = elsewhere;

    // Reopened through the window's settings button rather than showSettingsPanel, so that path is
    // covered too.
    editor->settingsButton.triggerClick();
    TestHelpers::pumpMessages (20);

    ASSERT_NE (editor->settingsPanel, nullptr);
    auto& fresh = panel();
    EXPECT_TRUE (fresh.currentPinEditor.isEmpty());
    EXPECT_TRUE (fresh.newPinEditor.isEmpty());
    EXPECT_EQ (fresh.statusLabel.getText(), "");
    EXPECT_EQ (fresh.folderPathLabel.getText(), elsewhere.getFullPathName());
    // A new panel fills the window.
    EXPECT_EQ (fresh.getBounds(), editor->getLocalBounds());
}

TEST_F (SettingsPanelTest, ThePanelLiesOverThePinOverlayUntilClosed)
{
    // Closed before the window goes, so the next window is built on a processor without an open
    // panel.
    editor->settingsPanel->onClose();
    editor.reset();

    processor.mode = JotlingMode::Private;
    processor.sessionFolder = juce::File();
    // Private mode, with the flag the fixture cleared, gives the new window a PIN overlay.
    editor = std::make_unique<KivJotlingAudioProcessorEditor> (processor);
    ASSERT_NE (editor->pinOverlay, nullptr);
    // getComponentAt finds nothing in a component that is not visible, so the window is shown
    // before the hit tests.
    editor->setVisible (true);

    // Pictures dropped without a folder open the panel, over the overlay.
    editor->filesDropped ({ temp.folder.getChildFile ("a.png").getFullPathName() }, 0, 0);
    ASSERT_NE (editor->settingsPanel, nullptr);
    auto* top = editor->getComponentAt (300, 300);
    // The hit may land on one of the panel's children, so either the panel or a descendant of it
    // counts.
    EXPECT_TRUE (top == editor->settingsPanel.get() || editor->settingsPanel->isParentOf (top));

    editor->settingsPanel->onClose();

    // With the panel closed, the same point reaches the overlay again, so it stayed in place
    // underneath.
    top = editor->getComponentAt (300, 300);
    EXPECT_TRUE (top == editor->pinOverlay.get() || editor->pinOverlay->isParentOf (top));
}

//==============================================================================
TEST_F (SettingsPanelTest, AChosenFolderIsTakenAsItIsAndKeptInTheSavedState)
{
    const auto chosen = temp.folder.getChildFile ("My Notes");
    ASSERT_TRUE (chosen.createDirectory());
    // Cleared first, so the test shows that taking a folder is what marks it as manual.
    processor.sessionFolderIsManual = false;

    // A static call that takes the panel and the processor's link as arguments, which lets the
    // tests below call it after either one is gone.
    SettingsPanel::applyChosenFolder (editor->settingsPanel.get(), processor.getMessageThreadLink(), chosen);

    EXPECT_EQ (panel().folderPathLabel.getText(), chosen.getFullPathName());
    EXPECT_EQ (processor.sessionFolder, chosen);
    EXPECT_TRUE (processor.sessionFolderIsManual);

    // Nothing is created in it or appended to it, and nothing else starts.
    EXPECT_EQ (chosen.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    EXPECT_FALSE (processor.syncPending);

    // Kept in the saved state, and not detected again when a window opens.
    juce::MemoryBlock state;
    processor.getStateInformation (state);

    // A state round trip into a second processor.
    KivJotlingAudioProcessor restored;
    restored.setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_EQ (restored.sessionFolder, chosen);
    EXPECT_TRUE (restored.sessionFolderIsManual);

    {
        // A window built on the restored processor leaves its folder as it is.
        KivJotlingAudioProcessorEditor window (restored);
        EXPECT_EQ (restored.sessionFolder, chosen);
    }

    editor->settingsPanel->onClose();
    editor.reset();
    // The same holds for a new window on the original processor.
    editor = std::make_unique<KivJotlingAudioProcessorEditor> (processor);
    EXPECT_EQ (processor.sessionFolder, chosen);
}

TEST_F (SettingsPanelTest, ACancelledOrUnusableResultChangesNothing)
{
    const auto file = temp.folder.getChildFile ("file.txt");
    ASSERT_TRUE (file.replaceWithText ("x"));

    // An empty File, as a cancelled dialog gives; a plain file; and a path that does not exist.
    const juce::File results[] = { juce::File(), file, temp.folder.getChildFile ("missing") };

    for (const auto& result : results)
    {
        SCOPED_TRACE (result.getFullPathName().toStdString());
        SettingsPanel::applyChosenFolder (editor->settingsPanel.get(), processor.getMessageThreadLink(), result);

        // After each result, the label and the folder still show the fixture's session.
        EXPECT_EQ (panel().folderPathLabel.getText(), session.getFullPathName());
        EXPECT_EQ (processor.sessionFolder, session);
    }
}

TEST_F (SettingsPanelTest, ALateResultTouchesNoPanelOrProcessorThatIsGone)
{
    const auto chosen = temp.folder.getChildFile ("Later");
    ASSERT_TRUE (chosen.createDirectory());

    // The window closed while the dialog was open: the living processor still takes the folder.
    juce::Component::SafePointer<SettingsPanel> panelRef (editor->settingsPanel.get());
    editor.reset();
    ASSERT_EQ (panelRef.getComponent(), nullptr);
    // Cleared so that the call below is seen to set it again.
    processor.sessionFolderIsManual = false;

    // A null panel pointer is accepted, and the folder still reaches the processor through its
    // link.
    SettingsPanel::applyChosenFolder (panelRef, processor.getMessageThreadLink(), chosen);

    EXPECT_EQ (processor.sessionFolder, chosen);
    EXPECT_TRUE (processor.sessionFolderIsManual);

    // The instance was removed as well: nothing is reached.
    KivJotlingAudioProcessor::Link::Ptr goneRef;
    {
        KivJotlingAudioProcessor gone;
        goneRef = gone.getMessageThreadLink();
    }
    // callNow returns false once its processor is gone, so the lambda never runs.
    ASSERT_FALSE (goneRef->callNow ([] (KivJotlingAudioProcessor&) {}));
    // Both the panel and the processor are gone; the call has to return without reaching either.
    SettingsPanel::applyChosenFolder (panelRef, goneRef, session);

    // A panel that is still shown keeps its label when its processor's reference is dead.
    editor = std::make_unique<KivJotlingAudioProcessorEditor> (processor);
    editor->showSettingsPanel();
    // A live panel with a dead link; its label keeps the folder taken earlier.
    SettingsPanel::applyChosenFolder (editor->settingsPanel.get(), goneRef, session);
    EXPECT_EQ (panel().folderPathLabel.getText(), chosen.getFullPathName());
    // The dead link leaves the living processor's folder as it was.
    EXPECT_EQ (processor.sessionFolder, chosen);
}

//==============================================================================
// The real folder dialog: JUCE's own browser, or zenity or kdialog where one is
// installed (stood in for by small scripts, run in a child test process).
namespace
{
    // The folder path that the PATH scripts print, and that the child test reads as its chosen
    // folder.
    const char* const fakeResultVariable = "KIVJOTLING_FAKE_DIALOG_RESULT";
    // The file into which the scripts write their arguments, one per line, for the parent test to
    // read.
    const char* const fakeLogVariable = "KIVJOTLING_FAKE_DIALOG_LOG";

    // The condition is checked before each 20 ms pump, so a condition that already holds returns
    // true without pumping; false comes back once the counter passes the deadline.
    bool waitUntil (const std::function<bool()>& condition, int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() > end)
                return false;

            TestHelpers::pumpMessages (20);
        }

        return true;
    }

    // A depth-first search that checks each child before that child's own descendants and returns
    // the first match in child order.
    template <typename ComponentType>
    ComponentType* findDescendant (juce::Component& root, const std::function<bool (ComponentType&)>& matches)
    {
        for (auto* child : root.getChildren())
        {
            if (auto* c = dynamic_cast<ComponentType*> (child); c != nullptr && matches (*c))
                return c;

            if (auto* found = findDescendant<ComponentType> (*child, matches))
                return found;
        }

        return nullptr;
    }

    /** JUCE's own folder browser, open and modal. */
    struct BrowserDialog
    {
        // Captures the current modal component if it is a FileChooserDialogBox, and null
        // otherwise, so isOpen reports whether such a dialog is up. As a SafePointer, it goes null
        // once the dialog is deleted.
        BrowserDialog()
            : box (dynamic_cast<juce::FileChooserDialogBox*> (juce::Component::getCurrentlyModalComponent()))
        {
        }

        bool isOpen() const { return box != nullptr; }

        juce::FileBrowserComponent* browser() const
        {
            // The first FileBrowserComponent anywhere inside the dialog.
            return findDescendant<juce::FileBrowserComponent> (*box, [] (auto&) { return true; });
        }

        void goTo (const juce::File& folder)
        {
            ASSERT_NE (browser(), nullptr);
            EXPECT_FALSE (browser()->isSaveMode());
            // Sets the folder the browser shows; with no file name typed, Open takes this folder.
            browser()->setRoot (folder);
        }

        void click (const juce::String& buttonText)
        {
            // The button is found by its text, and it must be enabled before it is clicked.
            auto* button = findDescendant<juce::TextButton> (*box, [&] (juce::TextButton& b)
                                                              { return b.getButtonText() == buttonText; });
            ASSERT_NE (button, nullptr) << buttonText;
            EXPECT_TRUE (button->isEnabled());
            button->triggerClick();
        }

        juce::Component::SafePointer<juce::FileChooserDialogBox> box;
    };

    // The processor and its window in one object, so that a test can destroy the window alone or
    // both together.
    struct Instance
    {
        explicit Instance (const juce::File& folder)
        {
            processor.sessionFolder = folder;
            processor.sessionFolderIsManual = true;
            processor.mode = JotlingMode::Local;
            editor = std::make_unique<KivJotlingAudioProcessorEditor> (processor);
            editor->showSettingsPanel();
        }

        void clickSetFolder()
        {
            editor->settingsPanel->setFolderButton.triggerClick();
            // Pumped so that the dialog the click launches is open, and modal, before anything
            // inspects it.
            TestHelpers::pumpMessages (50);
        }

        KivJotlingAudioProcessor processor;
        std::unique_ptr<KivJotlingAudioProcessorEditor> editor;
    };
}

TEST (FolderChooser, SetFolderChoosesOneFolderWithTheDialogThatIsInstalled)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "no X display";

    // Set only when the next test starts this one as a child process.
    const auto fakeResult = juce::SystemStats::getEnvironmentVariable (fakeResultVariable, {});

    // A real zenity or kdialog with no script answering for it would block on a person.
    if (juce::FileChooser::isPlatformDialogAvailable() && fakeResult.isEmpty())
        GTEST_SKIP() << "a real zenity or kdialog would wait for a person";

    TestHelpers::ScopedTempFolder temp;
    const auto start = temp.folder.getChildFile ("Kiv Jotling");
    // In the child, the folder comes from the parent; the parent created it already, so
    // createDirectory finds it existing.
    const auto chosen = fakeResult.isNotEmpty() ? juce::File (fakeResult) : temp.folder.getChildFile ("Chosen");
    ASSERT_TRUE (start.createDirectory());
    ASSERT_TRUE (chosen.createDirectory());

    const auto workingDirectory = juce::File::getCurrentWorkingDirectory();

    auto instance = std::make_unique<Instance> (start);
    auto& processor = instance->processor;
    // Cleared so that the dialog's result is seen to set it.
    processor.sessionFolderIsManual = false;
    instance->clickSetFolder();

    // Whatever dialog runs, the host's working directory stays where it was.
    EXPECT_EQ (juce::File::getCurrentWorkingDirectory(), workingDirectory);

    // With the scripts first on PATH, the platform dialog answers at once with the folder the
    // parent named.
    if (juce::FileChooser::isPlatformDialogAvailable())
    {
        ASSERT_TRUE (waitUntil ([&] { return processor.sessionFolder == chosen; }, 20000));
        EXPECT_TRUE (processor.sessionFolderIsManual);
        EXPECT_EQ (instance->editor->settingsPanel->folderPathLabel.getText(), chosen.getFullPathName());
        return;
    }

    {
        // Built after clickSetFolder has pumped, so the modal box already exists.
        BrowserDialog dialog;
        ASSERT_TRUE (dialog.isOpen());
        EXPECT_EQ (dialog.box->getName(), "Select Session Folder");

        // It opens where zenity and kdialog open, not in the host's working directory.
        ASSERT_NE (dialog.browser(), nullptr);
        EXPECT_EQ (dialog.browser()->getRoot(), juce::File::getSpecialLocation (juce::File::userHomeDirectory));

        // Chosen: the folder the browser shows, with no file name typed.
        dialog.goTo (chosen);
        dialog.click ("Open");

        ASSERT_TRUE (waitUntil ([&] { return processor.sessionFolder == chosen; }, 5000));
        EXPECT_TRUE (processor.sessionFolderIsManual);
        EXPECT_EQ (instance->editor->settingsPanel->folderPathLabel.getText(), chosen.getFullPathName());
        // Once a folder is chosen, no modal component is left.
        EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr);
    }

    {
        // Cancelled: nothing changes.
        instance->clickSetFolder();
        BrowserDialog dialog;
        ASSERT_TRUE (dialog.isOpen());
        dialog.goTo (start);
        dialog.click ("Cancel");

        // Only the dialog's closing can be awaited, so messages are pumped after it before
        // checking that nothing changed.
        ASSERT_TRUE (waitUntil ([] { return juce::Component::getCurrentlyModalComponent() == nullptr; }, 5000));
        TestHelpers::pumpMessages (50);
        // The folder is still the one chosen in the block above.
        EXPECT_EQ (processor.sessionFolder, chosen);
        EXPECT_EQ (instance->editor->settingsPanel->folderPathLabel.getText(), chosen.getFullPathName());
    }

    {
        // The window closes while the dialog is open: the instance still takes the folder.
        instance->clickSetFolder();
        BrowserDialog dialog;
        ASSERT_TRUE (dialog.isOpen());
        // The window and its panel go while the dialog stays open.
        instance->editor.reset();

        dialog.goTo (start);
        dialog.click ("Open");

        // The folder the browser shows, so start, reaches the processor even without a window.
        ASSERT_TRUE (waitUntil ([&] { return processor.sessionFolder == start; }, 5000));
    }

    {
        // The instance is removed as well: the completion reaches nothing.
        instance->editor = std::make_unique<KivJotlingAudioProcessorEditor> (processor);
        instance->editor->showSettingsPanel();
        instance->clickSetFolder();
        BrowserDialog dialog;
        ASSERT_TRUE (dialog.isOpen());
        // The processor and the window are both deleted while the dialog is open.
        instance.reset();

        dialog.goTo (chosen);
        dialog.click ("Open");

        // Only the dialog's closing is checked; its completion has nothing left to reach.
        ASSERT_TRUE (waitUntil ([] { return juce::Component::getCurrentlyModalComponent() == nullptr; }, 5000));
        TestHelpers::pumpMessages (50);
    }
}

TEST (FolderChooser, ZenityAndKdialogAreAskedForOneFolder)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "no X display";

    // The kdialog case sets KDE_FULL_SESSION and the zenity case clears it, so each child run is
    // steered to the matching tool.
    struct Case { const char* tool; bool kdeSession; juce::StringArray expectedArguments; };

    const Case cases[] = {
        { "zenity", false, { "--file-selection", "--title=Select Session Folder", "--directory" } },
        { "kdialog", true, { "--title=Select Session Folder", "--getexistingdirectory" } },
    };

    // The child is this same test program, filtered to the single dialog test.
    const auto testProgram = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    const auto oldPath = juce::SystemStats::getEnvironmentVariable ("PATH", {});

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.tool);

        TestHelpers::ScopedTempFolder temp;
        const auto bin = temp.folder.getChildFile ("bin");
        const auto script = bin.getChildFile (c.tool);
        const auto log = temp.folder.getChildFile ("arguments.txt");
        const auto chosen = temp.folder.getChildFile ("Chosen by " + juce::String (c.tool));
        ASSERT_TRUE (bin.createDirectory());
        ASSERT_TRUE (chosen.createDirectory());

        // Answers like the real tool: the chosen folder's absolute path on its output.
        ASSERT_TRUE (script.replaceWithText ("#!/bin/sh\n"
                                             "printf '%s\\n' \"$@\" > \"$" + juce::String (fakeLogVariable) + "\"\n"
                                             "printf '%s\\n' \"$" + juce::String (fakeResultVariable) + "\"\n",
                                             false, false, "\n"));
        ASSERT_TRUE (script.setExecutePermission (true));

        // The scripts' folder is put first on PATH, so they are found before any installed tool.
        setenv ("PATH", (bin.getFullPathName() + ":" + oldPath).toRawUTF8(), 1);
        setenv (fakeResultVariable, chosen.getFullPathName().toRawUTF8(), 1);
        setenv (fakeLogVariable, log.getFullPathName().toRawUTF8(), 1);

        if (c.kdeSession)
            setenv ("KDE_FULL_SESSION", "true", 1);
        else
            unsetenv ("KDE_FULL_SESSION");

        // The child inherits the variables set above at start.
        juce::ChildProcess child;
        const auto started = child.start (juce::StringArray { testProgram.getFullPathName(),
                                                              "--gtest_filter=FolderChooser.SetFolderChoosesOneFolderWithTheDialogThatIsInstalled" });

        // The parent's environment is restored right after the start, before any ASSERT below can
        // return early and leave it changed.
        setenv ("PATH", oldPath.toRawUTF8(), 1);
        unsetenv (fakeResultVariable);
        unsetenv (fakeLogVariable);
        unsetenv ("KDE_FULL_SESSION");

        ASSERT_TRUE (started);
        // Reads the child's output until the child closes it, then waits up to a minute for it to
        // exit.
        const auto output = child.readAllProcessOutput();
        ASSERT_TRUE (child.waitForProcessToFinish (60000));

        EXPECT_EQ (child.getExitCode(), 0u) << output;
        // The child must have run its one test to a pass without skipping it, or the dialog path
        // was never taken.
        EXPECT_TRUE (output.contains ("[  PASSED  ] 1 test")) << output;
        EXPECT_FALSE (output.contains ("SKIPPED")) << output;

        juce::StringArray arguments;
        // The log has one argument per line, as the script wrote them.
        arguments.addLines (log.loadFileAsString());

        for (const auto& expected : c.expectedArguments)
            EXPECT_TRUE (arguments.contains (expected)) << expected << "\n" << arguments.joinIntoString (" ");

        // None of the options that would ask for a saved file, several items, or a file rather
        // than a folder.
        EXPECT_FALSE (arguments.contains ("--save"));
        EXPECT_FALSE (arguments.contains ("--multiple"));
        EXPECT_FALSE (arguments.contains ("--getopenfilename"));
    }
}
