#pragma once

#include <juce_core/juce_core.h>

/*  Where an image block's file lives. A block's content names a file only when it
    is "Jotling Pic/" followed by a plain file name: saved states can be made by
    hand, and nothing the plug-in reads, writes, converts or deletes may lie
    outside the image folder. Every user of a block's path (the image store, the
    note view's delete badge) goes through these helpers.
*/
namespace ImageStore
{
    /** The image folder's name inside the session folder. */
    inline constexpr const char* folderName = "Jotling Pic";

    /** True for the extension (dot included, any case) of a plain picture the note takes. */
    bool isPictureExtension (const juce::String& extension);

    /** True for a name without separators that is not empty, "." or "..". */
    bool isPlainFileName (const juce::String& name);

    /** True when content is "Jotling Pic/" followed by a plain file name. */
    bool isImageFolderPath (const juce::String& content);

    /** The block content for a file of the image folder: "Jotling Pic/" + fileName. */
    juce::String makeImagePath (const juce::String& fileName);

    /** The file of that name in folder, built from the full path, so that a name
        starting with "~" stays a name (juce::File::getChildFile would read it as
        a home folder). */
    juce::File getChildFile (const juce::File& folder, const juce::String& name);

    /** True when a regular file itself is at that path: never a symbolic link to
        one, a folder, a FIFO or anything else. */
    bool isRegularFile (const juce::File& file);

    /** The image folder inside sessionFolder, or an empty juce::File without one. */
    juce::File getImageFolder (const juce::File& sessionFolder);

    /** The file that an image block's content names, or an empty juce::File when
        there is no session folder or the content is not an image folder path. */
    juce::File getImageFile (const juce::File& sessionFolder, const juce::String& content);
}
