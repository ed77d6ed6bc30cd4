#pragma once

#include <juce_core/juce_core.h>

/*  The cipher of the private mode's image files: AES-128 in CBC mode with PKCS#7
    padding and an all-zero IV. The 16-byte key is the PIN's UTF-8 bytes repeated
    from the start; the result is the bare ciphertext, so the same bytes and PIN
    always give the same file. The platform's own AES does the work (CommonCrypto
    on macOS, OpenSSL's libcrypto elsewhere).
*/

/** The ciphertext of all of data, 16 * (size / 16 + 1) bytes long; an empty
    block when the PIN is empty or the platform's cipher fails. */
juce::MemoryBlock aesEncrypt (const juce::MemoryBlock& data, const juce::String& pin);

/** The plain bytes of data; an empty block when data or the PIN is empty, when
    data is not whole blocks or when the padding does not check out (which is
    what a wrong PIN almost always gives). */
juce::MemoryBlock aesDecrypt (const juce::MemoryBlock& data, const juce::String& pin);
