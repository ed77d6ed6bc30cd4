/*
 * Checks how the host's session is found, and what the processor makes from it. SessionPathHelper
 * looks first at documents of open windows, through a source the tests replace, and then scans the
 * bytes of the host preferences file. The first existing absolute session document names the
 * folder and the name. The processor puts a "Kiv Jotling" folder with an empty notes file beside
 * that document, or falls back to Documents. The preferences scan is cached per process while the
 * file and its result still hold. The UserHome tests check which HOME or password-database home
 * counts, the Documents folder it yields, and that with no usable home nothing is made at the root
 * or in a trash.
 */
#include "TestHelpers.h"
#include "host/SessionPathHelper.h"
#include "files/UserHome.h"
#include "files/UserInterProcessLock.h"

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

using namespace std::string_literals;

namespace
{
    // Copies every byte of the string, embedded NULs included; this is why the cases build their
    // strings with the s suffix, since a plain literal would end at the first \x00.
    juce::MemoryBlock bytesOf (const std::string& s)
    {
        return { s.data(), s.size() };
    }

    /** Hands the lookup a fixed list of window documents for the test's duration. */
    struct ScopedWindowDocuments
    {
        explicit ScopedWindowDocuments (juce::StringArray paths)
        {
            // Installs a process-wide source that returns a copy of the fixed list.
            SessionPathHelper::setWindowDocumentPathSource ([paths] { return paths; });
        }

        ~ScopedWindowDocuments()
        {
            // Clears the source again, so later cases and tests do not see these paths.
            SessionPathHelper::setWindowDocumentPathSource (nullptr);
        }
    };

    /** Writes the host preferences file under the test home; removes it afterwards. */
    struct ScopedPreferences
    {
        explicit ScopedPreferences (const juce::MemoryBlock& bytes)
        {
            // The preferences file's folder may not exist under the test home, so it is created
            // before writing.
            file.getParentDirectory().createDirectory();
            file.replaceWithData (bytes.getData(), bytes.getSize());
        }

        ~ScopedPreferences()
        {
            file.deleteFile();
        }

        // Initialised before the constructor body runs, so the constructor can write to it.
        juce::File file { SessionPathHelper::getHostPreferencesFile() };
    };

    juce::File documentsFolder()
    {
        return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
    }
}

class SessionPath : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The folder holds lower and mixed-case session documents, a name with a colon, and a
        // folder named like a document, so that each lookup rule has something to pass over or
        // find.
        sessions = temp.folder.getChildFile ("Sessions");
        sessions.createDirectory();

        for (auto name : { "Mix.ptx", "Other.ptx", "Old.pts", "Upper.PTX", "Odd.Pts", "A:B.ptx" })
            sessions.getChildFile (name).create();

        sessions.getChildFile ("Folder.ptx").createDirectory();
    }

    juce::String path (const char* name) const
    {
        return sessions.getChildFile (name).getFullPathName();
    }

    TestHelpers::ScopedTempFolder temp;
    juce::File sessions;
};

// From the cases: the first existing absolute path wins, missing documents, folders and relative
// paths are skipped, and .ptx or .pts match in any letter case.
TEST_F (SessionPath, WindowLookupTakesTheFirstExistingSessionDocument)
{
    struct Case { const char* name; juce::StringArray windows; const char* expected; };

    const Case cases[] = {
        { "no windows",              {}, nullptr },
        { "first of two wins",       { path ("Other.ptx"), path ("Mix.ptx") }, "Other.ptx" },
        { "missing document passed", { path ("Gone.ptx"), path ("Mix.ptx") }, "Mix.ptx" },
        { "folder passed",           { path ("Folder.ptx"), path ("Old.pts") }, "Old.pts" },
        { "extension lower-cased",   { path ("Upper.PTX") }, "Upper.PTX" },
        { "mixed case pts",          { path ("Odd.Pts") }, "Odd.Pts" },
        { "other documents passed",  { temp.folder.getFullPathName() + "/notes.txt", "" }, nullptr },
        { "relative path passed",    { "Sessions/Mix.ptx" }, nullptr },
    };

    for (const auto& c : cases)
    {
        // Scoped per case, so each lookup sees only that case's window list.
        ScopedWindowDocuments windows (c.windows);
        const auto found = SessionPathHelper::findSessionDocumentInWindows();

        if (c.expected == nullptr)
            EXPECT_EQ (found, juce::File()) << c.name;
        else
            EXPECT_EQ (found, sessions.getChildFile (c.expected)) << c.name;
    }
}

TEST_F (SessionPath, PreferencesScanFollowsTheByteRules)
{
    const auto dir = sessions.getFullPathName().toStdString();  // "/…/Sessions"
    // Turns the absolute path into a colon-separated one; after the "Data" prefix it gives an
    // HFS-style path such as Data:…:Sessions:Other.ptx.
    auto hfs = [&] (const std::string& s) { juce::String r (s); return r.replace ("/", ":").toStdString(); };

    struct Case { const char* name; std::string bytes; const char* expected; };

    // From the cases: a candidate must start after at least one byte and be absolute, end in
    // lower-case .ptx with at least one byte after it, and name an existing file. A colon or a
    // high byte ending up inside the path defeats it. Stale paths are passed over and the scan
    // goes on, and input of four bytes is not scanned at all. "\x05" "Data" is split so that the
    // hex escape does not swallow the letters D and a.
    const Case cases[] = {
        { "plain POSIX path",             std::string ("\x01") + dir + "/Mix.ptx\x00tail"s, "Mix.ptx" },
        { "stale paths before the valid", "\x02" + dir + "/Gone.ptx\x03" + dir + "/Mix.ptx\x04zz", "Mix.ptx" },
        { "HFS path",                     "\x05" "Data" + hfs (dir) + ":Other.ptx\x00..."s, "Other.ptx" },
        { "colon in a POSIX name",        "\x05" + dir + "/A:B.ptx\x00...."s, nullptr },
        { ".pts is never found",          "\x05" + dir + "/Old.pts\x00...."s, nullptr },
        { ".PTX is never found",          "\x05" + dir + "/Upper.PTX\x00...."s, nullptr },
        { "relative candidate passed",    "\x05Sessions/Mix.ptx\x00...."s, nullptr },
        { "ptx in the last four bytes",   "\x05" + dir + "/Mix.ptx", nullptr },
        { "one byte after .ptx is enough","\x05" + dir + "/Mix.ptx\x00"s, "Mix.ptx" },
        { "path from the very first byte", dir + "/Mix.ptx\x00...."s, nullptr },
        { "second byte starts the path",  "x" + dir + "/Mix.ptx\x00...."s, "Mix.ptx" },
        { "high bytes belong to the path","\x05\xff" + dir + "/Mix.ptx\x00...."s, nullptr },
        { "four bytes are not scanned",   ".ptx", nullptr },
    };

    for (const auto& c : cases)
    {
        const auto bytes = bytesOf (c.bytes);
        const auto found = SessionPathHelper::scanPreferencesForSessionDocument (bytes.getData(), bytes.getSize());

        if (c.expected == nullptr)
            EXPECT_EQ (found, juce::File()) << c.name;
        else
            EXPECT_EQ (found, sessions.getChildFile (c.expected)) << c.name;
    }
}

// In UTF-8, é is the two bytes C3 A9. Read one byte per character, they become the two Latin-1
// characters Ã and ©, which is the name latin1Folder is built with.
TEST_F (SessionPath, NonAsciiBytesAreReadOneCharacterEach)
{
    // A UTF-8 folder name read byte by byte names a different (Latin-1) path:
    // it counts only if that path exists.
    const auto utf8Folder = temp.folder.getChildFile (juce::String::fromUTF8 ("Caf\xc3\xa9"));
    const auto latin1Folder = temp.folder.getChildFile (juce::String::fromUTF8 ("Caf\xc3\x83\xc2\xa9"));
    utf8Folder.createDirectory();
    utf8Folder.getChildFile ("S.ptx").create();

    const auto rawPath = "\x01" + temp.folder.getFullPathName().toStdString() + "/Caf\xc3\xa9/S.ptx\x00...."s;
    auto bytes = bytesOf (rawPath);

    // Only the UTF-8 folder exists so far, so the byte-wise path names nothing.
    EXPECT_EQ (SessionPathHelper::scanPreferencesForSessionDocument (bytes.getData(), bytes.getSize()), juce::File());

    latin1Folder.createDirectory();
    latin1Folder.getChildFile ("S.ptx").create();
    EXPECT_EQ (SessionPathHelper::scanPreferencesForSessionDocument (bytes.getData(), bytes.getSize()),
               latin1Folder.getChildFile ("S.ptx"));
}

// The preferences alone give Other. An open window's document then takes precedence, and the name
// is the document's file name without its extension.
TEST_F (SessionPath, FolderAndNameComeFromWindowsFirstThenPreferences)
{
    const auto prefsBytes = bytesOf ("\x01" + sessions.getFullPathName().toStdString() + "/Other.ptx\x00...."s);

    {
        ScopedPreferences prefs (prefsBytes);
        EXPECT_EQ (findHostSessionFolder(), sessions);
        EXPECT_EQ (findHostSessionName(), "Other");

        ScopedWindowDocuments windows (juce::StringArray { path ("Mix.ptx") });
        EXPECT_EQ (findHostSessionFolder(), sessions);
        EXPECT_EQ (findHostSessionName(), "Mix");
    }

    // With both scopes closed there is neither source, so the folder is an empty File and the name
    // is empty.
    EXPECT_EQ (findHostSessionFolder(), juce::File());
    EXPECT_EQ (findHostSessionName(), "");
}

TEST_F (SessionPath, DetectionMakesTheFolderAndAnEmptyNotesFile)
{
    ScopedWindowDocuments windows (juce::StringArray { path ("Mix.ptx") });

    // Construction alone runs the detection, makes the folder and creates the empty notes file.
    KivJotlingAudioProcessor p;
    const auto folder = sessions.getChildFile ("Kiv Jotling");
    const auto notes = folder.getChildFile ("jotling_notes.txt");

    EXPECT_EQ (p.sessionFolder, folder);
    EXPECT_EQ (p.sessionName, "Mix");
    EXPECT_TRUE (folder.isDirectory());
    ASSERT_TRUE (notes.existsAsFile());
    EXPECT_EQ (notes.getSize(), 0);

    // Detection never touches an existing notes file.
    notes.replaceWithText ("keep\r\n");
    // Running the detection again keeps the notes file's contents as they are.
    p.detectSessionFolder();
    EXPECT_EQ (notes.loadFileAsString(), "keep\r\n");
}

TEST_F (SessionPath, DetectionFallsBackToDocuments)
{
    KivJotlingAudioProcessor p;
    // A stale name is cleared when no session is found, and the notes file is still created in the
    // Documents fallback.
    p.sessionName = "stale";
    p.detectSessionFolder();

    EXPECT_EQ (p.sessionFolder, documentsFolder().getChildFile ("Kiv Jotling"));
    EXPECT_EQ (p.sessionName, "");
    EXPECT_TRUE (p.sessionFolder.getChildFile ("jotling_notes.txt").existsAsFile());
}

// A folder with the notes file's name keeps the session folder choice but is not replaced by a
// file.
TEST_F (SessionPath, AFolderNamedLikeTheNotesFileIsLeftAlone)
{
    const auto folder = sessions.getChildFile ("Kiv Jotling");
    folder.getChildFile ("jotling_notes.txt").createDirectory();

    ScopedWindowDocuments windows (juce::StringArray { path ("Mix.ptx") });
    KivJotlingAudioProcessor p;

    EXPECT_EQ (p.sessionFolder, folder);
    EXPECT_TRUE (folder.getChildFile ("jotling_notes.txt").isDirectory());
}

TEST_F (SessionPath, AnUnchangedPreferencesFileIsScannedOncePerProcess)
{
    const auto prefsBytes = [&] (const char* name)
    {
        // The first candidate lies under a top folder that does not exist, so the scan has to pass
        // over it to reach the session document.
        return bytesOf ("\x01/no-such-top-folder/Sessions/Gone.ptx\x02" + sessions.getFullPathName().toStdString()
                        + "/" + name + "\x00...."s);
    };

    ScopedPreferences prefs (prefsBytes ("Mix.ptx"));
    // Earlier tests in this process may already have scanned, so counts are taken relative to this
    // baseline.
    const auto scansBefore = SessionPathHelper::getNumPreferencesScans();

    for (int i = 0; i < 3; ++i)
    {
        const auto session = findHostSession();
        EXPECT_EQ (session.folder, sessions);
        EXPECT_EQ (session.name, "Mix");
    }

    KivJotlingAudioProcessor p;
    EXPECT_EQ (p.sessionName, "Mix");
    // Three lookups and one processor construction cost a single scan of the unchanged file.
    EXPECT_EQ (SessionPathHelper::getNumPreferencesScans(), scansBefore + 1);

    // Another version of the file, of the same size, is read again.
    prefs.file.replaceWithData (prefsBytes ("Oth.ptx").getData(), prefsBytes ("Oth.ptx").getSize());
    sessions.getChildFile ("Oth.ptx").create();
    EXPECT_EQ (findHostSession().name, "Oth");
    EXPECT_EQ (SessionPathHelper::getNumPreferencesScans(), scansBefore + 2);

    // So is the same file once the document it named has gone.
    sessions.getChildFile ("Oth.ptx").deleteFile();
    // The file is unchanged, but its cached document no longer exists, so it is scanned once more.
    // The empty result from that scan is then reused, as the repeated count shows.
    EXPECT_EQ (findHostSession().name, "");
    EXPECT_EQ (SessionPathHelper::getNumPreferencesScans(), scansBefore + 3);
    EXPECT_EQ (findHostSession().name, "");
    EXPECT_EQ (SessionPathHelper::getNumPreferencesScans(), scansBefore + 3);
}

TEST_F (SessionPath, DetectionOnSeveralThreadsAtOnceFindsTheSameSession)
{
    ScopedPreferences prefs (bytesOf ("\x01/no-such-top-folder/x.ptx\x02" + sessions.getFullPathName().toStdString()
                                      + "/Other.ptx\x00...."s));

    for (int round = 0; round < 3; ++round)
    {
        // Dropping the cached scan each round makes the six threads race for the first scan; all
        // 120 lookups must still agree.
        SessionPathHelper::forgetPreferencesScan();

        std::vector<std::thread> threads;
        std::atomic<int> right { 0 };

        for (int i = 0; i < 6; ++i)
        {
            threads.emplace_back ([&]
            {
                for (int k = 0; k < 20; ++k)
                {
                    const auto session = findHostSession();

                    if (session.folder == sessions && session.name == "Other")
                        ++right;
                }
            });
        }

        for (auto& t : threads)
            t.join();

        EXPECT_EQ (right.load(), 6 * 20);
    }
}

//==============================================================================
namespace
{
    /** HOME and the password database's home of this user, for the scope. */
    struct ScopedHome
    {
        // Sets HOME to the given value (nullptr for the unset case) and makes the password
        // database report passwordHome.
        ScopedHome (const char* homeVariable, const juce::String& passwordHome)
            : home ("HOME", homeVariable)
        {
            UserHome::setPasswordHomeSource ([passwordHome] { return passwordHome; });
        }

        ~ScopedHome()
        {
            UserHome::setPasswordHomeSource (nullptr);
        }

        TestHelpers::ScopedEnvironmentVariable home;
    };

    // HOME values that name no home: unset, empty, the root under two
    // spellings, relative, missing, and a file.
    std::vector<std::pair<const char*, std::optional<std::string>>> unusableHomes (const juce::File& aFile)
    {
        // "//." resolves to the root like "/". The missing home is a sibling of aFile that is
        // never created, and the file case points HOME at a plain file.
        return { { "unset", std::nullopt }, { "empty", "" }, { "the root", "/" }, { "the root again", "//." },
                 { "relative", "Documents" },
                 { "missing", aFile.getSiblingFile ("no such home").getFullPathName().toStdString() },
                 { "a file", aFile.getFullPathName().toStdString() } };
    }

    // Maps an absent value to nullptr, so ScopedHome receives nullptr for the unset case.
    const char* valueOf (const std::optional<std::string>& value)
    {
        return value.has_value() ? value->c_str() : nullptr;
    }
}

TEST (UserHome, OnlyAnAbsoluteExistingFolderOtherThanTheRootIsAHome)
{
    TestHelpers::ScopedTempFolder temp;
    const auto fromHome = temp.folder.getChildFile ("from HOME");
    const auto fromDatabase = temp.folder.getChildFile ("from the password database");
    fromHome.createDirectory();
    fromDatabase.createDirectory();
    const auto aFile = temp.folder.getChildFile ("file");
    aFile.replaceWithText ("x");

    const auto homes = unusableHomes (aFile);

    for (const auto& [what, value] : homes)
    {
        SCOPED_TRACE (what);

        {
            const ScopedHome home (valueOf (value), fromDatabase.getFullPathName());
            // Any unusable HOME falls through to the password database's home, whose Documents
            // child is used whether or not it exists.
            EXPECT_EQ (UserHome::get(), fromDatabase) << "HOME is passed over for the password database's home";
            EXPECT_EQ (UserHome::getDocumentsFolder(), fromDatabase.getChildFile ("Documents"));
        }

        // The database's answer is held to the same rules.
        for (const auto& [databaseWhat, databaseValue] : homes)
        {
            SCOPED_TRACE (databaseWhat);
            // An absent database value becomes an empty string here, so every pairing of an
            // unusable HOME with an unusable database home yields no home and no Documents folder.
            const ScopedHome home (valueOf (value), juce::String (databaseValue.value_or ("")));
            EXPECT_EQ (UserHome::get(), juce::File());
            EXPECT_EQ (UserHome::getDocumentsFolder(), juce::File());
        }
    }

    // A usable HOME is taken before the database's home.
    const ScopedHome home (fromHome.getFullPathName().toRawUTF8(), fromDatabase.getFullPathName());
    EXPECT_EQ (UserHome::get(), fromHome);

    // The Documents folder that user-dirs.dirs names counts when it exists and
    // is not the root.
    const auto dirs = fromHome.getChildFile (".config/user-dirs.dirs");
    dirs.getParentDirectory().createDirectory();

    // $HOME/Papers is used only once that folder exists; until then, and for "/", the home's
    // Documents child is used.
    dirs.replaceWithText ("XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
    EXPECT_EQ (UserHome::getDocumentsFolder(), fromHome.getChildFile ("Documents")) << "a missing named folder";
    fromHome.getChildFile ("Papers").createDirectory();
    EXPECT_EQ (UserHome::getDocumentsFolder(), fromHome.getChildFile ("Papers"));

    dirs.replaceWithText ("XDG_DOCUMENTS_DIR=\"/\"\n");
    EXPECT_EQ (UserHome::getDocumentsFolder(), fromHome.getChildFile ("Documents"));
}

// A host run as root with HOME empty or "/" once made "/Documents/Kiv Jotling"
// with a notes file at the top of the file system. Without any usable home an
// instance has no session folder, and neither it nor the lock nor the trash
// makes anything; the note lives on in the saved state.
TEST (UserHome, WithoutAUsableHomeNothingIsMadeAtTheRoot)
{
    // These are the places at the root where the processor, the lock or the trash might create
    // something. The ones already present are noted beforehand, so only new ones count against the
    // test.
    const juce::StringArray rootPlaces { "/Documents", "/Kiv Jotling", "/Jotling Pic", "/.cache", "/.local", "/.Trash",
                                         "/KivJotling" };
    juce::StringArray alreadyThere;

    for (const auto& place : rootPlaces)
        if (juce::File (place).exists())
            alreadyThere.add (place);

    // Without write access to the root nothing can be made there anyway, so the checks below pass
    // regardless; the note says so in the test output.
    if (access ("/", W_OK) != 0)
        std::cout << "[ NOTE     ] the root folder is not writable here: run as root to see the fault itself" << std::endl;

    TestHelpers::ScopedTempFolder temp;
    const auto aFile = temp.folder.getChildFile ("file");
    aFile.replaceWithText ("x");

    const auto picture = temp.folder.getChildFile ("drop.png");
    juce::PNGImageFormat pngFormat;
    const auto png = TestHelpers::encodeImage (pngFormat, juce::Colours::red, 8, 8);
    ASSERT_TRUE (picture.replaceWithData (png.getData(), png.getSize()));

    // The state is taken once, under the test's own HOME, before any home is removed.
    KivJotlingAudioProcessor saved;
    saved.blocks = { { false, "kept in the state" } };
    juce::MemoryBlock state;
    saved.getStateInformation (state);

    for (const auto& [what, value] : unusableHomes (aFile))
    {
        SCOPED_TRACE (what);

        // The database's home is "/" as well, so neither source gives a home. XDG_RUNTIME_DIR is
        // also unset for the lock check below.
        const ScopedHome home (valueOf (value), "/");
        const TestHelpers::ScopedEnvironmentVariable noRuntimeFolder ("XDG_RUNTIME_DIR", nullptr);

        KivJotlingAudioProcessor p;
        EXPECT_EQ (p.sessionFolder, juce::File());

        // Loading a state neither finds nor makes a session folder, but the note's blocks are
        // restored.
        p.setStateInformation (state.getData(), (int) state.getSize());
        EXPECT_EQ (p.sessionFolder, juce::File());
        ASSERT_EQ (p.blocks.size(), 1);
        EXPECT_EQ (p.blocks[0].content, "kept in the state");

        // A dropped picture has no folder to go to.
        EXPECT_EQ (p.importImageFile (picture), juce::String());

        // The shared mode has no file to write, and says so by writing nothing.
        p.mode = JotlingMode::Shared;
        // Scheduling and flushing a share sync with no folder must leave the root untouched, which
        // the place checks below verify.
        p.scheduleShareSync();
        p.flushShareSync();
        p.mode = JotlingMode::Local;

        EXPECT_EQ (UserInterProcessLock::getLockFolder(), juce::File());
        // A unique lock name keeps other processes from affecting the result; with no lock folder
        // the lock cannot be entered.
        EXPECT_FALSE (UserInterProcessLock ("KivJotlingTest_" + juce::Uuid().toString()).enter (0));

        EXPECT_FALSE (UserHome::moveToTrash (aFile));
        EXPECT_TRUE (aFile.existsAsFile());

        for (const auto& place : rootPlaces)
        {
            if (! alreadyThere.contains (place))
            {
                EXPECT_FALSE (juce::File (place).exists()) << place;
            }
        }

        // The missing home named by HOME is not created either.
        EXPECT_FALSE (aFile.getSiblingFile ("no such home").exists()) << "a missing home is not made";
    }
}

TEST (UserHome, TheTrashIsTheHomesOwn)
{
    TestHelpers::ScopedTempFolder temp;
    const auto homeFolder = temp.folder.getChildFile ("home");
    const auto trash = homeFolder.getChildFile (".local/share/Trash/files");
    const auto picture = temp.folder.getChildFile ("a.png");
    picture.replaceWithText ("picture");

    // HOME is "/"; the password database names the home.
    const ScopedHome home ("/", homeFolder.getFullPathName());
    homeFolder.createDirectory();

    // A home without .local/share/Trash/files refuses the move and leaves the file where it is.
    EXPECT_FALSE (UserHome::moveToTrash (picture)) << "a home without a trash folder takes nothing";
    EXPECT_TRUE (picture.existsAsFile());

    trash.createDirectory();
    EXPECT_TRUE (UserHome::moveToTrash (picture));
    EXPECT_FALSE (picture.exists());
    // The moved file keeps its name and contents inside the trash's files folder.
    EXPECT_EQ (trash.getChildFile ("a.png").loadFileAsString(), "picture");
}
