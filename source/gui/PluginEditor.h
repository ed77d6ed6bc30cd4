#pragma once

#include "gui/Buttons.h"
#include "gui/NoteView.h"
#include "PluginProcessor.h"

#include <memory>

class ImageFullOverlay;
class PinLockOverlay;
class SettingsPanel;

//==============================================================================
/** The plug-in window: a header with the three mode buttons and the settings
    button above the note view, on a background painted in the mode's colour. */
class KivJotlingAudioProcessorEditor : public juce::AudioProcessorEditor,
                                       public juce::FileDragAndDropTarget,
                                       private KivJotlingAudioProcessor::NoteReloadListener
{
public:
    explicit KivJotlingAudioProcessorEditor (KivJotlingAudioProcessor&);
    ~KivJotlingAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    /** Switches the note to another mode, with the file, timer and lock steps that go with it. */
    void setMode (JotlingMode newMode);

    /** Puts the PIN lock overlay over the whole window, unless one is shown already. */
    void showPinOverlay (bool withCancel);

    /** Puts the settings panel over the whole window, unless one is shown already. */
    void showSettingsPanel();

    /** Opens a picture of the note in a window of its own. */
    void showImageFullOverlay (const juce::Image& image, const juce::String& name);

    /** Rebuilds the note view from the processor, read-only while a private note is locked. */
    void reloadNote();

    /** The background colour of a mode; dark grey for a value that is no mode. */
    static juce::Colour getBaseColourForMode (JotlingMode mode);

    KivJotlingAudioProcessor& audioProcessor;

    GlowButton sharedButton { "S", juce::Colour (0xff22cc66) };
    GlowButton localButton { "L", juce::Colour (0xff2277ff) };
    GlowButton privateButton { "P", juce::Colour (0xffcc2266) };
    IconButton settingsButton { "settings" };

    juce::Image noiseTexture;

    /** The background as painted last, for repaints of part of the window; made
        again when the window's size, the mode or the grain changes. */
    juce::Image backgroundImage;

    BlockEditorComponent blockEditor;

    std::unique_ptr<ImageFullOverlay> imageOverlay;
    std::unique_ptr<PinLockOverlay> pinOverlay;
    std::unique_ptr<SettingsPanel> settingsPanel;

private:
    /** A saved state replaced the note, or a load elsewhere locked private notes
        again: the view, the buttons, the background and the PIN overlay follow. */
    void noteReloaded() override;

    bool isNoteEditable() const;
    void updateModeButtons();
    void buildNoiseTexture();
    void paintBackground (juce::Graphics&);
    void updateBackgroundImage();

    JotlingMode backgroundImageMode = JotlingMode::Shared;
    juce::Image backgroundImageNoise;

    // The overlays' actions delete the overlay that calls them, together with the
    // function object that holds the action; these members keep 'this' safe by
    // running outside that object.
    void pinOverlayUnlocked();
    void pinOverlayCancelled();
    void closeSettingsPanel();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KivJotlingAudioProcessorEditor)
};
