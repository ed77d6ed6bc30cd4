#include "PluginProcessor.h"
#include "gui/PluginEditor.h"
#include "host/SessionPathHelper.h"
#include "state/NoteStateCodec.h"
#include "files/SharedNotesFile.h"
#include "files/UserHome.h"

#ifndef KIVJOTLING_DEFAULT_PIN
 #define KIVJOTLING_DEFAULT_PIN "8695"
#endif

juce::Array<KivJotlingAudioProcessor*> KivJotlingAudioProcessor::allInstances;
juce::CriticalSection KivJotlingAudioProcessor::instanceRegistryLock;
std::atomic<bool> KivJotlingAudioProcessor::privateUnlockedThisSession { false };

namespace
{
    juce::String drawInstanceId()
    {
        return juce::Uuid().toDashedString().removeCharacters ("-").substring (0, 8);
    }
}

//==============================================================================
KivJotlingAudioProcessor::KivJotlingAudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      link (new Link (*this)),
      pictures (*this, forEachLiveInstance, [this] { retryImageRecordLater(); })
{
    // Nothing else sees this instance before it is registered, but the lock
    // keeps every write of the members alike.
    {
        const juce::ScopedLock sl (noteLock);
        pinCode = getDefaultPin();
        instanceId = drawInstanceId();
    }

    detectSessionFolder();

    const juce::ScopedLock sl (instanceRegistryLock);
    allInstances.add (this);
}

KivJotlingAudioProcessor::~KivJotlingAudioProcessor()
{
    // From here on no countdown and no posted work touches this instance. This
    // waits at most for such work that is running right now; it never waits for
    // the message thread to come round, so a host may delete instances on any
    // thread, also on one that the message thread is waiting for.
    link->detach();

    // Names of states saved just before (a project saved and closed) that the
    // picture record still lacks: one try, with a short wait.
    pictures.recordDueStateNames ({}, fileLockTimeoutMs);

    // The countdown of a rewrite that is still due will never fire: the note's
    // latest text goes into its own section now, while the instance is still
    // registered, so that a rewrite of another instance meanwhile keeps it too.
    const auto ownSectionWritten = writeDueSectionOnDeparture();

    Link::Ptr survivor;
    juce::Array<PendingRemoval> removals;
    auto wasShared = false;

    {
        const juce::ScopedLock sl (instanceRegistryLock);
        allInstances.removeFirstMatchingValue (this);

        {
            const juce::ScopedLock nl (noteLock);
            wasShared = (mode == JotlingMode::Shared);
            removals = pendingRemovals;

            // The section just written is the note as it is: an older removal
            // of it from the same file must not follow.
            if (ownSectionWritten)
                removals.removeIf ([this] (const PendingRemoval& r)
                                   { return r.instanceId == instanceId && r.folder == sessionFolder; });
        }

        // The oldest remaining instance rewrites the file without this section,
        // and takes over removals that another process's lock held up.
        if ((wasShared || ! removals.isEmpty()) && ! allInstances.isEmpty())
            survivor = allInstances.getFirst()->link;
    }

    if (survivor != nullptr)
    {
        survivor->callAsync ([wasShared, removals] (KivJotlingAudioProcessor& instance)
        {
            if (! removals.isEmpty())
            {
                {
                    const juce::ScopedLock nl (instance.noteLock);
                    instance.pendingRemovals.addArray (removals);
                }

                instance.link->startCountdown (0);
            }

            if (wasShared)
                instance.scheduleShareSync();
        });

        return;
    }

    // Nobody is left to take them over: one more try, with a short wait.
    for (const auto& removal : removals)
        SharedNotesWriter::removeSections (removal.folder, removal.instanceId, fileLockTimeoutMs);
}

juce::String KivJotlingAudioProcessor::getDefaultPin()
{
    return KIVJOTLING_DEFAULT_PIN;
}

//==============================================================================
const juce::String KivJotlingAudioProcessor::getName() const
{
    return "KivJotling";
}

void KivJotlingAudioProcessor::prepareToPlay (double, int) {}
void KivJotlingAudioProcessor::releaseResources() {}

void KivJotlingAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    const auto totalNumInputChannels = getTotalNumInputChannels();
    const auto totalNumOutputChannels = getTotalNumOutputChannels();

    for (auto channel = totalNumInputChannels; channel < totalNumOutputChannels; ++channel)
        buffer.clear (channel, 0, buffer.getNumSamples());
}

double KivJotlingAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool KivJotlingAudioProcessor::acceptsMidi() const { return false; }
bool KivJotlingAudioProcessor::producesMidi() const { return false; }
bool KivJotlingAudioProcessor::isMidiEffect() const { return false; }

juce::AudioProcessorEditor* KivJotlingAudioProcessor::createEditor()
{
    return new KivJotlingAudioProcessorEditor (*this);
}

bool KivJotlingAudioProcessor::hasEditor() const { return true; }

int KivJotlingAudioProcessor::getNumPrograms() { return 1; }
int KivJotlingAudioProcessor::getCurrentProgram() { return 0; }
void KivJotlingAudioProcessor::setCurrentProgram (int) {}
const juce::String KivJotlingAudioProcessor::getProgramName (int) { return {}; }
void KivJotlingAudioProcessor::changeProgramName (int, const juce::String&) {}

bool KivJotlingAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    return layouts.getMainInputChannelSet() == layouts.getMainOutputChannelSet();
}

//==============================================================================
void KivJotlingAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const auto note = copyNote();
    NoteStateCodec::write (note, destData);

    // A state the host keeps may come back (an undo, a project closed without
    // saving, a copy): its pictures must stay. The record is a file, written on
    // the message thread; until then the names are kept here.
    if (pictures.rememberSavedState (note))
        retryImageRecordLater();
}

void KivJotlingAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Checked and decoded before anything changes: a bad state changes nothing.
    NoteStateCodec::LoadedState loaded;

    if (! NoteStateCodec::read (data, sizeInBytes, getDefaultPin(), loaded))
        return;

    const auto detectFolder = (loaded.chosenFolder == juce::File());
    const auto loadedNames = ImageUseRecord::getFileNames (loaded.blocks);
    auto wasUnlocked = false;
    juce::String loadedIdentity;
    auto loadedShared = false;

    {
        // The registry's lock first (registry, then a note's lock): the identity
        // is checked and taken in one step, so that two loads on two threads
        // never both take the same one.
        const juce::ScopedLock rl (instanceRegistryLock);

        // A duplicated track, or a copied session opened in this process, brings
        // an identity that a live instance holds already. Two notes under one
        // identity would share a section of the shared notes file and a line of
        // the picture record, so the loading instance draws a fresh one; its
        // section follows the new identity.
        const auto isHeldByAnother = [this] (const juce::String& id)
        {
            for (auto* instance : allInstances)
                if (instance != this && instance->getInstanceId() == id)
                    return true;

            return false;
        };

        auto identity = loaded.instanceId;

        if (identity.isNotEmpty())
            while (isHeldByAnother (identity))
                identity = drawInstanceId();

        // All at once, so that a save or a rewrite never sees half a state.
        const juce::ScopedLock sl (noteLock);

        mode = loaded.mode;
        pinCode = loaded.pinCode;
        wasUnlocked = privateUnlockedThisSession.exchange (false);

        if (identity.isNotEmpty())
            instanceId = identity;

        if (detectFolder)
        {
            sessionFolderIsManual = false;
        }
        else
        {
            sessionFolder = loaded.chosenFolder;
            sessionFolderIsManual = true;
        }

        blocks.swapWith (loaded.blocks);
        ++stateGeneration;
        loadedIdentity = instanceId;

        loadedShared = (mode == JotlingMode::Shared);

        if (loadedShared)
            syncPending = true;
    }

    // A loaded state may come back as well; its folder is known once detected.
    pictures.rememberStateNames (loaded.chosenFolder, loadedIdentity, loadedNames);

    // Detection looks at the host's windows and creates folders: that is done
    // on the message thread, never on the host's thread that loads the state.
    // An open window then shows the loaded note.
    if (detectFolder)
        detectionDue = true;

    // The loaded note's pictures are what its identity uses from now on; a
    // picture it no longer names may go once no other note uses it. The record
    // is a file: it is written on the message thread too.
    imageUseDue = true;

    // A restored shared note gets its section without waiting for its window.
    if (loadedShared)
        shareSyncDueAfterLoad = true;

    postReloadNotice();

    // Every open window of a private note locks again.
    if (wasUnlocked)
    {
        const juce::ScopedLock sl (instanceRegistryLock);

        for (auto* instance : allInstances)
            if (instance != this)
                instance->postReloadNotice();
    }
}

void KivJotlingAudioProcessor::postReloadNotice()
{
    // One notice at a time: a host that loads states faster than the message
    // thread takes them must not flood its queue. The notice looks at the note
    // as it is when it arrives, so it covers every load before it.
    if (reloadNoticePending.exchange (true))
        return;

    const auto posted = link->callAsync ([] (KivJotlingAudioProcessor& p)
    {
        p.reloadNoticePending = false;

        if (p.detectionDue.exchange (false))
            p.detectSessionFolder();

        if (p.imageUseDue.exchange (false))
        {
            p.pictures.placeLoadedStateNames();
            p.recordImageUse();
        }

        if (p.shareSyncDueAfterLoad.exchange (false))
            p.scheduleShareSync();

        p.notifyNoteReloaded();
    });

    // Without a message loop there is no window to tell and no other thread
    // to leave the detection to.
    if (! posted)
    {
        reloadNoticePending = false;

        if (detectionDue.exchange (false))
            detectSessionFolder();

        if (imageUseDue.exchange (false))
        {
            pictures.placeLoadedStateNames();
            recordImageUse();
        }

        // The rewrite is already marked as due; without a loop no countdown runs.
        shareSyncDueAfterLoad = false;
    }
}

void KivJotlingAudioProcessor::notifyNoteReloaded()
{
    noteReloadListeners.call ([] (NoteReloadListener& l) { l.noteReloaded(); });
}

//==============================================================================
juce::Image KivJotlingAudioProcessor::loadImageFromPath (const juce::String& relativePath) const
{
    return pictures.loadImage (relativePath, privateUnlockedThisSession);
}

juce::String KivJotlingAudioProcessor::importImageFile (const juce::File& source)
{
    return pictures.importFile (source);
}

void KivJotlingAudioProcessor::convertImagesForMode (JotlingMode newMode)
{
    pictures.convertForMode (newMode);
}

bool KivJotlingAudioProcessor::changePin (const juce::String& newPin)
{
    auto rekeyed = false;

    if (! pictures.changePin (newPin, rekeyed))
        return false;

    // The new files are recorded as this note's pictures, as an import is.
    if (rekeyed)
        recordImageUse();

    return true;
}

void KivJotlingAudioProcessor::removeOrphanImages()
{
    pictures.removeOrphans();
}

void KivJotlingAudioProcessor::deleteImageFilesIfUnused (const juce::StringArray& fileNames)
{
    pictures.removeIfUnused (fileNames);
}

bool KivJotlingAudioProcessor::setChosenSessionFolder (const juce::File& folder)
{
    if (! pictures.moveToFolder (folder))
        return false;

    // The copies are recorded as this note's pictures in the new folder, as an
    // import is. The old folder's record keeps naming the old files for this
    // note, so they stay for as long as that record is not rewritten.
    recordImageUse();
    return true;
}

void KivJotlingAudioProcessor::forEachLiveInstance (const NotePictures::InstanceVisitor& visit)
{
    const juce::ScopedLock sl (instanceRegistryLock);

    for (auto* instance : allInstances)
        visit (*instance, instance->pictures);
}

//==============================================================================
void KivJotlingAudioProcessor::detectSessionFolder()
{
    // A folder the user chose is never replaced, also not by a detection that
    // was asked for before the choice and runs after it.
    if (isSessionFolderManual())
        return;

    // One lookup gives both the folder and the name.
    const auto hostSession = findHostSession();
    auto folder = hostSession.folder;

    // Without a usable home there is no Documents folder either: then the note
    // lives in the saved state only, and nothing is made at the root.
    if (folder == juce::File())
        folder = UserHome::getDocumentsFolder();

    const auto name = hostSession.name;

    const auto pluginFolder = folder == juce::File() ? juce::File() : folder.getChildFile ("Kiv Jotling");

    if (pluginFolder != juce::File())
    {
        pluginFolder.createDirectory();
        SharedNotesFile::createIfMissing (pluginFolder.getChildFile (SharedNotesFile::fileName));
    }

    const juce::ScopedLock sl (noteLock);

    if (sessionFolderIsManual)
        return;

    sessionFolder = pluginFolder;
    sessionName = name;
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new KivJotlingAudioProcessor();
}
