/*
 * Replaces or creates files so that a reader sees either the old contents or the new, never a
 * partial file. prepareTemporary writes the data to a hidden file in the target's folder, copies
 * the old file's owner and permission bits, syncs it and closes it. moveIntoPlace then renames or
 * links it over the target, and the folder is synced. PendingFile runs prepareTemporary in its
 * constructor; commitAll renames a whole group into place and, if one rename fails, restores the
 * earlier targets from hard-link backups. A PendingFile's destructor deletes any temporary file
 * that was never committed, and writeText and copy both end in write.
 */
#include "AtomicFileWriter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace AtomicFileWriter
{
    namespace
    {
        // The message is the step's text followed by strerror's text for the error code.
        juce::Result failure (const juce::String& what, int error)
        {
            return juce::Result::fail (what + ": " + juce::String (std::strerror (error)));
        }

        // A hidden name beside the target, short enough for any file system
        // even when the target's own name is long.
        juce::String makeTemporaryPath (const juce::File& target)
        {
            auto base = target.getFileName();

            // Whole characters are dropped until the name fits in 120 UTF-8 bytes; for example, a
            // 130-byte ASCII name loses 10 characters.
            while (std::strlen (base.toRawUTF8()) > 120)
                base = base.dropLastCharacters (1);

            // A random 64-bit value in hex makes each name unlikely to clash; a clash is still
            // caught by O_EXCL and retried in prepareTemporary.
            const auto unique = juce::String::toHexString (juce::Random::getSystemRandom().nextInt64());

            return juce::File::addTrailingSeparator (target.getParentDirectory().getFullPathName())
                     + temporaryPrefix + unique + "-" + base;
        }

        // Each call writes at most 1 GiB. A short write moves the pointer on and the rest goes in
        // the next round. EINTR retries the same chunk, and any other error is stored in error.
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

        // fsync is retried while a signal interrupts it; on failure the result is negative and
        // errno holds the cause.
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
            // O_DIRECTORY makes open fail on anything but a folder. Open failures are ignored,
            // like flush failures.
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
                // rename replaces an existing target in one step.
                if (::rename (temporary, target) != 0)
                    return failure ("cannot rename", errno);

                return juce::Result::ok();
            }

            // On success the data is reachable under both names, so dropping the temporary name
            // leaves it only at the target.
            if (::link (temporary, target) == 0)
            {
                ::unlink (temporary);
                return juce::Result::ok();
            }

            // errno is saved before any further system call can change it.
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

            // Any other link error is reported as it is.
            return failure ("cannot link", error);
        }
    }

    namespace
    {
        // Writes, flushes and closes a new temporary file beside target with the
        // target's permission bits; on failure nothing of it is left.
        juce::Result prepareTemporary (const juce::File& target, const void* data, size_t numBytes,
                                       juce::String& temporaryPath)
        {
            // A default-constructed File has no path to write to.
            if (target == juce::File())
                return juce::Result::fail ("no file");

            // Null data is accepted only for zero bytes, which makes an empty file.
            if (data == nullptr && numBytes > 0)
                return juce::Result::fail ("no data");

            struct stat existing {};
            // lstat looks at the name itself, so a symbolic link is seen as a link: it is neither
            // a folder nor a regular file in the checks below.
            const auto targetExists = ::lstat (target.getFullPathName().toRawUTF8(), &existing) == 0;

            if (targetExists && S_ISDIR (existing.st_mode))
                return juce::Result::fail ("a folder has the name");

            // The mode JUCE's FileOutputStream gives a new file; the umask applies.
            constexpr mode_t newFileMode = 0644;

            int handle = -1;

            // There are up to 8 tries, each with a new random name. Only a name clash or an
            // interrupted call leads to another try; any other error stops at once.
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
                // errno is read before the String assignment can change it.
                const auto error = errno;
                temporaryPath = {};
                return failure ("cannot create a temporary file", error);
            }

            // step holds the first failing step. The later steps run only while it is null, but
            // close always runs, so the handle is never left open.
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

                // The owner is changed only when it differs. If the full change is refused, the
                // group alone is tried, and (uid_t) -1 leaves the owner as it is.
                if (::fstat (handle, &own) == 0 && (own.st_uid != existing.st_uid || own.st_gid != existing.st_gid))
                    if (::fchown (handle, existing.st_uid, existing.st_gid) != 0)
                        (void) ::fchown (handle, (uid_t) -1, existing.st_gid);

                // The mask keeps the permission, setuid, setgid and sticky bits and drops the
                // file-type bits.
                if (::fchmod (handle, existing.st_mode & 07777) != 0)
                {
                    error = errno;
                    step = "cannot keep the permissions";
                }
            }

            // Syncing before the move means the data is on disk before the target's name points at
            // it.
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

            // On any failure the temporary file is removed and its path cleared, so neither the
            // caller nor the PendingFile destructor touches it again.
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
            // Because lstat is used, a symbolic link counts as existing even when it points
            // nowhere.
            return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0;
        }

        bool hasNoHardLinks (int error)
        {
            return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
        }
    }

    juce::Result write (const juce::File& target, const void* data, size_t numBytes, IfTargetExists ifExists)
    {
        // This early check avoids writing a temporary file for a name that is already taken;
        // moveIntoPlace checks again, because the name can be taken in between.
        if (ifExists == IfTargetExists::fail && existsAt (target))
            return juce::Result::fail ("the name is taken");

        juce::String temporaryPath;
        const auto prepared = prepareTemporary (target, data, numBytes, temporaryPath);

        if (prepared.failed())
            return prepared;

        // The order is prepare, move, then flush the folder. A failed move removes the temporary
        // file, so nothing is left behind.
        const auto moved = moveIntoPlace (temporaryPath.toRawUTF8(), target.getFullPathName().toRawUTF8(), ifExists);

        if (moved.failed())
        {
            ::unlink (temporaryPath.toRawUTF8());
            return moved;
        }

        flushFolder (target.getParentDirectory());
        return juce::Result::ok();
    }

    //==============================================================================
    PendingFile::PendingFile (const juce::File& targetFile, const juce::MemoryBlock& data)
        : target (targetFile)
    {
        // The constructor does not throw: a failure stays in status and leaves temporaryPath
        // empty.
        status = prepareTemporary (target, data.getData(), data.getSize(), temporaryPath);
    }

    PendingFile::~PendingFile()
    {
        // temporaryPath is non-empty only for a file that was prepared but never committed.
        if (temporaryPath.isNotEmpty())
            ::unlink (temporaryPath.toRawUTF8());
    }

    juce::Result PendingFile::commitAll (const std::vector<std::unique_ptr<PendingFile>>& files)
    {
        // Every file is checked before anything is renamed, so one bad entry changes nothing; an
        // empty vector commits nothing and returns ok.
        for (const auto& file : files)
            if (file == nullptr || file->status.failed() || file->temporaryPath.isEmpty())
                return juce::Result::fail ("not every file is ready");

        // A second name for each old file, so that it can come back.
        std::vector<juce::String> backups (files.size());
        // existed tells a rollback whether to restore the old file or delete the new one.
        std::vector<bool> existed (files.size(), false);

        const auto removeBackups = [&backups]
        {
            for (const auto& backup : backups)
                if (backup.isNotEmpty())
                    ::unlink (backup.toRawUTF8());
        };

        for (size_t i = 0; i < files.size(); ++i)
        {
            const auto& target = files[i]->target;
            existed[i] = existsAt (target);

            if (! existed[i])
                continue;

            const auto backup = makeTemporaryPath (target);

            // A hard link keeps the old contents reachable under the backup name after the rename
            // replaces the target.
            if (::link (target.getFullPathName().toRawUTF8(), backup.toRawUTF8()) == 0)
            {
                backups[i] = backup;
                continue;
            }

            const auto error = errno;

            // Without hard links the renames below are all there is; they
            // replace names in one folder and practically never fail.
            if (! hasNoHardLinks (error))
            {
                // Backups already made are removed before the failure is returned.
                removeBackups();
                return failure ("cannot keep the old file", error);
            }
        }

        for (size_t i = 0; i < files.size(); ++i)
        {
            const auto& file = *files[i];

            // Renames go in vector order. If file i fails, files 0 to i-1 are undone, files from i
            // onward are left alone, and their temporaries remain for their destructors.
            if (::rename (file.temporaryPath.toRawUTF8(), file.target.getFullPathName().toRawUTF8()) == 0)
                continue;

            const auto error = errno;

            for (size_t j = 0; j < i; ++j)
            {
                const auto targetPath = files[j]->target.getFullPathName();

                if (backups[j].isNotEmpty())
                {
                    // Once restored, the backup name no longer exists, so it is cleared to keep
                    // removeBackups from unlinking that path.
                    if (::rename (backups[j].toRawUTF8(), targetPath.toRawUTF8()) == 0)
                        backups[j] = {};
                }
                else if (! existed[j])
                {
                    ::unlink (targetPath.toRawUTF8());
                }
            }

            removeBackups();
            return failure ("cannot rename", error);
        }

        for (const auto& file : files)
        {
            // After the rename the temporary name no longer exists, so it is cleared and the
            // destructor unlinks nothing. A folder shared by several targets is flushed once for
            // each of them.
            file->temporaryPath = {};
            flushFolder (file->target.getParentDirectory());
        }

        // Once every new file is in place, the old contents held by the backups are dropped.
        removeBackups();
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

        // The whole source is read into memory first, then written with the same ifExists rule as
        // write.
        if (! source.loadFileAsData (data))
            return juce::Result::fail ("cannot read " + source.getFullPathName());

        return write (target, data, ifExists);
    }
}
