#pragma once

#include "PluginProcessor.h"

#include <functional>

//==============================================================================
/** A page over the whole editor with the session folder, the PIN change and the version.

    The Close button's action deletes this panel from inside its own click
    handler, so nothing of the panel is used once onClose has been called.
*/
class SettingsPanel : public juce::Component
{
public:
    SettingsPanel (KivJotlingAudioProcessor& processor, std::function<void()> onClose);
    ~SettingsPanel() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** Checks the two PIN fields, re-keys the note's images with the new PIN and
        reports the outcome in statusLabel. */
    void changePinClicked();

    /** What the folder chooser's completion does with its result. The panel and the
        processor may both be gone by the time the dialog ends: a folder is still
        given to a living processor, and the path label is updated only while the
        panel exists. The note's pictures are copied into the new folder
        (KivJotlingAudioProcessor::setChosenSessionFolder) and an open window
        shows them from there. When a picture cannot be copied, nothing changes
        and the status line says folderNotChangedText. Anything but an existing
        folder changes nothing. */
    static void applyChosenFolder (juce::Component::SafePointer<SettingsPanel> panel,
                                   MessageThreadLink::Ptr processor,
                                   const juce::File& chosen);

    /** The status line's text when a chosen folder could not take the note's pictures. */
    static constexpr const char* folderNotChangedText = "Folder not changed: a picture could not be copied";

    /** The version shown at the bottom left. */
    static constexpr const char* versionString = "1.0.2";

    KivJotlingAudioProcessor& audioProcessor;
    std::function<void()> onClose;

    juce::Label folderTitleLabel;
    juce::Label folderPathLabel;
    juce::TextButton setFolderButton { "Set Folder..." };
    juce::Label pinTitleLabel;
    juce::Label pinHintLabel;
    juce::Label currentPinLabel;
    juce::Label newPinLabel;
    juce::TextEditor currentPinEditor;
    juce::TextEditor newPinEditor;
    juce::TextButton changePinButton { "Change PIN" };
    juce::Label statusLabel;
    juce::TextButton closeButton { "Close" };

private:
    void showStatus (juce::Colour colour, const juce::String& text);

    /** Starts the asynchronous dialog for one folder; its completion owns the chooser. */
    void chooseSessionFolder();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SettingsPanel)
};
