#include "pictures/ImageCipher.h"

#if JUCE_MAC
 #include <CommonCrypto/CommonCryptor.h>
#else
 #include <openssl/evp.h>
#endif

#include <limits>

namespace
{
    constexpr size_t keySize = 16;
    constexpr size_t blockSize = 16;

    struct Key
    {
        juce::uint8 bytes[keySize] {};

        ~Key()
        {
            // Keeps the PIN's bytes from lingering on the stack.
            juce::zeromem (bytes, sizeof (bytes));
        }
    };

    // An empty PIN has no bytes to repeat, so it gives no key at all.
    bool buildKey (const juce::String& pin, Key& key)
    {
        const auto numBytes = pin.getNumBytesAsUTF8();

        if (numBytes == 0)
            return false;

        const auto* utf8 = pin.toRawUTF8();

        for (size_t i = 0; i < keySize; ++i)
            key.bytes[i] = (juce::uint8) utf8[i % numBytes];

        return true;
    }

    // Runs the whole input through the platform's cipher in one go and returns
    // the bytes written, or an empty block on any failure.
    juce::MemoryBlock runCipher (bool encrypt, const juce::MemoryBlock& input, const Key& key)
    {
        const auto inputSize = input.getSize();

        // The platform calls count in int (OpenSSL) and the output needs a block more.
        if (inputSize > (size_t) std::numeric_limits<int>::max() - 2 * blockSize)
            return {};

        // Trimmed to the bytes written below, so it needs no zero-filling.
        juce::MemoryBlock output (inputSize + blockSize, false);

       #if JUCE_MAC
        size_t numWritten = 0;
        const auto status = CCCrypt (encrypt ? kCCEncrypt : kCCDecrypt,
                                     kCCAlgorithmAES,
                                     kCCOptionPKCS7Padding,
                                     key.bytes, keySize,
                                     nullptr, // CommonCrypto's zero IV
                                     input.getData(), inputSize,
                                     output.getData(), output.getSize(),
                                     &numWritten);

        if (status != kCCSuccess)
            return {};
       #else
        std::unique_ptr<EVP_CIPHER_CTX, decltype (&EVP_CIPHER_CTX_free)> context (EVP_CIPHER_CTX_new(),
                                                                                   &EVP_CIPHER_CTX_free);

        if (context == nullptr)
            return {};

        const unsigned char zeroIv[blockSize] {};
        auto* out = static_cast<unsigned char*> (output.getData());
        int updateCount = 0;
        int finalCount = 0;

        // PKCS#7 padding is EVP's default.
        if (EVP_CipherInit_ex (context.get(), EVP_aes_128_cbc(), nullptr, key.bytes, zeroIv, encrypt ? 1 : 0) != 1)
            return {};

        if (inputSize > 0
            && EVP_CipherUpdate (context.get(), out, &updateCount,
                                 static_cast<const unsigned char*> (input.getData()), (int) inputSize) != 1)
            return {};

        if (EVP_CipherFinal_ex (context.get(), out + updateCount, &finalCount) != 1)
            return {};

        const auto numWritten = (size_t) updateCount + (size_t) finalCount;
       #endif

        output.setSize (numWritten);
        return output;
    }
}

juce::MemoryBlock aesEncrypt (const juce::MemoryBlock& data, const juce::String& pin)
{
    Key key;

    if (! buildKey (pin, key))
        return {};

    return runCipher (true, data, key);
}

juce::MemoryBlock aesDecrypt (const juce::MemoryBlock& data, const juce::String& pin)
{
    if (data.isEmpty())
        return {};

    Key key;

    if (! buildKey (pin, key))
        return {};

    return runCipher (false, data, key);
}
