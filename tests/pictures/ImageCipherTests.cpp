#include "TestHelpers.h"
#include "pictures/ImageCipher.h"

namespace
{
    juce::MemoryBlock randomBytes (size_t size, juce::int64 seed)
    {
        juce::Random random (seed);
        juce::MemoryBlock block (size);

        for (size_t i = 0; i < size; ++i)
            block[i] = (char) random.nextInt (256);

        return block;
    }

    // The key written out the way the openssl command line takes it, built
    // independently of the code under test: the PIN's UTF-8 bytes repeated.
    juce::String keyAsHex (const juce::String& pin)
    {
        const auto* utf8 = pin.toRawUTF8();
        const auto n = pin.getNumBytesAsUTF8();
        juce::uint8 key[16];

        for (size_t i = 0; i < 16; ++i)
            key[i] = (juce::uint8) utf8[i % n];

        return juce::String::toHexString (key, 16, 0);
    }

    // Runs "openssl enc -aes-128-cbc" over a file; true when it exits with 0.
    bool runOpenSsl (bool encrypt, const juce::String& pin, const juce::File& in, const juce::File& out)
    {
        juce::StringArray args { "openssl", "enc", "-aes-128-cbc" };

        if (! encrypt)
            args.add ("-d");

        args.addArray ({ "-K", keyAsHex (pin),
                         "-iv", "00000000000000000000000000000000",
                         "-in", in.getFullPathName(),
                         "-out", out.getFullPathName() });

        juce::ChildProcess process;

        if (! process.start (args, juce::ChildProcess::wantStdErr))
            return false;

        const auto messages = process.readAllProcessOutput();
        const auto exitCode = process.getExitCode();

        if (exitCode != 0)
            ADD_FAILURE() << "openssl: " << messages;

        return exitCode == 0;
    }

    using TestHelpers::readWhole;
}

//==============================================================================
TEST (ImageCipher, CiphertextSizeFollowsPaddingAndRoundTrips)
{
    const std::pair<size_t, size_t> sizes[] { { 0, 16 }, { 1, 16 }, { 15, 16 }, { 16, 32 },
                                              { 17, 32 }, { 31, 32 }, { 32, 48 }, { 1000, 1008 } };

    for (const auto& [plainSize, cipherSize] : sizes)
    {
        SCOPED_TRACE (plainSize);
        const auto plain = randomBytes (plainSize, (juce::int64) plainSize + 7);
        const auto encrypted = aesEncrypt (plain, "8695");

        EXPECT_EQ (encrypted.getSize(), cipherSize);
        EXPECT_EQ (aesEncrypt (plain, "8695"), encrypted) << "not deterministic";

        if (plainSize > 0)
        {
            EXPECT_NE (encrypted.toString(), plain.toString());
        }

        // An encrypted empty input decrypts to nothing, which callers cannot
        // tell from a failure; every other size comes back exactly.
        EXPECT_EQ (aesDecrypt (encrypted, "8695"), plain);
    }
}

TEST (ImageCipher, WrongPinAndDamagedInputGiveAnEmptyBlock)
{
    const auto plain = randomBytes (300, 1);
    const auto encrypted = aesEncrypt (plain, "8695");

    EXPECT_TRUE (aesDecrypt (encrypted, "1234").isEmpty());
    EXPECT_TRUE (aesDecrypt ({}, "8695").isEmpty());

    for (auto size : { 1, 15, 17, 33 })
        EXPECT_TRUE (aesDecrypt (randomBytes ((size_t) size, size), "8695").isEmpty()) << size;

    // A truncated ciphertext fails too.
    EXPECT_TRUE (aesDecrypt (juce::MemoryBlock (encrypted.getData(), encrypted.getSize() - 1), "8695").isEmpty());
}

TEST (ImageCipher, EmptyPinRefusesBothWays)
{
    const auto plain = randomBytes (40, 2);

    EXPECT_TRUE (aesEncrypt (plain, {}).isEmpty());
    EXPECT_TRUE (aesEncrypt ({}, {}).isEmpty());
    EXPECT_TRUE (aesDecrypt (aesEncrypt (plain, "8695"), {}).isEmpty());
}

TEST (ImageCipher, KeyIsThePinsUtf8BytesRepeated)
{
    const auto plain = randomBytes (100, 3);

    // Only the first 16 bytes of the repeated PIN count.
    EXPECT_EQ (aesEncrypt (plain, "0123456789abcdefX"), aesEncrypt (plain, "0123456789abcdefY"));
    EXPECT_EQ (aesEncrypt (plain, "12"), aesEncrypt (plain, "1212"));
    EXPECT_NE (aesEncrypt (plain, "1234"), aesEncrypt (plain, "1243"));

    // A PIN is used by its UTF-8 bytes: "é" is C3 A9, so it repeats into the
    // same key as "éé"; the openssl check below pins the bytes themselves.
    const auto eAcute = juce::String (juce::CharPointer_UTF8 ("\xc3\xa9"));

    EXPECT_EQ (aesEncrypt (plain, eAcute), aesEncrypt (plain, eAcute + eAcute));
    EXPECT_NE (aesEncrypt (plain, eAcute), aesEncrypt (plain, "e"));
    EXPECT_EQ (aesDecrypt (aesEncrypt (plain, eAcute), eAcute), plain);
}

TEST (ImageCipher, MatchesTheOpensslCommandLineBothWays)
{
    TestHelpers::ScopedTempFolder temp;

    const auto euroAndE = juce::String (juce::CharPointer_UTF8 ("\xe2\x82\xac\xc3\xa9"));
    const std::pair<size_t, juce::String> cases[] { { 0, "8695" },
                                                    { 16, "0000" },
                                                    { 5000, euroAndE },
                                                    { 70001, "0123456789abcdefXYZ" } };

    for (const auto& [size, pin] : cases)
    {
        SCOPED_TRACE (juce::String ((int) size) + " bytes, PIN " + pin);

        const auto plain = randomBytes (size, (juce::int64) size);
        const auto plainFile = temp.folder.getChildFile ("plain");
        const auto theirCipher = temp.folder.getChildFile ("theirs.enc");
        const auto ourCipher = temp.folder.getChildFile ("ours.enc");
        const auto theirPlain = temp.folder.getChildFile ("theirs.plain");

        // replaceWithData leaves no file for an empty block; create() makes it.
        ASSERT_TRUE (plainFile.replaceWithData (plain.getData(), plain.getSize()));
        ASSERT_TRUE (plainFile.create().wasOk());

        // openssl encrypts, we decrypt.
        ASSERT_TRUE (runOpenSsl (true, pin, plainFile, theirCipher));
        const auto ours = aesEncrypt (plain, pin);
        EXPECT_EQ (readWhole (theirCipher), ours);
        EXPECT_EQ (aesDecrypt (readWhole (theirCipher), pin), plain);

        // We encrypt, openssl decrypts.
        ASSERT_TRUE (ourCipher.replaceWithData (ours.getData(), ours.getSize()));
        ASSERT_TRUE (runOpenSsl (false, pin, ourCipher, theirPlain));
        EXPECT_EQ (readWhole (theirPlain), plain);

        plainFile.deleteFile();
        theirCipher.deleteFile();
        ourCipher.deleteFile();
        theirPlain.deleteFile();
    }
}
