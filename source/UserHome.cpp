/*
 * Finds the user's home folder and the places built on it. On POSIX it tries HOME first, then the
 * password database entry for the real user id. A path counts only if it is an absolute, existing
 * directory that is not the root. The Documents folder and the Linux/BSD trash are both derived
 * from that home, and without a home neither is produced. A test can swap in its own
 * password-database answer through a mutex-guarded function that every lookup reads.
 */
#include "UserHome.h"

#if ! JUCE_WINDOWS
 #include <pwd.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

#include <cstdlib>
#include <mutex>
#include <vector>

namespace UserHome
{
    namespace
    {
        // Function-local statics are built on first use, so the guard and the source exist before
        // any caller touches them.
        std::mutex& getSourceGuard()
        {
            static std::mutex guard;
            return guard;
        }

        std::function<juce::String()>& getPasswordHomeSource()
        {
            static std::function<juce::String()> source;
            return source;
        }

        juce::String askPasswordDatabase()
        {
           #if JUCE_WINDOWS
            return {};
           #else
            // sysconf returns -1 when the system sets no limit, and the buffer then starts at
            // 16384 bytes.
            auto size = ::sysconf (_SC_GETPW_R_SIZE_MAX);
            std::vector<char> buffer ((size_t) (size > 0 ? size : 16384));

            for (;;)
            {
                struct passwd entry {};
                struct passwd* found = nullptr;
                const auto error = ::getpwuid_r (::getuid(), &entry, buffer.data(), buffer.size(), &found);

                // On ERANGE the buffer doubles (16384, 32768, …) until it reaches 1 MiB. An ERANGE
                // after that is treated as a failure and yields an empty string.
                if (error == ERANGE && buffer.size() < (1u << 20))
                {
                    buffer.resize (buffer.size() * 2);
                    continue;
                }

                if (error != 0 || found == nullptr || found->pw_dir == nullptr)
                    return {};

                return juce::String (juce::CharPointer_UTF8 (found->pw_dir));
            }
           #endif
        }

        juce::String getPasswordHome()
        {
            {
                // The guard is held only while the replaceable source is checked and called, and
                // it is released before the real database is asked.
                const std::lock_guard<std::mutex> held (getSourceGuard());

                if (auto& source = getPasswordHomeSource())
                    return source();
            }

            return askPasswordDatabase();
        }

       #if JUCE_LINUX || JUCE_BSD
        // The Documents folder that ~/.config/user-dirs.dirs names, read as
        // JUCE reads it, with $HOME standing for the home found here.
        juce::File findNamedDocumentsFolder (const juce::File& home)
        {
            juce::StringArray lines;
            home.getChildFile (".config/user-dirs.dirs").readLines (lines);

            for (const auto& rawLine : lines)
            {
                const auto line = rawLine.trimStart();

                if (! line.startsWith ("XDG_DOCUMENTS_DIR"))
                    continue;

                // For example, with home /home/u, the line XDG_DOCUMENTS_DIR="$HOME/Docs" becomes
                // /home/u/Docs: the text after the first '=' is taken, trimmed and unquoted. Lines
                // that do not give a usable folder are skipped.
                const auto path = line.replace ("$HOME", home.getFullPathName())
                                      .fromFirstOccurrenceOf ("=", false, false)
                                      .trim().unquoted();

                if (isUsableHome (path))
                    return juce::File (path);
            }

            return {};
        }
       #endif
    }

    bool isUsableHome (const juce::String& path)
    {
       #if JUCE_WINDOWS
        return juce::File::isAbsolutePath (path) && juce::File (path).isDirectory();
       #else
        // Empty and relative paths fail here, before any stat call.
        if (! path.startsWithChar ('/'))
            return false;

        struct stat info {};

        // The folder "/" under any spelling ("//", "/.") is no home.
        if (::stat (path.toRawUTF8(), &info) != 0 || ! S_ISDIR (info.st_mode))
            return false;

        // Root is detected by device and inode rather than by spelling. If stat on "/" itself
        // fails, the path is accepted.
        struct stat root {};
        return ! (::stat ("/", &root) == 0 && root.st_dev == info.st_dev && root.st_ino == info.st_ino);
       #endif
    }

    juce::File get()
    {
       #if JUCE_WINDOWS
        return juce::File::getSpecialLocation (juce::File::userHomeDirectory);
       #else
        // An unset or unusable HOME falls through to the password database instead of being used
        // as it stands.
        if (const auto* variable = std::getenv ("HOME"))
        {
            const auto path = juce::String (juce::CharPointer_UTF8 (variable));

            if (isUsableHome (path))
                return juce::File (path);
        }

        const auto fromDatabase = getPasswordHome();

        if (isUsableHome (fromDatabase))
            return juce::File (fromDatabase);

        return {};
       #endif
    }

    juce::File getDocumentsFolder()
    {
       #if JUCE_WINDOWS
        return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
       #else
        const auto home = get();

        // Without a home no Documents path is formed, so nothing lands at the top of the file
        // system.
        if (home == juce::File())
            return {};

       #if JUCE_LINUX || JUCE_BSD
        const auto named = findNamedDocumentsFolder (home);

        if (named != juce::File())
            return named;
       #endif

        return home.getChildFile ("Documents");
       #endif
    }

    bool moveToTrash (const juce::File& file)
    {
       #if JUCE_LINUX || JUCE_BSD
        // A file that is already gone counts as moved.
        if (! file.exists())
            return true;

        const auto home = get();

        if (home == juce::File())
            return false;

        auto trash = home.getChildFile (".Trash");

        if (! trash.isDirectory())
            trash = home.getChildFile (".local/share/Trash/files");

        if (! trash.isDirectory())
            return false;

        // getNonexistentChildFile picks a fresh name, so an earlier trashed file with the same
        // name is kept.
        return file.moveFileTo (trash.getNonexistentChildFile (file.getFileNameWithoutExtension(),
                                                               file.getFileExtension()));
       #else
        return file.moveToTrash();
       #endif
    }

    void setPasswordHomeSource (std::function<juce::String()> source)
    {
        const std::lock_guard<std::mutex> held (getSourceGuard());
        // An empty function (nullptr) makes getPasswordHome query the real database again.
        getPasswordHomeSource() = std::move (source);
    }
}
