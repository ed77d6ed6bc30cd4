#include "Utf8Text.h"

#include <cstring>

namespace Utf8Text
{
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

            const auto lead = text[i];

            if (lead == 0)
                return Check::endsAtZeroByte;

            if (lead < 0x80)
            {
                ++i;
                continue;
            }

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
            else                                    return Check::malformed;

            if (numTrailing >= length - i)
                return Check::malformed;

            for (size_t k = 1; k <= numTrailing; ++k)
            {
                const auto byte = text[i + k];

                if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xbf))
                    return Check::malformed;
            }

            i += numTrailing + 1;
        }

        return Check::wellFormed;
    }
}
