#pragma once

#include <juce_core/juce_core.h>

/** Checks of raw UTF-8 bytes before juce::String sees them. juce::String counts a
    stray byte as a character but writes it back as the end of the text, so only
    well-formed UTF-8 survives a load and a save unchanged.
*/
namespace Utf8Text
{
    enum class Check
    {
        wellFormed,      // every byte belongs to a well-formed character
        endsAtZeroByte,  // well-formed up to a zero byte, where juce::String stops reading
        malformed        // an overlong form, a surrogate, a value past U+10FFFF or a cut-off character
    };

    /** Walks the bytes up to the first zero byte. Plain ASCII is checked eight bytes at a time. */
    Check check (const juce::uint8* text, size_t length) noexcept;

    /** The bytes as text, every byte that belongs to no well-formed character
        (and every zero byte) replaced by U+FFFD: each line stays a line, and
        juce::String never sees anything but well-formed UTF-8. */
    juce::String toText (const void* data, size_t length);
}
