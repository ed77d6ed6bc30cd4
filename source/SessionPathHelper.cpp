#include "SessionPathHelper.h"
#include "UserHome.h"

#if ! JUCE_WINDOWS
 #include <sys/stat.h>
#endif

#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace SessionPathHelper
{
    juce::StringArray getPlatformWindowDocumentPaths();
}

namespace
{
    std::function<juce::StringArray()>& windowDocumentPathSource()
    {
        static std::function<juce::StringArray()> source;
        return source;
    }

    bool isAbsolutePosixPath (const juce::String& path)
    {
        return path.startsWithChar ('/') && juce::File::isAbsolutePath (path);
    }

    //==============================================================================
    /** Turns the preferences bytes [start, end) into the UTF-8 path to try, one
        ISO 8859-1 character per byte. An HFS path (one holding a ':') loses its
        volume name and has its ':' turned into '/'; any other path must start
        with '/'. Returns false for a candidate that is passed over. */
    void appendLatin1 (std::string& utf8, const juce::uint8* bytes, size_t numBytes)
    {
        for (size_t i = 0; i < numBytes; ++i)
        {
            const auto b = bytes[i];

            if (b < 0x80)
            {
                utf8 += (char) b;
            }
            else
            {
                utf8 += (char) (0xc0 | (b >> 6));
                utf8 += (char) (0x80 | (b & 0x3f));
            }
        }
    }

    bool makeCandidatePath (const juce::uint8* bytes, size_t start, size_t end, std::string& path)
    {
        path.clear();

        const auto* colon = static_cast<const juce::uint8*> (std::memchr (bytes + start, ':', end - start));
        auto from = start;

        if (colon != nullptr)
        {
            path += '/';
            from = (size_t) (colon - bytes) + 1;
        }
        else if (bytes[start] != '/')
        {
            return false;
        }

        for (auto i = from; i < end; ++i)
        {
            const auto b = bytes[i];

            if (b == ':')
            {
                path += '/';
            }
            else if (b < 0x80)
            {
                path += (char) b;
            }
            else
            {
                path += (char) (0xc0 | (b >> 6));
                path += (char) (0x80 | (b & 0x3f));
            }
        }

        return true;
    }

    /** Whether the top folder of a candidate exists, remembered by its raw bytes,
        so that a candidate under a missing top folder is passed over before its
        path is even made. A preferences file holds a handful of top folders. */
    class TopFolderCache
    {
    public:
        /** The bytes of the top folder of the candidate [start, end), or false
            when the candidate has no plain top folder to test this way. */
        static bool findTopFolder (const juce::uint8* bytes, size_t start, size_t end,
                                   const juce::uint8*& folderStart, size_t& folderLength)
        {
            const auto* colon = static_cast<const juce::uint8*> (std::memchr (bytes + start, ':', end - start));

            if (colon != nullptr)
                folderStart = colon + 1;            // an HFS path: the part after the volume name
            else if (bytes[start] == '/')
                folderStart = bytes + start + 1;
            else
                return false;

            const auto* const candidateEnd = bytes + end;
            auto* folderEnd = folderStart;

            while (folderEnd < candidateEnd && *folderEnd != '/' && *folderEnd != ':')
                ++folderEnd;

            // The last part is the document itself; "", "." and ".." are folded by JUCE.
            if (folderEnd == candidateEnd || folderEnd == folderStart || *folderStart == '.')
                return false;

            folderLength = (size_t) (folderEnd - folderStart);
            return true;
        }

        bool exists (const juce::uint8* folderStart, size_t folderLength)
        {
            for (const auto& known : folders)
                if (known.name.size() == folderLength && std::memcmp (known.name.data(), folderStart, folderLength) == 0)
                    return known.exists;

            std::string path ("/");
            appendLatin1 (path, folderStart, folderLength);

            const juce::File folder (juce::String::fromUTF8 (path.data(), (int) path.size()));
            folders.push_back ({ std::string (reinterpret_cast<const char*> (folderStart), folderLength), folder.isDirectory() });
            return folders.back().exists;
        }

    private:
        struct Folder
        {
            std::string name;   // raw bytes
            bool exists;
        };

        std::vector<Folder> folders;
    };

    /** Whether the folders above a path exist, each asked of the file system once
        per scan: the many stale entries of a preferences file share a few top
        folders, so most of them are passed over without a system call. */
    class FolderCache
    {
    public:
        /** False when a folder above the path is missing or is not a folder, so
            that the path cannot name a file. Takes a path in JUCE's own form
            (no "//", "." or ".." parts). */
        bool foldersAboveExist (const std::string& path)
        {
            for (auto slash = path.find ('/', 1); slash != std::string::npos; slash = path.find ('/', slash + 1))
            {
                folder.assign (path, 0, slash);

                auto known = isFolder.find (folder);

                if (known == isFolder.end())
                {
                    const juce::File f (juce::String::fromUTF8 (folder.data(), (int) folder.size()));
                    known = isFolder.emplace (folder, f.isDirectory()).first;
                }

                if (! known->second)
                    return false;
            }

            return true;
        }

    private:
        std::unordered_map<std::string, bool> isFolder;
        std::string folder;
    };

    /** True when JUCE's File keeps the path as it is: no doubled separator and
        no part starting with '.', which it would fold away. */
    bool isInJuceForm (const std::string& path)
    {
        return path.find ("//") == std::string::npos && path.find ("/.") == std::string::npos;
    }

    //==============================================================================
    /** What tells one version of the preferences file from another. */
    struct FileStamp
    {
        juce::String path;
        juce::int64 size = 0;
        juce::int64 modified = 0;
        juce::int64 changed = 0;
        juce::uint64 identity = 0;

        bool operator== (const FileStamp& other) const
        {
            return path == other.path && size == other.size && modified == other.modified
                && changed == other.changed && identity == other.identity;
        }
    };

    bool getFileStamp (const juce::File& file, FileStamp& stamp)
    {
        stamp.path = file.getFullPathName();

       #if JUCE_WINDOWS
        if (! file.existsAsFile())
            return false;

        stamp.size = file.getSize();
        stamp.modified = file.getLastModificationTime().toMilliseconds();
        stamp.identity = file.getFileIdentifier();
        return true;
       #else
        struct stat info;

        if (::stat (stamp.path.toRawUTF8(), &info) != 0)
            return false;

        // Nanoseconds where the system keeps them: a file rewritten within the
        // same second with the same size must still count as changed.
        #if JUCE_MAC || JUCE_IOS
         stamp.modified = (juce::int64) info.st_mtimespec.tv_sec * 1000000000 + info.st_mtimespec.tv_nsec;
         stamp.changed = (juce::int64) info.st_ctimespec.tv_sec * 1000000000 + info.st_ctimespec.tv_nsec;
        #else
         stamp.modified = (juce::int64) info.st_mtim.tv_sec * 1000000000 + info.st_mtim.tv_nsec;
         stamp.changed = (juce::int64) info.st_ctim.tv_sec * 1000000000 + info.st_ctim.tv_nsec;
        #endif

        stamp.size = (juce::int64) info.st_size;
        stamp.identity = (juce::uint64) info.st_ino ^ ((juce::uint64) info.st_dev << 32);
        return true;
       #endif
    }

    /** The last scan of the preferences file, shared by every instance of the process. */
    struct PreferencesScan
    {
        std::mutex lock;
        bool valid = false;
        FileStamp stamp;
        juce::File document;
        std::atomic<int> numScans { 0 };
    };

    PreferencesScan& getPreferencesScan()
    {
        static PreferencesScan scan;
        return scan;
    }
}

namespace SessionPathHelper
{
   #if ! JUCE_MAC
    juce::StringArray getPlatformWindowDocumentPaths()
    {
        return {};
    }
   #endif

    juce::StringArray getWindowDocumentPaths()
    {
        if (auto& source = windowDocumentPathSource())
            return source();

        return getPlatformWindowDocumentPaths();
    }

    void setWindowDocumentPathSource (std::function<juce::StringArray()> source)
    {
        windowDocumentPathSource() = std::move (source);
    }

    juce::File findSessionDocumentInWindows()
    {
        for (const auto& path : getWindowDocumentPaths())
        {
            if (! isAbsolutePosixPath (path))
                continue;

            const juce::File document (path);
            const auto extension = document.getFileExtension().substring (1).toLowerCase();

            if ((extension == "ptx" || extension == "pts") && document.existsAsFile())
                return document;
        }

        return {};
    }

    juce::File getHostPreferencesFile()
    {
        const auto home = UserHome::get();

        if (home == juce::File())
            return {};

        return home.getChildFile ("Library/Preferences/Avid/Pro Tools/Pro Tools Prefs");
    }

    juce::File scanPreferencesForSessionDocument (const void* data, size_t numBytes)
    {
        if (data == nullptr || numBytes < 5)
            return {};

        const auto* bytes = static_cast<const juce::uint8*> (data);

        // A path starts right after the last control byte before its ".ptx", at
        // positions 1 and up, or at position 1 when there is none. The bytes are
        // looked at backwards from each ".ptx" only as far as the previous one,
        // so that the whole scan looks at every byte at most once.
        size_t lastControlByte = 0;
        size_t examinedUpTo = 1;

        TopFolderCache topFolders;
        FolderCache folders;
        std::string path;

        // ".ptx" may start at positions 0 to size - 5.
        const auto searchEnd = numBytes - 4;

        for (size_t i = 0; i < searchEnd; ++i)
        {
            const auto* dot = static_cast<const juce::uint8*> (std::memchr (bytes + i, '.', searchEnd - i));

            if (dot == nullptr)
                break;

            i = (size_t) (dot - bytes);

            if (dot[1] != 'p' || dot[2] != 't' || dot[3] != 'x')
                continue;

            for (auto p = i; p > examinedUpTo;)
            {
                if (bytes[--p] < 0x20)
                {
                    lastControlByte = p;
                    break;
                }
            }

            examinedUpTo = juce::jmax (examinedUpTo, i);

            const auto start = (i == 0) ? (size_t) 0 : lastControlByte + 1;

            const juce::uint8* topFolder = nullptr;
            size_t topFolderLength = 0;

            if (TopFolderCache::findTopFolder (bytes, start, i + 4, topFolder, topFolderLength)
                && ! topFolders.exists (topFolder, topFolderLength))
                continue;

            if (! makeCandidatePath (bytes, start, i + 4, path))
                continue;

            if (isInJuceForm (path) && ! folders.foldersAboveExist (path))
                continue;

            const juce::File candidate (juce::String::fromUTF8 (path.data(), (int) path.size()));

            if (candidate.existsAsFile())
                return candidate;
        }

        return {};
    }

    juce::File findSessionDocumentInPreferences()
    {
        const auto prefs = getHostPreferencesFile();

        if (! prefs.existsAsFile())
            return {};

        auto& scan = getPreferencesScan();
        FileStamp stamp;
        const auto hasStamp = getFileStamp (prefs, stamp);

        if (hasStamp)
        {
            juce::File document;
            bool known = false;

            {
                const std::lock_guard<std::mutex> sl (scan.lock);
                known = scan.valid && scan.stamp == stamp;
                document = scan.document;
            }

            // A document that has gone since is looked for again.
            if (known && (document == juce::File() || document.existsAsFile()))
                return document;
        }

        // Read in one go into a block of the file's size: reading through a
        // growing block would copy the bytes twice more.
        juce::MemoryBlock bytes;

        {
            juce::FileInputStream in (prefs);
            const auto size = in.openedOk() ? in.getTotalLength() : -1;

            if (size < 0 || (juce::uint64) size > (juce::uint64) std::numeric_limits<int>::max())
                return {};

            bytes.setSize ((size_t) size);

            if (size > 0 && in.read (bytes.getData(), (size_t) size) != (int) size)
                return {};
        }

        ++scan.numScans;
        const auto document = scanPreferencesForSessionDocument (bytes.getData(), bytes.getSize());

        // The stamp was taken before the read: a file changed meanwhile gets a
        // new stamp, and so another scan, at the next lookup.
        if (hasStamp)
        {
            const std::lock_guard<std::mutex> sl (scan.lock);
            scan.valid = true;
            scan.stamp = stamp;
            scan.document = document;
        }

        return document;
    }

    int getNumPreferencesScans()
    {
        return getPreferencesScan().numScans.load();
    }

    void forgetPreferencesScan()
    {
        auto& scan = getPreferencesScan();
        const std::lock_guard<std::mutex> sl (scan.lock);
        scan.valid = false;
        scan.document = juce::File();
    }
}

//==============================================================================
HostSession findHostSession()
{
    const auto fromWindows = SessionPathHelper::findSessionDocumentInWindows();

    juce::File fromPreferences;
    bool preferencesScanned = false;

    const auto preferencesDocument = [&]
    {
        if (! preferencesScanned)
        {
            fromPreferences = SessionPathHelper::findSessionDocumentInPreferences();
            preferencesScanned = true;
        }

        return fromPreferences;
    };

    HostSession result;

    if (fromWindows != juce::File() && fromWindows.getParentDirectory().getFullPathName().isNotEmpty())
        result.folder = fromWindows.getParentDirectory();
    else if (const auto document = preferencesDocument(); document != juce::File())
        result.folder = document.getParentDirectory();

    if (fromWindows != juce::File() && fromWindows.getFileNameWithoutExtension().isNotEmpty())
        result.name = fromWindows.getFileNameWithoutExtension();
    else if (const auto document = preferencesDocument(); document != juce::File())
        result.name = document.getFileNameWithoutExtension();

    return result;
}

juce::File findHostSessionFolder()
{
    return findHostSession().folder;
}

juce::String findHostSessionName()
{
    return findHostSession().name;
}
