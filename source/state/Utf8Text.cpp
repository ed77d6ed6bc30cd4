#include "state/Utf8Text.h"

#include <cstring>

namespace Utf8Text
{
    namespace
    {
        /** The length of the well-formed character that starts at text[i], not a
            zero byte; 0 when there is none. */
        size_t characterLength (const juce::uint8* text, size_t i, size_t length) noexcept
        {
            const auto lead = text[i];

            if (lead == 0)
                return 0;

            if (lead < 0x80)
                return 1;

            // The lead byte gives the length and the range of the first trailing
            // byte, which rules out overlong forms, surrogates and values past U+10FFFF.
            size_t numTrailing = 0;
            juce::uint8 low = 0x80, high = 0xbf;

            if (lead >= 0xc2 && lead <= 0xdf)       numTrailing = 1;
            else if (lead == 0xe0)                  { numTrailing = 2; low = 0xa0; }
            else if (lead == 0xed)                  { numTrailing = 2; high = 0x9f; }
            else if (lead >= 0xe1 && lead <= 0xef)  numTrailing = 2;
            else if (lead == 0xf0)                  { numTrailing = 3; low = 0x90; }
            else if (lead >= 0xf1 && lead <= 0xf3)  numTrailing = 3;
            else if (lead == 0xf4)                  { numTrailing = 3; high = 0x8f; }
            else                                    return 0;

            if (numTrailing >= length - i)
                return 0;

            for (size_t k = 1; k <= numTrailing; ++k)
            {
                const auto byte = text[i + k];

                if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xbf))
                    return 0;
            }

            return numTrailing + 1;
        }
    }

    juce::String toText (const void* data, size_t length)
    {
        const auto* text = static_cast<const juce::uint8*> (data);
        juce::MemoryOutputStream out (length + 16);

        for (size_t i = 0; i < length;)
        {
            if (const auto n = characterLength (text, i, length); n > 0)
            {
                out.write (text + i, n);
                i += n;
            }
            else
            {
                out.write ("\xef\xbf\xbd", 3);   // U+FFFD
                ++i;
            }
        }

        return juce::String::fromUTF8 (static_cast<const char*> (out.getData()), (int) out.getDataSize());
    }

    Check check (const juce::uint8* text, size_t length) noexcept
    {
        for (size_t i = 0; i < length;)
        {
            // Eight plain ASCII bytes at a time: the common case by far.
            if (i + 8 <= length)
            {
                juce::uint64 word;
                std::memcpy (&word, text + i, 8);

                // No byte with the top bit set and none that is zero.
                if ((word & 0x8080808080808080ull) == 0
                    && ((word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull) == 0)
                {
                    i += 8;
                    continue;
                }
            }

            const auto n = characterLength (text, i, length);

            if (n == 0)
                return text[i] == 0 ? Check::endsAtZeroByte : Check::malformed;

            i += n;
        }

        return Check::wellFormed;
    }
}
