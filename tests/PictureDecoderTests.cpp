/*
 * Checks the picture decoder against pictures that libpng and libjpeg encode in memory. Valid
 * pictures must decode to the same pixels as JUCE's own loader, and damaged, oversized or foreign
 * files must decode to nothing. Byte helpers walk PNG chunks and JPEG markers to cut files short,
 * flip bytes or forge sizes, and some of them recompute a chunk's CRC so that the damage gets past
 * the CRC check and reaches the decoder. makeHostileCases feeds both the direct decoder test and
 * the image folder test, and each decode runs in a child process, so a crash or a hang fails one
 * case only. PictureFileTest then checks the processor's loading and import paths on real files.
 */
#include "TestHelpers.h"
#include "ImageCipher.h"
#include "PictureDecoder.h"

#include <csetjmp>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <png.h>
#include <zlib.h>

// Gives the libjpeg declarations C linkage, so the calls link against the C library.
extern "C"
{
 #include <jpeglib.h>
}

#include <cstring>
#include <sys/stat.h>

namespace
{
    using Bytes = std::vector<juce::uint8>;

    Bytes toBytes (const juce::MemoryBlock& block)
    {
        const auto* data = static_cast<const juce::uint8*> (block.getData());
        return { data, data + block.getSize() };
    }

    juce::MemoryBlock toBlock (const Bytes& bytes)
    {
        return { bytes.data(), bytes.size() };
    }

    // A sample that changes from pixel to pixel, so that every byte of the
    // picture shows in the comparison.
    int sampleAt (int x, int y, int channel, int maxValue)
    {
        // The sample always lies in 0..maxValue; for example x = 3, y = 2, channel 0 and maxValue
        // 255 give (111 + 182 + 0 + 6) % 256 = 43. The x * y term keeps neighbouring rows from
        // repeating a shifted pattern.
        return (x * 37 + y * 91 + channel * 53 + x * y) % (maxValue + 1);
    }

    //==============================================================================
    /** Encodes a picture with libpng: any colour type, bit depth and interlacing. */
    Bytes writePng (int width, int height, int colourType, int bitDepth, bool interlaced, bool withTransparency)
    {
        Bytes out;
        auto png = png_create_write_struct (PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        auto info = png_create_info_struct (png);

        // Each block of bytes libpng produces is appended to out; no flush callback is needed for
        // a vector.
        png_set_write_fn (png, &out,
                          [] (png_structp p, png_bytep data, size_t length)
                          {
                              auto& target = *static_cast<Bytes*> (png_get_io_ptr (p));
                              target.insert (target.end(), data, data + length);
                          },
                          nullptr);

        png_set_IHDR (png, info, (png_uint_32) width, (png_uint_32) height, bitDepth, colourType,
                      interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                      PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);

        // 1 for 1-bit, 255 for 8-bit, 65535 for 16-bit samples; for a palette this also sets the
        // number of entries, so every sample value indexes an entry.
        const auto maxValue = (1 << bitDepth) - 1;
        std::vector<png_color> palette;
        std::vector<png_byte> paletteAlpha;

        if (colourType == PNG_COLOR_TYPE_PALETTE)
        {
            for (int i = 0; i <= maxValue; ++i)
            {
                // The byte casts wrap, so the colours keep varying across all 256 entries of an
                // 8-bit palette.
                palette.push_back ({ (png_byte) (i * 7), (png_byte) (255 - i * 3), (png_byte) (i * 13) });
                // The alphas also wrap; entry 0 is fully transparent, so the palette-with-alpha
                // case checks both transparency and the ARGB format.
                paletteAlpha.push_back ((png_byte) (i * 29));
            }

            png_set_PLTE (png, info, palette.data(), (int) palette.size());

            if (withTransparency)
                png_set_tRNS (png, info, paletteAlpha.data(), (int) paletteAlpha.size(), nullptr);
        }
        else if (withTransparency)
        {
            png_color_16 transparent {};
            // One value goes into every field: a grey picture treats that grey as transparent, and
            // an RGB picture only a pixel whose three channels all equal it. For 4-bit grey this
            // is (111 + 182 + 6) % 16 = 11.
            transparent.gray = transparent.red = transparent.green = transparent.blue = (png_uint_16) sampleAt (3, 2, 0, maxValue);
            png_set_tRNS (png, info, nullptr, 0, &transparent);
        }

        // The header must be written before the rows, and it fixes the channel count and row size
        // read just below.
        png_write_info (png, info);

        // 3 for RGB, 4 for RGB with alpha, 2 for grey with alpha and 1 for grey or palette.
        const auto channels = png_get_channels (png, info);
        const auto rowBytes = png_get_rowbytes (png, info);
        // Rows start at zero because depths below 8 bits OR their samples into shared bytes.
        std::vector<Bytes> rows ((size_t) height, Bytes (rowBytes, 0));

        for (int y = 0; y < height; ++y)
        {
            auto& row = rows[(size_t) y];

            for (int x = 0; x < width; ++x)
            {
                for (int c = 0; c < channels; ++c)
                {
                    const auto value = sampleAt (x, y, c, maxValue);
                    const auto sampleIndex = (size_t) (x * channels + c);

                    if (bitDepth == 16)
                    {
                        // PNG stores 16-bit samples big-endian.
                        row[sampleIndex * 2] = (juce::uint8) (value >> 8);
                        row[sampleIndex * 2 + 1] = (juce::uint8) value;
                    }
                    else if (bitDepth == 8)
                    {
                        row[sampleIndex] = (juce::uint8) value;
                    }
                    else
                    {
                        // The leftmost sample takes the high bits. For 2-bit samples at sample
                        // index 5, bit = 10, so it goes into byte 1 shifted left by 8 - 2 - 2 = 4.
                        const auto bit = sampleIndex * (size_t) bitDepth;
                        row[bit / 8] |= (juce::uint8) (value << (8 - bitDepth - (int) (bit % 8)));
                    }
                }
            }
        }

        std::vector<png_bytep> rowPointers;

        for (auto& row : rows)
            rowPointers.push_back (row.data());

        // png_write_image does the Adam7 passes itself, so the same full rows serve both
        // interlaced and plain files.
        png_write_image (png, rowPointers.data());
        png_write_end (png, nullptr);
        png_destroy_write_struct (&png, &info);
        return out;
    }

    /** Encodes a picture with libjpeg: grey or colour, baseline or progressive. */
    Bytes writeJpeg (int width, int height, int components, bool progressive)
    {
        jpeg_compress_struct compress {};
        jpeg_error_mgr errors {};
        compress.err = jpeg_std_error (&errors);
        jpeg_create_compress (&compress);

        unsigned char* buffer = nullptr;
        unsigned long size = 0;
        // With a null buffer, libjpeg allocates and grows one with malloc; after
        // jpeg_finish_compress the buffer and size hold the whole file, and the buffer is released
        // with std::free below.
        jpeg_mem_dest (&compress, &buffer, &size);

        compress.image_width = (JDIMENSION) width;
        compress.image_height = (JDIMENSION) height;
        compress.input_components = components;
        compress.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
        // jpeg_set_defaults reads in_color_space, so the colour space has to be set before this
        // call.
        jpeg_set_defaults (&compress);
        jpeg_set_quality (&compress, 90, TRUE);

        // Progression is switched on after the defaults, which it would otherwise be overwritten
        // by.
        if (progressive)
            jpeg_simple_progression (&compress);

        jpeg_start_compress (&compress, TRUE);
        Bytes row ((size_t) (width * components));

        // next_scanline advances with each written row and also serves as the y coordinate of the
        // samples.
        while (compress.next_scanline < compress.image_height)
        {
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < components; ++c)
                    row[(size_t) (x * components + c)] = (juce::uint8) sampleAt (x, (int) compress.next_scanline, c, 255);

            JSAMPROW rowPointer = row.data();
            jpeg_write_scanlines (&compress, &rowPointer, 1);
        }

        jpeg_finish_compress (&compress);
        jpeg_destroy_compress (&compress);

        Bytes out (buffer, buffer + size);
        std::free (buffer);
        return out;
    }

    // 64 x 48 baseline pictures; the image folder test expects exactly this size back.
    Bytes makeValidPng()
    {
        return writePng (64, 48, PNG_COLOR_TYPE_RGB, 8, false, false);
    }

    Bytes makeValidJpeg()
    {
        return writeJpeg (64, 48, 3, false);
    }

    //==============================================================================
    struct Chunk
    {
        // The data starts 8 bytes after this offset, and the CRC follows the data.
        size_t offset;  // of its length field
        juce::uint32 length;
        std::string type;
    };

    juce::uint32 readBigEndian (const Bytes& bytes, size_t offset)
    {
        return ((juce::uint32) bytes[offset] << 24) | ((juce::uint32) bytes[offset + 1] << 16)
             | ((juce::uint32) bytes[offset + 2] << 8) | (juce::uint32) bytes[offset + 3];
    }

    void writeBigEndian (Bytes& bytes, size_t offset, juce::uint32 value)
    {
        for (int i = 0; i < 4; ++i)
            bytes[offset + (size_t) i] = (juce::uint8) (value >> (24 - 8 * i));
    }

    std::vector<Chunk> chunksOf (const Bytes& png)
    {
        std::vector<Chunk> chunks;

        // The walk starts after the 8-byte signature and steps 12 bytes plus the data length per
        // chunk; a forged length that jumps past the end simply ends the walk.
        for (size_t offset = 8; offset + 12 <= png.size();)
        {
            const auto length = readBigEndian (png, offset);
            chunks.push_back ({ offset, length, std::string (png.begin() + (long) offset + 4, png.begin() + (long) offset + 8) });
            offset += 12 + length;
        }

        return chunks;
    }

    Chunk findChunk (const Bytes& png, const std::string& type)
    {
        for (const auto& chunk : chunksOf (png))
            if (chunk.type == type)
                return chunk;

        // The failure is recorded but does not stop the test, and the zeroed chunk lets the caller
        // go on.
        ADD_FAILURE() << "no " << type << " chunk";
        return {};
    }

    // Makes a chunk's CRC right again after its data was changed.
    void fixCrc (Bytes& png, const Chunk& chunk)
    {
        // PNG's CRC covers the type and the data, 4 + length bytes starting at the type, and
        // zlib's crc32 started from 0 is the same CRC.
        const auto crc = png_uint_32 (crc32 (0, png.data() + chunk.offset + 4, 4 + chunk.length));
        writeBigEndian (png, chunk.offset + 8 + chunk.length, crc);
    }

    Bytes withPngSize (Bytes png, juce::uint32 width, juce::uint32 height)
    {
        const auto header = findChunk (png, "IHDR");
        // Width and height are the first two fields of the header data; the CRC is fixed
        // afterwards so that the forged size passes the CRC check and is judged by the size bound.
        writeBigEndian (png, header.offset + 8, width);
        writeBigEndian (png, header.offset + 12, height);
        fixCrc (png, header);
        return png;
    }

    Bytes truncated (Bytes bytes, size_t length)
    {
        bytes.resize (length);
        return bytes;
    }

    Bytes withByteFlipped (Bytes bytes, size_t offset)
    {
        // XOR with a nonzero mask always changes the byte, so any byte a CRC covers breaks that
        // chunk's CRC.
        bytes[offset] ^= 0x5a;
        return bytes;
    }

    size_t findMarker (const Bytes& jpeg, juce::uint8 marker)
    {
        // Returns the first 0xff followed by the marker; the header markers searched for here come
        // before the entropy-coded data.
        for (size_t i = 0; i + 1 < jpeg.size(); ++i)
            if (jpeg[i] == 0xff && jpeg[i + 1] == marker)
                return i;

        ADD_FAILURE() << "no marker " << (int) marker;
        return 0;
    }

    Bytes withJpegSize (Bytes jpeg, int width, int height)
    {
        const auto frame = findMarker (jpeg, 0xc0);
        // In a baseline frame header, after the marker, two length bytes and one precision byte,
        // height and width follow as big-endian 16-bit values at +5 and +7.
        jpeg[frame + 5] = (juce::uint8) (height >> 8);
        jpeg[frame + 6] = (juce::uint8) height;
        jpeg[frame + 7] = (juce::uint8) (width >> 8);
        jpeg[frame + 8] = (juce::uint8) width;
        return jpeg;
    }

    Bytes text (const char* s)
    {
        return { s, s + std::strlen (s) };
    }

    // A 1x1 GIF: JUCE reads GIF, the decoder does not.
    Bytes makeGif()
    {
        return { 'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xff, 0xff, 0xff, 0, 0, 0,
                 ',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 'D', 1, 0, ';' };
    }

    std::string describe (const juce::Image& image)
    {
        // A plain string, so that the result can travel back from a child process and be compared
        // there.
        return image.isNull() ? "null" : "picture " + std::to_string (image.getWidth()) + "x" + std::to_string (image.getHeight());
    }

    ::testing::AssertionResult hasSamePixels (const juce::Image& actual, const juce::Image& expected)
    {
        // Rows are compared only over width times pixel stride, so padding at the end of a line
        // never counts as a difference.
        if (actual.getFormat() != expected.getFormat() || actual.getBounds() != expected.getBounds())
            return ::testing::AssertionFailure() << "format or size differ";

        const juce::Image::BitmapData a (actual, juce::Image::BitmapData::readOnly);
        const juce::Image::BitmapData b (expected, juce::Image::BitmapData::readOnly);

        for (int y = 0; y < actual.getHeight(); ++y)
            if (std::memcmp (a.getLinePointer (y), b.getLinePointer (y), (size_t) (actual.getWidth() * a.pixelStride)) != 0)
                return ::testing::AssertionFailure() << "row " << y << " differs";

        return ::testing::AssertionSuccess();
    }

    juce::Image decodeWithJuce (const Bytes& bytes)
    {
        // The stream reads the vector's bytes in place, without a copy; JUCE picks the format from
        // the content.
        juce::MemoryInputStream stream (bytes.data(), bytes.size(), false);
        return juce::ImageFileFormat::loadFrom (stream);
    }

    //==============================================================================
    /** A damaged or hostile picture, what its header check says, and that it
        decodes to nothing. */
    struct HostileCase
    {
        std::string name;
        Bytes bytes;
        // What readHeader's isAcceptable must say: some of these files pass the header check and
        // must still decode to nothing.
        bool headerAcceptable;
    };

    std::vector<HostileCase> makeHostileCases()
    {
        const auto png = makeValidPng();
        const auto idat = findChunk (png, "IDAT");
        const auto iend = findChunk (png, "IEND");
        const auto ihdr = findChunk (png, "IHDR");

        const auto jpeg = makeValidJpeg();
        const auto scanStart = findMarker (jpeg, 0xda);
        // The scan header's length field counts itself, so the entropy-coded data starts 2 +
        // length bytes after the marker.
        const auto scanData = scanStart + 2 + (size_t) ((jpeg[scanStart + 2] << 8) | jpeg[scanStart + 3]);

        // Keeps the signature and adds 2000 bytes of wrapping arithmetic noise.
        auto pngGarbage = truncated (png, 8);

        for (int i = 0; i < 2000; ++i)
            pngGarbage.push_back ((juce::uint8) (i * 131 + 7));

        auto pngDataGarbage = png;

        for (size_t i = idat.offset + 8; i < idat.offset + 8 + idat.length; ++i)
            pngDataGarbage[i] = (juce::uint8) (i * 61 + 3);

        // With its CRC recomputed, the garbage reaches the inflater instead of failing the CRC
        // check.
        fixCrc (pngDataGarbage, idat);

        auto idatHuge = png;
        // Just under 2^31, a length PNG allows, while the file holds far less data.
        writeBigEndian (idatHuge, idat.offset, 0x7fffff00);

        auto idatOverflow = png;
        // Above 2^31 - 1, the largest chunk length PNG allows, so even the header check fails.
        writeBigEndian (idatOverflow, idat.offset, 0xfffffff0);

        auto ihdrShort = png;
        // The PNG header's data is 13 bytes long, so a length of 12 misaligns everything after it.
        writeBigEndian (ihdrShort, ihdr.offset, 12);

        auto jpegGarbage = truncated (jpeg, 3);

        for (int i = 0; i < 2000; ++i)
            jpegGarbage.push_back ((juce::uint8) (i * 131 + 7));

        auto jpegEarlyEnd = jpeg;
        // An end-of-image marker planted 40 bytes into the scan data.
        jpegEarlyEnd[scanData + 40] = 0xff;
        jpegEarlyEnd[scanData + 41] = 0xd9;

        auto jpegBadScan = jpeg;

        // The bound i + 2 < size keeps the file's last two bytes, its end marker, intact.
        for (size_t i = scanData + 20; i < scanData + 200 && i + 2 < jpeg.size(); ++i)
            jpegBadScan[i] = 0xff;

        // The header is acceptable only while the signature and the size fields are intact and
        // within the bound; for example, 64 x 49 passes the header check, but its data holds only
        // 48 rows, so the decode must still give nothing.
        return {
            { "PNG cut inside the signature", truncated (png, 4), false },
            { "PNG cut after the signature", truncated (png, 8), false },
            { "PNG cut inside the header chunk", truncated (png, 20), false },
            { "PNG cut after the header chunk", truncated (png, idat.offset), false },
            { "PNG cut after the image data's chunk header", truncated (png, idat.offset + 8), true },
            { "PNG cut in the middle of its image data", truncated (png, idat.offset + 8 + idat.length / 2), true },
            { "PNG cut at half its size", truncated (png, png.size() / 2), true },
            { "PNG cut before its end chunk", truncated (png, iend.offset), true },
            { "PNG cut inside its end chunk", truncated (png, png.size() - 1), true },
            { "PNG with a bad CRC on its image data", withByteFlipped (png, idat.offset + 8 + idat.length / 2), true },
            { "PNG with a bad CRC on its header", withByteFlipped (png, ihdr.offset + 10), false },
            { "PNG with garbage image data under a right CRC", pngDataGarbage, true },
            { "PNG whose image data chunk claims 2 GB", idatHuge, true },
            { "PNG whose image data chunk length is out of range", idatOverflow, false },
            { "PNG whose header chunk is one byte short", ihdrShort, false },
            { "PNG of garbage after the signature", pngGarbage, false },
            { "PNG declaring 30000 x 30000", withPngSize (png, 30000, 30000), false },
            { "PNG declaring 10001 x 10", withPngSize (png, 10001, 10), false },
            { "PNG declaring 8000 x 6000 (48 megapixels)", withPngSize (png, 8000, 6000), false },
            { "PNG declaring 0 x 48", withPngSize (png, 0, 48), false },
            { "interlaced PNG declaring 4000 x 4000", withPngSize (writePng (8, 8, PNG_COLOR_TYPE_RGB, 8, true, false), 4000, 4000), false },
            { "PNG declaring 64 x 49 for 48 rows", withPngSize (png, 64, 49), true },
            { "JPEG cut after its start marker", truncated (jpeg, 2), false },
            { "JPEG cut inside its tables", truncated (jpeg, scanStart / 2), false },
            { "JPEG cut right after its scan header", truncated (jpeg, scanData), true },
            { "JPEG cut in the middle of its scan", truncated (jpeg, (scanData + jpeg.size()) / 2), true },
            { "JPEG without its end marker", truncated (jpeg, jpeg.size() - 2), true },
            { "JPEG with an end marker inside its scan", jpegEarlyEnd, true },
            { "JPEG with a run of 0xff inside its scan", jpegBadScan, true },
            { "JPEG of garbage after its start marker", jpegGarbage, false },
            { "JPEG declaring 30000 x 30000", withJpegSize (jpeg, 30000, 30000), false },
            { "JPEG declaring 9000 x 9000 (81 megapixels)", withJpegSize (jpeg, 9000, 9000), false },
            { "JPEG declaring 6000 x 5000 (30 megapixels)", withJpegSize (jpeg, 6000, 5000), false },
            { "JPEG declaring 64 x 0", withJpegSize (jpeg, 64, 0), false },
            { "a shell script named .png", text ("#!/bin/sh\necho hello\n"), false },
            { "0 bytes", {}, false },
            { "a GIF", makeGif(), false },
        };
    }
}

//==============================================================================
TEST (PictureDecoder, ValidPicturesGiveTheSamePixelsAsJuce)
{
    struct Case
    {
        const char* name;
        Bytes bytes;
        // JUCE gives ARGB whenever there is an alpha channel or a tRNS entry, and RGB otherwise,
        // including plain grey and palette pictures.
        juce::Image::PixelFormat format;
    };

    const Case cases[] = {
        { "PNG RGB 8 bit", writePng (37, 23, PNG_COLOR_TYPE_RGB, 8, false, false), juce::Image::RGB },
        { "PNG RGBA 8 bit", writePng (37, 23, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false), juce::Image::ARGB },
        { "PNG RGBA 16 bit, interlaced", writePng (37, 23, PNG_COLOR_TYPE_RGB_ALPHA, 16, true, false), juce::Image::ARGB },
        { "PNG RGB 16 bit", writePng (37, 23, PNG_COLOR_TYPE_RGB, 16, false, false), juce::Image::RGB },
        { "PNG RGB 8 bit, interlaced", writePng (37, 23, PNG_COLOR_TYPE_RGB, 8, true, false), juce::Image::RGB },
        { "PNG RGB with a transparent colour", writePng (37, 23, PNG_COLOR_TYPE_RGB, 8, false, true), juce::Image::ARGB },
        { "PNG grey 8 bit", writePng (37, 23, PNG_COLOR_TYPE_GRAY, 8, false, false), juce::Image::RGB },
        { "PNG grey 1 bit", writePng (37, 23, PNG_COLOR_TYPE_GRAY, 1, false, false), juce::Image::RGB },
        { "PNG grey 4 bit with a transparent grey", writePng (37, 23, PNG_COLOR_TYPE_GRAY, 4, false, true), juce::Image::ARGB },
        { "PNG grey and alpha 8 bit", writePng (37, 23, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false), juce::Image::ARGB },
        { "PNG palette 8 bit", writePng (37, 23, PNG_COLOR_TYPE_PALETTE, 8, false, false), juce::Image::RGB },
        { "PNG palette 2 bit with alpha", writePng (37, 23, PNG_COLOR_TYPE_PALETTE, 2, true, true), juce::Image::ARGB },
        { "PNG written by JUCE", toBytes (TestHelpers::encodeImage (*std::make_unique<juce::PNGImageFormat>(), juce::Colours::orange, 9, 7)), juce::Image::RGB },
        { "JPEG colour", writeJpeg (37, 23, 3, false), juce::Image::RGB },
        { "JPEG colour, progressive", writeJpeg (37, 23, 3, true), juce::Image::RGB },
        { "JPEG grey", writeJpeg (37, 23, 1, false), juce::Image::RGB },
        { "JPEG written by JUCE", toBytes (TestHelpers::encodeImage (*std::make_unique<juce::JPEGImageFormat>(), juce::Colours::blue, 8, 6)), juce::Image::RGB },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        const auto header = PictureDecoder::readHeader (c.bytes.data(), c.bytes.size());
        const auto decoded = PictureDecoder::decode (c.bytes.data(), c.bytes.size());
        const auto reference = decodeWithJuce (c.bytes);

        // An assertion here ends the whole test at the first bad case; SCOPED_TRACE names that
        // case in the failure.
        ASSERT_TRUE (reference.isValid());
        ASSERT_TRUE (decoded.isValid());
        EXPECT_TRUE (header.isAcceptable());
        EXPECT_EQ (header.width, reference.getWidth());
        EXPECT_EQ (header.height, reference.getHeight());
        EXPECT_EQ (decoded.getFormat(), c.format);
        // Byte-for-byte the same pixels as JUCE's own decoding.
        EXPECT_TRUE (hasSamePixels (decoded, reference));
    }
}

TEST (PictureDecoder, TheBoundTakesPhotosAndScreenshotsButNoMore)
{
    // From these cases: each side may be at most 10000, and the area is limited too. 10000 x 2500
    // (25 megapixels) and 6048 x 4024 (24.3 megapixels) pass, while 7680 x 4320 (33.2 megapixels)
    // does not. For interlaced or progressive pictures the limit is lower: 12.2 megapixels pass,
    // 24.3 do not.
    EXPECT_TRUE (PictureDecoder::isWithinBound (1, 1));
    EXPECT_TRUE (PictureDecoder::isWithinBound (6048, 4024)) << "a 24 megapixel photo";
    EXPECT_TRUE (PictureDecoder::isWithinBound (5120, 2880)) << "a 5K screenshot";
    EXPECT_TRUE (PictureDecoder::isWithinBound (10000, 2500)) << "a panorama";
    EXPECT_TRUE (PictureDecoder::isWithinBound (4032, 3024, true)) << "a 12 megapixel progressive JPEG";
    EXPECT_TRUE (PictureDecoder::isWithinBound (1, 10000));

    EXPECT_FALSE (PictureDecoder::isWithinBound (10001, 1));
    EXPECT_FALSE (PictureDecoder::isWithinBound (1, 10001));
    EXPECT_FALSE (PictureDecoder::isWithinBound (7680, 4320)) << "an 8K screenshot";
    EXPECT_FALSE (PictureDecoder::isWithinBound (6048, 4024, true)) << "24 megapixels, interlaced";
    EXPECT_FALSE (PictureDecoder::isWithinBound (0, 10));
    EXPECT_FALSE (PictureDecoder::isWithinBound (10, -1));
}

// Every case runs in a child process: a crash or a hang in the decoder fails
// the case instead of the test program.
TEST (PictureDecoder, DamagedAndHostilePicturesGiveNothingAndNeverCrash)
{
    for (const auto& c : makeHostileCases())
    {
        SCOPED_TRACE (c.name);

        // The header check runs in this process; only the decode, which could crash or hang, goes
        // to the child.
        const auto header = PictureDecoder::readHeader (c.bytes.data(), c.bytes.size());
        EXPECT_EQ (header.isAcceptable(), c.headerAcceptable);

        // The string the lambda returns comes back as outcome.output.
        const auto outcome = TestHelpers::runInChild ([&c]
        {
            return describe (PictureDecoder::decode (c.bytes.data(), c.bytes.size()));
        });

        EXPECT_FALSE (outcome.hung);
        EXPECT_EQ (outcome.signal, 0) << strsignal (outcome.signal);
        ASSERT_TRUE (outcome.exitedNormally);
        EXPECT_EQ (outcome.output, "null");
    }
}

//==============================================================================
namespace
{
    class PictureFileTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // The session folder and the outside folder are siblings, so a file in outside lies
            // beyond the session's reach.
            session = temp.folder.getChildFile ("session");
            outside = temp.folder.getChildFile ("outside");
            pics = session.getChildFile ("Jotling Pic");
            pics.createDirectory();
            outside.createDirectory();

            processor.sessionFolder = session;
            processor.pinCode = "8695";
            processor.mode = JotlingMode::Local;
            // Private pictures can be read only when unlocked; TearDown clears the static flag
            // again.
            KivJotlingAudioProcessor::privateUnlockedThisSession = true;
        }

        void TearDown() override
        {
            KivJotlingAudioProcessor::privateUnlockedThisSession = false;
        }

        static void write (const juce::File& file, const Bytes& bytes)
        {
            // appendData adds to an existing file, so the file is removed and created again; the
            // result holds exactly these bytes.
            file.deleteFile();
            ASSERT_TRUE (file.create().wasOk());
            ASSERT_TRUE (file.appendData (bytes.data(), bytes.size()));
        }

        TestHelpers::ScopedTempFolder temp;
        juce::File session, outside, pics;
        KivJotlingAudioProcessor processor;
    };
}

TEST_F (PictureFileTest, DamagedPicturesInTheImageFolderShowThePlaceholder)
{
    auto index = 0;

    for (const auto& c : makeHostileCases())
    {
        SCOPED_TRACE (c.name);

        // One name per case, so no case reads another case's file.
        const auto name = "hostile" + juce::String (index++);
        write (pics.getChildFile (name + ".png"), c.bytes);

        // The encrypted copy uses the same PIN the processor holds.
        const auto encrypted = aesEncrypt (toBlock (c.bytes), processor.pinCode);
        write (pics.getChildFile (name + ".enc"), toBytes (encrypted));

        const auto outcome = TestHelpers::runInChild ([&]
        {
            // Both the plain form and the encrypted form are decoded in one child, their results
            // joined with ", ".
            return describe (processor.loadImageFromPath ("Jotling Pic/" + name + ".png")) + ", "
                 + describe (processor.loadImageFromPath ("Jotling Pic/" + name + ".enc"));
        });

        EXPECT_FALSE (outcome.hung);
        EXPECT_EQ (outcome.signal, 0) << strsignal (outcome.signal);
        EXPECT_EQ (outcome.output, "null, null");
    }

    // The same folder still shows an intact picture, plain and encrypted.
    write (pics.getChildFile ("good.png"), makeValidPng());
    // The encrypted file holds a JPEG under an .enc name, and it still loads as 64 x 48.
    write (pics.getChildFile ("good.enc"), toBytes (aesEncrypt (toBlock (makeValidJpeg()), processor.pinCode)));
    EXPECT_EQ (describe (processor.loadImageFromPath ("Jotling Pic/good.png")), "picture 64x48");
    EXPECT_EQ (describe (processor.loadImageFromPath ("Jotling Pic/good.enc")), "picture 64x48");
}

TEST_F (PictureFileTest, OnlyRegularFilesOfTheImageFolderAreRead)
{
    // A picture outside the session folder, reachable through a symlink.
    const auto elsewhere = outside.getChildFile ("photo.png");
    write (elsewhere, makeValidPng());
    // Creates the link at link.png in the image folder, pointing to the photo outside the session.
    ASSERT_TRUE (elsewhere.createSymbolicLink (pics.getChildFile ("link.png"), true));

    // Opening a FIFO for reading waits for a writer, so a loader that opened it without care would
    // hang here; the child process turns such a hang into a failure.
    ASSERT_EQ (mkfifo (pics.getChildFile ("fifo.png").getFullPathName().toRawUTF8(), 0600), 0);

    const auto outcome = TestHelpers::runInChild ([&]
    {
        return describe (processor.loadImageFromPath ("Jotling Pic/link.png")) + ", "
             + describe (processor.loadImageFromPath ("Jotling Pic/fifo.png"));
    }, 10000);

    EXPECT_FALSE (outcome.hung) << "a FIFO must not block the loader";
    EXPECT_EQ (outcome.output, "null, null");
}

TEST_F (PictureFileTest, OnlyIntactPicturesWithinTheBoundAreImported)
{
    struct Case
    {
        std::string name;
        Bytes bytes;
        bool imported;
    };

    const auto png = makeValidPng();
    const auto idat = findChunk (png, "IDAT");

    // A PNG with an intact header and damaged data is still imported, while a header that is
    // damaged or oversized is refused.
    const std::vector<Case> cases {
        { "a PNG", png, true },
        { "a JPEG", makeValidJpeg(), true },
        { "a PNG with intact header and damaged data", truncated (png, idat.offset + 8 + idat.length / 2), true },
        { "a shell script", text ("#!/bin/sh\nrm -rf \"$HOME\"\n"), false },
        { "0 bytes", {}, false },
        { "a PNG declaring 30000 x 30000", withPngSize (png, 30000, 30000), false },
        { "a JPEG declaring 30000 x 30000", withJpegSize (makeValidJpeg(), 30000, 30000), false },
        { "a PNG cut inside its header", truncated (png, 20), false },
        { "a GIF", makeGif(), false },
    };

    for (auto mode : { JotlingMode::Shared, JotlingMode::Private })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name + (mode == JotlingMode::Private ? " (private)" : " (shared)"));
            // The image folder is removed before each case, so a refused import can be checked to
            // create nothing at all, and each accepted import takes the name x unchanged.
            pics.deleteRecursively();
            processor.mode = mode;

            const auto source = outside.getChildFile ("x.png");
            write (source, c.bytes);

            const auto path = processor.importImageFile (source);

            if (c.imported)
            {
                // In the private mode (unlocked in SetUp), the copy is stored encrypted under
                // .enc.
                EXPECT_EQ (path, mode == JotlingMode::Private ? "Jotling Pic/x.enc" : "Jotling Pic/x.png");
                EXPECT_EQ (TestHelpers::fileNamesIn (pics).size(), 1);
            }
            else
            {
                EXPECT_EQ (path, juce::String());
                EXPECT_FALSE (pics.exists()) << "nothing is written, not even the image folder";
            }
        }
    }

    // A FIFO dropped as a picture is neither waited for nor stored.
    pics.deleteRecursively();
    const auto fifo = outside.getChildFile ("pipe.png");
    ASSERT_EQ (mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    // A refused import returns an empty string, and that comes back as empty output.
    const auto outcome = TestHelpers::runInChild ([&] { return processor.importImageFile (fifo).toStdString(); }, 10000);
    EXPECT_FALSE (outcome.hung);
    EXPECT_EQ (outcome.output, "");
    EXPECT_FALSE (pics.exists());
}
