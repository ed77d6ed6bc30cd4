// A helper process for the shared notes file tests.
//
//   KivJotlingShareSyncWorker <folder> <worker number> <rounds>
//       Runs one worker's instances in <folder> and rewrites its shared notes
//       file once per round, checking after each write that the file still holds
//       this worker's latest sections once each. Exits with 0, or 2 on a failed
//       check (with a message on stderr), or 1 on bad arguments.
//
//   KivJotlingShareSyncWorker --try-lock <lock name>
//       Exits with 0 when this process could take the inter-process lock at once,
//       3 when it could not (another process holds it, or no lock file of this
//       user's can be made).
//
//   KivJotlingShareSyncWorker --hold-notes-lock <held file> <release file>
//       Takes the shared notes files' lock as the plug-in does, creates <held file>,
//       holds the lock until <release file> exists (at most 60 s), lets it go and
//       exits with 0; 4 when the lock could not be taken.
//
//   KivJotlingShareSyncWorker --write-while-holding <notes file> <held file> <go file>
//       Takes the shared notes files' lock, reads <notes file> and builds its
//       rewrite with a section of its own ("=== worker00 ===", body "worker's
//       note"), creates <held file>, waits (at most 60 s) until <go file>
//       exists and only then writes. Exits with 0 when that write went in
//       unchecked; 5 when it was put off because the lock was lost, and the
//       rewrite was then done afresh under the lock taken again; 4 when the lock
//       could not be taken, 2 when a write failed for another reason.
//
//   KivJotlingShareSyncWorker --delete-on-joined-thread <folder>
//       Runs a message loop and deletes processors on other threads while the
//       message thread waits for those threads: once joining them, once waiting
//       for a mutex that the deleting thread holds. Exits with 0 when all of it
//       ends; a processor destructor that waits for the message thread hangs it.

#include "ShareSyncWorker.h"
#include "files/UserInterProcessLock.h"

#include "files/SharedNotesFile.h"

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

namespace
{
    int tryLock (const juce::String& lockName)
    {
        UserInterProcessLock lock (lockName);

        if (! lock.enter (0))
            return 3;

        lock.exit();
        return 0;
    }

    bool waitForFile (const juce::File& file, int timeoutMs)
    {
        for (int waited = 0; waited < timeoutMs && ! file.exists(); waited += 10)
            juce::Thread::sleep (10);

        return file.exists();
    }

    int holdNotesLock (const juce::File& heldFile, const juce::File& releaseFile)
    {
        const SharedNotesFile::ScopedFileLock guard (-1);

        if (! guard.isLocked() || ! heldFile.create())
            return 4;

        waitForFile (releaseFile, 60000);
        return 0;
    }

    /** The rewrite of the notes file that this worker's one instance makes, from
        what the file held when it was read. */
    bool buildRewrite (const juce::File& notes, SharedNotesFile::FileBytes& bytes)
    {
        juce::MemoryBlock old;
        size_t oldSize = 0;

        if (SharedNotesFile::readBytes (notes, old, oldSize) == SharedNotesFile::ReadResult::unusable)
            return false;

        const juce::String id ("worker00");
        juce::MemoryOutputStream section;
        SharedNotesFile::appendSection (section, id, {}, { { false, "worker's note" } });
        SharedNotesFile::buildRewrite (bytes, old.getData(), oldSize, { id }, {}, section);
        return true;
    }

    int writeWhileHolding (const juce::File& notes, const juce::File& heldFile, const juce::File& goFile)
    {
        SharedNotesFile::FileBytes bytes;

        {
            const SharedNotesFile::ScopedFileLock guard (-1);

            if (! guard.isLocked() || ! buildRewrite (notes, bytes) || ! heldFile.create())
                return 4;

            waitForFile (goFile, 60000);

            if (SharedNotesFile::writeBytes (notes, bytes.getData(), bytes.getSize()))
                return 0;

            if (guard.isStillHeld())
                return 2;
        }

        // Put off: the lock is taken again and the rewrite made from the file as it is now.
        const SharedNotesFile::ScopedFileLock guard (60000);

        if (! guard.isLocked() || ! buildRewrite (notes, bytes))
            return 4;

        return SharedNotesFile::writeBytes (notes, bytes.getData(), bytes.getSize()) ? 5 : 2;
    }

    /** A shared instance with a countdown running and a hand-over to make: the
        destructor has everything to do that once needed the message thread. */
    std::unique_ptr<KivJotlingAudioProcessor> makeBusyInstance (const juce::File& folder)
    {
        auto p = std::make_unique<KivJotlingAudioProcessor>();
        p->sessionFolder = folder;
        p->blocks.add ({ false, "note" });
        p->scheduleShareSync();
        return p;
    }

    int deleteOnJoinedThread (const juce::File& folder)
    {
        auto survivor = makeBusyInstance (folder);

        // The message thread joins the thread that deletes an instance.
        {
            auto departing = makeBusyInstance (folder);
            std::thread remover ([&departing] { departing.reset(); });
            remover.join();
        }

        // The deleting thread holds a host mutex that a message-thread callback
        // is waiting for.
        {
            auto departing = makeBusyInstance (folder);
            std::mutex hostMutex;
            std::atomic<bool> holding { false }, callbackWaits { false }, callbackRan { false };

            std::thread remover ([&]
            {
                const std::lock_guard<std::mutex> held (hostMutex);
                holding = true;

                while (! callbackWaits)
                    juce::Thread::sleep (1);

                juce::Thread::sleep (50);
                departing.reset();
            });

            while (! holding)
                juce::Thread::sleep (1);

            juce::MessageManager::callAsync ([&]
            {
                callbackWaits = true;
                const std::lock_guard<std::mutex> needed (hostMutex);
                callbackRan = true;
            });

            while (! callbackRan)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

            remover.join();
        }

        // The hand-overs reach the survivor on the message thread.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        survivor.reset();
        return 0;
    }

    /** Points HOME at the folder, whose lock folder then serves: no runtime
        folder of the test's. */
    void useHome (const juce::File& home)
    {
        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        unsetenv ("XDG_CONFIG_HOME");
        unsetenv ("XDG_RUNTIME_DIR");
    }

    bool check (bool condition, const juce::String& message)
    {
        if (! condition)
            std::cerr << message << std::endl;

        return condition;
    }

    int runWorker (const juce::File& folder, int worker, int rounds)
    {
        using namespace ShareSyncWorker;

        const auto notes = folder.getChildFile ("jotling_notes.txt");
        std::map<char, std::unique_ptr<KivJotlingAudioProcessor>> instances;

        for (auto role : { sharedRoles[0], sharedRoles[1], leavingRole, localRole })
        {
            auto p = std::make_unique<KivJotlingAudioProcessor>();
            p->sessionFolder = folder;
            p->sessionName = sessionNameFor (worker);
            p->instanceId = instanceIdFor (worker, role);
            p->mode = role == localRole ? JotlingMode::Local : JotlingMode::Shared;
            p->blocks.add ({ false, "local note" });
            instances[role] = std::move (p);
        }

        auto ok = true;

        for (int round = 0; round < rounds && ok; ++round)
        {
            for (auto role : { sharedRoles[0], sharedRoles[1], leavingRole })
            {
                auto& blocks = instances[role]->blocks;
                blocks.clearQuick();
                blocks.add ({ false, noteTextFor (worker, role, round) });
                blocks.add ({ true, "Jotling Pic/" + imageNameFor (worker, role) });
            }

            auto& writer = *instances[sharedRoles[round % 2]];
            writer.scheduleShareSync();
            writer.flushShareSync();

            // Read without the lock: a complete file is there at every moment,
            // and every later writer keeps these sections.
            const auto file = parse (notes);
            ok = check (file.wellFormed, "file not well formed in round " + juce::String (round));

            for (auto role : { sharedRoles[0], sharedRoles[1], leavingRole })
            {
                const auto id = instanceIdFor (worker, role);
                ok = ok && check (file.count (id) == 1, id + " appears " + juce::String (file.count (id))
                                                           + " times in round " + juce::String (round))
                        && check (file.bodies.at (id) == expectedBodyFor (worker, role, round),
                                  id + " holds an old or torn body in round " + juce::String (round));
            }
        }

        auto& leaving = *instances[leavingRole];
        leaving.mode = JotlingMode::Local;
        leaving.removeShareSection();

        // While the other workers keep the lock past the window's time limit the
        // removal stays due; a flush waits for the lock and does it.
        leaving.flushShareSync();

        if (ok)
            ok = check (parse (notes).count (instanceIdFor (worker, leavingRole)) == 0,
                        "the section of the instance that left the shared mode is still there");

        instances.clear();
        return ok ? 0 : 2;
    }
}

int main (int argc, char** argv)
{
    if (argc == 3 && juce::String (argv[1]) == "--try-lock")
        return tryLock (argv[2]);

    if (argc == 4 && juce::String (argv[1]) == "--hold-notes-lock")
        return holdNotesLock (juce::File (juce::String::fromUTF8 (argv[2])), juce::File (juce::String::fromUTF8 (argv[3])));

    if (argc == 5 && juce::String (argv[1]) == "--write-while-holding")
        return writeWhileHolding (juce::File (juce::String::fromUTF8 (argv[2])),
                                  juce::File (juce::String::fromUTF8 (argv[3])),
                                  juce::File (juce::String::fromUTF8 (argv[4])));

    if (argc == 3 && juce::String (argv[1]) == "--delete-on-joined-thread")
    {
        const juce::File folder (juce::String::fromUTF8 (argv[2]));

        if (! juce::File::isAbsolutePath (argv[2]) || ! folder.isDirectory())
            return 1;

        const auto home = folder.getChildFile ("home");
        home.getChildFile ("Documents").createDirectory();
        useHome (home);

        juce::JUCEApplicationBase::createInstance = nullptr;
        const juce::ScopedJuceInitialiser_GUI juceInitialiser;
        return deleteOnJoinedThread (folder);
    }

    if (argc != 4)
    {
        std::cerr << "usage: KivJotlingShareSyncWorker <folder> <worker number> <rounds>" << std::endl;
        return 1;
    }

    const juce::File folder (juce::String::fromUTF8 (argv[1]));
    const auto worker = juce::String (argv[2]).getIntValue();
    const auto rounds = juce::String (argv[3]).getIntValue();

    if (! folder.isDirectory() || ! juce::File::isAbsolutePath (argv[1]) || rounds <= 0)
        return 1;

    // The processors' constructors make their default folder in Documents:
    // keep that inside the test's folder, never in the real home. All workers
    // share this home, and so the user's lock folder inside it.
    const auto home = folder.getChildFile ("home");
    home.getChildFile ("Documents").createDirectory();
    useHome (home);

    juce::JUCEApplicationBase::createInstance = nullptr;
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;

    return runWorker (folder, worker, rounds);
}
