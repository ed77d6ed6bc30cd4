#pragma once

// What the libFuzzer targets share: the entry points' declarations and the
// check that turns a wrong result into a crash that libFuzzer reports and saves.

#include "state/Utf8Text.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);

/** Stops the run with a message when a property that every input must keep does
    not hold: libFuzzer saves the input as a crash. */
#define KIVJOTLING_FUZZ_CHECK(condition, message)                                             \
    do                                                                                      \
    {                                                                                       \
        if (! (condition))                                                                  \
        {                                                                                   \
            std::fprintf (stderr, "\n%s:%d: check failed: %s\n  %s\n", __FILE__, __LINE__,   \
                          #condition, message);                                             \
            std::abort();                                                                   \
        }                                                                                   \
    } while (false)

namespace FuzzHelpers
{
    /** A juce::String of bytes that the harness itself makes up (not the input
        under test): well-formed UTF-8 (by the plug-in's own check; JUCE's
        isValidString lets some malformed bytes through) is taken as it is,
        anything else is cut down to its ASCII bytes, so that JUCE's string code
        only ever sees what the plug-in's own texts can hold. */
    inline juce::String stringFromMadeUpBytes (const std::string& bytes)
    {
        if (Utf8Text::check (reinterpret_cast<const juce::uint8*> (bytes.data()), bytes.size()) == Utf8Text::Check::wellFormed)
            return juce::String::fromUTF8 (bytes.data(), (int) bytes.size());

        std::string ascii;

        for (const auto c : bytes)
            if (c > 0 && (unsigned char) c < 0x80)
                ascii += c;

        return juce::String (ascii.c_str());
    }
}
