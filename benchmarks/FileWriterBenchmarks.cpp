#include <benchmark/benchmark.h>

#include "BenchmarkSupport.h"
#include "files/AtomicFileWriter.h"

#include <vector>

// The checked writer against JUCE's File::replaceWithData, which it replaced, on
// the same bytes in the same folder: the difference is the price of checking
// every write and flushing the file to the disk before the rename.

namespace
{
    struct Folder
    {
        Folder()   { folder.createDirectory(); }
        ~Folder()  { folder.deleteRecursively(); }

        juce::File folder { juce::File::createTempFile ("file-writer-bench") };
    };

    juce::MemoryBlock randomBytes (size_t size)
    {
        juce::Random random (11);
        juce::MemoryBlock block (size);
        random.fillBitsRandomly (block.getData(), block.getSize());
        return block;
    }

    void writeWith (benchmark::State& state, bool checked)
    {
        const Folder temp;
        const auto target = temp.folder.getChildFile ("picture.enc");
        const auto data = randomBytes ((size_t) state.range (0));

        for (auto _ : state)
        {
            const auto ok = checked ? AtomicFileWriter::write (target, data).wasOk()
                                    : target.replaceWithData (data.getData(), data.getSize());

            if (! ok)
                state.SkipWithError ("the write failed");
        }

        state.SetBytesProcessed ((int64_t) state.iterations() * state.range (0));
    }
}

static void BM_WriteFile_Checked (benchmark::State& state)              { writeWith (state, true); }
static void BM_WriteFile_JuceReplaceWithData (benchmark::State& state)  { writeWith (state, false); }

// A notes file of a few sections, and a picture of a few hundred kilobytes.
BENCHMARK (BM_WriteFile_Checked)->Arg (16 * 1024)->Arg (512 * 1024)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_WriteFile_JuceReplaceWithData)->Arg (16 * 1024)->Arg (512 * 1024)->Unit (benchmark::kMillisecond);

// Every write first looks through its folder for a killed writer's leftovers:
// the same 16 KB write in a folder that holds that many other files (an image
// folder of many pictures), none of them a leftover.
static void BM_WriteFile_CheckedInAFolderOf (benchmark::State& state)
{
    const Folder temp;
    const auto target = temp.folder.getChildFile ("jotling_notes.txt");
    const auto data = randomBytes (16 * 1024);

    for (int i = 0; i < state.range (0); ++i)
        temp.folder.getChildFile ("picture-" + juce::String (i) + ".png").create();

    for (auto _ : state)
        if (AtomicFileWriter::write (target, data).failed())
            state.SkipWithError ("the write failed");
}

namespace
{
    /** An empty folder, 1,000 and 10,000 files; the smoke run takes an empty folder and 100 files. */
    void folderSizes (benchmark::internal::Benchmark* b)
    {
        b->Arg (0);

        for (const auto n : BenchmarkSupport::fullOrSmoke<std::vector<int>> ({ 1000, 10000 }, { 100 }))
            b->Arg (n);
    }
}

BENCHMARK (BM_WriteFile_CheckedInAFolderOf)->Apply (folderSizes)->Unit (benchmark::kMillisecond);
