#pragma once

#include <juce_core/juce_core.h>

#include <functional>

/** The one home folder that the plug-in's own places hang off: the default
    folder "Kiv Jotling" in Documents, the lock folder and the trash.

    JUCE expands "~" from HOME as it stands, so an empty HOME or a HOME of "/"
    (a service or a root shell) would put the plug-in's files at the top of the
    file system. Here a home counts only when it is an absolute path to an
    existing folder other than "/"; HOME is asked first, then the password
    database. Where neither gives one there is no home, and nothing is made.
*/
namespace UserHome
{
    /** The home folder, or an empty File when there is none that counts. */
    juce::File get();

    /** The user's Documents folder inside that home (the one named in
        ~/.config/user-dirs.dirs when that folder exists, else ~/Documents),
        or an empty File without a home. On Windows JUCE's own. */
    juce::File getDocumentsFolder();

    /** Moves the file or folder into the home's trash as JUCE's
        File::moveToTrash does, but through this home; false when there is no
        home or no trash folder there, and the file then stays where it is.
        On other platforms than Linux and BSD it is JUCE's own. */
    bool moveToTrash (const juce::File& file);

    /** Whether a path names a folder that may serve as a home. */
    bool isUsableHome (const juce::String& path);

    /** Replaces the password database's answer (the home of this user there),
        so that a test can show what happens when it gives none. Pass nullptr
        to ask the database again. */
    void setPasswordHomeSource (std::function<juce::String()> source);
}
