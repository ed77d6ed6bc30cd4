/*
 * Tests NoteContentView, which shows a note's blocks as text editors and framed pictures, checking
 * how it loads from the processor, lays blocks out, handles presses on pictures and their delete
 * badges, paints, and reacts to typing. ViewFixture gives each test a processor whose session
 * folder is a temporary folder, plus a view with no viewport. Its load replaces the processor's
 * blocks, sets the width and calls loadFromProcessor. viewContents and processorContents flatten
 * blocks into "txt:" and "img:" strings, so the view and the processor can be compared after
 * syncBlocksToProcessor, typing or a deletion. Viewport tests go through BlockEditorComponent or
 * the full plugin editor and pump messages, so queued layout and scroll-bar updates run before
 * each check.
 */
#include "gui/NoteView.h"
#include "gui/PluginEditor.h"
#include "SpyGraphicsContext.h"
#include "TestHelpers.h"

#include <cstdlib>
#include <functional>

namespace
{
    // Builds a NoteBlock in aggregate order {isImage, content}. Text blocks carry their text, and
    // image blocks carry a path relative to the session folder, such as "Jotling Pic/p.png".
    NoteBlock textBlock (const juce::String& text)     { return { false, text }; }
    NoteBlock imageBlock (const juce::String& path)    { return { true, path }; }

    // Makes a w by h ARGB image and fills all of it with one colour, so the uncleared buffer never
    // shows.
    juce::Image solidImage (int w, int h, juce::Colour colour)
    {
        juce::Image image (juce::Image::ARGB, w, h, false);
        image.clear (image.getBounds(), colour);
        return image;
    }

    using TestHelpers::pressAt;

    /** A note view without a viewport, on a processor whose note the test sets. */
    struct ViewFixture : public ::testing::Test
    {
        // Points the processor at the temporary folder, so relative image paths like "Jotling
        // Pic/shot.png" resolve inside it.
        ViewFixture()
        {
            processor.sessionFolder = temp.folder;
            processor.sessionFolderIsManual = true;
        }

        // Only the width matters here, since loading sets the view's height itself (at least 200
        // without a viewport). editable goes on to loadFromProcessor and decides whether the
        // editors are read-only.
        void load (juce::Array<NoteBlock> blocks, int width = 600, bool editable = true)
        {
            processor.blocks = std::move (blocks);
            view.setBounds (0, 0, width, 1);
            view.loadFromProcessor (editable);
        }

        // Creates name under the session folder's "Jotling Pic" folder, making that folder first.
        // The file holds text, so it exists on disk but cannot decode as a picture.
        juce::File makeImageFile (const juce::String& name)
        {
            auto file = temp.folder.getChildFile ("Jotling Pic").getChildFile (name);
            file.getParentDirectory().createDirectory();
            file.replaceWithText ("not really a picture");
            return file;
        }

        // Declared in this order so that the view, built on the processor, is destroyed before it,
        // and the temporary folder outlives both.
        TestHelpers::ScopedTempFolder temp;
        KivJotlingAudioProcessor processor;
        NoteContentView view { processor };
    };

    // Flattens the view's blocks into "txt:" or "img:" plus content, so a whole note compares with
    // one EXPECT_EQ and prints readably on failure.
    std::vector<juce::String> viewContents (const NoteContentView& view)
    {
        std::vector<juce::String> result;

        for (const auto& b : view.blocks)
            result.push_back ((b.isImage ? "img:" : "txt:") + b.content);

        return result;
    }

    // Flattens the processor's blocks the same way; comparing both lists checks that a change
    // reached the processor.
    std::vector<juce::String> processorContents (const KivJotlingAudioProcessor& p)
    {
        std::vector<juce::String> result;

        for (const auto& b : p.blocks)
            result.push_back ((b.isImage ? "img:" : "txt:") + b.content);

        return result;
    }
}

//==============================================================================
TEST_F (ViewFixture, LoadingAddsATrailingTextBlockThatReachesTheProcessorOnlyAtTheNextSync)
{
    // An empty note still gets one empty text block in the view to type into, while the processor
    // stays empty until syncBlocksToProcessor runs.
    load ({});
    EXPECT_EQ (viewContents (view), (std::vector<juce::String> { "txt:" }));
    EXPECT_TRUE (processor.blocks.isEmpty());

    // A note ending in a picture also gets a trailing text block, making three blocks in the view
    // but two in the processor.
    load ({ textBlock ("a"), imageBlock ("Jotling Pic/p.png") });
    EXPECT_EQ (viewContents (view), (std::vector<juce::String> { "txt:a", "img:Jotling Pic/p.png", "txt:" }));
    EXPECT_EQ (processor.blocks.size(), 2);

    ASSERT_NE (view.blocks[0].editor, nullptr);
    EXPECT_EQ (view.blocks[0].editor->getText(), "a");
    // Picture blocks have no text editor, only the image field.
    EXPECT_EQ (view.blocks[1].editor, nullptr);
    EXPECT_FALSE (view.blocks[1].image.isValid());   // no such file: placeholder

    // After the sync the processor holds the trailing text block too.
    view.syncBlocksToProcessor();
    EXPECT_EQ (processorContents (processor), viewContents (view));

    // Neighbouring text blocks stay apart, and the editors are the view's children.
    load ({ textBlock ("x"), textBlock ("y") });
    // No trailing block is added when the last block is already text.
    EXPECT_EQ (viewContents (view), (std::vector<juce::String> { "txt:x", "txt:y" }));
    EXPECT_EQ (view.getNumChildComponents(), 2);
}

TEST_F (ViewFixture, LoadsPicturesThroughTheImageStore)
{
    // Writes a real 40 x 30 PNG into the image folder. The inner scope closes the stream, so the
    // file is complete before loading.
    const auto file = temp.folder.getChildFile ("Jotling Pic").getChildFile ("shot.png");
    file.getParentDirectory().createDirectory();

    {
        juce::FileOutputStream out (file);
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (solidImage (40, 30, juce::Colours::orange), out));
    }

    load ({ imageBlock ("Jotling Pic/shot.png"), imageBlock ("Jotling Pic/missing.png") });

    // The first block decodes through the image store; the second has no file and stays invalid.
    ASSERT_TRUE (view.blocks[0].image.isValid());
    EXPECT_EQ (view.blocks[0].image.getWidth(), 40);
    EXPECT_FALSE (view.blocks[1].image.isValid());

    juce::String opened;
    view.onImageClicked = [&] (const juce::Image&, const juce::String& name) { opened = name; };

    // At width 600 the first frame is (140, 10, 320, 130), so (300, 70) is in its middle. The
    // callback receives only the file name, without the "Jotling Pic/" prefix.
    pressAt (view, 300, 70);
    EXPECT_EQ (opened, "shot.png");
}

TEST_F (ViewFixture, EditorsAreTransparentMultiLineAndReadOnlyWhenNotEditable)
{
    // Both passes load a note into the same view, so the editor settings must follow the flag on
    // every reload, not only the first.
    for (const auto editable : { true, false })
    {
        load ({ textBlock ("one"), imageBlock ("Jotling Pic/p.png") }, 600, editable);

        for (const auto& block : view.blocks)
        {
            // Image blocks have no editor and are skipped.
            if (block.editor == nullptr)
                continue;

            const auto& editor = *block.editor;
            EXPECT_EQ (editor.isReadOnly(), ! editable);
            EXPECT_TRUE (editor.isMultiLine());
            EXPECT_TRUE (editor.getReturnKeyStartsNewLine());
            EXPECT_FALSE (editor.areScrollbarsShown());
            EXPECT_FLOAT_EQ (editor.getFont().getHeight(), 14.0f);
            // Background, outline, focused outline and shadow all have ARGB 0, fully transparent,
            // while the text is opaque white.
            EXPECT_EQ (editor.findColour (juce::TextEditor::backgroundColourId).getARGB(), 0u);
            EXPECT_EQ (editor.findColour (juce::TextEditor::textColourId).getARGB(), 0xffffffffu);
            EXPECT_EQ (editor.findColour (juce::TextEditor::outlineColourId).getARGB(), 0u);
            EXPECT_EQ (editor.findColour (juce::TextEditor::focusedOutlineColourId).getARGB(), 0u);
            EXPECT_EQ (editor.findColour (juce::TextEditor::shadowColourId).getARGB(), 0u);
        }

        EXPECT_EQ (view.editable, editable);
    }
}

//==============================================================================
namespace
{
    // One row of the layout table: view width, block text and the editor height expected from
    // them.
    struct LayoutCase
    {
        int width;
        juce::String text;
        int editorHeight;
    };

    // Google Test finds this PrintTo by argument-dependent lookup and uses it to name a failing
    // parameter. Printing the length keeps long and non-ASCII text out of the output.
    void PrintTo (const LayoutCase& c, std::ostream* os)
    {
        *os << "width " << c.width << ", " << c.text.length() << " characters";
    }

    // Decodes utf8 as UTF-8 before repeating, so each multi-byte sequence counts as one character
    // in the estimate.
    juce::String repeated (const char* utf8, int times)
    {
        return juce::String::repeatedString (juce::String::fromUTF8 (utf8), times);
    }

    // A parameterised suite on top of ViewFixture, so each row gets a fresh processor, view and
    // temporary folder.
    class TextLayout : public ViewFixture,
                       public ::testing::WithParamInterface<LayoutCase> {};
}

TEST_P (TextLayout, EstimatesTheEditorHeightFromCharactersPerLine)
{
    const auto& c = GetParam();
    // A single block that is text, so no trailing block is added and blocks holds exactly one
    // entry.
    load ({ textBlock (c.text) }, c.width);

    ASSERT_EQ (view.blocks.size(), 1u);
    // The editor keeps a 10-pixel margin on each side. jmax stops the width going negative in the
    // 1-pixel row, where 1 - 20 would be -19.
    EXPECT_EQ (view.blocks[0].editor->getBounds(), juce::Rectangle<int> (10, 10, juce::jmax (0, c.width - 20), c.editorHeight));

    // Without a viewport the view is at least 200 tall.
    EXPECT_EQ (view.getHeight(), juce::jmax (10 + c.editorHeight + 8 + 10, 200));
    // Layout never changes the width the test set.
    EXPECT_EQ (view.getWidth(), c.width);
}

// The expected heights fit rows times 21 plus 20, never below 60: one row gives 60, two 62, three
// 83, five 125. Every row's content height, for example 10 + 125 + 8 + 10 = 153, is under 200, so
// every row also checks the 200 minimum.
INSTANTIATE_TEST_SUITE_P (Table, TextLayout, ::testing::Values (
    // Width 600: 78 characters per line.
    LayoutCase { 600, "", 60 },
    LayoutCase { 600, "hello", 60 },
    LayoutCase { 600, "a\nb", 62 },
    LayoutCase { 600, "a\n", 62 },                   // a trailing break starts an empty line
    LayoutCase { 600, "a\r\nb\rc", 83 },             // CR LF and a lone CR both end a line
    LayoutCase { 600, "\n\n\n\n", 125 },             // five empty lines, one row each
    LayoutCase { 600, repeated ("x", 78), 60 },
    LayoutCase { 600, repeated ("x", 79), 62 },
    LayoutCase { 600, repeated ("x", 157), 83 },
    LayoutCase { 600, repeated ("x", 79) + "\n" + repeated ("x", 78), 83 },
    // Non-ASCII text counts characters, not UTF-8 bytes or UTF-16 units.
    LayoutCase { 600, repeated ("\xc3\xa9", 78), 60 },
    LayoutCase { 600, repeated ("\xe6\x97\xa5", 78), 60 },
    LayoutCase { 600, repeated ("\xe6\x97\xa5", 79), 62 },
    LayoutCase { 600, repeated ("\xf0\x9f\x98\x80", 78), 60 },
    // Width 300: 37 per line.
    LayoutCase { 300, repeated ("x", 37), 60 },
    LayoutCase { 300, repeated ("x", 38), 62 },
    // Up to 42 pixels one character per line, from 43 two.
    LayoutCase { 42, "abc", 83 },
    LayoutCase { 42, "a", 60 },
    LayoutCase { 43, "abc", 62 },
    LayoutCase { 43, "abcd", 62 },
    LayoutCase { 43, "abcde", 83 },
    LayoutCase { 1, "ab", 62 }));

TEST_F (ViewFixture, PicturesAreCentredAndBlocksStackWithTheirGaps)
{
    // Worked stack at width 600: text at 10..70, a gap of 8, the first picture at 78 for 130, then
    // 26 more (caption band and gap) puts the second picture at 234, and the same again puts the
    // last text at 390.
    load ({ textBlock ("t"), imageBlock ("Jotling Pic/a.png"), imageBlock ("Jotling Pic/b.png"), textBlock ("a\nb") });

    ASSERT_EQ (view.blocks.size(), 4u);
    EXPECT_EQ (view.blocks[0].editor->getBounds(), juce::Rectangle<int> (10, 10, 580, 60));
    // Pictures keep a 320-wide frame centred in the view: (600 - 320) / 2 = 140.
    EXPECT_EQ (view.blocks[1].bounds, juce::Rectangle<int> (140, 78, 320, 130));
    EXPECT_EQ (view.blocks[2].bounds, juce::Rectangle<int> (140, 234, 320, 130));
    EXPECT_EQ (view.blocks[3].editor->getBounds(), juce::Rectangle<int> (10, 390, 580, 62));
    // The bottom of the last editor plus the 8 gap and the 10 margin: 470.
    EXPECT_EQ (view.getHeight(), 390 + 62 + 8 + 10);

    // At width 300 a 320 frame cannot fit inside the margins, so it shrinks to 300 - 20 = 280,
    // starting at x 10.
    view.setSize (300, view.getHeight());
    EXPECT_EQ (view.blocks[1].bounds, juce::Rectangle<int> (10, 78, 280, 130));

    // At 42 both pictures and editors are 42 - 20 = 22 wide, while the picture height stays 130.
    view.setSize (42, view.getHeight());
    EXPECT_EQ (view.blocks[1].bounds, juce::Rectangle<int> (10, 78, 22, 130));
    EXPECT_EQ (view.blocks[0].editor->getWidth(), 22);
}

TEST_F (ViewFixture, AViewWithoutWidthPlacesNothing)
{
    // Bypasses load, so the view keeps its default zero size.
    processor.blocks = { textBlock ("t") };
    view.loadFromProcessor (true);

    EXPECT_EQ (view.getHeight(), 0);
    EXPECT_TRUE (view.blocks[0].editor->getBounds().isEmpty());
    // layoutInProgress is false again after loading, even with nothing placed.
    EXPECT_FALSE (view.layoutInProgress);
}

TEST (NoteViewInViewport, ViewHeightIsTheContentOrTheVisibleHeightWhicheverIsLarger)
{
    KivJotlingAudioProcessor processor;
    // Starts from an empty note, so the view holds just one trailing text block.
    processor.blocks.clear();

    BlockEditorComponent blockEditor (processor);
    // BlockEditorComponent wires its viewport and note view both ways: the viewport shows the
    // view, and the view keeps a pointer back to the viewport.
    EXPECT_EQ (blockEditor.viewport.getViewedComponent(), &blockEditor.noteView);
    EXPECT_EQ (blockEditor.noteView.viewport, &blockEditor.viewport);
    EXPECT_TRUE (blockEditor.viewport.isVerticalScrollBarShown());
    EXPECT_FALSE (blockEditor.viewport.isHorizontalScrollBarShown());
    // The 8-pixel vertical scroll bar is what makes the view 592 wide in the later tests.
    EXPECT_EQ (blockEditor.viewport.getScrollBarThickness(), 8);

    blockEditor.setSize (600, 50);
    blockEditor.noteView.loadFromProcessor (true);
    EXPECT_EQ (blockEditor.noteView.getPosition(), juce::Point<int>());
    // With a viewport the 200 minimum does not apply. The view is the content height 10 + 60 + 8 +
    // 10 = 88, which exceeds the visible 50.
    EXPECT_EQ (blockEditor.noteView.getHeight(), 88);

    blockEditor.setSize (600, 444);
    EXPECT_EQ (blockEditor.noteView.getHeight(), 88);   // a taller viewport alone changes nothing...
    blockEditor.noteView.rebuildLayout();
    EXPECT_EQ (blockEditor.noteView.getHeight(), 444);  // ...until the next layout

    // A narrower viewport reaches the view's width and its editors at once: 400 - 20 = 380.
    blockEditor.setSize (400, 444);
    EXPECT_EQ (blockEditor.noteView.getWidth(), 400);
    EXPECT_EQ (blockEditor.noteView.blocks[0].editor->getWidth(), 380);
}

TEST (NoteViewInViewport, TheViewSpansTheVisibleWidthWhenTheScrollBarComesAndGoes)
{
    TestHelpers::ScopedTempFolder temp;
    KivJotlingAudioProcessor processor;
    processor.sessionFolder = temp.folder;
    processor.sessionFolderIsManual = true;
    processor.mode = JotlingMode::Local;

    // The short note fits the window at every height; the tall one (377 pixels)
    // needs the scroll bar below a note area of 377 pixels.
    const juce::Array<NoteBlock> shortNote { NoteBlock { false, "one line" } };
    // The tall note works out to 377: five rows of 125 from y 10, a gap of 8, the picture at
    // 143..273, 26 more to 299, an empty editor of 60 and a bottom of 8 + 10.
    const juce::Array<NoteBlock> tallNote { NoteBlock { false, "a\nb\nc\nd\ne" }, NoteBlock { true, "Jotling Pic/p.png" }, NoteBlock { false, "" } };

    // One window height, and whether the vertical scroll bar must show once the messages settle.
    struct Step { int windowHeight; bool scrollBar; };

    struct Case
    {
        const char* name;
        juce::Array<NoteBlock> note;
        std::vector<Step> steps;
    };

    const Case cases[] = {
        // The view, still as tall as the larger window, brings the scroll bar;
        // its new layout at the smaller height takes it away again.
        { "short note", shortNote, { { 480, false }, { 320, false }, { 480, false }, { 330, false } } },
        { "tall note", tallNote, { { 480, false }, { 320, true }, { 480, false }, { 320, true }, { 900, false } } },
    };

    for (const auto& c : cases)
    {
        processor.blocks = c.note;
        // A fresh editor per case, built after the note is set so it loads that note.
        KivJotlingAudioProcessorEditor editor (processor);

        // The editor goes on the desktop only when a display exists; the same widths are expected
        // either way.
        if (std::getenv ("DISPLAY") != nullptr)
        {
            editor.addToDesktop (0);
            editor.setVisible (true);
        }

        auto& viewport = editor.blockEditor.viewport;
        auto& view = editor.blockEditor.noteView;

        for (const auto& step : c.steps)
        {
            SCOPED_TRACE (juce::String (c.name) + ", window height " + juce::String (step.windowHeight));
            editor.setSize (600, step.windowHeight);
            // Pumping messages lets queued layout and scroll-bar updates run before the checks.
            TestHelpers::pumpMessages (30);

            EXPECT_EQ (viewport.getVerticalScrollBar().isVisible(), step.scrollBar);
            EXPECT_EQ (view.getWidth(), viewport.getMaximumVisibleWidth());
            // 600 minus the 8-pixel scroll bar is 592.
            EXPECT_EQ (view.getWidth(), step.scrollBar ? 592 : 600);
            // The first editor keeps its 10-pixel margins inside whichever width the view has.
            EXPECT_EQ (view.blocks.front().editor->getWidth(), view.getWidth() - 20);
        }

        // Taken off the desktop before the editor goes out of scope at the end of the loop body.
        editor.removeFromDesktop();
    }
}

TEST (NoteViewInViewport, TheViewFollowsAScrollBarThatTypingBringsOrTakes)
{
    TestHelpers::ScopedTempFolder temp;
    KivJotlingAudioProcessor processor;
    processor.sessionFolder = temp.folder;
    processor.sessionFolderIsManual = true;
    processor.mode = JotlingMode::Local;
    processor.blocks = { { false, "start" } };

    KivJotlingAudioProcessorEditor editor (processor);
    editor.setSize (600, 320);

    auto& viewport = editor.blockEditor.viewport;
    auto& view = editor.blockEditor.noteView;
    auto& text = *view.blocks.front().editor;
    // The one-line note fits, so there is no scroll bar and the view spans the full 600.
    ASSERT_EQ (view.getWidth(), 600);

    // Twelve more lines make the note taller than the 284 pixels of the note area.
    text.moveCaretToEnd (false);
    // Thirteen rows give 13 * 21 + 20 = 293, plus 8 + 10 + 10 of margins and gap: 321 tall.
    text.insertTextAtCaret (juce::String::repeatedString ("\nline", 12));
    TestHelpers::pumpMessages (30);

    EXPECT_TRUE (viewport.getVerticalScrollBar().isVisible());
    // 592 = 600 - 8 for the bar, and the editor is 592 - 20 = 572.
    EXPECT_EQ (view.getWidth(), 592);
    EXPECT_EQ (text.getWidth(), 572);

    // Back at one row, the bar goes and both widths return to 600 and 580.
    text.setText ("start");
    TestHelpers::pumpMessages (30);

    EXPECT_FALSE (viewport.getVerticalScrollBar().isVisible());
    EXPECT_EQ (view.getWidth(), 600);
    EXPECT_EQ (text.getWidth(), 580);
}

//==============================================================================
TEST_F (ViewFixture, TypingUpdatesTheBlockTheProcessorAndTheLayoutAndReportsTheChange)
{
    // Text, picture, text: the last block is text, so the processor and the view both hold three.
    load ({ textBlock ("ab"), imageBlock ("Jotling Pic/p.png"), textBlock ("z") });

    int changes = 0;
    view.onContentChanged = [&] { ++changes; };

    auto& editor = *view.blocks[0].editor;
    // The caret goes after "ab", then 77 more characters make 79, one past the 78 that fit a row
    // at width 600.
    editor.setCaretPosition (2);
    editor.insertTextAtCaret (juce::String::repeatedString ("c", 77));
    TestHelpers::pumpMessages (50);

    EXPECT_GE (changes, 1);
    EXPECT_EQ (view.blocks[0].content, "ab" + juce::String::repeatedString ("c", 77));
    EXPECT_EQ (processorContents (processor), viewContents (view));
    EXPECT_EQ (processor.blocks.size(), 3);
    EXPECT_EQ (editor.getHeight(), 62);        // 79 characters: two rows
    // The picture moves down with the taller editor: 10 + 62 + 8 = 80.
    EXPECT_EQ (view.blocks[1].bounds.getY(), 10 + 62 + 8);
}

//==============================================================================
namespace
{
    // What a press does: opens the picture through onImageClicked, deletes the block through its
    // badge, or does nothing.
    enum class Outcome { opens, deletes, nothing };

    // A press point, with the outcome expected when the picture decoded and when it did not.
    struct PressCase
    {
        int x, y;
        Outcome loaded;       // on a loaded picture
        Outcome placeholder;  // on a picture that failed to load
    };
}

TEST_F (ViewFixture, PressesHitTheBadgeBeforeThePicture)
{
    // At width 600 the picture is (140, 10, 320, 130): R = 460, B = 140; badge x 442..457, y 10..25.
    const PressCase cases[] = {
        { 458, 10,  Outcome::opens,   Outcome::nothing },   // R - 2: right of the badge
        { 459, 10,  Outcome::opens,   Outcome::nothing },
        { 442, 10,  Outcome::deletes, Outcome::deletes },   // R - 18
        { 457, 25,  Outcome::deletes, Outcome::deletes },
        { 441, 10,  Outcome::opens,   Outcome::nothing },
        { 450, 26,  Outcome::opens,   Outcome::nothing },   // T + 16: below the badge
        { 460, 10,  Outcome::nothing, Outcome::nothing },   // R
        { 140, 70,  Outcome::opens,   Outcome::nothing },   // L
        { 139, 70,  Outcome::nothing, Outcome::nothing },
        { 300, 139, Outcome::opens,   Outcome::nothing },
        { 300, 140, Outcome::nothing, Outcome::nothing },   // the caption
        { 300, 9,   Outcome::nothing, Outcome::nothing },
    };

    // Each point runs once with a decoded picture and once with the placeholder left by the
    // missing file.
    for (const auto loaded : { true, false })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (c.x) + ", " + juce::String (c.y) + (loaded ? " loaded" : " placeholder"));

            // Reloading for each case restores a deleted block; the view then holds the picture
            // and a trailing text block, two in all.
            load ({ imageBlock ("Jotling Pic/p.png") });
            const auto picture = solidImage (64, 64, juce::Colours::red);

            // Assigning image makes the block count as loaded without a file on disk.
            if (loaded)
                view.blocks[0].image = picture;

            int opened = 0;
            juce::Image openedImage;
            juce::String openedName;

            view.onImageClicked = [&] (const juce::Image& image, const juce::String& name)
            {
                ++opened;
                openedImage = image;
                openedName = name;
            };

            pressAt (view, c.x, c.y);

            const auto expected = loaded ? c.loaded : c.placeholder;
            EXPECT_EQ (opened, expected == Outcome::opens ? 1 : 0);
            // A deletion leaves just the trailing text block, so the size drops from 2 to 1.
            EXPECT_EQ (view.blocks.size(), expected == Outcome::deletes ? 1u : 2u);

            if (expected == Outcome::opens)
            {
                // juce::Image equality compares the shared pixel data, so this shows the callback
                // got the very image set above.
                EXPECT_EQ (openedImage, picture);
                EXPECT_EQ (openedName, "p.png");
            }
        }
    }
}

TEST_F (ViewFixture, APressOnASecondPictureActsOnThatPicture)
{
    // With two pictures the second frame starts at 10 + 130 + 26 = 166.
    load ({ imageBlock ("Jotling Pic/a.png"), imageBlock ("Jotling Pic/b.png") });
    view.blocks[0].image = solidImage (8, 8, juce::Colours::red);
    view.blocks[1].image = solidImage (8, 8, juce::Colours::blue);

    juce::String openedName;
    view.onImageClicked = [&] (const juce::Image&, const juce::String& name) { openedName = name; };

    // (300, 226) lies inside the second frame only.
    pressAt (view, 300, 166 + 60);
    EXPECT_EQ (openedName, "b.png");

    // (450, 166) is in the second picture's badge (x 442..457 from its top at 166), so b.png is
    // removed and the trailing text remains.
    pressAt (view, 450, 166);
    EXPECT_EQ (viewContents (view), (std::vector<juce::String> { "img:Jotling Pic/a.png", "txt:" }));

    // Without a callback, a press on a picture does nothing.
    view.onImageClicked = nullptr;
    // (300, 60) lies inside the first picture.
    pressAt (view, 300, 60);
    EXPECT_EQ (view.blocks.size(), 2u);
}

TEST_F (ViewFixture, DeletingAPictureRemovesItsFileAndKeepsTheTextBlocksApart)
{
    // A second file in the same folder must survive the deletion of x.png.
    const auto file = makeImageFile ("x.png");
    const auto other = makeImageFile ("y.png");

    load ({ textBlock ("a"), imageBlock ("Jotling Pic/x.png"), textBlock ("b") });

    // The record then knows the file and that only this note uses it; no state named it.
    ASSERT_TRUE (processor.recordImageUse());

    // The file goes to the trash.
    const TestHelpers::ScopedTrash trash;

    int changes = 0;
    view.onContentChanged = [&] { ++changes; };

    // x 450 lies in the badge's 442..457, and two rows below the frame's top lies within its 16
    // rows.
    pressAt (view, 450, view.blocks[1].bounds.getY() + 2);

    EXPECT_FALSE (file.exists());
    EXPECT_TRUE (trash.files.getChildFile ("x.png").existsAsFile());
    EXPECT_TRUE (other.existsAsFile());
    EXPECT_EQ (viewContents (view), (std::vector<juce::String> { "txt:a", "txt:b" }));
    EXPECT_EQ (processorContents (processor), viewContents (view));
    // Exactly one change report for the deletion.
    EXPECT_EQ (changes, 1);
    // The second text editor moves up to where the picture was: 10 + 60 + 8 = 78.
    EXPECT_EQ (view.blocks[1].editor->getY(), 10 + 60 + 8);
    // Two editors remain, and nothing else was added as a child.
    EXPECT_EQ (view.getNumChildComponents(), 2);
}

TEST_F (ViewFixture, DeletingTheLastBlocksLeavesAnEmptyTextBlockAtTheEnd)
{
    // A note, and the flattened contents expected in both the view and the processor after x.png
    // is deleted from it.
    struct Case { juce::Array<NoteBlock> blocks; std::vector<juce::String> after; };

    // The first two notes end with the picture, so deleting it leaves the trailing empty text. The
    // third already ends in an empty text block, and no second one appears after w.png.
    const Case cases[] = {
        { { imageBlock ("Jotling Pic/x.png") }, { "txt:" } },
        { { textBlock ("a"), imageBlock ("Jotling Pic/x.png") }, { "txt:a", "txt:" } },
        { { imageBlock ("Jotling Pic/w.png"), imageBlock ("Jotling Pic/x.png"), textBlock ("") },
          { "img:Jotling Pic/w.png", "txt:" } },
    };

    for (const auto& c : cases)
    {
        load (c.blocks);

        size_t index = 0;

        // Finds x.png's block; every case contains it, so the loop stops inside the array.
        while (view.blocks[index].content != "Jotling Pic/x.png")
            ++index;

        const auto bounds = view.blocks[index].bounds;
        // R - 10 and T + 8 both fall inside the 16 x 16 badge at (R - 18, T).
        pressAt (view, bounds.getRight() - 10, bounds.getY() + 8);

        EXPECT_EQ (viewContents (view), c.after);
        // After a deletion the processor holds the trailing block too, unlike after a plain load.
        EXPECT_EQ (processorContents (processor), c.after);
    }
}

TEST_F (ViewFixture, TheBadgeDeletesOnlyAFileDirectlyInsideTheImageFolder)
{
    // Saved states can be made by hand: a path that leaves the image folder, or
    // names something other than a plain file in it, must never lead to a deletion.
    const auto outside = temp.folder.getChildFile ("victim.png");
    outside.replaceWithText ("keep me");
    const auto nested = makeImageFile ("sub/victim.png");
    const auto folder = temp.folder.getChildFile ("Jotling Pic").getChildFile ("dir.png");
    folder.createDirectory();
    const auto otherCase = temp.folder.getChildFile ("jotling pic").getChildFile ("victim.png");
    otherCase.getParentDirectory().createDirectory();
    otherCase.replaceWithText ("keep me");

    // The paths leave the folder, enter a subfolder, use a backslash, name a directory or the
    // folder itself, use a differently cased folder, or are absolute.
    const juce::String contents[] = {
        "Jotling Pic/../victim.png",
        "../victim.png",
        "victim.png",
        "Jotling Pic/sub/victim.png",
        "Jotling Pic/sub\\victim.png",
        "Jotling Pic/dir.png",
        "Jotling Pic/..",
        "Jotling Pic/.",
        "Jotling Pic/",
        "jotling pic/victim.png",
        outside.getFullPathName(),
        "Jotling Pic/" + outside.getFullPathName(),
    };

    for (const auto& content : contents)
    {
        SCOPED_TRACE (content);
        // A fresh load per path. The picture block must leave the view every time even though no
        // file is removed.
        load ({ textBlock ("a"), imageBlock (content), textBlock ("b") });

        pressAt (view, 450, view.blocks[1].bounds.getY() + 2);

        EXPECT_EQ (viewContents (view), (std::vector<juce::String> { "txt:a", "txt:b" }));
        // Every guarded target is checked after each press, so any single path that reached one
        // fails under its own trace.
        EXPECT_TRUE (outside.existsAsFile());
        EXPECT_TRUE (nested.existsAsFile());
        EXPECT_TRUE (folder.isDirectory());
        EXPECT_TRUE (otherCase.existsAsFile());
        EXPECT_TRUE (temp.folder.isDirectory());
    }
}

TEST_F (ViewFixture, WithoutASessionFolderTheBadgeTouchesNoFile)
{
    const auto file = makeImageFile ("x.png");
    // An empty File as the session folder.
    processor.sessionFolder = juce::File();

    load ({ textBlock ("a"), imageBlock ("Jotling Pic/x.png"), textBlock ("b") });
    pressAt (view, 450, view.blocks[1].bounds.getY() + 2);

    EXPECT_TRUE (file.existsAsFile());
    // The block is still removed from the note.
    EXPECT_EQ (viewContents (view), (std::vector<juce::String> { "txt:a", "txt:b" }));
}

TEST_F (ViewFixture, DeletingWorksOnAReadOnlyNoteAndForAMissingFile)
{
    // A read-only note whose picture has no file.
    load ({ textBlock ("a"), imageBlock ("Jotling Pic/missing.png") }, 600, false);
    pressAt (view, 450, view.blocks[1].bounds.getY() + 2);

    EXPECT_EQ (viewContents (view), (std::vector<juce::String> { "txt:a", "txt:" }));
    // The remaining trailing editor stays read-only.
    EXPECT_TRUE (view.blocks[1].editor->isReadOnly());
}

//==============================================================================
namespace
{
    // Checks each colour channel within the tolerance, allowing for blending and rounding; alpha
    // is not compared.
    void expectColourNear (juce::Colour actual, int r, int g, int b, int tolerance = 2)
    {
        EXPECT_NEAR (actual.getRed(), r, tolerance);
        EXPECT_NEAR (actual.getGreen(), g, tolerance);
        EXPECT_NEAR (actual.getBlue(), b, tolerance);
    }
}

TEST_F (ViewFixture, PaintsAPlaceholderWithCaptionAndDeleteBadge)
{
    // The file is missing, so only the placeholder, caption and badge are painted.
    load ({ imageBlock ("Jotling Pic/missing-picture.png") });

    juce::Image image (juce::Image::ARGB, 600, view.getHeight(), false);
    image.clear (image.getBounds(), juce::Colours::black);
    // The spy records each drawing call while still rendering into image, so both pixels and calls
    // can be checked.
    TestHelpers::SpyGraphicsContext spy (image);

    {
        // The Graphics lives only in this block, which ends before the pixels and events are read.
        juce::Graphics g (spy);
        view.paint (g);
    }

    // Grey at alpha 0x40 over black; the badge CCCC2233 over that.
    expectColourNear (image.getPixelAt (300, 70), 32, 32, 32);
    // Badge alpha 0xcc is 0.8: red 0.8 * 204 + 0.2 * 32 is about 170, green 0.8 * 34 + 6.4 is
    // about 34, blue 0.8 * 51 + 6.4 is about 47.
    expectColourNear (image.getPixelAt (443, 18), 170, 34, 47);

    // The white "x" mark sits in the middle of the badge.
    EXPECT_GT (image.getPixelAt (450, 18).getGreen(), 150);

    // Two rounded fills in order: the placeholder frame, then the badge.
    const auto placeholders = spy.eventsOf (TestHelpers::SpyGraphicsContext::Kind::fillRoundedRectangle);
    ASSERT_EQ (placeholders.size(), 2u);
    EXPECT_EQ (placeholders[0].area, juce::Rectangle<float> (140, 10, 320, 130));
    EXPECT_FLOAT_EQ (placeholders[0].cornerSize, 6.0f);
    EXPECT_EQ (placeholders[0].fill.colour.getARGB(), 0x40808080u);
    // The badge sits at (R - 18, T) = (442, 10), 16 pixels square.
    EXPECT_EQ (placeholders[1].area, juce::Rectangle<float> (442, 10, 16, 16));
    EXPECT_FLOAT_EQ (placeholders[1].cornerSize, 4.0f);
    EXPECT_EQ (placeholders[1].fill.colour.getARGB(), 0xcccc2233u);

    const auto glyphs = spy.eventsOf (TestHelpers::SpyGraphicsContext::Kind::drawGlyphs);
    ASSERT_EQ (glyphs.size(), 2u);

    // Caption: the file name, 11 high, below the picture.
    EXPECT_EQ (glyphs[0].numGlyphs, juce::String ("missing-picture.png").length());
    EXPECT_EQ (glyphs[0].fill.colour.getARGB(), 0x80ffffffu);
    EXPECT_FLOAT_EQ (glyphs[0].font.getHeight(), 11.0f);
    EXPECT_FALSE (glyphs[0].font.isBold());
    // The caption band lies below the frame's bottom at 140 and above 158, the 18 pixels before
    // the 8 gap.
    EXPECT_GT (glyphs[0].area.getY(), 140.0f);
    EXPECT_LT (glyphs[0].area.getY(), 158.0f);

    // Badge mark: one bold white glyph.
    EXPECT_EQ (glyphs[1].numGlyphs, 1);
    EXPECT_EQ (glyphs[1].fill.colour.getARGB(), 0xffffffffu);
    EXPECT_TRUE (glyphs[1].font.isBold());
}

TEST_F (ViewFixture, ShortensALongCaptionWithAnEllipsis)
{
    // 164 characters, far wider than the 320-pixel frame.
    const auto name = juce::String::repeatedString ("long", 40) + ".png";
    load ({ imageBlock ("Jotling Pic/" + name) });

    // Transparent at creation; only the glyph events matter here.
    juce::Image image (juce::Image::ARGB, 600, view.getHeight(), true);
    TestHelpers::SpyGraphicsContext spy (image);

    {
        juce::Graphics g (spy);
        view.paint (g);
    }

    const auto glyphs = spy.eventsOf (TestHelpers::SpyGraphicsContext::Kind::drawGlyphs);
    ASSERT_FALSE (glyphs.empty());
    // Fewer glyphs than characters, all within the frame's x range of 140..460.
    EXPECT_LT (glyphs[0].numGlyphs, name.length());
    EXPECT_GE (glyphs[0].area.getX(), 140.0f);
    EXPECT_LE (glyphs[0].area.getRight(), 460.0f);
}

TEST_F (ViewFixture, PicturesAreClippedToRoundedCornersAndNeverEnlarged)
{
    // Both files are missing; assigning image below makes the blocks draw as pictures.
    load ({ imageBlock ("Jotling Pic/big.png"), imageBlock ("Jotling Pic/small.png") });

    // Twice the frame: drawn at half size, filling the frame.
    view.blocks[0].image = solidImage (640, 260, juce::Colours::red);
    // Smaller than the frame: drawn at its own size, centred.
    view.blocks[1].image = solidImage (50, 40, juce::Colour (0xff0000ff));

    juce::Image image (juce::Image::ARGB, 600, view.getHeight(), false);
    image.clear (image.getBounds(), juce::Colours::black);
    TestHelpers::SpyGraphicsContext spy (image);

    {
        juce::Graphics g (spy);
        view.paint (g);
    }

    // The frame's centre is red, and so is (146, 16), just inside the 6-pixel corner, while the
    // corner pixels at (140, 10) and (140, 139) are clipped.
    expectColourNear (image.getPixelAt (300, 70), 255, 0, 0);
    expectColourNear (image.getPixelAt (146, 16), 255, 0, 0);
    EXPECT_LT (image.getPixelAt (140, 10).getRed(), 100);    // outside the rounded corner
    EXPECT_LT (image.getPixelAt (140, 139).getRed(), 100);

    // The outline brightens the picture's edge a little.
    const auto edge = image.getPixelAt (300, 10);
    // The outline colour 0x2effffff adds a little green to the red edge; the range allows for
    // antialiasing.
    EXPECT_GT (edge.getGreen(), 5);
    EXPECT_LT (edge.getGreen(), 50);

    // Second frame (140, 166, 320, 130): the 50 x 40 picture spans x 275..324, y 211..250.
    expectColourNear (image.getPixelAt (300, 230), 0, 0, 255);
    // Centred: 140 + (320 - 50) / 2 = 275 and 166 + (130 - 40) / 2 = 211.
    expectColourNear (image.getPixelAt (276, 212), 0, 0, 255);
    // (273, 230), left of the picture, and (300, 208), above it, stay black.
    expectColourNear (image.getPixelAt (273, 230), 0, 0, 0);
    expectColourNear (image.getPixelAt (300, 208), 0, 0, 0);

    const auto draws = spy.eventsOf (TestHelpers::SpyGraphicsContext::Kind::drawImage);
    ASSERT_EQ (draws.size(), 2u);
    // The big image is drawn into exactly the frame, scaled down by half.
    EXPECT_EQ (draws[0].area, juce::Rectangle<float> (140, 10, 320, 130));
    EXPECT_EQ (draws[1].area, juce::Rectangle<float> (275, 211, 50, 40));

    const auto outlines = spy.eventsOf (TestHelpers::SpyGraphicsContext::Kind::drawRoundedRectangle);
    // One outline per picture, with the same 6-pixel corner as the clip.
    ASSERT_EQ (outlines.size(), 2u);
    EXPECT_EQ (outlines[0].fill.colour.getARGB(), 0x2effffffu);
    EXPECT_FLOAT_EQ (outlines[0].cornerSize, 6.0f);
    EXPECT_FLOAT_EQ (outlines[0].lineThickness, 1.0f);
}

//==============================================================================
namespace
{
    /** Stands in for a component's cached image to note each repaint asked of
        it (or of its children) and each paint, and paints as usual. */
    struct RepaintSpy : public juce::CachedComponentImage
    {
        // Installed with setCachedComponentImage, after which the component owns it.
        explicit RepaintSpy (juce::Component& c) : component (c) {}

        // Counts the paint and draws the component as usual, so the spy changes no pixels.
        void paint (juce::Graphics& g) override
        {
            ++paints;
            component.paintEntireComponent (g, false);
        }

        // Records the requested area and returns true; invalidateAll records the whole local
        // bounds.
        bool invalidateAll() override                               { areas.push_back (component.getLocalBounds()); return true; }
        bool invalidate (const juce::Rectangle<int>& area) override { areas.push_back (area); return true; }
        void releaseResources() override {}

        juce::Component& component;
        std::vector<juce::Rectangle<int>> areas;
        int paints = 0;
    };

    struct LongNote
    {
        // An empty session folder and numBlocks text blocks of two rows, each 62 high.
        explicit LongNote (int numBlocks)
        {
            processor.sessionFolderIsManual = true;
            processor.sessionFolder = juce::File();

            for (int i = 0; i < numBlocks; ++i)
                processor.blocks.add ({ false, "Block " + juce::String (i) + "\nsecond line of it" });

            // Sized before loading, so the layout uses the 600 width.
            blockEditor.setSize (600, 444);
            blockEditor.noteView.loadFromProcessor (true);

            // The first edit hands over the view's whole note (its trailing block
            // is not in the processor yet); the ones measured here are later edits.
            blockEditor.noteView.syncBlocksToProcessor();
        }

        // Installs one spy on the view and one on each editor, keeping each editor's text and
        // bounds from before the edit at the same index as its block.
        void watchEveryEditor()
        {
            auto& view = blockEditor.noteView;
            // The view owns the spy once it is installed; the raw pointer is kept only to read its
            // records.
            view.setCachedComponentImage (viewSpy = new RepaintSpy (view));

            for (auto& block : view.blocks)
            {
                // Every block here is text, so each has an editor.
                auto* spy = new RepaintSpy (*block.editor);
                block.editor->setCachedComponentImage (spy);
                spies.push_back (spy);
                texts.push_back (block.editor->getText());
                bounds.push_back (block.editor->getBounds());
            }

            // Putting a spy in place repaints its component once.
            viewSpy->areas.clear();

            for (auto* spy : spies)
                spy->areas.clear();
        }

        KivJotlingAudioProcessor processor;
        BlockEditorComponent blockEditor { processor };
        RepaintSpy* viewSpy = nullptr;
        std::vector<RepaintSpy*> spies;
        std::vector<juce::String> texts;
        std::vector<juce::Rectangle<int>> bounds;
    };
}

TEST (NoteViewKeystroke, LeavesEveryOtherBlockUntouchedAndRepaintsOnlyTheEditedText)
{
    // 120 blocks of two rows, far taller than the 444-pixel viewport.
    LongNote note (120);
    auto& view = note.blockEditor.noteView;
    const size_t edited = 60;
    auto& editor = *view.blocks[edited].editor;

    int changes = 0;
    view.onContentChanged = [&] { ++changes; };
    note.watchEveryEditor();

    // Appending "!" to "second line of it" keeps the block at two rows.
    editor.setCaretPosition (editor.getTotalNumChars());
    editor.insertTextAtCaret ("!");
    TestHelpers::pumpMessages (30);

    // Exactly one content report for the keystroke.
    EXPECT_EQ (changes, 1);
    EXPECT_EQ (editor.getBounds(), note.bounds[edited]);   // the same height: no layout
    EXPECT_EQ (note.processor.blocks[(int) edited].content, note.texts[edited] + "!");

    for (size_t i = 0; i < view.blocks.size(); ++i)
    {
        if (i == edited)
            continue;

        SCOPED_TRACE ((int) i);
        EXPECT_EQ (view.blocks[i].editor->getText(), note.texts[i]);
        EXPECT_EQ (view.blocks[i].editor->getBounds(), note.bounds[i]);
        // No repaint was asked of any other editor.
        EXPECT_TRUE (note.spies[i]->areas.empty());
        EXPECT_EQ (note.processor.blocks[(int) i].content, note.texts[i]);
    }

    // What the view was asked to repaint lies inside the edited editor.
    ASSERT_FALSE (note.spies[edited]->areas.empty());

    // Each area the view recorded must lie inside the edited editor's bounds, which the edit did
    // not change.
    for (const auto& area : note.viewSpy->areas)
        EXPECT_TRUE (note.bounds[edited].contains (area)) << area.toString();
}

TEST (NoteViewKeystroke, ANewRowMovesOnlyTheBlocksBelowAndLaysOutLikeAFullLayout)
{
    LongNote note (40);
    auto& view = note.blockEditor.noteView;
    const size_t edited = 20;
    auto& editor = *view.blocks[edited].editor;
    note.watchEveryEditor();

    editor.setCaretPosition (editor.getTotalNumChars());
    // A third line adds one row: 62 becomes 83, a delta of 21.
    editor.insertTextAtCaret ("\nthird line");
    TestHelpers::pumpMessages (30);

    const auto delta = editor.getHeight() - note.bounds[edited].getHeight();
    EXPECT_EQ (delta, 21);

    for (size_t i = 0; i < view.blocks.size(); ++i)
    {
        if (i == edited)
            continue;

        SCOPED_TRACE ((int) i);
        EXPECT_EQ (view.blocks[i].editor->getText(), note.texts[i]);
        // Blocks above stay put, and every block below moves down by the delta.
        EXPECT_EQ (view.blocks[i].editor->getBounds(), note.bounds[i].translated (0, i < edited ? 0 : delta));

        // Blocks below moved, so only those above are checked for having no repaint.
        if (i < edited)
        {
            EXPECT_TRUE (note.spies[i]->areas.empty());
        }
    }

    // A full layout puts everything where the edit did.
    std::vector<juce::Rectangle<int>> afterEdit;

    for (auto& block : view.blocks)
        afterEdit.push_back (block.editor->getBounds());

    const auto heightAfterEdit = view.getHeight();
    // A full layout from scratch must give the same bounds and height as the update that followed
    // the edit.
    view.rebuildLayout();

    for (size_t i = 0; i < view.blocks.size(); ++i)
        EXPECT_EQ (view.blocks[i].editor->getBounds(), afterEdit[i]) << (int) i;

    EXPECT_EQ (view.getHeight(), heightAfterEdit);
}

TEST (NoteViewIdle, OnlyAFocusedEditorHasACaretToBlink)
{
    // Counts CaretComponent descendants of every editor, walking each child tree recursively.
    const auto numCarets = [] (const NoteContentView& view)
    {
        int n = 0;

        // std::function lets the lambda call itself through the captured count.
        std::function<void (juce::Component&)> count = [&] (juce::Component& c)
        {
            if (dynamic_cast<juce::CaretComponent*> (&c) != nullptr)
                ++n;

            for (auto* child : c.getChildren())
                count (*child);
        };

        for (const auto& block : view.blocks)
            if (block.editor != nullptr)
                count (*block.editor);

        return n;
    };

    LongNote note (200);
    auto& view = note.blockEditor.noteView;
    // Before any focus, none of the 200 editors holds a caret component.
    EXPECT_EQ (numCarets (view), 0);

    auto& editor = *view.blocks[7].editor;
    // Calling focusGained directly creates the caret without real keyboard focus.
    editor.focusGained (juce::Component::focusChangedDirectly);
    EXPECT_EQ (numCarets (view), 1);

    // Losing focus removes the caret again.
    editor.focusLost (juce::Component::focusChangedDirectly);
    EXPECT_EQ (numCarets (view), 0);

    // On the desktop, with the real keyboard focus.
    if (std::getenv ("DISPLAY") == nullptr)
        return;

    note.blockEditor.addToDesktop (0);
    note.blockEditor.setVisible (true);
    // Pumping messages lets the window appear and the focus settle.
    TestHelpers::pumpMessages (100);
    editor.grabKeyboardFocus();
    TestHelpers::pumpMessages (100);

    // The desktop may not grant focus, so the caret count is checked against whether it did.
    EXPECT_EQ (numCarets (view), editor.hasKeyboardFocus (false) ? 1 : 0);

    // The focus moving on takes the caret along.
    auto& other = *view.blocks[150].editor;
    other.grabKeyboardFocus();
    TestHelpers::pumpMessages (50);

    // Checked only if the focus actually moved.
    if (other.hasKeyboardFocus (false))
    {
        EXPECT_EQ (numCarets (view), 1);
        EXPECT_FALSE (editor.isCaretVisible());
        EXPECT_TRUE (other.isCaretVisible());
    }

    note.blockEditor.removeFromDesktop();
}
