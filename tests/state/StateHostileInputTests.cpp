// Hand-made saved states whose counts, sizes and nesting lie. Hosts hand back
// whatever a session file holds, so each of these must be refused with the
// processor left exactly as it was (and without a crash or a huge allocation).

#include "TestHelpers.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <limits>

namespace
{
    /** Writes JUCE's binary ValueTree form piece by piece, so that a count or a
        size can claim anything. */
    class StateWriter
    {
    public:
        StateWriter& name (const juce::String& text)
        {
            append (text.toRawUTF8(), text.getNumBytesAsUTF8() + 1);
            return *this;
        }

        // A non-negative count in the stream's compressed form: a length byte,
        // then the value's bytes, least significant first.
        StateWriter& count (int value)
        {
            juce::uint8 encoded[5] = {};
            size_t numBytes = 0;

            for (auto v = (juce::uint32) value; v > 0; v >>= 8)
                encoded[++numBytes] = (juce::uint8) v;

            encoded[0] = (juce::uint8) numBytes;
            append (encoded, numBytes + 1);
            return *this;
        }

        StateWriter& bytes (std::initializer_list<int> values)
        {
            for (auto v : values)
            {
                const auto byte = (juce::uint8) v;
                append (&byte, 1);
            }

            return *this;
        }

        StateWriter& repeat (const StateWriter& piece, int times)
        {
            for (int i = 0; i < times; ++i)
                append (piece.data.getData(), piece.size);

            return *this;
        }

        // A string property value: size, type marker 5, text with terminator.
        StateWriter& stringValue (const juce::String& text)
        {
            const auto numBytes = text.getNumBytesAsUTF8() + 1;
            count ((int) numBytes + 1).bytes ({ 5 });
            append (text.toRawUTF8(), numBytes);
            return *this;
        }

        juce::MemoryBlock get() const { return { data.getData(), size }; }

    private:
        // Grows geometrically: states of megabytes are written piece by piece,
        // and the sanitizer's allocator copies a block on every growth.
        void append (const void* bytes, size_t numBytes)
        {
            if (size + numBytes > data.getSize())
                data.ensureSize (juce::jmax (size + numBytes, data.getSize() * 2));

            std::memcpy (static_cast<char*> (data.getData()) + size, bytes, numBytes);
            size += numBytes;
        }

        juce::MemoryBlock data;
        size_t size = 0;
    };

    // The start of a plausible state: root "KivJotling" with a mode property.
    StateWriter rootWithMode (int numProperties)
    {
        StateWriter w;
        w.name ("KivJotling").count (numProperties).name ("mode").count (5).bytes ({ 1, 1, 0, 0, 0 });
        return w;
    }

    // "Blocks" holding one text block, then the end of the root.
    StateWriter& endWithOneBlock (StateWriter& w)
    {
        return w.count (1)
                .name ("Blocks").count (0).count (1)
                .name ("Block").count (1).name ("content").stringValue ("replaced").count (0);
    }

    struct HostileState
    {
        const char* description;
        juce::MemoryBlock bytes;
    };

    std::vector<HostileState> makeHostileStates()
    {
        std::vector<HostileState> states;
        const auto add = [&states] (const char* description, const StateWriter& w)
        {
            states.push_back ({ description, w.get() });
        };

        {
            auto w = rootWithMode (1);
            w.count (INT_MAX).name ("Blocks").count (0).count (0);
            add ("a child count of 2^31 - 1", w);
        }
        {
            auto w = rootWithMode (1);
            w.count (1).name ("Blocks").count (0).count (1000)
             .name ("Block").count (1).name ("content").stringValue ("only one").count (0);
            add ("more children counted than present", w);
        }
        {
            StateWriter w;
            w.name ("KivJotling").count (INT_MAX).name ("mode").count (5).bytes ({ 1, 1, 0, 0, 0 });
            endWithOneBlock (w);
            add ("a property count of 2^31 - 1", w);
        }
        {
            auto w = rootWithMode (2);
            w.name ("note").count (INT_MAX).bytes ({ 8, 1, 2, 3, 4 });
            endWithOneBlock (w);
            add ("a binary value of 2 GB", w);
        }
        {
            auto w = rootWithMode (2);
            w.name ("pinCode").count (INT_MAX).bytes ({ 5, '1', '2', 0 });
            endWithOneBlock (w);
            add ("a string value of 2 GB", w);
        }
        {
            auto w = rootWithMode (2);
            w.name ("note").count (2).bytes ({ 7 }).count (INT_MAX).bytes ({ 0, 0, 0 });
            endWithOneBlock (w);
            add ("an array of 2^31 - 1 elements", w);
        }
        {
            auto w = rootWithMode (1);
            w.bytes ({ 0x84, 0xff, 0xff, 0xff, 0x7f }).name ("Blocks").count (0).count (0);
            add ("a negative child count", w);
        }
        {
            auto w = rootWithMode (1);
            w.bytes ({ 0x05, 1, 0, 0, 0, 0 }).name ("Blocks").count (0).count (0);
            add ("a count written with five bytes", w);
        }
        {
            // Root, "Blocks", then 10000 nested trees of one child each.
            StateWriter link;
            link.name ("Block").count (0).count (1);

            auto w = rootWithMode (1);
            w.count (1).name ("Blocks").count (0).count (1).repeat (link, 10000)
             .name ("Block").count (0).count (0);
            add ("trees nested 10000 deep", w);
        }
        {
            // An array holding an array holding an array ... 10000 deep.
            StateWriter link;
            link.count (2).bytes ({ 7 }).count (1);

            auto w = rootWithMode (2);
            w.name ("note").repeat (link, 10000).count (0);
            endWithOneBlock (w);
            add ("arrays nested 10000 deep", w);
        }
        {
            StateWriter w;
            w.bytes ({ 'K', 'i', 'v', 'J', 'o', 't', 'l', 'i', 'n', 'g' });
            add ("a root type without its terminator", w);
        }
        {
            auto w = rootWithMode (2);
            w.name ("").stringValue ("nameless");
            endWithOneBlock (w);
            add ("a property without a name", w);
        }
        {
            // juce::String counts the stray 0x80 as a character, so this identity
            // has 8 of them, but writes it back as the end of the text: a loaded
            // note would not save as it loaded.
            auto w = rootWithMode (2);
            w.name ("instanceId").count (10).bytes ({ 5, '2', 'a', '8', 0x80, '5', '5', '5', 'a', 0 });
            endWithOneBlock (w);
            add ("an identity with a stray UTF-8 byte", w);
        }
        {
            auto w = rootWithMode (1);
            w.count (1).name ("Blocks").count (0).count (1)
             .name ("Block").count (1).name ("content").count (6).bytes ({ 5, 'a', 0xc0, 0x80, 'b', 0 }).count (0);
            add ("a text holding an overlong zero", w);
        }
        {
            auto w = rootWithMode (2);
            w.bytes ({ 'm', 'o', 'd', 'e', 0xff, 0 }).count (0);
            endWithOneBlock (w);
            add ("a property name that is not UTF-8", w);
        }
        {
            // 100000 properties with distinct names on one tree: each is looked
            // up among the ones before it.
            auto w = rootWithMode (100001);

            for (int i = 0; i < 100000; ++i)
                w.name ("p" + juce::String (i)).count (0);

            endWithOneBlock (w);
            add ("100000 properties on one tree", w);
        }
        {
            // 200000 children with distinct type names: every new name goes into
            // JUCE's sorted global name pool, one insertion each.
            StateWriter w;
            w.name ("KivJotling").count (0).count (1).name ("Blocks").count (0).count (200000);

            for (int i = 0; i < 200000; ++i)
                w.name ("b" + juce::String (i)).count (0).count (0);

            add ("200000 distinct type names", w);
        }

        return states;
    }
}

class StateHostileInput : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor.mode = JotlingMode::Local;
        processor.pinCode = "4321";
        processor.blocks.add ({ false, "first line" });
        processor.blocks.add ({ true, "Jotling Pic/photo.png" });
    }

    void TearDown() override
    {
        KivJotlingAudioProcessor::privateUnlockedThisSession = false;
    }

    juce::MemoryBlock stateOf (KivJotlingAudioProcessor& p)
    {
        juce::MemoryBlock bytes;
        p.getStateInformation (bytes);
        return bytes;
    }

    void expectRefused (const juce::MemoryBlock& bytes)
    {
        const auto before = stateOf (processor);
        const auto folderBefore = processor.sessionFolder;
        const auto sessionNameBefore = processor.sessionName;

        // Every valid load clears this flag: its surviving shows the state was refused.
        KivJotlingAudioProcessor::privateUnlockedThisSession = true;
        processor.setStateInformation (bytes.getData(), (int) bytes.getSize());

        EXPECT_EQ (stateOf (processor), before);
        EXPECT_EQ (processor.sessionFolder, folderBefore);
        EXPECT_EQ (processor.sessionName, sessionNameBefore);
        EXPECT_TRUE (KivJotlingAudioProcessor::privateUnlockedThisSession);
    }

    KivJotlingAudioProcessor processor;
};

TEST_F (StateHostileInput, LyingCountsSizesAndNestingAreRefused)
{
    for (const auto& hostile : makeHostileStates())
    {
        SCOPED_TRACE (hostile.description);
        expectRefused (hostile.bytes);
    }
}

TEST_F (StateHostileInput, EveryTruncationOfARealStateIsRefused)
{
    KivJotlingAudioProcessor source;
    source.mode = JotlingMode::Private;
    source.blocks.add ({ false, juce::String::repeatedString ("long text ", 40) });
    source.blocks.add ({ true, "Jotling Pic/a.jpg" });

    const auto full = stateOf (source);

    for (size_t length = 1; length < full.getSize(); ++length)
    {
        SCOPED_TRACE ("first " + juce::String ((juce::int64) length) + " bytes");
        expectRefused (juce::MemoryBlock (full.getData(), length));
    }
}

TEST_F (StateHostileInput, TheWriterIsStillAcceptedAtTheLimits)
{
    // The checks must not refuse what the writer makes: a long note of many
    // blocks with texts whose sizes take every length of count.
    juce::MemoryBlock state;

    {
        // Gone before the load, so that its identity is free to be taken again.
        KivJotlingAudioProcessor source;

        for (const auto length : { 0, 1, 126, 127, 128, 255, 256, 65535, 65536, 1 << 20 })
            source.blocks.add ({ false, juce::String::repeatedString ("x", length) });

        for (int i = 0; i < 5000; ++i)
            source.blocks.add ({ (i % 3) == 0, "Jotling Pic/" + juce::String (i) + ".png" });

        state = stateOf (source);
    }

    KivJotlingAudioProcessor::privateUnlockedThisSession = true;
    processor.setStateInformation (state.getData(), (int) state.getSize());

    EXPECT_FALSE (KivJotlingAudioProcessor::privateUnlockedThisSession);
    EXPECT_EQ (stateOf (processor), state);
}

//==============================================================================
namespace
{
    using ValueWriter = std::function<void (StateWriter&)>;
    using Properties = std::vector<std::pair<const char*, ValueWriter>>;

    ValueWriter intValue (int value)
    {
        return [value] (StateWriter& w)
        {
            const auto v = (juce::uint32) value;
            w.count (5).bytes ({ 1, (int) (v & 0xff), (int) ((v >> 8) & 0xff), (int) ((v >> 16) & 0xff), (int) (v >> 24) });
        };
    }

    // A double (marker 4) or an int64 (marker 6): eight bytes, least significant first.
    ValueWriter eightByteValue (int marker, juce::uint64 bits)
    {
        return [marker, bits] (StateWriter& w)
        {
            w.count (9).bytes ({ marker });

            for (int i = 0; i < 8; ++i)
                w.bytes ({ (int) ((bits >> (8 * i)) & 0xff) });
        };
    }

    ValueWriter doubleValue (double value)
    {
        juce::uint64 bits;
        std::memcpy (&bits, &value, sizeof (bits));
        return eightByteValue (4, bits);
    }

    ValueWriter int64Value (juce::int64 value)
    {
        return eightByteValue (6, (juce::uint64) value);
    }

    ValueWriter textValue (const char* text)
    {
        return [text] (StateWriter& w) { w.stringValue (text); };
    }

    ValueWriter emptyBinaryValue()
    {
        return [] (StateWriter& w) { w.count (1).bytes ({ 8 }); };
    }

    /** A root with the given properties and "Blocks" holding one block with the given properties. */
    juce::MemoryBlock makeState (const Properties& root, const Properties& block)
    {
        StateWriter w;
        w.name ("KivJotling").count ((int) root.size());

        for (const auto& [name, value] : root)
            value (w.name (name));

        w.count (1).name ("Blocks").count (0).count (1).name ("Block").count ((int) block.size());

        for (const auto& [name, value] : block)
            value (w.name (name));

        w.count (0);
        return w.get();
    }

    Properties without (Properties properties, const char* name)
    {
        properties.erase (std::remove_if (properties.begin(), properties.end(),
                                          [name] (const auto& p) { return std::strcmp (p.first, name) == 0; }),
                          properties.end());
        return properties;
    }

    Properties replacing (Properties properties, const char* name, ValueWriter value)
    {
        for (auto& p : properties)
            if (std::strcmp (p.first, name) == 0)
                p.second = std::move (value);

        return properties;
    }
}

// A number that no int holds goes through no conversion: it counts as absent,
// so the state loads as it would without that value. Run in the sanitizer
// program with UndefinedBehaviorSanitizer halting on the first report.
TEST_F (StateHostileInput, NumbersThatNoIntHoldsLoadAsAbsent)
{
    const Properties root { { "mode", intValue (1) }, { "pinCode", textValue ("1234") }, { "instanceId", textValue ("12345678") } };
    const Properties block { { "isImage", intValue (1) }, { "content", textValue ("Jotling Pic/a.png") } };

    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const auto infinity = std::numeric_limits<double>::infinity();

    struct Case
    {
        const char* description;
        bool inBlock;
        const char* property;
        ValueWriter value;
    };

    const std::vector<Case> cases {
        { "mode 1e300",                  false, "mode",       doubleValue (1e300) },
        { "mode -1e300",                 false, "mode",       doubleValue (-1e300) },
        { "mode NaN",                    false, "mode",       doubleValue (nan) },
        { "mode infinity",               false, "mode",       doubleValue (-infinity) },
        { "mode 2^31 as a double",       false, "mode",       doubleValue (2147483648.0) },
        { "mode 2^40 as an int64",       false, "mode",       int64Value ((juce::int64) 1 << 40) },
        { "mode as text past the range", false, "mode",       textValue ("99999999999") },
        { "mode as text of -2^31 - 1",   false, "mode",       textValue ("-2147483649") },
        { "PIN NaN",                     false, "pinCode",    doubleValue (nan) },
        { "identity NaN",                false, "instanceId", doubleValue (nan) },
        { "identity 1e300",              false, "instanceId", doubleValue (1e300) },
        { "isImage 1e300",               true,  "isImage",    doubleValue (1e300) },
        { "isImage -infinity",           true,  "isImage",    doubleValue (-infinity) },
        { "content NaN",                 true,  "content",    doubleValue (nan) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);

        const auto hostile = c.inBlock ? makeState (root, replacing (block, c.property, c.value))
                                       : makeState (replacing (root, c.property, c.value), block);
        const auto absent = c.inBlock ? makeState (root, without (block, c.property))
                                      : makeState (without (root, c.property), block);

        KivJotlingAudioProcessor::privateUnlockedThisSession = true;
        processor.setStateInformation (hostile.getData(), (int) hostile.getSize());
        EXPECT_FALSE (KivJotlingAudioProcessor::privateUnlockedThisSession) << "the state loads";
        const auto loaded = stateOf (processor);

        processor.setStateInformation (absent.getData(), (int) absent.getSize());
        EXPECT_EQ (loaded, stateOf (processor));
    }

    // Numbers that an int holds still convert as before.
    for (const auto& [value, mode] : std::vector<std::pair<ValueWriter, int>> {
             { doubleValue (2.9), 2 }, { doubleValue (-2147483648.0), INT_MIN },
             { int64Value (7), 7 }, { textValue (" -2147483648"), INT_MIN }, { textValue ("1x"), 1 } })
    {
        const auto state = makeState (replacing (root, "mode", value), block);
        processor.setStateInformation (state.getData(), (int) state.getSize());
        EXPECT_EQ ((int) processor.mode, mode);
    }
}

TEST_F (StateHostileInput, EmptyBinaryValuesLoad)
{
    // JUCE compares a property given twice with its earlier value; for two empty
    // binary values that comparison passed a null pointer to memcmp.
    const auto state = makeState ({ { "mode", intValue (1) }, { "x", emptyBinaryValue() }, { "x", emptyBinaryValue() } },
                                  { { "content", emptyBinaryValue() }, { "content", textValue ("later") },
                                    { "y", emptyBinaryValue() }, { "y", emptyBinaryValue() } });

    KivJotlingAudioProcessor::privateUnlockedThisSession = true;
    processor.setStateInformation (state.getData(), (int) state.getSize());

    EXPECT_FALSE (KivJotlingAudioProcessor::privateUnlockedThisSession);
    EXPECT_EQ (processor.mode, JotlingMode::Local);
    ASSERT_EQ (processor.blocks.size(), 1);
    EXPECT_EQ (processor.blocks[0].content, "later") << "a property given twice takes the later value";
}

// Minimized fuzzer inputs that made UndefinedBehaviorSanitizer report a
// double-to-int overflow, a NaN converted to int and a null pointer passed to
// memcpy (memcmp) inside the load.
TEST_F (StateHostileInput, FuzzFindingsLoadQuietly)
{
    const auto findings = juce::File (KIVJOTLING_TEST_SOURCE_DIR).getChildFile ("fuzz/regressions/State");
    const auto files = findings.findChildFiles (juce::File::findFiles, false, "state--MIN-ubsan-*.bin");
    ASSERT_GE (files.size(), 4);

    for (const auto& file : files)
    {
        SCOPED_TRACE (file.getFileName());
        juce::MemoryBlock bytes;
        ASSERT_TRUE (file.loadFileAsData (bytes));

        processor.mode = JotlingMode::Local;
        processor.setStateInformation (bytes.getData(), (int) bytes.getSize());

        // The three of type "KivJotling" load, with their hostile numbers absent.
        if (file.getFileName().contains ("memcpy"))
            EXPECT_EQ (processor.mode, JotlingMode::Local) << "a tree of another type is refused";
        else
            EXPECT_EQ (processor.mode, JotlingMode::Shared);
    }
}
