/*
 * Decodes PNG and JPEG bytes held in memory into a juce::Image, and reads picture files from disk
 * under a size limit. findFormat picks a decoder by the leading signature. Each decoder reads only
 * the header through its reader class, checks the size with PictureDecoder::isWithinBound,
 * allocates the image, then has the reader decode rows straight into the image's pixel memory. A
 * reader's readHeader must run before its readRows. Library errors come back through
 * setjmp/longjmp, set at the start of each step, so they turn into false and then a null image.
 */
#include "PictureDecoder.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <png.h>

extern "C"
{
 #include <jpeglib.h>
 #include <jerror.h>
}

#if ! JUCE_WINDOWS
 #include <cerrno>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

// The decoders write straight into juce::Image's pixel memory, in its byte order.
static_assert (juce::PixelARGB::indexA == 3, "the decoder expects the alpha byte last");
// Together with the alpha check, these allow only two byte layouts, so the single flag
// pixelsAreBgr is enough to pick the order.
static_assert (juce::PixelARGB::indexB + juce::PixelARGB::indexR == 2 && juce::PixelARGB::indexG == 1,
               "the decoder expects RGBA or BGRA pixels");
static_assert (juce::PixelRGB::indexB + juce::PixelRGB::indexR == 2 && juce::PixelRGB::indexG == 1,
               "the decoder expects RGB or BGR pixels");

namespace
{
    // Used by the PNG reader to ask for blue-first output; the JPEG path writes through
    // PixelRGB::setARGB, which places the bytes itself.
    constexpr bool pixelsAreBgr = juce::PixelARGB::indexB == 0;
    static_assert (pixelsAreBgr == (juce::PixelRGB::indexB == 0), "ARGB and RGB pixels differ in their order");

    // The most memory that libpng gives a single ancillary chunk, and that libjpeg
    // uses in all (a progressive JPEG at the bound keeps 2 bytes per sample).
    constexpr png_alloc_size_t maxPngChunkBytes = 8 * 1024 * 1024;
    // Handed to libjpeg's memory manager as max_memory_to_use once the decompressor is created.
    constexpr long maxJpegMemoryBytes = 160L * 1024 * 1024;

    // Real progressive JPEGs have about ten scans; each scan costs a pass over
    // the whole picture.
    constexpr int maxJpegScans = 100;

    bool startsWith (const void* data, size_t numBytes, std::initializer_list<juce::uint8> prefix)
    {
        // A buffer shorter than the prefix never matches, so memcmp never reads past numBytes.
        return numBytes >= prefix.size() && std::memcmp (data, prefix.begin(), prefix.size()) == 0;
    }

    // Only the leading bytes decide here; anything else, an empty buffer included, is
    // Format::none.
    PictureDecoder::Format findFormat (const void* data, size_t numBytes)
    {
        if (startsWith (data, numBytes, { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a }))
            return PictureDecoder::Format::png;

        if (startsWith (data, numBytes, { 0xff, 0xd8, 0xff }))
            return PictureDecoder::Format::jpeg;

        return PictureDecoder::Format::none;
    }

    // An image whose pixel memory could really be had; JUCE leaves the memory
    // null when a large allocation fails.
    bool hasPixelMemory (const juce::Image::BitmapData& bitmap, int expectedPixelStride)
    {
        // The stride check also confirms that the image has the 3- or 4-byte pixel layout the
        // decoders write.
        return bitmap.data != nullptr && bitmap.pixelStride == expectedPixelStride;
    }

    //==============================================================================
    struct PngInput
    {
        const juce::uint8* data;
        size_t numBytes;
        // The next unread byte; it never passes numBytes, because readPngBytes advances it only
        // after a bounds check.
        size_t position;
    };

    // libpng's read callback. The test compares against the bytes left, so it cannot overflow.
    // With numBytes 100, position 96 and length 8, 8 > 4 raises png_error, which ends in
    // onPngError's longjmp instead of a partial copy.
    void readPngBytes (png_structp png, png_bytep destination, size_t length)
    {
        auto& input = *static_cast<PngInput*> (png_get_io_ptr (png));

        if (length > input.numBytes - input.position)
            png_error (png, "the file ends early");

        std::memcpy (destination, input.data + input.position, length);
        input.position += length;
    }

    // libpng's error callback must not return: it jumps back to the setjmp of
    // the reader's step that is running.
    [[noreturn]] void onPngError (png_structp png, png_const_charp)
    {
        png_longjmp (png, 1);
    }

    // Warnings are dropped; libpng goes on after this returns.
    void onPngWarning (png_structp, png_const_charp) {}

    struct PngHeader
    {
        png_uint_32 width = 0;
        png_uint_32 height = 0;
        int bitDepth = 0;
        int colourType = 0;
        int interlaceType = 0;
        bool hasAlpha = false;

        // Either property puts the picture under maxSlowPixels instead of maxPixels.
        bool isSlowKind() const noexcept { return bitDepth == 16 || interlaceType != PNG_INTERLACE_NONE; }
    };

    /** One read of one PNG. Each step that calls libpng sets its own jump target
        and holds no object that needs destroying, so a jump out of libpng skips
        no destructor; the reader itself is destroyed normally afterwards. */
    class PngReader
    {
    public:
        // A failed create leaves png or info null; readHeader then returns false, and the
        // destructor copes with either one being null.
        PngReader (const void* data, size_t numBytes)
            : input { static_cast<const juce::uint8*> (data), numBytes, 0 }
        {
            png = png_create_read_struct (PNG_LIBPNG_VER_STRING, nullptr, onPngError, onPngWarning);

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

            // Set in every step, because a jump buffer saved in a function that has since returned
            // can no longer be used. A jump lands here and returns false.
            if (setjmp (png_jmpbuf (png)) != 0)
                return false;

            png_set_read_fn (png, &input, readPngBytes);
            // libpng refuses larger sides while reading the header, before any row memory is
            // allocated.
            png_set_user_limits (png, (png_uint_32) PictureDecoder::maxSide, (png_uint_32) PictureDecoder::maxSide);
            png_set_chunk_malloc_max (png, maxPngChunkBytes);

           #ifdef PNG_HANDLE_AS_UNKNOWN_SUPPORTED
            // Texts, profiles and chunks of no use to a picture are skipped unread.
            static const png_byte unusedChunks[] = "iCCP\0iTXt\0tEXt\0zTXt\0eXIf\0sPLT";
            // The first call makes libpng discard chunks it does not know. The second adds the six
            // named chunks to the skipped set.
            png_set_keep_unknown_chunks (png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
            png_set_keep_unknown_chunks (png, PNG_HANDLE_CHUNK_NEVER, unusedChunks, 6);
           #endif

            // Reads every chunk up to the image data, which readRows then consumes.
            png_read_info (png, info);

            png_get_IHDR (png, info, &header.width, &header.height, &header.bitDepth, &header.colourType,
                          &header.interlaceType, nullptr, nullptr);

            png_bytep transparentAlpha = nullptr;
            png_color_16p transparentColour = nullptr;
            int numTransparent = 0;
            // A tRNS chunk makes the picture count as having alpha even without an alpha channel.
            // numTransparent stays 0 when there is none.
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

            // 16-bit samples keep only their high byte.
            if (header.bitDepth == 16)
                png_set_strip_16 (png);

            // Palette, sub-8-bit grey and tRNS pictures are expanded to 8-bit channels, with tRNS
            // turned into an alpha channel.
            if (header.colourType == PNG_COLOR_TYPE_PALETTE
                 || header.bitDepth < 8
                 || png_get_valid (png, info, PNG_INFO_tRNS) != 0)
                png_set_expand (png);

            // Grey becomes three equal colour bytes, so every output pixel has three colour bytes.
            if ((header.colourType & PNG_COLOR_MASK_COLOR) == 0)
                png_set_gray_to_rgb (png);

            if (pixelsAreBgr)
                png_set_bgr (png);

            // Asks for a 0xff alpha byte after the colour where a transformed pixel would lack
            // one, so each pixel fills the four bytes of an ARGB pixel.
            if (header.hasAlpha)
                png_set_add_alpha (png, 0xff, PNG_FILLER_AFTER);

            // Makes png_read_image run every interlace pass and deliver whole rows.
            png_set_interlace_handling (png);
            // Applies the transforms above, so png_get_rowbytes reports the output row size.
            png_read_update_info (png, info);

            // With width 100 and alpha, the output must be 400 bytes a row. Any mismatch means the
            // layout is not the one the image holds, and no row is written.
            if (png_get_rowbytes (png, info) != rowBytes)
                return false;

            png_read_image (png, rows);
            // Reads on to the end, so damaged data after the last row still fails the decode.
            png_read_end (png, nullptr);
            return true;
        }

    private:
        PngInput input;
        // png and info are owned here and freed together in the destructor.
        png_structp png = nullptr;
        png_infop info = nullptr;

        JUCE_DECLARE_NON_COPYABLE (PngReader)
    };

    juce::Image decodePng (const void* data, size_t numBytes)
    {
        PngReader reader (data, numBytes);
        PngHeader header;

        // Refused before allocating: a 5000 × 5000 interlaced PNG has 25,000,000 pixels, within
        // maxPixels but over maxSlowPixels, so it gives a null image.
        if (! reader.readHeader (header)
             || ! PictureDecoder::isWithinBound ((int) header.width, (int) header.height, header.isSlowKind()))
            return {};

        const auto width = (int) header.width;
        const auto height = (int) header.height;
        const auto pixelStride = header.hasAlpha ? 4 : 3;

        // Left uncleared, because readRows overwrites every byte, or else the image is dropped.
        juce::Image image (header.hasAlpha ? juce::Image::ARGB : juce::Image::RGB, width, height, false);
        // readWrite, since premultiplying reads the decoded pixels back.
        juce::Image::BitmapData bitmap (image, juce::Image::BitmapData::readWrite);

        if (! hasPixelMemory (bitmap, pixelStride))
            return {};

        // One pointer per line into the image's memory; the line stride can exceed the row bytes,
        // so each line pointer is fetched separately.
        std::vector<png_bytep> rows ((size_t) height);

        for (int y = 0; y < height; ++y)
            rows[(size_t) y] = bitmap.getLinePointer (y);

        // If libpng fails part way through, the partly filled image is dropped.
        if (! reader.readRows (rows.data(), header, (size_t) width * (size_t) pixelStride))
            return {};

        if (header.hasAlpha)
        {
            // JUCE's ARGB pixels hold premultiplied colour, while PNG stores straight alpha: red
            // 200 at alpha 128 becomes about 100.
            for (int y = 0; y < height; ++y)
            {
                auto* pixel = reinterpret_cast<juce::PixelARGB*> (bitmap.getLinePointer (y));

                for (int x = 0; x < width; ++x)
                    pixel[x].premultiply();
            }
        }

        // Records whether the source had alpha, as a property of the image.
        image.getProperties()->set ("originalImageHadAlpha", header.hasAlpha);
        return image;
    }

    //==============================================================================
    struct JpegErrors
    {
        jpeg_error_mgr manager;  // first, so that libjpeg's pointer to it is one to this
        // The target of onJpegError; each reader step sets it again with setjmp.
        std::jmp_buf jump;
    };

    // libjpeg's error_exit must not return: it jumps back to the setjmp of the
    // reader's step that is running.
    [[noreturn]] void onJpegError (j_common_ptr info)
    {
        // This cast works because manager is the first member of JpegErrors.
        std::longjmp (reinterpret_cast<JpegErrors*> (info->err)->jump, 1);
    }

    // These are the warnings libjpeg raises for corrupt or truncated data, after which it would go
    // on decoding. Any other code is ignored.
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
        // A negative level marks a warning; levels of 0 and above are trace messages and never end
        // the decoding.
        if (level < 0 && isDamageWarning (info->err->msg_code))
            onJpegError (info);
    }

    // Keeps libjpeg from printing anything.
    void onJpegOutput (j_common_ptr) {}

    void onJpegProgress (j_common_ptr info)
    {
        // input_scan_number counts the scans read so far, so a file with 101 scans is stopped once
        // the monitor sees the 101st.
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
            // Zeroed so that every field starts known. jpeg_create_decompress keeps the err
            // pointer set here.
            std::memset (&decompress, 0, sizeof (decompress));
            // Fills in libjpeg's default handlers, and the next three lines replace them.
            decompress.err = jpeg_std_error (&errors.manager);
            errors.manager.error_exit = onJpegError;
            errors.manager.emit_message = onJpegMessage;
            errors.manager.output_message = onJpegOutput;

            std::memset (&progress, 0, sizeof (progress));
            progress.progress_monitor = onJpegProgress;
        }

        ~JpegReader()
        {
            // Destroys the decompressor only if readHeader got as far as creating it.
            if (created)
                jpeg_destroy_decompress (&decompress);
        }

        bool readHeader (const void* data, size_t numBytes, int& width, int& height, bool& isProgressive)
        {
            if (setjmp (errors.jump) != 0)
                return false;

            created = true;
            jpeg_create_decompress (&decompress);
            // Set after creation, since creation builds the memory manager this limit belongs to.
            decompress.mem->max_memory_to_use = maxJpegMemoryBytes;
            decompress.progress = &progress;

            // jpeg_mem_src takes a non-const pointer but only reads from it.
            jpeg_mem_src (&decompress, const_cast<unsigned char*> (static_cast<const unsigned char*> (data)),
                          (unsigned long) numBytes);

            // With TRUE, a stream holding only tables raises an error instead of returning; a
            // return other than JPEG_HEADER_OK is refused as well.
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

            // Asks for three-sample RGB output.
            decompress.out_color_space = JCS_RGB;

            // Any size or sample count other than the one the bitmap was made for ends the decode
            // before anything is written.
            if (! jpeg_start_decompress (&decompress)
                 || (int) decompress.output_width != bitmap.width
                 || (int) decompress.output_height != bitmap.height
                 || decompress.output_components != 3)
                return false;

            // Decodes one line at a time into the scratch row, then copies it through
            // PixelRGB::setARGB. RGB 10,20,30 becomes bytes 30,20,10 when blue comes first.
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

            // Reads on to the end of the stream; a damage warning raised here ends the decode like
            // one raised during the rows.
            jpeg_finish_decompress (&decompress);
            return true;
        }

    private:
        jpeg_decompress_struct decompress;
        JpegErrors errors;
        jpeg_progress_mgr progress;
        // Set just before jpeg_create_decompress is called; the destructor reads it.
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
        // writeOnly, since readRows only writes pixels.
        const juce::Image::BitmapData bitmap (image, juce::Image::BitmapData::writeOnly);

        if (! hasPixelMemory (bitmap, 3))
            return {};

        // Scratch space for one decoded line of width × 3 bytes, reused for every line.
        juce::HeapBlock<juce::uint8> row ((size_t) width * 3);

        if (! reader.readRows (bitmap, row.get()))
            return {};

        image.getProperties()->set ("originalImageHadAlpha", false);
        return image;
    }
}

//==============================================================================
bool PictureDecoder::isWithinBound (int width, int height, bool isSlowKind) noexcept
{
    // The 64-bit product cannot overflow: 10000 × 10000 gives 100,000,000, which is over maxPixels
    // and refused. A zero or negative side fails the first checks.
    return width >= 1 && height >= 1
        && width <= maxSide && height <= maxSide
        && (juce::int64) width * height <= (isSlowKind ? maxSlowPixels : maxPixels);
}

// Runs only the header step of the matching reader. An unknown format or an unreadable header
// comes back as the default Header, which isAcceptable refuses.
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

    return header;
}

// A buffer with no known signature gives a null image without any library call.
juce::Image PictureDecoder::decode (const void* data, size_t numBytes)
{
    switch (findFormat (data, numBytes))
    {
        case Format::png:   return decodePng (data, numBytes);
        case Format::jpeg:  return decodeJpeg (data, numBytes);
        case Format::none:  break;
    }

    return {};
}

bool PictureDecoder::readFile (const juce::File& file, juce::MemoryBlock& result, bool followSymlink)
{
    // Cleared first, so every false return leaves result empty.
    result.reset();

   #if JUCE_WINDOWS
    juce::ignoreUnused (followSymlink);

    // The size is checked before reading, and any failure clears whatever was loaded.
    if (! file.existsAsFile() || file.getSize() > maxFileBytes || ! file.loadFileAsData (result))
    {
        result.reset();
        return false;
    }

    return true;
   #else
    // O_NONBLOCK: a FIFO in the file's place is opened without waiting for a
    // writer, and then refused as no regular file.
    const auto handle = ::open (file.getFullPathName().toRawUTF8(),
                                O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followSymlink ? 0 : O_NOFOLLOW));

    // Fails for a missing file and, with followSymlink false, for a symlink at the path.
    if (handle < 0)
        return false;

    struct stat info {};
    // fstat works on the opened handle, not the path, so these checks apply to the very file that
    // is read.
    auto ok = ::fstat (handle, &info) == 0 && S_ISREG (info.st_mode) && info.st_size <= maxFileBytes;
    size_t total = 0;

    // Sized to the reported length, so a file that keeps its size needs a single buffer.
    if (ok)
        result.setSize ((size_t) info.st_size);

    while (ok)
    {
        // A file that grows while it is read is held to the same limit.
        if (total == result.getSize())
            result.setSize (juce::jmin (total + 65536, (size_t) maxFileBytes + 1));

        // Reads into whatever room is left after the bytes already read.
        const auto numRead = ::read (handle, static_cast<char*> (result.getData()) + total, result.getSize() - total);

        // End of file. total may be less than st_size if the file shrank.
        if (numRead == 0)
            break;

        if (numRead < 0)
        {
            // An interrupted read is retried; any other error ends the loop with a failure.
            ok = (errno == EINTR);
            continue;
        }

        total += (size_t) numRead;
        // The buffer grows to at most maxFileBytes + 1, so a single byte past the limit marks the
        // file as too large.
        ok = total <= (size_t) maxFileBytes;
    }

    ::close (handle);

    if (! ok)
    {
        result.reset();
        return false;
    }

    // Trims the buffer to the bytes really read.
    result.setSize (total);
    return true;
   #endif
}
