#include "pictures/ImageUseRecord.h"
#include "state/NoteStateCodec.h"
#include "gui/PinLockOverlay.h"
#include "gui/PluginEditor.h"
#include "TestHelpers.h"

#include <atomic>
#include <thread>
#include <vector>

// Hosts load and save states, and create and delete instances, on threads of
// their own while the message thread runs the windows and the shared notes
// file. These tests do that for real; the ThreadSanitizer program runs them too.

namespace
{
    const juce::String testPin ("4711");

    /** A saved state as a host would hand it back. With a folder, the state names
        it as chosen by the user, so that loading it detects nothing. */
    juce::MemoryBlock stateWith (JotlingMode mode, const juce::String& text, const juce::File& folder = {})
    {
        NoteFields note;
        note.mode = mode;
        note.pinCode = testPin;
        note.instanceId = "0badcafe";
        note.sessionFolder = folder;
        note.sessionFolderIsManual = (folder != juce::File());
        note.blocks.add ({ false, text });

        juce::MemoryBlock state;
        NoteStateCodec::write (note, state);
        return state;
    }

    /** The same note in two saved states. The identity is left out: a state
        loaded beside the live instance that saved it gets an identity of its own. */
    bool holdSameNote (const juce::MemoryBlock& a, const juce::MemoryBlock& b)
    {
        NoteStateCodec::LoadedState x, y;

        if (! NoteStateCodec::read (a.getData(), (int) a.getSize(), {}, x)
            || ! NoteStateCodec::read (b.getData(), (int) b.getSize(), {}, y))
            return false;

        if (x.mode != y.mode || x.pinCode != y.pinCode || x.chosenFolder != y.chosenFolder
            || x.blocks.size() != y.blocks.size())
            return false;

        for (int i = 0; i < x.blocks.size(); ++i)
            if (x.blocks[i].isImage != y.blocks[i].isImage || x.blocks[i].content != y.blocks[i].content)
                return false;

        return true;
    }

    void loadOnHostThread (KivJotlingAudioProcessor& processor, const juce::MemoryBlock& state)
    {
        std::thread host ([&] { processor.setStateInformation (state.getData(), (int) state.getSize()); });
        host.join();
    }

    juce::TextEditor* firstTextEditor (KivJotlingAudioProcessorEditor& editor)
    {
        for (auto& block : editor.blockEditor.noteView.blocks)
            if (block.editor != nullptr)
                return block.editor.get();

        return nullptr;
    }

    void typeAtEnd (KivJotlingAudioProcessorEditor& editor, const juce::String& text)
    {
        if (auto* textEditor = firstTextEditor (editor))
        {
            textEditor->moveCaretToEnd();
            textEditor->insertTextAtCaret (text);
        }
    }

    /** The window's own background, without its children. */
    juce::Image paintBackground (KivJotlingAudioProcessorEditor& editor)
    {
        juce::Image image (juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true);
        juce::Graphics g (image);
        editor.paint (g);
        return image;
    }

    bool modeButtonsShow (const KivJotlingAudioProcessorEditor& editor, JotlingMode mode)
    {
        return editor.sharedButton.getToggleState() == (mode == JotlingMode::Shared)
            && editor.localButton.getToggleState() == (mode == JotlingMode::Local)
            && editor.privateButton.getToggleState() == (mode == JotlingMode::Private);
    }

    juce::File workerProgram()
    {
        return juce::File (KIVJOTLING_SHARE_SYNC_WORKER);
    }

    /** Starts a worker process that takes the notes file lock and keeps it until
        the release file exists; succeeds once it holds the lock. */
    ::testing::AssertionResult startLockHolder (juce::ChildProcess& worker, const juce::File& held, const juce::File& release)
    {
        return TestHelpers::startAndWaitForFile (worker, { workerProgram().getFullPathName(), "--hold-notes-lock",
                                                           held.getFullPathName(), release.getFullPathName() },
                                                 held, 10000);
    }

    struct ThreadTest : public ::testing::Test
    {
        ThreadTest()   { KivJotlingAudioProcessor::privateUnlockedThisSession = false; }
        ~ThreadTest() override
        {
            TestHelpers::pumpMessages (20);
            KivJotlingAudioProcessor::privateUnlockedThisSession = false;
        }

        TestHelpers::ScopedTempFolder temp;
    };
}

//==============================================================================
TEST_F (ThreadTest, AWindowFollowsAStateLoadedOnAnotherThread)
{
    for (const auto windowOpen : { false, true })
    {
        for (const auto loadedMode : { JotlingMode::Shared, JotlingMode::Local, JotlingMode::Private })
        {
            for (const auto unlocked : { false, true })
            {
                SCOPED_TRACE ("window " + juce::String (windowOpen ? "open" : "closed")
                              + ", loaded mode " + juce::String ((int) loadedMode)
                              + ", unlocked " + juce::String (unlocked ? "yes" : "no"));

                // Before the load: a private note, shown unlocked or behind the PIN.
                KivJotlingAudioProcessor processor;
                processor.sessionFolder = temp.folder;
                processor.sessionFolderIsManual = true;
                processor.pinCode = testPin;
                processor.mode = JotlingMode::Private;
                processor.blocks.add ({ false, "old note" });
                KivJotlingAudioProcessor::privateUnlockedThisSession = unlocked;

                std::unique_ptr<KivJotlingAudioProcessorEditor> editor;

                if (windowOpen)
                    editor = std::make_unique<KivJotlingAudioProcessorEditor> (processor);

                loadOnHostThread (processor, stateWith (loadedMode, "loaded note", temp.folder));
                TestHelpers::pumpMessages (30);

                EXPECT_EQ (processor.getMode(), loadedMode);
                ASSERT_EQ (processor.getBlocks().size(), 1);
                EXPECT_EQ (processor.getBlocks()[0].content, "loaded note");
                EXPECT_FALSE (KivJotlingAudioProcessor::privateUnlockedThisSession);

                // A window opened after the load shows the same as one that was open.
                if (editor == nullptr)
                    editor = std::make_unique<KivJotlingAudioProcessorEditor> (processor);

                auto& view = editor->blockEditor.noteView;
                ASSERT_NE (firstTextEditor (*editor), nullptr);
                EXPECT_EQ (firstTextEditor (*editor)->getText(), "loaded note");
                EXPECT_TRUE (modeButtonsShow (*editor, loadedMode));

                KivJotlingAudioProcessor reference;
                reference.mode = loadedMode;
                KivJotlingAudioProcessorEditor referenceEditor (reference);
                const auto centre = editor->getLocalBounds().getCentre();
                EXPECT_EQ (paintBackground (*editor).getPixelAt (centre.x, centre.y).getARGB(),
                           paintBackground (referenceEditor).getPixelAt (centre.x, centre.y).getARGB());

                // A loaded private note is locked, with no way round the PIN.
                const auto locked = (loadedMode == JotlingMode::Private);
                ASSERT_EQ (editor->pinOverlay != nullptr, locked);
                EXPECT_EQ (view.editable, ! locked);

                if (locked)
                {
                    EXPECT_EQ (editor->pinOverlay->onCancel, nullptr);
                    EXPECT_FALSE (editor->pinOverlay->cancelButton.isVisible());

                    editor->pinOverlay->pinEditor.setText (testPin, false);
                    editor->pinOverlay->attemptUnlock();
                    ASSERT_EQ (editor->pinOverlay, nullptr);
                }

                typeAtEnd (*editor, "x");
                TestHelpers::pumpMessages (30);

                ASSERT_EQ (processor.getBlocks().size(), 1);
                EXPECT_EQ (processor.getBlocks()[0].content, "loaded notex");

                editor.reset();
                KivJotlingAudioProcessor::privateUnlockedThisSession = false;
            }
        }
    }
}

TEST_F (ThreadTest, TheWindowsOlderCopyIsNeverWrittenBackOverALoadedState)
{
    KivJotlingAudioProcessor processor;
    processor.sessionFolder = temp.folder;
    processor.sessionFolderIsManual = true;
    processor.mode = JotlingMode::Local;
    processor.blocks.add ({ false, "old note" });

    auto editor = std::make_unique<KivJotlingAudioProcessorEditor> (processor);

    // A keystroke that reaches the window before it has heard of the load.
    loadOnHostThread (processor, stateWith (JotlingMode::Local, "loaded note", temp.folder));
    typeAtEnd (*editor, "x");
    TestHelpers::pumpMessages (30);

    EXPECT_EQ (processor.getBlocks()[0].content, "loaded note");
    EXPECT_EQ (firstTextEditor (*editor)->getText(), "loaded note");

    // A mode switch and a dropped picture right after a load work on the loaded note.
    loadOnHostThread (processor, stateWith (JotlingMode::Local, "second load", temp.folder));
    editor->setMode (JotlingMode::Shared);
    EXPECT_EQ (processor.getBlocks()[0].content, "second load");

    loadOnHostThread (processor, stateWith (JotlingMode::Local, "third load", temp.folder));
    juce::Image picture (juce::Image::RGB, 8, 8, true);
    const auto png = temp.folder.getChildFile ("dropped.png");
    {
        juce::FileOutputStream out (png);
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (picture, out));
    }
    editor->filesDropped ({ png.getFullPathName() }, 0, 0);

    const auto blocks = processor.getBlocks();
    ASSERT_EQ (blocks.size(), 3);
    EXPECT_EQ (blocks[0].content, "third load");
    EXPECT_EQ (blocks[1].content, "Jotling Pic/dropped.png");
    EXPECT_EQ (blocks[2].content, "");
}

TEST_F (ThreadTest, LoadingDetectsTheFolderOnTheMessageThreadAndSavesWhatItLoaded)
{
    KivJotlingAudioProcessor processor;
    const auto before = processor.getSessionFolder();
    processor.sessionFolder = temp.folder;

    // No folder in the state: detection is due, but not on the host's thread.
    const auto state = stateWith (JotlingMode::Private, "loaded note");
    juce::MemoryBlock saved;

    std::thread host ([&]
    {
        processor.setStateInformation (state.getData(), (int) state.getSize());
        processor.getStateInformation (saved);
    });
    host.join();

    EXPECT_TRUE (holdSameNote (saved, state));
    EXPECT_EQ (processor.getSessionFolder(), temp.folder);

    TestHelpers::pumpMessages (30);
    EXPECT_EQ (processor.getSessionFolder(), before);
    EXPECT_FALSE (processor.isSessionFolderManual());
}

TEST_F (ThreadTest, TheRewriteReadsAnotherNoteWhileAHostThreadLoadsIt)
{
    // The message thread only rewrites here and pumps nothing, so nothing but
    // the note's own lock orders the host's writes before the rewrite's reads.
    KivJotlingAudioProcessor writer;
    writer.sessionFolder = temp.folder;
    writer.sessionFolderIsManual = true;
    writer.blocks.add ({ false, "writer" });

    KivJotlingAudioProcessor other;
    const juce::MemoryBlock states[] = { stateWith (JotlingMode::Shared, "first text", temp.folder),
                                         stateWith (JotlingMode::Shared, "second text", temp.folder) };
    other.setStateInformation (states[0].getData(), (int) states[0].getSize());

    std::atomic<bool> stop { false };

    std::thread host ([&]
    {
        for (int i = 0; ! stop; ++i)
            other.setStateInformation (states[i % 2].getData(), (int) states[i % 2].getSize());
    });

    for (int i = 0; i < 100; ++i)
    {
        writer.scheduleShareSync();
        writer.flushShareSync();
        writer.removeOrphanImages();
    }

    stop = true;
    host.join();

    const auto text = temp.folder.getChildFile ("jotling_notes.txt").loadFileAsString();
    EXPECT_TRUE (text.contains ("=== " + other.getInstanceId()));
    EXPECT_TRUE (text.contains ("first text") || text.contains ("second text"));
}

TEST_F (ThreadTest, StatesSavedOnAHostThreadKeepTheirPicturesWhileTheWindowRemovesThem)
{
    // A host thread saves and loads states naming pictures while the message
    // thread takes pictures away and writes the picture record.
    const auto pics = temp.folder.getChildFile ("Jotling Pic");
    pics.createDirectory();

    KivJotlingAudioProcessor processor;
    processor.sessionFolder = temp.folder;
    processor.sessionFolderIsManual = true;

    juce::StringArray names;

    for (int i = 0; i < 8; ++i)
    {
        names.add ("p" + juce::String (i) + ".png");
        ASSERT_TRUE (pics.getChildFile (names[i]).replaceWithText ("picture"));
        processor.blocks.add ({ true, "Jotling Pic/" + names[i] });
    }

    ASSERT_TRUE (processor.recordImageUse());

    std::atomic<bool> stop { false };
    std::atomic<int> saves { 0 };

    std::thread host ([&]
    {
        for (int i = 0; ! stop; ++i)
        {
            juce::MemoryBlock state;
            processor.getStateInformation (state);
            ++saves;

            if (i % 16 == 15)
                processor.setStateInformation (state.getData(), (int) state.getSize());
        }
    });

    // The host saved the project with every picture before the window acts.
    while (saves == 0)
        std::this_thread::yield();

    // The window takes the pictures away one by one, as its badge does.
    for (int i = 0; i < 8; ++i)
    {
        auto blocks = processor.getBlocks();

        if (! blocks.isEmpty())
            blocks.remove (0);

        processor.storeBlocksIfCurrent (std::move (blocks), processor.stateGeneration);
        processor.deleteImageFilesIfUnused ({ names[i] });
        processor.flushShareSync();
        processor.removeOrphanImages();
    }

    stop = true;
    host.join();

    // Every picture was in a saved state: none went.
    for (const auto& name : names)
        EXPECT_TRUE (pics.getChildFile (name).existsAsFile()) << name;

    processor.flushShareSync();
    ImageUseRecord::Record record;
    ASSERT_TRUE (ImageUseRecord::read (pics, record));

    for (const auto& name : names)
        EXPECT_TRUE (record.isNamedBySavedState (name)) << name;
}

//==============================================================================
TEST_F (ThreadTest, DeletingOnAThreadTheMessageThreadWaitsForNeverHangs)
{
    // In a process of its own, so that a hang fails this test and not the suite.
    juce::ChildProcess worker;
    ASSERT_TRUE (worker.start (juce::StringArray { workerProgram().getFullPathName(),
                                                   "--delete-on-joined-thread",
                                                   temp.folder.getFullPathName() },
                               juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));

    const auto finished = worker.waitForProcessToFinish (60000);

    if (! finished)
        worker.kill();

    ASSERT_TRUE (finished) << "the worker hung";
    EXPECT_EQ (worker.getExitCode(), 0u) << worker.readAllProcessOutput();
}

TEST_F (ThreadTest, AnotherProcessHoldingTheFileLockStallsNeitherTheWindowNorTheRewrite)
{
    const auto held = temp.folder.getChildFile ("held");
    const auto release = temp.folder.getChildFile ("release");

    juce::ChildProcess worker;
    ASSERT_TRUE (startLockHolder (worker, held, release));

    KivJotlingAudioProcessor processor;
    processor.sessionFolder = temp.folder;
    processor.sessionFolderIsManual = true;
    processor.blocks.add ({ false, "shared note" });
    const auto notes = temp.folder.getChildFile ("jotling_notes.txt");

    // The window's own timers stand for everything else the message thread does.
    struct Ticker : public juce::Timer
    {
        void timerCallback() override
        {
            const auto now = juce::Time::getMillisecondCounterHiRes();

            if (last > 0.0)
                longestGap = juce::jmax (longestGap, now - last);

            last = now;
        }

        double last = 0.0, longestGap = 0.0;
    } ticker;

    ticker.startTimer (10);
    processor.scheduleShareSync();

    // The rewrite is due after 2 s and is tried again while the lock stays taken.
    TestHelpers::pumpMessages (3500);

    EXPECT_FALSE (notes.loadFileAsString().contains ("shared note"));
    EXPECT_TRUE (processor.isShareSyncTimerRunning()) << "the rewrite is kept for later";

    ASSERT_TRUE (release.create());
    ASSERT_TRUE (worker.waitForProcessToFinish (10000));

    for (int i = 0; i < 100 && ! notes.loadFileAsString().contains ("shared note"); ++i)
        TestHelpers::pumpMessages (50);

    ticker.stopTimer();

    EXPECT_TRUE (notes.loadFileAsString().contains ("=== " + processor.instanceId));
    EXPECT_TRUE (notes.loadFileAsString().contains ("shared note"));

    // About 200 ms per try at most; waiting for the lock used to take all of it.
    EXPECT_LT (ticker.longestGap, 1500.0);
}

TEST_F (ThreadTest, AnInstanceGoingAwayWhileAnotherProcessHoldsTheFileLockWaitsOnlyBriefly)
{
    const auto held = temp.folder.getChildFile ("held");
    const auto release = temp.folder.getChildFile ("release");

    juce::ChildProcess worker;
    ASSERT_TRUE (startLockHolder (worker, held, release));

    const auto notes = temp.folder.getChildFile ("jotling_notes.txt");
    notes.replaceWithText ("=== zzzzzzzz ===\r\ntheirs");

    auto processor = std::make_unique<KivJotlingAudioProcessor>();
    processor->useChosenSessionFolder (temp.folder);
    processor->blocks.add ({ false, "last words" });
    processor->scheduleShareSync();

    // Deleted on a host thread: the file stays as the other writer has it,
    // and the host is held up for a moment only, never until the lock is free.
    const auto start = juce::Time::getMillisecondCounterHiRes();
    std::thread host ([&processor] { processor.reset(); });
    host.join();
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - start;

    EXPECT_LT (elapsed, 2000.0);
    EXPECT_EQ (notes.loadFileAsString(), "=== zzzzzzzz ===\r\ntheirs");

    ASSERT_TRUE (release.create());
    EXPECT_TRUE (worker.waitForProcessToFinish (10000));
}

//==============================================================================
TEST_F (ThreadTest, HostThreadsAndTheWindowsWorkOnTheSameInstancesAtOnce)
{
    const auto seconds = juce::jlimit (1, 600, juce::SystemStats::getEnvironmentVariable ("KIVJOTLING_STRESS_SECONDS", "3").getIntValue());

    const auto png = temp.folder.getChildFile ("picture.png");
    {
        juce::Image picture (juce::Image::RGB, 8, 8, true);
        juce::FileOutputStream out (png);
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (picture, out));
    }

    std::vector<juce::MemoryBlock> states;

    for (const auto mode : { JotlingMode::Shared, JotlingMode::Local, JotlingMode::Private })
    {
        states.push_back (stateWith (mode, "state " + juce::String ((int) mode), temp.folder));
        states.push_back (stateWith (mode, "detected " + juce::String ((int) mode)));
    }

    constexpr int numInstances = 3;
    std::vector<std::unique_ptr<KivJotlingAudioProcessor>> instances;
    std::vector<std::unique_ptr<KivJotlingAudioProcessorEditor>> editors;

    for (int i = 0; i < numInstances; ++i)
    {
        instances.push_back (std::make_unique<KivJotlingAudioProcessor>());
        instances.back()->setStateInformation (states[(size_t) i * 2].getData(), (int) states[(size_t) i * 2].getSize());
        editors.push_back (std::make_unique<KivJotlingAudioProcessorEditor> (*instances.back()));
    }

    std::atomic<bool> stop { false };
    std::atomic<int> mismatches { 0 };

    const auto hostThread = [&] (int seed)
    {
        juce::Random random (seed);

        while (! stop)
        {
            auto& instance = *instances[(size_t) random.nextInt (numInstances)];

            if (random.nextBool())
            {
                const auto& state = states[(size_t) random.nextInt ((int) states.size())];
                instance.setStateInformation (state.getData(), (int) state.getSize());
            }
            else
            {
                juce::MemoryBlock saved;
                instance.getStateInformation (saved);
            }

            juce::Thread::sleep (random.nextInt (3));
        }
    };

    // Instances come and go on a thread of their own; a saved state read right
    // after a load there is the loaded one, whatever else runs meanwhile.
    const auto lifecycleThread = [&]
    {
        juce::Random random (99);

        while (! stop)
        {
            auto instance = std::make_unique<KivJotlingAudioProcessor>();
            const auto& state = states[(size_t) random.nextInt ((int) states.size())];
            instance->setStateInformation (state.getData(), (int) state.getSize());

            juce::MemoryBlock saved;
            instance->getStateInformation (saved);

            if (! holdSameNote (saved, state))
                ++mismatches;

            instance->scheduleShareSync();
        }
    };

    std::vector<std::thread> threads;
    threads.emplace_back (hostThread, 1);
    threads.emplace_back (hostThread, 2);
    threads.emplace_back (lifecycleThread);

    // The host threads keep posting work for the message thread, which then
    // may not come back from a pump until they stop: the clock stops them.
    threads.emplace_back ([&]
    {
        for (int ms = 0; ms < seconds * 1000 && ! stop; ms += 10)
            juce::Thread::sleep (10);

        stop = true;
    });

    juce::Random random (7);

    while (! stop)
    {
        const auto index = (size_t) random.nextInt (numInstances);
        auto& editor = *editors[index];

        switch (random.nextInt (7))
        {
            case 0:
            case 1:
                if (editor.blockEditor.noteView.editable)
                    typeAtEnd (editor, "k");
                break;

            case 2:
                editor.setMode ((JotlingMode) random.nextInt (3));
                break;

            case 3:
                editor.filesDropped ({ png.getFullPathName() }, 0, 0);
                break;

            case 4:
                if (editor.pinOverlay != nullptr)
                {
                    editor.pinOverlay->pinEditor.setText (instances[index]->getPinCode(), false);
                    editor.pinOverlay->attemptUnlock();
                }
                break;

            case 5:
                // The rewrite reads every registered note, the departing ones too.
                instances[index]->scheduleShareSync();
                instances[index]->flushShareSync();
                break;

            default:
                // A window opened again detects the folder and clears orphans.
                editors[index].reset();
                editors[index] = std::make_unique<KivJotlingAudioProcessorEditor> (*instances[index]);
                break;
        }

        TestHelpers::pumpMessages (2);
    }

    stop = true;

    for (auto& thread : threads)
        thread.join();

    TestHelpers::pumpMessages (50);

    EXPECT_EQ (mismatches.load(), 0);

    for (size_t i = 0; i < editors.size(); ++i)
    {
        EXPECT_TRUE (editors[i]->blockEditor.noteView.isUpToDate());
        EXPECT_TRUE (modeButtonsShow (*editors[i], instances[i]->getMode()));
    }

    editors.clear();
    instances.clear();
}
