/*
 * Sets up a processor whose session folder is a fresh temporary folder, so that mode switching and
 * PIN overlay tests run against real image files, a real shared notes file and a real editor. The
 * constructor and destructor both clear the static unlock flag, so an unlock in one test never
 * carries into the next. importPng writes a one-colour PNG and passes it to the processor's
 * import, which returns the path that tests put into blocks. snapshotImages, notesText and
 * fileHasOwnSection then read back from disk what a switch left behind.
 */
#pragma once

#include "pictures/ImageUseRecord.h"
#include "gui/PinLockOverlay.h"
#include "gui/PluginEditor.h"
#include "TestHelpers.h"

#include <map>

// A processor with a session folder of its own, used by the mode switching and
// PIN overlay tests: real image files, a real shared notes file, a real editor.

namespace ModeTests
{
    /** Image file name -> bytes: enough to tell that no file was touched. */
    using FolderSnapshot = std::map<juce::String, juce::MemoryBlock>;

    struct ModeFixture : public ::testing::Test
    {
        ModeFixture()
        {
            // The flag is static and shared by every processor in the test program, so it is
            // cleared before each test; otherwise an earlier unlock would hide the PIN overlay.
            KivJotlingAudioProcessor::privateUnlockedThisSession = false;
            processor.sessionFolder = temp.folder;
            processor.sessionFolderIsManual = true;
            processor.pinCode = "4711";
        }

        ~ModeFixture() override
        {
            // Cleared again on the way out, so a test that unlocks leaves no trace for the tests
            // that follow.
            KivJotlingAudioProcessor::privateUnlockedThisSession = false;
        }

        std::unique_ptr<KivJotlingAudioProcessorEditor> open()
        {
            // Each call builds a new editor from the processor's state at that moment, so tests
            // set the mode and blocks before calling it.
            return std::make_unique<KivJotlingAudioProcessorEditor> (processor);
        }

        /** Writes a real PNG outside the session folder. */
        juce::File writePng (const juce::String& name, juce::Colour colour, int width = 12, int height = 8)
        {
            juce::Image image (juce::Image::RGB, width, height, true);
            // The whole picture is one colour, so after a decryption any pixel, for example (3,
            // 3), can be checked against the colour given here.
            image.clear (image.getBounds(), colour);

            const auto source = temp.folder.getChildFile ("sources").getChildFile (name + ".png");
            source.getParentDirectory().createDirectory();
            // A JUCE FileOutputStream appends to an existing file, so the old file is deleted
            // first; a second call with the same name then gives a fresh PNG.
            source.deleteFile();

            // The stream is flushed and closed when it is destroyed at the end of this function,
            // before the caller imports the file.
            juce::FileOutputStream out (source);
            juce::PNGImageFormat().writeImageToStream (image, out);
            return source;
        }

        /** Imports a new PNG in the processor's current mode: it is stored
            encrypted in the private mode, as a plain copy otherwise. */
        juce::String importPng (const juce::String& name, juce::Colour colour = juce::Colours::red)
        {
            return importPng (processor, name, colour);
        }

        juce::String importPng (KivJotlingAudioProcessor& target, const juce::String& name, juce::Colour colour)
        {
            // The returned path is the one a note block stores; the tests check its suffix (".enc"
            // or ".png") to see how it was stored.
            return target.importImageFile (writePng (name, colour));
        }

        juce::File imageFolder() const   { return temp.folder.getChildFile ("Jotling Pic"); }
        juce::File notesFile() const     { return temp.folder.getChildFile ("jotling_notes.txt"); }
        juce::String notesText() const   { return notesFile().loadFileAsString(); }

        bool fileHasOwnSection() const
        {
            // A section begins with "=== " and the instance id, the same header the tests write by
            // hand.
            return notesText().contains ("=== " + processor.instanceId);
        }

        FolderSnapshot snapshotImages() const
        {
            FolderSnapshot result;

            for (const auto& file : imageFolder().findChildFiles (juce::File::findFiles, false, "*"))
                if (file.getFileName() != ImageUseRecord::fileName)
                    file.loadFileAsData (result[file.getFileName()]);

            return result;
        }

        TestHelpers::ScopedTempFolder temp;
        KivJotlingAudioProcessor processor;
    };

    inline bool modeButtonsShow (const KivJotlingAudioProcessorEditor& editor, JotlingMode mode)
    {
        // All three toggles must agree with the mode, so exactly one is lit for a real mode and
        // none for a value outside the three.
        return editor.sharedButton.getToggleState() == (mode == JotlingMode::Shared)
            && editor.localButton.getToggleState() == (mode == JotlingMode::Local)
            && editor.privateButton.getToggleState() == (mode == JotlingMode::Private);
    }

    inline bool textIsEditable (const NoteContentView& view)
    {
        // Any read-only text editor makes the view count as not editable, whatever the view's own
        // flag says; picture blocks have no editor and are skipped.
        for (const auto& block : view.blocks)
            if (block.editor != nullptr && block.editor->isReadOnly())
                return false;

        return view.editable;
    }

    inline const char* modeName (JotlingMode mode)
    {
        switch (mode)
        {
            case JotlingMode::Shared:   return "Shared";
            case JotlingMode::Local:    return "Local";
            case JotlingMode::Private:  return "Private";
            // Gives test names a fallback for values cast from outside the three modes.
            default:                    return "Other";
        }
    }
}
