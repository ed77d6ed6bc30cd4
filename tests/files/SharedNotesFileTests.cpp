// Damaged and foreign shared notes files: other programs' bytes, whatever their
// encoding, go back into the file unchanged apart from the line ends; only a
// header of this plug-in's own identity starts a section that a rewrite or a
// removal takes away; a session name never splits a header.

#include "TestHelpers.h"
#include "host/SessionPathHelper.h"
#include "files/SharedNotesFile.h"

#include <string>
#include <vector>

namespace
{
    using TestHelpers::readBytes;
    using TestHelpers::writeBytes;

    using namespace std::string_literals;

    int countOccurrences (const std::string& text, const std::string& piece)
    {
        int count = 0;

        for (auto pos = text.find (piece); pos != std::string::npos; pos = text.find (piece, pos + 1))
            ++count;

        return count;
    }

    /** One shared instance in a temporary session folder, rewriting and leaving
        the shared notes file there. */
    class SharedNotesFileTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (KivJotlingAudioProcessor::allInstances.isEmpty());
        }

        void TearDown() override
        {
            processor.reset();
            TestHelpers::pumpMessages (20);
        }

        KivJotlingAudioProcessor& makeInstance (const juce::String& id, const juce::String& session)
        {
            processor = std::make_unique<KivJotlingAudioProcessor>();
            processor->instanceId = id;
            processor->sessionName = session;
            processor->mode = JotlingMode::Shared;
            processor->sessionFolder = temp.folder;
            processor->blocks = { { false, "new" } };
            return *processor;
        }

        void rewrite()
        {
            processor->scheduleShareSync();
            processor->flushShareSync();
        }

        void leaveSharedMode()
        {
            processor->mode = JotlingMode::Local;
            processor->removeShareSection();
        }

        juce::File notes() const
        {
            return temp.folder.getChildFile (SharedNotesFile::fileName);
        }

        TestHelpers::ScopedTempFolder temp;
        std::unique_ptr<KivJotlingAudioProcessor> processor;
    };
}

//==============================================================================
TEST_F (SharedNotesFileTest, OtherProgramsBytesSurviveRewritesAndTheRemovalUnchanged)
{
    struct Case
    {
        const char* name;
        std::string oldFile;
        std::string foreign;   // what of the old file must stand in the file, CR LF line ends
    };

    const std::vector<Case> cases {
        { "malformed UTF-8 and zero bytes in the preamble",
          "pre\xff\0amble \xc0\xaf\n\xe9t\xe9\n\n=== aaaaaaaa ===\nold\n"s,
          "pre\xff\0amble \xc0\xaf\r\n\xe9t\xe9"s },

        { "a foreign section of Windows-1252 text after the own one",
          "=== aaaaaaaa ===\nold\n\n=== zzzzzzzz | Other ===\n\x93quoted\x94 caf\xe9\r\n\0\0\n"s,
          "=== zzzzzzzz | Other ===\r\n\x93quoted\x94 caf\xe9\r\n\0\0"s },

        { "a header of malformed bytes is no header of ours: its section stays",
          "=== aaaaaaaa ===\nold\n=== aaaaaaaa \xff===\nforeign \x80\n"s,
          "=== aaaaaaaa \xff===\r\nforeign \x80"s },

        { "a cut-off character at the very end",
          "=== zzzzzzzz ===\ntheirs \xe2\x9c"s,
          "=== zzzzzzzz ===\r\ntheirs \xe2\x9c"s },

        { "a UTF-8 byte-order mark goes, the text after it stays",
          "\xef\xbb\xbfTeam\x85\r\n=== aaaaaaaa ===\r\nold\r\n"s,
          "Team\x85"s },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        makeInstance ("aaaaaaaa", "Mix");
        writeBytes (notes(), c.oldFile);

        rewrite();
        const auto first = readBytes (notes());
        EXPECT_EQ (first, c.foreign + "\r\n\r\n=== aaaaaaaa | Mix ===\r\nnew");

        rewrite();
        EXPECT_EQ (readBytes (notes()), first) << "a second rewrite changes nothing";

        leaveSharedMode();
        EXPECT_EQ (readBytes (notes()), c.foreign);

        processor.reset();
        notes().deleteFile();
    }
}

TEST_F (SharedNotesFileTest, OnlyAHeaderOfTheOwnIdentityStartsASectionToRemove)
{
    // Headers that begin like the own one but read as another identity, or as
    // no header at all, keep their lines.
    const auto lookAlikes = "=== aaaaaaaax ===\r\nx's\r\n\r\n"
                            "=== aaaaaaaa extra ===\r\nextra's\r\n\r\n"
                            "=== aaaaaaaa-2 | Other ===\r\nsecond's\r\n\r\n"
                            "=== aaaaaaaa extra\r\nnot a header\r\n\r\n"s;

    const std::vector<std::pair<const char*, std::string>> cases {
        { "look-alikes only",                 lookAlikes },
        { "look-alikes after the own section", "=== aaaaaaaa ===\r\nmine\r\n\r\n" + lookAlikes },
        { "the own header in its other forms", "===  aaaaaaaa\t===\r\nmine\r\n" + lookAlikes
                                                 + "=== aaaaaaaa |Old ===\r\nmine too\r\n" },
    };

    for (const auto& [name, oldFile] : cases)
    {
        SCOPED_TRACE (name);
        makeInstance ("aaaaaaaa", "Mix");
        writeBytes (notes(), oldFile);

        leaveSharedMode();
        EXPECT_EQ (readBytes (notes()), lookAlikes.substr (0, lookAlikes.size() - 4));

        // A rewrite keeps them as well.
        processor->mode = JotlingMode::Shared;
        rewrite();
        EXPECT_EQ (readBytes (notes()), lookAlikes + "=== aaaaaaaa | Mix ===\r\nnew");

        processor.reset();
        notes().deleteFile();
    }
}

TEST_F (SharedNotesFileTest, ASessionNameWithALineBreakGivesOneHeaderLine)
{
    // A session document whose file name holds line breaks, found in a host window.
    const auto sessionFolder = temp.folder.getChildFile ("session");
    ASSERT_TRUE (sessionFolder.createDirectory());
    const auto document = sessionFolder.getChildFile ("Mix\nTake\r2.ptx");
    ASSERT_TRUE (document.create().wasOk());

    SessionPathHelper::setWindowDocumentPathSource ([document] { return juce::StringArray { document.getFullPathName() }; });

    auto& p = makeInstance ("aaaaaaaa", {});
    p.detectSessionFolder();
    SessionPathHelper::setWindowDocumentPathSource (nullptr);

    EXPECT_EQ (p.sessionName, "Mix Take 2");
    ASSERT_EQ (p.sessionFolder, sessionFolder.getChildFile ("Kiv Jotling"));

    const auto file = p.sessionFolder.getChildFile (SharedNotesFile::fileName);

    for (int i = 0; i < 3; ++i)
        rewrite();

    EXPECT_EQ (readBytes (file), "=== aaaaaaaa | Mix Take 2 ===\r\nnew");

    // The header is one line however the name was set, and the name that the
    // keep-filter compares is the one the header carries.
    p.sessionName = "Mix\r\nTake ";
    rewrite();
    rewrite();
    EXPECT_EQ (readBytes (file), "=== aaaaaaaa | Mix  Take  ===\r\nnew");
    EXPECT_EQ (SharedNotesFile::keepForeignText ("=== dddddddd | Mix  Take ===\nleft\n", {}, "Mix\r\nTake "), "");
}

//==============================================================================
// Minimized fuzzer inputs that once read past the end of a line or made kept
// text change on every rewrite. Each is taken whole as the old file, with every
// identity of the fuzzing harness as the rewriter's.
TEST_F (SharedNotesFileTest, FuzzFindingsRewriteOnceAndForAll)
{
    const auto findings = juce::File (KIVJOTLING_TEST_SOURCE_DIR).getChildFile ("fuzz/regressions/NotesFile");
    const auto files = findings.findChildFiles (juce::File::findFiles, false, "shared*--MIN-*.bin");
    ASSERT_GE (files.size(), 4);

    for (const auto& finding : files)
    {
        for (const auto* id : { "1f0c9a3b", "77aa0c12", "deadbeef", "0badf00d" })
        {
            SCOPED_TRACE (finding.getFileName() + " as " + id);
            const auto oldFile = readBytes (finding);

            makeInstance (id, "S");
            writeBytes (notes(), oldFile);

            rewrite();
            const auto first = readBytes (notes());
            rewrite();
            EXPECT_EQ (readBytes (notes()), first);
            EXPECT_EQ (countOccurrences (first, "=== " + std::string (id) + " | S ===\r\n"), 1);

            // What the removal leaves is left alone by the next one.
            leaveSharedMode();
            const auto removed = readBytes (notes());
            EXPECT_EQ (countOccurrences (removed, "=== " + std::string (id) + " | S ==="), 0);
            processor->removeShareSection();
            EXPECT_EQ (readBytes (notes()), removed);

            processor.reset();
            notes().deleteFile();
        }
    }
}

TEST (SharedNotesFileText, MalformedBytesReadAsReplacementCharactersLineByLine)
{
    TestHelpers::ScopedTempFolder temp;
    const auto file = temp.folder.getChildFile (SharedNotesFile::fileName);
    writeBytes (file, "[a.png]\n\xff\xfe\0\n[b.png]\r\nc\xe2\x9c"s);

    const auto text = SharedNotesFile::read (file);
    ASSERT_TRUE (text.has_value());
    EXPECT_EQ (*text, juce::String::fromUTF8 ("[a.png]\n\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\n[b.png]\r\nc\xef\xbf\xbd\xef\xbf\xbd"));
}
