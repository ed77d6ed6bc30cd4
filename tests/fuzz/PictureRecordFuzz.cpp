// The picture record ("Jotling Pic/.jotling_picture_record.txt") is read by
// every process and session that shares an image folder, and may be damaged or
// edited by hand. The fuzzer's bytes are the record file, read from a real
// image folder. For any file, the read must not crash, and:
// - a record that was read writes and reads back as the same record, and is
//   written the same way again;
// - no picture that a well-formed "note" line of the file names is left known
//   to the record but used by no note: the clean-up would remove it.

#include "FuzzHelpers.h"
#include "pictures/ImageUseRecord.h"

#include <string>
#include <vector>

namespace
{
    using Bytes = std::string;

    juce::File testFolder;

    juce::File getImageFolder()
    {
        return testFolder.getChildFile ("Jotling Pic");
    }

    void removeTestFolder()
    {
        testFolder.deleteRecursively();
    }

    /** An empty image folder, holding only the record with these bytes. */
    void putRecord (const void* data, size_t size)
    {
        const auto folder = getImageFolder();

        for (const auto& child : folder.findChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, false, "*"))
            child.deleteRecursively();

        for (const auto& child : folder.findChildFiles (juce::File::findFilesAndDirectories, false, ".*"))
            child.deleteRecursively();

        KIVJOTLING_FUZZ_CHECK (folder.getChildFile (ImageUseRecord::fileName).replaceWithData (data, size),
                               "the record file cannot be written");
    }

    std::vector<Bytes> split (const Bytes& text, const char* separators)
    {
        std::vector<Bytes> parts;
        size_t start = 0;

        for (;;)
        {
            const auto end = text.find_first_of (separators, start);
            parts.push_back (text.substr (start, end == Bytes::npos ? Bytes::npos : end - start));

            if (end == Bytes::npos)
                return parts;

            start = end + 1;
        }
    }

    /** A field of the file as a text, when it is plain: well-formed UTF-8 without
        a zero byte or an escape. */
    bool readPlainField (const Bytes& field, juce::String& result)
    {
        if (field.empty() || field.find ('%') != Bytes::npos || field.find ('\0') != Bytes::npos
            || Utf8Text::check (reinterpret_cast<const juce::uint8*> (field.data()), field.size()) != Utf8Text::Check::wellFormed)
            return false;

        result = juce::String::fromUTF8 (field.data(), (int) field.size());
        return true;
    }

    /** Checks that every picture that a plain "note" line of the file names is
        used by a note of the record, when the record knows it. */
    void checkNotesKeepTheirPictures (const Bytes& file, const ImageUseRecord::Record& record)
    {
        for (const auto& line : split (file, "\r\n"))
        {
            const auto fields = split (line, "\t");
            juce::String identity;

            if (fields.size() < 3 || fields[0] != "note" || ! readPlainField (fields[1], identity))
                continue;

            for (size_t i = 2; i < fields.size(); ++i)
            {
                juce::String name;

                if (readPlainField (fields[i], name) && record.isKnown (name))
                    KIVJOTLING_FUZZ_CHECK (record.isUsedByNote (name),
                                           "a picture that a note line names is known but used by no note");
            }
        }
    }
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    testFolder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getNonexistentChildFile ("kivjotling-record-fuzz", "", false);

    KIVJOTLING_FUZZ_CHECK (getImageFolder().createDirectory().wasOk(), "no image folder can be made");
    std::atexit (removeTestFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    putRecord (data, size);

    ImageUseRecord::Record record;

    if (! ImageUseRecord::read (getImageFolder(), record))
        return 0;

    checkNotesKeepTheirPictures (Bytes (reinterpret_cast<const char*> (data), size), record);

    const auto text = ImageUseRecord::toText (record);
    putRecord (text.toRawUTF8(), text.getNumBytesAsUTF8());

    ImageUseRecord::Record again;
    KIVJOTLING_FUZZ_CHECK (ImageUseRecord::read (getImageFolder(), again), "a written record cannot be read");
    KIVJOTLING_FUZZ_CHECK (again == record, "a record, written and read, is a different record");
    KIVJOTLING_FUZZ_CHECK (ImageUseRecord::toText (again) == text, "a record is written differently the second time");
    return 0;
}
