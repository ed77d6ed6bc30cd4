#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

//==============================================================================
/** The note's mode, stored as an integer in the saved state. The fixed
    underlying type lets a hand-made state carry any other value safely. */
enum JotlingMode : int
{
    Shared = 0,  // mirrored into the session's shared notes file
    Local = 1,   // kept in the saved state only
    Private = 2  // hidden behind the PIN, image files encrypted on disk
};

/** One block of the note, in display order. */
struct NoteBlock
{
    bool isImage = false;

    /** The text of a text block, or for an image block the path of its file
        relative to the processor's session folder ("Jotling Pic/<name>"). */
    juce::String content;
};

//==============================================================================
class KivJotlingAudioProcessor : public juce::AudioProcessor,
                                 private juce::Timer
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

    /** Shared notes file: drops a pending rewrite and removes this instance's sections. */
    void removeShareSection();

    /** Shared notes file: runs a pending rewrite now instead of at the end of the
        countdown (for tools and tests); does nothing when none is pending. */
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
        still uses stays (this note converted a copy). */
    void convertImagesForMode (JotlingMode newMode);

    /** Image store: re-keys every encrypted image of the note and stores the new
        PIN, all or nothing. False when any file could not be read, decrypted or
        written: then no file and not the PIN has changed. */
    bool changePin (const juce::String& newPin);

    /** Image store: moves to the trash the pictures of the image folder that the
        picture record knows and that no recorded note and no live instance uses. */
    void removeOrphanImages();

    /** Image store: after image blocks went away, deletes those of the named
        files of the image folder that no note uses any more (per the picture
        record and the live instances) and brings this note's record up to date. */
    void deleteImageFilesIfUnused (const juce::StringArray& fileNames);

    /** Picture record: writes which image files this note's blocks use. False when
        not done; it is then tried again later by the timer. */
    bool recordImageUse();

    /** True while the rewrite countdown runs (for the editor's tests and tools). */
    bool isShareSyncTimerRunning() const noexcept { return isTimerRunning(); }

    //==============================================================================
    /** The PIN that a new note starts with; a build setting. */
    static juce::String getDefaultPin();

    /** Every live processor of the process, in registration order. */
    static juce::Array<KivJotlingAudioProcessor*> allInstances;
    static juce::CriticalSection instanceRegistryLock;

    /** Set by a correct PIN in any instance; cleared by every valid state load. */
    static std::atomic<bool> privateUnlockedThisSession;

    //==============================================================================
    JotlingMode mode = JotlingMode::Shared;
    juce::Array<NoteBlock> blocks;
    juce::File sessionFolder;
    bool sessionFolderIsManual = false;
    juce::String instanceId;
    juce::String sessionName;
    juce::String pinCode;
    bool syncPending = false;

private:
    void timerCallback() override;
    bool doShareSync();
    bool removeOwnSections();
    void retryImageRecordLater();
    void restartTimerForRetries();

    /** The file names that live instances of this process with that session folder use. */
    static juce::StringArray getLiveImageUses (const juce::File& folder);

    // Work that failed and is tried again when the timer next fires.
    std::atomic<bool> sectionRemovalPending { false };
    std::atomic<bool> imageRecordPending { false };

    // Held around a rewrite, so that a destructor running on another thread
    // can wait for a rewrite of this instance that is already under way.
    juce::CriticalSection shareSyncCallbackLock;

    JUCE_DECLARE_NON_COPYABLE (KivJotlingAudioProcessor)
    JUCE_DECLARE_WEAK_REFERENCEABLE (KivJotlingAudioProcessor)
};
