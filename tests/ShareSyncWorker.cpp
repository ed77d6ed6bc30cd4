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

#include "ShareSyncWorker.h"
#include "UserInterProcessLock.h"

#include <cstdlib>
#include <iostream>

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
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    unsetenv ("XDG_CONFIG_HOME");

    juce::JUCEApplicationBase::createInstance = nullptr;
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;

    return runWorker (folder, worker, rounds);
}
