#include "SettingsPanel.h"

#include "PluginEditor.h"

namespace
{
    constexpr int margin = 28;

    const juce::Colour panelColour (0xff1a1a2e);
    const juce::Colour hairlineColour (0x14ffffff);
    const juce::Colour versionColour (0x40ffffff);
    const juce::Colour pathColour (0xffd3d3d3);
    const juce::Colour hintColour (0xb2d3d3d3);
    const juce::Colour errorColour (0xffff6347);
    const juce::Colour successColour (0xff90ee90);

    void styleLabel (juce::Label& label, const juce::String& text, float size, bool bold)
    {
        label.setText (text, juce::dontSendNotification);
        label.setFont (juce::FontOptions (size, bold ? juce::Font::bold : juce::Font::plain));
        label.setColour (juce::Label::textColourId, juce::Colours::white);
    }

    void setUpPinEditor (juce::TextEditor& editor)
    {
        editor.setPasswordCharacter ((juce::juce_wchar) 0x2022);
        editor.setInputFilter (new juce::TextEditor::LengthAndCharacterRestriction (4, "0123456789"), true);
    }

    juce::String describeFolder (const juce::File& folder)
    {
        return folder == juce::File() ? juce::String ("(not set)") : folder.getFullPathName();
    }

    /** The panel's area less its margins; the column and the bottom strip are cut from it. */
    juce::Rectangle<int> getInnerArea (int width, int height)
    {
        return { margin, margin, juce::jmax (width - 2 * margin, 0), juce::jmax (height - 2 * margin, 0) };
    }
}

//==============================================================================
SettingsPanel::SettingsPanel (KivJotlingAudioProcessor& processor, std::function<void()> closeAction)
    : audioProcessor (processor),
      onClose (std::move (closeAction))
{
    styleLabel (folderTitleLabel, "Session Folder", 14.0f, true);
    addAndMakeVisible (folderTitleLabel);

    styleLabel (folderPathLabel, describeFolder (audioProcessor.getSessionFolder()), 11.0f, false);
    folderPathLabel.setColour (juce::Label::textColourId, pathColour);
    addAndMakeVisible (folderPathLabel);

    setFolderButton.onClick = [this] { chooseSessionFolder(); };
    addAndMakeVisible (setFolderButton);

    styleLabel (pinTitleLabel, "Private Mode PIN", 14.0f, true);
    addAndMakeVisible (pinTitleLabel);

    // Names the PIN that every new note starts with, not the current one.
    styleLabel (pinHintLabel, "Default PIN is " + KivJotlingAudioProcessor::getDefaultPin(), 10.0f, false);
    pinHintLabel.setColour (juce::Label::textColourId, hintColour);
    addAndMakeVisible (pinHintLabel);

    styleLabel (currentPinLabel, "Current PIN", 11.0f, false);
    addAndMakeVisible (currentPinLabel);

    setUpPinEditor (currentPinEditor);
    addAndMakeVisible (currentPinEditor);

    styleLabel (newPinLabel, "New PIN", 11.0f, false);
    addAndMakeVisible (newPinLabel);

    setUpPinEditor (newPinEditor);
    addAndMakeVisible (newPinEditor);

    changePinButton.onClick = [this] { changePinClicked(); };
    addAndMakeVisible (changePinButton);

    statusLabel.setText ({}, juce::dontSendNotification);
    statusLabel.setFont (juce::FontOptions (11.0f, juce::Font::plain));
    statusLabel.setColour (juce::Label::textColourId, successColour);
    addAndMakeVisible (statusLabel);

    // The owner's action deletes this panel, so nothing here may run after it.
    closeButton.onClick = [this] { onClose(); };
    addAndMakeVisible (closeButton);
}

SettingsPanel::~SettingsPanel() = default;

//==============================================================================
void SettingsPanel::paint (juce::Graphics& g)
{
    g.fillAll (panelColour);

    g.setColour (hairlineColour);
    g.fillRect (0, 0, getWidth(), 1);

    const auto inner = getInnerArea (getWidth(), getHeight()).toFloat();
    const auto stripHeight = juce::jmin (inner.getHeight(), 40.0f);

    g.setColour (versionColour);
    g.setFont (juce::FontOptions (11.0f, juce::Font::plain));
    g.drawText ("v" + juce::String (versionString),
                juce::Rectangle<float> (inner.getX(), inner.getBottom() - stripHeight,
                                        juce::jmin (inner.getWidth(), 80.0f), stripHeight),
                juce::Justification::centredLeft, false);
}

void SettingsPanel::resized()
{
    const auto inner = getInnerArea (getWidth(), getHeight());
    const auto w = inner.getWidth();

    // Each step takes its height or what is left, so at small sizes the lowest
    // rows shrink to nothing instead of overlapping the ones above.
    auto column = inner;
    const auto take = [&column] (int height) { return column.removeFromTop (height); };

    const auto atFixedWidth = [] (juce::Rectangle<int> row, int width) { return row.withWidth (width); };

    const auto layOutPinRow = [w] (juce::Rectangle<int> row, juce::Component& label, juce::Component& editor)
    {
        const auto labelWidth = juce::jmin (w, 90);
        label.setBounds (row.removeFromLeft (labelWidth));
        editor.setBounds (row.removeFromLeft (juce::jmin (w - labelWidth, 90)));
    };

    take (8);
    folderTitleLabel.setBounds (take (24));
    take (6);
    folderPathLabel.setBounds (take (32));
    take (8);
    setFolderButton.setBounds (atFixedWidth (take (28), 130));
    take (28);
    pinTitleLabel.setBounds (take (24));
    take (4);
    pinHintLabel.setBounds (take (16));
    take (6);
    layOutPinRow (take (24), currentPinLabel, currentPinEditor);
    take (10);
    layOutPinRow (take (24), newPinLabel, newPinEditor);
    take (10);
    changePinButton.setBounds (atFixedWidth (take (28), 110));
    take (8);
    statusLabel.setBounds (take (20));

    // Flush with the inner area's right edge, 4 pixels into its bottom strip of 40.
    const auto closeWidth = juce::jmin (w, 90);
    closeButton.setBounds (inner.getRight() - closeWidth, 32 + juce::jmax (inner.getHeight() - 40, 0), closeWidth, 32);
}

//==============================================================================
void SettingsPanel::showStatus (juce::Colour colour, const juce::String& text)
{
    statusLabel.setColour (juce::Label::textColourId, colour);
    statusLabel.setText (text, juce::dontSendNotification);
}

void SettingsPanel::changePinClicked()
{
    // The current PIN is checked first, so a wrong one is reported whatever the new one is.
    if (currentPinEditor.getText() != audioProcessor.getPinCode())
    {
        showStatus (errorColour, "Incorrect current PIN");
        return;
    }

    const auto newPin = newPinEditor.getText();

    // The field admits only digits, so four characters are four digits.
    if (newPin.length() != 4)
    {
        showStatus (errorColour, "PIN must be exactly 4 digits");
        return;
    }

    // The PIN change gives the note's encrypted pictures new files: an open
    // window hands its note over first and shows them by their new names after.
    auto* window = findParentComponentOfClass<KivJotlingAudioProcessorEditor>();

    if (window != nullptr && window->blockEditor.noteView.isUpToDate())
        window->blockEditor.noteView.syncBlocksToProcessor();

    // All or nothing: on failure no file and not the PIN changed, and the
    // fields keep their text for another try.
    if (! audioProcessor.changePin (newPin))
    {
        showStatus (errorColour, "PIN not changed: a picture could not be re-encrypted");
        return;
    }

    if (window != nullptr && ! window->blockEditor.noteView.isUpToDate())
        window->reloadNote();

    audioProcessor.noteChanged();

    showStatus (successColour, "PIN updated");
    currentPinEditor.clear();
    newPinEditor.clear();
}

void SettingsPanel::chooseSessionFolder()
{
    // Without a folder to start from, JUCE's own browser (Linux without zenity or
    // kdialog) would open in the host's working directory, which can be anywhere;
    // the platform dialogs open in the user's home folder, and so does it then.
    const auto startFolder = juce::FileChooser::isPlatformDialogAvailable()
                                 ? juce::File()
                                 : juce::File::getSpecialLocation (juce::File::userHomeDirectory);

    auto chooser = std::make_shared<juce::FileChooser> ("Select Session Folder", startFolder, juce::String(),
                                                        true, false, nullptr);

    // Only canSelectDirectories, without canSelectFiles: on Linux, zenity and
    // kdialog are asked for a folder only when files are not asked for as well.
    const auto chooserFlags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories;

    // JUCE's zenity launcher makes the home folder the process's working
    // directory and leaves it there; a plug-in must not move its host's. The
    // dialog process has been started by the time launchAsync returns.
    const auto workingDirectory = juce::File::getCurrentWorkingDirectory();

    // The host can close the window, or remove the instance, while the dialog is
    // open: the completion reaches the panel and the processor only through
    // references that know when their object is gone. It holds the chooser,
    // which lives until the dialog has ended and the completion has run.
    auto completion = [panel = juce::Component::SafePointer<SettingsPanel> (this),
                       processor = audioProcessor.getMessageThreadLink(),
                       chooser] (const juce::FileChooser& finished)
    {
        applyChosenFolder (panel, processor, finished.getResult());
    };

    chooser->launchAsync (chooserFlags, std::move (completion));

    if (workingDirectory.isDirectory() && juce::File::getCurrentWorkingDirectory() != workingDirectory)
        workingDirectory.setAsCurrentWorkingDirectory();
}

void SettingsPanel::applyChosenFolder (juce::Component::SafePointer<SettingsPanel> panel,
                                       MessageThreadLink::Ptr processor,
                                       const juce::File& chosen)
{
    if (! chosen.isDirectory() || processor == nullptr)
        return;

    // The user's choice still counts when the window was closed meanwhile: the
    // next window shows it. A removed instance takes nothing; the link keeps a
    // living one from being deleted on another thread meanwhile.
    processor->callNow ([&panel, &chosen] (KivJotlingAudioProcessor& target)
    {
        // The note's pictures are copied into the new folder. An open window
        // first hands its note to the processor and then shows the pictures
        // from their new place: the shown panel's window, or else the
        // instance's current one.
        auto* shown = panel.getComponent();

        if (shown != nullptr && &shown->audioProcessor != &target)
            shown = nullptr;

        auto* window = shown != nullptr ? shown->findParentComponentOfClass<KivJotlingAudioProcessorEditor>()
                                        : dynamic_cast<KivJotlingAudioProcessorEditor*> (target.getActiveEditor());

        if (window != nullptr && window->blockEditor.noteView.isUpToDate())
            window->blockEditor.noteView.syncBlocksToProcessor();

        if (! target.setChosenSessionFolder (chosen))
        {
            if (shown != nullptr)
                shown->showStatus (errorColour, folderNotChangedText);

            return;
        }

        target.noteChanged();

        if (window != nullptr)
            window->reloadNote();

        if (shown != nullptr)
            shown->folderPathLabel.setText (chosen.getFullPathName(), juce::dontSendNotification);
    });
}
