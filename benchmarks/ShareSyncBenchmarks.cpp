#include "BenchmarkSupport.h"
#include "PluginProcessor.h"
#include "files/SharedNotesFile.h"

#include <memory>
#include <vector>

using BenchmarkSupport::RatioTimer;

namespace
{
    const int numSharedInstances = BenchmarkSupport::fullOrSmoke (64, 8);
    constexpr int noteBytes = 10 * 1024;

    // About 10 KB of note text in lines of ordinary length.
    juce::String makeNote (int instance)
    {
        juce::MemoryOutputStream note;

        for (int line = 0; note.getDataSize() < (size_t) noteBytes; ++line)
            note << "Instance " << instance << ", line " << line << ": take 3 of the chorus, level the backing vocals\n";

        // ASCII text: cutting the bytes cuts no character in two.
        return juce::String::fromUTF8 (static_cast<const char*> (note.getData()), noteBytes);
    }

    /** 64 shared instances of 10 KB notes in one session folder, and the file
        that a rewrite by the first of them gives. */
    struct SessionWithSharedInstances
    {
        SessionWithSharedInstances()
        {
            folder = juce::File::createTempFile ("share-sync-bench");
            folder.createDirectory();

            for (int i = 0; i < numSharedInstances; ++i)
            {
                auto p = std::make_unique<KivJotlingAudioProcessor>();
                p->sessionFolder = folder;
                p->sessionName = "Bench Session";
                p->blocks.add ({ false, makeNote (i) });
                p->blocks.add ({ true, "Jotling Pic/picture" + juce::String (i) + ".png" });
                processors.push_back (std::move (p));
            }

            rewrite();
        }

        ~SessionWithSharedInstances()
        {
            processors.clear();
            folder.deleteRecursively();
        }

        void rewrite()
        {
            processors.front()->scheduleShareSync();
            processors.front()->flushShareSync();
        }

        juce::File notes() const
        {
            return folder.getChildFile ("jotling_notes.txt");
        }

        juce::File folder;
        std::vector<std::unique_ptr<KivJotlingAudioProcessor>> processors;
    };

    // The whole rewrite: lock, gather the sections, read and filter the old file
    // (all 64 sections of the last rewrite), write the new one. The reference is
    // the floor: the same bytes written by the same file writer (a temporary
    // file, synced to disk, moved over the old one), nothing else. A plain write
    // of the bytes through juce::File, without the sync, is timed too.
    void BM_ShareSyncRewrite64x10KB (benchmark::State& state)
    {
        SessionWithSharedInstances session;
        const auto fileSize = session.notes().getSize();

        juce::MemoryBlock bytes;
        session.notes().loadFileAsData (bytes);
        const auto target = session.folder.getChildFile ("bare.txt");
        const auto plainTarget = session.folder.getChildFile ("plain.txt");

        RatioTimer timer, plain;

        for (auto _ : state)
        {
            timer.timeCase (state, [&] { session.rewrite(); });
            timer.timeReference ([&] { benchmark::DoNotOptimize (SharedNotesFile::writeBytes (target, bytes.getData(), bytes.getSize())); });
            plain.timeReference ([&] { benchmark::DoNotOptimize (plainTarget.replaceWithData (bytes.getData(), bytes.getSize())); });
        }

        if (session.notes().getSize() != fileSize || ! session.notes().hasIdenticalContentTo (target))
            state.SkipWithError ("the rewrite changed the file");

        timer.report (state);
        state.counters["plain_write_ms"] = 1000.0 * plain.getReferenceSeconds() / (double) state.iterations();
        state.counters["ratio_to_plain_write"] = timer.getCaseSeconds() / plain.getReferenceSeconds();
        state.SetBytesProcessed ((int64_t) state.iterations() * fileSize);
        state.counters["fileBytes"] = (double) fileSize;
        state.counters["instances"] = numSharedInstances;
    }
}

BENCHMARK (BM_ShareSyncRewrite64x10KB)->UseManualTime()->Unit (benchmark::kMillisecond);
