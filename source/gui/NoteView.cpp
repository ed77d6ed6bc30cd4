#include "gui/NoteView.h"

#include "pictures/ImageStore.h"
#include "gui/NoteTextEditor.h"

#include <cmath>
#include <unordered_set>

namespace
{
    constexpr int margin = 10;
    constexpr int blockGap = 8;
    constexpr int pictureHeight = 130;
    constexpr int captionHeight = 18;
    constexpr int badgeSize = 16;

    /** The last path component of an image block's path, as shown in its caption. */
    juce::String fileNameOf (const juce::String& content)
    {
        return content.substring (content.lastIndexOfChar (juce::File::getSeparatorChar()) + 1);
    }

    /** The number of characters that the layout expects on one line of a text
        block of the given width: an average advance of about 7.28 pixels for the
        14-pixel font. The divisor is the single-precision value just below 7.28f
        and must stay exactly that, or line counts shift at some widths. */
    int charactersPerLine (int width)
    {
        const auto usable = (float) juce::jmax (width - 28, 1);
        return juce::jmax (1, (int) (usable / 7.2799997f));
    }

    /** An estimate of a text editor's height, counted from characters rather than
        measured glyphs, so that a keystroke costs no text shaping. */
    int textBlockHeight (const juce::String& text, int charsPerLine)
    {
        juce::StringArray lines;
        lines.addLines (text);

        if (lines.isEmpty())
            return 60;

        int rows = 0;

        for (const auto& line : lines)
        {
            const auto n = juce::jmax (line.length(), 1);
            rows += juce::jmax (1, (int) std::ceil ((float) n / (float) charsPerLine));
        }

        return juce::jmax (21 * rows, 40) + 20;
    }
}

//==============================================================================
NoteContentView::NoteContentView (KivJotlingAudioProcessor& p)
    : audioProcessor (p)
{
    setInterceptsMouseClicks (true, true);

    // A press on the view itself chooses the text block that takes the focus
    // (mouseDown); JUCE's own choice would be the first editor of the view.
    setMouseClickGrabsKeyboardFocus (false);
}

NoteContentView::~NoteContentView()
{
    for (auto& block : blocks)
        if (block.editor != nullptr)
            block.editor->removeListener (this);
}

void NoteContentView::setupEditor (juce::TextEditor& editor, bool isEditable)
{
    editor.setMultiLine (true, true);
    editor.setReturnKeyStartsNewLine (true);
    editor.setScrollbarsShown (false);
    editor.setFont (juce::FontOptions (14.0f));

    // No background, frame or shadow: the window's own background shows through.
    editor.setColour (juce::TextEditor::backgroundColourId, juce::Colour (0x00000000));
    editor.setColour (juce::TextEditor::textColourId, juce::Colours::white);
    editor.setColour (juce::TextEditor::outlineColourId, juce::Colour (0x00000000));
    editor.setColour (juce::TextEditor::focusedOutlineColourId, juce::Colour (0x00000000));
    editor.setColour (juce::TextEditor::shadowColourId, juce::Colour (0x00000000));

    editor.setReadOnly (! isEditable);
}

void NoteContentView::appendTextBlock (const juce::String& text)
{
    Block block;
    block.isImage = false;
    block.content = text;
    block.editor = std::make_unique<NoteTextEditor>();

    setupEditor (*block.editor, editable);

    // The editor gets the size that the layout will give it before its text:
    // text put into an editor without a width is wrapped and shaped one
    // character per line, and all of it again once the width arrives.
    if (const auto width = getWidth(); width >= 1)
        block.editor->setSize (width - 2 * margin, textBlockHeight (text, charactersPerLine (width)));

    block.editor->setText (text, false);
    block.editor->addListener (this);
    addAndMakeVisible (*block.editor);

    blocks.push_back (std::move (block));
}

void NoteContentView::loadFromProcessor (bool shouldBeEditable)
{
    editable = shouldBeEditable;

    std::unordered_set<juce::Component*> oldEditors;

    for (auto& block : blocks)
    {
        if (block.editor != nullptr)
        {
            block.editor->removeListener (this);
            oldEditors.insert (block.editor.get());
        }
    }

    // From the last child to the first, each removal is then a step of its own
    // rather than a search and a shift of the whole child list.
    for (auto i = getNumChildComponents(); --i >= 0;)
        if (oldEditors.count (getChildComponent (i)) != 0)
            removeChildComponent (i);

    blocks.clear();

    juce::Array<NoteBlock> noteBlocks;

    {
        const juce::ScopedLock sl (audioProcessor.noteLock);
        noteBlocks = audioProcessor.blocks;
        loadedGeneration = audioProcessor.stateGeneration.load();
    }

    fitWidthToScrollBarFor (noteBlocks);

    for (const auto& noteBlock : noteBlocks)
    {
        if (noteBlock.isImage)
        {
            Block block;
            block.isImage = true;
            block.content = noteBlock.content;
            block.image = audioProcessor.loadImageFromPath (noteBlock.content);
            blocks.push_back (std::move (block));
        }
        else
        {
            appendTextBlock (noteBlock.content);
        }
    }

    // There is always a text block at the end to type into.
    if (blocks.empty() || blocks.back().isImage)
        appendTextBlock ({});

    rebuildLayout();

    // The layout only moves the editors; the pictures are painted by the view itself.
    repaint();
}

void NoteContentView::fitWidthToScrollBarFor (const juce::Array<NoteBlock>& noteBlocks)
{
    // The viewport shows its scroll bar only for a note taller than itself, and
    // the view's width follows soon after. Made at the width they will keep, the
    // editors of a long note wrap their text once instead of twice; a note of
    // a screenful or two is left to that width change, whose second wrap costs
    // little there.
    if (viewport == nullptr || viewport->getWidth() < 1)
        return;

    const auto contentHeight = [&noteBlocks] (int width)
    {
        auto y = 2 * margin;
        const auto charsPerLine = charactersPerLine (width);

        for (const auto& block : noteBlocks)
            y += (block.isImage ? pictureHeight + captionHeight : textBlockHeight (block.content, charsPerLine)) + blockGap;

        // The text block that loading adds after a last picture.
        if (noteBlocks.isEmpty() || noteBlocks.getLast().isImage)
            y += 60 + blockGap;

        return y;
    };

    const auto narrowWidth = viewport->getWidth() - viewport->getScrollBarThickness();
    const auto visibleHeight = viewport->getHeight();

    if (narrowWidth < 1 || getWidth() == narrowWidth || contentHeight (narrowWidth) <= 2 * visibleHeight)
        return;

    setSize (narrowWidth, getHeight());
}

bool NoteContentView::syncBlocksToProcessor()
{
    for (auto& block : blocks)
        if (block.editor != nullptr)
            block.content = block.editor->getText();

    juce::Array<NoteBlock> noteBlocks;
    noteBlocks.ensureStorageAllocated ((int) blocks.size());

    for (const auto& block : blocks)
        noteBlocks.add ({ block.isImage, block.content });

    if (audioProcessor.storeBlocksIfCurrent (std::move (noteBlocks), loadedGeneration))
        return true;

    // A loaded state replaced the note: the view's copy must not overwrite it.
    // The text editor that called may be one of the editors a reload deletes,
    // so the reload runs once its callback has returned.
    juce::MessageManager::callAsync ([safeView = juce::Component::SafePointer<NoteContentView> (this)]
    {
        if (auto* view = safeView.getComponent(); view != nullptr && ! view->isUpToDate())
            view->loadFromProcessor (view->editable);
    });

    return false;
}

bool NoteContentView::isUpToDate() const
{
    return loadedGeneration == audioProcessor.stateGeneration.load();
}

void NoteContentView::textEditorTextChanged (juce::TextEditor& editor)
{
    if (! isUpToDate())
    {
        // Typed into a note that a loaded state has replaced: nothing of it is kept.
        syncBlocksToProcessor();
        return;
    }

    // A keystroke costs the edited block only: its text goes to the processor on
    // its own, the layout runs only when the block's height changes, and the
    // editor repaints just the text it changed.
    auto index = blocks.size();

    for (size_t i = 0; i < blocks.size(); ++i)
    {
        if (blocks[i].editor.get() == &editor)
        {
            index = i;
            break;
        }
    }

    if (index == blocks.size())
    {
        syncBlocksToProcessor();
        rebuildLayout();
    }
    else
    {
        auto& block = blocks[index];
        block.content = editor.getText();

        // The processor's list differs from the view's after a load (the view's
        // trailing text block reaches it only with a sync): then all of it goes.
        if (! audioProcessor.storeBlockTextIfCurrent ((int) index, block.content, (int) blocks.size(), loadedGeneration)
            && ! syncBlocksToProcessor())
            return;

        layOutChangedBlock (index);
    }

    if (onContentChanged)
        onContentChanged();
}

void NoteContentView::layOutChangedBlock (size_t index)
{
    auto& editor = *blocks[index].editor;
    const auto width = getWidth();

    // Without a layout at this width there is nothing to adjust: lay out all.
    if (width < 1 || editor.getWidth() != width - 2 * margin || layoutInProgress)
    {
        rebuildLayout();
        return;
    }

    const auto oldBounds = editor.getBounds();
    const auto newHeight = textBlockHeight (blocks[index].content, charactersPerLine (width));
    const auto delta = newHeight - oldBounds.getHeight();

    if (delta == 0)
        return;

    const juce::ScopedValueSetter<bool> guard (layoutInProgress, true);

    editor.setSize (oldBounds.getWidth(), newHeight);

    // Everything below moves by the change of height; the heights themselves
    // stay as the last layout made them.
    auto contentBottom = editor.getBottom();

    for (auto i = index + 1; i < blocks.size(); ++i)
    {
        auto& block = blocks[i];

        if (block.isImage)
        {
            block.bounds.translate (0, delta);
            contentBottom = block.bounds.getBottom() + captionHeight;
        }
        else if (block.editor != nullptr)
        {
            block.editor->setTopLeftPosition (block.editor->getX(), block.editor->getY() + delta);
            contentBottom = block.editor->getBottom();
        }
    }

    const auto visibleHeight = viewport != nullptr ? viewport->getMaximumVisibleHeight() : 200;
    const auto newViewHeight = juce::jmax (contentBottom + blockGap + margin, visibleHeight);

    if (getHeight() != newViewHeight)
        setBounds (getX(), getY(), width, newViewHeight);

    // The moved editors repaint themselves; the pictures below are the view's own.
    const auto top = juce::jmin (oldBounds.getBottom(), editor.getBottom());
    repaint (0, top, width, getHeight() - top);
}

void NoteContentView::rebuildLayout()
{
    if (layoutInProgress)
        return;

    // Setting the view's bounds below calls resized(), and so this function again.
    const juce::ScopedValueSetter<bool> guard (layoutInProgress, true);

    const auto width = getWidth();

    if (width < 1)
        return;

    auto y = margin;
    const auto textWidth = width - 2 * margin;
    const auto pictureWidth = juce::jmin (width, 340) - 2 * margin;
    const auto pictureX = (width - pictureWidth) / 2;
    const auto charsPerLine = charactersPerLine (width);

    for (auto& block : blocks)
    {
        if (block.isImage)
        {
            block.bounds = { pictureX, y, pictureWidth, pictureHeight };
            y += pictureHeight + captionHeight + blockGap;
        }
        else if (block.editor != nullptr)
        {
            const auto height = textBlockHeight (block.editor->getText(), charsPerLine);
            block.editor->setBounds (margin, y, textWidth, height);
            y += height + blockGap;
        }
    }

    y += margin;

    const auto visibleHeight = viewport != nullptr ? viewport->getMaximumVisibleHeight() : 200;
    const auto newHeight = juce::jmax (y, visibleHeight);

    if (getHeight() != newHeight)
        setBounds (getX(), getY(), width, newHeight);
}

void NoteContentView::resized()
{
    rebuildLayout();
}

void NoteContentView::paint (juce::Graphics& g)
{
    for (const auto& block : blocks)
    {
        if (! block.isImage)
            continue;

        const auto r = block.bounds.toFloat();

        if (block.image.isValid())
        {
            {
                const juce::Graphics::ScopedSaveState saveState (g);

                juce::Path clip;
                clip.addRoundedRectangle (r, 6.0f);
                g.reduceClipRegion (clip);

                // Pictures are only ever scaled down into their frame, never enlarged.
                g.drawImage (block.image, r, juce::RectanglePlacement::centred
                                                 | juce::RectanglePlacement::onlyReduceInSize);
            }

            g.setColour (juce::Colour (0x2effffff));
            g.drawRoundedRectangle (r, 6.0f, 1.0f);
        }
        else
        {
            g.setColour (juce::Colours::grey.withAlpha ((juce::uint8) 0x40));
            g.fillRoundedRectangle (r, 6.0f);
        }

        g.setColour (juce::Colour (0x80ffffff));
        g.setFont (juce::FontOptions (11.0f));
        g.drawText (fileNameOf (block.content),
                    juce::Rectangle<float> (r.getX(), r.getBottom(), r.getWidth(), (float) captionHeight),
                    juce::Justification::centred, true);

        const juce::Rectangle<float> badge (r.getRight() - 18.0f, r.getY(), (float) badgeSize, (float) badgeSize);

        g.setColour (juce::Colour (0xcccc2233));
        g.fillRoundedRectangle (badge, 4.0f);

        g.setColour (juce::Colours::white);
        g.setFont (juce::FontOptions (11.0f, juce::Font::bold));
        g.drawText (juce::String::fromUTF8 ("\xc3\x97"), badge, juce::Justification::centred, true);
    }
}

void NoteContentView::mouseDown (const juce::MouseEvent& event)
{
    const auto x = event.x;
    const auto y = event.y;

    for (size_t i = 0; i < blocks.size(); ++i)
    {
        const auto& block = blocks[i];

        if (! block.isImage)
            continue;

        const auto left = block.bounds.getX();
        const auto top = block.bounds.getY();
        const auto right = block.bounds.getRight();
        const auto bottom = block.bounds.getBottom();

        // The badge lies on top of the picture, so it is tested first.
        if (x >= right - 18 && x < right - 2 && y >= top && y < top + badgeSize)
        {
            deleteImageBlock (i);
            return;
        }

        if (block.image.isValid() && x >= left && x < right && y >= top && y < bottom)
        {
            if (onImageClicked)
                onImageClicked (block.image, fileNameOf (block.content));

            return;
        }
    }

    // Empty space: a margin, a gap, a caption, a placeholder, or below the last block.
    if (auto* editor = getTextEditorForPressAt (y))
        focusEndOf (*editor);
}

juce::TextEditor* NoteContentView::getTextEditorForPressAt (int y) const
{
    juce::TextEditor* chosen = nullptr;

    for (const auto& block : blocks)
    {
        if (block.isImage || block.editor == nullptr)
            continue;

        // The first text block stands for a press above every text block, such
        // as one beside a picture that opens the note.
        if (chosen == nullptr || block.editor->getY() <= y)
            chosen = block.editor.get();

        if (block.editor->getY() > y)
            break;
    }

    return chosen;
}

void NoteContentView::focusEndOfNote()
{
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
    {
        if (! it->isImage && it->editor != nullptr)
        {
            focusEndOf (*it->editor);
            return;
        }
    }
}

void NoteContentView::focusEndOf (juce::TextEditor& editor)
{
    // A focus request made off the screen is lost anyway; the caret is placed all the same.
    if (editor.isShowing())
        editor.grabKeyboardFocus();

    editor.moveCaretToEnd (false);

    if (viewport == nullptr)
        return;

    // Scroll just far enough for the caret's line to be seen.
    const auto caret = editor.getCaretRectangle().translated (editor.getX(), editor.getY())
                           .getIntersection (editor.getBounds());
    const auto visibleHeight = viewport->getViewHeight();
    auto top = viewport->getViewPositionY();

    if (caret.getBottom() > top + visibleHeight)
        top = caret.getBottom() - visibleHeight;

    if (caret.getY() < top)
        top = caret.getY();

    viewport->setViewPosition (viewport->getViewPositionX(), juce::jmax (0, top));
}

void NoteContentView::deleteImageBlock (size_t index)
{
    // A press on a picture of a note that a loaded state has replaced deletes
    // nothing: the loaded note is shown instead.
    if (! isUpToDate())
    {
        loadFromProcessor (editable);
        return;
    }

    const auto content = blocks[index].content;

    blocks.erase (blocks.begin() + (std::ptrdiff_t) index);

    if (blocks.empty() || blocks.back().isImage)
        appendTextBlock ({});

    syncBlocksToProcessor();

    // The file goes only when no note (recorded or live) uses it any more, and
    // only "Jotling Pic/" + a plain file name names a file: a hand-made saved
    // state must never lead the badge to a file outside the image folder.
    if (ImageStore::isImageFolderPath (content))
        audioProcessor.deleteImageFilesIfUnused ({ content.fromFirstOccurrenceOf ("/", false, false) });

    rebuildLayout();

    if (onContentChanged)
        onContentChanged();
}

//==============================================================================
BlockEditorComponent::BlockEditorComponent (KivJotlingAudioProcessor& p)
    : audioProcessor (p),
      noteView (p)
{
    viewport.setViewedComponent (&noteView, false);
    viewport.setScrollBarsShown (true, false, false, false);
    viewport.setScrollBarThickness (8);
    addAndMakeVisible (viewport);

    noteView.viewport = &viewport;
    noteView.addComponentListener (this);

    // The outer callbacks are looked up at each call, so the owner may set them later.
    noteView.onContentChanged = [this]
    {
        if (onContentChanged)
            onContentChanged();
    };

    noteView.onImageClicked = [this] (const juce::Image& image, const juce::String& name)
    {
        if (onImageClicked)
            onImageClicked (image, name);
    };
}

BlockEditorComponent::~BlockEditorComponent()
{
    noteView.removeComponentListener (this);
}

void BlockEditorComponent::resized()
{
    viewport.setBounds (getLocalBounds());
    fitViewToVisibleWidth();
}

void BlockEditorComponent::fitViewToVisibleWidth()
{
    // Called again from inside the view's bounds change below: the loop there
    // looks at the width once more.
    if (fittingWidth)
        return;

    // The view cannot be laid out again from inside its own layout: the width
    // follows as soon as that has finished.
    if (noteView.layoutInProgress)
    {
        triggerAsyncUpdate();
        return;
    }

    const juce::ScopedValueSetter<bool> guard (fittingWidth, true);

    // A new width changes the view's height, and that can bring or take the
    // scroll bar once more. A wider view is never taller, so this settles.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const auto visibleWidth = viewport.getMaximumVisibleWidth();

        // Only a change of width re-lays the view here; a new height waits for its next layout.
        if (visibleWidth < 1 || visibleWidth == noteView.getWidth())
            return;

        noteView.setBounds (noteView.getX(), noteView.getY(), visibleWidth,
                            juce::jmax (noteView.getHeight(), viewport.getMaximumVisibleHeight()));
    }
}

void BlockEditorComponent::componentMovedOrResized (juce::Component&, bool, bool wasResized)
{
    // The view's layout sets its height, and the viewport shows or hides the
    // scroll bar after this call: look at the width once both have finished.
    if (wasResized && ! fittingWidth)
        triggerAsyncUpdate();
}

void BlockEditorComponent::handleAsyncUpdate()
{
    fitViewToVisibleWidth();
}
