#include "ModeTestFixture.h"

#include <cstdlib>

// Where typed characters land in a real window on the screen: after the window
// opens locked, after the PIN, after each mode switch and after clicks on the
// note's empty space. Keys and clicks go in through the window's peer, as the
// X server delivers them, and reach whatever holds JUCE's keyboard focus.
//
// Keyboard focus follows the X server's input focus, which a window of any other
// test on the same display can take away, so these tests run on a display of
// their own (see tests/CMakeLists.txt).

using namespace ModeTests;

namespace
{
    struct KeyboardFocus : public ModeFixture
    {
        void SetUp() override
        {
            if (std::getenv ("DISPLAY") == nullptr)
                GTEST_SKIP() << "no X display";

            processor.mode = JotlingMode::Local;
            picture = importPng ("desk");
            ASSERT_TRUE (picture.isNotEmpty());
        }

        /** Builds the window off the screen, as a host does, then puts it on the screen. */
        void openOnScreen()
        {
            editor = open();
            editor->addToDesktop (0);
            editor->setVisible (true);
            TestHelpers::pumpMessages (300);
            ASSERT_NE (editor->getPeer(), nullptr);
        }

        void closeWindow()
        {
            if (editor != nullptr)
                editor->removeFromDesktop();

            editor.reset();
        }

        void TearDown() override
        {
            closeWindow();
        }

        juce::ComponentPeer& peer() { return *editor->getPeer(); }

        void type (const juce::String& text)
        {
            for (auto c : text)
            {
                if (c == '\n')
                    peer().handleKeyPress (juce::KeyPress (juce::KeyPress::returnKey));
                else
                    peer().handleKeyPress (juce::KeyPress ((int) c, juce::ModifierKeys(), c));

                TestHelpers::pumpMessages (5);
            }

            TestHelpers::pumpMessages (30);
        }

        /** A left click at a point of the window, pressed and released. */
        void clickAt (juce::Point<int> where)
        {
            const auto send = [this, where] (juce::ModifierKeys mods)
            {
                peer().handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, where.toFloat(), mods,
                                         juce::MouseInputSource::defaultPressure,
                                         juce::MouseInputSource::defaultOrientation,
                                         juce::Time::currentTimeMillis());
            };

            send (juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier));
            send (juce::ModifierKeys());
            TestHelpers::pumpMessages (30);
        }

        void clickOn (juce::Component& component)
        {
            clickAt (editor->getLocalPoint (&component, component.getLocalBounds().getCentre()));
        }

        /** A point of the note view, in window coordinates. */
        juce::Point<int> inNote (int x, int y)
        {
            return editor->getLocalPoint (&editor->blockEditor.noteView, juce::Point<int> (x, y));
        }

        /** The note's text blocks as the processor holds them, one after the other. */
        std::string texts() const
        {
            juce::StringArray result;

            for (const auto& block : processor.blocks)
                if (! block.isImage)
                    result.add (block.content);

            return result.joinIntoString (" | ").toStdString();
        }

        /** Moves the focus and the caret to the start of the first text block, so
            that a later step has to move them to show that it does. */
        void focusStartOfFirstBlock()
        {
            for (auto& block : editor->blockEditor.noteView.blocks)
            {
                if (block.editor != nullptr)
                {
                    block.editor->grabKeyboardFocus();
                    block.editor->setCaretPosition (0);
                    return;
                }
            }
        }

        juce::String picture;
        std::unique_ptr<KivJotlingAudioProcessorEditor> editor;
    };

    std::string lines (std::initializer_list<const char*> items)
    {
        juce::StringArray result;

        for (auto* item : items)
            result.add (item);

        return result.joinIntoString (" | ").toStdString();
    }
}

//==============================================================================
TEST_F (KeyboardFocus, AWindowThatOpensLockedTakesThePinAndThenTheNote)
{
    processor.mode = JotlingMode::Private;
    processor.blocks = { NoteBlock { false, "first" }, NoteBlock { true, picture }, NoteBlock { false, "last" } };

    openOnScreen();
    ASSERT_NE (editor->pinOverlay, nullptr);

    // The field has the focus once the window is on the screen, with no click.
    EXPECT_TRUE (editor->pinOverlay->pinEditor.hasKeyboardFocus (false));

    type ("4711\n");
    ASSERT_EQ (editor->pinOverlay, nullptr);
    EXPECT_TRUE (KivJotlingAudioProcessor::privateUnlockedThisSession);

    type ("XY");
    EXPECT_EQ (texts(), lines ({ "first", "lastXY" }));
}

TEST_F (KeyboardFocus, EachWayOutOfTheOverlayAndEachModeSwitchLeavesTheCaretAtTheEndOfTheNote)
{
    struct Step
    {
        const char* name;
        JotlingMode from, to;
        bool unlocked;            // the process's lock state before the switch
        const char* pin;          // typed into the overlay; nullptr: no overlay expected
        bool cancel;              // leave the overlay with Cancel instead
        JotlingMode after;
    };

    const Step steps[] = {
        { "shared to local",            JotlingMode::Shared,  JotlingMode::Local,   false, nullptr, false, JotlingMode::Local },
        { "local to shared",            JotlingMode::Local,   JotlingMode::Shared,  false, nullptr, false, JotlingMode::Shared },
        { "private to local",           JotlingMode::Private, JotlingMode::Local,   true,  nullptr, false, JotlingMode::Local },
        { "private to shared",          JotlingMode::Private, JotlingMode::Shared,  true,  nullptr, false, JotlingMode::Shared },
        { "local to private, unlocked", JotlingMode::Local,   JotlingMode::Private, true,  nullptr, false, JotlingMode::Private },
        { "shared to private, unlocked",JotlingMode::Shared,  JotlingMode::Private, true,  nullptr, false, JotlingMode::Private },
        { "local to private, PIN",      JotlingMode::Local,   JotlingMode::Private, false, "4711\n", false, JotlingMode::Private },
        { "shared to private, Cancel",  JotlingMode::Shared,  JotlingMode::Private, false, nullptr, true, JotlingMode::Local },
    };

    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.name);
        KivJotlingAudioProcessor::privateUnlockedThisSession = s.unlocked;
        processor.mode = s.from;
        processor.blocks = { NoteBlock { false, "first" }, NoteBlock { true, picture }, NoteBlock { false, "last" } };

        openOnScreen();
        ASSERT_EQ (editor->pinOverlay, nullptr);
        focusStartOfFirstBlock();

        GlowButton* buttons[] = { &editor->sharedButton, &editor->localButton, &editor->privateButton };
        clickOn (*buttons[(int) s.to]);

        if (s.pin != nullptr || s.cancel)
        {
            ASSERT_NE (editor->pinOverlay, nullptr);
            EXPECT_TRUE (editor->pinOverlay->pinEditor.hasKeyboardFocus (false));

            if (s.cancel)
                clickOn (editor->pinOverlay->cancelButton);
            else
                type (s.pin);

            ASSERT_EQ (editor->pinOverlay, nullptr);
        }

        EXPECT_EQ (processor.mode, s.after);
        EXPECT_EQ (editor->pinOverlay, nullptr);

        type ("XY");
        EXPECT_EQ (texts(), lines ({ "first", "lastXY" }));

        closeWindow();
    }
}

TEST_F (KeyboardFocus, AClickOnEmptySpaceLeadsToTheEndOfTheNearestTextBlockAbove)
{
    // Layout at the default size: text blocks 60 pixels tall, pictures 130 with
    // 18 for the caption, 8 between blocks, 10 above the first; pictures span
    // x = 140 to 460.
    struct Case
    {
        const char* name;
        juce::Array<NoteBlock> note;    // 'P' stands for a picture
        juce::Point<int> click;         // in note view coordinates
        std::string expected;
    };

    const auto t = [] (const char* text) { return NoteBlock { false, text }; };
    const NoteBlock p { true, picture };

    const Case cases[] = {
        { "below everything",                 { t ("first"), p, t ("last") },       { 300, 400 }, lines ({ "first", "lastXY" }) },
        { "beside a picture, left",           { t ("first"), p, t ("last") },       { 60, 150 },  lines ({ "firstXY", "last" }) },
        { "beside a picture, right",          { t ("first"), p, t ("last") },       { 540, 100 }, lines ({ "firstXY", "last" }) },
        { "on a picture's caption",           { t ("first"), p, t ("last") },       { 300, 215 }, lines ({ "firstXY", "last" }) },
        { "beside a picture with no text before", { p, t ("after"), p, t ("last") }, { 60, 70 },  lines ({ "afterXY", "last" }) },
        { "between two text blocks",          { t ("one"), t ("two"), t ("three") }, { 300, 74 }, lines ({ "oneXY", "two", "three" }) },
        { "between the second and third",     { t ("one"), t ("two"), t ("three") }, { 300, 142 }, lines ({ "one", "twoXY", "three" }) },
        { "in the margin beside a text block", { t ("one"), t ("two"), t ("three") }, { 4, 100 },  lines ({ "one", "twoXY", "three" }) },
        { "above the first block",            { t ("one"), t ("two") },             { 300, 4 },   lines ({ "oneXY", "two" }) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        processor.blocks = c.note;

        openOnScreen();
        focusStartOfFirstBlock();

        // The point lies on the view itself, not on one of its editors.
        auto& view = editor->blockEditor.noteView;
        EXPECT_EQ (view.getComponentAt (c.click), &view);

        clickAt (inNote (c.click.x, c.click.y));
        type ("XY");
        EXPECT_EQ (texts(), c.expected);

        closeWindow();
    }
}

TEST_F (KeyboardFocus, AClickOnTheTextStillPlacesTheCaretWhereItLands)
{
    processor.blocks = { NoteBlock { false, "first" }, NoteBlock { true, picture }, NoteBlock { false, "last" } };
    openOnScreen();

    // Just left of the first character of the first block.
    clickAt (inNote (12, 20));
    type ("XY");
    EXPECT_EQ (texts(), lines ({ "XYfirst", "last" }));
}
