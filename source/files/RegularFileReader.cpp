#include "files/RegularFileReader.h"

#if ! JUCE_WINDOWS
 #include <cerrno>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace RegularFileReader
{
    Result read (const juce::File& file, juce::MemoryBlock& buffer, size_t& numBytes,
                 juce::int64 maxBytes, bool followSymlink)
    {
        numBytes = 0;

       #if JUCE_WINDOWS
        juce::ignoreUnused (followSymlink);

        if (! file.exists())
            return Result::missing;

        if (! file.existsAsFile() || file.getSize() > maxBytes || ! file.loadFileAsData (buffer)
             || (juce::int64) buffer.getSize() > maxBytes)
            return Result::unusable;

        numBytes = buffer.getSize();
        return Result::read;
       #else
        // O_NONBLOCK: a FIFO in the file's place is opened without waiting for a
        // writer, and then refused as no regular file.
        const auto handle = ::open (file.getFullPathName().toRawUTF8(),
                                    O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followSymlink ? 0 : O_NOFOLLOW));

        if (handle < 0)
            return errno == ENOENT ? Result::missing : Result::unusable;

        struct stat info {};
        auto ok = ::fstat (handle, &info) == 0 && S_ISREG (info.st_mode) && info.st_size <= maxBytes;
        const auto limit = (size_t) maxBytes + 1;

        // Straight into the buffer, which is made as large as the file at once
        // (and grows only for a file that grows while it is read, never much
        // past the limit).
        if (ok)
            buffer.ensureSize ((size_t) info.st_size + 1);

        while (ok)
        {
            if (numBytes == buffer.getSize())
                buffer.ensureSize (juce::jmin (buffer.getSize() * 2, limit));

            const auto numRead = ::read (handle, static_cast<char*> (buffer.getData()) + numBytes,
                                         buffer.getSize() - numBytes);

            if (numRead == 0)
                break;

            if (numRead < 0)
            {
                ok = (errno == EINTR);
                continue;
            }

            numBytes += (size_t) numRead;
            ok = (juce::int64) numBytes <= maxBytes;
        }

        ::close (handle);

        if (! ok)
        {
            numBytes = 0;
            return Result::unusable;
        }

        return Result::read;
       #endif
    }
}
