/*
 * Tests the shared notes file's rewrite, section removal and destruction-time write. A processor
 * in Shared mode keeps its section in the notes file of its session folder, while foreign text and
 * other instances' sections are kept, trimmed or dropped by fixed rules. The ShareSync fixture
 * owns processors built from Instance descriptions in a temporary folder or in its "other"
 * subfolder. Its rewrite() forces an immediate write by scheduling and then flushing. FileWatcher
 * pumps the message loop and timestamps each change of a file, which the timing tests use to check
 * the countdown between an edit and its write. Further tests check the inter-process lock,
 * concurrent worker processes when a worker binary is configured, byte-exact agreement with the
 * filter functions, and the write made when a processor is destroyed on any thread.
 */
#include "TestHelpers.h"
#include "files/SharedNotesFile.h"
#include "ShareSyncWorker.h"

#include <string>
#include <thread>
#include <vector>

namespace
{
    using TestHelpers::readBytes;
    using TestHelpers::writeBytes;

    NoteBlock text (const char* utf8)
    {
        // false marks a text block. Converting from UTF-8 turns the escaped bytes of the test
        // literals into the characters they encode.
        return { false, juce::String::fromUTF8 (utf8) };
    }

    NoteBlock image (const char* name)
    {
        // The block holds the path under the picture folder, but the file shows only the name in
        // brackets: image ("a.png") is written as the line "[a.png]".
        return { true, "Jotling Pic/" + juce::String (name) };
    }

    /** One processor of a test, described by its members. */
    struct Instance
    {
        const char* id;
        const char* session = "";
        JotlingMode mode = JotlingMode::Shared;
        std::vector<NoteBlock> blocks;
        // True puts the processor in the "other" subfolder, a separate session folder with its own
        // notes file.
        bool inOtherFolder = false;
    };

    //==============================================================================
    class ShareSync : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // A processor left over from an earlier test would still be in the registry and would
            // take part in this test's rewrites.
            ASSERT_TRUE (KivJotlingAudioProcessor::allInstances.isEmpty());
            otherFolder = temp.folder.getChildFile ("other");
            otherFolder.createDirectory();
        }

        void TearDown() override
        {
            processors.clear();
            // Deliver the destructors' requests while their targets are gone.
            TestHelpers::pumpMessages (20);
        }

        // The fixture owns each processor through a unique_ptr, so the returned reference stays
        // valid as the vector grows, until the processor is cleared or popped.
        KivJotlingAudioProcessor& add (const Instance& wanted)
        {
            auto p = std::make_unique<KivJotlingAudioProcessor>();
            p->instanceId = wanted.id;
            p->sessionName = juce::String::fromUTF8 (wanted.session);
            p->mode = wanted.mode;
            // Every processor shares the temporary folder unless it asks for the other one.
            p->sessionFolder = wanted.inOtherFolder ? otherFolder : temp.folder;

            for (const auto& block : wanted.blocks)
                p->blocks.add (block);

            processors.push_back (std::move (p));
            return *processors.back();
        }

        static void rewrite (KivJotlingAudioProcessor& p)
        {
            // Scheduling starts the countdown and flushing writes at once, so the tests need not
            // wait for it to expire.
            p.scheduleShareSync();
            p.flushShareSync();
        }

        juce::File notesIn (const KivJotlingAudioProcessor& p) const
        {
            return p.sessionFolder.getChildFile ("jotling_notes.txt");
        }

        TestHelpers::ScopedTempFolder temp;
        juce::File otherFolder;
        std::vector<std::unique_ptr<KivJotlingAudioProcessor>> processors;
    };

    /** Records every change of a file while the message loop runs. */
    struct FileWatcher
    {
        // The content and identifier are captured at construction, so only later changes are
        // recorded. The identifier also catches a replacement that leaves the bytes the same.
        explicit FileWatcher (juce::File f)
            : file (std::move (f)), content (readBytes (file)), identifier (file.getFileIdentifier())
        {}

        // Pumps for the given time in small steps, noting each new version of the file.
        void pump (int milliseconds)
        {
            const auto end = juce::Time::getMillisecondCounterHiRes() + milliseconds;

            while (juce::Time::getMillisecondCounterHiRes() < end)
            {
                // Steps of 10 ms, so a recorded time can lag the real write by about one step.
                TestHelpers::pumpMessages (10);

                const auto nowContent = readBytes (file);
                const auto nowIdentifier = file.getFileIdentifier();

                // A new identifier counts as a change even with equal content, as when the file is
                // replaced through a rename.
                if (nowContent != content || nowIdentifier != identifier)
                {
                    changeTimes.push_back (juce::Time::getMillisecondCounterHiRes());
                    content = nowContent;
                    identifier = nowIdentifier;
                }
            }
        }

        juce::File file;
        std::string content;
        juce::uint64 identifier;
        std::vector<double> changeTimes;
    };
}

//==============================================================================
TEST_F (ShareSync, RewriteGivesTheExpectedFile)
{
    struct Case
    {
        const char* name;
        std::vector<Instance> instances;
        // Index into processors in the order the instances were added.
        size_t rewriter;
        const char* oldFile;  // nullptr: no file
        const char* expected;
    };

    // In the session-name case, rewriter aaaaaaaa of session Mix drops dddddddd and gggggggg,
    // whose headers name Mix with blanks around the parts ignored. It keeps hhhhhhhh (no blank
    // after the bar, so no name) and iiiiiiii (Mix 2 is another name), then puts its own section
    // last. In the line-end case the byte-order mark goes, LF and CR become CRLF, and the blank
    // tail goes.
    const std::vector<Case> cases {
        { "fresh file, one empty block",
          { { "1f0c9a3b", "", JotlingMode::Shared, { text ("") } } }, 0,
          nullptr,
          "=== 1f0c9a3b ===\r\n" },

        { "empty file, session name, UTF-8 text",
          { { "1f0c9a3b", "Mix \xc3\xbc", JotlingMode::Shared, { text ("Gr\xc3\xbc\xc3\x9f" "e\n\xe2\x9c\x93") } } }, 0,
          "",
          "=== 1f0c9a3b | Mix \xc3\xbc ===\r\nGr\xc3\xbc\xc3\x9f" "e\r\n\xe2\x9c\x93" },

        { "image reference lines always stand on lines of their own",
          { { "1f0c9a3b", "", JotlingMode::Shared,
              { text ("Intro"), image ("a.png"), image ("b.jpg"), text ("tail\n"), image ("c.png"), text ("") } } }, 0,
          nullptr,
          "=== 1f0c9a3b ===\r\nIntro\r\n[a.png]\r\n[b.jpg]\r\ntail\r\n[c.png]\r\n" },

        { "image first, text right after it",
          { { "1f0c9a3b", "", JotlingMode::Shared, { image ("a.png"), text ("after") } } }, 0,
          nullptr,
          "=== 1f0c9a3b ===\r\n[a.png]\r\nafter" },

        { "two shared instances in registry order, written by the first",
          { { "aaaaaaaa", "", JotlingMode::Shared, { text ("alpha") } },
            { "bbbbbbbb", "", JotlingMode::Shared, { text ("beta\n") } } }, 0,
          nullptr,
          "=== aaaaaaaa ===\r\nalpha\r\n\r\n=== bbbbbbbb ===\r\nbeta\r\n" },

        { "two shared instances in registry order, written by the second",
          { { "aaaaaaaa", "", JotlingMode::Shared, { text ("alpha") } },
            { "bbbbbbbb", "", JotlingMode::Shared, { text ("beta\n") } } }, 1,
          nullptr,
          "=== aaaaaaaa ===\r\nalpha\r\n\r\n=== bbbbbbbb ===\r\nbeta\r\n" },

        { "local and private instances have no section and lose their old ones",
          { { "aaaaaaaa", "", JotlingMode::Shared, { text ("mine") } },
            { "11111111", "", JotlingMode::Local, { text ("local") } },
            { "22222222", "Other", JotlingMode::Private, { text ("secret") } } }, 0,
          "=== 11111111 ===\r\nold local\r\n\r\n=== 22222222 | Mix ===\r\nold secret\r\n\r\n=== aaaaaaaa ===\r\nold mine\r\n",
          "=== aaaaaaaa ===\r\nmine" },

        { "a shared instance of another folder has its section here too",
          { { "aaaaaaaa", "", JotlingMode::Shared, { text ("here") } },
            { "bbbbbbbb", "", JotlingMode::Shared, { text ("elsewhere") }, true } }, 0,
          nullptr,
          "=== aaaaaaaa ===\r\nhere\r\n\r\n=== bbbbbbbb ===\r\nelsewhere" },

        { "and this instance's section stands in the other folder's file",
          { { "aaaaaaaa", "", JotlingMode::Shared, { text ("here") } },
            { "bbbbbbbb", "", JotlingMode::Shared, { text ("elsewhere") }, true } }, 1,
          nullptr,
          "=== aaaaaaaa ===\r\nhere\r\n\r\n=== bbbbbbbb ===\r\nelsewhere" },

        { "preamble survives, trailing white space of the kept text goes",
          { { "aaaaaaaa", "", JotlingMode::Shared, { text ("new") } } }, 0,
          "Read me first\r\n  indented  \r\n\r\n=== aaaaaaaa ===\r\nold\r\n\r\n\r\n",
          "Read me first\r\n  indented\r\n\r\n=== aaaaaaaa ===\r\nnew" },

        { "LF and lone CR line ends and a byte-order mark in the old file",
          { { "aaaaaaaa", "", JotlingMode::Shared, { text ("new") } } }, 0,
          "\xef\xbb\xbfpre\rface\nmore\r=== aaaaaaaa ===\nold\n \t\n",
          "pre\r\nface\r\nmore\r\n\r\n=== aaaaaaaa ===\r\nnew" },

        { "a 7-character header line starts a section that nobody claims",
          { { "aaaaaaaa", "", JotlingMode::Shared, { text ("new") } } }, 0,
          "=== aaaaaaaa ===\r\nold\r\n===x===\r\nfoo\r\n",
          "===x===\r\nfoo\r\n\r\n=== aaaaaaaa ===\r\nnew" },

        { "a 6-character line belongs to the section above it",
          { { "aaaaaaaa", "", JotlingMode::Shared, { text ("new") } } }, 0,
          "=== aaaaaaaa ===\r\nold\r\n======\r\nfoo\r\n",
          "=== aaaaaaaa ===\r\nnew" },

        { "identities are compared exactly, headers without trailing blanks",
          { { "aaaaaaaa", "", JotlingMode::Shared, { text ("new") } } }, 0,
          "=== AAAAAAAA ===\r\nupper\r\n\r\n===  aaaaaaaa  ===  \t\r\nspaced own\r\n",
          "=== AAAAAAAA ===\r\nupper\r\n\r\n=== aaaaaaaa ===\r\nnew" },

        { "a rewriter with a session name drops departed sections of that name",
          { { "aaaaaaaa", "Mix", JotlingMode::Shared, { text ("new") } } }, 0,
          "=== dddddddd | Mix ===\r\nsame session\r\n\r\n"
          "=== eeeeeeee | Other ===\r\nother session\r\n\r\n"
          "=== ffffffff ===\r\nno session\r\n\r\n"
          "===   gggggggg   |   Mix   ===\r\nspaced name\r\n\r\n"
          "=== hhhhhhhh |Mix ===\r\nno name: no blank after the bar\r\n\r\n"
          "=== iiiiiiii | Mix 2 ===\r\nlonger name\r\n",
          "=== eeeeeeee | Other ===\r\nother session\r\n\r\n"
          "=== ffffffff ===\r\nno session\r\n\r\n"
          "=== hhhhhhhh |Mix ===\r\nno name: no blank after the bar\r\n\r\n"
          "=== iiiiiiii | Mix 2 ===\r\nlonger name\r\n\r\n"
          "=== aaaaaaaa | Mix ===\r\nnew" },

        { "a rewriter without a session name keeps every departed section",
          { { "aaaaaaaa", "", JotlingMode::Shared, { text ("new") } } }, 0,
          "=== dddddddd | Mix ===\r\nsame session\r\n\r\n=== ffffffff ===\r\nno session\r\n",
          "=== dddddddd | Mix ===\r\nsame session\r\n\r\n=== ffffffff ===\r\nno session\r\n\r\n=== aaaaaaaa ===\r\nnew" },

        { "note lines that look like headers are written with a leading blank",
          { { "aaaaaaaa", "", JotlingMode::Shared,
              { text ("intro\n=== bbbbbbbb ===\n===x===\n===\n  === indented ===\n=== tail |Mix ===  \n=="),
                text ("= split ===\n"), image ("a.png"), text ("=== after image ===") } } }, 0,
          nullptr,
          "=== aaaaaaaa ===\r\nintro\r\n === bbbbbbbb ===\r\n ===x===\r\n ===\r\n  === indented ===\r\n"
          " === tail |Mix ===  \r\n === split ===\r\n[a.png]\r\n === after image ===" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        for (const auto& wanted : c.instances)
            add (wanted);

        // The rewriter is picked after every instance exists, so its rewrite sees all of them,
        // including those of the other folder.
        auto& rewriter = *processors[c.rewriter];
        const auto notes = notesIn (rewriter);

        // A null oldFile leaves the rewrite to start without any file.
        if (c.oldFile != nullptr)
            writeBytes (notes, c.oldFile);

        rewrite (rewriter);
        EXPECT_EQ (readBytes (notes), std::string (c.expected));

        // Processors go before the files, so the next case starts with an empty registry and no
        // notes file in either folder.
        processors.clear();
        temp.folder.getChildFile ("jotling_notes.txt").deleteFile();
        otherFolder.getChildFile ("jotling_notes.txt").deleteFile();
    }
}

TEST_F (ShareSync, RewriteLeavesTheFileAloneUnlessSharedWithAFolder)
{
    const std::string old = "=== aaaaaaaa ===\r\nold\r\n";

    // (JotlingMode) 7 is a value outside the named modes, and it must be treated like the
    // non-shared ones.
    for (auto mode : { JotlingMode::Local, JotlingMode::Private, (JotlingMode) 7 })
    {
        auto& p = add ({ "aaaaaaaa", "", mode, { text ("new") } });
        writeBytes (notesIn (p), old);

        rewrite (p);
        EXPECT_EQ (readBytes (notesIn (p)), old) << (int) mode;
        // A rewrite outside Shared mode leaves nothing pending.
        EXPECT_FALSE (p.syncPending);
        processors.clear();
    }

    auto& missing = add ({ "aaaaaaaa", "", JotlingMode::Shared, { text ("new") } });
    missing.sessionFolder = temp.folder.getChildFile ("missing");
    rewrite (missing);
    // A rewrite does not create a missing session folder.
    EXPECT_FALSE (missing.sessionFolder.exists());

    auto& none = add ({ "bbbbbbbb", "", JotlingMode::Shared, { text ("new") } });
    none.sessionFolder = juce::File();
    rewrite (none);
    EXPECT_FALSE (none.syncPending);

    // A folder in the file's place stays as it is.
    auto& blocked = add ({ "cccccccc", "", JotlingMode::Shared, { text ("new") } });
    // Removes the file left by the mode loop above, so the folder can be made in its place.
    notesIn (blocked).deleteFile();
    ASSERT_TRUE (notesIn (blocked).createDirectory());
    rewrite (blocked);
    EXPECT_TRUE (notesIn (blocked).isDirectory());
}

TEST_F (ShareSync, RepeatedRewritesKeepOneCopyOfHeaderLikeNoteLines)
{
    // The note holds lines shaped like headers, including one of its own session, which must stay
    // body lines across rewrites.
    auto& p = add ({ "aaaaaaaa", "Mix", JotlingMode::Shared,
                     { text ("before\n=== 12345678 | Mix ===\nmiddle\n===x===\nafter\n===\nend") } });
    writeBytes (notesIn (p), "Team\r\n\r\n=== zzzzzzzz | Other ===\r\ntheirs\r\n");

    rewrite (p);
    const auto first = readBytes (notesIn (p));

    // Three more rewrites must give identical bytes, so escaped lines are neither escaped again
    // nor read back as headers.
    for (int i = 0; i < 3; ++i)
    {
        rewrite (p);
        EXPECT_EQ (readBytes (notesIn (p)), first) << "rewrite " << i + 2;
    }

    const auto file = ShareSyncWorker::parse (notesIn (p));
    EXPECT_TRUE (file.wellFormed);
    // Only two identities parse, so none of the escaped note lines became a section.
    EXPECT_EQ (file.order, (juce::StringArray { "zzzzzzzz", "aaaaaaaa" }));
    EXPECT_EQ (file.preamble, "Team");

    // Leaving the shared mode takes the whole note away, not only its first part.
    p.mode = JotlingMode::Local;
    p.removeShareSection();
    // The removal runs past every escaped header-like line to the end of the note, so only the
    // foreign part is left.
    EXPECT_EQ (readBytes (notesIn (p)), "Team\r\n\r\n=== zzzzzzzz | Other ===\r\ntheirs");
}

TEST_F (ShareSync, RemoveShareSectionGivesTheExpectedFile)
{
    struct Case
    {
        const char* name;
        const char* oldFile;  // nullptr: no file
        const char* expected;
    };

    // "===" alone stops the removal, and that line and what follows stay. The rewrite writes such
    // a note line with a leading blank, as the header-like note lines case shows. Headers with a
    // longer identity, or with no blank after it, are another instance's.
    const std::vector<Case> cases {
        { "no file: an empty one is made",
          nullptr,
          "" },

        { "only its own section",
          "=== aaaaaaaa ===\r\nmine\r\n",
          "" },

        { "every own section goes, also under another session name; the rest stays",
          "pre\r\n\r\n=== aaaaaaaa | Mix ===\r\nmine\r\n\r\n=== bbbbbbbb ===\r\nhers\r\n\r\n"
          "=== aaaaaaaa | Old ===\r\nmine too\r\n\r\n=== cccccccc | Mix ===\r\ntheirs\r\n",
          "pre\r\n\r\n=== bbbbbbbb ===\r\nhers\r\n\r\n=== cccccccc | Mix ===\r\ntheirs" },

        { "a body line === ends the removal early",
          "=== aaaaaaaa ===\r\nmine\r\n===\r\nleft\r\n\r\n=== bbbbbbbb ===\r\nhers",
          "===\r\nleft\r\n\r\n=== bbbbbbbb ===\r\nhers" },

        { "the own header needs the blank after the identity and may end in blanks",
          "=== aaaaaaaa1 ===\r\nnot mine\r\n=== aaaaaaaa===\r\nnot mine either\r\n"
          "=== aaaaaaaa ===  \r\nmine\r\n=== bbbbbbbb ===\r\nhers",
          "=== aaaaaaaa1 ===\r\nnot mine\r\n=== aaaaaaaa===\r\nnot mine either\r\n=== bbbbbbbb ===\r\nhers" },

        { "nothing to remove: rewritten all the same",
          "just a preamble\n\n",
          "just a preamble" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        // A new processor per case, in session Mix, so the "also under another session name" case
        // can show that the session name does not matter for removal.
        auto& p = add ({ "aaaaaaaa", "Mix", JotlingMode::Shared, { text ("mine") } });
        const auto notes = notesIn (p);
        // Removes the previous case's file, so a null oldFile really means no file.
        notes.deleteFile();

        if (c.oldFile != nullptr)
            writeBytes (notes, c.oldFile);

        // Leaves Shared mode first, as the mode switch does before removing the section.
        p.mode = JotlingMode::Local;
        p.removeShareSection();

        // The file exists afterwards in every case, even when there was none before.
        EXPECT_TRUE (notes.existsAsFile());
        EXPECT_EQ (readBytes (notes), std::string (c.expected));
        processors.clear();
    }
}

//==============================================================================
TEST_F (ShareSync, BurstOfChangesGivesOneWriteTwoSecondsAfterTheLast)
{
    auto& p = add ({ "aaaaaaaa", "", JotlingMode::Shared, {} });
    // An existing empty file gives the watcher a baseline, so the one write shows as a change.
    writeBytes (notesIn (p), "");
    FileWatcher watcher (notesIn (p));

    // Three edits about 500 ms apart, each restarting the countdown; there is no pump after the
    // last one.
    for (auto* content : { "one", "two", "three" })
    {
        p.blocks = { text (content) };
        p.scheduleShareSync();

        if (juce::String (content) != "three")
            watcher.pump (500);
    }

    const auto lastChange = juce::Time::getMillisecondCounterHiRes();

    // A countdown that did not restart would have written 1000 ms after the
    // last change; a timer never fires early.
    watcher.pump (1500);
    EXPECT_TRUE (watcher.changeTimes.empty());

    // Up to 60 more steps of 50 ms, about 3 s, for the write to arrive.
    for (int i = 0; i < 60 && watcher.changeTimes.empty(); ++i)
        watcher.pump (50);

    // A further 500 ms would reveal a second write, which would fail the count below.
    watcher.pump (500);

    ASSERT_EQ (watcher.changeTimes.size(), 1u);
    // Measured from the last edit, with 100 ms of slack below the two seconds in the test's name.
    EXPECT_GE (watcher.changeTimes[0] - lastChange, 1900.0);
    EXPECT_EQ (watcher.content, "=== aaaaaaaa ===\r\nthree");
    EXPECT_FALSE (p.syncPending);
    EXPECT_FALSE (p.isShareSyncTimerRunning());
}

TEST_F (ShareSync, LeavingTheSharedModeDropsAPendingRewrite)
{
    // Through the mode switch, which removes the section at once ...
    auto& leaving = add ({ "aaaaaaaa", "", JotlingMode::Shared, { text ("new") } });
    writeBytes (notesIn (leaving), "=== zzzzzzzz ===\r\ntheirs\r\n\r\n=== aaaaaaaa ===\r\nold\r\n");

    // ... and through a loaded state that changed the mode under a running countdown.
    auto& loaded = add ({ "bbbbbbbb", "", JotlingMode::Shared, { text ("new") }, true });
    // In the other folder, so the watcher on the first folder's file cannot see this one.
    writeBytes (notesIn (loaded), "=== bbbbbbbb ===\r\nold\r\n");

    leaving.scheduleShareSync();
    loaded.scheduleShareSync();
    // 500 ms in, both countdowns are running but not yet due.
    TestHelpers::pumpMessages (500);

    leaving.mode = JotlingMode::Local;
    leaving.removeShareSection();
    EXPECT_FALSE (leaving.syncPending);
    EXPECT_FALSE (leaving.isShareSyncTimerRunning());
    // The section was removed at once, without waiting for the countdown.
    EXPECT_EQ (readBytes (notesIn (leaving)), "=== zzzzzzzz ===\r\ntheirs");

    // The mode changes directly, without removeShareSection, as a loaded state would change it;
    // the running countdown must then write nothing.
    loaded.mode = JotlingMode::Private;

    // The identifier also reveals a rewrite that gave the same bytes.
    const auto loadedIdentifier = notesIn (loaded).getFileIdentifier();
    FileWatcher watcher (notesIn (leaving));
    // 2500 ms covers the time both countdowns would have fired.
    watcher.pump (2500);

    EXPECT_TRUE (watcher.changeTimes.empty());
    EXPECT_FALSE (loaded.isShareSyncTimerRunning());
    EXPECT_EQ (readBytes (notesIn (loaded)), "=== bbbbbbbb ===\r\nold\r\n");
    EXPECT_EQ (notesIn (loaded).getFileIdentifier(), loadedIdentifier);

    // Without a session folder only the countdown and the flag are cleared.
    leaving.sessionFolder = juce::File();
    // Schedules under an empty folder so that the removal below has a countdown and a flag to
    // clear.
    leaving.scheduleShareSync();
    leaving.removeShareSection();
    EXPECT_FALSE (leaving.syncPending);
    EXPECT_FALSE (leaving.isShareSyncTimerRunning());
}

TEST_F (ShareSync, SurvivorRewritesAfterASharedInstanceGoes)
{
    auto& survivor = add ({ "aaaaaaaa", "Mix", JotlingMode::Shared, { text ("stays") } });
    // Same session Mix, so after it goes its section counts as departed, and the survivor drops it
    // on its next rewrite.
    add ({ "bbbbbbbb", "Mix", JotlingMode::Shared, { text ("goes") } });
    rewrite (survivor);
    ASSERT_EQ (readBytes (notesIn (survivor)), "=== aaaaaaaa | Mix ===\r\nstays\r\n\r\n=== bbbbbbbb | Mix ===\r\ngoes");

    // Destroys the second instance; nothing here schedules a rewrite for the survivor.
    processors.pop_back();

    FileWatcher watcher (notesIn (survivor));

    // Up to 100 steps of 50 ms, about 5 s, for the survivor's rewrite.
    for (int i = 0; i < 100 && watcher.changeTimes.empty(); ++i)
        watcher.pump (50);

    EXPECT_EQ (watcher.content, "=== aaaaaaaa | Mix ===\r\nstays");
}

//==============================================================================
TEST (ShareSyncFileLock, UnusableLockFileCountsAsNoLock)
{
    // A fresh name per run keeps lock files of earlier runs out of the test.
    const auto name = "KivJotlingTest_" + juce::Uuid().toString();
    const auto lockFiles = SharedNotesFile::getLockFileCandidates (name);

    if (lockFiles.isEmpty())
        GTEST_SKIP() << "this system's inter-process lock uses no lock file";

    // A folder in the lock file's place cannot be opened for writing, not even by root.
    for (const auto& f : lockFiles)
        ASSERT_TRUE (f.createDirectory());

    {
        UserInterProcessLock lock (name);
        // A timeout of 0 tries once. With the lock file unusable, the guard reports no lock
        // instead of failing or waiting.
        const SharedNotesFile::ScopedFileLock guard (lock, 0);
        EXPECT_FALSE (guard.isLocked());
    }

    // deleteRecursively because these candidates were made as folders.
    for (const auto& f : lockFiles)
        f.deleteRecursively();
}

#ifdef KIVJOTLING_SHARE_SYNC_WORKER
namespace
{
    int runWorker (const juce::StringArray& arguments, juce::String& output)
    {
        juce::ChildProcess process;
        juce::StringArray command { KIVJOTLING_SHARE_SYNC_WORKER };
        command.addArray (arguments);

        // -1 stands for a start failure here, so it cannot be confused with a worker's own exit
        // code.
        if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return -1;

        output = process.readAllProcessOutput();
        // Waits up to 60 s; a worker still running then also gives -1.
        return process.waitForProcessToFinish (60000) ? (int) process.getExitCode() : -1;
    }
}

TEST (ShareSyncFileLock, GuardHoldsTheLockAgainstOtherProcesses)
{
    const auto name = "KivJotlingTest_" + juce::Uuid().toString();
    UserInterProcessLock lock (name);
    juce::String output;

    {
        const SharedNotesFile::ScopedFileLock guard (lock, 0);
        ASSERT_TRUE (guard.isLocked());
        // The worker's --try-lock exits with 3 while another process holds the lock and with 0
        // once it is free, as the expectations below require.
        EXPECT_EQ (runWorker ({ "--try-lock", name }, output), 3) << output;

        // A nested guard of the same process must not let go of the lock.
        {
            const SharedNotesFile::ScopedFileLock nested (lock, 0);
            EXPECT_TRUE (nested.isLocked());
        }

        // The outer guard still holds the lock after the nested guard is gone.
        EXPECT_EQ (runWorker ({ "--try-lock", name }, output), 3) << output;
    }

    EXPECT_EQ (runWorker ({ "--try-lock", name }, output), 0) << output;

    // Removes the lock files this name may have left behind.
    for (const auto& f : SharedNotesFile::getLockFileCandidates (name))
        f.deleteFile();
}

TEST (ShareSyncProcesses, ConcurrentRewritesKeepEveryLiveSectionOnce)
{
    using namespace ShareSyncWorker;

    constexpr int numWorkers = 6;
    constexpr int numRounds = 100;

    TestHelpers::ScopedTempFolder temp;
    const auto notes = temp.folder.getChildFile ("jotling_notes.txt");

    // A preamble, a departed section of worker 0's session, one of a session
    // that nobody runs, and old sections of the workers' local instances.
    juce::String old = "Team notes\r\n\r\n=== w999gone | " + sessionNameFor (0) + " ===\r\nstale\r\n\r\n"
                       "=== zzzzzzzz | Elsewhere ===\r\nkeep me\r\n";

    // Old sections under each worker's local-role identity, which the shared rewrites must remove.
    for (int w = 0; w < numWorkers; ++w)
        old << "\r\n=== " << instanceIdFor (w, localRole) << " ===\r\nold local\r\n";

    writeBytes (notes, old.toStdString());

    juce::OwnedArray<juce::ChildProcess> workers;

    // All workers start before any output is read, so their rounds overlap in time.
    for (int w = 0; w < numWorkers; ++w)
    {
        auto* worker = workers.add (new juce::ChildProcess());
        ASSERT_TRUE (worker->start (juce::StringArray { KIVJOTLING_SHARE_SYNC_WORKER, temp.folder.getFullPathName(),
                                                        juce::String (w), juce::String (numRounds) },
                                    juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));
    }

    for (int w = 0; w < numWorkers; ++w)
    {
        const auto output = workers[w]->readAllProcessOutput();
        ASSERT_TRUE (workers[w]->waitForProcessToFinish (120000)) << "worker " << w;
        EXPECT_EQ (workers[w]->getExitCode(), 0u) << "worker " << w << ": " << output;
    }

    const auto file = parse (notes);
    EXPECT_TRUE (file.wellFormed);
    EXPECT_EQ (file.preamble, "Team notes");

    juce::StringArray expectedIds { "zzzzzzzz" };
    // Checking count first avoids at() throwing when the section is missing.
    EXPECT_EQ (file.bodies.count ("zzzzzzzz") == 1 ? file.bodies.at ("zzzzzzzz") : juce::String(), "keep me");

    for (int w = 0; w < numWorkers; ++w)
    {
        for (auto role : sharedRoles)
        {
            const auto id = instanceIdFor (w, role);
            expectedIds.add (id);
            ASSERT_EQ (file.count (id), 1) << id;
            // Each shared-role section must hold the body of the last round, numRounds - 1 = 99.
            EXPECT_EQ (file.bodies.at (id), expectedBodyFor (w, role, numRounds - 1)) << id;
        }
    }

    // Nothing else: no departed, local or removed section, and no copy of any.
    EXPECT_EQ (file.order.size(), expectedIds.size());

    for (const auto& id : file.order)
        EXPECT_TRUE (expectedIds.contains (id)) << id;

    // Every temporary file has taken its place or gone.
    for (const auto& f : temp.folder.findChildFiles (juce::File::findFiles, false, "*"))
        EXPECT_EQ (f.getFileName(), "jotling_notes.txt");
}
#endif

//==============================================================================
// The rewrite works on the file's bytes; these old files must give exactly the
// bytes that the filter functions give for the old file's bytes (other
// programs' text kept byte for byte, whatever its encoding).
TEST_F (ShareSync, RewriteOfAnyOldFileGivesTheBytesOfTheFilterFunctions)
{
    using namespace std::string_literals;

    struct Case { const char* name; std::string oldFile; };

    // "no file" and "empty file" differ only in whether a file is written, which the loop decides
    // by the case name.
    const Case cases[] = {
        { "no file",                        {} },
        { "empty file",                     ""s },
        { "one byte",                       "\xe9"s },
        { "preamble and sections",          "Notes\r\n\r\n=== zz | Mix ===\r\nforeign\r\n\r\n=== a1 ===\r\nold\r\n"s },
        { "UTF-8 text",                     "Caf\xc3\xa9 \xe6\x97\xa5\n=== zz ===\nb\xc3\xa9\n"s },
        { "UTF-8 byte-order mark",          "\xef\xbb\xbfKept\n=== zz ===\nx\n"s },
        { "UTF-16 byte-order mark",         "\xff\xfeK\0e\0p\0t\0\n\0"s },
        { "Windows-1252 bytes",             "caf\xe9\n=== zz ===\n\x93quoted\x94\n"s },
        { "overlong UTF-8",                 "a\xc0\xafz\n=== zz ===\n"s },
        { "lone CR line ends",              "one\rtwo\r=== zz ===\rthree\r"s },
        { "CR at the very end",             "kept\r"s },
        { "trailing white space",           "kept \t\n\v\f\r\n \n"s },
        { "a zero byte",                    "before\0after\n=== zz ===\n"s },
        { "header-like note line",          "=== a1 ===\nold\n====== not a header\n=== zz | Other ===\nkeep\n"s },
    };

    // The text mixes CRLF, CR and LF line ends, and its last block looks like a header, so the
    // section filter has line ends and escaping to handle.
    auto& own = add ({ "a1", "Mix", JotlingMode::Shared, { text ("now\r\nand\rthen\n"), image ("p.png"), text ("=== x ===") } });
    add ({ "b2", "", JotlingMode::Local, { text ("local") } });
    // c3 is Shared in the other folder but still gets a section in this folder's file, as the
    // rewrite cases show.
    add ({ "c3", "Mix", JotlingMode::Shared, { text ("second\n\n") }, true });

    const auto notes = notesIn (own);
    const auto expectedFile = temp.folder.getChildFile ("expected.txt");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        notes.deleteFile();

        if (std::string (c.name) != "no file")
            writeBytes (notes, c.oldFile);

        // What the filter functions make of it.
        juce::StringArray ids { "a1", "b2", "c3" };
        juce::MemoryOutputStream sections;

        // Sections are appended in the order the processors were added, with only the Shared ones
        // included.
        for (auto& p : processors)
            if (p->mode == JotlingMode::Shared)
                SharedNotesFile::appendSection (sections, p->instanceId, p->sessionName, p->blocks);

        juce::MemoryOutputStream expected;
        // Works on the raw bytes with an explicit size, so zero bytes and non-UTF-8 text take
        // part.
        SharedNotesFile::appendForeignText (expected, c.oldFile.data(), c.oldFile.size(), ids, "Mix");

        // The separator is added only when foreign text remains, so a file without any starts with
        // its first section.
        if (expected.getDataSize() > 0)
            expected << "\n\n";

        expected << sections.toUTF8();
        // Written with the same write function, so the two files differ only if the bytes built
        // here differ from the rewrite's.
        ASSERT_TRUE (SharedNotesFile::write (expectedFile, expected.getData(), expected.getDataSize()));

        rewrite (own);
        EXPECT_EQ (readBytes (notes), readBytes (expectedFile));
    }
}

//==============================================================================
// An instance that goes away writes its own section, and nothing else, with its
// latest text: the other sections of the file keep every byte.
TEST (ShareSyncOwnSection, ReplacingTheOwnSectionKeepsEveryOtherByte)
{
    using namespace std::string_literals;

    struct Case { const char* name; std::string oldFile, expected; };

    // The own section's exact bytes, which every case's expected file must contain.
    const auto own = "=== aaaaaaaa | Mix ===\r\nnew"s;

    // In the "twice" case the first own section is replaced where it stands, and the second is
    // dropped along with its separator. In the absent cases the section is appended after a blank
    // line: "\r\n" is added when the file ends in a line break, "\r\n\r\n" when it does not.
    const Case cases[] = {
        { "empty file", ""s, own },
        { "between others, which keep their line ends",
          "Team\r\n\r\n=== zzzzzzzz | Other ===\ntheirs\n\n=== aaaaaaaa | Mix ===\r\nold\r\n\r\n=== yyyyyyyy ===\rlone CR\r"s,
          "Team\r\n\r\n=== zzzzzzzz | Other ===\ntheirs\n\n" + own + "\r\n\r\n=== yyyyyyyy ===\rlone CR\r" },
        { "last, under another session name",
          "=== zzzzzzzz ===\r\ntheirs\r\n\r\n=== aaaaaaaa | Old ===\r\nold\r\n\r\n"s,
          "=== zzzzzzzz ===\r\ntheirs\r\n\r\n" + own },
        { "absent, file ends with a line break",
          "=== zzzzzzzz ===\r\ntheirs  \r\n"s,
          "=== zzzzzzzz ===\r\ntheirs  \r\n\r\n" + own },
        { "absent, file ends without one",
          "Preamble only"s,
          "Preamble only\r\n\r\n" + own },
        { "a longer identity is another one",
          "=== aaaaaaaa0 ===\r\nnot mine\r\n=== aaaaaaaax | Mix ===\r\nnor this"s,
          "=== aaaaaaaa0 ===\r\nnot mine\r\n=== aaaaaaaax | Mix ===\r\nnor this\r\n\r\n" + own },
        { "twice: the first is replaced, the second dropped",
          "=== aaaaaaaa ===\r\none\r\n\r\n=== zzzzzzzz ===\r\ntheirs\r\n\r\n=== aaaaaaaa | Mix ===\r\ntwo\r\n\r\n=== yyyyyyyy ===\r\nlast"s,
          own + "\r\n\r\n=== zzzzzzzz ===\r\ntheirs\r\n\r\n=== yyyyyyyy ===\r\nlast" },
        { "other programs' bytes that are not UTF-8, a NUL among them",
          "caf\xe9\r\n\r\n=== aaaaaaaa ===\r\nold\r\n\r\n=== \xff\xfe theirs ===\r\nx\x00y\xc3"s,
          "caf\xe9\r\n\r\n" + own + "\r\n\r\n=== \xff\xfe theirs ===\r\nx\x00y\xc3"s },
        { "a header that only begins with the own identity is another one's",
          "=== aaaaaaaa ===\r\nold\r\n=== aaaaaaaa extra ===\r\nkept"s,
          own + "\r\n\r\n=== aaaaaaaa extra ===\r\nkept" },
        { "UTF-8 beyond ASCII",
          "Caf\xc3\xa9\r\n\r\n=== aaaaaaaa ===\r\n\xe6\x97\xa5\r\n\r\n=== zzzzzzzz ===\r\nb\xc3\xa9"s,
          "Caf\xc3\xa9\r\n\r\n" + own + "\r\n\r\n=== zzzzzzzz ===\r\nb\xc3\xa9" },
    };

    juce::MemoryOutputStream section;
    // Built once and reused, so every case places the same bytes.
    SharedNotesFile::appendSection (section, "aaaaaaaa", "Mix", { text ("new") });

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        SharedNotesFile::FileBytes result;
        // Passed as pointer and size, so a zero byte in the old file is not an end.
        SharedNotesFile::replaceOwnSection (result, c.oldFile.data(), c.oldFile.size(), "aaaaaaaa", section);

        // Built with an explicit size, so bytes after a zero byte also count in the comparison.
        EXPECT_EQ (std::string (static_cast<const char*> (result.getData()), result.getSize()), c.expected);
    }
}

namespace
{
    enum class DeletedOn
    {
        messageThread,
        stdThread,
        juceThread
    };

    /** Deletes a processor the way a host may: on its message thread or on a thread of its own. */
    void deleteOn (DeletedOn where, std::unique_ptr<KivJotlingAudioProcessor> processor)
    {
        switch (where)
        {
            case DeletedOn::messageThread:
                processor.reset();
                break;

            case DeletedOn::stdThread:
            {
                std::thread host ([&processor] { processor.reset(); });
                // Joined at once, so the deletion is finished when deleteOn returns.
                host.join();
                break;
            }

            case DeletedOn::juceThread:
            {
                juce::WaitableEvent done;
                // If the launch fails, the ASSERT returns from this helper, and the processor is
                // destroyed here as the parameter goes out of scope.
                ASSERT_TRUE (juce::Thread::launch ([&processor, &done] { processor.reset(); done.signal(); }));
                ASSERT_TRUE (done.wait (20000));
                break;
            }
        }
    }
}

TEST_F (ShareSync, AnInstanceThatGoesAwayWritesItsLatestTextIntoItsOwnSectionOnly)
{
    struct Case
    {
        const char* name;
        DeletedOn where;
        // Whether an edit's countdown is still running when the processor is destroyed.
        bool rewriteDue;
        // Adds a local instance, so the departing one is not the last processor in the registry.
        bool othersRemain;
    };

    const Case cases[] = {
        { "last instance, message thread", DeletedOn::messageThread, true,  false },
        { "last instance, std::thread",    DeletedOn::stdThread,     true,  false },
        { "last instance, juce::Thread",   DeletedOn::juceThread,    true,  false },
        { "with a local instance left",    DeletedOn::stdThread,     true,  true },
        { "nothing due",                   DeletedOn::stdThread,     false, false },
    };

    // The foreign section ends with LF line breaks, which must survive byte for byte.
    const std::string before = "Team notes\r\n\r\n=== zzzzzzzz | Other ===\r\ntheirs\n\n"
                               "=== aaaaaaaa | Mix ===\r\nwritten 2 s ago\r\n\r\n"
                               "=== yyyyyyyy | Mix ===\r\nsomeone else's\r\n";

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        if (c.othersRemain)
            add ({ "bbbbbbbb", "Mix", JotlingMode::Local, { text ("local") } });

        // Made outside the fixture, so only deleteOn destroys it.
        auto departing = std::make_unique<KivJotlingAudioProcessor>();
        departing->instanceId = "aaaaaaaa";
        departing->sessionName = "Mix";
        departing->sessionFolder = temp.folder;
        departing->blocks.add (text ("written 2 s ago\nand the last words"));

        const auto notes = notesIn (*departing);
        writeBytes (notes, before);

        // The edit's countdown is running when the host removes the instance.
        if (c.rewriteDue)
            departing->scheduleShareSync();

        deleteOn (c.where, std::move (departing));

        // Only the own section changes: its LF becomes CRLF, while the other sections keep their
        // bytes, "\n\n" included. With nothing due, the file stays as it was.
        const auto expected = c.rewriteDue ? "Team notes\r\n\r\n=== zzzzzzzz | Other ===\r\ntheirs\n\n"
                                             "=== aaaaaaaa | Mix ===\r\nwritten 2 s ago\r\nand the last words\r\n\r\n"
                                             "=== yyyyyyyy | Mix ===\r\nsomeone else's\r\n"
                                           : before;

        EXPECT_EQ (readBytes (notes), expected);

        // Nothing of the departed instance touches the file later.
        FileWatcher watcher (notes);
        // 2300 ms outlasts the countdown that was running at deletion, so a late write would show.
        watcher.pump (c.rewriteDue ? 2300 : 100);
        EXPECT_TRUE (watcher.changeTimes.empty());

        // Clears the local instance of the othersRemain case before the next case.
        processors.clear();
        TestHelpers::pumpMessages (20);
    }
}

TEST_F (ShareSync, ARestoredSharedNoteGetsItsSectionWithoutItsWindow)
{
    // The note as the host saved it before the track was deleted.
    auto saved = std::make_unique<KivJotlingAudioProcessor>();
    saved->instanceId = "aaaaaaaa";
    // The shared state is saved while this processor uses the temporary folder; the aaaaaaaa
    // section expected below shows what the state carries.
    saved->useChosenSessionFolder (temp.folder);
    saved->blocks.add (text ("restored note"));

    juce::MemoryBlock sharedState, localState;
    saved->getStateInformation (sharedState);
    // The same processor is saved again under another identity in Local mode, so the second state
    // gives a note without a section.
    saved->instanceId = "bbbbbbbb";
    saved->mode = JotlingMode::Local;
    saved->getStateInformation (localState);
    // Destroyed before the notes file is written, so nothing it does on the way out stays in the
    // file.
    saved.reset();

    const auto notes = temp.folder.getChildFile ("jotling_notes.txt");
    writeBytes (notes, "=== zzzzzzzz ===\r\ntheirs\r\n");

    // The host's undo restores both notes on a thread of its own.
    auto& restored = add ({ "11111111", "", JotlingMode::Shared, {} });
    // Both start Shared with no text; loading a state replaces their identity and mode.
    auto& local = add ({ "22222222", "", JotlingMode::Shared, {} });

    // States are loaded off the message thread, as a host's undo may do.
    std::thread host ([&]
    {
        restored.setStateInformation (sharedState.getData(), (int) sharedState.getSize());
        local.setStateInformation (localState.getData(), (int) localState.getSize());
    });
    host.join();

    FileWatcher watcher (notes);

    // Up to 80 steps of 50 ms, about 4 s, for the countdown's write.
    for (int i = 0; i < 80 && watcher.changeTimes.empty(); ++i)
        watcher.pump (50);

    // Only the restored shared note has a section. Neither the fixture identities nor the local
    // state's identity appear.
    EXPECT_EQ (watcher.content, "=== zzzzzzzz ===\r\ntheirs\r\n\r\n=== aaaaaaaa ===\r\nrestored note");
    // The write happened with no editor created.
    EXPECT_EQ (restored.getActiveEditor(), nullptr);

    // Restored and removed again before the countdown ends: the section is written on the way out.
    processors.clear();
    // Resets the file after clearing, so only the next instance's write is checked.
    writeBytes (notes, "=== zzzzzzzz ===\r\ntheirs\r\n");

    auto again = std::make_unique<KivJotlingAudioProcessor>();
    std::thread loader ([&] { again->setStateInformation (sharedState.getData(), (int) sharedState.getSize()); });
    loader.join();

    // Deleted right after loading, before its countdown could fire; the expected file shows the
    // section written on the way out.
    deleteOn (DeletedOn::stdThread, std::move (again));
    EXPECT_EQ (readBytes (notes), "=== zzzzzzzz ===\r\ntheirs\r\n\r\n=== aaaaaaaa ===\r\nrestored note");
}
