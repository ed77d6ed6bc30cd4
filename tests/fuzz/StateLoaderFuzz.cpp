// A seeded mutation fuzzer for the processor's state loader.
//
// Hosts hand setStateInformation whatever a session file holds, so damaged or
// hand-made bytes must neither crash, hang nor allocate without bound. This
// program makes real states from processors with varied notes, mutates them
// (bit flips, byte sets, truncations, insertions, lying counts, deep nesting,
// splices of other states) and loads each result. On top of surviving, every
// load must be all or nothing: a refused input changes nothing, an accepted one
// gives a note that saves and loads again unchanged. Well-formed trees made
// from scratch must be accepted, so that the checks refuse no real state.
//
// Usage: KivJotlingStateFuzz [--runs N] [--seed S]
// Run it under `ulimit -v` so that an over-allocation fails the run. A failing
// input is written to state-fuzz-failure.bin in the working folder.

#include "PluginProcessor.h"
#include "../TemporaryHome.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace
{
    using Bytes = std::vector<juce::uint8>;

    constexpr size_t maxInputSize = 1 << 16;
    constexpr int hangSeconds = 10;
    const char* const failureFileName = "state-fuzz-failure.bin";

    //==============================================================================
    // The input being loaded, for the crash and hang reports. Written only by the
    // main thread before each load; read by a signal handler or the watchdog.
    const Bytes* currentInput = nullptr;
    std::atomic<int> currentRun { -1 };
    std::atomic<juce::int64> loadStartedMs { 0 };

    // Only async-signal-safe calls: this also runs inside a crash.
    void writeCurrentInput()
    {
        if (currentInput == nullptr)
            return;

        const auto fd = ::open (failureFileName, O_WRONLY | O_CREAT | O_TRUNC, 0644);

        if (fd >= 0)
        {
            [[maybe_unused]] const auto written = ::write (fd, currentInput->data(), currentInput->size());
            ::close (fd);
        }
    }

    void writeMessage (const char* text)
    {
        [[maybe_unused]] const auto written = ::write (STDERR_FILENO, text, std::strlen (text));
    }

    void onFatalSignal (int signalNumber)
    {
        writeMessage ("state fuzz: the loader crashed; its input is in state-fuzz-failure.bin\n");
        writeCurrentInput();
        std::signal (signalNumber, SIG_DFL);
        std::raise (signalNumber);
    }

    void installCrashHandlers()
    {
        for (const auto signalNumber : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT })
            std::signal (signalNumber, onFatalSignal);
    }

    juce::int64 nowMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds> (
                   std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    // Ends the process when one load takes longer than any input may.
    class Watchdog
    {
    public:
        Watchdog()
            : thread ([this]
              {
                  while (! stopping)
                  {
                      std::this_thread::sleep_for (std::chrono::milliseconds (100));
                      const auto started = loadStartedMs.load();

                      if (started != 0 && nowMs() - started > hangSeconds * 1000)
                      {
                          std::fprintf (stderr, "state fuzz: run %d hangs; its input is in %s\n",
                                        currentRun.load(), failureFileName);
                          writeCurrentInput();
                          std::_Exit (3);
                      }
                  }
              })
        {
        }

        ~Watchdog()
        {
            stopping = true;
            thread.join();
        }

    private:
        std::atomic<bool> stopping { false };
        std::thread thread;
    };

    //==============================================================================
    Bytes toBytes (const juce::MemoryBlock& block)
    {
        const auto* begin = static_cast<const juce::uint8*> (block.getData());
        return Bytes (begin, begin + block.getSize());
    }

    Bytes toBytes (const juce::ValueTree& tree)
    {
        juce::MemoryOutputStream out;
        tree.writeToStream (out);
        return toBytes (out.getMemoryBlock());
    }

    Bytes stateOf (KivJotlingAudioProcessor& processor)
    {
        juce::MemoryBlock block;
        processor.getStateInformation (block);
        return toBytes (block);
    }

    void load (KivJotlingAudioProcessor& processor, const Bytes& bytes)
    {
        processor.setStateInformation (bytes.data(), (int) bytes.size());
    }

    juce::String randomText (juce::Random& random, int maxLength)
    {
        static const juce::juce_wchar alphabet[] = { 'a', 'Z', '7', ' ', '\n', '\r', '\t', '[', ']', '=',
                                                     '|', ':', '/', 0xe9, 0x20ac, 0x1f3b5, 0x4e2d };
        juce::String text;
        const auto length = random.nextInt (maxLength + 1);

        for (int i = 0; i < length; ++i)
            text += alphabet[random.nextInt ((int) std::size (alphabet))];

        return text;
    }

    //==============================================================================
    // Real states: processors with notes of every kind, saved the way a host saves them.
    std::vector<Bytes> makeSeedStates (juce::Random& random, const juce::File& chosenFolder)
    {
        std::vector<Bytes> seeds;

        for (int i = 0; i < 24; ++i)
        {
            KivJotlingAudioProcessor processor;
            processor.mode = static_cast<JotlingMode> (i % 3);
            processor.pinCode = juce::String (random.nextInt (10000)).paddedLeft ('0', 4);

            if (i % 4 == 3)
            {
                processor.sessionFolder = chosenFolder;
                processor.sessionFolderIsManual = true;
            }

            const auto numBlocks = i == 0 ? 0 : random.nextInt (8) + 1;

            for (int b = 0; b < numBlocks; ++b)
            {
                if (random.nextInt (3) == 0)
                    processor.blocks.add ({ true, "Jotling Pic/" + randomText (random, 12) + ".png" });
                else
                    processor.blocks.add ({ false, randomText (random, i % 5 == 4 ? 600 : 60) });
            }

            seeds.push_back (stateOf (processor));
        }

        // The older form with the whole note in one property.
        juce::ValueTree legacy ("KivJotling");
        legacy.setProperty ("mode", 1, nullptr);
        legacy.setProperty ("note", "an older note\nwith two lines", nullptr);
        seeds.push_back (toBytes (legacy));

        return seeds;
    }

    //==============================================================================
    // Well-formed trees from scratch, with every kind of value JUCE can store.
    juce::var randomValue (juce::Random& random, int depth)
    {
        switch (random.nextInt (depth < 3 ? 9 : 8))
        {
            case 0:  return {};
            case 1:  return random.nextInt();
            case 2:  return random.nextInt64();
            case 3:  return random.nextBool();
            case 4:  return random.nextDouble() * 1.0e6 - 5.0e5;
            case 5:  return randomText (random, 40);
            case 6:  return juce::String (random.nextInt (2000) - 1000);
            case 7:
            {
                juce::MemoryBlock block ((size_t) random.nextInt (40));

                for (size_t i = 0; i < block.getSize(); ++i)
                    block[i] = (char) random.nextInt (256);

                return block;
            }
            default:
            {
                juce::Array<juce::var> array;

                for (int i = random.nextInt (4); --i >= 0;)
                    array.add (randomValue (random, depth + 1));

                return array;
            }
        }
    }

    juce::ValueTree randomTree (juce::Random& random, const juce::Identifier& type, int depth)
    {
        static const char* const names[] = { "mode", "pinCode", "instanceId", "sessionFolder", "note",
                                             "isImage", "content", "Blocks", "Block", "extra" };
        juce::ValueTree tree (type);

        for (int i = random.nextInt (5); --i >= 0;)
            tree.setProperty (names[random.nextInt ((int) std::size (names))], randomValue (random, 0), nullptr);

        if (depth < 6)
            for (int i = random.nextInt (depth == 0 ? 3 : 5); --i >= 0;)
                tree.appendChild (randomTree (random, names[random.nextInt ((int) std::size (names))], depth + 1), nullptr);

        return tree;
    }

    //==============================================================================
    // The stream's compressed integers at the values that break careless readers.
    const Bytes lyingCounts[] = {
        { 0x04, 0xff, 0xff, 0xff, 0x7f },  // 2^31 - 1
        { 0x84, 0xff, 0xff, 0xff, 0x7f },  // -(2^31 - 1)
        { 0x04, 0x00, 0x00, 0x00, 0x80 },  // 2^31: negative once read
        { 0x03, 0xff, 0xff, 0xff },
        { 0x02, 0xff, 0xff },
        { 0x01, 0xff },
        { 0x05, 0x01, 0x00, 0x00, 0x00, 0x00 },  // five value bytes
        { 0x7f },
        { 0x80 },
        { 0xff },
        { 0x00 },
    };

    class Mutator
    {
    public:
        Mutator (juce::Random& r, const std::vector<Bytes>& p) : random (r), pool (p) {}

        Bytes mutate (Bytes input)
        {
            for (int i = 1 + random.nextInt (4); --i >= 0;)
                mutateOnce (input);

            if (input.size() > maxInputSize)
                input.resize (maxInputSize);

            return input;
        }

    private:
        juce::Random& random;
        const std::vector<Bytes>& pool;

        size_t position (const Bytes& b)            { return (size_t) random.nextInt ((int) b.size() + 1); }
        size_t positionInside (const Bytes& b)      { return (size_t) random.nextInt ((int) b.size()); }

        void insert (Bytes& b, const Bytes& piece)
        {
            b.insert (b.begin() + (std::ptrdiff_t) position (b), piece.begin(), piece.end());
        }

        void overwrite (Bytes& b, const Bytes& piece)
        {
            const auto at = position (b);

            for (size_t i = 0; i < piece.size(); ++i)
            {
                if (at + i < b.size())
                    b[at + i] = piece[i];
                else
                    b.push_back (piece[i]);
            }
        }

        // A run of trees that each hold one child, or of arrays that each hold one value.
        Bytes nesting()
        {
            static const Bytes treeLink  { 'B', 'l', 'o', 'c', 'k', 0, 0x00, 0x01, 0x01 };
            static const Bytes arrayLink { 0x01, 0x02, 0x07, 0x01, 0x01 };

            const auto& link = random.nextBool() ? treeLink : arrayLink;
            const auto times = random.nextInt (4) == 0 ? 2000 + random.nextInt (8000) : 1 + random.nextInt (80);
            Bytes run;

            for (int i = 0; i < times; ++i)
                run.insert (run.end(), link.begin(), link.end());

            return run;
        }

        void mutateOnce (Bytes& b)
        {
            if (b.empty())
            {
                b.push_back ((juce::uint8) random.nextInt (256));
                return;
            }

            switch (random.nextInt (10))
            {
                case 0:
                    b[positionInside (b)] ^= (juce::uint8) (1 << random.nextInt (8));
                    break;

                case 1:
                {
                    static const juce::uint8 interesting[] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x7f, 0x80, 0x81, 0xfe, 0xff };
                    b[positionInside (b)] = random.nextBool() ? interesting[random.nextInt ((int) std::size (interesting))]
                                                              : (juce::uint8) random.nextInt (256);
                    break;
                }

                case 2:
                    b.resize (positionInside (b));
                    break;

                case 3:
                {
                    Bytes piece ((size_t) (1 + random.nextInt (16)));

                    for (auto& byte : piece)
                        byte = (juce::uint8) random.nextInt (256);

                    insert (b, piece);
                    break;
                }

                case 4:
                {
                    const auto start = positionInside (b);
                    const auto length = juce::jmin ((size_t) (1 + random.nextInt (32)), b.size() - start);
                    b.erase (b.begin() + (std::ptrdiff_t) start, b.begin() + (std::ptrdiff_t) (start + length));
                    break;
                }

                case 5:
                {
                    const auto start = positionInside (b);
                    const auto length = juce::jmin ((size_t) (1 + random.nextInt (64)), b.size() - start);
                    const Bytes piece (b.begin() + (std::ptrdiff_t) start, b.begin() + (std::ptrdiff_t) (start + length));
                    insert (b, piece);
                    break;
                }

                case 6:
                case 7:
                {
                    const auto& count = lyingCounts[random.nextInt ((int) std::size (lyingCounts))];

                    if (random.nextBool())
                        overwrite (b, count);
                    else
                        insert (b, count);

                    break;
                }

                case 8:
                    insert (b, nesting());
                    break;

                default:
                {
                    // Splice: this input's start, another state's end.
                    const auto& other = pool[(size_t) random.nextInt ((int) pool.size())];
                    const auto cut = position (b);
                    const auto from = position (other);
                    b.resize (cut);
                    b.insert (b.end(), other.begin() + (std::ptrdiff_t) from, other.end());
                    break;
                }
            }
        }
    };

    //==============================================================================
    // Inputs that once broke the loader, loaded before the mutations.
    const Bytes regressionInputs[] = {
        // An identity of 8 characters by juce::String's count, one of them a stray
        // 0x80, which was written back as the end of the text.
        { 'K', 'i', 'v', 'J', 'o', 't', 'l', 'i', 'n', 'g', 0, 0x01, 0x03,
          'm', 'o', 'd', 'e', 0, 0x01, 0x05, 0x01, 0, 0, 0, 0,
          'p', 'i', 'n', 'C', 'o', 'd', 'e', 0, 0x01, 0x06, 0x05, '0', '0', '0', '1', 0,
          'i', 'n', 's', 't', 'a', 'n', 'c', 'e', 'I', 'd', 0, 0x01, 0x0a, 0x05, '2', 'a', '8', 0x80, '5', '5', '5', 'a', 0,
          0x01, 0x01, 'B', 'l', 'o', 'c', 'k', 's', 0, 0, 0 },
    };

    //==============================================================================
    struct Snapshot
    {
        Bytes state;
        juce::File folder;
        bool folderIsManual = false;
        juce::String sessionName;

        explicit Snapshot (KivJotlingAudioProcessor& p)
            : state (stateOf (p)),
              folder (p.sessionFolder),
              folderIsManual (p.sessionFolderIsManual),
              sessionName (p.sessionName)
        {
        }

        bool operator== (const Snapshot& other) const
        {
            return state == other.state && folder == other.folder
                && folderIsManual == other.folderIsManual && sessionName == other.sessionName;
        }
    };

    juce::String describe (const Bytes& state)
    {
        return juce::ValueTree::readFromData (state.data(), state.size()).toXmlString();
    }

    juce::String describeWithoutIdentity (const Bytes& state)
    {
        auto tree = juce::ValueTree::readFromData (state.data(), state.size());
        tree.removeProperty ("instanceId", nullptr);
        return tree.toXmlString();
    }

    struct Totals
    {
        int accepted = 0;
        int refused = 0;
        juce::int64 longestLoadMs = 0;
    };

    // Loads one input and checks that the load was all or nothing. Returns an
    // explanation of what went wrong, or an empty string.
    juce::String loadAndCheck (KivJotlingAudioProcessor& target,
                               KivJotlingAudioProcessor& verifier,
                               const Bytes& input,
                               bool mustBeAccepted,
                               Totals& totals)
    {
        const Snapshot before (target);

        // Every accepted state clears this flag, so it tells which way the load went.
        KivJotlingAudioProcessor::privateUnlockedThisSession = true;

        currentInput = &input;
        const auto started = nowMs();
        loadStartedMs = started;
        load (target, input);
        loadStartedMs = 0;
        totals.longestLoadMs = juce::jmax (totals.longestLoadMs, nowMs() - started);

        if (KivJotlingAudioProcessor::privateUnlockedThisSession)
        {
            ++totals.refused;

            if (mustBeAccepted)
                return "a well-formed KivJotling tree was refused";

            if (! (Snapshot (target) == before))
                return "a refused state changed the processor";

            return {};
        }

        ++totals.accepted;

        if (target.blocks.isEmpty())
            return "an accepted state left the note without a block";

        // What was loaded must save and load again unchanged.
        const auto saved = stateOf (target);
        KivJotlingAudioProcessor::privateUnlockedThisSession = true;
        load (verifier, saved);

        if (KivJotlingAudioProcessor::privateUnlockedThisSession)
            return "the state saved after a load was refused";

        // The target still holds the loaded identity, so the verifier draws a
        // fresh one (two live instances never share one); all else must match.
        const auto reloaded = stateOf (verifier);

        if (describeWithoutIdentity (reloaded) != describeWithoutIdentity (saved))
            return "the state saved after a load changed on the next load:\n"
                   + describe (saved) + "\nbecame\n" + describe (reloaded);

        if (verifier.getInstanceId() == target.getInstanceId())
            return "two live instances took the same identity";

        return {};
    }

    long peakMemoryMegabytes()
    {
        rusage usage {};
        getrusage (RUSAGE_SELF, &usage);
        return usage.ru_maxrss / 1024;
    }

    //==============================================================================
    int runFuzzer (int runs, juce::int64 seed, const juce::File& home)
    {
        juce::Random random (seed);

        const auto chosenFolder = home.getChildFile ("Chosen Folder");
        chosenFolder.createDirectory();

        auto pool = makeSeedStates (random, chosenFolder);
        const auto numSeeds = pool.size();

        KivJotlingAudioProcessor target;
        KivJotlingAudioProcessor verifier;
        Mutator mutator (random, pool);
        Totals totals;
        const Watchdog watchdog;

        for (const auto& input : regressionInputs)
        {
            if (const auto failure = loadAndCheck (target, verifier, input, false, totals); failure.isNotEmpty())
            {
                writeCurrentInput();
                std::fprintf (stderr, "state fuzz: a regression input: %s\n", failure.toRawUTF8());
                return 1;
            }
        }

        for (int run = 0; run < runs; ++run)
        {
            currentRun = run;
            const auto fromScratch = random.nextInt (10) == 0;

            const auto input = fromScratch
                                 ? toBytes (randomTree (random, "KivJotling", 0))
                                 : mutator.mutate (pool[(size_t) random.nextInt ((int) pool.size())]);

            const auto acceptedBefore = totals.accepted;
            const auto failure = loadAndCheck (target, verifier, input, fromScratch, totals);

            if (failure.isNotEmpty())
            {
                writeCurrentInput();
                std::fprintf (stderr, "state fuzz: run %d (seed %lld): %s; the input is in %s\n",
                              run, (long long) seed, failure.toRawUTF8(), failureFileName);
                return 1;
            }

            // Accepted mutants join the pool, so that later mutations build on them.
            if (! fromScratch && totals.accepted > acceptedBefore)
            {
                if (pool.size() < numSeeds + 256)
                    pool.push_back (input);
                else
                    pool[numSeeds + (size_t) random.nextInt (256)] = input;
            }
        }

        currentInput = nullptr;

        std::printf ("state fuzz: %d runs (seed %lld): %d accepted, %d refused; "
                     "longest load %lld ms, peak memory %ld MB\n",
                     runs, (long long) seed, totals.accepted, totals.refused,
                     (long long) totals.longestLoadMs, peakMemoryMegabytes());
        return 0;
    }
}

int main (int argc, char** argv)
{
    int runs = 20000;
    juce::int64 seed = 1;

    for (int i = 1; i + 1 < argc; i += 2)
    {
        const juce::String option (argv[i]), value (argv[i + 1]);

        if (option == "--runs")
            runs = value.getIntValue();
        else if (option == "--seed")
            seed = value.getLargeIntValue();
    }

    // The processor creates its folder under HOME: keep it out of the real home.
    const auto home = useTemporaryHome ("kivjotling-fuzz");

    if (home == juce::File())
        return 1;

    installCrashHandlers();

    juce::JUCEApplicationBase::createInstance = nullptr;
    int result = 0;

    {
        juce::ScopedJuceInitialiser_GUI juceInitialiser;
        result = runFuzzer (runs, seed, home);
    }

    home.deleteRecursively();
    return result;
}
