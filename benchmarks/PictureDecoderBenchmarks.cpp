/*
 * Builds PNG, JPEG and GIF pictures in memory with libpng, libjpeg and giflib at PictureDecoder's
 * pixel and data limits, then times how long they take to decode. Each make function fills its
 * rows from makeRow and returns the encoded file as a juce::MemoryBlock. Each benchmark keeps that
 * block in a function-local static and passes it to decodeBothWays. decodeBothWays first checks
 * the block against PictureDecoder's file size and header limits. It then times
 * PictureDecoder::decode and juce::ImageFileFormat::loadFrom on the same bytes, reporting the
 * first as the manual iteration time and the second as counters.
 */
#include <benchmark/benchmark.h>

#include "PictureDecoder.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include <gif_lib.h>
#include <png.h>

// jpeglib.h is included with C linkage so that its functions link as C symbols.
extern "C"
{
 #include <jpeglib.h>
}

// The worst pictures that the decoder still takes. Two kinds bound the work:
// the most pixels (10000 x 2500 for an 8-bit PNG and a baseline JPEG, 4000 x
// 3250 for a 16-bit interlaced PNG and a progressive 4:4:4 JPEG, of smooth
// content so that the file stays under the size limit), and
// the most compressed data (noise, which does not compress, in a file just
// under the size limit); a GIF at the most pixels, where its LZW decoding
// does the most work. Each case decodes the same bytes with the plug-in's
// decoder (the measured time) and with JUCE's own loader (the reference), and
// reports both and their ratio. The pictures take seconds to make, so the
// CTest smoke run leaves them out (their names end in "AtTheBound").

namespace
{
    constexpr int boundWidth = 10000;
    // Integer division rounds down, so boundWidth * boundHeight never exceeds
    // PictureDecoder::maxPixels.
    constexpr int boundHeight = (int) (PictureDecoder::maxPixels / boundWidth);

    // The slow kinds: interlaced or 16-bit PNG, progressive JPEG.
    constexpr int slowBoundWidth = 4000;
    // This also rounds down, so slowBoundWidth * slowBoundHeight stays within
    // PictureDecoder::maxSlowPixels.
    constexpr int slowBoundHeight = (int) (PictureDecoder::maxSlowPixels / slowBoundWidth);

    enum class Content { smooth, noise };

    // Returns numBytes bytes for row y. The same y and content always give the same bytes, so
    // every run encodes the same picture.
    std::vector<unsigned char> makeRow (size_t numBytes, int y, Content content)
    {
        std::vector<unsigned char> row (numBytes);
        // Seeding from the row index gives each row of noise a different sequence.
        auto seed = (unsigned int) y * 2654435761u;

        for (size_t i = 0; i < numBytes; ++i)
        {
            // The seed steps once per byte even for smooth content; noise keeps only its top eight
            // bits.
            seed = seed * 1664525u + 1013904223u;
            // For smooth content, i = 14 and y = 9 give 14 / 7 + 9 / 3 = 5. The value rises by one
            // every 7 bytes and every 3 rows and wraps at 256, which compresses well.
            row[i] = content == Content::noise ? (unsigned char) (seed >> 24)
                                               : (unsigned char) ((i / 7 + (size_t) y / 3) & 0xff);
        }

        return row;
    }

    juce::MemoryBlock makePng (int width, int height, bool sixteenBit, bool interlaced, Content content)
    {
        juce::MemoryOutputStream out;
        auto png = png_create_write_struct (PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        auto info = png_create_info_struct (png);

        // libpng hands every encoded chunk to this callback, which appends it to out; no flush
        // function is needed for memory.
        png_set_write_fn (png, &out,
                          [] (png_structp p, png_bytep data, size_t length)
                          {
                              static_cast<juce::MemoryOutputStream*> (png_get_io_ptr (p))->write (data, length);
                          },
                          nullptr);

        // Noise gains little from deeper compression, so it uses level 1, and smooth content uses
        // level 6.
        png_set_compression_level (png, content == Content::noise ? 1 : 6);
        // Pixels are RGBA, so 8-bit rows take 4 bytes per pixel and 16-bit rows take 8.
        png_set_IHDR (png, info, (png_uint_32) width, (png_uint_32) height, sixteenBit ? 16 : 8, PNG_COLOR_TYPE_RGB_ALPHA,
                      interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                      PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info (png, info);

        // For example, 4000 pixels at 16 bits give 32000 bytes, and 10000 pixels at 8 bits give
        // 40000.
        const auto rowBytes = png_get_rowbytes (png, info);
        // All rows stay in memory because png_write_image takes a pointer to every row and makes
        // its own Adam7 passes over them.
        std::vector<std::vector<unsigned char>> rows;

        for (int y = 0; y < height; ++y)
            rows.push_back (makeRow (rowBytes, y, content));

        // These pointers point into rows, so rows must not be resized while they are in use.
        std::vector<png_bytep> pointers;

        for (auto& row : rows)
            pointers.push_back (row.data());

        png_write_image (png, pointers.data());
        png_write_end (png, nullptr);
        png_destroy_write_struct (&png, &info);
        return out.getMemoryBlock();
    }

    juce::MemoryBlock makeJpeg (int width, int height, int quality, Content content, bool progressive)
    {
        jpeg_compress_struct compress {};
        jpeg_error_mgr errors {};
        compress.err = jpeg_std_error (&errors);
        jpeg_create_compress (&compress);

        unsigned char* buffer = nullptr;
        unsigned long size = 0;
        // libjpeg allocates the output buffer and fills buffer and size as compression goes.
        jpeg_mem_dest (&compress, &buffer, &size);

        compress.image_width = (JDIMENSION) width;
        compress.image_height = (JDIMENSION) height;
        compress.input_components = 3;
        compress.in_color_space = JCS_RGB;
        // jpeg_set_defaults reads in_color_space, so it must come after the colour space is set.
        jpeg_set_defaults (&compress);
        // TRUE limits the quantisation tables to baseline values.
        jpeg_set_quality (&compress, quality, TRUE);

        // No chroma subsampling: the most data per pixel.
        for (int c = 0; c < 3; ++c)
            compress.comp_info[c].h_samp_factor = compress.comp_info[c].v_samp_factor = 1;

        // This must follow jpeg_set_defaults, because it replaces the single sequential scan with
        // a progressive script.
        if (progressive)
            jpeg_simple_progression (&compress);

        jpeg_start_compress (&compress, TRUE);

        // next_scanline counts the rows written so far and also serves as the row index for
        // makeRow.
        while (compress.next_scanline < compress.image_height)
        {
            auto row = makeRow ((size_t) width * 3, (int) compress.next_scanline, content);
            JSAMPROW pointer = row.data();
            jpeg_write_scanlines (&compress, &pointer, 1);
        }

        jpeg_finish_compress (&compress);
        jpeg_destroy_compress (&compress);

        // The MemoryBlock keeps its own copy, so the buffer libjpeg allocated is freed straight
        // after.
        juce::MemoryBlock result (buffer, size);
        std::free (buffer);
        return result;
    }

    // A 256-colour GIF whose pixels are the red samples of makeRow.
    juce::MemoryBlock makeGif (int width, int height, Content content)
    {
        juce::MemoryOutputStream out;
        int error = 0;
        // giflib writes through this callback into out and puts any failure code in error.
        auto* gif = EGifOpen (&out,
                              [] (GifFileType* g, const GifByteType* data, int length)
                              {
                                  static_cast<juce::MemoryOutputStream*> (g->UserData)->write (data, (size_t) length);
                                  return length;
                              },
                              &error);

        std::vector<GifColorType> colours;

        // For example, i = 100 gives (100, 155, 44), because 300 wraps to 44 in a byte.
        for (int i = 0; i < 256; ++i)
            colours.push_back ({ (GifByteType) i, (GifByteType) (255 - i), (GifByteType) (i * 3) });

        auto* map = GifMakeMapObject (256, colours.data());
        // The screen uses 8 bits of colour resolution and background index 0.
        EGifPutScreenDesc (gif, width, height, 8, 0, map);
        // One frame covers the whole screen, is not interlaced and has no local colour map.
        EGifPutImageDesc (gif, 0, 0, width, height, false, nullptr);

        for (int y = 0; y < height; ++y)
        {
            // Each byte of the row is one palette index, so a row is width bytes long.
            auto row = makeRow ((size_t) width, y, content);
            EGifPutLine (gif, row.data(), width);
        }

        // Closing writes the trailer and releases gif.
        EGifCloseFile (gif, &error);
        GifFreeMapObject (map);
        return out.getMemoryBlock();
    }

    void decodeBothWays (benchmark::State& state, const juce::MemoryBlock& bytes)
    {
        using Clock = std::chrono::steady_clock;
        double ownSeconds = 0.0, juceSeconds = 0.0;

        // Only pictures the decoder accepts are timed; anything larger or refused by the header
        // check skips the benchmark before any decode.
        if (bytes.getSize() > (size_t) PictureDecoder::maxFileBytes
             || ! PictureDecoder::readHeader (bytes.getData(), bytes.getSize()).isAcceptable())
        {
            state.SkipWithError ("the picture is over the bound");
            return;
        }

        for (auto _ : state)
        {
            const auto start = Clock::now();
            auto own = PictureDecoder::decode (bytes.getData(), bytes.getSize());
            const auto middle = Clock::now();

            // Marking the error does not end this iteration; the reference decode still runs.
            if (own.isNull())
                state.SkipWithError ("the decoder refused a picture within the bound");

            // The image is released between middle and middleAgain, so freeing it counts towards
            // neither timing.
            own = {};

            const auto middleAgain = Clock::now();
            // false makes the stream read the block in place instead of copying it.
            juce::MemoryInputStream stream (bytes, false);
            auto reference = juce::ImageFileFormat::loadFrom (stream);
            const auto end = Clock::now();
            // This keeps the reference decode from being dropped as unused.
            benchmark::DoNotOptimize (reference);

            const auto ownTime = std::chrono::duration<double> (middle - start).count();
            ownSeconds += ownTime;
            juceSeconds += std::chrono::duration<double> (end - middleAgain).count();
            // Under UseManualTime only the plug-in's decode counts as the iteration time.
            state.SetIterationTime (ownTime);
        }

        // For example, 0.9 s of own decoding and 1.8 s of JUCE decoding over 3 iterations give
        // juce_ms 600 and ratio_to_juce 0.5.
        const auto iterations = (double) state.iterations();
        state.counters["file_MB"] = (double) bytes.getSize() / (1024.0 * 1024.0);
        state.counters["juce_ms"] = 1000.0 * juceSeconds / iterations;
        state.counters["ratio_to_juce"] = ownSeconds / juceSeconds;
    }
}

static void BM_DecodePng16BitInterlacedMostPixels_AtTheBound (benchmark::State& state)
{
    // The static is built on the first call and reused by later runs of this benchmark.
    static const auto bytes = makePng (slowBoundWidth, slowBoundHeight, true, true, Content::smooth);
    decodeBothWays (state, bytes);
}
// Three fixed iterations, because each one decodes a very large picture twice.
BENCHMARK (BM_DecodePng16BitInterlacedMostPixels_AtTheBound)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

static void BM_DecodeJpegProgressiveMostPixels_AtTheBound (benchmark::State& state)
{
    static const auto bytes = makeJpeg (slowBoundWidth, slowBoundHeight, 90, Content::smooth, true);
    decodeBothWays (state, bytes);
}
BENCHMARK (BM_DecodeJpegProgressiveMostPixels_AtTheBound)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

// Noise of 4 bytes a pixel fills the size limit at about 4 megapixels.
static void BM_DecodePngNoiseMostData_AtTheBound (benchmark::State& state)
{
    // 2040 x 2040 is 4,161,600 pixels, which is 16,646,400 bytes of noise before compression.
    static const auto bytes = makePng (2040, 2040, false, false, Content::noise);
    decodeBothWays (state, bytes);
}
BENCHMARK (BM_DecodePngNoiseMostData_AtTheBound)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

// Quality 100 noise takes about 2.9 bytes a pixel.
static void BM_DecodeJpegProgressiveNoiseMostData_AtTheBound (benchmark::State& state)
{
    // 2350 x 2350 is 5,522,500 pixels; at about 2.9 bytes each that is roughly 16 million bytes.
    static const auto bytes = makeJpeg (2350, 2350, 100, Content::noise, true);
    decodeBothWays (state, bytes);
}
BENCHMARK (BM_DecodeJpegProgressiveNoiseMostData_AtTheBound)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

static void BM_DecodePng8BitMostPixels_AtTheBound (benchmark::State& state)
{
    static const auto bytes = makePng (boundWidth, boundHeight, false, false, Content::smooth);
    decodeBothWays (state, bytes);
}
BENCHMARK (BM_DecodePng8BitMostPixels_AtTheBound)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

static void BM_DecodeJpegBaselineMostPixels_AtTheBound (benchmark::State& state)
{
    static const auto bytes = makeJpeg (boundWidth, boundHeight, 90, Content::smooth, false);
    decodeBothWays (state, bytes);
}
BENCHMARK (BM_DecodeJpegBaselineMostPixels_AtTheBound)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

static void BM_DecodeGifMostPixels_AtTheBound (benchmark::State& state)
{
    // The GIF uses the full 8-bit pixel bound with smooth content, so every pixel goes through LZW
    // decoding.
    static const auto bytes = makeGif (boundWidth, boundHeight, Content::smooth);
    decodeBothWays (state, bytes);
}
BENCHMARK (BM_DecodeGifMostPixels_AtTheBound)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);
