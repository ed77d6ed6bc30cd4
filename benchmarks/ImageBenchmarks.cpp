/*
 * Measures the picture encryption helper against a bare OpenSSL AES-128-CBC call on the same
 * bytes, and the time a note's pictures take to convert into private mode and back. Seeded random
 * generators give every run the same bytes and the same noise pictures, and the smoke run shrinks
 * every size. The ImageConversion fixture fills a fresh folder with pictures and points a
 * processor in local mode at it. Each measured iteration converts one way, then undoes that with
 * timing paused, so the next iteration starts from the same local state.
 */
#include "BenchmarkSupport.h"

#include "PluginProcessor.h"
#include "pictures/ImageCipher.h"

#if ! JUCE_MAC
 #include <openssl/evp.h>
#endif

namespace
{
    juce::MemoryBlock randomBytes (size_t size)
    {
        juce::Random random (42);
        juce::MemoryBlock block (size);
        random.fillBitsRandomly (block.getData(), block.getSize());
        return block;
    }

    // A PNG of noise, which hardly compresses, of about the given size.
    juce::MemoryBlock makeNoisePng (size_t approximateSize)
    {
        // Three bytes per RGB pixel. For 2 MB: 2,097,152 / 3 ≈ 699,051, whose root gives a side of
        // 836, so 836 × 836 × 3 = 2,096,688 raw bytes, which noise keeps close to the PNG's size.
        const auto side = (int) std::sqrt ((double) approximateSize / 3.0);
        juce::Image image (juce::Image::RGB, side, side, false);
        juce::Random random (7);

        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                image.setPixelAt (x, y, juce::Colour ((juce::uint32) random.nextInt() | 0xff000000u));

        juce::PNGImageFormat png;
        juce::MemoryOutputStream stream;
        png.writeImageToStream (image, stream);
        return stream.getMemoryBlock();
    }

    // The smoke run only checks that the benchmarks still run: small sizes.
    const size_t fourMegabytes = BenchmarkSupport::fullOrSmoke<size_t> (4 * 1024 * 1024, 64 * 1024);
    const size_t pictureBytes = BenchmarkSupport::fullOrSmoke<size_t> (2 * 1024 * 1024, 16 * 1024);
    const int numPictures = BenchmarkSupport::fullOrSmoke (20, 2);
}

//==============================================================================
// The helper against a bare call of the platform's cipher on the same bytes:
// the difference is the helper's own overhead (key building, allocation).
static void BM_AesEncrypt_Helper (benchmark::State& state)
{
    const auto data = randomBytes (fourMegabytes);

    for (auto _ : state)
    {
        // A fresh encrypted block is made each iteration, so its allocation is part of the
        // measured cost. DoNotOptimize keeps the unused result from being optimised away.
        auto encrypted = aesEncrypt (data, "8695");
        benchmark::DoNotOptimize (encrypted.getData());
    }

    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) data.getSize());
}
BENCHMARK (BM_AesEncrypt_Helper)->Unit (benchmark::kMillisecond);

#if ! JUCE_MAC
static void BM_AesEncrypt_DirectEvp (benchmark::State& state)
{
    const auto data = randomBytes (fourMegabytes);
    const unsigned char key[16] = { '8', '6', '9', '5', '8', '6', '9', '5', '8', '6', '9', '5', '8', '6', '9', '5' };
    const unsigned char iv[16] {};

    for (auto _ : state)
    {
        // Padding adds up to one 16-byte block. For 4 MB, a multiple of 16, update writes
        // 4,194,304 bytes and final writes a whole block of 16.
        juce::MemoryBlock encrypted (data.getSize() + 16);
        auto* out = static_cast<unsigned char*> (encrypted.getData());
        int updateCount = 0;
        int finalCount = 0;

        // The context is made and freed inside the loop, so setup is timed on every call, as it is
        // in the helper.
        auto* context = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex (context, EVP_aes_128_cbc(), nullptr, key, iv);
        EVP_EncryptUpdate (context, out, &updateCount,
                           static_cast<const unsigned char*> (data.getData()), (int) data.getSize());
        EVP_EncryptFinal_ex (context, out + updateCount, &finalCount);
        EVP_CIPHER_CTX_free (context);

        // Trims the block to the bytes actually written.
        encrypted.setSize ((size_t) (updateCount + finalCount));
        benchmark::DoNotOptimize (encrypted.getData());
    }

    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) data.getSize());
}
BENCHMARK (BM_AesEncrypt_DirectEvp)->Unit (benchmark::kMillisecond);
#endif

//==============================================================================
// A note of 20 pictures of about 2 MB each, converted one way per measured
// run and back again outside the measurement.
class ImageConversion : public benchmark::Fixture
{
public:
    void SetUp (const benchmark::State&) override
    {
        // A name not yet taken keeps each SetUp in its own empty folder.
        folder = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                     .getNonexistentChildFile ("image-bench", {}, false);
        folder.createDirectory();

        const auto png = makeNoisePng (pictureBytes);
        const auto pics = folder.getChildFile ("Jotling Pic");
        pics.createDirectory();

        processor = std::make_unique<KivJotlingAudioProcessor>();
        processor->mode = JotlingMode::Local;
        processor->sessionFolder = folder;

        for (int i = 0; i < numPictures; ++i)
        {
            const auto name = "image" + juce::String (i) + ".png";
            pics.getChildFile (name).replaceWithData (png.getData(), png.getSize());
            // Each block names its picture by a path relative to sessionFolder, inside the
            // "Jotling Pic" folder.
            processor->blocks.add ({ true, "Jotling Pic/" + name });
        }

        // With the full sizes this is 20 times the PNG's size, the bytes one conversion handles
        // per iteration.
        noteBytes = numPictures * (int64_t) png.getSize();
    }

    void TearDown (const benchmark::State&) override
    {
        // The processor goes first, so nothing refers to the folder while it is deleted.
        processor.reset();
        folder.deleteRecursively();
    }

    std::unique_ptr<KivJotlingAudioProcessor> processor;
    juce::File folder;
    int64_t noteBytes = 0;
};

BENCHMARK_DEFINE_F (ImageConversion, ToPrivate) (benchmark::State& state)
{
    for (auto _ : state)
    {
        processor->convertImagesForMode (JotlingMode::Private);

        // Converting back restores the local pictures that the next measured conversion needs,
        // without being counted.
        state.PauseTiming();
        processor->convertImagesForMode (JotlingMode::Local);
        state.ResumeTiming();
    }

    state.SetBytesProcessed ((int64_t) state.iterations() * noteBytes);
}
BENCHMARK_REGISTER_F (ImageConversion, ToPrivate)->Unit (benchmark::kMillisecond);

BENCHMARK_DEFINE_F (ImageConversion, FromPrivate) (benchmark::State& state)
{
    for (auto _ : state)
    {
        // Puts the note in private mode first, so only the way back to local is timed.
        state.PauseTiming();
        processor->convertImagesForMode (JotlingMode::Private);
        state.ResumeTiming();

        processor->convertImagesForMode (JotlingMode::Local);
    }

    state.SetBytesProcessed ((int64_t) state.iterations() * noteBytes);
}
BENCHMARK_REGISTER_F (ImageConversion, FromPrivate)->Unit (benchmark::kMillisecond);
