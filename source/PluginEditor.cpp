#include "PluginEditor.h"

#include "ImageFullOverlay.h"
#include "ImageStore.h"
#include "PinLockOverlay.h"
#include "SettingIcon.h"
#include "SettingsPanel.h"

#include <algorithm>

namespace
{
    /** True for a path whose extension, in any case, is one of the picture types the note takes. */
    bool isImageFileName (const juce::String& path)
    {
        return ImageStore::isPictureExtension (juce::File (path).getFileExtension());
    }

    /** A press that closes the full-size window can have its release sent to that
        window just before it goes (a quick click, a tap on a touchpad); JUCE then
        drops the release and takes the button as still held, so the plug-in window
        would read the next clicks as drags, and after a right-button press all of
        them. Once the press has been handled, and only when no button is really
        down, a button-less event through the plug-in window's own peer ends it. */
    void releaseButtonsHeldForAGoneWindow (juce::Component& window)
    {
        juce::MessageManager::callAsync ([safeWindow = juce::Component::SafePointer<juce::Component> (&window)]
        {
            auto* component = safeWindow.getComponent();
            auto* peer = component != nullptr ? component->getPeer() : nullptr;
            const auto& source = juce::Desktop::getInstance().getMainMouseSource();

            if (peer == nullptr || ! source.isDragging())
                return;

            const auto mods = juce::ModifierKeys::getCurrentModifiersRealtime();

            if (mods.isAnyMouseButtonDown())
                return;

            peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse,
                                    peer->globalToLocal (source.getScreenPosition()),
                                    mods,
                                    juce::MouseInputSource::defaultPressure,
                                    juce::MouseInputSource::defaultOrientation,
                                    juce::Time::currentTimeMillis());
        });
    }

    bool haveSameBlocks (const juce::Array<NoteBlock>& a, const juce::Array<NoteBlock>& b)
    {
        return std::equal (a.begin(), a.end(), b.begin(), b.end(), [] (const NoteBlock& x, const NoteBlock& y)
        {
            return x.isImage == y.isImage && x.content == y.content;
        });
    }

    /** The full-size window's dismiss action: takes the window off the desktop and deletes it. */
    void closeImageWindow (KivJotlingAudioProcessorEditor& editor)
    {
        if (editor.imageOverlay == nullptr)
            return;

        editor.imageOverlay->removeFromDesktop();
        editor.imageOverlay.reset();

        releaseButtonsHeldForAGoneWindow (editor);
    }
}

KivJotlingAudioProcessorEditor::KivJotlingAudioProcessorEditor (KivJotlingAudioProcessor& p)
    : AudioProcessorEditor (p),
      audioProcessor (p),
      blockEditor (p)
{
    // Opening the window is when the session may have been saved somewhere new.
    if (! audioProcessor.isSessionFolderManual())
        audioProcessor.detectSessionFolder();

    if (audioProcessor.getSessionFolder() != juce::File())
        audioProcessor.removeOrphanImages();

    // The first resized() runs here, so the note view knows its width before it loads.
    setSize (600, 480);
    setResizable (true, true);
    setResizeLimits (400, 320, 1200, 900);

    buildNoiseTexture();

    addAndMakeVisible (sharedButton);
    addAndMakeVisible (localButton);
    addAndMakeVisible (privateButton);

    sharedButton.onClick = [this] { setMode (JotlingMode::Shared); };
    localButton.onClick = [this] { setMode (JotlingMode::Local); };
    privateButton.onClick = [this] { setMode (JotlingMode::Private); };

    settingsButton.icon = juce::ImageCache::getFromMemory (SettingIcon::data, SettingIcon::dataSize);
    settingsButton.onClick = [this] { showSettingsPanel(); };
    addAndMakeVisible (settingsButton);

    blockEditor.onContentChanged = [this]
    {
        if (audioProcessor.getMode() == JotlingMode::Shared)
            audioProcessor.scheduleShareSync();

        audioProcessor.noteChanged();
    };

    blockEditor.onImageClicked = [this] (const juce::Image& image, const juce::String& name)
    {
        showImageFullOverlay (image, name);
    };

    addAndMakeVisible (blockEditor);

    blockEditor.noteView.loadFromProcessor (isNoteEditable());

    updateModeButtons();

    const auto mode = audioProcessor.getMode();

    if (mode == JotlingMode::Shared)
        audioProcessor.scheduleShareSync();

    if (mode == JotlingMode::Private && ! KivJotlingAudioProcessor::privateUnlockedThisSession)
        showPinOverlay (false);

    audioProcessor.addNoteReloadListener (this);
}

KivJotlingAudioProcessorEditor::~KivJotlingAudioProcessorEditor()
{
    audioProcessor.removeNoteReloadListener (this);
}

void KivJotlingAudioProcessorEditor::noteReloaded()
{
    const auto locked = audioProcessor.getMode() == JotlingMode::Private
                     && ! KivJotlingAudioProcessor::privateUnlockedThisSession;

    // A locked note offers no way out: an overlay that offers Cancel (shown on
    // the way into the private mode) makes room for one that does not.
    if (pinOverlay != nullptr && (! locked || pinOverlay->onCancel != nullptr))
    {
        removeChildComponent (pinOverlay.get());
        pinOverlay.reset();
    }

    if (locked)
        showPinOverlay (false);

    auto& view = blockEditor.noteView;

    if (! view.isUpToDate() || view.editable != isNoteEditable())
        view.loadFromProcessor (isNoteEditable());

    updateModeButtons();
    repaint();
}

//==============================================================================
juce::Colour KivJotlingAudioProcessorEditor::getBaseColourForMode (JotlingMode mode)
{
    switch (mode)
    {
        case JotlingMode::Shared:   return juce::Colour (0xff0d2b1a);
        case JotlingMode::Local:    return juce::Colour (0xff1a1a2e);
        case JotlingMode::Private:  return juce::Colour (0xff2a0020);
        default:                    return juce::Colours::darkgrey;
    }
}

void KivJotlingAudioProcessorEditor::buildNoiseTexture()
{
    // A fixed seed: the grain looks the same in every window and every run.
    noiseTexture = juce::Image (juce::Image::ARGB, 128, 128, true);
    juce::Random random (12345);

    for (int y = 0; y < noiseTexture.getHeight(); ++y)
    {
        for (int x = 0; x < noiseTexture.getWidth(); ++x)
        {
            const auto v = (juce::uint8) random.nextInt (256);
            noiseTexture.setPixelAt (x, y, juce::Colour (v, v, v, (juce::uint8) 0xff));
        }
    }
}

void KivJotlingAudioProcessorEditor::paint (juce::Graphics& g)
{
    // A repaint of part of the window (a keystroke, the caret, the scrolled note)
    // copies that part from a picture of the background, which costs far less
    // than the gradient and the grain. A repaint of the whole window, or one at
    // another scale than the picture's, draws directly: the picture would not
    // save anything there, or would not match pixel for pixel.
    const auto physicalScale = g.getInternalContext().getPhysicalPixelScaleFactor();

    if (g.getClipBounds().contains (getLocalBounds()) || ! juce::approximatelyEqual (physicalScale, 1.0f))
    {
        paintBackground (g);
        return;
    }

    updateBackgroundImage();
    g.drawImageAt (backgroundImage, 0, 0);
}

void KivJotlingAudioProcessorEditor::updateBackgroundImage()
{
    const auto mode = audioProcessor.getMode();

    if (backgroundImage.isValid() && backgroundImage.getBounds() == getLocalBounds()
        && backgroundImageMode == mode && backgroundImageNoise == noiseTexture)
        return;

    // The format of the window's own pixels, so that copying changes nothing.
    backgroundImage = juce::Image (juce::Image::RGB, juce::jmax (1, getWidth()), juce::jmax (1, getHeight()),
                                   false, juce::SoftwareImageType());
    backgroundImageMode = mode;
    backgroundImageNoise = noiseTexture;

    juce::Graphics g (backgroundImage);
    paintBackground (g);
}

void KivJotlingAudioProcessorEditor::paintBackground (juce::Graphics& g)
{
    const auto w = getWidth();
    const auto h = getHeight();

    const auto base = getBaseColourForMode (audioProcessor.getMode());
    const auto edge = base.darker (0.35f);

    g.fillAll (edge);

    g.setGradientFill (juce::ColourGradient (base.brighter (0.12f), (float) w / 2.0f, (float) h / 2.0f,
                                             edge, 0.0f, 0.0f,
                                             true));
    g.fillRect (0, 0, w, h);

    if (noiseTexture.isValid())
    {
        const juce::Graphics::ScopedSaveState saveState (g);
        g.setOpacity (0.055f);

        for (int y = 0; y < h; y += noiseTexture.getHeight())
            for (int x = 0; x < w; x += noiseTexture.getWidth())
                g.drawImageAt (noiseTexture, x, y);
    }

    g.setColour (juce::Colour (0xffb8952a));
    g.setFont (juce::FontOptions (14.0f));
    g.drawText ("kivarelle", juce::Rectangle<int> (8, h - 22, 120, 18), juce::Justification::bottomLeft, false);
}

void KivJotlingAudioProcessorEditor::resized()
{
    // The background picture is made again for the new size when it is next needed.
    backgroundImage = {};

    auto header = getLocalBounds().removeFromTop (36).reduced (4, 0);

    sharedButton.setBounds (header.removeFromLeft (36).reduced (2));
    header.removeFromLeft (6);
    localButton.setBounds (header.removeFromLeft (36).reduced (2));
    header.removeFromLeft (6);
    privateButton.setBounds (header.removeFromLeft (36).reduced (2));

    settingsButton.setBounds (header.removeFromRight (36).reduced (2));

    blockEditor.setBounds (0, 36, getWidth(), juce::jmax (0, getHeight() - 36));

    if (pinOverlay != nullptr)
        pinOverlay->setBounds (getLocalBounds());

    if (settingsPanel != nullptr)
        settingsPanel->setBounds (getLocalBounds());
}

//==============================================================================
bool KivJotlingAudioProcessorEditor::isNoteEditable() const
{
    return audioProcessor.getMode() != JotlingMode::Private || KivJotlingAudioProcessor::privateUnlockedThisSession;
}

void KivJotlingAudioProcessorEditor::reloadNote()
{
    blockEditor.noteView.loadFromProcessor (isNoteEditable());
}

void KivJotlingAudioProcessorEditor::updateModeButtons()
{
    const auto mode = audioProcessor.getMode();

    sharedButton.setToggleState (mode == JotlingMode::Shared, juce::dontSendNotification);
    localButton.setToggleState (mode == JotlingMode::Local, juce::dontSendNotification);
    privateButton.setToggleState (mode == JotlingMode::Private, juce::dontSendNotification);

    sharedButton.repaint();
    localButton.repaint();
    privateButton.repaint();
}

void KivJotlingAudioProcessorEditor::setMode (JotlingMode newMode)
{
    // The processor must hold what the window shows before any file work. A
    // note that a loaded state has replaced is not written back: the loaded one
    // changes its mode.
    auto& view = blockEditor.noteView;

    if (view.isUpToDate())
        view.syncBlocksToProcessor();

    const auto oldMode = audioProcessor.exchangeMode (newMode);

    if (oldMode == JotlingMode::Private && newMode != JotlingMode::Private)
        audioProcessor.convertImagesForMode (newMode);
    else if (oldMode == JotlingMode::Shared && newMode != JotlingMode::Shared)
        audioProcessor.removeShareSection();

    if (oldMode != JotlingMode::Shared && newMode == JotlingMode::Shared)
        audioProcessor.scheduleShareSync();

    if (oldMode != newMode)
        audioProcessor.noteChanged();

    if (newMode == JotlingMode::Private && ! KivJotlingAudioProcessor::privateUnlockedThisSession)
    {
        showPinOverlay (true);
    }
    else if (pinOverlay != nullptr)
    {
        removeChildComponent (pinOverlay.get());
        pinOverlay.reset();
    }

    blockEditor.noteView.loadFromProcessor (isNoteEditable());
    updateModeButtons();
    repaint();

    // The reload made new text editors: the user types on where the note ends.
    if (pinOverlay == nullptr && isNoteEditable())
        blockEditor.noteView.focusEndOfNote();
}

//==============================================================================
void KivJotlingAudioProcessorEditor::showPinOverlay (bool withCancel)
{
    if (pinOverlay != nullptr)
        return;

    std::function<void()> cancelAction;

    if (withCancel)
        cancelAction = [this] { pinOverlayCancelled(); };

    pinOverlay = std::make_unique<PinLockOverlay> (audioProcessor,
                                                   [this] { pinOverlayUnlocked(); },
                                                   std::move (cancelAction));
    addAndMakeVisible (*pinOverlay);
    pinOverlay->setBounds (getLocalBounds());
    pinOverlay->toFront (true);
}

void KivJotlingAudioProcessorEditor::pinOverlayUnlocked()
{
    const auto blocksBefore = audioProcessor.getBlocks();
    audioProcessor.convertImagesForMode (JotlingMode::Private);

    // Encrypting the pictures gave the blocks new file names.
    if (! haveSameBlocks (blocksBefore, audioProcessor.getBlocks()))
        audioProcessor.noteChanged();

    if (pinOverlay != nullptr)
    {
        removeChildComponent (pinOverlay.get());
        pinOverlay.reset();
    }

    blockEditor.noteView.loadFromProcessor (isNoteEditable());
    blockEditor.noteView.focusEndOfNote();
}

void KivJotlingAudioProcessorEditor::pinOverlayCancelled()
{
    if (audioProcessor.exchangeMode (JotlingMode::Local) != JotlingMode::Local)
        audioProcessor.noteChanged();

    if (pinOverlay != nullptr)
    {
        removeChildComponent (pinOverlay.get());
        pinOverlay.reset();
    }

    blockEditor.noteView.loadFromProcessor (isNoteEditable());
    updateModeButtons();
    repaint();
    blockEditor.noteView.focusEndOfNote();
}

void KivJotlingAudioProcessorEditor::showSettingsPanel()
{
    if (settingsPanel != nullptr)
        return;

    settingsPanel = std::make_unique<SettingsPanel> (audioProcessor, [this] { closeSettingsPanel(); });
    addAndMakeVisible (*settingsPanel);
    settingsPanel->setBounds (getLocalBounds());
    settingsPanel->toFront (true);
}

void KivJotlingAudioProcessorEditor::closeSettingsPanel()
{
    if (settingsPanel == nullptr)
        return;

    removeChildComponent (settingsPanel.get());
    auto panel = std::move (settingsPanel);
}

void KivJotlingAudioProcessorEditor::showImageFullOverlay (const juce::Image& image, const juce::String& name)
{
    if (imageOverlay != nullptr)
        return;

    // The action reads its captured editor only to make the call that deletes the
    // window, and with it the action itself.
    imageOverlay = std::make_unique<ImageFullOverlay> (image, name, [this] { closeImageWindow (*this); });

    const auto size = ImageFullOverlay::getWindowSize (image, ImageFullOverlay::getPrimaryUserArea());

    // A window of its own, not a child of the host's: it may be larger than the plug-in window.
    imageOverlay->addToDesktop (juce::ComponentPeer::windowIsTemporary | juce::ComponentPeer::windowHasDropShadow, nullptr);
    imageOverlay->setAlwaysOnTop (true);
    imageOverlay->centreWithSize (size.x, size.y);
    imageOverlay->setVisible (true);
    imageOverlay->toFront (true);
}

//==============================================================================
bool KivJotlingAudioProcessorEditor::isInterestedInFileDrag (const juce::StringArray& files)
{
    for (const auto& path : files)
        if (isImageFileName (path))
            return true;

    return false;
}

void KivJotlingAudioProcessorEditor::filesDropped (const juce::StringArray& files, int x, int y)
{
    // Dropped pictures always go to the end of the note, wherever they were let go.
    juce::ignoreUnused (x, y);

    // Without a folder there is nowhere to store them: let the user choose one.
    if (audioProcessor.getSessionFolder() == juce::File())
    {
        showSettingsPanel();
        return;
    }

    auto& view = blockEditor.noteView;

    // The pictures go to the end of the note that the processor holds now.
    if (! view.isUpToDate())
        view.loadFromProcessor (view.editable);

    for (const auto& path : files)
    {
        if (! isImageFileName (path))
            continue;

        const auto relativePath = audioProcessor.importImageFile (juce::File (path));

        if (relativePath.isEmpty())
            continue;

        // Null while the process is locked and the file is encrypted: the view shows its placeholder.
        auto picture = audioProcessor.loadImageFromPath (relativePath);

        view.syncBlocksToProcessor();

        NoteContentView::Block block;
        block.isImage = true;
        block.content = relativePath;
        block.image = std::move (picture);
        view.blocks.push_back (std::move (block));

        view.appendTextBlock ({});
        view.syncBlocksToProcessor();
        view.rebuildLayout();

        // The layout only moves the text editors; the picture is drawn by the view itself.
        view.repaint();

        if (view.onContentChanged)
            view.onContentChanged();
    }
}
