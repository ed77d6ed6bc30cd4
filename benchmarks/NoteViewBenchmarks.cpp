#include "BenchmarkSupport.h"
#include "gui/PluginEditor.h"

#include <cstdlib>
#include <memory>
#include <vector>

#if JUCE_LINUX
 #include <sys/resource.h>
#endif

// The note view on notes of growing size: text blocks of 250 characters each
// (four lines), so that 200 blocks hold the 50,000 characters of a long session
// note. Every case is timed against its reference in the same iterations and
// reports the ratio of the two.

using BenchmarkSupport::RatioTimer;

namespace juce::detail
{
    // JUCE's own step of its message loop (juce_Messaging_linux.cpp): with false
    // it waits for the next event as an application's loop does, with true it
    // returns false when nothing is waiting. MessageManager::runDispatchLoopUntil
    // instead looks for messages every millisecond, which would hide the waking
    // up that is measured here, and would sleep where nothing is waiting.
    bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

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

    /** Delivers every message that is waiting, such as the layout that follows a
        view's change of width, without waiting for more. */
    void deliverPendingMessages()
    {
        for (int i = 0; i < 10000 && juce::detail::dispatchNextMessageOnSystemQueue (true); ++i)
        {
        }
    }

    void fillNote (KivJotlingAudioProcessor& processor, int numBlocks)
    {
        processor.blocks.clearQuick();

        for (int i = 0; i < numBlocks; ++i)
            processor.blocks.add ({ false, blockText (i) });
    }

    /** 25 to 1600 blocks (6,250 to 400,000 characters); the smoke run takes 25 only. */
    void noteSizes (benchmark::internal::Benchmark* b)
    {
        b->ArgName ("blocks");

        for (int n = 25; n <= BenchmarkSupport::fullOrSmoke (1600, 25); n *= 2)
            b->Arg (n);
    }

    bool hasDisplay()
    {
       #if JUCE_LINUX
        return std::getenv ("DISPLAY") != nullptr;
       #else
        return true;
       #endif
    }

    /** A processor whose window opens without looking for a session or clearing
        images: only the note is measured. */
    struct NoteProcessor
    {
        explicit NoteProcessor (int numBlocks)
        {
            processor.mode = JotlingMode::Local;
            processor.sessionFolderIsManual = true;
            processor.sessionFolder = juce::File();
            fillNote (processor, numBlocks);
        }

        KivJotlingAudioProcessor processor;
    };

    /** The reference for loading: the same text editors, with the same settings,
        each given its width (and the height the layout would give it) before its text. */
    void buildEditorsWidthFirst (const juce::Array<NoteBlock>& blocks, int width,
                                 std::vector<std::unique_ptr<juce::TextEditor>>& editors)
    {
        editors.reserve ((size_t) blocks.size());

        for (const auto& block : blocks)
        {
            auto editor = std::make_unique<juce::TextEditor>();
            NoteContentView::setupEditor (*editor, true);
            editor->setSize (width, 104);
            editor->setText (block.content, false);
            editors.push_back (std::move (editor));
        }
    }

    //==============================================================================
    /** Opening the window: the editor's constructor with its note view. */
    void BM_OpenWindow (benchmark::State& state)
    {
        NoteProcessor note ((int) state.range (0));
        RatioTimer timer;

        for (auto _ : state)
        {
            std::unique_ptr<KivJotlingAudioProcessorEditor> editor;
            timer.timeCase (state, [&]
            {
                editor = std::make_unique<KivJotlingAudioProcessorEditor> (note.processor);
                deliverPendingMessages();
            });

            const auto width = editor->blockEditor.noteView.blocks.front().editor->getWidth();
            editor.reset();

            std::vector<std::unique_ptr<juce::TextEditor>> editors;
            timer.timeReference ([&] { buildEditorsWidthFirst (note.processor.blocks, width, editors); });
        }

        timer.report (state);
        state.counters["case_us_per_block"] = 1.0e6 * timer.getCaseSeconds() / (double) state.iterations() / (double) state.range (0);
    }

    /** A mode switch, which reloads the view: local to private (unlocked) and back. */
    void BM_ModeSwitch (benchmark::State& state)
    {
        NoteProcessor note ((int) state.range (0));
        KivJotlingAudioProcessor::privateUnlockedThisSession = true;
        KivJotlingAudioProcessorEditor editor (note.processor);
        const auto width = editor.blockEditor.noteView.blocks.front().editor->getWidth();

        RatioTimer timer;
        auto toPrivate = true;

        for (auto _ : state)
        {
            timer.timeCase (state, [&]
            {
                editor.setMode (toPrivate ? JotlingMode::Private : JotlingMode::Local);
                deliverPendingMessages();
            });
            toPrivate = ! toPrivate;

            std::vector<std::unique_ptr<juce::TextEditor>> editors;
            timer.timeReference ([&] { buildEditorsWidthFirst (note.processor.blocks, width, editors); });
        }

        KivJotlingAudioProcessor::privateUnlockedThisSession = false;
        timer.report (state);
    }

    /** Growth: opening a window on 1600 blocks against 64 openings on 25 blocks. */
    void BM_OpenWindowGrowth (benchmark::State& state)
    {
        const auto large = BenchmarkSupport::fullOrSmoke (1600, 100);
        const auto small = 25;

        NoteProcessor largeNote (large), smallNote (small);
        RatioTimer timer;

        for (auto _ : state)
        {
            std::unique_ptr<KivJotlingAudioProcessorEditor> editor;
            timer.timeCase (state, [&] { editor = std::make_unique<KivJotlingAudioProcessorEditor> (largeNote.processor); });
            editor.reset();

            for (int i = 0; i < large / small; ++i)
            {
                timer.timeReference ([&] { editor = std::make_unique<KivJotlingAudioProcessorEditor> (smallNote.processor); });
                editor.reset();
            }
        }

        timer.report (state);
        state.counters["blocks"] = large;
        state.counters["reference_blocks"] = small;
    }

    //==============================================================================
    /** One key typed (or taken back) at the end of a text block, then the view's
        handling of it as the message loop delivers it, without a window. The
        reference is the same key in a lone editor of the same size. */
    void BM_Keystroke (benchmark::State& state)
    {
        NoteProcessor note ((int) state.range (0));
        BlockEditorComponent blockEditor (note.processor);
        blockEditor.setSize (600, 444);
        blockEditor.noteView.loadFromProcessor (true);

        auto& view = blockEditor.noteView;
        auto& editor = *view.blocks[view.blocks.size() / 2].editor;
        editor.setCaretPosition (editor.getTotalNumChars());

        // The lone editor's change message is delivered too, to a listener that only counts it.
        juce::TextEditor lone;
        NoteContentView::setupEditor (lone, true);
        lone.setSize (editor.getWidth(), editor.getHeight());
        lone.setText (editor.getText(), false);
        lone.setCaretPosition (lone.getTotalNumChars());

        int changes = 0, loneChanges = 0;
        view.onContentChanged = [&] { ++changes; };
        lone.onTextChange = [&] { ++loneChanges; };

        auto* messageManager = juce::MessageManager::getInstance();
        RatioTimer timer;
        auto insert = true;

        for (auto _ : state)
        {
            timer.timeCase (state, [&]
            {
                if (insert)
                    editor.insertTextAtCaret ("x");
                else
                    editor.deleteBackwards (false);

                // Delivers the editor's change message: the view's sync and layout.
                messageManager->runDispatchLoopUntil (0);
            });

            timer.timeReference ([&]
            {
                if (insert)
                    lone.insertTextAtCaret ("x");
                else
                    lone.deleteBackwards (false);

                messageManager->runDispatchLoopUntil (0);
            });

            insert = ! insert;
        }

        // Each keystroke must have reached the view exactly once.
        if (changes != (int) state.iterations() || loneChanges != changes)
            state.SkipWithError ("not every keystroke reached the view");

        timer.report (state);
    }

    //==============================================================================
    /** A window on the desktop that counts its paints: what is inside it has been
        painted once a paint of the window has happened. */
    struct CountingWindow : public juce::Component
    {
        CountingWindow (juce::Component* content, juce::Colour fill)
            : background (fill)
        {
            setOpaque (! background.isTransparent());

            if (content != nullptr)
                addAndMakeVisible (content);

            setSize (600, 480);
            addToDesktop (0);
            setVisible (true);
        }

        ~CountingWindow() override
        {
            removeFromDesktop();
        }

        void paint (juce::Graphics& g) override
        {
            ++paints;

            if (! background.isTransparent())
                g.fillAll (background);
        }

        /** Paints what is waiting to be painted, and waits for the display server
            where it is still busy with the last picture. */
        void paintNow()
        {
            const auto before = paints;

            for (int attempt = 0; attempt < 2000 && paints == before; ++attempt)
            {
                if (auto* peer = getPeer())
                    peer->performAnyPendingRepaintsNow();

                if (paints == before)
                    juce::MessageManager::getInstance()->runDispatchLoopUntil (0);
            }
        }

        juce::Colour background;
        int paints = 0;
    };

    /** Lets a new window come up and paint; shorter in the smoke run. */
    void settle (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (BenchmarkSupport::fullOrSmoke (milliseconds, milliseconds / 5));
    }

    /** An editor window on a note, on the desktop, with a block in the middle of
        the note scrolled into view and ready to take keys at its end. */
    struct WindowOnNote
    {
        explicit WindowOnNote (int numBlocks, int x = 0)
            : note (numBlocks),
              editor (note.processor),
              window (&editor, juce::Colours::transparentBlack)
        {
            window.setTopLeftPosition (x, 0);

            auto& view = editor.blockEditor.noteView;
            edited = view.blocks[view.blocks.size() / 2].editor.get();
            editor.blockEditor.viewport.setViewPosition (0, juce::jmax (0, edited->getY() - 100));
            view.onContentChanged = [this] { ++changes; };

            settle (200);
            edited->grabKeyboardFocus();
            edited->setCaretPosition (edited->getTotalNumChars());
            settle (100);
            window.paintNow();
        }

        void type (bool insert)
        {
            const auto before = changes;

            if (insert)
                edited->insertTextAtCaret ("x");
            else
                edited->deleteBackwards (false);

            for (int attempt = 0; attempt < 1000 && changes == before; ++attempt)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (0);

            window.paintNow();
        }

        NoteProcessor note;
        KivJotlingAudioProcessorEditor editor;
        CountingWindow window;
        juce::TextEditor* edited = nullptr;
        int changes = 0;
    };

    /** The reference: a lone text editor of the same size, text and settings, in a
        window of the same size. */
    struct WindowOnLoneEditor
    {
        explicit WindowOnLoneEditor (const juce::TextEditor& like)
            : window (&editor, juce::Colour (0xff1a1a2e))
        {
            window.setTopLeftPosition (620, 0);
            NoteContentView::setupEditor (editor, true);
            editor.setBounds (like.getTopLevelComponent()->getLocalArea (&like, like.getLocalBounds()).withY (46));
            editor.setText (like.getText(), false);

            settle (200);
            editor.grabKeyboardFocus();
            editor.setCaretPosition (editor.getTotalNumChars());
            settle (100);
            window.paintNow();
        }

        void type (bool insert)
        {
            if (insert)
                editor.insertTextAtCaret ("x");
            else
                editor.deleteBackwards (false);

            window.paintNow();
        }

        juce::TextEditor editor;
        CountingWindow window;
    };

    /** A keystroke with the repaint it causes, in a window on a virtual display.
        Processor time of the message thread: the display server's share is not
        the plug-in's. */
    void BM_KeystrokeWithPaint (benchmark::State& state)
    {
        WindowOnNote subject ((int) state.range (0));
        WindowOnLoneEditor reference (*subject.edited);

        RatioTimer timer (RatioTimer::Clock::threadCpu);
        auto insert = true;

        for (auto _ : state)
        {
            timer.timeCase (state, [&] { subject.type (insert); });
            timer.timeReference ([&] { reference.type (insert); });
            insert = ! insert;
        }

        if (subject.changes != (int) state.iterations())
            state.SkipWithError ("not every keystroke reached the view");

        timer.report (state, true);
        state.counters["focused"] = subject.edited->hasKeyboardFocus (false) ? 1 : 0;
    }

    /** Growth: the same keystroke and paint on 1600 blocks against 25 blocks. */
    void BM_KeystrokeWithPaintGrowth (benchmark::State& state)
    {
        WindowOnNote large (BenchmarkSupport::fullOrSmoke (1600, 100));
        WindowOnNote small (25, 620);

        RatioTimer timer (RatioTimer::Clock::threadCpu);
        auto insert = true;

        for (auto _ : state)
        {
            timer.timeCase (state, [&] { large.type (insert); });
            timer.timeReference ([&] { small.type (insert); });
            insert = ! insert;
        }

        timer.report (state, true);
    }

   #if JUCE_LINUX
    /** Runs the message loop as an application does for the given time. */
    void runMessageLoopLikeAnApplication (int milliseconds)
    {
        struct EndTimer : public juce::Timer
        {
            void timerCallback() override { stopTimer(); }
        };

        // Wakes the loop at the end, should nothing else.
        EndTimer endTimer;
        endTimer.startTimer (milliseconds);

        const auto end = juce::Time::getMillisecondCounterHiRes() + milliseconds;

        while (juce::Time::getMillisecondCounterHiRes() < end)
            juce::detail::dispatchNextMessageOnSystemQueue (false);
    }

    /** How often the message thread has gone to sleep and been woken so far. */
    long messageThreadWakeUps()
    {
        rusage usage {};
        getrusage (RUSAGE_THREAD, &usage);
        return usage.ru_nvcsw;
    }

    /** Wake-ups of the message thread per second while a window stands idle,
        with a text editor of its note focused. */
    double idleWakeUpsPerSecond (int numBlocks, int milliseconds)
    {
        WindowOnNote window (numBlocks);
        settle (200);

        const auto startTime = juce::Time::getMillisecondCounterHiRes();
        const auto start = messageThreadWakeUps();
        runMessageLoopLikeAnApplication (milliseconds);
        const auto wakeUps = messageThreadWakeUps() - start;
        const auto seconds = (juce::Time::getMillisecondCounterHiRes() - startTime) / 1000.0;

        return (double) wakeUps / seconds;
    }

    /** Idle: a window on a 200-block note against one on an empty note. The ratio
        is of wake-ups per second, not of time. */
    void BM_IdleWakeUps (benchmark::State& state)
    {
        const auto milliseconds = BenchmarkSupport::fullOrSmoke (1000, 150);
        double note = 0.0, empty = 0.0;

        for (auto _ : state)
        {
            note += idleWakeUpsPerSecond (200, milliseconds);
            empty += idleWakeUpsPerSecond (0, milliseconds);
            state.SetIterationTime (milliseconds / 1000.0);
        }

        const auto n = (double) state.iterations();
        state.counters["wakeups_per_s"] = note / n;
        state.counters["reference_wakeups_per_s"] = empty / n;
        state.counters["ratio"] = empty > 0.0 ? note / empty : 0.0;
    }
   #endif

    [[maybe_unused]] const bool windowBenchmarksRegistered = []
    {
        if (! hasDisplay())
            return false;

        benchmark::RegisterBenchmark ("BM_KeystrokeWithPaint", BM_KeystrokeWithPaint)
            ->Apply (noteSizes)->UseManualTime()->Unit (benchmark::kMicrosecond);
        benchmark::RegisterBenchmark ("BM_KeystrokeWithPaintGrowth", BM_KeystrokeWithPaintGrowth)
            ->UseManualTime()->Unit (benchmark::kMicrosecond);

       #if JUCE_LINUX
        benchmark::RegisterBenchmark ("BM_IdleWakeUps", BM_IdleWakeUps)
            ->UseManualTime()->Iterations (BenchmarkSupport::fullOrSmoke (3, 1))->Unit (benchmark::kMillisecond);
       #endif

        return true;
    }();
}

BENCHMARK (BM_OpenWindow)->Apply (noteSizes)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_ModeSwitch)->Apply (noteSizes)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_OpenWindowGrowth)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_Keystroke)->Apply (noteSizes)->UseManualTime()->Unit (benchmark::kMicrosecond);
