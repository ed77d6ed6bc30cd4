#include "pictures/PictureDecoder.h"
#include "files/RegularFileReader.h"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gif_lib.h>
#include <png.h>

extern "C"
{
 #include <jpeglib.h>
 #include <jerror.h>
}

// The decoders write straight into juce::Image's pixel memory, in its byte order.
static_assert (juce::PixelARGB::indexA == 3, "the decoder expects the alpha byte last");
static_assert (juce::PixelARGB::indexB + juce::PixelARGB::indexR == 2 && juce::PixelARGB::indexG == 1,
               "the decoder expects RGBA or BGRA pixels");
static_assert (juce::PixelRGB::indexB + juce::PixelRGB::indexR == 2 && juce::PixelRGB::indexG == 1,
               "the decoder expects RGB or BGR pixels");

namespace
{
    constexpr bool pixelsAreBgr = juce::PixelARGB::indexB == 0;
    static_assert (pixelsAreBgr == (juce::PixelRGB::indexB == 0), "ARGB and RGB pixels differ in their order");

    // The most memory that libpng gives a single ancillary chunk, that libpng
    // holds in all for one picture (its row buffers, zlib's state: the pixels
    // themselves go straight into the juce::Image), and that libjpeg uses in all
    // (a progressive JPEG at the bound keeps 2 bytes per sample).
    constexpr png_alloc_size_t maxPngChunkBytes = 8 * 1024 * 1024;
    constexpr size_t maxPngLibraryBytes = 16 * 1024 * 1024;
    constexpr long maxJpegMemoryBytes = 160L * 1024 * 1024;

    // Real progressive JPEGs have about ten scans; each scan costs a pass over
    // the whole picture.
    constexpr int maxJpegScans = 100;

    bool startsWith (const void* data, size_t numBytes, std::initializer_list<juce::uint8> prefix)
    {
        return numBytes >= prefix.size() && std::memcmp (data, prefix.begin(), prefix.size()) == 0;
    }

    PictureDecoder::Format findFormat (const void* data, size_t numBytes)
    {
        if (startsWith (data, numBytes, { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a }))
            return PictureDecoder::Format::png;

        if (startsWith (data, numBytes, { 0xff, 0xd8, 0xff }))
            return PictureDecoder::Format::jpeg;

        if (startsWith (data, numBytes, { 'G', 'I', 'F', '8', '7', 'a' })
             || startsWith (data, numBytes, { 'G', 'I', 'F', '8', '9', 'a' }))
            return PictureDecoder::Format::gif;

        return PictureDecoder::Format::none;
    }

    // An image whose pixel memory could really be had; JUCE leaves the memory
    // null when a large allocation fails.
    bool hasPixelMemory (const juce::Image::BitmapData& bitmap, int expectedPixelStride)
    {
        return bitmap.data != nullptr && bitmap.pixelStride == expectedPixelStride;
    }

    //==============================================================================
    struct PngInput
    {
        const juce::uint8* data;
        size_t numBytes;
        size_t position;
    };

    void readPngBytes (png_structp png, png_bytep destination, size_t length)
    {
        auto& input = *static_cast<PngInput*> (png_get_io_ptr (png));

        if (length > input.numBytes - input.position)
            png_error (png, "the file ends early");

        std::memcpy (destination, input.data + input.position, length);
        input.position += length;
    }

    /** Every allocation libpng makes for one picture goes through these two
        functions, which refuse anything that would take its total past
        maxPngLibraryBytes. libpng then skips the chunk that asked (an ancillary
        one) or stops with an error; either way the file gets no more memory
        than that, whatever length its chunks declare. */
    struct PngMemory
    {
        size_t inUse = 0;
    };

    // Each block starts with its size, padded to keep the alignment malloc gives.
    union PngBlockHeader
    {
        size_t size;
        std::max_align_t alignment;
    };

    png_voidp allocateForPng (png_structp png, png_alloc_size_t size)
    {
        auto& memory = *static_cast<PngMemory*> (png_get_mem_ptr (png));

        if (size > maxPngLibraryBytes - memory.inUse)
            return nullptr;

        auto* block = static_cast<PngBlockHeader*> (std::malloc (sizeof (PngBlockHeader) + size));

        if (block == nullptr)
            return nullptr;

        block->size = size;
        memory.inUse += size;
        return block + 1;
    }

    void freeForPng (png_structp png, png_voidp pointer)
    {
        if (pointer == nullptr)
            return;

        auto& memory = *static_cast<PngMemory*> (png_get_mem_ptr (png));
        auto* block = static_cast<PngBlockHeader*> (pointer) - 1;
        memory.inUse -= block->size;
        std::free (block);
    }

    // libpng's error callback must not return: it jumps back to the setjmp of
    // the reader's step that is running.
    [[noreturn]] void onPngError (png_structp png, png_const_charp)
    {
        png_longjmp (png, 1);
    }

    void onPngWarning (png_structp, png_const_charp) {}

    struct PngHeader
    {
        png_uint_32 width = 0;
        png_uint_32 height = 0;
        int bitDepth = 0;
        int colourType = 0;
        int interlaceType = 0;
        bool hasAlpha = false;

        bool isSlowKind() const noexcept { return bitDepth == 16 || interlaceType != PNG_INTERLACE_NONE; }
    };

    /** One read of one PNG. Each step that calls libpng sets its own jump target
        and holds no object that needs destroying, so a jump out of libpng skips
        no destructor; the reader itself is destroyed normally afterwards. */
    class PngReader
    {
    public:
        PngReader (const void* data, size_t numBytes)
            : input { static_cast<const juce::uint8*> (data), numBytes, 0 }
        {
            png = png_create_read_struct_2 (PNG_LIBPNG_VER_STRING, nullptr, onPngError, onPngWarning,
                                            &memory, allocateForPng, freeForPng);

            if (png != nullptr)
                info = png_create_info_struct (png);
        }

        ~PngReader()
        {
            if (png != nullptr)
                png_destroy_read_struct (&png, info != nullptr ? &info : nullptr, nullptr);
        }

        bool readHeader (PngHeader& header)
        {
            if (png == nullptr || info == nullptr)
                return false;

            if (setjmp (png_jmpbuf (png)) != 0)
                return false;

            png_set_read_fn (png, &input, readPngBytes);
            png_set_user_limits (png, (png_uint_32) PictureDecoder::maxSide, (png_uint_32) PictureDecoder::maxSide);
            png_set_chunk_malloc_max (png, maxPngChunkBytes);

           #ifdef PNG_HANDLE_AS_UNKNOWN_SUPPORTED
            // Only IHDR, PLTE, tRNS, IDAT and IEND make the picture: every other
            // chunk, known to libpng or not, is skipped unread. (Several of
            // libpng's own handlers, sCAL, pCAL, sPLT, the texts and eXIf among
            // them, would first allocate and clear as much as the chunk's length
            // declares.)
            static const png_byte unusedChunks[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0"
                                                   "pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
            png_set_keep_unknown_chunks (png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
            png_set_keep_unknown_chunks (png, PNG_HANDLE_CHUNK_NEVER, unusedChunks, (int) sizeof (unusedChunks) / 5);
           #endif

            png_read_info (png, info);

            png_get_IHDR (png, info, &header.width, &header.height, &header.bitDepth, &header.colourType,
                          &header.interlaceType, nullptr, nullptr);

            png_bytep transparentAlpha = nullptr;
            png_color_16p transparentColour = nullptr;
            int numTransparent = 0;
            png_get_tRNS (png, info, &transparentAlpha, &numTransparent, &transparentColour);

            header.hasAlpha = (header.colourType & PNG_COLOR_MASK_ALPHA) != 0 || numTransparent != 0;
            return true;
        }

        /** Decodes every row into the rows given, as 8-bit RGB or RGBA (or BGR,
            BGRA) with alpha last. */
        bool readRows (png_bytepp rows, const PngHeader& header, size_t rowBytes)
        {
            if (setjmp (png_jmpbuf (png)) != 0)
                return false;

            if (header.bitDepth == 16)
                png_set_strip_16 (png);

            if (header.colourType == PNG_COLOR_TYPE_PALETTE
                 || header.bitDepth < 8
                 || png_get_valid (png, info, PNG_INFO_tRNS) != 0)
                png_set_expand (png);

            if ((header.colourType & PNG_COLOR_MASK_COLOR) == 0)
                png_set_gray_to_rgb (png);

            if (pixelsAreBgr)
                png_set_bgr (png);

            if (header.hasAlpha)
                png_set_add_alpha (png, 0xff, PNG_FILLER_AFTER);

            png_set_interlace_handling (png);
            png_read_update_info (png, info);

            if (png_get_rowbytes (png, info) != rowBytes)
                return false;

            png_read_image (png, rows);
            png_read_end (png, nullptr);
            return true;
        }

    private:
        PngInput input;
        PngMemory memory;
        png_structp png = nullptr;
        png_infop info = nullptr;

        JUCE_DECLARE_NON_COPYABLE (PngReader)
    };

    juce::Image decodePng (const void* data, size_t numBytes)
    {
        PngReader reader (data, numBytes);
        PngHeader header;

        if (! reader.readHeader (header)
             || ! PictureDecoder::isWithinBound ((int) header.width, (int) header.height, header.isSlowKind()))
            return {};

        const auto width = (int) header.width;
        const auto height = (int) header.height;
        const auto pixelStride = header.hasAlpha ? 4 : 3;

        juce::Image image (header.hasAlpha ? juce::Image::ARGB : juce::Image::RGB, width, height, false);
        juce::Image::BitmapData bitmap (image, juce::Image::BitmapData::readWrite);

        if (! hasPixelMemory (bitmap, pixelStride))
            return {};

        std::vector<png_bytep> rows ((size_t) height);

        for (int y = 0; y < height; ++y)
            rows[(size_t) y] = bitmap.getLinePointer (y);

        if (! reader.readRows (rows.data(), header, (size_t) width * (size_t) pixelStride))
            return {};

        if (header.hasAlpha)
        {
            for (int y = 0; y < height; ++y)
            {
                auto* pixel = reinterpret_cast<juce::PixelARGB*> (bitmap.getLinePointer (y));

                for (int x = 0; x < width; ++x)
                    pixel[x].premultiply();
            }
        }

        image.getProperties()->set ("originalImageHadAlpha", header.hasAlpha);
        return image;
    }

    //==============================================================================
    struct JpegErrors
    {
        jpeg_error_mgr manager;  // first, so that libjpeg's pointer to it is one to this
        std::jmp_buf jump;
    };

    // libjpeg's error_exit must not return: it jumps back to the setjmp of the
    // reader's step that is running.
    [[noreturn]] void onJpegError (j_common_ptr info)
    {
        std::longjmp (reinterpret_cast<JpegErrors*> (info->err)->jump, 1);
    }

    bool isDamageWarning (int messageCode)
    {
        switch (messageCode)
        {
            case JWRN_JPEG_EOF:
            case JWRN_HIT_MARKER:
            case JWRN_HUFF_BAD_CODE:
            case JWRN_ARITH_BAD_CODE:
            case JWRN_MUST_RESYNC:
            case JWRN_NOT_SEQUENTIAL:
            case JWRN_BOGUS_PROGRESSION:
                return true;

            default:
                return false;
        }
    }

    // A warning about damaged data ends the decoding like an error; nothing is printed.
    void onJpegMessage (j_common_ptr info, int level)
    {
        if (level < 0 && isDamageWarning (info->err->msg_code))
            onJpegError (info);
    }

    void onJpegOutput (j_common_ptr) {}

    void onJpegProgress (j_common_ptr info)
    {
        if (info->is_decompressor && reinterpret_cast<j_decompress_ptr> (info)->input_scan_number > maxJpegScans)
            onJpegError (info);
    }

    /** One read of one JPEG, with the same rules as PngReader: each step sets
        its own jump target and holds no object that needs destroying. */
    class JpegReader
    {
    public:
        JpegReader()
        {
            std::memset (&decompress, 0, sizeof (decompress));
            decompress.err = jpeg_std_error (&errors.manager);
            errors.manager.error_exit = onJpegError;
            errors.manager.emit_message = onJpegMessage;
            errors.manager.output_message = onJpegOutput;

            std::memset (&progress, 0, sizeof (progress));
            progress.progress_monitor = onJpegProgress;
        }

        ~JpegReader()
        {
            if (created)
                jpeg_destroy_decompress (&decompress);
        }

        bool readHeader (const void* data, size_t numBytes, int& width, int& height, bool& isProgressive)
        {
            if (setjmp (errors.jump) != 0)
                return false;

            created = true;
            jpeg_create_decompress (&decompress);
            decompress.mem->max_memory_to_use = maxJpegMemoryBytes;
            decompress.progress = &progress;

            jpeg_mem_src (&decompress, const_cast<unsigned char*> (static_cast<const unsigned char*> (data)),
                          (unsigned long) numBytes);

            if (jpeg_read_header (&decompress, TRUE) != JPEG_HEADER_OK)
                return false;

            width = (int) decompress.image_width;
            height = (int) decompress.image_height;
            isProgressive = decompress.progressive_mode != 0;
            return true;
        }

        /** Decodes every row into an RGB image of the header's size. */
        bool readRows (const juce::Image::BitmapData& bitmap, juce::uint8* row)
        {
            if (setjmp (errors.jump) != 0)
                return false;

            decompress.out_color_space = JCS_RGB;

            if (! jpeg_start_decompress (&decompress)
                 || (int) decompress.output_width != bitmap.width
                 || (int) decompress.output_height != bitmap.height
                 || decompress.output_components != 3)
                return false;

            while (decompress.output_scanline < decompress.output_height)
            {
                const auto y = (int) decompress.output_scanline;
                JSAMPROW rowPointer = row;

                if (jpeg_read_scanlines (&decompress, &rowPointer, 1) != 1)
                    return false;

                const auto* source = row;

                for (int x = 0; x < bitmap.width; ++x, source += 3)
                    reinterpret_cast<juce::PixelRGB*> (bitmap.getPixelPointer (x, y))->setARGB (0xff, source[0], source[1], source[2]);
            }

            jpeg_finish_decompress (&decompress);
            return true;
        }

    private:
        jpeg_decompress_struct decompress;
        JpegErrors errors;
        jpeg_progress_mgr progress;
        bool created = false;

        JUCE_DECLARE_NON_COPYABLE (JpegReader)
    };

    juce::Image decodeJpeg (const void* data, size_t numBytes)
    {
        JpegReader reader;
        int width = 0, height = 0;
        bool isProgressive = false;

        if (! reader.readHeader (data, numBytes, width, height, isProgressive)
             || ! PictureDecoder::isWithinBound (width, height, isProgressive))
            return {};

        juce::Image image (juce::Image::RGB, width, height, false);
        const juce::Image::BitmapData bitmap (image, juce::Image::BitmapData::writeOnly);

        if (! hasPixelMemory (bitmap, 3))
            return {};

        juce::HeapBlock<juce::uint8> row ((size_t) width * 3);

        if (! reader.readRows (bitmap, row.get()))
            return {};

        image.getProperties()->set ("originalImageHadAlpha", false);
        return image;
    }

    //==============================================================================
    struct GifInput
    {
        const juce::uint8* data;
        size_t numBytes;
        size_t position;
    };

    // giflib asks for a few bytes at a time; a read past the end gets only the
    // bytes that are left, which giflib takes as an error. So every loop of
    // giflib's (extension blocks, LZW codes that give no pixel, data blocks
    // after the last pixel) ends at the latest with the data.
    int readGifBytes (GifFileType* gif, GifByteType* destination, int length)
    {
        auto& input = *static_cast<GifInput*> (gif->UserData);

        if (length <= 0)
            return 0;

        const auto numToRead = juce::jmin ((size_t) length, input.numBytes - input.position);
        std::memcpy (destination, input.data + input.position, numToRead);
        input.position += numToRead;
        return (int) numToRead;
    }

    struct GifHeader
    {
        // The picture: the logical screen, enlarged where the first frame
        // reaches past it (as browsers show such a frame).
        int width = 0;
        int height = 0;

        int frameLeft = 0;
        int frameTop = 0;
        int frameWidth = 0;
        int frameHeight = 0;
        bool isInterlaced = false;
        int transparentIndex = NO_TRANSPARENT_COLOR;

        /** A transparent colour, or a frame that leaves part of the picture uncovered. */
        bool hasAlpha() const noexcept
        {
            return transparentIndex != NO_TRANSPARENT_COLOR
                || frameLeft > 0 || frameTop > 0 || frameWidth < width || frameHeight < height;
        }
    };

    /** One read of the first frame of one GIF. giflib reports every error by
        its return value; the reader stops at the first one. */
    class GifReader
    {
    public:
        GifReader (const void* data, size_t numBytes)
            : input { static_cast<const juce::uint8*> (data), numBytes, 0 }
        {
            int error = 0;
            gif = DGifOpen (&input, readGifBytes, &error);
        }

        ~GifReader()
        {
            int error = 0;

            if (gif != nullptr)
                DGifCloseFile (gif, &error);
        }

        /** Reads the logical screen, the extensions before the first frame and
            that frame's descriptor; no pixel is decoded. */
        bool readHeader (GifHeader& header)
        {
            if (gif == nullptr)
                return false;

            auto transparentIndex = NO_TRANSPARENT_COLOR;

            for (;;)
            {
                GifRecordType record = UNDEFINED_RECORD_TYPE;

                if (DGifGetRecordType (gif, &record) != GIF_OK)
                    return false;

                if (record == IMAGE_DESC_RECORD_TYPE)
                    break;

                // The trailer before any frame, or a record of no known kind.
                if (record != EXTENSION_RECORD_TYPE)
                    return false;

                int code = 0;
                GifByteType* block = nullptr;

                if (DGifGetExtension (gif, &code, &block) != GIF_OK)
                    return false;

                // The last graphic control block before the frame is the frame's;
                // one of the wrong size says nothing.
                GraphicsControlBlock control {};

                if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr
                     && DGifExtensionToGCB ((size_t) block[0], block + 1, &control) == GIF_OK)
                    transparentIndex = control.TransparentColor;

                while (block != nullptr)
                    if (DGifGetExtensionNext (gif, &block) != GIF_OK)
                        return false;
            }

            if (DGifGetImageDesc (gif) != GIF_OK)
                return false;

            const auto& frame = gif->Image;
            colourMap = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;

            if (colourMap == nullptr || colourMap->Colors == nullptr
                 || colourMap->ColorCount < 1 || colourMap->ColorCount > 256
                 || frame.Left < 0 || frame.Top < 0 || frame.Width < 1 || frame.Height < 1)
                return false;

            header.frameLeft = frame.Left;
            header.frameTop = frame.Top;
            header.frameWidth = frame.Width;
            header.frameHeight = frame.Height;
            header.isInterlaced = frame.Interlace;
            header.transparentIndex = transparentIndex;
            header.width = juce::jmax (gif->SWidth, frame.Left + frame.Width);
            header.height = juce::jmax (gif->SHeight, frame.Top + frame.Height);
            return true;
        }

        /** Decodes the frame's rows into a picture of the header's size, whose
            pixels outside the frame are already clear. A pixel outside the
            colour map counts as damage. */
        bool readRows (const juce::Image::BitmapData& bitmap, const GifHeader& header, juce::uint8* row)
        {
            juce::PixelARGB palette[256] {};

            for (int i = 0; i < colourMap->ColorCount; ++i)
            {
                const auto& colour = colourMap->Colors[i];
                palette[i].setARGB (0xff, colour.Red, colour.Green, colour.Blue);
            }

            if (header.transparentIndex >= 0 && header.transparentIndex < colourMap->ColorCount)
                palette[header.transparentIndex] = juce::PixelARGB (0, 0, 0, 0);

            const auto hasAlpha = header.hasAlpha();

            // An interlaced frame sends every 8th row from row 0, then from row 4,
            // every 4th from row 2, every 2nd from row 1.
            static constexpr int firstRows[] = { 0, 4, 2, 1 };
            static constexpr int rowSteps[] = { 8, 8, 4, 2 };
            const auto numPasses = header.isInterlaced ? 4 : 1;

            for (int pass = 0; pass < numPasses; ++pass)
            {
                const auto step = header.isInterlaced ? rowSteps[pass] : 1;

                for (auto y = header.isInterlaced ? firstRows[pass] : 0; y < header.frameHeight; y += step)
                {
                    if (DGifGetLine (gif, row, header.frameWidth) != GIF_OK)
                        return false;

                    auto* pixel = bitmap.getPixelPointer (header.frameLeft, header.frameTop + y);

                    for (int x = 0; x < header.frameWidth; ++x, pixel += bitmap.pixelStride)
                    {
                        if ((int) row[x] >= colourMap->ColorCount)
                            return false;

                        if (hasAlpha)
                            reinterpret_cast<juce::PixelARGB*> (pixel)->set (palette[row[x]]);
                        else
                            reinterpret_cast<juce::PixelRGB*> (pixel)->set (palette[row[x]]);
                    }
                }
            }

            return true;
        }

    private:
        GifInput input;
        GifFileType* gif = nullptr;
        const ColorMapObject* colourMap = nullptr;

        JUCE_DECLARE_NON_COPYABLE (GifReader)
    };

    juce::Image decodeGif (const void* data, size_t numBytes)
    {
        GifReader reader (data, numBytes);
        GifHeader header;

        if (! reader.readHeader (header) || ! PictureDecoder::isWithinBound (header.width, header.height))
            return {};

        const auto hasAlpha = header.hasAlpha();
        juce::Image image (hasAlpha ? juce::Image::ARGB : juce::Image::RGB, header.width, header.height, hasAlpha);
        const juce::Image::BitmapData bitmap (image, juce::Image::BitmapData::readWrite);

        if (! hasPixelMemory (bitmap, hasAlpha ? 4 : 3))
            return {};

        juce::HeapBlock<juce::uint8> row ((size_t) header.frameWidth);

        if (! reader.readRows (bitmap, header, row.get()))
            return {};

        image.getProperties()->set ("originalImageHadAlpha", hasAlpha);
        return image;
    }
}

//==============================================================================
bool PictureDecoder::isWithinBound
 (int width, int height, bool isSlowKind) noexcept
{
    return width >= 1 && height >= 1
        && width <= maxSide && height <= maxSide
        && (juce::int64) width * height <= (isSlowKind ? maxSlowPixels : maxPixels);
}

PictureDecoder::Header PictureDecoder::readHeader (const void* data, size_t numBytes)
{
    Header header;
    const auto format = findFormat (data, numBytes);

    if (format == Format::png)
    {
        PngReader reader (data, numBytes);
        PngHeader png;

        if (reader.readHeader (png))
            header = { format, (int) png.width, (int) png.height, png.isSlowKind() };
    }
    else if (format == Format::jpeg)
    {
        JpegReader reader;
        int width = 0, height = 0;
        bool isProgressive = false;

        if (reader.readHeader (data, numBytes, width, height, isProgressive))
            header = { format, width, height, isProgressive };
    }
    else if (format == Format::gif)
    {
        GifReader reader (data, numBytes);
        GifHeader gif;

        if (reader.readHeader (gif))
            header = { format, gif.width, gif.height, false };
    }

    return header;
}

juce::Image PictureDecoder::decode (const void* data, size_t numBytes)
{
    switch (findFormat (data, numBytes))
    {
        case Format::png:   return decodePng (data, numBytes);
        case Format::jpeg:  return decodeJpeg (data, numBytes);
        case Format::gif:   return decodeGif (data, numBytes);
        case Format::none:  break;
    }

    return {};
}

bool PictureDecoder::readFile (const juce::File& file, juce::MemoryBlock& result, bool followSymlink)
{
    size_t numBytes = 0;

    if (RegularFileReader::read (file, result, numBytes, maxFileBytes, followSymlink) != RegularFileReader::Result::read)
    {
        result.reset();
        return false;
    }

    result.setSize (numBytes);
    return true;
}
