#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "pictures/NotePictures.h"
#include "files/SharedNotesFile.h"
#include "files/SharedNotesWriter.h"
#include "host/MessageThreadLink.h"
#include "state/NoteState.h"

#include <atomic>
#include <functional>

//==============================================================================
/** The plug-in's processor: a plain audio pass-through that owns one note.

    The note's members (mode, blocks, sessionFolder, ... of NoteState) are
    guarded by noteLock: the host may load and save states on any thread, and
    the rewrite and the image clean-up read other instances. The processor's
    operations take the lock themselves; the window reads and writes through
    them. The audio callback touches no note member and takes no lock.
*/
class KivJotlingAudioProcessor : public juce::AudioProcessor,
                                 public NoteState
{
public:
    KivJotlingAudioProcessor();
    ~KivJotlingAudioProcessor() override;

    //==============================================================================
    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================
    /** Finds the host's session document and points sessionFolder at the
        "Kiv Jotling" folder beside it (or in Documents when there is none),
        creating the folder and an empty shared notes file. */
    void detectSessionFolder();

    /** Shared notes file: marks a rewrite as due and (re)starts the 2 s countdown. */
    void scheduleShareSync();

    /** Shared notes file: drops a pending rewrite and removes this instance's
        sections. When another process keeps the file locked, the removal stays
        due and is tried again a little later. Message thread. */
    void removeShareSection();

    /** Shared notes file: runs a pending rewrite (and removal) now instead of at the
        end of the countdown, waiting for the file lock as long as another writer
        holds it (for tools and tests, never called by the plug-in itself); does
        nothing when none is pending. */
    void flushShareSync();

    /** Image store: the picture of an image block, or a null image. */
    juce::Image loadImageFromPath (const juce::String& relativePath) const;

    /** Image store: copies (or encrypts, in the private mode) a dropped file into
        the image folder through the checked writer, records it as used by this
        note, and returns the new block's path, or an empty string when nothing
        was stored. */
    juce::String importImageFile (const juce::File& source);

    /** Image store: encrypts the note's plain images (towards Private) or decrypts
        its encrypted ones (any other mode), updating the block paths. A file whose
        twin cannot be written keeps its block; an old file that another note
        still uses stays (this note converted a copy). A plain file goes for good
        unless another note uses it or another note's state named it; an
        encrypted one goes to the trash as the badge's files do. */
    void convertImagesForMode (JotlingMode newMode);

    /** Image store: re-keys every encrypted image of the note into a new file
        (never over the old one, which a saved state may still name), then
        switches the blocks to the new files and stores the new PIN in one step.
        The PIN already set touches no file. False when any file could not be
        read, decrypted or written, or a state was loaded meanwhile: then the
        blocks and the PIN are as they were and no new file is left. */
    bool changePin (const juce::String& newPin);

    /** Image store: moves to the trash the pictures of the image folder that the
        picture record knows, that no recorded note and no live instance uses
        and that no saved or loaded state named. */
    void removeOrphanImages();

    /** Image store: after image blocks went away, moves to the trash those of the
        named files of the image folder that no note uses any more and no saved
        or loaded state named (per the picture record and the live instances),
        and brings this note's lines of the record up to date. A file the trash
        cannot take stays. Message thread. */
    void deleteImageFilesIfUnused (const juce::StringArray& fileNames);

    /** Picture record: writes which files of the image folder this note's blocks
        use (see ImageUseRecord). Call it after changing the blocks or the session
        folder behind the window's back. False when not done yet: it is then
        tried again by the share-sync countdown until it succeeds. Any thread;
        waits at most a fraction of a second for another process. */
    bool recordImageUse();

    /** Makes a folder chosen by the user the session folder, and carries the
        note's pictures along: each picture file of the note is copied (never
        moved: another note may still use it) into the new folder's image
        folder, under a free name by the rule of an import, and the blocks
        follow their copies; encrypted files are copied as they are. A block
        whose file is missing gets a name that is free there, so that it stays
        a placeholder. All or nothing: false when a picture could not be copied
        (or a state was loaded meanwhile), and then the folder, the blocks and
        the new folder's files are as they were. */
    bool setChosenSessionFolder (const juce::File& folder);

    /** Tells the host that the note changed (its text, a picture, the mode, the
        PIN or the session folder), so that it marks the project as modified and
        may take an undo point. While changes come quickly the host hears of
        them at most every hostSignalIntervalMs: of the first at once, of the
        others together at the end of the interval. A state load is no change.
        Message thread. */
    void noteChanged();

    static constexpr int hostSignalIntervalMs = 250;

    /** This processor's link to the message thread (see MessageThreadLink). */
    using Link = MessageThreadLink<KivJotlingAudioProcessor>;

    /** True while the rewrite countdown runs (for the editor's tests and tools). Message thread. */
    bool isShareSyncTimerRunning() const { return link->isCountdownRunning(); }

    /** The link that outlives this processor: work posted through it, or run
        through its callNow, never reaches a deleted processor. */
    Link::Ptr getMessageThreadLink() const { return link; }

    //==============================================================================
    /** Told on the message thread after a saved state has replaced the note, or a
        load anywhere in the process has locked private notes again. */
    struct NoteReloadListener
    {
        virtual ~NoteReloadListener() = default;
        virtual void noteReloaded() = 0;
    };

    /** Message thread. */
    void addNoteReloadListener (NoteReloadListener* listener)     { noteReloadListeners.add (listener); }
    void removeNoteReloadListener (NoteReloadListener* listener)  { noteReloadListeners.remove (listener); }

    //==============================================================================
    /** The PIN that a new note starts with; a build setting. */
    static juce::String getDefaultPin();

    /** Every live processor of the process, in registration order. */
    static juce::Array<KivJotlingAudioProcessor*> allInstances;
    static juce::CriticalSection instanceRegistryLock;

    /** Set by a correct PIN in any instance; cleared by every valid state load. */
    static std::atomic<bool> privateUnlockedThisSession;

private:
    friend Link;

    /** A removal of an instance's sections from a shared notes file that is still due. */
    struct PendingRemoval
    {
        juce::File folder;
        juce::String instanceId;
    };

    using FileWork = SharedNotesWriter::Outcome;

    /** The share-sync countdown's callback: runs due removals and a due rewrite,
        and re-arms itself for what another process's lock held up. */
    void timerCallback();
    void runDueFileWork (int lockTimeoutMs);
    bool removePendingSections (int lockTimeoutMs);

    /** On the way out: writes the own section when a rewrite of it was still
        due. True when it was written. Any thread. */
    bool writeDueSectionOnDeparture();

    /** The shared notes file's view of the registry: every live note, under the registry lock. */
    static void forEachLiveNote (const SharedNotesWriter::NoteVisitor& visit);

    void postReloadNotice();
    void notifyNoteReloaded();

    void hostSignalDelayEnded();
    void signalHost();

    // A change the host has not heard of yet. Message thread only.
    bool hostSignalPending = false;

    FileWork updateImageRecord (int lockTimeoutMs);
    void retryImageRecordLater();

    /** The pictures' view of the registry: every live instance, under the registry lock. */
    static void forEachLiveInstance (const NotePictures::InstanceVisitor& visit);

    // The message thread waits no longer than this for another process's writer.
    static constexpr int fileLockTimeoutMs = SharedNotesFile::briefLockWaitMs;

    // Set when the picture record could not be brought up to date.
    std::atomic<bool> imageRecordPending { false };

    const Link::Ptr link;

    NotePictures pictures;

    // Guarded by noteLock.
    juce::Array<PendingRemoval> pendingRemovals;

    // Message thread only.
    juce::ListenerList<NoteReloadListener> noteReloadListeners;

    // A notice of a load is on its way to the message thread; a detection, and
    // a record of the loaded note's pictures, asked for by a load are due there.
    std::atomic<bool> reloadNoticePending { false }, detectionDue { false }, imageUseDue { false };

    // A loaded shared note's section is due: its countdown starts on the message thread.
    std::atomic<bool> shareSyncDueAfterLoad { false };

    JUCE_DECLARE_NON_COPYABLE (KivJotlingAudioProcessor)
    JUCE_DECLARE_WEAK_REFERENCEABLE (KivJotlingAudioProcessor)
};
