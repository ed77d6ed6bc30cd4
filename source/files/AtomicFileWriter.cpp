#include "files/AtomicFileWriter.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#if JUCE_LINUX
 #include <sys/xattr.h>
#endif

namespace AtomicFileWriter
{
    namespace
    {
        juce::Result failure (const juce::String& what, int error)
        {
            return juce::Result::fail (what + ": " + juce::String (std::strerror (error)));
        }

        // A hidden name beside the target, short enough for any file system
        // even when the target's own name is long.
        juce::String makeTemporaryPath (const juce::File& target)
        {
            auto base = target.getFileName();

            while (std::strlen (base.toRawUTF8()) > 120)
                base = base.dropLastCharacters (1);

            const auto unique = juce::String::toHexString (juce::Random::getSystemRandom().nextInt64());

            return juce::File::addTrailingSeparator (target.getParentDirectory().getFullPathName())
                     + temporaryPrefix + unique + "-" + base;
        }

        bool writeAll (int handle, const char* bytes, size_t numBytes, int& error)
        {
            while (numBytes > 0)
            {
                const auto chunk = std::min (numBytes, (size_t) (1 << 30));
                const auto written = ::write (handle, bytes, chunk);

                if (written < 0)
                {
                    if (errno == EINTR)
                        continue;

                    error = errno;
                    return false;
                }

                // A write of nothing would loop for ever; it means the disk is full.
                if (written == 0)
                {
                    error = ENOSPC;
                    return false;
                }

                bytes += written;
                numBytes -= (size_t) written;
            }

            return true;
        }

        int fsyncRetrying (int handle)
        {
            int result = 0;

            do
            {
                result = ::fsync (handle);
            }
            while (result < 0 && errno == EINTR);

            return result;
        }

        // Makes the rename itself last across a power cut; a folder that cannot
        // be opened or flushed does not undo a rename that has happened.
        void flushFolder (const juce::File& folder)
        {
            const auto handle = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

            if (handle >= 0)
            {
                fsyncRetrying (handle);
                ::close (handle);
            }
        }

        // Puts the finished temporary file at the target's name. Without
        // replacing, link(2) fails when the name is taken, so two writers can
        // never both believe they made the same new file.
        juce::Result moveIntoPlace (const char* temporary, const char* target, IfTargetExists ifExists)
        {
            if (ifExists == IfTargetExists::replace)
            {
                if (::rename (temporary, target) != 0)
                    return failure ("cannot rename", errno);

                return juce::Result::ok();
            }

            if (::link (temporary, target) == 0)
            {
                ::unlink (temporary);
                return juce::Result::ok();
            }

            const auto error = errno;

            if (error == EEXIST)
                return juce::Result::fail ("the name is taken");

            // File systems without hard links (FAT on a stick): test, then rename.
            if (error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK)
            {
                struct stat info {};

                if (::lstat (target, &info) == 0)
                    return juce::Result::fail ("the name is taken");

                if (::rename (temporary, target) != 0)
                    return failure ("cannot rename", errno);

                return juce::Result::ok();
            }

            return failure ("cannot link", error);
        }
    }


    namespace
    {
        thread_local ScopedCommitCondition* innermostCondition = nullptr;

        juce::Result putOff()
        {
            return juce::Result::fail ("the write is put off: the file lock was lost");
        }

       #if JUCE_LINUX
        constexpr const char* accessAclName = "system.posix_acl_access";

        // The group's access as the ACL lets it through its mask, from the
        // kernel's ACL format: a 4-byte version, then entries of a 16-bit tag, a
        // 16-bit permission and a 32-bit id, all little-endian. -1 when the blob
        // is not such a list.
        int getEffectiveGroupAccess (const std::vector<char>& acl)
        {
            constexpr juce::uint16 groupObjectTag = 0x04, maskTag = 0x10;

            if (acl.size() < 4 || (acl.size() - 4) % 8 != 0)
                return -1;

            const auto* bytes = reinterpret_cast<const juce::uint8*> (acl.data());

            if (juce::ByteOrder::littleEndianInt (bytes) != 2)
                return -1;

            int group = -1, mask = 7;

            for (size_t offset = 4; offset < acl.size(); offset += 8)
            {
                const auto tag = juce::ByteOrder::littleEndianShort (bytes + offset);
                const auto permissions = (int) (juce::ByteOrder::littleEndianShort (bytes + offset + 2) & 7);

                if (tag == groupObjectTag)
                    group = permissions;
                else if (tag == maskTag)
                    mask = permissions;
            }

            return group < 0 ? -1 : (group & mask);
        }

        bool readAttribute (const char* path, const char* name, std::vector<char>& value)
        {
            for (int attempt = 0; attempt < 4; ++attempt)
            {
                const auto size = ::lgetxattr (path, name, nullptr, 0);

                if (size < 0)
                    return false;

                value.resize ((size_t) size);

                if (size == 0)
                    return true;

                const auto read = ::lgetxattr (path, name, value.data(), value.size());

                if (read >= 0)
                {
                    value.resize ((size_t) read);
                    return true;
                }

                if (errno != ERANGE)
                    return false;
            }

            return false;
        }

        std::vector<char> listAttributes (const char* path)
        {
            std::vector<char> names;

            for (int attempt = 0; attempt < 4; ++attempt)
            {
                const auto size = ::llistxattr (path, nullptr, 0);

                if (size <= 0)
                    return {};

                names.resize ((size_t) size);
                const auto listed = ::llistxattr (path, names.data(), names.size());

                if (listed >= 0)
                {
                    names.resize ((size_t) listed);
                    return names;
                }

                if (errno != ERANGE)
                    return {};
            }

            return {};
        }

        /** Gives the temporary file the target's extended attributes, as far as
            the system lets it, and works out the permission bits that keep
            everybody's access as it was: with the ACL copied, the group bits are
            its mask as before; without it, the group keeps only the access that
            the ACL let through. False when a foreign ACL that the temporary file
            got from its folder's default cannot be taken off again. */
        bool copyExtendedAttributes (const char* targetPath, int handle, mode_t& mode)
        {
            const auto names = listAttributes (targetPath);
            auto targetHasAcl = false, aclCopied = false;
            std::vector<char> value, targetAcl;

            for (size_t start = 0; start < names.size();)
            {
                const auto* name = names.data() + start;
                const auto length = ::strnlen (name, names.size() - start);
                start += length + 1;

                // A default ACL belongs to folders only.
                if (length == 0 || std::strcmp (name, "system.posix_acl_default") == 0)
                    continue;

                if (! readAttribute (targetPath, name, value))
                    continue;

                const auto isAcl = std::strcmp (name, accessAclName) == 0;

                if (isAcl)
                {
                    targetHasAcl = true;
                    targetAcl = value;
                }

                if (::fsetxattr (handle, name, value.data(), value.size(), 0) == 0 && isAcl)
                    aclCopied = true;
            }

            if (targetHasAcl && ! aclCopied)
            {
                const auto group = getEffectiveGroupAccess (targetAcl);
                mode = (mode & ~(mode_t) S_IRWXG) | (mode_t) (group < 0 ? 0 : (group << 3));
            }

            // A folder's default ACL gives the new file an ACL of its own; the
            // target had none, and the new file gets none either.
            if (! targetHasAcl && ::fremovexattr (handle, accessAclName) != 0)
                return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;

            return true;
        }
       #endif
    }

    ScopedCommitCondition::ScopedCommitCondition (std::function<bool()> mayCommit)
        : condition (std::move (mayCommit)),
          previous (innermostCondition)
    {
        innermostCondition = this;
    }

    ScopedCommitCondition::~ScopedCommitCondition()
    {
        jassert (innermostCondition == this);
        innermostCondition = previous;
    }

    bool ScopedCommitCondition::allHold()
    {
        for (auto* c = innermostCondition; c != nullptr; c = c->previous)
            if (c->condition != nullptr && ! c->condition())
                return false;

        return true;
    }

    int removeStaleTemporaries (const juce::File& folder)
    {
        const auto folderHandle = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

        if (folderHandle < 0)
            return 0;

        auto* listing = ::fdopendir (folderHandle);

        if (listing == nullptr)
        {
            ::close (folderHandle);
            return 0;
        }

        const auto prefixLength = std::strlen (temporaryPrefix);
        const auto now = std::time (nullptr);
        const auto user = ::geteuid();
        auto removed = 0;

        while (const auto* entry = ::readdir (listing))
        {
            if (std::strncmp (entry->d_name, temporaryPrefix, prefixLength) != 0)
                continue;

            struct stat info {};

            // The entry itself: a symlink is never followed, and only a plain
            // file of this user with no other name is taken for a leftover.
            if (::fstatat (folderHandle, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0
                 || ! S_ISREG (info.st_mode) || info.st_uid != user || info.st_nlink != 1)
                continue;

            // A younger one may belong to a writer that is still at work.
            if (now - info.st_mtime < staleTemporaryAgeSeconds)
                continue;

            if (::unlinkat (folderHandle, entry->d_name, 0) == 0)
                ++removed;
        }

        ::closedir (listing);
        return removed;
    }

    namespace
    {
        // Writes, flushes and closes a new temporary file beside target with the
        // target's permission bits; on failure nothing of it is left.
        juce::Result prepareTemporary (const juce::File& target, const void* data, size_t numBytes,
                                       juce::String& temporaryPath)
        {
            if (target == juce::File())
                return juce::Result::fail ("no file");

            if (data == nullptr && numBytes > 0)
                return juce::Result::fail ("no data");

            struct stat existing {};
            const auto targetExists = ::lstat (target.getFullPathName().toRawUTF8(), &existing) == 0;

            if (targetExists && S_ISDIR (existing.st_mode))
                return juce::Result::fail ("a folder has the name");

            // What a killed writer left here goes before anything new is made.
            removeStaleTemporaries (target.getParentDirectory());

            // The mode JUCE's FileOutputStream gives a new file; the umask applies.
            constexpr mode_t newFileMode = 0644;

            int handle = -1;

            for (int attempt = 0; attempt < 8 && handle < 0; ++attempt)
            {
                temporaryPath = makeTemporaryPath (target);
                handle = ::open (temporaryPath.toRawUTF8(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 newFileMode);

                if (handle < 0 && errno != EEXIST && errno != EINTR)
                    break;
            }

            if (handle < 0)
            {
                const auto error = errno;
                temporaryPath = {};
                return failure ("cannot create a temporary file", error);
            }

            int error = 0;
            const char* step = nullptr;

            if (! writeAll (handle, static_cast<const char*> (data), numBytes, error))
            {
                step = "cannot write";
            }
            else if (targetExists && S_ISREG (existing.st_mode))
            {
                // The owner is kept where the system lets us (root rewriting a
                // user's file); the permission bits always.
                struct stat own {};

                if (::fstat (handle, &own) == 0 && (own.st_uid != existing.st_uid || own.st_gid != existing.st_gid))
                    if (::fchown (handle, existing.st_uid, existing.st_gid) != 0)
                        (void) ::fchown (handle, (uid_t) -1, existing.st_gid);

                auto mode = (mode_t) (existing.st_mode & 07777);
                auto attributesKept = true;

               #if JUCE_LINUX
                attributesKept = copyExtendedAttributes (target.getFullPathName().toRawUTF8(), handle, mode);
               #endif

                // With an ACL the group bits are its mask: set after the ACL,
                // they keep it as it was.
                if (! attributesKept || ::fchmod (handle, mode) != 0)
                {
                    error = errno;
                    step = "cannot keep the permissions";
                }
            }

            if (step == nullptr && fsyncRetrying (handle) != 0)
            {
                error = errno;
                step = "cannot flush";
            }

            // On Linux a close interrupted by a signal has still closed the file.
            if (::close (handle) != 0 && step == nullptr && errno != EINTR)
            {
                error = errno;
                step = "cannot close";
            }

            if (step != nullptr)
            {
                ::unlink (temporaryPath.toRawUTF8());
                temporaryPath = {};
                return failure (step, error);
            }

            return juce::Result::ok();
        }

        bool existsAt (const juce::File& file)
        {
            struct stat info {};
            return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0;
        }
    }

    juce::Result write (const juce::File& target, const void* data, size_t numBytes, IfTargetExists ifExists)
    {
        if (ifExists == IfTargetExists::fail && existsAt (target))
            return juce::Result::fail ("the name is taken");

        juce::String temporaryPath;
        const auto prepared = prepareTemporary (target, data, numBytes, temporaryPath);

        if (prepared.failed())
            return prepared;

        if (! ScopedCommitCondition::allHold())
        {
            ::unlink (temporaryPath.toRawUTF8());
            return putOff();
        }

        const auto moved = moveIntoPlace (temporaryPath.toRawUTF8(), target.getFullPathName().toRawUTF8(), ifExists);

        if (moved.failed())
        {
            ::unlink (temporaryPath.toRawUTF8());
            return moved;
        }

        flushFolder (target.getParentDirectory());
        return juce::Result::ok();
    }

    juce::Result write (const juce::File& target, const juce::MemoryBlock& data, IfTargetExists ifExists)
    {
        return write (target, data.getData(), data.getSize(), ifExists);
    }

    juce::Result writeText (const juce::File& target, const juce::String& text, bool windowsLineEnds,
                            IfTargetExists ifExists)
    {
        juce::MemoryOutputStream bytes;

        // JUCE's own conversion, the one File::replaceWithText used: an LF
        // already preceded by CR stays one CR LF.
        bytes.writeText (text, false, false, windowsLineEnds ? "\r\n" : nullptr);

        return write (target, bytes.getData(), bytes.getDataSize(), ifExists);
    }

    juce::Result copy (const juce::File& source, const juce::File& target, IfTargetExists ifExists)
    {
        juce::MemoryBlock data;

        if (! source.loadFileAsData (data))
            return juce::Result::fail ("cannot read " + source.getFullPathName());

        return write (target, data, ifExists);
    }
}
