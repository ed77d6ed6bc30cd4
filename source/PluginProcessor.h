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

    /** Replaces the text of one text block, for an edit of that block alone.
        Does nothing and returns false unless the note has expectedNumBlocks
        blocks and the one at index is a text block: the caller then hands over
        its whole note instead. */
    bool setBlockText (int index, const juce::String& text, int expectedNumBlocks);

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
        the image folder and returns the new block's path, or an empty string. */
    juce::String importImageFile (const juce::File& source);

    /** Image store: encrypts the note's plain images (towards Private) or decrypts
        its encrypted ones (any other mode), updating the block paths. */
    void convertImagesForMode (JotlingMode newMode);

    /** Image store: re-keys the note's encrypted images and stores the new PIN. */
    void changePin (const juce::String& newPin);

    /** Image store: clears files of the image folder that no known note uses. */
    void removeOrphanImages();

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
    void doShareSync();

    // Held around a rewrite, so that a destructor running on another thread
    // can wait for a rewrite of this instance that is already under way.
    juce::CriticalSection shareSyncCallbackLock;

    JUCE_DECLARE_NON_COPYABLE (KivJotlingAudioProcessor)
    JUCE_DECLARE_WEAK_REFERENCEABLE (KivJotlingAudioProcessor)
};
