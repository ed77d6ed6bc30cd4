#include "NoteView.h"

#include <benchmark/benchmark.h>

// A keystroke in the note view costs a sync of the whole note into the processor
// and a layout of every block. These benchmarks measure it on notes of growing
// size: text blocks of 250 characters each (four lines), so that 200 blocks hold
// the 50,000 characters of a long session note.

namespace
{
    constexpr int charactersPerBlock = 250;

    juce::String blockText (int index)
    {
        // Four lines, 62 or 63 characters each, slightly different per block.
        juce::String text;

        for (int line = 0; line < 4; ++line)
        {
            auto row = juce::String ("Take ") + juce::String (index % 10) + ": "
                       + juce::String::repeatedString ("lorem ipsum ", 5);
            text << row.substring (0, line == 3 ? charactersPerBlock - text.length() : 62);

            if (line < 3)
                text << "\n";
        }

        return text;
    }

    int numBlocks (const benchmark::State& state)
    {
        return (int) state.range (0);
    }

    /** 25 to 800 blocks (6,250 to 200,000 characters), or to 1600 for the cheaper part. */
    void noteSizes (benchmark::internal::Benchmark* b, int largest)
    {
        b->ArgName ("blocks");

        for (int n = 25; n <= largest; n *= 2)
            b->Arg (n);
    }

    struct Note
    {
        explicit Note (int numBlocks)
        {
            for (int i = 0; i < numBlocks; ++i)
                processor.blocks.add ({ false, blockText (i) });

            blockEditor.setSize (600, 444);
            blockEditor.noteView.loadFromProcessor (true);
        }

        int totalCharacters() const
        {
            int n = 0;

            for (const auto& b : processor.blocks)
                n += b.content.length();

            return n;
        }

        KivJotlingAudioProcessor processor;
        BlockEditorComponent blockEditor { processor };
    };

    /** One key typed (or taken back) in the middle block, then the view's own
        handling of the change, as the message loop delivers it. */
    void BM_Keystroke (benchmark::State& state)
    {
        Note note (numBlocks (state));
        auto& view = note.blockEditor.noteView;
        auto& editor = *view.blocks[view.blocks.size() / 2].editor;
        editor.setCaretPosition (editor.getTotalNumChars());

        int changes = 0;
        view.onContentChanged = [&] { ++changes; };

        bool insert = true;

        for (auto _ : state)
        {
            if (insert)
                editor.insertTextAtCaret ("x");
            else
                editor.deleteBackwards (false);

            insert = ! insert;

            // Delivers the editor's change message: sync, layout, change report.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (0);
        }

        // Each keystroke must have reached the view exactly once.
        if (changes != (int) state.iterations())
            state.SkipWithError ("not every keystroke reached the view");

        state.counters["blocks"] = (double) view.blocks.size();
        state.counters["characters"] = note.totalCharacters();
        state.SetComplexityN (note.totalCharacters());
    }

    /** The note-sized part of a keystroke alone: copying every block into the
        processor and estimating every block's height. */
    void BM_SyncAndLayout (benchmark::State& state)
    {
        Note note (numBlocks (state));
        auto& view = note.blockEditor.noteView;

        for (auto _ : state)
        {
            view.syncBlocksToProcessor();
            view.rebuildLayout();
            benchmark::DoNotOptimize (view.getHeight());
        }

        state.counters["blocks"] = (double) view.blocks.size();
        state.counters["characters"] = note.totalCharacters();
        state.SetComplexityN (note.totalCharacters());
    }
}

// 200 blocks is the 50,000-character note.
BENCHMARK (BM_Keystroke)->Apply ([] (auto* b) { noteSizes (b, 800); })
    ->Unit (benchmark::kMicrosecond)->Complexity (benchmark::oN);
BENCHMARK (BM_SyncAndLayout)->Apply ([] (auto* b) { noteSizes (b, 1600); })
    ->Unit (benchmark::kMicrosecond)->Complexity (benchmark::oN);
