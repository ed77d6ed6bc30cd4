/*
 * Tests for the PIN overlay that covers the plugin window while a private note is locked: its
 * layout at several sizes, its children's texts, fonts and colours, and the pixels it paints. It
 * also checks how the PIN field filters input, and how the typed PIN is compared with the
 * processor's. The tests follow what unlocking, a wrong PIN, Cancel and closing the window do to
 * the mode, the picture files and the session-wide unlocked flag. Every test resets or sets
 * `KivJotlingAudioProcessor::privateUnlockedThisSession` as it needs, because that flag is static
 * and shared by every processor instance. The last test saves window snapshots as PNG files.
 */
#include "ModeTestFixture.h"

using namespace ModeTests;

namespace
{
    // Expected colour of the overlay's backdrop, compared pixel by pixel against what the overlay
    // paints around its box.
    const juce::Colour backdropColour (0xff0a0010);
    // Expected fill colour of the centred box, sampled at points inside it that no child covers.
    const juce::Colour boxColour (0xff3a0030);

    /** A click through JUCE's own path: posted, then delivered by the message loop. */
    void click (juce::Button& button)
    {
        button.triggerClick();
        TestHelpers::pumpMessages (20);
    }

    // Calls `keyPressed` directly rather than through a key event, then pumps the loop so that
    // anything the handler posts, such as a button click, is delivered before the test looks.
    void pressKey (juce::TextEditor& field, const juce::KeyPress& key)
    {
        field.keyPressed (key);
        TestHelpers::pumpMessages (20);
    }

    void pressReturn (juce::TextEditor& field)
    {
        pressKey (field, juce::KeyPress (juce::KeyPress::returnKey));
    }

    // Copies the child list into a vector, so that `EXPECT_EQ` compares both membership and
    // z-order against an expected list.
    std::vector<juce::Component*> childrenOf (const juce::Component& parent)
    {
        return { parent.getChildren().begin(), parent.getChildren().end() };
    }

    // Looks at the editor's real child list rather than its `pinOverlay` pointer, so a removed
    // overlay that is still attached as a child would be caught.
    bool hasOverlayChild (const juce::Component& editor)
    {
        for (auto* child : editor.getChildren())
            if (dynamic_cast<PinLockOverlay*> (child) != nullptr)
                return true;

        return false;
    }

    // Calls only the overlay's own `paint`, not its children's, into a transparent ARGB image.
    // Sampled pixels therefore show just the backdrop, the box and its outline.
    juce::Image paintOverlay (PinLockOverlay& overlay)
    {
        juce::Image image (juce::Image::ARGB, overlay.getWidth(), overlay.getHeight(), true);
        juce::Graphics g (image);
        overlay.paint (g);
        return image;
    }

    void saveScreenshot (const juce::Image& image, const juce::String& name)
    {
        const auto folder = juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                                .getParentDirectory()
                                .getChildFile ("screenshots");
        // Screenshots go next to the test executable, so the folder exists wherever the build is
        // placed.
        folder.createDirectory();

        const auto file = folder.getChildFile (name);
        // `juce::FileOutputStream` appends to an existing file, so the old screenshot is deleted
        // first. Without that, each run would add PNG data to the end of the last one.
        file.deleteFile();

        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
    }

    /** The two ways an overlay appears: opening the window on a locked private
        note (no Cancel), or switching a local note to private (with Cancel). */
    struct PinOverlay : public ModeFixture
    {
        // With Cancel, the processor starts Local and `setMode (Private)` raises the overlay as a
        // switch that can be cancelled. Without Cancel, the processor is already Private when
        // `open()` builds the editor, so the overlay appears at construction.
        std::unique_ptr<KivJotlingAudioProcessorEditor> openLocked (bool withCancel)
        {
            processor.mode = withCancel ? JotlingMode::Local : JotlingMode::Private;
            auto editor = open();

            if (withCancel)
                editor->setMode (JotlingMode::Private);

            return editor;
        }
    };
}

//==============================================================================
TEST_F (PinOverlay, TheBoxIsCentredInWholePixelsAtEverySize)
{
    // `x0` and `y0` are the expected top-left corner of the box. The box is 300 by 240, since 600
    // - 2*150 = 300 and 480 - 2*120 = 240.
    struct Size { int width, height, x0, y0; };

    // An odd spare pixel goes to the right and bottom margins.
    const Size sizes[] = { { 600, 480, 150, 120 }, { 400, 320, 50, 40 }, { 401, 321, 50, 40 } };

    // Both overlay variants must lay out identically. The Cancel button gets the same bounds even
    // when it is not a child.
    for (const auto withCancel : { false, true })
    {
        auto editor = openLocked (withCancel);
        ASSERT_NE (editor->pinOverlay, nullptr);
        auto& o = *editor->pinOverlay;

        for (const auto& s : sizes)
        {
            SCOPED_TRACE (juce::String (s.width) + "x" + juce::String (s.height) + (withCancel ? " with Cancel" : ""));
            editor->setSize (s.width, s.height);

            // Worked example: at 401x321, (401 - 300) / 2 = 50.5 and (321 - 240) / 2 = 40.5 round
            // down to 50 and 40. The odd pixel is left on the right and bottom instead of placing
            // the box at a fractional position.
            const auto x0 = s.x0, y0 = s.y0;
            EXPECT_EQ (o.getBounds(), juce::Rectangle<int> (0, 0, s.width, s.height));
            EXPECT_EQ (o.titleLabel.getBounds(), juce::Rectangle<int> (x0 + 24, y0 + 24, 252, 30));
            EXPECT_EQ (o.hintLabel.getBounds(), juce::Rectangle<int> (x0 + 24, y0 + 60, 252, 18));
            EXPECT_EQ (o.pinEditor.getBounds(), juce::Rectangle<int> (x0 + 70, y0 + 98, 160, 36));
            EXPECT_EQ (o.cancelButton.getBounds(), juce::Rectangle<int> (x0 + 42, y0 + 148, 88, 32));
            EXPECT_EQ (o.unlockButton.getBounds(), juce::Rectangle<int> (x0 + 138, y0 + 148, 120, 32));
            EXPECT_EQ (o.errorLabel.getBounds(), juce::Rectangle<int> (x0 + 24, y0 + 192, 252, 20));

            const auto painted = paintOverlay (o);
            // The box spans x0..x0+299 and y0..y0+239. These samples sit three pixels outside it
            // on each side, plus one point low inside it, below the error label, which ends at
            // y0+212.
            EXPECT_EQ (painted.getPixelAt (x0 + 150, y0 + 236), boxColour);   // inside, below the children
            EXPECT_EQ (painted.getPixelAt (x0 + 150, y0 - 3), backdropColour);
            EXPECT_EQ (painted.getPixelAt (x0 - 3, y0 + 120), backdropColour);
            EXPECT_EQ (painted.getPixelAt (x0 + 303, y0 + 120), backdropColour);
            EXPECT_EQ (painted.getPixelAt (x0 + 150, y0 + 243), backdropColour);
        }

        // Children are expected in this z-order. Cancel is added after Unlock only when the
        // overlay was raised by a mode switch, and the error label always comes last.
        std::vector<juce::Component*> expected { &o.titleLabel, &o.hintLabel, &o.pinEditor, &o.unlockButton };

        if (withCancel)
            expected.push_back (&o.cancelButton);

        expected.push_back (&o.errorLabel);
        EXPECT_EQ (childrenOf (o), expected);
        // Without Cancel, the button is a member but is never added, so it has no parent.
        EXPECT_EQ (o.cancelButton.getParentComponent(), withCancel ? &o : nullptr);

        for (auto* child : expected)
            EXPECT_TRUE (child->isVisible());
    }
}

TEST_F (PinOverlay, TheChildrenCarryTheirTextsFontsAndColours)
{
    auto editor = openLocked (true);
    auto& o = *editor->pinOverlay;

    // The length of 23 and the single character at index 13 show that the UTF-8 escape was read as
    // one character, not as three separate bytes.
    const auto title = o.titleLabel.getText();
    EXPECT_EQ (title, juce::String::fromUTF8 ("Kiv Jotling  \xe2\x80\x94  Private"));
    EXPECT_EQ (title.length(), 23);
    EXPECT_EQ (title[13], (juce::juce_wchar) 0x2014);
    EXPECT_EQ (o.hintLabel.getText(), "Enter 4-digit PIN to unlock");
    EXPECT_EQ (o.errorLabel.getText(), "");
    EXPECT_EQ (o.unlockButton.getButtonText(), "Unlock");
    EXPECT_EQ (o.unlockButton.getName(), "Unlock");
    EXPECT_EQ (o.cancelButton.getButtonText(), "Cancel");
    EXPECT_EQ (o.cancelButton.getName(), "Cancel");

    struct LabelCase { const juce::Label& label; float height; bool bold; juce::Colour colour; };

    const LabelCase labels[] = {
        { o.titleLabel, 16.0f, true, juce::Colours::white },
        { o.hintLabel, 12.0f, false, juce::Colours::lightgrey },
        { o.errorLabel, 11.0f, false, juce::Colours::tomato },
    };

    for (const auto& c : labels)
    {
        EXPECT_FLOAT_EQ (c.label.getFont().getHeight(), c.height);
        EXPECT_EQ (c.label.getFont().isBold(), c.bold);
        EXPECT_EQ (c.label.findColour (juce::Label::textColourId), c.colour);
        EXPECT_EQ (c.label.getJustificationType(), juce::Justification::centred);
    }

    // The field masks the PIN with a password character and keeps it to one line, so Return
    // reaches the overlay instead of inserting a newline.
    EXPECT_EQ (o.pinEditor.getPasswordCharacter(), (juce::juce_wchar) 0x2022);
    EXPECT_FALSE (o.pinEditor.isMultiLine());
    EXPECT_FLOAT_EQ (o.pinEditor.getFont().getHeight(), 24.0f);
    EXPECT_FALSE (o.pinEditor.getFont().isBold());
    EXPECT_EQ (o.pinEditor.getJustificationType(), juce::Justification::centred);
    // The overlay reports itself as not opaque even though its backdrop fills every pixel. JUCE
    // will still paint the editor behind it.
    EXPECT_FALSE (o.isOpaque());
}

TEST_F (PinOverlay, TheOverlayPaintsAnOpaqueBackdropAndARoundedOutlinedBox)
{
    auto editor = openLocked (false);
    const auto image = paintOverlay (*editor->pinOverlay);

    // Two points near opposite corners of the 600x480 window, both well outside the box, which
    // spans 150..449 by 120..359 at this size.
    EXPECT_EQ (image.getPixelAt (2, 2), backdropColour);
    EXPECT_EQ (image.getPixelAt (597, 477), backdropColour);
    EXPECT_EQ (image.getPixelAt (300, 240), boxColour);
    EXPECT_EQ (image.getPixelAt (160, 350), boxColour);

    // The corners are rounded: the box's corner pixel is still backdrop.
    EXPECT_EQ (image.getPixelAt (150, 120), backdropColour);
    EXPECT_EQ (image.getPixelAt (449, 359), backdropColour);

    // The faint white outline lies on the box's edge.
    const auto edge = image.getPixelAt (300, 120);
    // The outline is drawn in a faint white over the box fill, so the top-edge pixel must be
    // noticeably redder than the plain fill while staying fully opaque.
    EXPECT_GT (edge.getRed(), boxColour.getRed() + 15) << edge.toDisplayString (true);
    EXPECT_EQ (edge.getAlpha(), 0xff);
}

//==============================================================================
TEST_F (PinOverlay, ThePinFieldTakesAtMostFourDigits)
{
    // Built directly with a no-op unlock callback and an empty cancel callback, so only the
    // field's input filter is exercised, with no editor around it.
    PinLockOverlay overlay (processor, [] {}, {});
    auto& field = overlay.pinEditor;

    struct Step { const char* input; const char* fieldAfter; };

    // Each step inserts at the caret onto what earlier steps left. "x3y" keeps only the 3, and a
    // fifth digit is dropped because the field already holds four.
    const Step typing[] = {
        { "a", "" },        // letters are refused
        { "Q", "" },
        { "12", "12" },
        { "x3y", "123" },
        { "4", "1234" },
        { "5", "1234" },    // a fifth digit is refused
    };

    for (const auto& step : typing)
    {
        field.insertTextAtCaret (step.input);
        EXPECT_EQ (field.getText(), step.fieldAfter) << step.input;
    }

    // Pasted text keeps its digits, cut to what still fits.
    field.clear();
    field.insertTextAtCaret ("9 8-7a6 5");
    EXPECT_EQ (field.getText(), "9876");

    field.clear();
    field.insertTextAtCaret ("1");
    // After "1", only three more digits fit, so "ab23456" yields "234" and the rest is cut.
    field.insertTextAtCaret ("ab23456");
    EXPECT_EQ (field.getText(), "1234");

    // A typed key goes the same way.
    field.clear();
    // A key press is filtered like inserted text: the letter is refused and the digit kept.
    field.keyPressed (juce::KeyPress ('k', 0, 'k'));
    field.keyPressed (juce::KeyPress ('7', 0, '7'));
    EXPECT_EQ (field.getText(), "7");
}

TEST_F (PinOverlay, ThePinIsComparedExactly)
{
    struct Case { const char* pin; const char* typed; bool unlocks; };

    // The typed column first passes through the field's filter. "12345" becomes "1234" and "47a1"
    // becomes "471", so neither can equal its PIN. The rows with spaces and zeros show that the
    // comparison neither pads nor trims.
    const Case cases[] = {
        { "4711", "4711", true },
        { "4711", "4712", false },
        { "0012", "12", false },     // no padding of a short entry
        { "12", "12", true },
        { "12", "0012", false },
        { "4711 ", "4711", false },  // no trimming
        { "12345", "12345", false }, // the field keeps only four digits
        { "47a1", "47a1", false },   // and no letters
        { "", "", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.pin) + " / " + c.typed);
        // The static flag is cleared before each case, so a case that unlocks cannot make the next
        // one look unlocked.
        KivJotlingAudioProcessor::privateUnlockedThisSession = false;
        processor.pinCode = c.pin;

        int unlockedCalls = 0;
        // The counter proves the unlock callback runs exactly once on a match and never on a
        // mismatch.
        PinLockOverlay overlay (processor, [&unlockedCalls] { ++unlockedCalls; }, {});
        overlay.pinEditor.insertTextAtCaret (c.typed);
        overlay.attemptUnlock();

        EXPECT_EQ (unlockedCalls, c.unlocks ? 1 : 0);
        EXPECT_EQ ((bool) KivJotlingAudioProcessor::privateUnlockedThisSession, c.unlocks);
        EXPECT_EQ (overlay.errorLabel.getText(), c.unlocks ? "" : "Incorrect PIN");
    }
}

TEST_F (PinOverlay, AWrongPinShowsTheErrorAndEmptiesTheFieldEveryTime)
{
    // 1234 is not this processor's PIN, so the click below fails.
    processor.blocks = { NoteBlock { false, "secret" } };
    auto editor = openLocked (false);
    auto* overlay = editor->pinOverlay.get();
    auto& field = overlay->pinEditor;

    field.insertTextAtCaret ("1234");
    click (overlay->unlockButton);

    EXPECT_EQ (overlay->errorLabel.getText(), "Incorrect PIN");
    EXPECT_EQ (field.getText(), "");
    // Undo after the failed attempt must not restore the wrong PIN. The field is emptied without
    // leaving an undo step.
    field.undo();
    EXPECT_EQ (field.getText(), "");   // the wrong entry is not in the undo history

    // The error stays while the user types again.
    field.insertTextAtCaret ("47");
    EXPECT_EQ (overlay->errorLabel.getText(), "Incorrect PIN");
    // "47" is short of the PIN, so Return is another failed attempt. It empties the field again
    // and keeps the error text.
    pressReturn (field);

    EXPECT_EQ (overlay->errorLabel.getText(), "Incorrect PIN");
    EXPECT_EQ (field.getText(), "");

    // Escape cancels nothing.
    pressKey (field, juce::KeyPress (juce::KeyPress::escapeKey));

    // Escape leaves the same overlay in place. The mode stays Private, the session stays locked,
    // and the note text stays read-only.
    EXPECT_EQ (editor->pinOverlay.get(), overlay);
    EXPECT_FALSE (KivJotlingAudioProcessor::privateUnlockedThisSession);
    EXPECT_EQ (processor.mode, JotlingMode::Private);
    EXPECT_FALSE (textIsEditable (editor->blockEditor.noteView));
}

TEST_F (PinOverlay, TheRightPinUnlocksEncryptsThePicturesAndMakesTheNoteEditable)
{
    // Unlock button on the overlay of a window opened locked; return key on
    // the overlay of a switch to the private mode.
    for (const auto withCancel : { false, true })
    {
        SCOPED_TRACE (withCancel ? "return key, with Cancel" : "Unlock button, without Cancel");
        // The previous iteration unlocked the session. Without this reset, the second editor would
        // open unlocked and show no overlay.
        KivJotlingAudioProcessor::privateUnlockedThisSession = false;

        // A private note may hold plain pictures, dropped before it went private.
        processor.mode = JotlingMode::Local;
        // Imported while Local, so the picture is stored as a plain file. Unlocking must then
        // encrypt it: its block content becomes a `.enc` path and the plain file is removed.
        const auto plainPath = importPng (withCancel ? "photo a" : "photo b");
        processor.blocks = { NoteBlock { false, "note" }, NoteBlock { true, plainPath } };

        auto editor = openLocked (withCancel);
        ASSERT_NE (editor->pinOverlay, nullptr);
        auto& overlay = *editor->pinOverlay;
        // 4711 is the fixture processor's PIN, as the unlocking tests rely on.
        overlay.pinEditor.insertTextAtCaret ("4711");

        if (withCancel)
            pressReturn (overlay.pinEditor);
        else
            click (overlay.unlockButton);

        EXPECT_EQ (editor->pinOverlay, nullptr);
        EXPECT_FALSE (hasOverlayChild (*editor));
        EXPECT_TRUE (KivJotlingAudioProcessor::privateUnlockedThisSession);
        EXPECT_EQ (processor.mode, JotlingMode::Private);
        EXPECT_TRUE (modeButtonsShow (*editor, JotlingMode::Private));

        const auto& view = editor->blockEditor.noteView;
        EXPECT_TRUE (textIsEditable (view));

        const auto encryptedPath = processor.blocks[1].content;
        EXPECT_TRUE (encryptedPath.endsWith (".enc")) << encryptedPath;
        EXPECT_FALSE (temp.folder.getChildFile (plainPath).exists());
        EXPECT_TRUE (temp.folder.getChildFile (encryptedPath).existsAsFile());

        ASSERT_EQ (view.blocks.size(), 3u);
        EXPECT_EQ (view.blocks[1].content, encryptedPath);
        // The note view shows the decrypted picture from the encrypted file. Its pixel at (3,3) is
        // the red that `importPng` drew.
        EXPECT_EQ (view.blocks[1].image.getPixelAt (3, 3), juce::Colours::red);
    }
}

TEST_F (PinOverlay, TheProcessIsUnlockedBeforeTheActionThatDeletesTheOverlay)
{
    // Each action deletes the overlay from inside the overlay's own handler, as
    // the editor's do; under AddressSanitizer any later use of it fails.
    std::unique_ptr<PinLockOverlay> overlay;
    bool unlockedWhenCalled = false;
    int cancelled = 0;

    const auto make = [&]
    {
        // Each callback deletes the overlay that is still running its own handler. The unlock
        // callback first records whether the session flag was already set, which checks that the
        // flag is written before the callback fires.
        overlay = std::make_unique<PinLockOverlay> (
            processor,
            [&] { unlockedWhenCalled = KivJotlingAudioProcessor::privateUnlockedThisSession; overlay.reset(); },
            [&] { ++cancelled; overlay.reset(); });
        overlay->setBounds (0, 0, 600, 480);
    };

    make();
    overlay->pinEditor.insertTextAtCaret ("4711");
    click (overlay->unlockButton);
    EXPECT_TRUE (unlockedWhenCalled);
    EXPECT_EQ (overlay, nullptr);

    make();
    overlay->pinEditor.insertTextAtCaret ("4711");
    pressReturn (overlay->pinEditor);
    EXPECT_EQ (overlay, nullptr);

    make();
    click (overlay->cancelButton);
    EXPECT_EQ (cancelled, 1);
    EXPECT_EQ (overlay, nullptr);
}

TEST_F (PinOverlay, CancelGoesLocalWithoutTouchingFilesOrTheCountdown)
{
    // A shared note with a plain picture and an encrypted one left from an
    // earlier private time.
    KivJotlingAudioProcessor::privateUnlockedThisSession = true;
    processor.mode = JotlingMode::Private;
    const auto encryptedPath = importPng ("old secret");
    KivJotlingAudioProcessor::privateUnlockedThisSession = false;
    processor.mode = JotlingMode::Shared;
    const auto plainPath = importPng ("photo");
    processor.blocks = { NoteBlock { false, "text" }, NoteBlock { true, plainPath }, NoteBlock { true, encryptedPath } };

    auto editor = open();
    // Writes the shared section now, so the assertion below can see it and its removal by the mode
    // switch can be checked.
    processor.flushShareSync();
    ASSERT_TRUE (fileHasOwnSection());

    editor->privateButton.triggerClick();
    TestHelpers::pumpMessages (20);

    // Leaving the shared mode took the section out; the switch waits for the PIN.
    ASSERT_NE (editor->pinOverlay, nullptr);
    // The overlay was raised by a switch, so it holds a cancel callback and shows the Cancel
    // button.
    EXPECT_TRUE ((bool) editor->pinOverlay->onCancel);
    EXPECT_FALSE (fileHasOwnSection());
    EXPECT_TRUE (modeButtonsShow (*editor, JotlingMode::Private));

    // Snapshots of the image files, the notes text and the blocks taken before Cancel. After
    // Cancel all three must be unchanged: no picture was encrypted or decrypted and nothing was
    // written back.
    const auto images = snapshotImages();
    const auto notes = notesText();
    const auto blocks = processor.blocks;

    // Cancel copies nothing from the view: an edit the view has not handed over is dropped.
    editor->blockEditor.noteView.blocks.front().editor->setText ("not handed over", false);

    click (editor->pinOverlay->cancelButton);

    EXPECT_EQ (editor->pinOverlay, nullptr);
    EXPECT_FALSE (hasOverlayChild (*editor));
    EXPECT_EQ (processor.mode, JotlingMode::Local);
    EXPECT_TRUE (modeButtonsShow (*editor, JotlingMode::Local));
    EXPECT_FALSE (KivJotlingAudioProcessor::privateUnlockedThisSession);

    const auto& view = editor->blockEditor.noteView;
    EXPECT_TRUE (textIsEditable (view));
    // The view shows the processor's text again, not the edit made just before Cancel, because
    // Cancel reloads the view from the processor instead of copying from it.
    EXPECT_EQ (view.blocks.front().editor->getText(), "text");

    ASSERT_EQ (processor.blocks.size(), blocks.size());

    for (int i = 0; i < blocks.size(); ++i)
        EXPECT_EQ (processor.blocks[i].content, blocks[i].content);

    EXPECT_EQ (snapshotImages(), images);
    EXPECT_EQ (notesText(), notes);
    // Going Local after Cancel must leave no shared-sync write queued and no timer running.
    EXPECT_FALSE (processor.syncPending);
    EXPECT_FALSE (processor.isShareSyncTimerRunning());
}

TEST_F (PinOverlay, ShowingTheOverlayAgainChangesNothing)
{
    auto editor = openLocked (false);
    auto* shown = editor->pinOverlay.get();
    shown->pinEditor.insertTextAtCaret ("47");

    // Asked again with Cancel, while an overlay without Cancel is shown, the editor keeps the
    // existing overlay. It adds no callback or button, keeps the typed digits and leaves the
    // layout alone.
    editor->showPinOverlay (true);

    EXPECT_EQ (editor->pinOverlay.get(), shown);
    EXPECT_FALSE ((bool) shown->onCancel);
    EXPECT_EQ (shown->getNumChildComponents(), 5);
    EXPECT_EQ (shown->pinEditor.getText(), "47");
    // 258 is the Unlock button's right edge relative to the box, 138 + 120, with the box at x 150
    // in the default 600-wide window.
    EXPECT_EQ (shown->unlockButton.getRight(), 150 + 258);
}

TEST_F (PinOverlay, APinEnteredInOneWindowUnlocksAnotherInstanceWhenItsWindowOpens)
{
    // A second processor with its own session folder and PIN. Being Private while the shared flag
    // is clear, its picture is imported encrypted.
    KivJotlingAudioProcessor other;
    other.sessionFolder = temp.folder.getChildFile ("other session");
    other.sessionFolder.createDirectory();
    other.sessionFolderIsManual = true;
    other.pinCode = "2580";
    other.mode = JotlingMode::Private;
    const auto otherPicture = importPng (other, "other", juce::Colours::blue);
    ASSERT_TRUE (otherPicture.endsWith (".enc"));
    other.blocks = { NoteBlock { false, "other note" }, NoteBlock { true, otherPicture } };

    processor.blocks = { NoteBlock { false, "first note" } };
    auto first = openLocked (false);
    auto second = std::make_unique<KivJotlingAudioProcessorEditor> (other);
    ASSERT_NE (second->pinOverlay, nullptr);
    // While locked, the second window has not decrypted the picture, so its image is invalid.
    EXPECT_FALSE (second->blockEditor.noteView.blocks[1].image.isValid());

    // Each overlay compares with its own instance's PIN.
    first->pinOverlay->pinEditor.insertTextAtCaret ("2580");
    // 2580 is the other instance's PIN, not this one's, so the first overlay stays.
    click (first->pinOverlay->unlockButton);
    ASSERT_NE (first->pinOverlay, nullptr);

    first->pinOverlay->pinEditor.insertTextAtCaret ("4711");
    click (first->pinOverlay->unlockButton);
    EXPECT_EQ (first->pinOverlay, nullptr);

    // The other window is not told; it opens unlocked the next time.
    EXPECT_NE (second->pinOverlay, nullptr);
    second.reset();
    second = std::make_unique<KivJotlingAudioProcessorEditor> (other);

    EXPECT_EQ (second->pinOverlay, nullptr);
    EXPECT_TRUE (textIsEditable (second->blockEditor.noteView));
    EXPECT_EQ (second->blockEditor.noteView.blocks[1].image.getPixelAt (3, 3), juce::Colours::blue);
}

TEST_F (PinOverlay, ClosingTheWindowWithTheOverlayShownKeepsTheNoteLocked)
{
    processor.mode = JotlingMode::Local;
    const auto plainPath = importPng ("photo");
    processor.blocks = { NoteBlock { false, "text" }, NoteBlock { true, plainPath } };

    auto editor = openLocked (true);
    ASSERT_NE (editor->pinOverlay, nullptr);
    editor->pinOverlay->pinEditor.insertTextAtCaret ("47");

    const auto images = snapshotImages();
    // Destroying the editor with the overlay shown leaves the switch in place: the mode stays
    // Private, the session stays locked, and the plain picture is not encrypted.
    editor.reset();

    EXPECT_EQ (processor.mode, JotlingMode::Private);
    EXPECT_FALSE (KivJotlingAudioProcessor::privateUnlockedThisSession);
    EXPECT_EQ (processor.blocks[1].content, plainPath);
    EXPECT_EQ (snapshotImages(), images);

    // Opened again, still locked: the overlay comes back, now without Cancel.
    editor = open();
    ASSERT_NE (editor->pinOverlay, nullptr);
    EXPECT_FALSE ((bool) editor->pinOverlay->onCancel);
    EXPECT_EQ (editor->pinOverlay->getNumChildComponents(), 5);
    EXPECT_EQ (editor->pinOverlay->pinEditor.getText(), "");
}

//==============================================================================
// Pictures of the window in each mode after a switch and with the overlay,
// kept in the build folder (tests/screenshots) to be looked at.
TEST_F (PinOverlay, ScreenshotsOfTheModesAndTheOverlay)
{
    processor.mode = JotlingMode::Local;
    // A 240x150 picture of one colour, imported while Local, placed between two text blocks so the
    // screenshots show a mixed note.
    const auto picture = processor.importImageFile (writePng ("desk", juce::Colour (0xff3060c0), 240, 150));
    processor.blocks = { NoteBlock { false, "Bounce notes\nLead vocal: take 4, second verse from take 2." },
                         NoteBlock { true, picture },
                         NoteBlock { false, "Check the low end against the kick." } };

    const auto snapshot = [] (KivJotlingAudioProcessorEditor& editor)
    {
        return editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
    };

    {
        auto editor = open();

        // Shared and then Local, each saved under its mode's name. A switch that shows no overlay
        // must leave the top-left pixel uncovered.
        for (const auto mode : { JotlingMode::Shared, JotlingMode::Local })
        {
            editor->setMode (mode);
            const auto shot = snapshot (*editor);
            saveScreenshot (shot, juce::String ("mode-switch-") + modeName (mode) + ".png");

            // No overlay: the header shows the buttons, not the backdrop.
            EXPECT_NE (shot.getPixelAt (2, 2), backdropColour);
        }

        editor->setMode (JotlingMode::Private);
        const auto withCancel = snapshot (*editor);
        saveScreenshot (withCancel, "pin-overlay-with-cancel.png");

        // The overlay covers the header and the note.
        EXPECT_EQ (withCancel.getPixelAt (16, 16), backdropColour);
        EXPECT_EQ (withCancel.getPixelAt (300, 460), backdropColour);
        EXPECT_EQ (withCancel.getPixelAt (160, 350), boxColour);

        // A wrong "12" fails and empties the field, so the "47" typed next starts afresh. Adding
        // "11" later makes "4711", which unlocks on Return.
        editor->pinOverlay->pinEditor.insertTextAtCaret ("12");
        click (editor->pinOverlay->unlockButton);
        editor->pinOverlay->pinEditor.insertTextAtCaret ("47");
        TestHelpers::pumpMessages (200);   // until the Unlock button's click flash is over
        saveScreenshot (snapshot (*editor), "pin-overlay-incorrect-pin.png");

        editor->pinOverlay->pinEditor.insertTextAtCaret ("11");
        pressReturn (editor->pinOverlay->pinEditor);
        ASSERT_EQ (editor->pinOverlay, nullptr);
        saveScreenshot (snapshot (*editor), "mode-switch-Private-unlocked.png");
    }

    // The block above unlocked the session. Clearing the flag makes the new editor open locked,
    // showing the overlay without Cancel.
    KivJotlingAudioProcessor::privateUnlockedThisSession = false;
    auto editor = open();
    ASSERT_NE (editor->pinOverlay, nullptr);
    const auto withoutCancel = snapshot (*editor);
    saveScreenshot (withoutCancel, "pin-overlay-without-cancel.png");
    EXPECT_EQ (withoutCancel.getPixelAt (16, 16), backdropColour);
}
