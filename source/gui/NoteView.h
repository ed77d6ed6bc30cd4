#pragma once

#include "PluginProcessor.h"

#include <functional>
#include <memory>
#include <vector>

//==============================================================================
/** The note as a column of blocks: a multi-line text editor per text block and a
    framed picture with caption and delete badge per image block. It keeps its
    own copy of the note and hands the whole of it to the processor after every
    change. */
class NoteContentView : public juce::Component,
                        private juce::TextEditor::Listener
{
public:
    /** One block of the view. It owns its editor, so it moves but never copies. */
    struct Block
    {
        bool isImage = false;

        /** A text block's text, or an image block's path relative to the session folder. */
        juce::String content;

        /** A text block's editor, also a child of the view; null for an image block. */
        std::unique_ptr<juce::TextEditor> editor;

        /** An image block's picture; null when it could not be loaded. */
        juce::Image image;

        /** An image block's picture area in view coordinates; the caption lies below it. */
        juce::Rectangle<int> bounds;
    };

    explicit NoteContentView (KivJotlingAudioProcessor&);
    ~NoteContentView() override;

    /** Rebuilds the view from the processor's blocks. */
    void loadFromProcessor (bool editable);

    /** Copies the editors' texts into the blocks and replaces the processor's list
        with them. When a state has been loaded since the view's copy was made, the
        copy is out of date: nothing is written back, the view reloads the loaded
        note (soon after, when called from inside a text editor's callback) and
        the result is false. */
    bool syncBlocksToProcessor();

    /** True while no state has been loaded since the view last read the processor's blocks. */
    bool isUpToDate() const;

    /** Places the editors and pictures and sets the view's height. */
    void rebuildLayout();

    /** Adds a text block with a new editor at the end; lays nothing out. */
    void appendTextBlock (const juce::String& text);

    static void setupEditor (juce::TextEditor& editor, bool editable);

    /** Puts the caret at the end of the last text block and gives that block's
        editor the keyboard focus while the window is on the screen, scrolling
        the caret into view. */
    void focusEndOfNote();

    /** The text block whose end a press at the height y in view coordinates
        leads to: the nearest one starting above y, or the first one when none
        does. Null when the view has no text block. */
    juce::TextEditor* getTextEditorForPressAt (int y) const;

    void mouseDown (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void resized() override;

    std::function<void()> onContentChanged;
    std::function<void (const juce::Image&, const juce::String&)> onImageClicked;

    KivJotlingAudioProcessor& audioProcessor;
    std::vector<Block> blocks;
    bool editable = true;
    bool layoutInProgress = false;
    juce::Viewport* viewport = nullptr;

    /** The processor's stateGeneration when the view last read its blocks. */
    juce::uint32 loadedGeneration = 0;

private:
    void textEditorTextChanged (juce::TextEditor&) override;
    void deleteImageBlock (size_t index);
    void focusEndOf (juce::TextEditor& editor);

    /** After an edit of one text block: its new height, and the blocks below
        moved by the difference, without a layout of the whole note. */
    void layOutChangedBlock (size_t index);

    /** Before a load: gives the view the width it will have once the viewport
        has shown or hidden its scroll bar for this note. */
    void fitWidthToScrollBarFor (const juce::Array<NoteBlock>& noteBlocks);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (NoteContentView)
};

//==============================================================================
/** The editor window's note area: a viewport with a vertical scroll bar around
    the note view. The view always spans the viewport's visible width, also when
    the scroll bar comes or goes without the window changing its size. */
class BlockEditorComponent : public juce::Component,
                             private juce::ComponentListener,
                             private juce::AsyncUpdater
{
public:
    explicit BlockEditorComponent (KivJotlingAudioProcessor&);
    ~BlockEditorComponent() override;

    void resized() override;

    std::function<void()> onContentChanged;
    std::function<void (const juce::Image&, const juce::String&)> onImageClicked;

    KivJotlingAudioProcessor& audioProcessor;
    juce::Viewport viewport;
    NoteContentView noteView;

private:
    /** Gives the view the viewport's visible width, if it has another. */
    void fitViewToVisibleWidth();

    /** A new height of the view can bring or take the scroll bar. */
    void componentMovedOrResized (juce::Component&, bool wasMoved, bool wasResized) override;
    void handleAsyncUpdate() override;

    bool fittingWidth = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BlockEditorComponent)
};
