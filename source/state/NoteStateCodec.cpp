#include "state/NoteStateCodec.h"
#include "state/Utf8Text.h"

#include <cmath>
#include <limits>
#include <optional>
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

    //==============================================================================
    /** Builds the tree from bytes that ValueTreeDataChecker has passed, as
        juce::ValueTree::readFromStream would, with one difference: a property
        that a tree holds twice takes the later value without comparing it to the
        earlier one (JUCE's comparison of two empty binary values passes a null
        pointer to memcmp). */
    juce::ValueTree readCheckedTree (juce::InputStream& input)
    {
        juce::ValueTree tree (input.readString());
        const auto numProperties = input.readCompressedInt();

        for (int i = 0; i < numProperties; ++i)
        {
            const juce::Identifier name (input.readString());
            auto value = juce::var::readFromStream (input);

            tree.removeProperty (name, nullptr);
            tree.setProperty (name, std::move (value), nullptr);
        }

        const auto numChildren = input.readCompressedInt();

        for (int i = 0; i < numChildren; ++i)
            tree.appendChild (readCheckedTree (input), nullptr);

        return tree;
    }

    //==============================================================================
    /** A stored number as an int; nothing for a NaN, an infinity or a number
        outside the int range, which juce::var would convert with undefined
        behaviour. */
    std::optional<int> toIntInRange (double value)
    {
        if (! std::isfinite (value)
            || value <= (double) std::numeric_limits<int>::min() - 1.0
            || value >= (double) std::numeric_limits<int>::max() + 1.0)
            return std::nullopt;

        return (int) value;    // towards zero, as juce::var converts
    }

    std::optional<int> toIntInRange (juce::int64 value)
    {
        if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
            return std::nullopt;

        return (int) value;
    }

    /** Numeric text read as juce::String::getIntValue reads it (white space, an
        optional minus, then digits; no digits give 0), but nothing when the
        number is outside the int range, where JUCE's parsing overflows. */
    std::optional<int> parseInt (const juce::String& text)
    {
        auto p = text.getCharPointer().findEndOfWhitespace();
        const auto isNegative = *p == '-';

        if (isNegative)
            ++p;

        juce::int64 magnitude = 0;

        for (auto c = p.getAndAdvance(); c >= '0' && c <= '9'; c = p.getAndAdvance())
        {
            magnitude = magnitude * 10 + (c - '0');

            if (magnitude > (juce::int64) std::numeric_limits<int>::max() + 1)
                return std::nullopt;
        }

        return toIntInRange (isNegative ? -magnitude : magnitude);
    }

    /** A property converted to an int as juce::var converts it; nothing when it
        is missing or a number that no int holds. */
    std::optional<int> getInt (const juce::ValueTree& tree, const juce::Identifier& name)
    {
        const auto* value = tree.getPropertyPointer (name);

        if (value == nullptr)
            return std::nullopt;

        if (value->isDouble())
            return toIntInRange ((double) *value);

        if (value->isInt64())
            return toIntInRange ((juce::int64) *value);

        if (value->isString())
            return parseInt (value->toString());

        return (int) *value;
    }

    /** A property converted to text as juce::var converts it; nothing when it is
        missing or a number that no int holds (juce::var writes a NaN as text
        through an undefined conversion to int). */
    std::optional<juce::String> getText (const juce::ValueTree& tree, const juce::Identifier& name)
    {
        const auto* value = tree.getPropertyPointer (name);

        if (value == nullptr)
            return std::nullopt;

        if ((value->isDouble() && ! toIntInRange ((double) *value).has_value())
            || (value->isInt64() && ! toIntInRange ((juce::int64) *value).has_value()))
            return std::nullopt;

        return value->toString();
    }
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
        const auto root = readCheckedTree (stream);

        if (! root.isValid() || ! root.hasType (rootType))
            return false;

        // A value that is missing, or a number that no int holds, takes the
        // field's default.
        LoadedState loaded;
        loaded.mode = static_cast<JotlingMode> (getInt (root, modeProperty).value_or (0));
        loaded.pinCode = getText (root, pinCodeProperty).value_or (defaultPin);

        if (const auto storedId = getText (root, instanceIdProperty).value_or (juce::String()); storedId.length() == 8)
            loaded.instanceId = storedId;

        const auto storedFolder = getText (root, sessionFolderProperty).value_or (juce::String());

        if (storedFolder.isNotEmpty() && juce::File::isAbsolutePath (storedFolder)
            && juce::File (storedFolder).isDirectory())
            loaded.chosenFolder = juce::File (storedFolder);

        const auto blocksTree = root.getChildWithName (blocksType);

        if (blocksTree.isValid())
        {
            loaded.blocks.ensureStorageAllocated (blocksTree.getNumChildren());

            for (const auto& child : blocksTree)
                loaded.blocks.add ({ getInt (child, isImageProperty).value_or (0) != 0,
                                     getText (child, contentProperty).value_or (juce::String()) });
        }
        else if (const auto note = getText (root, noteProperty))
        {
            loaded.blocks.add ({ false, *note });
        }

        if (loaded.blocks.isEmpty())
            loaded.blocks.add ({ false, {} });

        result = std::move (loaded);
        return true;
    }
}
