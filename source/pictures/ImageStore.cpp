/*
 * Maps an image block's content to a file directly inside the session's image folder, and rejects
 * any content that is not the folder name, one slash and a plain file name. getImageFile checks
 * the session folder and the content's shape first, then joins folder and name as strings.
 */
#include "pictures/ImageStore.h"

#include <sys/stat.h>

namespace ImageStore
{
    juce::File getChildFile (const juce::File& folder, const juce::String& name)
    {
        return juce::File (juce::File::addTrailingSeparator (folder.getFullPathName()) + name);
    }

    bool isPictureExtension (const juce::String& extension)
    {
        const auto lower = extension.toLowerCase();
        return lower == ".png" || lower == ".jpg" || lower == ".jpeg";
    }

    bool isPlainFileName (const juce::String& name)
    {
        return name.isNotEmpty()
            && name != "."
            && name != ".."
            && ! name.containsAnyOf ("/\\");
    }

    bool isImageFolderPath (const juce::String& content)
    {
        // For "Jotling Pic/a.png" the rest is "a.png" and passes; "Jotling Pic/sub/a.png" leaves
        // "sub/a.png", which fails on its separator.
        const auto prefix = juce::String (folderName) + "/";

        return content.startsWith (prefix)
            && isPlainFileName (content.substring (prefix.length()));
    }

    juce::String makeImagePath (const juce::String& fileName)
    {
        return juce::String (folderName) + "/" + fileName;
    }

    bool isRegularFile (const juce::File& file)
    {
        struct stat info {};
        // lstat reports a symbolic link as a link rather than as its target, so S_ISREG is false
        // for one.
        return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode);
    }

    juce::File getImageFolder (const juce::File& sessionFolder)
    {
        if (sessionFolder == juce::File())
            return {};

        return getChildFile (sessionFolder, folderName);
    }

    juce::File getImageFile (const juce::File& sessionFolder, const juce::String& content)
    {
        if (sessionFolder == juce::File() || ! isImageFolderPath (content))
            return {};

        return getChildFile (getImageFolder (sessionFolder), content.fromFirstOccurrenceOf ("/", false, false));
    }
}
