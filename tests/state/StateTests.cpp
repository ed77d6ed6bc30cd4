/*
 * Tests how KivJotlingAudioProcessor saves and restores its note through getStateInformation and
 * setStateInformation, whose bytes hold a serialised juce ValueTree. The anonymous-namespace
 * helpers convert between trees, bytes and processors, and render blocks as one string so whole
 * notes compare in a single check. The State fixture clears the static privateUnlockedThisSession
 * flag before and after every test, because loading state changes that shared flag and would
 * otherwise leak between tests. The cases cover exact round trips, the written layout, fallbacks
 * for missing or oddly typed values, rejected inputs and the stored session folder.
 */
#include "TestHelpers.h"

namespace
{
    juce::MemoryBlock toBytes (const juce::ValueTree& tree)
    {
        juce::MemoryBlock bytes;
        // Passing false starts the stream on an empty block instead of appending to existing
        // content.
        juce::MemoryOutputStream stream (bytes, false);
        tree.writeToStream (stream);
        return bytes;
    }

    void load (KivJotlingAudioProcessor& p, const juce::MemoryBlock& bytes)
    {
        // setStateInformation takes an int size, hence the cast.
        p.setStateInformation (bytes.getData(), (int) bytes.getSize());
    }

    void load (KivJotlingAudioProcessor& p, const juce::ValueTree& tree)
    {
        load (p, toBytes (tree));
    }

    juce::MemoryBlock stateOf (KivJotlingAudioProcessor& p)
    {
        juce::MemoryBlock bytes;
        p.getStateInformation (bytes);
        return bytes;
    }

    juce::ValueTree treeOf (KivJotlingAudioProcessor& p)
    {
        const auto bytes = stateOf (p);
        // readFromData gives an invalid tree on unreadable bytes, so a failed save shows up in the
        // following checks.
        return juce::ValueTree::readFromData (bytes.getData(), bytes.getSize());
    }

    // Names come back in stored order, which lets the layout tests check property order as well as
    // presence.
    juce::StringArray propertyNames (const juce::ValueTree& tree)
    {
        juce::StringArray names;

        for (int i = 0; i < tree.getNumProperties(); ++i)
            names.add (tree.getPropertyName (i).toString());

        return names;
    }

    // Takes plain vars so tests can store isImage and content as any type, and lets the child's
    // type name vary.
    juce::ValueTree blockTree (const juce::var& isImage, const juce::var& content, const char* type = "Block")
    {
        juce::ValueTree block (type);
        block.setProperty ("isImage", isImage, nullptr);
        block.setProperty ("content", content, nullptr);
        return block;
    }

    // Each block becomes "img:" or "txt:" plus its content, joined by "|": a text block "a"
    // followed by an image block "p.png" gives "txt:a|img:p.png".
    juce::String describe (const juce::Array<NoteBlock>& blocks)
    {
        juce::StringArray parts;

        for (const auto& b : blocks)
            parts.add ((b.isImage ? "img:" : "txt:") + b.content);

        return parts.joinIntoString ("|");
    }

    juce::File documentsFolder()
    {
        // This is where session detection lands when no session document is found.
        return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile ("Kiv Jotling");
    }
}

class State : public ::testing::Test
{
protected:
    void SetUp() override   { KivJotlingAudioProcessor::privateUnlockedThisSession = false; }
    void TearDown() override { KivJotlingAudioProcessor::privateUnlockedThisSession = false; }
};

TEST_F (State, RoundTripKeepsTheWholeNote)
{
    // The session is closed before it is opened again: no live instance holds
    // the identity any more (a live one would make the loader draw a new one).
    auto source = std::make_unique<KivJotlingAudioProcessor>();
    source->mode = JotlingMode::Private;
    source->pinCode = "1234";
    source->blocks.add ({ false, "First line\nsecond line" });
    source->blocks.add ({ true, "Jotling Pic/photo_1.png" });
    // Non-ASCII text given as UTF-8 bytes checks that the encoding survives saving and loading.
    source->blocks.add ({ false, juce::String::fromUTF8 ("caf\xc3\xa9 \xe2\x80\x94 end") });

    const auto saved = stateOf (*source);
    const auto sourceBlocks = describe (source->blocks);
    const auto sourceId = source->instanceId;
    source.reset();

    KivJotlingAudioProcessor target;
    load (target, saved);

    EXPECT_EQ (describe (target.blocks), sourceBlocks);
    EXPECT_EQ (target.mode, JotlingMode::Private);
    EXPECT_EQ (target.pinCode, "1234");
    EXPECT_EQ (target.instanceId, sourceId);
    // The source never chose a folder, so nothing manual is restored.
    EXPECT_FALSE (target.sessionFolderIsManual);

    // And the loaded note writes out the very same bytes.
    EXPECT_EQ (stateOf (target), saved);
}

TEST_F (State, WrittenLayoutHasItsOrderAndTypes)
{
    TestHelpers::ScopedTempFolder temp;
    KivJotlingAudioProcessor p;
    p.blocks.add ({ false, "text" });
    p.blocks.add ({ true, "Jotling Pic/a.png" });

    auto tree = treeOf (p);
    ASSERT_TRUE (tree.hasType ("KivJotling"));
    // Only three root properties in this order; sessionFolder is absent because the folder is not
    // manual.
    EXPECT_EQ (propertyNames (tree), (juce::StringArray { "mode", "pinCode", "instanceId" }));
    EXPECT_TRUE (tree["mode"].isInt());
    EXPECT_TRUE (tree["pinCode"].isString());
    EXPECT_TRUE (tree["instanceId"].isString());
    EXPECT_EQ (tree["instanceId"].toString(), p.instanceId);

    ASSERT_EQ (tree.getNumChildren(), 1);
    const auto blocks = tree.getChild (0);
    EXPECT_TRUE (blocks.hasType ("Blocks"));
    EXPECT_EQ (blocks.getNumProperties(), 0);
    ASSERT_EQ (blocks.getNumChildren(), 2);

    for (const auto& block : blocks)
    {
        EXPECT_TRUE (block.hasType ("Block"));
        EXPECT_EQ (propertyNames (block), (juce::StringArray { "isImage", "content" }));
        // Flags are written as ints, not bools, so a true flag is stored as 1.
        EXPECT_TRUE (block["isImage"].isInt());
        EXPECT_TRUE (block["content"].isString());
    }

    EXPECT_EQ ((int) blocks.getChild (1)["isImage"], 1);

    // Only a folder chosen by the user is stored, as a fourth property.
    p.sessionFolder = temp.folder;
    p.sessionFolderIsManual = true;
    tree = treeOf (p);
    EXPECT_EQ (propertyNames (tree), (juce::StringArray { "mode", "pinCode", "instanceId", "sessionFolder" }));
    EXPECT_EQ (tree["sessionFolder"].toString(), temp.folder.getFullPathName());

    // With the manual flag still set, an empty folder is still left out of the tree.
    p.sessionFolder = juce::File();
    EXPECT_FALSE (treeOf (p).hasProperty ("sessionFolder"));
}

TEST_F (State, NoteFallbacksAlwaysLeaveOneBlock)
{
    struct Case { const char* name; bool withBlocks; const char* note; const char* expected; };

    // An existing Blocks child, even an empty one, takes precedence over the "note" property, and
    // an empty result becomes one empty text block.
    const Case cases[] = {
        { "empty Blocks",              true,  nullptr, "txt:" },
        { "no Blocks, note",           false, "abc",   "txt:abc" },
        { "no Blocks, no note",        false, nullptr, "txt:" },
        { "empty Blocks wins on note", true,  "abc",   "txt:" },
    };

    for (const auto& c : cases)
    {
        juce::ValueTree root ("KivJotling");

        if (c.note != nullptr)
            root.setProperty ("note", c.note, nullptr);

        if (c.withBlocks)
            root.appendChild (juce::ValueTree ("Blocks"), nullptr);

        KivJotlingAudioProcessor p;
        // The leftover image block shows that loading replaces the blocks instead of adding to
        // them.
        p.blocks.add ({ true, "Jotling Pic/old.png" });
        load (p, root);
        EXPECT_EQ (describe (p.blocks), c.expected) << c.name;
    }

    // A note without blocks is written with an empty Blocks child.
    KivJotlingAudioProcessor empty;
    // On loading, such an empty child is the case that falls back to a single empty text block.
    EXPECT_EQ (treeOf (empty).getChildWithName ("Blocks").getNumChildren(), 0);
}

TEST_F (State, PropertiesFallBackAndConvert)
{
    struct Case
    {
        const char* name;
        std::function<void (juce::ValueTree&)> edit;
        std::function<void (const KivJotlingAudioProcessor&, const juce::String& drawnId)> check;
    };

    const Case cases[] = {
        { "missing mode is shared",
          [] (auto& t) { t.removeProperty ("mode", nullptr); },
          [] (auto& p, auto&) { EXPECT_EQ (p.mode, JotlingMode::Shared); } },
        { "any integer mode is kept",
          [] (auto& t) { t.setProperty ("mode", 7, nullptr); },
          [] (auto& p, auto&) { EXPECT_EQ ((int) p.mode, 7); } },
        { "mode stored as text",
          [] (auto& t) { t.setProperty ("mode", "2", nullptr); },
          [] (auto& p, auto&) { EXPECT_EQ (p.mode, JotlingMode::Private); } },
        { "missing PIN is the default",
          [] (auto& t) { t.removeProperty ("pinCode", nullptr); },
          [] (auto& p, auto&) { EXPECT_EQ (p.pinCode, "8695"); } },
        { "empty PIN is kept empty",
          [] (auto& t) { t.setProperty ("pinCode", "", nullptr); },
          [] (auto& p, auto&) { EXPECT_EQ (p.pinCode, ""); } },
        { "7-character identity is ignored",
          [] (auto& t) { t.setProperty ("instanceId", "abcdef1", nullptr); },
          [] (auto& p, auto& drawn) { EXPECT_EQ (p.instanceId, drawn); } },
        { "9-character identity is ignored",
          [] (auto& t) { t.setProperty ("instanceId", "abcdef123", nullptr); },
          [] (auto& p, auto& drawn) { EXPECT_EQ (p.instanceId, drawn); } },
        { "missing identity is ignored",
          [] (auto& t) { t.removeProperty ("instanceId", nullptr); },
          [] (auto& p, auto& drawn) { EXPECT_EQ (p.instanceId, drawn); } },
        { "any 8 characters become the identity",
          [] (auto& t) { t.setProperty ("instanceId", "ZZ-not!x", nullptr); },
          [] (auto& p, auto&) { EXPECT_EQ (p.instanceId, "ZZ-not!x"); } },
        { "block values of other types",
          [] (auto& t)
          {
              auto blocks = t.getOrCreateChildWithName ("Blocks", nullptr);
              blocks.removeAllChildren (nullptr);
              blocks.appendChild (blockTree (true, "Jotling Pic/a.png"), nullptr);
              // The string "1" counts as true and the integer 42 becomes the content "42".
              blocks.appendChild (blockTree ("1", 42), nullptr);
              // The child's type name is not checked, and 0.0 reads as false.
              blocks.appendChild (blockTree (0.0, "plain", "Anything"), nullptr);
              // A child with neither property loads as an empty text block.
              blocks.appendChild (juce::ValueTree ("Empty"), nullptr);
          },
          [] (auto& p, auto&) { EXPECT_EQ (describe (p.blocks), "img:Jotling Pic/a.png|img:42|txt:plain|txt:"); } },
    };

    KivJotlingAudioProcessor source;
    source.mode = JotlingMode::Local;
    source.pinCode = "4321";
    source.blocks.add ({ false, "note" });
    const auto original = treeOf (source);

    for (const auto& c : cases)
    {
        // ValueTree copies share data, so each case edits a deep copy to keep edits from piling up
        // in original.
        auto tree = original.createCopy();
        c.edit (tree);

        KivJotlingAudioProcessor p;
        // Captured before loading so the ignored-identity cases can check the processor kept it.
        const auto drawnId = p.instanceId;
        load (p, tree);

        SCOPED_TRACE (c.name);
        c.check (p, drawnId);
    }
}

TEST_F (State, ValidLoadLocksEveryInstanceAndBadBytesChangeNothing)
{
    KivJotlingAudioProcessor p, other;
    p.mode = JotlingMode::Local;
    p.pinCode = "1111";
    p.blocks.add ({ false, "keep me" });

    juce::ValueTree wrongType ("SomethingElse");
    wrongType.setProperty ("mode", 2, nullptr);
    auto truncated = stateOf (other);
    // Cutting the last three bytes off a valid state gives a tree that cannot be read whole.
    truncated.setSize (truncated.getSize() - 3);

    // Empty bytes, text that is not a tree, a tree of the wrong root type and a truncated tree
    // must all leave the processor as it was.
    const juce::MemoryBlock invalidInputs[] = {
        {},
        juce::MemoryBlock ("garbage that is not a tree", 26),
        toBytes (wrongType),
        truncated,
    };

    for (const auto& bytes : invalidInputs)
    {
        // Set on every pass so that any relock caused by a rejected input would show.
        KivJotlingAudioProcessor::privateUnlockedThisSession = true;
        const auto before = stateOf (p);
        const auto folderBefore = p.sessionFolder;

        load (p, bytes);

        EXPECT_EQ (stateOf (p), before);
        EXPECT_EQ (p.sessionFolder, folderBefore);
        EXPECT_TRUE (KivJotlingAudioProcessor::privateUnlockedThisSession);
    }

    // A null pointer with a nonzero size is ignored as well.
    p.setStateInformation (nullptr, 100);
    EXPECT_EQ (describe (p.blocks), "txt:keep me");

    // Any valid state, whatever it holds, locks private notes again everywhere.
    KivJotlingAudioProcessor::privateUnlockedThisSession = true;
    // Both processors are alive, so other cannot take p's identity and draws a fresh
    // eight-character one.
    load (other, stateOf (p));
    EXPECT_FALSE (KivJotlingAudioProcessor::privateUnlockedThisSession);
    EXPECT_NE (other.instanceId, p.instanceId) << "two live instances never share an identity";
    EXPECT_EQ (other.instanceId.length(), 8);

    // An instance loading its own state keeps its identity.
    const auto ownId = p.instanceId;
    load (p, stateOf (p));
    EXPECT_EQ (p.instanceId, ownId);
}

TEST_F (State, StoredFolderIsUsedOnlyWhenItIsAnExistingFolder)
{
    TestHelpers::ScopedTempFolder temp;
    const auto aFile = temp.folder.getChildFile ("not-a-folder");
    // A regular file at the stored path must not be taken as a folder.
    ASSERT_TRUE (aFile.create());

    struct Case { const char* name; juce::String stored; bool manual; };

    const Case cases[] = {
        { "existing folder",  temp.folder.getFullPathName(), true },
        { "missing folder",   temp.folder.getChildFile ("gone").getFullPathName(), false },
        { "a file",           aFile.getFullPathName(), false },
        { "relative path",    "Documents", false },
        { "empty",            "", false },
    };

    for (const auto& c : cases)
    {
        KivJotlingAudioProcessor source;
        auto tree = treeOf (source);
        tree.setProperty ("sessionFolder", c.stored, nullptr);

        KivJotlingAudioProcessor p;
        p.sessionFolder = juce::File ("/somewhere/else");
        // Starting values opposite to the expected ones make any change visible.
        p.sessionFolderIsManual = ! c.manual;
        p.sessionName = "Kept";
        load (p, tree);

        SCOPED_TRACE (c.name);
        EXPECT_EQ (p.sessionFolderIsManual, c.manual);

        if (c.manual)
        {
            EXPECT_EQ (p.sessionFolder, temp.folder);
            EXPECT_EQ (p.sessionName, "Kept");
        }
        else
        {
            // Detection runs again, on the message thread and not inside the
            // host's call: no session document here, so Documents.
            EXPECT_EQ (p.sessionFolder, juce::File ("/somewhere/else"));
            // Detection is posted to the message thread, so the folder only changes once messages
            // are pumped.
            TestHelpers::pumpMessages (20);
            EXPECT_EQ (p.sessionFolder, documentsFolder());
            // The kept session name is cleared when detection runs.
            EXPECT_EQ (p.sessionName, "");
        }
    }
}

TEST_F (State, ChosenFolderSurvivesARoundTrip)
{
    TestHelpers::ScopedTempFolder temp;

    KivJotlingAudioProcessor source;
    source.sessionFolder = temp.folder;
    source.sessionFolderIsManual = true;

    KivJotlingAudioProcessor target;
    // A manual folder that exists is written, read back and restored as manual.
    load (target, stateOf (source));

    EXPECT_TRUE (target.sessionFolderIsManual);
    EXPECT_EQ (target.sessionFolder, temp.folder);
}
