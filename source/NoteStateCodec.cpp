#include "NoteStateCodec.h"
#include "Utf8Text.h"

#include <string_view>
#include <unordered_set>

namespace
{
    const juce::Identifier rootType ("KivJotling");
    const juce::Identifier blocksType ("Blocks");
    const juce::Identifier blockType ("Block");
    const juce::Identifier modeProperty ("mode");
    const juce::Identifier pinCodeProperty ("pinCode");
    const juce::Identifier instanceIdProperty ("instanceId");
    const juce::Identifier sessionFolderProperty ("sessionFolder");
    const juce::Identifier noteProperty ("note");
    const juce::Identifier isImageProperty ("isImage");
    const juce::Identifier contentProperty ("content");

    //==============================================================================
    /** Walks JUCE's binary ValueTree form without building anything, checking that
        every count and size fits in the bytes that remain. juce::ValueTree::readFromStream
        trusts those numbers (a child count goes straight into a reservation, a binary
        size into an allocation), so a damaged chunk is checked here first.

        Reading names costs more than their bytes: every type and property name
        goes into JUCE's sorted global name pool, and every property is looked up
        among the tree's others. Many distinct names would take minutes to read,
        so their number is bounded too; a real state uses about ten.

        Every text must be well-formed UTF-8: juce::String counts a stray byte as a
        character but writes it back as the end of the text, so a damaged identity
        or note would not save as it loaded. */
    class ValueTreeDataChecker
    {
    public:
        ValueTreeDataChecker (const void* d, size_t n)
            : data (static_cast<const juce::uint8*> (d)), size (n) {}

        bool isWellFormed()
        {
            return readTree (0);
        }

    private:
        static constexpr int maxDepth = 64;
        static constexpr int maxPropertiesPerTree = 64;
        static constexpr size_t maxDistinctNames = 256;

        const juce::uint8* data;
        size_t size;
        size_t pos = 0;
        std::unordered_set<std::string_view> names;

        size_t remaining() const noexcept { return size - pos; }

        bool skip (size_t numBytes)
        {
            if (numBytes > remaining())
                return false;

            pos += numBytes;
            return true;
        }

        bool readByte (juce::uint8& result)
        {
            if (remaining() < 1)
                return false;

            result = data[pos++];
            return true;
        }

        // Mirrors InputStream::readCompressedInt, refusing what it would misread.
        bool readCompressedInt (int& result)
        {
            juce::uint8 sizeByte = 0;

            if (! readByte (sizeByte))
                return false;

            if (sizeByte == 0)
            {
                result = 0;
                return true;
            }

            const auto numBytes = (size_t) (sizeByte & 0x7f);

            if (numBytes > 4 || numBytes > remaining())
                return false;

            juce::uint32 value = 0;

            for (size_t i = 0; i < numBytes; ++i)
                value |= (juce::uint32) data[pos + i] << (8 * i);

            pos += numBytes;

            if ((sizeByte & 0x80) != 0 || value > (juce::uint32) std::numeric_limits<int>::max())
                return false;

            result = (int) value;
            return true;
        }

        // A zero-terminated string; returns its length without the terminator.
        bool readString (size_t& length)
        {
            for (auto i = pos; i < size; ++i)
            {
                if (data[i] == 0)
                {
                    length = i - pos;
                    pos = i + 1;
                    return true;
                }
            }

            return false;
        }

        // Well-formed UTF-8 up to the first zero byte (the end of the text for juce::String).
        static bool isWellFormedText (const juce::uint8* text, size_t length)
        {
            return Utf8Text::check (text, length) != Utf8Text::Check::malformed;
        }

        // A type or property name: well-formed, not empty, and one of a bounded set of names.
        bool readName()
        {
            const auto start = pos;
            size_t length = 0;

            if (! readString (length) || length == 0 || ! isWellFormedText (data + start, length))
                return false;

            names.emplace (reinterpret_cast<const char*> (data + start), length);
            return names.size() <= maxDistinctNames;
        }

        bool readCount (int& count, size_t minimumBytesEach)
        {
            return readCompressedInt (count)
                && (size_t) count <= remaining() / minimumBytesEach;
        }

        bool readVar (int depth)
        {
            if (depth > maxDepth)
                return false;

            int numBytes = 0;

            if (! readCompressedInt (numBytes))
                return false;

            if (numBytes == 0)
                return true;

            juce::uint8 marker = 0;

            if (! readByte (marker))
                return false;

            switch (marker)
            {
                case 1:  return skip (4);                                // int
                case 2:                                                  // true
                case 3:  return true;                                    // false
                case 4:                                                  // double
                case 6:  return skip (8);                                // int64
                case 5:                                                  // string
                {
                    const auto length = (size_t) numBytes - 1;
                    return length <= remaining() && isWellFormedText (data + pos, length) && skip (length);
                }
                case 8:  return skip ((size_t) numBytes - 1);            // binary
                case 7:                                                  // array
                {
                    int count = 0;

                    if (! readCount (count, 1))
                        return false;

                    for (int i = 0; i < count; ++i)
                        if (! readVar (depth + 1))
                            return false;

                    return true;
                }
                default: return skip ((size_t) numBytes - 1);
            }
        }

        bool readTree (int depth)
        {
            if (depth > maxDepth)
                return false;

            if (! readName())
                return false;

            int numProperties = 0;

            if (! readCount (numProperties, 3) || numProperties > maxPropertiesPerTree)
                return false;

            for (int i = 0; i < numProperties; ++i)
                if (! readName() || ! readVar (depth))
                    return false;

            int numChildren = 0;

            if (! readCount (numChildren, 4))
                return false;

            for (int i = 0; i < numChildren; ++i)
                if (! readTree (depth + 1))
                    return false;

            return true;
        }
    };
}

namespace NoteStateCodec
{
    void write (const NoteFields& note, juce::MemoryBlock& dest)
    {
        juce::ValueTree root (rootType);
        root.setProperty (modeProperty, (int) note.mode, nullptr);
        root.setProperty (pinCodeProperty, note.pinCode, nullptr);
        root.setProperty (instanceIdProperty, note.instanceId, nullptr);

        // A detected folder is found again on every load, so only a chosen one is kept.
        if (note.sessionFolderIsManual && note.sessionFolder != juce::File())
            root.setProperty (sessionFolderProperty, note.sessionFolder.getFullPathName(), nullptr);

        juce::ValueTree blocksTree (blocksType);

        for (const auto& block : note.blocks)
        {
            juce::ValueTree blockTree (blockType);
            blockTree.setProperty (isImageProperty, block.isImage ? 1 : 0, nullptr);
            blockTree.setProperty (contentProperty, block.content, nullptr);
            blocksTree.appendChild (blockTree, nullptr);
        }

        root.appendChild (blocksTree, nullptr);

        juce::MemoryOutputStream stream (dest, false);
        root.writeToStream (stream);
    }

    bool read (const void* data, int sizeInBytes, const juce::String& defaultPin, LoadedState& result)
    {
        if (data == nullptr || sizeInBytes <= 0)
            return false;

        if (! ValueTreeDataChecker (data, (size_t) sizeInBytes).isWellFormed())
            return false;

        juce::MemoryInputStream stream (data, (size_t) sizeInBytes, false);
        const auto root = juce::ValueTree::readFromStream (stream);

        if (! root.isValid() || ! root.hasType (rootType))
            return false;

        LoadedState loaded;
        loaded.mode = static_cast<JotlingMode> ((int) root.getProperty (modeProperty, 0));
        loaded.pinCode = root.getProperty (pinCodeProperty, defaultPin).toString();

        if (const auto storedId = root.getProperty (instanceIdProperty).toString(); storedId.length() == 8)
            loaded.instanceId = storedId;

        const auto storedFolder = root.getProperty (sessionFolderProperty).toString();

        if (storedFolder.isNotEmpty() && juce::File::isAbsolutePath (storedFolder)
            && juce::File (storedFolder).isDirectory())
            loaded.chosenFolder = juce::File (storedFolder);

        const auto blocksTree = root.getChildWithName (blocksType);

        if (blocksTree.isValid())
        {
            loaded.blocks.ensureStorageAllocated (blocksTree.getNumChildren());

            for (const auto& child : blocksTree)
                loaded.blocks.add ({ (int) child.getProperty (isImageProperty, 0) != 0,
                                     child.getProperty (contentProperty).toString() });
        }
        else if (root.hasProperty (noteProperty))
        {
            loaded.blocks.add ({ false, root.getProperty (noteProperty).toString() });
        }

        if (loaded.blocks.isEmpty())
            loaded.blocks.add ({ false, {} });

        result = std::move (loaded);
        return true;
    }
}
