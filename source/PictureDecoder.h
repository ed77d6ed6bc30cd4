#pragma once

#include <juce_graphics/juce_graphics.h>

/** Turns the bytes of a PNG, JPEG or GIF picture into a juce::Image, through
    the system's libpng, libjpeg and giflib, for pictures that may come from
    anywhere.

    Every error of the libraries ends in a null image: libpng's and libjpeg's
    error callbacks jump straight back out of them, giflib's results are
    checked at each call, and warnings are silent. A picture is refused (null)
    without decoding any pixel when its header declares more than maxSide
    pixels on a side or more than maxPixels pixels in all (maxSlowPixels for the
    kinds that take about twice as long: an interlaced or 16-bit PNG, a
    progressive JPEG), and a picture whose data is damaged (cut short, a bad
    code, a JPEG marker in the middle of its data, a GIF pixel outside its
    colour map) is refused as well instead of being shown with grey patches.
    No file makes a library allocate more than the pixels of a picture within
    the bound and a fixed margin: libpng skips every chunk but those that make
    the picture and gets its memory from an allocator with a limit, libjpeg
    keeps to a memory limit and saves no marker, giflib allocates nothing
    that a file's lengths decide.

    Of a GIF only the first frame is shown, on its logical screen (enlarged
    where the frame reaches past it); the screen outside the frame is
    transparent.

    A decoded picture has the pixels that juce::ImageFileFormat gives for the
    same file: ARGB with premultiplied alpha when the PNG has an alpha channel
    or a transparent colour (or the GIF a transparent colour), RGB otherwise;
    16-bit samples keep their high byte; no gamma or colour profile is applied.
*/
class PictureDecoder
{
public:
    /** The largest width or height of a picture that is decoded. */
    static constexpr int maxSide = 10000;

    /** The largest width * height of a picture that is decoded: a 24 megapixel
        photo, a 5K screenshot. */
    static constexpr juce::int64 maxPixels = 25 * 1000 * 1000;

    /** The same for an interlaced or 16-bit PNG or a progressive JPEG: a 12
        megapixel photo. */
    static constexpr juce::int64 maxSlowPixels = 13 * 1000 * 1000;

    /** The largest picture file that is read. Decoding time grows with the
        compressed data as much as with the pixels. */
    static constexpr juce::int64 maxFileBytes = 16 * 1024 * 1024;

    enum class Format
    {
        none,
        png,
        jpeg,
        gif
    };

    /** What the signature and the header of a picture say. */
    struct Header
    {
        Format format = Format::none;
        int width = 0;
        int height = 0;
        bool isSlowKind = false;  // interlaced or 16-bit PNG, progressive JPEG

        /** A PNG, JPEG or GIF with a valid header that is within the bound. */
        bool isAcceptable() const noexcept { return format != Format::none && isWithinBound (width, height, isSlowKind); }
    };

    /** True for a size of at least 1 x 1 and at most maxSide x maxSide and
        maxPixels (maxSlowPixels for the slow kinds). */
    static bool isWithinBound (int width, int height, bool isSlowKind = false) noexcept;

    /** Reads only the signature and the header (a PNG's chunks up to its image
        data, a JPEG's markers up to its first scan, a GIF's logical screen and
        records up to its first frame's descriptor); no pixel is decoded. For a
        GIF the size is that of the picture decode gives. */
    static Header readHeader (const void* data, size_t numBytes);

    /** The picture, or a null image for anything that is not a complete, intact
        PNG, JPEG or GIF (its first frame) within the bound. */
    static juce::Image decode (const void* data, size_t numBytes);

    /** Reads a whole picture file when it is a regular file of at most
        maxFileBytes: a FIFO, a device or a folder in its place is neither read
        nor waited for. With followSymlink false a symlink is not followed
        either. False, with result empty, otherwise. */
    static bool readFile (const juce::File& file, juce::MemoryBlock& result, bool followSymlink);
};
