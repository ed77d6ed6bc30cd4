/*
 * Tests the picture decoder, and the processor's image loading and import, against pictures built
 * on the fly with libpng, libjpeg and giflib, plus hand-made and deliberately damaged byte
 * sequences. Helpers in the anonymous namespaces encode pictures from a fixed sample pattern, find
 * PNG chunks, JPEG markers and GIF records by offset, and rewrite sizes, lengths and CRCs to make
 * hostile variants. Valid pictures are compared pixel for pixel with JUCE's own loader. Hostile
 * ones are decoded in a child process through TestHelpers::runInChild, some with the child's
 * address space capped by limitMemory. The fixture tests then call loadImageFromPath and
 * importImageFile on files in a temporary session folder, plain and encrypted with aesEncrypt.
 */
#include "TestHelpers.h"
#include "pictures/ImageCipher.h"
#include "pictures/PictureDecoder.h"

#include <csetjmp>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <png.h>
#include <zlib.h>

// jpeglib.h is wrapped so that its functions get C linkage when this C++ file includes it.
extern "C"
{
 #include <jpeglib.h>
}

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>

namespace
{
    using Bytes = std::vector<juce::uint8>;

    // Copies the block's bytes into a new vector; an empty block gives an empty vector.
    Bytes toBytes (const juce::MemoryBlock& block)
    {
        const auto* data = static_cast<const juce::uint8*> (block.getData());
        return { data, data + block.getSize() };
    }

    // Builds a MemoryBlock from the vector's data pointer and size, for aesEncrypt, which takes a
    // block.
    juce::MemoryBlock toBlock (const Bytes& bytes)
    {
        return { bytes.data(), bytes.size() };
    }

    // A sample that changes from pixel to pixel, so that every byte of the
    // picture shows in the comparison.
    int sampleAt (int x, int y, int channel, int maxValue)
    {
        // Example: x 1, y 2, channel 0 and maxValue 255 give 37 + 182 + 0 + 2 = 221. With maxValue
        // 1 (a 1-bit picture) the same point gives 221 % 2 = 1. The x * y term keeps rows from
        // being shifted copies of each other. For the non-negative inputs used here the result
        // lies in 0..maxValue.
        return (x * 37 + y * 91 + channel * 53 + x * y) % (maxValue + 1);
    }

    //==============================================================================
    // libpng's write callback: the encoded bytes go to the Bytes given as its io pointer.
    void appendPngBytes (png_structp png, png_bytep data, size_t length)
    {
        // png_get_io_ptr returns the pointer given to png_set_write_fn, which is the local Bytes
        // of the writer.
        auto& target = *static_cast<Bytes*> (png_get_io_ptr (png));
        target.insert (target.end(), data, data + length);
    }

    /** Encodes a picture with libpng: any colour type, bit depth and interlacing. */
    Bytes writePng (int width, int height, int colourType, int bitDepth, bool interlaced, bool withTransparency)
    {
        Bytes out;
        auto png = png_create_write_struct (PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        auto info = png_create_info_struct (png);

        // No flush function is given, so all output goes through appendPngBytes into out.
        png_set_write_fn (png, &out, appendPngBytes, nullptr);

        // The header has to be set before png_write_info writes it.
        png_set_IHDR (png, info, (png_uint_32) width, (png_uint_32) height, bitDepth, colourType,
                      interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                      PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);

        // Bit depth 1 gives 1, 4 gives 15, 8 gives 255 and 16 gives 65535. For a palette picture
        // this is also the highest index, so the palette gets 1 << bitDepth entries; bit depth 2
        // gives 4 of them.
        const auto maxValue = (1 << bitDepth) - 1;
        std::vector<png_color> palette;
        std::vector<png_byte> paletteAlpha;

        if (colourType == PNG_COLOR_TYPE_PALETTE)
        {
            for (int i = 0; i <= maxValue; ++i)
            {
                // The png_byte casts wrap large products: for i = 255, i * 7 = 1785 becomes 249.
                palette.push_back ({ (png_byte) (i * 7), (png_byte) (255 - i * 3), (png_byte) (i * 13) });
                paletteAlpha.push_back ((png_byte) (i * 29));
            }

            png_set_PLTE (png, info, palette.data(), (int) palette.size());

            // One alpha value per palette entry, so every index gets its own opacity.
            if (withTransparency)
                png_set_tRNS (png, info, paletteAlpha.data(), (int) paletteAlpha.size(), nullptr);
        }
        else if (withTransparency)
        {
            png_color_16 transparent {};
            // The single transparent value is channel 0's sample at 3, 2: 111 + 182 + 6 = 299,
            // which is 43 at 8 bits and 11 at 4 bits. In a grey picture the pixel at 3, 2 itself,
            // and any other pixel with that grey, becomes transparent.
            transparent.gray = transparent.red = transparent.green = transparent.blue = (png_uint_16) sampleAt (3, 2, 0, maxValue);
            png_set_tRNS (png, info, nullptr, 0, &transparent);
        }

        png_write_info (png, info);

        // Both values follow from the header set above. A 37-wide 16-bit RGB row has 3 channels
        // and 37 * 3 * 2 = 222 bytes; a 37-wide 1-bit grey row has 5 bytes.
        const auto channels = png_get_channels (png, info);
        const auto rowBytes = png_get_rowbytes (png, info);
        // Rows start zeroed because the sub-byte branch below ORs samples into bytes.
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
                        // Sixteen-bit samples are stored high byte first, as PNG requires.
                        row[sampleIndex * 2] = (juce::uint8) (value >> 8);
                        row[sampleIndex * 2 + 1] = (juce::uint8) value;
                    }
                    else if (bitDepth == 8)
                    {
                        row[sampleIndex] = (juce::uint8) value;
                    }
                    else
                    {
                        // Samples below 8 bits are packed leftmost pixel first, in the high bits.
                        // At bit depth 2, sample index 5 starts at bit 10: byte 1, shifted by 8 -
                        // 2 - 2 = 4.
                        const auto bit = sampleIndex * (size_t) bitDepth;
                        row[bit / 8] |= (juce::uint8) (value << (8 - bitDepth - (int) (bit % 8)));
                    }
                }
            }
        }

        // png_write_image takes one pointer per row; for an interlaced header it makes the Adam7
        // passes from these whole rows itself.
        std::vector<png_bytep> rowPointers;

        for (auto& row : rows)
            rowPointers.push_back (row.data());

        png_write_image (png, rowPointers.data());
        png_write_end (png, nullptr);
        // Frees both the write struct and the info struct; out keeps the encoded bytes.
        png_destroy_write_struct (&png, &info);
        return out;
    }

    /** Encodes a picture with libjpeg: grey or colour, baseline or progressive. */
    Bytes writeJpeg (int width, int height, int components, bool progressive)
    {
        // The structs are zeroed first, and the standard error manager is attached before
        // jpeg_create_compress, which needs compress.err.
        jpeg_compress_struct compress {};
        jpeg_error_mgr errors {};
        compress.err = jpeg_std_error (&errors);
        jpeg_create_compress (&compress);

        unsigned char* buffer = nullptr;
        unsigned long size = 0;
        // libjpeg allocates and grows buffer itself and sets size once compression finishes; the
        // caller frees the buffer, as done below.
        jpeg_mem_dest (&compress, &buffer, &size);

        compress.image_width = (JDIMENSION) width;
        compress.image_height = (JDIMENSION) height;
        compress.input_components = components;
        // The input colour space must be set before jpeg_set_defaults, because the defaults chosen
        // depend on it.
        compress.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
        jpeg_set_defaults (&compress);
        // Quality 90 with force_baseline TRUE keeps the quantisation tables within the 8-bit range
        // of baseline JPEG.
        jpeg_set_quality (&compress, 90, TRUE);

        // Called after the defaults, this replaces the single scan with a progressive scan script,
        // so the frame is written as SOF2 (0xc2) rather than SOF0.
        if (progressive)
            jpeg_simple_progression (&compress);

        jpeg_start_compress (&compress, TRUE);
        Bytes row ((size_t) (width * components));

        // next_scanline grows by one with each jpeg_write_scanlines call, so it also serves as the
        // row's y.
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

        // The bytes are copied out before the buffer from jpeg_mem_dest is freed.
        Bytes out (buffer, buffer + size);
        std::free (buffer);
        return out;
    }

    /** A GIF written with giflib: the first frame's size and place, its colour
        map (global or its own), interlacing, a transparent colour and further
        frames. */
    struct GifSpec
    {
        // Every frame has this size; the samples of each frame stay below numColours.
        int width = 37;
        int height = 23;
        int screenWidth = 0;   // 0: the frame's right edge
        int screenHeight = 0;  // 0: the frame's bottom edge
        // Where every frame sits on the logical screen; with screenWidth and screenHeight 0, the
        // screen reaches just to the frame's far edges.
        int left = 0;
        int top = 0;
        // Also the number of entries in the colour map that writeGif builds.
        int numColours = 256;  // a power of two from 2 to 256
        // True puts the map on each frame's descriptor, false puts it on the logical screen.
        bool localColourMap = false;
        bool interlaced = false;
        // -1 writes no graphics control extension; any other value is written before each frame as
        // its transparent index.
        int transparentIndex = -1;
        // Frames share size and place; each is shifted by its frame number in x so the frames
        // differ.
        int numFrames = 1;
    };

    // Opens a giflib encoder whose output callback appends to out, writes the screen descriptor,
    // then for each frame an optional graphics control extension, an image descriptor and its
    // rows, and closes the file, which writes the trailer.
    Bytes writeGif (const GifSpec& spec)
    {
        Bytes out;
        int error = 0;
        // The lambda captures nothing, so it converts to the plain function pointer giflib wants;
        // the Bytes reaches it through UserData.
        auto* gif = EGifOpen (&out,
                              [] (GifFileType* g, const GifByteType* data, int length)
                              {
                                  auto& target = *static_cast<Bytes*> (g->UserData);
                                  target.insert (target.end(), data, data + length);
                                  // Returning length reports that every byte was taken.
                                  return length;
                              },
                              &error);

        std::vector<GifColorType> colours;

        for (int i = 0; i < spec.numColours; ++i)
            colours.push_back ({ (GifByteType) (i * 7), (GifByteType) (255 - i * 3), (GifByteType) (i * 13) });

        // One map object serves either the screen or every frame, and is freed only after the file
        // is closed.
        auto* map = GifMakeMapObject (spec.numColours, colours.data());
        // Asks for the GIF89a signature, which the graphics control extension written below
        // belongs to.
        EGifSetGifVersion (gif, true);
        // With the default spec (37 x 23 at 0, 0) the screen is 37 x 23; colour resolution 8,
        // background index 0.
        EGifPutScreenDesc (gif, spec.screenWidth > 0 ? spec.screenWidth : spec.left + spec.width,
                           spec.screenHeight > 0 ? spec.screenHeight : spec.top + spec.height,
                           8, 0, spec.localColourMap ? nullptr : map);

        for (int frame = 0; frame < spec.numFrames; ++frame)
        {
            if (spec.transparentIndex >= 0)
            {
                // Only the transparent index is set; disposal and delay stay zero.
                GraphicsControlBlock control {};
                control.TransparentColor = spec.transparentIndex;
                GifByteType extension[4];
                EGifGCBToExtension (&control, extension);
                EGifPutExtension (gif, GRAPHICS_EXT_FUNC_CODE, 4, extension);
            }

            // The frame gets the map only when the screen did not.
            EGifPutImageDesc (gif, spec.left, spec.top, spec.width, spec.height, spec.interlaced,
                              spec.localColourMap ? map : nullptr);

            // An interlaced frame's rows go out in the order of its four passes.
            std::vector<int> rowOrder;

            // The four interlace passes as first row and step. For 23 rows: 0, 8, 16; then 4, 12,
            // 20; then 2, 6 ... 22; then the odd rows. EGifPutLine takes rows in file order, so
            // they are reordered here.
            for (const auto& [first, step] : spec.interlaced ? std::vector<std::pair<int, int>> { { 0, 8 }, { 4, 8 }, { 2, 4 }, { 1, 2 } }
                                                             : std::vector<std::pair<int, int>> { { 0, 1 } })
                for (auto y = first; y < spec.height; y += step)
                    rowOrder.push_back (y);

            for (auto y : rowOrder)
            {
                Bytes row ((size_t) spec.width);

                for (int x = 0; x < spec.width; ++x)
                    row[(size_t) x] = (juce::uint8) sampleAt (x + frame, y, 0, spec.numColours - 1);

                EGifPutLine (gif, row.data(), spec.width);
            }
        }

        // Closing writes the trailer and frees the encoder; the map is freed afterwards.
        EGifCloseFile (gif, &error);
        GifFreeMapObject (map);
        return out;
    }

    Bytes makeValidGif()
    {
        // The default spec: 37 x 23, 256 colours in a screen map, one frame, no interlacing or
        // transparency.
        return writeGif ({});
    }

    // GIF stores its 16-bit fields low byte first.
    void writeLittleEndian16 (Bytes& bytes, size_t offset, int value)
    {
        bytes[offset] = (juce::uint8) value;
        bytes[offset + 1] = (juce::uint8) (value >> 8);
    }

    // Where the frame's descriptor (its ',') starts in a GIF of writeGif with a
    // global colour map and no extensions.
    size_t gifFrameOffset (const GifSpec& spec)
    {
        // 6 bytes of signature and 7 of logical screen descriptor make 13, then 3 bytes per map
        // colour: 13 + 768 = 781 for 256 colours.
        return 13 + 3 * (size_t) spec.numColours;
    }

    /** A 1 x 1 GIF with a 2-colour map whose image data runs to the end of the
        given size in 255-byte blocks with no end: either LZW clear codes that
        never give a pixel, or a first pixel followed by more data. */
    Bytes makeEndlessGif (size_t totalBytes, bool pixelFirst)
    {
        Bytes gif { 'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0,
                    0, 0, 0, 0xff, 0xff, 0xff,
                    ',', 0, 0, 0, 0, 1, 0, 1, 0, 0,
                    2 };

        // 3-bit codes, lowest bit first: clear (4) again and again, or clear,
        // the pixel 1 and then clear codes.
        Bytes data;
        // A bit accumulator: codes go in above the numBits bits still waiting, and whole bytes
        // leave from the bottom.
        juce::uint32 bits = 0;
        int numBits = 0;
        auto code = 0;

        // Estimates the finished size as header plus data plus one length byte per 255 data bytes
        // plus one. Codes are added until that estimate reaches totalBytes.
        while (gif.size() + data.size() + data.size() / 255 + 1 < totalBytes)
        {
            // With pixelFirst, the second code (code 1) is the pixel and every other code is a
            // clear; without it every code is a clear.
            const auto value = (pixelFirst && code == 1) ? 1u : 4u;
            bits |= value << numBits;
            numBits += 3;
            ++code;

            // Flushes complete bytes only, so up to 7 trailing bits are left out when the loop
            // ends.
            while (numBits >= 8)
            {
                data.push_back ((juce::uint8) bits);
                bits >>= 8;
                numBits -= 8;
            }
        }

        // Splits the data into sub-blocks of at most 255 bytes, each preceded by its size. No
        // zero-length block and no trailer follow, so the image data runs to the end of the file.
        for (size_t i = 0; i < data.size(); i += 255)
        {
            const auto blockSize = juce::jmin ((size_t) 255, data.size() - i);
            gif.push_back ((juce::uint8) blockSize);
            gif.insert (gif.end(), data.begin() + (long) i, data.begin() + (long) (i + blockSize));
        }

        return gif;
    }

    Bytes makeValidPng()
    {
        // 64 x 48 RGB at 8 bits, not interlaced; the later expectations of "picture 64x48" rest on
        // this size.
        return writePng (64, 48, PNG_COLOR_TYPE_RGB, 8, false, false);
    }

    Bytes makeValidJpeg()
    {
        return writeJpeg (64, 48, 3, false);
    }

    //==============================================================================
    struct Chunk
    {
        // The type follows at offset + 4, the data at offset + 8 and the CRC at offset + 8 +
        // length.
        size_t offset;  // of its length field
        juce::uint32 length;
        std::string type;
    };

    juce::uint32 readBigEndian (const Bytes& bytes, size_t offset)
    {
        // PNG stores lengths, sizes and CRCs big-endian.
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

        // Starts after the 8-byte signature. Each chunk takes 12 bytes beyond its data, and a
        // chunk is listed only if those 12 bytes fit. A length larger than the file moves offset
        // past the end and ends the walk.
        for (size_t offset = 8; offset + 12 <= png.size();)
        {
            const auto length = readBigEndian (png, offset);
            // The type is the 4 bytes after the length field.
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

        // ADD_FAILURE records the failure and lets the test run on; the returned chunk is
        // value-initialised, with offset 0, length 0 and an empty type.
        ADD_FAILURE() << "no " << type << " chunk";
        return {};
    }

    // Makes a chunk's CRC right again after its data was changed.
    void fixCrc (Bytes& png, const Chunk& chunk)
    {
        // The CRC covers the type and the data (4 + length bytes) but not the length field, and is
        // stored right after the data.
        const auto crc = png_uint_32 (crc32 (0, png.data() + chunk.offset + 4, 4 + chunk.length));
        writeBigEndian (png, chunk.offset + 8 + chunk.length, crc);
    }

    Bytes withPngSize (Bytes png, juce::uint32 width, juce::uint32 height)
    {
        // The IHDR data begins with width and then height, 4 bytes each; the CRC is recomputed so
        // that only the size is wrong.
        const auto header = findChunk (png, "IHDR");
        writeBigEndian (png, header.offset + 8, width);
        writeBigEndian (png, header.offset + 12, height);
        fixCrc (png, header);
        return png;
    }

    Bytes truncated (Bytes bytes, size_t length)
    {
        // A shorter length drops the tail.
        bytes.resize (length);
        return bytes;
    }

    Bytes withByteFlipped (Bytes bytes, size_t offset)
    {
        // 0x5a flips four bits, so the byte always changes.
        bytes[offset] ^= 0x5a;
        return bytes;
    }

    size_t findMarker (const Bytes& jpeg, juce::uint8 marker)
    {
        // Returns the offset of the 0xff of the first match, searching every byte, scan data
        // included.
        for (size_t i = 0; i + 1 < jpeg.size(); ++i)
            if (jpeg[i] == 0xff && jpeg[i + 1] == marker)
                return i;

        ADD_FAILURE() << "no marker " << (int) marker;
        return 0;
    }

    Bytes withJpegSize (Bytes jpeg, int width, int height, juce::uint8 frameMarker = 0xc0)
    {
        const auto frame = findMarker (jpeg, frameMarker);
        // A frame header holds the marker (2 bytes), length (2), precision (1), height (2) and
        // width (2), so height lies at +5 and width at +7, high byte first. A progressive picture
        // needs frameMarker 0xc2.
        jpeg[frame + 5] = (juce::uint8) (height >> 8);
        jpeg[frame + 6] = (juce::uint8) height;
        jpeg[frame + 7] = (juce::uint8) (width >> 8);
        jpeg[frame + 8] = (juce::uint8) width;
        return jpeg;
    }

    Bytes text (const char* s)
    {
        // Holds the characters without the terminating zero.
        return { s, s + std::strlen (s) };
    }

    // A 1x1 GIF made by hand, as small as a GIF gets.
    Bytes makeGif()
    {
        return { 'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xff, 0xff, 0xff, 0, 0, 0,
                 ',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 'D', 1, 0, ';' };
    }

    std::string describe (const juce::Image& image)
    {
        // Tests compare these strings, and the child processes return them as their output.
        return image.isNull() ? "null" : "picture " + std::to_string (image.getWidth()) + "x" + std::to_string (image.getHeight());
    }

    ::testing::AssertionResult hasSamePixels (const juce::Image& actual, const juce::Image& expected)
    {
        // The row loop below relies on both pictures having the same format and bounds.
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
        // false: the stream reads the vector's bytes in place, which stay alive until loadFrom
        // returns.
        juce::MemoryInputStream stream (bytes.data(), bytes.size(), false);
        // JUCE picks the format by looking at the bytes.
        return juce::ImageFileFormat::loadFrom (stream);
    }

    //==============================================================================
    /** A damaged or hostile picture, what its header check says, and that it
        decodes to nothing. */
    struct HostileCase
    {
        std::string name;
        Bytes bytes;
        // What readHeader's isAcceptable must report. Whatever this says, decode must give a null
        // picture.
        bool headerAcceptable;
    };

    std::vector<HostileCase> makeHostileCases()
    {
        // Every PNG, JPEG and GIF case below is a variant of one of these valid pictures, so the
        // chunk and marker offsets found here hold for them.
        const auto png = makeValidPng();
        const auto idat = findChunk (png, "IDAT");
        const auto iend = findChunk (png, "IEND");
        const auto ihdr = findChunk (png, "IHDR");

        const auto jpeg = makeValidJpeg();
        const auto scanStart = findMarker (jpeg, 0xda);
        // The SOS length field counts itself and the scan header but not the marker, so scanStart
        // + 2 + length is the first byte of entropy-coded data. A 3-component scan header of
        // length 12 puts it at scanStart + 14.
        const auto scanData = scanStart + 2 + (size_t) ((jpeg[scanStart + 2] << 8) | jpeg[scanStart + 3]);

        // Keeps the signature and appends 2000 bytes of (i * 131 + 7) mod 256.
        auto pngGarbage = truncated (png, 8);

        for (int i = 0; i < 2000; ++i)
            pngGarbage.push_back ((juce::uint8) (i * 131 + 7));

        auto pngDataGarbage = png;

        // Overwrites only the IDAT data; the CRC is recomputed afterwards, so the zlib stream is
        // the sole damage.
        for (size_t i = idat.offset + 8; i < idat.offset + 8 + idat.length; ++i)
            pngDataGarbage[i] = (juce::uint8) (i * 61 + 3);

        fixCrc (pngDataGarbage, idat);

        auto idatHuge = png;
        // 0x7fffff00 is just under PNG's 2^31 - 1 chunk length limit and far beyond the file's
        // size; 0xfffffff0 below is above that limit.
        writeBigEndian (idatHuge, idat.offset, 0x7fffff00);

        auto idatOverflow = png;
        writeBigEndian (idatOverflow, idat.offset, 0xfffffff0);

        auto ihdrShort = png;
        // 12 instead of IHDR's 13 data bytes, while the CRC stays where it was.
        writeBigEndian (ihdrShort, ihdr.offset, 12);

        auto jpegGarbage = truncated (jpeg, 3);

        for (int i = 0; i < 2000; ++i)
            jpegGarbage.push_back ((juce::uint8) (i * 131 + 7));

        auto jpegEarlyEnd = jpeg;
        // Writes an end-of-image marker 40 bytes into the scan data.
        jpegEarlyEnd[scanData + 40] = 0xff;
        jpegEarlyEnd[scanData + 41] = 0xd9;

        // GIFs: a 4-colour one for the colour map cases, the usual 256-colour one
        // for the rest.
        const GifSpec gifSpec;
        const auto gif = makeValidGif();
        // The default spec here only serves to locate the frame descriptor of the default GIF.
        const auto gifFrame = gifFrameOffset (gifSpec);

        GifSpec smallMapSpec;
        smallMapSpec.numColours = 4;
        const auto smallMapGif = writeGif (smallMapSpec);

        // The map says 2 colours and holds 2, but the pixels still use 4.
        auto gifPixelsOutsideMap = smallMapGif;
        // Byte 10 is the logical screen's packed field, whose low three bits n give 2^(n + 1) map
        // entries; 0 means 2.
        gifPixelsOutsideMap[10] = (juce::uint8) ((gifPixelsOutsideMap[10] & ~0x07) | 0x00);
        // Removes map entries 3 and 4 (6 bytes at 19..24), so the map holds the 2 colours it now
        // declares while the pixel data still uses indices up to 3.
        gifPixelsOutsideMap.erase (gifPixelsOutsideMap.begin() + 13 + 6, gifPixelsOutsideMap.begin() + 13 + 12);

        // The map says 256 colours and holds 4.
        auto gifMapTooShort = smallMapGif;
        // Low bits 7 declare 256 colours, though only 12 bytes of map follow, so the rest of the
        // file would be read as colours.
        gifMapTooShort[10] = (juce::uint8) (gifMapTooShort[10] | 0x07);

        // No colour map at all.
        auto gifWithoutMap = smallMapGif;
        // Clearing 0x80, the global map flag, and removing the map's 12 bytes leaves neither a
        // screen map nor a frame map.
        gifWithoutMap[10] = (juce::uint8) (gifWithoutMap[10] & 0x7f);
        gifWithoutMap.erase (gifWithoutMap.begin() + 13, gifWithoutMap.begin() + 13 + 12);

        auto gifHugeScreen = gif;
        // The logical screen's width and height sit at bytes 6 and 8.
        writeLittleEndian16 (gifHugeScreen, 6, 65535);
        writeLittleEndian16 (gifHugeScreen, 8, 65535);

        auto gifScreen48Megapixels = gif;
        // 48 million pixels, with both sides within 10000.
        writeLittleEndian16 (gifScreen48Megapixels, 6, 8000);
        writeLittleEndian16 (gifScreen48Megapixels, 8, 6000);

        auto gifHugeFrame = gif;
        // In the image descriptor, after the ',' come left (+1), top (+3), width (+5), height
        // (+7), a packed byte (+9) and then the LZW minimum code size (+10). A width of 20000 is
        // beyond the side bound even though 20000 x 20 pixels would be few.
        writeLittleEndian16 (gifHugeFrame, gifFrame + 5, 20000);
        writeLittleEndian16 (gifHugeFrame, gifFrame + 7, 20);

        auto gifFrameFarAway = gif;
        // Left becomes 65000, so the frame lies far to the right of its 37-wide screen.
        writeLittleEndian16 (gifFrameFarAway, gifFrame + 1, 65000);

        auto gifEmptyFrame = gif;
        writeLittleEndian16 (gifEmptyFrame, gifFrame + 5, 0);

        auto gifCodeSizeTooBig = gif;
        // Codes start one bit above the minimum code size, so 12 asks for codes wider than GIF's
        // 12-bit maximum.
        gifCodeSizeTooBig[gifFrame + 10] = 12;

        auto gifUnknownRecord = gif;
        // Replaces the ',' with a byte that starts no image, extension or trailer.
        gifUnknownRecord[gifFrame] = 'x';

        // Keeps the header and map and closes the file with the trailer, so there is no frame at
        // all.
        auto gifOnlyTrailer = truncated (gif, gifFrame);
        gifOnlyTrailer.push_back (';');

        // A comment whose data blocks run to the end of the file.
        auto gifEndlessComment = truncated (gif, gifFrame);
        gifEndlessComment.push_back ('!');
        gifEndlessComment.push_back (0xfe);

        // Appends full 255-byte blocks until the file reaches 100000 bytes, with no zero-length
        // terminator.
        while (gifEndlessComment.size() < 100000)
        {
            gifEndlessComment.push_back (255);
            gifEndlessComment.insert (gifEndlessComment.end(), 255, 'c');
        }

        // Keeps only the 6-byte signature before the garbage.
        auto gifGarbage = truncated (gif, 6);

        for (int i = 0; i < 2000; ++i)
            gifGarbage.push_back ((juce::uint8) (i * 131 + 7));

        auto jpegBadScan = jpeg;

        // Fills up to 180 bytes of the scan with 0xff, stopping before the file's last two bytes
        // so the end marker stays.
        for (size_t i = scanData + 20; i < scanData + 200 && i + 2 < jpeg.size(); ++i)
            jpegBadScan[i] = 0xff;

        // The header is expected to be acceptable when the damage lies past the size fields and
        // the declared size is within the bound, as with cut or corrupt image data. It is expected
        // to be refused when the damage reaches the signature, header, tables or map, or when the
        // size exceeds the bound.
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
            { "GIF cut inside its signature", truncated (gif, 4), false },
            { "GIF cut inside its logical screen", truncated (gif, 10), false },
            { "GIF cut inside its colour map", truncated (gif, 13 + 3 * 128), false },
            { "GIF cut inside its frame's descriptor", truncated (gif, gifFrame + 5), false },
            { "GIF cut after its frame's descriptor", truncated (gif, gifFrame + 11), true },
            { "GIF cut in the middle of its image data", truncated (gif, (gifFrame + gif.size()) / 2), true },
            { "GIF cut before its last data block ends", truncated (gif, gif.size() - 3), true },
            { "GIF of garbage after the signature", gifGarbage, false },
            { "GIF with a logical screen of 65535 x 65535", gifHugeScreen, false },
            { "GIF with a logical screen of 8000 x 6000 (48 megapixels)", gifScreen48Megapixels, false },
            { "GIF whose frame is 20000 x 20", gifHugeFrame, false },
            { "GIF whose frame starts 65000 pixels to the right", gifFrameFarAway, false },
            { "GIF whose frame is 0 pixels wide", gifEmptyFrame, false },
            { "GIF with no colour map", gifWithoutMap, false },
            { "GIF whose colour map claims 256 colours and holds 4", gifMapTooShort, false },
            { "GIF whose pixels lie outside its colour map", gifPixelsOutsideMap, true },
            { "GIF with an LZW code size of 12 bits", gifCodeSizeTooBig, false },
            { "GIF whose LZW stream never ends (clear codes only, 1 MB)", makeEndlessGif (1 << 20, false), true },
            { "GIF whose data goes on after its last pixel (1 MB)", makeEndlessGif (1 << 20, true), true },
            { "GIF whose comment's data never ends", gifEndlessComment, false },
            { "GIF with a record of no known kind before its frame", gifUnknownRecord, false },
            { "GIF with no frame", gifOnlyTrailer, false },
            { "a shell script named .png", text ("#!/bin/sh\necho hello\n"), false },
            { "0 bytes", {}, false },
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
        juce::Image::PixelFormat format;
    };

    // The expected format is ARGB exactly when the picture has an alpha channel, a tRNS chunk or a
    // GIF transparent index. GifSpec's aggregate order is width, height, screenWidth,
    // screenHeight, left, top, numColours, localColourMap, interlaced, transparentIndex,
    // numFrames.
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
        { "GIF 256 colours", writeGif ({}), juce::Image::RGB },
        { "GIF 2 colours, interlaced", writeGif ({ 37, 23, 0, 0, 0, 0, 2, false, true }), juce::Image::RGB },
        { "GIF 16 colours, its own colour map", writeGif ({ 37, 23, 0, 0, 0, 0, 16, true }), juce::Image::RGB },
        { "GIF with a transparent colour", writeGif ({ 37, 23, 0, 0, 0, 0, 256, false, false, 5 }), juce::Image::ARGB },
        { "GIF of 3 frames", writeGif ({ 37, 23, 0, 0, 0, 0, 256, false, true, -1, 3 }), juce::Image::RGB },
        { "GIF of 1 x 1 made by hand", makeGif(), juce::Image::RGB },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        // The header read and the full decode run on the same bytes, so the header's size can be
        // checked against both results.
        const auto header = PictureDecoder::readHeader (c.bytes.data(), c.bytes.size());
        const auto decoded = PictureDecoder::decode (c.bytes.data(), c.bytes.size());
        // JUCE's loader is the reference for both the size and the pixels.
        const auto reference = decodeWithJuce (c.bytes);

        // ASSERT ends the whole test at the first case where either decode fails, skipping the
        // remaining cases.
        ASSERT_TRUE (reference.isValid());
        ASSERT_TRUE (decoded.isValid());
        EXPECT_TRUE (header.isAcceptable());
        EXPECT_EQ (header.width, reference.getWidth());
        EXPECT_EQ (header.height, reference.getHeight());
        EXPECT_EQ (decoded.getFormat(), c.format);
        EXPECT_TRUE (hasSamePixels (decoded, reference));
    }
}

TEST (PictureDecoder, TheBoundTakesPhotosAndScreenshotsButNoMore)
{
    EXPECT_TRUE (PictureDecoder::isWithinBound (1, 1));
    EXPECT_TRUE (PictureDecoder::isWithinBound (6048, 4024)) << "a 24 megapixel photo";
    EXPECT_TRUE (PictureDecoder::isWithinBound (5120, 2880)) << "a 5K screenshot";
    EXPECT_TRUE (PictureDecoder::isWithinBound (10000, 2500)) << "a panorama";
    EXPECT_TRUE (PictureDecoder::isWithinBound (4032, 3024, true)) << "a 12 megapixel progressive JPEG";
    EXPECT_TRUE (PictureDecoder::isWithinBound (1, 10000));

    // The pairs show a side limit of 10000 on each axis, a pixel limit between 25 million (10000 x
    // 2500 passes) and 33.2 million (7680 x 4320 fails), and a lower limit for progressive or
    // interlaced pictures: 12.2 million passes, 24.3 million fails. Zero and negative sides fail.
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
    // Each case's header is read in this process; only the decode runs in the child.
    for (const auto& c : makeHostileCases())
    {
        SCOPED_TRACE (c.name);

        const auto header = PictureDecoder::readHeader (c.bytes.data(), c.bytes.size());
        EXPECT_EQ (header.isAcceptable(), c.headerAcceptable);

        // The string the lambda returns comes back as outcome.output.
        const auto outcome = TestHelpers::runInChild ([&c]
        {
            return describe (PictureDecoder::decode (c.bytes.data(), c.bytes.size()));
        });

        EXPECT_FALSE (outcome.hung);
        // strsignal turns the signal number into readable text for the failure message.
        EXPECT_EQ (outcome.signal, 0) << strsignal (outcome.signal);
        // Stops the test so that a child that died or hung is not also checked for its output.
        ASSERT_TRUE (outcome.exitedNormally);
        // Every hostile case must decode to a null picture.
        EXPECT_EQ (outcome.output, "null");
    }
}

TEST (PictureDecoder, AGifFrameIsShownInItsPlaceOnItsLogicalScreen)
{
    struct Case
    {
        const char* name;
        GifSpec spec;
        int expectedWidth, expectedHeight;
    };

    // First case: a 4 x 3 frame at 2, 1 fits the 10 x 8 screen, which stays 10 x 8. Second case: a
    // 6 x 5 frame at 3, 2 reaches 9 across and 7 down, so the picture grows to 9 x 7 to hold it.
    const Case cases[] = {
        { "a 4 x 3 frame at 2, 1 on a 10 x 8 screen", { 4, 3, 10, 8, 2, 1, 16 }, 10, 8 },
        { "a 6 x 5 frame at 3, 2 reaching past a 4 x 4 screen", { 6, 5, 4, 4, 3, 2, 16 }, 9, 7 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        const auto bytes = writeGif (c.spec);
        const auto header = PictureDecoder::readHeader (bytes.data(), bytes.size());
        const auto decoded = PictureDecoder::decode (bytes.data(), bytes.size());
        const auto frame = decodeWithJuce (bytes);  // JUCE gives the frame alone

        ASSERT_TRUE (decoded.isValid());
        ASSERT_TRUE (frame.isValid());
        EXPECT_EQ (header.format, PictureDecoder::Format::gif);
        EXPECT_EQ (header.width, c.expectedWidth);
        EXPECT_EQ (header.height, c.expectedHeight);
        EXPECT_EQ (decoded.getWidth(), c.expectedWidth);
        EXPECT_EQ (decoded.getHeight(), c.expectedHeight);
        EXPECT_EQ (decoded.getFormat(), juce::Image::ARGB);

        for (int y = 0; y < decoded.getHeight(); ++y)
        {
            for (int x = 0; x < decoded.getWidth(); ++x)
            {
                // Maps a picture pixel into frame coordinates: inside the frame it must equal
                // JUCE's pixel, and everywhere else it must be transparent black.
                const juce::Point<int> inFrame (x - c.spec.left, y - c.spec.top);
                const auto expected = frame.getBounds().contains (inFrame) ? frame.getPixelAt (inFrame.x, inFrame.y)
                                                                           : juce::Colours::transparentBlack;
                ASSERT_EQ (decoded.getPixelAt (x, y).getARGB(), expected.getARGB()) << x << ", " << y;
            }
        }
    }
}

//==============================================================================
namespace
{
    /** The 42-byte PNGs found by fuzzing: a 1 x 1 picture whose second chunk, an
        sCAL or pCAL, declares a length near 2 GiB and then stops. libpng's
        handlers for these chunks allocate and clear the declared length before
        they read. */
    Bytes makePngWithHugeChunk (const char* type)
    {
        // 8 bytes of signature plus the IHDR chunk (12 + 13 bytes) keep a 1 x 1 header and drop
        // everything after it.
        auto png = truncated (writePng (1, 1, PNG_COLOR_TYPE_RGB, 8, false, false), 8 + 25);
        png.resize (png.size() + 4);
        // 4 bytes for the length, then the type (4) and a single data byte make 33 + 9 = 42 bytes;
        // the file stops there.
        writeBigEndian (png, png.size() - 4, 0x7ffffff0);
        png.insert (png.end(), type, type + 4);
        png.push_back (1);
        return png;
    }

    // A picture at the bound: the most pixels, with 4 bytes each.
    Bytes makeBlankPngAtTheBound()
    {
        Bytes out;
        auto png = png_create_write_struct (PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        auto info = png_create_info_struct (png);

        png_set_write_fn (png, &out, appendPngBytes, nullptr);

        // Width maxSide and height maxPixels / maxSide; the later expected output "picture
        // 10000x2500" shows that this is 10000 x 2500.
        const auto width = PictureDecoder::maxSide;
        const auto height = (int) (PictureDecoder::maxPixels / width);
        // Level 1 keeps the encoding of 25 million identical RGBA pixels quick; the uniform rows
        // still compress to a small file.
        png_set_compression_level (png, 1);
        png_set_IHDR (png, info, (png_uint_32) width, (png_uint_32) height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
                      PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info (png, info);

        // Every row has the same bytes, so one buffer serves all of them.
        Bytes row ((size_t) width * 4, 0x80);

        for (int y = 0; y < height; ++y)
            png_write_row (png, row.data());

        png_write_end (png, nullptr);
        png_destroy_write_struct (&png, &info);
        return out;
    }

   #if defined (__SANITIZE_ADDRESS__)
    // GCC defines __SANITIZE_ADDRESS__ under AddressSanitizer, while Clang reports it through
    // __has_feature, which is checked only where the preprocessor knows it.
    constexpr bool isAddressSanitizerBuild = true;
   #elif defined (__has_feature)
    #if __has_feature (address_sanitizer)
    constexpr bool isAddressSanitizerBuild = true;
    #else
    constexpr bool isAddressSanitizerBuild = false;
    #endif
   #else
    constexpr bool isAddressSanitizerBuild = false;
   #endif

    // What a decode may take beyond the program's own mappings: the pixels of a
    // picture at the bound (4 bytes each) and a margin for the libraries, the
    // file's bytes and the thread that JUCE's image cache starts.
    constexpr juce::int64 memoryAllowance = 4 * PictureDecoder::maxPixels + 96 * 1024 * 1024;

    /** Limits the address space of this (child) process to what it maps now
        plus memoryAllowance. Under AddressSanitizer, which reserves terabytes
        of shadow memory, the limit is its allocation limit instead (its
        options in the test's environment). */
    void limitMemory()
    {
        // Under AddressSanitizer the address space is not limited, as described above.
        if (isAddressSanitizerBuild)
            return;

        // VmSize in /proc/self/status, a Linux file, gives the process's current virtual size in
        // kilobytes; it stays 0 if the line is missing.
        juce::int64 mappedKilobytes = 0;
        juce::StringArray lines;
        lines.addLines (juce::File ("/proc/self/status").loadFileAsString());

        for (const auto& line : lines)
            if (line.startsWith ("VmSize:"))
                mappedKilobytes = line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();

        // Example: a VmSize of 500000 kB gives a limit of 512,000,000 bytes plus memoryAllowance.
        const auto limit = (rlim_t) (mappedKilobytes * 1024 + memoryAllowance);
        const rlimit value { limit, limit };
        // Soft and hard limits are the same, so the child cannot raise them again; mappings past
        // the limit fail instead of being granted.
        setrlimit (RLIMIT_AS, &value);
    }

    /** What the decoder gives for the bytes, and whether its header read takes
        them. An allocation that failed for want of memory leaves ENOMEM behind,
        which shows here too. */
    std::string decodeAndReadHeader (const Bytes& bytes)
    {
        // Cleared first so that an ENOMEM seen afterwards comes from these two calls.
        errno = 0;
        const auto header = PictureDecoder::readHeader (bytes.data(), bytes.size());
        const auto image = PictureDecoder::decode (bytes.data(), bytes.size());

        // Gives for example "picture 10000x2500, header taken", or "null, header refused" with ",
        // an allocation failed" appended when errno ends up as ENOMEM.
        return describe (image) + (header.isAcceptable() ? ", header taken" : ", header refused")
             + (errno == ENOMEM ? ", an allocation failed" : "");
    }
}

// Every case runs in a child whose memory is limited to a picture at the bound
// and a margin: a picture at the bound decodes there, and no file may ask for
// more, not even inside libpng's handlers of chunks the picture does not need.
TEST (PictureDecoder, NoFileMakesTheDecoderAllocateMoreThanAPictureAtTheBound)
{
    // Under AddressSanitizer the limit must come from ASAN_OPTIONS, so the test only checks that
    // one is set and skips the at-the-bound picture.
    if (isAddressSanitizerBuild)
    {
        const auto* options = std::getenv ("ASAN_OPTIONS");

        if (options == nullptr || std::string (options).find ("max_allocation_size_mb") == std::string::npos)
            ADD_FAILURE() << "run with an allocation limit in ASAN_OPTIONS (max_allocation_size_mb), as CTest does";
    }
    else
    {
        const auto atTheBound = makeBlankPngAtTheBound();

        const auto outcome = TestHelpers::runInChild ([&]
        {
            limitMemory();
            return decodeAndReadHeader (atTheBound);
        }, 60000);

        EXPECT_FALSE (outcome.hung);
        // The picture at the bound has to decode inside the limit, or the refusals below would
        // prove nothing.
        EXPECT_EQ (outcome.output, "picture 10000x2500, header taken") << "the limit leaves room for a picture at the bound";
    }

    const auto sCal = makePngWithHugeChunk ("sCAL");
    // Confirms the 42-byte layout that makePngWithHugeChunk builds.
    ASSERT_EQ (sCal.size(), 42u);

    // Starts with sCAL; the loop below adds every other chunk type with the same 2 GiB length.
    std::vector<std::pair<std::string, Bytes>> cases { { "sCAL of 2 GiB", sCal } };

    // Every other chunk kind before the image data, known to libpng or not,
    // declaring the same.
    for (const auto* type : { "pCAL", "bKGD", "cHRM", "eXIf", "gAMA", "hIST", "iCCP", "iTXt", "oFFs", "pHYs",
                              "sBIT", "sPLT", "sRGB", "tEXt", "tIME", "tRNS", "zTXt", "PLTE", "abCd", "vpAg" })
        cases.push_back ({ std::string (type) + " of 2 GiB", makePngWithHugeChunk (type) });

    for (const auto& [name, bytes] : cases)
    {
        SCOPED_TRACE (name);

        // An init-capture gives the lambda the structured binding, which C++17 does not allow a
        // lambda to capture directly.
        const auto outcome = TestHelpers::runInChild ([&bytes = bytes]
        {
            limitMemory();
            return decodeAndReadHeader (bytes);
        }, 10000);

        EXPECT_FALSE (outcome.hung);
        EXPECT_EQ (outcome.signal, 0) << strsignal (outcome.signal);
        // Any failed allocation would add ", an allocation failed" and break this match, so the
        // file must be refused without trying to allocate its declared length.
        EXPECT_EQ (outcome.output, "null, header refused");
    }

    // libjpeg saves no marker and keeps a progressive picture's coefficients
    // within its memory limit; a GIF's screen is bounded like its frame.
    auto manyMarkers = makeValidJpeg();

    // 200 application markers, each of the largest segment length, make about 13 MB of marker data
    // in front of the picture.
    for (int i = 0; i < 200; ++i)
    {
        // The length field 0xffff counts itself, so resizing to 2 + 0xffff gives exactly one whole
        // segment: 2 marker bytes, 2 length bytes and 65533 'x'.
        Bytes marker { 0xff, 0xe1, 0xff, 0xff };
        marker.resize (2 + 0xffff, 'x');
        // Inserted right after the 2-byte start marker, before every table of the picture.
        manyMarkers.insert (manyMarkers.begin() + 2, marker.begin(), marker.end());
    }

    // A 1 x 1 frame on a screen of maxSide x (maxPixels / maxSide), which is 10000 x 2500.
    auto gifScreenAtTheBound = writeGif ({ 1, 1, PictureDecoder::maxSide, (int) (PictureDecoder::maxPixels / PictureDecoder::maxSide) });
    // The same frame on a 10001 x 1 screen, one past the side bound.
    auto gifScreenPastTheBound = writeGif ({ 1, 1, 10001, 1 });

    // The progressive JPEG's header claims 4000 x 3250 over the scans of a 64 x 48 picture; its
    // header is taken, and its decode must give null without running out of the limited memory.
    const std::pair<std::string, std::pair<Bytes, std::string>> moreCases[] {
        { "progressive JPEG declaring 4000 x 3250 with the data of 64 x 48",
          { withJpegSize (writeJpeg (64, 48, 3, true), 4000, 3250, 0xc2), "null, header taken" } },
        { "JPEG with 200 markers of 64 KB", { manyMarkers, "picture 64x48, header taken" } },
        { "GIF of one pixel on a screen at the bound", { gifScreenAtTheBound, "picture 10000x2500, header taken" } },
        { "GIF of one pixel on a screen past the bound", { gifScreenPastTheBound, "null, header refused" } },
    };

    for (const auto& [name, c] : moreCases)
    {
        SCOPED_TRACE (name);

        const auto outcome = TestHelpers::runInChild ([&bytes = c.first]
        {
            limitMemory();
            return decodeAndReadHeader (bytes);
        }, 30000);

        EXPECT_FALSE (outcome.hung);
        // A result from a failed allocation would carry the ENOMEM suffix and fail this match.
        EXPECT_EQ (outcome.output, c.second);
    }
}

//==============================================================================
namespace
{
    // Gives every test a temporary session folder holding the image folder, a separate outside
    // folder for dropped files, and a processor in local mode whose pin code is the key given to
    // aesEncrypt.
    class PictureFileTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // The image folder lies inside the session folder; outside is a sibling folder, so
            // files there are outside the session.
            session = temp.folder.getChildFile ("session");
            outside = temp.folder.getChildFile ("outside");
            pics = session.getChildFile ("Jotling Pic");
            pics.createDirectory();
            outside.createDirectory();

            processor.sessionFolder = session;
            processor.pinCode = "8695";
            processor.mode = JotlingMode::Local;
            // This flag is static, so it is set for every test and cleared again in TearDown,
            // keeping it from leaking into other tests.
            KivJotlingAudioProcessor::privateUnlockedThisSession = true;
        }

        void TearDown() override
        {
            KivJotlingAudioProcessor::privateUnlockedThisSession = false;
        }

        // The old file is deleted first, so the new one holds exactly the given bytes. An ASSERT
        // here returns only from write, though the failure is still recorded.
        static void write (const juce::File& file, const Bytes& bytes)
        {
            file.deleteFile();
            ASSERT_TRUE (file.create().wasOk());
            ASSERT_TRUE (file.appendData (bytes.data(), bytes.size()));
        }

        // Declared before the files and the processor, so the folder exists before SetUp uses it.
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

        // One plain and one encrypted file per case, each under a name numbered by the case.
        const auto name = "hostile" + juce::String (index++);
        write (pics.getChildFile (name + ".png"), c.bytes);

        // Encrypted with the processor's own pin, so the damage is found after decryption, not in
        // the decryption itself.
        const auto encrypted = aesEncrypt (toBlock (c.bytes), processor.pinCode);
        write (pics.getChildFile (name + ".enc"), toBytes (encrypted));

        // Both loads run in one child, so a crash or hang in either fails the case.
        const auto outcome = TestHelpers::runInChild ([&]
        {
            return describe (processor.loadImageFromPath ("Jotling Pic/" + name + ".png")) + ", "
                 + describe (processor.loadImageFromPath ("Jotling Pic/" + name + ".enc"));
        });

        EXPECT_FALSE (outcome.hung);
        EXPECT_EQ (outcome.signal, 0) << strsignal (outcome.signal);
        EXPECT_EQ (outcome.output, "null, null");
    }

    // The same folder still shows an intact picture, plain and encrypted.
    write (pics.getChildFile ("good.png"), makeValidPng());
    // After all the hostile files, the same folder must still show an intact PNG and an encrypted
    // JPEG, both 64 x 48.
    write (pics.getChildFile ("good.enc"), toBytes (aesEncrypt (toBlock (makeValidJpeg()), processor.pinCode)));
    EXPECT_EQ (describe (processor.loadImageFromPath ("Jotling Pic/good.png")), "picture 64x48");
    EXPECT_EQ (describe (processor.loadImageFromPath ("Jotling Pic/good.enc")), "picture 64x48");
}

TEST_F (PictureFileTest, OnlyRegularFilesOfTheImageFolderAreRead)
{
    // A picture outside the session folder, reachable through a symlink.
    const auto elsewhere = outside.getChildFile ("photo.png");
    write (elsewhere, makeValidPng());
    // The link sits in the image folder and points to a valid picture outside the session folder.
    ASSERT_TRUE (elsewhere.createSymbolicLink (pics.getChildFile ("link.png"), true));

    // A FIFO with a picture's name; opening it for reading would wait for a writer.
    ASSERT_EQ (mkfifo (pics.getChildFile ("fifo.png").getFullPathName().toRawUTF8(), 0600), 0);

    // Runs in a child so that a blocking open shows up as a hang instead of stalling the test
    // program.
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

    // The valid PNG and its IDAT chunk, from which the damaged case below is cut.
    const auto png = makeValidPng();
    const auto idat = findChunk (png, "IDAT");

    // The picture cut inside its image data is still imported, so import accepts a file by its
    // header and bound rather than by a full decode.
    const std::vector<Case> cases {
        { "a PNG", png, true },
        { "a JPEG", makeValidJpeg(), true },
        { "a PNG with intact header and damaged data", truncated (png, idat.offset + 8 + idat.length / 2), true },
        { "a shell script", text ("#!/bin/sh\nrm -rf \"$HOME\"\n"), false },
        { "0 bytes", {}, false },
        { "a PNG declaring 30000 x 30000", withPngSize (png, 30000, 30000), false },
        { "a JPEG declaring 30000 x 30000", withJpegSize (makeValidJpeg(), 30000, 30000), false },
        { "a PNG cut inside its header", truncated (png, 20), false },
        { "a GIF", makeValidGif(), true },
        { "a GIF of 1 x 1 made by hand", makeGif(), true },
        { "a GIF with a logical screen of 65535 x 65535", [] { auto gif = makeValidGif(); writeLittleEndian16 (gif, 6, 65535); writeLittleEndian16 (gif, 8, 65535); return gif; }(), false },
        { "a GIF cut inside its colour map", truncated (makeValidGif(), 100), false },
    };

    // Private mode stores the import encrypted under .enc, and shared mode stores it under its own
    // name.
    for (auto mode : { JotlingMode::Shared, JotlingMode::Private })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name + (mode == JotlingMode::Private ? " (private)" : " (shared)"));
            // The image folder is removed before every case, so the one-file and no-folder checks
            // see only that case's result.
            pics.deleteRecursively();
            processor.mode = mode;

            // Every case is dropped under the same name, x.png, so the expected stored path is
            // fixed.
            const auto source = outside.getChildFile ("x.png");
            write (source, c.bytes);

            const auto path = processor.importImageFile (source);

            if (c.imported)
            {
                // Exactly one file must be in the image folder afterwards.
                EXPECT_EQ (path, mode == JotlingMode::Private ? "Jotling Pic/x.enc" : "Jotling Pic/x.png");
                EXPECT_EQ (TestHelpers::fileNamesIn (pics).size(), 1);
            }
            else
            {
                EXPECT_EQ (path, juce::String());
                // A refused import returns an empty path.
                EXPECT_FALSE (pics.exists()) << "nothing is written, not even the image folder";
            }
        }
    }

    // A FIFO dropped as a picture is neither waited for nor stored.
    pics.deleteRecursively();
    // A FIFO in the outside folder, dropped for import.
    const auto fifo = outside.getChildFile ("pipe.png");
    ASSERT_EQ (mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    // The child returns the import's path; it must be empty, reached without waiting for a writer.
    const auto outcome = TestHelpers::runInChild ([&] { return processor.importImageFile (fifo).toStdString(); }, 10000);
    EXPECT_FALSE (outcome.hung);
    EXPECT_EQ (outcome.output, "");
    EXPECT_FALSE (pics.exists());
}

// GIF content is judged like PNG and JPEG content: whatever image name it has,
// and also when it comes out of an encrypted file.
TEST_F (PictureFileTest, GifPicturesShowUnderAnyImageNameAndWhenDecrypted)
{
    // One 37 x 23 GIF, stored under PNG, JPEG and GIF names and once encrypted.
    const auto gif = makeValidGif();

    for (const auto* name : { "a.png", "b.jpg", "c.JPEG", "d.gif" })
        write (pics.getChildFile (name), gif);

    write (pics.getChildFile ("e.enc"), toBytes (aesEncrypt (toBlock (gif), processor.pinCode)));

    for (const auto* name : { "a.png", "b.jpg", "c.JPEG", "d.gif", "e.enc" })
    {
        SCOPED_TRACE (name);
        const auto picture = processor.loadImageFromPath ("Jotling Pic/" + juce::String (name));
        EXPECT_EQ (describe (picture), "picture 37x23");
        // Every load must give the same pixels as JUCE's decode of the GIF bytes.
        EXPECT_TRUE (hasSamePixels (picture, decodeWithJuce (gif)));
    }

    // A dropped GIF under a JPEG name is stored under that name, and shows.
    const auto source = outside.getChildFile ("photo.jpg");
    // A GIF whose name says JPEG, dropped for import in the fixture's local mode.
    write (source, gif);
    const auto path = processor.importImageFile (source);
    // The stored path keeps the dropped file's name and extension.
    EXPECT_EQ (path, "Jotling Pic/photo.jpg");
    EXPECT_EQ (describe (processor.loadImageFromPath (path)), "picture 37x23");
}

// The 42-byte PNGs as a user meets them, in a child with the memory of a
// picture at the bound: dropped, and lying in the image folder plain or
// encrypted.
TEST_F (PictureFileTest, APngDeclaringAHugeChunkIsRefusedWithinTheMemoryOfAPictureAtTheBound)
{
    // The same 42-byte files as in the decoder's memory test, now reached through import and
    // through loading from the image folder.
    for (const auto* type : { "sCAL", "pCAL" })
    {
        SCOPED_TRACE (type);
        // Each chunk type starts from an image folder holding only the two files written below.
        pics.deleteRecursively();
        pics.createDirectory();

        const auto bytes = makePngWithHugeChunk (type);
        const auto source = outside.getChildFile ("dropped.png");
        write (source, bytes);
        write (pics.getChildFile ("plain.png"), bytes);
        write (pics.getChildFile ("secret.enc"), toBytes (aesEncrypt (toBlock (bytes), processor.pinCode)));

        // All three operations share one child under one memory limit, and an ENOMEM left by any
        // of them shows in the output.
        const auto outcome = TestHelpers::runInChild ([&]
        {
            limitMemory();
            // Cleared so that only the three calls below can leave ENOMEM behind.
            errno = 0;
            const auto imported = processor.importImageFile (source);
            const auto plain = processor.loadImageFromPath ("Jotling Pic/plain.png");
            const auto encrypted = processor.loadImageFromPath ("Jotling Pic/secret.enc");

            return "imported \"" + imported.toStdString() + "\", " + describe (plain) + ", " + describe (encrypted)
                 + (errno == ENOMEM ? ", an allocation failed" : "");
        }, 20000);

        EXPECT_FALSE (outcome.hung);
        EXPECT_EQ (outcome.signal, 0) << strsignal (outcome.signal);
        // Import returns an empty path, both loads give null, and no allocation failed.
        EXPECT_EQ (outcome.output, "imported \"\", null, null");
        // The folder holds exactly the two files written before the child ran; the refused import
        // added none.
        EXPECT_EQ (TestHelpers::fileNamesIn (pics), juce::StringArray ({ "plain.png", "secret.enc" })) << "the drop stored nothing";
    }
}
