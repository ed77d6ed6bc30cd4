/*
 * Tests the picture store that note blocks point into: how a block's path is checked and resolved
 * to a file inside the session's "Jotling Pic" folder, how plain and encrypted files load, how
 * imports pick free names, how conversions between modes and PIN changes rewrite files and follow
 * them with block contents, and how unused pictures go to the trash. Each fixture test builds a
 * throwaway session folder, sets the processor's folder, PIN and mode, writes files with the
 * helpers below, calls one processor method and then checks block contents, folder listings and
 * file bytes. The static unlock flag and the image cache are reset first, so that no earlier
 * test's state can change a result.
 */
#include "TestHelpers.h"
#include "pictures/ImageCipher.h"
#include "pictures/ImageStore.h"
#include "pictures/ImageUseRecord.h"

namespace
{
    // Builds a PNG of one flat colour; the defaults give a 5 by 3 red picture, which later tests
    // compare against by size and by pixel colour.
    juce::MemoryBlock makePng (juce::Colour colour = juce::Colours::red, int width = 5, int height = 3)
    {
        juce::PNGImageFormat png;
        return TestHelpers::encodeImage (png, colour, width, height);
    }

    // Builds a JPEG of one flat colour. JPEG is lossy, so tests check it by its size and by a
    // channel threshold, not by exact colour.
    juce::MemoryBlock makeJpeg (juce::Colour colour = juce::Colours::blue, int width = 8, int height = 6)
    {
        juce::JPEGImageFormat jpeg;
        return TestHelpers::encodeImage (jpeg, colour, width, height);
    }

    // A 1x1 GIF made by hand: JUCE reads GIF but does not write it.
    juce::MemoryBlock makeGif()
    {
        const unsigned char bytes[] = { 'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0,
                                        0xff, 0xff, 0xff, 0, 0, 0, ',', 0, 0, 0, 0, 1, 0, 1, 0, 0,
                                        2, 2, 'D', 1, 0, ';' };
        // The array's size gives the block's length, so nothing stops at a zero byte.
        return { bytes, sizeof (bytes) };
    }

    using TestHelpers::readWhole;

    // Writes the bytes to the file and makes its folder first, so a test can name a path whose
    // folders don't exist yet. The ASSERTs return only from this helper, not from the calling
    // test.
    void writeWhole (const juce::File& file, const juce::MemoryBlock& data)
    {
        file.getParentDirectory().createDirectory();
        ASSERT_TRUE (file.replaceWithData (data.getData(), data.getSize()));
        ASSERT_TRUE (file.create().wasOk()); // replaceWithData makes no file for no bytes
    }

    // The first field is the block's isImage flag, as the later checks read it. A block built with
    // false is a text block, whose content must never be taken for a picture.
    NoteBlock imageBlock (const juce::String& content)
    {
        return { true, content };
    }

    // A PIN other than 8695 under which the 8695 ciphertext of data still ends
    // in valid padding, so that decryption "succeeds" with noise.
    juce::String findPinWithFalsePadding (const juce::MemoryBlock& encrypted)
    {
        // Tries every four-digit PIN in order, padded with zeros, so 7 becomes "0007". It returns
        // the first one other than the fixture's PIN that decrypts to something non-empty, or an
        // empty string if there is none, which the caller asserts against.
        for (int i = 0; i < 10000; ++i)
        {
            const auto pin = juce::String (i).paddedLeft ('0', 4);

            if (pin != "8695" && ! aesDecrypt (encrypted, pin).isEmpty())
                return pin;
        }

        return {};
    }
}

//==============================================================================
class ImageStoreTest : public ::testing::Test
{
protected:
    // Each test starts locked and with an empty image cache. The cache is cleared so a picture
    // decoded by an earlier test under the same path can't be returned.
    void SetUp() override
    {
        KivJotlingAudioProcessor::privateUnlockedThisSession = false;
        juce::ImageCache::releaseUnusedImages();

        session.createDirectory();
        // Local mode with a PIN already set is the base state; tests switch to Private or clear
        // the PIN themselves to reach the other cases.
        processor.sessionFolder = session;
        processor.pinCode = "8695";
        processor.mode = JotlingMode::Local;
    }

    // The unlock flag is static, so it is cleared here as well, or a test that unlocks would leak
    // that state into the next test.
    void TearDown() override
    {
        KivJotlingAudioProcessor::privateUnlockedThisSession = false;
    }

    // Declared before the folders, because members start up in declaration order and each folder
    // below is built from temp.folder.
    TestHelpers::ScopedTempFolder temp;
    juce::File session { temp.folder.getChildFile ("Kiv Jotling") };
    juce::File pics { session.getChildFile ("Jotling Pic") };
    juce::File outside { temp.folder.getChildFile ("Outside") };
    // The processor under test. Its sessionFolder, pinCode, mode and blocks are set directly by
    // SetUp and by each test.
    KivJotlingAudioProcessor processor;

    // Old forms of converted pictures go to the trash.
    TestHelpers::ScopedTrash trash;
};

//==============================================================================
TEST (ImageStorePaths, OnlyAPlainNameInTheImageFolderIsAnImagePath)
{
    // Only "Jotling Pic/" followed by a single name counts. Names starting with "~" or ".", and
    // even "...", are accepted. Empty names, "." and "..", any slash or backslash in the name, a
    // differently cased folder name, absolute paths and other folders are all refused.
    const std::pair<const char*, bool> cases[] {
        { "Jotling Pic/a.png", true },
        { "Jotling Pic/~a.png", true },
        { "Jotling Pic/...", true },
        { "Jotling Pic/.hidden.enc", true },
        { "Jotling Pic/", false },
        { "Jotling Pic/.", false },
        { "Jotling Pic/..", false },
        { "Jotling Pic/../a.png", false },
        { "Jotling Pic/sub/a.png", false },
        { "Jotling Pic/sub\\a.png", false },
        { "jotling pic/a.png", false },
        { "/tmp/a.png", false },
        { "../a.png", false },
        { "a.png", false },
        { "Other/a.png", false },
        { "", false },
    };

    // The streamed content names the failing case in the test output.
    for (const auto& [content, expected] : cases)
        EXPECT_EQ (ImageStore::isImageFolderPath (content), expected) << content;

    const juce::File session ("/tmp/session");
    // The "~" name is resolved as a plain child of the session, not as a home folder.
    EXPECT_EQ (ImageStore::getImageFile (session, "Jotling Pic/~a.png").getFullPathName(), "/tmp/session/Jotling Pic/~a.png");
    // A refused path, or an empty session folder, resolves to an empty juce::File rather than to
    // some file outside the folder.
    EXPECT_EQ (ImageStore::getImageFile (session, "Jotling Pic/../a.png"), juce::File());
    EXPECT_EQ (ImageStore::getImageFile ({}, "Jotling Pic/a.png"), juce::File());
}

//==============================================================================
TEST_F (ImageStoreTest, LoadGivesNullWithoutAUsableFile)
{
    // A folder named like a picture is created next to the good file, to prove that the name alone
    // is not enough for a load to succeed.
    writeWhole (pics.getChildFile ("a.png"), makePng());
    pics.getChildFile ("folder.png").createDirectory();

    // The cases are an empty path, a missing file, a folder and the image folder itself; each must
    // give a null image.
    for (auto path : { "", "Jotling Pic/missing.png", "Jotling Pic/folder.png", "Jotling Pic" })
        EXPECT_TRUE (processor.loadImageFromPath (path).isNull()) << path;

    EXPECT_FALSE (processor.loadImageFromPath ("Jotling Pic/a.png").isNull());

    // Without a session folder even a valid path loads nothing.
    processor.sessionFolder = juce::File();
    EXPECT_TRUE (processor.loadImageFromPath ("Jotling Pic/a.png").isNull());
}

TEST_F (ImageStoreTest, LoadDecodesPlainFilesByContent)
{
    // The names and extensions are deliberately wrong: a ".dat" file holds PNG bytes and a ".png"
    // file holds JPEG bytes. The expected results show that decoding follows the bytes, not the
    // name.
    writeWhole (pics.getChildFile ("png-bytes.dat"), makePng (juce::Colours::red, 5, 3));
    writeWhole (pics.getChildFile ("jpeg-bytes.png"), makeJpeg (juce::Colours::blue, 8, 6));
    writeWhole (pics.getChildFile ("broken.png"), juce::MemoryBlock ("not a picture", 13));

    const auto png = processor.loadImageFromPath ("Jotling Pic/png-bytes.dat");
    ASSERT_FALSE (png.isNull());
    EXPECT_EQ (png.getBounds(), juce::Rectangle<int> (5, 3));
    EXPECT_EQ (png.getPixelAt (2, 1), juce::Colours::red);

    const auto jpeg = processor.loadImageFromPath ("Jotling Pic/jpeg-bytes.png");
    ASSERT_FALSE (jpeg.isNull());
    EXPECT_EQ (jpeg.getBounds(), juce::Rectangle<int> (8, 6));
    // A value above 200 in the blue channel allows for JPEG's loss while still telling blue from
    // red.
    EXPECT_GT (jpeg.getPixelAt (4, 3).getBlue(), 200);

    EXPECT_TRUE (processor.loadImageFromPath ("Jotling Pic/broken.png").isNull());
}

TEST_F (ImageStoreTest, LoadShowsAFileStoredAgainUnderTheSameName)
{
    // Replaced at once, within the same second: by a picture of another size,
    // and by one of the very same number of bytes.
    for (const auto sameSize : { false, true })
    {
        // Names which round of the loop failed.
        SCOPED_TRACE (sameSize ? "the same size" : "another size");

        const auto name = juce::String (sameSize ? "same.png" : "other.png");
        const auto file = pics.getChildFile (name);
        auto firstPng = makePng (juce::Colours::red, 5, 3);
        auto secondPng = sameSize ? makePng (juce::Colours::green, 5, 3) : makePng (juce::Colours::green, 9, 4);

        // Bytes after a PNG's end are never read: they only even out the sizes.
        if (sameSize)
        {
            // Pads the smaller PNG with zeros up to the larger one's size. For example, if the two
            // encode to 70 and 72 bytes, both become 72, so name, byte count and second all match,
            // and only the content differs.
            const auto size = juce::jmax (firstPng.getSize(), secondPng.getSize());
            firstPng.setSize (size, true);
            secondPng.setSize (size, true);
        }

        // Guards the setup itself: the sizes must match in exactly the same-size round.
        ASSERT_EQ (firstPng.getSize() == secondPng.getSize(), sameSize);

        writeWhole (file, firstPng);
        const auto first = processor.loadImageFromPath ("Jotling Pic/" + name);
        // The first image is kept alive in a local variable, so any cached copy of it stays in use
        // while the file is replaced.
        ASSERT_EQ (first.getPixelAt (0, 0), juce::Colours::red);

        // Still held (as by a note view) while the file is replaced.
        file.deleteFile();
        writeWhole (file, secondPng);

        const auto second = processor.loadImageFromPath ("Jotling Pic/" + name);
        // The second load must show the new green picture, with its own size, and not the cached
        // red one.
        EXPECT_EQ (second.getBounds(), sameSize ? juce::Rectangle<int> (5, 3) : juce::Rectangle<int> (9, 4));
        EXPECT_EQ (second.getPixelAt (0, 0), juce::Colours::green);
    }
}

TEST_F (ImageStoreTest, LoadDecryptsOnlyWhileUnlockedAndWithTheRightPin)
{
    // The extension is compared in lower case.
    writeWhole (pics.getChildFile ("secret.ENC"), aesEncrypt (makePng (juce::Colours::red, 6, 2), "8695"));
    // Well-formed ciphertext whose plain text is not a picture, so decryption succeeds but
    // decoding must fail.
    writeWhole (pics.getChildFile ("garbage.enc"), aesEncrypt (juce::MemoryBlock ("text", 4), "8695"));

    // While locked, an encrypted file loads as null even with the right PIN.
    EXPECT_TRUE (processor.loadImageFromPath ("Jotling Pic/secret.ENC").isNull());

    KivJotlingAudioProcessor::privateUnlockedThisSession = true;
    const auto image = processor.loadImageFromPath ("Jotling Pic/secret.ENC");
    ASSERT_FALSE (image.isNull());
    EXPECT_EQ (image.getBounds(), juce::Rectangle<int> (6, 2));
    EXPECT_EQ (image.getPixelAt (1, 1), juce::Colours::red);

    EXPECT_TRUE (processor.loadImageFromPath ("Jotling Pic/garbage.enc").isNull());

    // With a wrong PIN, and then with an empty PIN, the same file gives null; a wrong PIN must not
    // yield noise as a picture.
    processor.pinCode = "1234";
    EXPECT_TRUE (processor.loadImageFromPath ("Jotling Pic/secret.ENC").isNull());

    processor.pinCode = {};
    EXPECT_TRUE (processor.loadImageFromPath ("Jotling Pic/secret.ENC").isNull());

    // Nothing decrypted was left on disk.
    EXPECT_EQ (TestHelpers::fileNamesIn (pics), juce::StringArray ({ "garbage.enc", "secret.ENC" }));
}

//==============================================================================
TEST_F (ImageStoreTest, ImportTakesTheFirstFreeNameAndKeepsTheExtensionsCase)
{
    // Two sources share a name with files set up later in the image folder. This drives the "_N"
    // suffix, which counts up from 1 and goes before the extension.
    const auto png = makePng();
    const auto jpeg = makeJpeg();
    writeWhole (outside.getChildFile ("a.png"), png);
    writeWhole (outside.getChildFile ("B.JPG"), jpeg);
    writeWhole (outside.getChildFile ("c.png"), png);

    // The folder does not exist yet: the first import makes it.
    EXPECT_EQ (processor.importImageFile (outside.getChildFile ("B.JPG")), "Jotling Pic/B.JPG");
    // The second import of the same source takes B_1.JPG, keeping the upper-case extension as it
    // was.
    EXPECT_EQ (processor.importImageFile (outside.getChildFile ("B.JPG")), "Jotling Pic/B_1.JPG");

    // Pre-filling a.png and a_1.png makes the next free name a_2.png.
    writeWhole (pics.getChildFile ("a.png"), png);
    writeWhole (pics.getChildFile ("a_1.png"), png);
    EXPECT_EQ (processor.importImageFile (outside.getChildFile ("a.png")), "Jotling Pic/a_2.png");

    // A folder takes a name as much as a file does.
    pics.getChildFile ("c.png").createDirectory();
    EXPECT_EQ (processor.importImageFile (outside.getChildFile ("c.png")), "Jotling Pic/c_1.png");

    EXPECT_EQ (readWhole (pics.getChildFile ("B_1.JPG")), jpeg);
    EXPECT_EQ (readWhole (pics.getChildFile ("a_2.png")), png);
    EXPECT_EQ (readWhole (outside.getChildFile ("a.png")), png) << "the source is never changed";
    // A missing source gives an empty path, and no file is written.
    EXPECT_EQ (processor.importImageFile (outside.getChildFile ("missing.png")), juce::String());
}

TEST_F (ImageStoreTest, ImportOfANameStartingWithTildeStaysInTheImageFolder)
{
    // juce::File::getChildFile reads "~shot.png" as a home folder; "./" keeps it a name.
    const auto source = outside.getChildFile ("./~shot.png");
    // Writes a real file whose name starts with "~", so the store has to keep it as a child name
    // all the way through import and load.
    writeWhole (source, makePng());

    EXPECT_EQ (processor.importImageFile (source), "Jotling Pic/~shot.png");
    EXPECT_TRUE (pics.getChildFile ("./~shot.png").existsAsFile());
    EXPECT_FALSE (processor.loadImageFromPath ("Jotling Pic/~shot.png").isNull());
}

TEST_F (ImageStoreTest, PrivateImportStoresTheEncryptedBytes)
{
    // In Private mode an import is stored as "<base>.enc". The jpg source then takes a_1.enc
    // because a.enc is already used, even though the two sources had different extensions.
    processor.mode = JotlingMode::Private;
    const auto png = makePng();
    const auto jpeg = makeJpeg();
    writeWhole (outside.getChildFile ("a.png"), png);
    writeWhole (outside.getChildFile ("a.jpg"), jpeg);
    writeWhole (outside.getChildFile ("empty.png"), {});

    EXPECT_EQ (processor.importImageFile (outside.getChildFile ("a.png")), "Jotling Pic/a.enc");
    EXPECT_EQ (processor.importImageFile (outside.getChildFile ("a.jpg")), "Jotling Pic/a_1.enc");
    // An empty source is refused in Private mode.
    EXPECT_EQ (processor.importImageFile (outside.getChildFile ("empty.png")), juce::String());

    // Comparing against a fresh aesEncrypt call works only because encrypting the same bytes with
    // the same PIN gives the same ciphertext.
    EXPECT_EQ (readWhole (pics.getChildFile ("a.enc")), aesEncrypt (png, "8695"));
    EXPECT_EQ (aesDecrypt (readWhole (pics.getChildFile ("a_1.enc")), "8695"), jpeg);
    // Only ciphertext is left in the folder; no plain copy of an import is written.
    EXPECT_EQ (TestHelpers::fileNamesIn (pics), juce::StringArray ({ "a.enc", "a_1.enc" }));
}

TEST_F (ImageStoreTest, ImportWithoutSessionFolderOrPinStoresNothing)
{
    writeWhole (outside.getChildFile ("a.png"), makePng());

    // Without a session folder, and in Private mode without a PIN, nothing is imported. The
    // closing check proves that not even the image folder was created.
    processor.sessionFolder = juce::File();
    EXPECT_EQ (processor.importImageFile (outside.getChildFile ("a.png")), juce::String());

    processor.sessionFolder = session;
    processor.mode = JotlingMode::Private;
    processor.pinCode = {};
    EXPECT_EQ (processor.importImageFile (outside.getChildFile ("a.png")), juce::String());

    EXPECT_FALSE (pics.exists());
}

//==============================================================================
TEST_F (ImageStoreTest, ConversionRoundTripKeepsTheBaseName)
{
    // The odd extensions (".jpeg", ".PNG") show that the base name survives the round trip while
    // the extension is chosen anew. The empty y.png.keep file is a name-alike that conversion must
    // not take for a picture.
    const auto jpeg = makeJpeg();
    const auto png = makePng();
    writeWhole (pics.getChildFile ("x.jpeg"), jpeg);
    writeWhole (pics.getChildFile ("y.PNG"), png);
    writeWhole (pics.getChildFile ("y.png.keep"), {});
    processor.blocks = { { false, "text" }, imageBlock ("Jotling Pic/x.jpeg"), imageBlock ("Jotling Pic/y.PNG") };

    // As a state load does: the record knows the files, so their old forms may go.
    ASSERT_TRUE (processor.recordImageUse());

    // Text blocks are skipped; each image block's file becomes "<base>.enc", and the plain files
    // disappear from the folder.
    processor.convertImagesForMode (JotlingMode::Private);

    EXPECT_EQ (processor.blocks[0].content, "text");
    EXPECT_EQ (processor.blocks[1].content, "Jotling Pic/x.enc");
    EXPECT_EQ (processor.blocks[2].content, "Jotling Pic/y.enc");
    EXPECT_EQ (readWhole (pics.getChildFile ("x.enc")), aesEncrypt (jpeg, "8695"));
    EXPECT_EQ (TestHelpers::fileNamesIn (pics), juce::StringArray ({ "x.enc", "y.enc", "y.png.keep" }));

    // On the way back a file that took the plain name meanwhile is kept.
    writeWhole (pics.getChildFile ("y.png"), {});
    // The empty y.png written just before blocks the plain name, so the picture comes back as
    // y_1.png. The x picture comes back as .jpg because that is what its bytes are, not as its old
    // .jpeg.
    processor.convertImagesForMode (JotlingMode::Shared);

    EXPECT_EQ (processor.blocks[1].content, "Jotling Pic/x.jpg");
    EXPECT_EQ (processor.blocks[2].content, "Jotling Pic/y_1.png");
    EXPECT_EQ (readWhole (pics.getChildFile ("x.jpg")), jpeg);
    EXPECT_EQ (readWhole (pics.getChildFile ("y_1.png")), png);
    EXPECT_EQ (TestHelpers::fileNamesIn (pics), juce::StringArray ({ "x.jpg", "y.png", "y.png.keep", "y_1.png" }));

    // The encrypted forms that no saved state named went to the trash.
    EXPECT_EQ (TestHelpers::fileNamesIn (trash.files), juce::StringArray ({ "x.enc", "y.enc" }));
}

// Each expected path gives the ".enc" name to write. For example, "Jotling Pic/j.jpg" becomes
// "j.jpg", then "j", then "j.enc".
TEST_F (ImageStoreTest, DecryptedFilesAreNamedByTheirBytes)
{
    const std::pair<juce::MemoryBlock, const char*> cases[] { { makeJpeg(), "Jotling Pic/j.jpg" },
                                                              { makePng(), "Jotling Pic/p.png" },
                                                              { makeGif(), "Jotling Pic/g.png" } };
    processor.blocks.clear();

    for (const auto& [bytes, expected] : cases)
    {
        const auto name = juce::String (expected).fromLastOccurrenceOf ("/", false, false).substring (0, 1) + ".enc";
        writeWhole (pics.getChildFile (name), aesEncrypt (bytes, "8695"));
        processor.blocks.add (imageBlock ("Jotling Pic/" + name));
    }

    // Converting to Local decrypts each file and picks its extension from the decrypted bytes.
    processor.convertImagesForMode (JotlingMode::Local);

    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ (processor.blocks[i].content, cases[i].second);
        EXPECT_EQ (readWhole (session.getChildFile (cases[i].second)), cases[i].first);
    }

    // A decrypted GIF is named .png and shows by its content.
    EXPECT_FALSE (processor.loadImageFromPath ("Jotling Pic/g.png").isNull());
    EXPECT_FALSE (processor.loadImageFromPath ("Jotling Pic/p.png").isNull());
}

TEST_F (ImageStoreTest, ConversionLeavesWhatItDoesNotConvert)
{
    // Ciphertext made with another PIN, the ciphertext of nothing, and bytes that never came from
    // aesEncrypt, alongside a plain PNG and a GIF.
    const auto png = makePng();
    const auto otherPinCipher = aesEncrypt (png, "1111");
    const auto emptyCipher = aesEncrypt ({}, "8695");
    writeWhole (pics.getChildFile ("plain.png"), png);
    writeWhole (pics.getChildFile ("anim.gif"), makeGif());
    writeWhole (pics.getChildFile ("other.enc"), otherPinCipher);
    writeWhole (pics.getChildFile ("empty.enc"), emptyCipher);
    writeWhole (pics.getChildFile ("odd.enc"), juce::MemoryBlock ("seventeen bytes!!", 17));
    processor.blocks = { imageBlock ("Jotling Pic/plain.png"), imageBlock ("Jotling Pic/anim.gif"),
                         imageBlock ("Jotling Pic/other.enc"), imageBlock ("Jotling Pic/empty.enc"),
                         imageBlock ("Jotling Pic/odd.enc"), imageBlock ("Jotling Pic/missing.png"),
                         { false, "Jotling Pic/plain.png" } };
    // A copy of the blocks, so every content can be compared after each conversion.
    const auto before = processor.blocks;

    // Away from private: plain files, undecryptable files and the encryption of
    // an empty file all stay as they are.
    processor.convertImagesForMode (JotlingMode::Local);

    // The index in the message identifies which block changed.
    for (int i = 0; i < before.size(); ++i)
        EXPECT_EQ (processor.blocks[i].content, before[i].content) << i;

    EXPECT_EQ (readWhole (pics.getChildFile ("other.enc")), otherPinCipher);
    EXPECT_EQ (readWhole (pics.getChildFile ("empty.enc")), emptyCipher);
    EXPECT_EQ (TestHelpers::fileNamesIn (pics), juce::StringArray ({ "anim.gif", "empty.enc", "odd.enc", "other.enc", "plain.png" }));

    // Towards private only the .png block moves: encrypted files, a .gif, a
    // missing file and a text block stay.
    processor.convertImagesForMode (JotlingMode::Private);

    // Towards Private only the image block pointing at the plain PNG moves; the GIF is not
    // encrypted.
    EXPECT_EQ (processor.blocks[0].content, "Jotling Pic/plain.enc");

    for (int i = 1; i < before.size(); ++i)
        EXPECT_EQ (processor.blocks[i].content, before[i].content) << i;

    EXPECT_EQ (readWhole (pics.getChildFile ("other.enc")), otherPinCipher);
}

TEST_F (ImageStoreTest, AnEmptyPlainFileIsEncryptedButNotDecryptedBack)
{
    writeWhole (pics.getChildFile ("empty.png"), {});
    processor.blocks = { imageBlock ("Jotling Pic/empty.png") };
    // Records the block's file as used, as a state load would, so the conversions treat it as the
    // note's.
    ASSERT_TRUE (processor.recordImageUse());

    processor.convertImagesForMode (JotlingMode::Private);
    EXPECT_EQ (processor.blocks[0].content, "Jotling Pic/empty.enc");
    // An empty plain file does become an encrypted file, and the test expects it to be 16 bytes
    // long.
    EXPECT_EQ (pics.getChildFile ("empty.enc").getSize(), 16);

    processor.convertImagesForMode (JotlingMode::Local);
    // Decrypting it back would give an empty file, which the previous test shows is left alone. So
    // the block keeps pointing at empty.enc, and only that file remains.
    EXPECT_EQ (processor.blocks[0].content, "Jotling Pic/empty.enc");
    EXPECT_EQ (TestHelpers::fileNamesIn (pics), juce::StringArray ({ "empty.enc" }));
}

TEST_F (ImageStoreTest, AWrongPinThatPassesThePaddingCheckDestroysNothing)
{
    const auto encrypted = aesEncrypt (makePng(), "8695");
    // A PIN that decrypts the file to noise without an error, so only the check on the decrypted
    // content can stop the conversion.
    const auto wrongPin = findPinWithFalsePadding (encrypted);
    ASSERT_TRUE (wrongPin.isNotEmpty());

    writeWhole (pics.getChildFile ("x.enc"), encrypted);
    processor.blocks = { imageBlock ("Jotling Pic/x.enc") };
    processor.pinCode = wrongPin;

    // Neither the conversion nor the PIN change may decrypt with this PIN and write the noise out;
    // the block, the folder listing and the ciphertext all stay as they were.
    processor.convertImagesForMode (JotlingMode::Local);
    processor.changePin ("2468");

    EXPECT_EQ (processor.blocks[0].content, "Jotling Pic/x.enc");
    EXPECT_EQ (TestHelpers::fileNamesIn (pics), juce::StringArray ({ "x.enc" }));
    EXPECT_EQ (readWhole (pics.getChildFile ("x.enc")), encrypted);
}

TEST_F (ImageStoreTest, BlocksNamingTheSameFileFollowItsConversion)
{
    const auto png = makePng();
    writeWhole (pics.getChildFile ("a.png"), png);
    // Two blocks name one file. Each step below must convert that file once and move both blocks
    // to the same new name.
    processor.blocks = { imageBlock ("Jotling Pic/a.png"), imageBlock ("Jotling Pic/a.png") };
    ASSERT_TRUE (processor.recordImageUse());

    processor.convertImagesForMode (JotlingMode::Private);
    EXPECT_EQ (processor.blocks[0].content, "Jotling Pic/a.enc");
    EXPECT_EQ (processor.blocks[1].content, "Jotling Pic/a.enc");

    // Re-keyed once into one new file, which both blocks follow.
    EXPECT_TRUE (processor.changePin ("2468"));
    EXPECT_EQ (processor.blocks[0].content, "Jotling Pic/a_1.enc");
    EXPECT_EQ (processor.blocks[1].content, "Jotling Pic/a_1.enc");
    EXPECT_EQ (aesDecrypt (readWhole (pics.getChildFile ("a_1.enc")), "2468"), png);

    processor.convertImagesForMode (JotlingMode::Shared);
    EXPECT_EQ (processor.blocks[0].content, "Jotling Pic/a_1.png");
    EXPECT_EQ (processor.blocks[1].content, "Jotling Pic/a_1.png");
    // After converting to Shared, a.enc, the ciphertext under the old PIN, is still in the folder,
    // while a_1.enc went to the trash.
    EXPECT_EQ (TestHelpers::fileNamesIn (pics), juce::StringArray ({ "a.enc", "a_1.png" }));
    EXPECT_EQ (TestHelpers::fileNamesIn (trash.files), juce::StringArray ({ "a_1.enc" }));
}

//==============================================================================
TEST_F (ImageStoreTest, ChangePinReKeysTheNotesEncryptedFilesIntoNewFiles)
{
    const auto png = makePng();
    const auto jpeg = makeJpeg();
    const auto cipherA = aesEncrypt (png, "8695");
    const auto cipherB = aesEncrypt (jpeg, "8695");
    const auto otherPinCipher = aesEncrypt (png, "1111");
    const auto unnamedCipher = aesEncrypt (png, "8695");
    writeWhole (pics.getChildFile ("a.enc"), cipherA);
    // a_1.enc is occupied only so that re-keying a.enc has to skip to a_2.enc. It is named by a
    // text block alone, so it is never re-keyed.
    writeWhole (pics.getChildFile ("a_1.enc"), unnamedCipher);   // the first free name is taken
    // The mixed-case extension shows that re-keyed files are written with ".enc" in lower case.
    writeWhole (pics.getChildFile ("b.Enc"), cipherB);
    writeWhole (pics.getChildFile ("other.enc"), otherPinCipher);
    writeWhole (pics.getChildFile ("plain.png"), png);
    // Block 3 points at ciphertext under another PIN, which makes the first change fail; it is
    // removed before the second attempt. Block 5 repeats block 0.
    processor.blocks = { imageBlock ("Jotling Pic/a.enc"), { false, "Jotling Pic/a_1.enc" },
                         imageBlock ("Jotling Pic/b.Enc"), imageBlock ("Jotling Pic/other.enc"),
                         imageBlock ("Jotling Pic/plain.png"), imageBlock ("Jotling Pic/a.enc") };
    // The listing taken before any change, to compare against after the failed attempt and after
    // the no-op change.
    const auto files = TestHelpers::fileNamesIn (pics);

    // All or nothing: a file of the note that the PIN does not open stops the
    // change before any block or the PIN changes, and no new file is left.
    EXPECT_FALSE (processor.changePin ("2468"));
    EXPECT_EQ (processor.pinCode, "8695");
    EXPECT_EQ (processor.blocks[0].content, "Jotling Pic/a.enc");
    EXPECT_EQ (TestHelpers::fileNamesIn (pics), files);

    // The PIN already set touches no file.
    const auto old = juce::Time (2001, 0, 1, 0, 0);

    // Every file is given an old modification time, so any write during the no-op change would
    // show up.
    for (const auto& name : files)
        ASSERT_TRUE (pics.getChildFile (name).setLastModificationTime (old));

    // Changing to the PIN already set returns true, yet no file is touched.
    EXPECT_TRUE (processor.changePin ("8695"));
    EXPECT_EQ (TestHelpers::fileNamesIn (pics), files);

    for (const auto& name : files)
        EXPECT_EQ (pics.getChildFile (name).getLastModificationTime(), old) << name;

    processor.blocks.remove (3);
    // The generation counter read before the change; the change must bump it so that saved state
    // is known to be out of date.
    const auto generation = processor.stateGeneration.load();

    EXPECT_TRUE (processor.changePin ("2468"));

    // Each encrypted file of the note is written anew under the next free name
    // (a file named by two blocks once), and the blocks follow; the rest stays.
    EXPECT_EQ (processor.pinCode, "2468");
    // a.enc becomes a_2.enc in both of its blocks, and b.Enc becomes b.enc. The text block and the
    // plain PNG keep their contents.
    const juce::StringArray expected { "img:Jotling Pic/a_2.enc", "txt:Jotling Pic/a_1.enc", "img:Jotling Pic/b.enc",
                                       "img:Jotling Pic/plain.png", "img:Jotling Pic/a_2.enc" };
    juce::StringArray contents;

    for (const auto& block : processor.blocks)
        contents.add ((block.isImage ? "img:" : "txt:") + block.content);

    EXPECT_EQ (contents, expected);
    EXPECT_NE (processor.stateGeneration.load(), generation);
    EXPECT_EQ (aesDecrypt (readWhole (pics.getChildFile ("a_2.enc")), "2468"), png);
    EXPECT_EQ (aesDecrypt (readWhole (pics.getChildFile ("b.enc")), "2468"), jpeg);

    // No ciphertext is overwritten: a saved state may still name it with the old PIN.
    EXPECT_EQ (readWhole (pics.getChildFile ("a.enc")), cipherA);
    EXPECT_EQ (readWhole (pics.getChildFile ("b.Enc")), cipherB);
    EXPECT_EQ (readWhole (pics.getChildFile ("other.enc")), otherPinCipher);
    EXPECT_EQ (readWhole (pics.getChildFile ("a_1.enc")), unnamedCipher);
    EXPECT_EQ (readWhole (pics.getChildFile ("plain.png")), png);
    // The two new files, a_2.enc and b.enc, are added to the folder; none is replaced.
    EXPECT_EQ (TestHelpers::fileNamesIn (pics).size(), files.size() + 2);

    // The new files are recorded as the note's pictures, as imports are.
    ImageUseRecord::Record record;
    ASSERT_TRUE (ImageUseRecord::read (pics, record));
    // The record lists pictures per note, keyed by the processor's instanceId.
    EXPECT_TRUE (record.notes[processor.instanceId].contains ("a_2.enc"));
    EXPECT_TRUE (record.notes[processor.instanceId].contains ("b.enc"));
}

TEST_F (ImageStoreTest, EmptyPinsLeaveFilesAndBlocksAlone)
{
    const auto png = makePng();
    const auto cipher = aesEncrypt (png, "8695");
    writeWhole (pics.getChildFile ("a.png"), png);
    writeWhole (pics.getChildFile ("b.enc"), cipher);
    processor.blocks = { imageBlock ("Jotling Pic/a.png"), imageBlock ("Jotling Pic/b.enc") };

    // Re-keying to no PIN is refused outright.
    processor.changePin ({});
    EXPECT_EQ (processor.pinCode, "8695");
    EXPECT_EQ (readWhole (pics.getChildFile ("b.enc")), cipher);

    // With no PIN set, conversions in either direction leave both blocks as they were.
    processor.pinCode = {};
    processor.convertImagesForMode (JotlingMode::Private);
    processor.convertImagesForMode (JotlingMode::Local);
    EXPECT_EQ (processor.blocks[0].content, "Jotling Pic/a.png");
    EXPECT_EQ (processor.blocks[1].content, "Jotling Pic/b.enc");

    // From no PIN the files cannot be re-keyed, but a real PIN is taken.
    processor.changePin ("2468");
    EXPECT_EQ (processor.pinCode, "2468");
    EXPECT_EQ (readWhole (pics.getChildFile ("b.enc")), cipher);
    EXPECT_EQ (TestHelpers::fileNamesIn (pics), juce::StringArray ({ "a.png", "b.enc" }));
}

//==============================================================================
TEST_F (ImageStoreTest, PathsOutsideTheImageFolderAreNeverTouched)
{
    const auto png = makePng();
    const auto cipher = aesEncrypt (png, "8695");
    writeWhole (outside.getChildFile ("abs.png"), png);
    writeWhole (outside.getChildFile ("abs.enc"), cipher);
    writeWhole (session.getChildFile ("up.png"), png);
    writeWhole (session.getChildFile ("up.enc"), cipher);
    writeWhole (session.getChildFile ("Other/o.png"), png);
    writeWhole (pics.getChildFile ("sub/s.png"), png);
    writeWhole (pics.getChildFile ("sub/s.enc"), cipher);

    // Absolute paths, "..", another folder, a subfolder and the bare ".." each point outside the
    // plain names of the image folder, and some point at files that do exist.
    const juce::StringArray hostile { outside.getChildFile ("abs.png").getFullPathName(),
                                      outside.getChildFile ("abs.enc").getFullPathName(),
                                      "Jotling Pic/../up.png",
                                      "Jotling Pic/../up.enc",
                                      "Other/o.png",
                                      "Jotling Pic/sub/s.png",
                                      "Jotling Pic/sub/s.enc",
                                      "Jotling Pic/.." };

    processor.blocks.clear();

    for (const auto& path : hostile)
        processor.blocks.add (imageBlock (path));

    // Unlocking makes sure the null loads below come from the path check, not from the lock.
    KivJotlingAudioProcessor::privateUnlockedThisSession = true;

    for (const auto& path : hostile)
        EXPECT_TRUE (processor.loadImageFromPath (path).isNull()) << path;

    // Both conversions and a PIN change run over these blocks. Afterwards every block's content
    // and every outside file, including the ciphertext, must be unchanged.
    processor.convertImagesForMode (JotlingMode::Private);
    processor.convertImagesForMode (JotlingMode::Local);
    processor.changePin ("2468");

    for (int i = 0; i < hostile.size(); ++i)
        EXPECT_EQ (processor.blocks[i].content, hostile[i]);

    EXPECT_EQ (TestHelpers::fileNamesIn (outside), juce::StringArray ({ "abs.enc", "abs.png" }));
    // The session folder also holds "Jotling Pic" itself, created for the subfolder files.
    EXPECT_EQ (TestHelpers::fileNamesIn (session), juce::StringArray ({ "Jotling Pic", "Other", "up.enc", "up.png" }));
    EXPECT_EQ (TestHelpers::fileNamesIn (pics.getChildFile ("sub")), juce::StringArray ({ "s.enc", "s.png" }));
    EXPECT_EQ (readWhole (outside.getChildFile ("abs.enc")), cipher);
    EXPECT_EQ (readWhole (session.getChildFile ("up.enc")), cipher);
    EXPECT_EQ (readWhole (pics.getChildFile ("sub/s.enc")), cipher);
}

//==============================================================================
class OrphanImageTest : public ImageStoreTest
{
protected:
    // On other systems the test is skipped before the base SetUp runs, so no session folder or PIN
    // is set for it.
    void SetUp() override
    {
       #if ! JUCE_LINUX
        // Elsewhere moveToTrash uses the system's trash, which a test must not fill.
        GTEST_SKIP() << "the trash is only redirected into the test home on Linux";
       #endif

        ImageStoreTest::SetUp();
    }

    // Overwrites the usage record with these names as pictures that notes once used. The removal
    // only considers files that are listed here.
    void recordAsKnown (const juce::StringArray& names)
    {
        ImageUseRecord::Record record;
        record.pictures = names;
        ASSERT_TRUE (ImageUseRecord::write (pics, record));
    }
};

TEST_F (OrphanImageTest, UnusedFilesGoToTheTrashAndUsedOnesStay)
{
    const auto png = makePng();

    // Files for every case: used by this note, used by another instance, named in the notes text,
    // glued to text, orphaned, hidden, inside a subfolder, used only in another folder, and a case
    // variant.
    for (auto name : { "mine.png", "theirs.enc", "listed.png", "glued.png", "orphan.png", ".hidden.png",
                       "sub/inner.png", "elsewhere.png", "Listed.png" })
        writeWhole (pics.getChildFile (name), png);

    // orphan.png is named only by a text block, so it does not count as used.
    processor.blocks = { { false, "Jotling Pic/orphan.png" }, imageBlock ("Jotling Pic/mine.png") };

    // Another instance whose folder differs only in case protects its files;
    // one in another folder protects nothing here.
    KivJotlingAudioProcessor sameFolder;
    // Upper-casing the path gives a folder that differs from the session's only in case, and
    // theirs.enc stays. outside is a different session, so elsewhere.png is not protected by
    // otherFolder.
    sameFolder.sessionFolder = juce::File (session.getFullPathName().toUpperCase());
    sameFolder.mode = JotlingMode::Local;
    sameFolder.blocks = { imageBlock ("Jotling Pic/theirs.enc") };

    KivJotlingAudioProcessor otherFolder;
    otherFolder.sessionFolder = outside;
    otherFolder.mode = JotlingMode::Local;
    otherFolder.blocks = { imageBlock ("Jotling Pic/elsewhere.png") };

    // Only whole "[name]" lines count; a name differing only in letter case
    // counts as used too, as it is the same file on macOS's disks.
    session.getChildFile ("jotling_notes.txt")
        .replaceWithText ("=== 1f0c9a3b ===\n \t[listed.png]  \r\nText[glued.png]\n[]\n[sub]\n");

    // Every name was a note's once; a picture the record never listed stays.
    recordAsKnown ({ "mine.png", "theirs.enc", "listed.png", "glued.png", "orphan.png", ".hidden.png",
                     "elsewhere.png", "Listed.png", "sub" });
    // Written after the record, so it is never listed, and it stays.
    writeWhole (pics.getChildFile ("unrecorded.png"), png);

    processor.removeOrphanImages();

    EXPECT_EQ (TestHelpers::fileNamesIn (pics), juce::StringArray ({ "Listed.png", "listed.png", "mine.png", "sub", "theirs.enc", "unrecorded.png" }));
    EXPECT_EQ (TestHelpers::fileNamesIn (pics.getChildFile ("sub")), juce::StringArray ({ "inner.png" }));
    // Of the recorded names, only those nobody uses were moved, and the trashed orphan still holds
    // its original bytes.
    EXPECT_EQ (TestHelpers::fileNamesIn (trash.files), juce::StringArray ({ ".hidden.png", "elsewhere.png", "glued.png", "orphan.png" }));
    EXPECT_EQ (readWhole (trash.files.getChildFile ("orphan.png")), png);
}

TEST_F (OrphanImageTest, WithoutATrashOrphansStayWhereTheyAre)
{
    // With the trash's root removed, the move to trash can't happen, and the orphan must stay in
    // the image folder rather than be deleted.
    trash.root.deleteRecursively();
    writeWhole (pics.getChildFile ("orphan.png"), makePng());
    recordAsKnown ({ "orphan.png" });
    processor.blocks.clear();

    processor.removeOrphanImages();

    EXPECT_TRUE (pics.getChildFile ("orphan.png").existsAsFile());
}

TEST_F (OrphanImageTest, DoesNothingWithoutAnImageFolderOrSessionFolder)
{
    // With no image folder, the call must not create one.
    processor.removeOrphanImages();
    EXPECT_FALSE (pics.exists());

    writeWhole (pics.getChildFile ("orphan.png"), makePng());
    // Without a session folder, even a listed orphan is left in place and nothing reaches the
    // trash.
    processor.sessionFolder = juce::File();
    processor.removeOrphanImages();

    EXPECT_TRUE (pics.getChildFile ("orphan.png").existsAsFile());
    EXPECT_EQ (TestHelpers::fileNamesIn (trash.files).size(), 0);
}
