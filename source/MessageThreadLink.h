#pragma once

#include <juce_events/juce_events.h>

#include <functional>

class KivJotlingAudioProcessor;

/** A processor's link to the message thread: its share-sync countdown and the
    work it posts there.

    Hosts delete processors on threads of their own, while a countdown runs or
    posted work still waits in the message queue. The link is reference counted
    and outlives its processor, so such work finds its owner gone instead of
    touching a deleted object. Work on the owner (a countdown's callback, posted
    work, callNow) runs under ownerLock; the owner's destructor takes that lock
    once to cut the link, so it waits at most for one piece of work that is
    already running, never for the message thread to come round.

    The countdown is a juce::Timer, which is started and stopped on the message
    thread only: starting it from another thread is posted there, and the stop
    that follows the owner's destruction too.
*/
class MessageThreadLink : public juce::ReferenceCountedObject,
                          private juce::Timer
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<MessageThreadLink>;

    explicit MessageThreadLink (KivJotlingAudioProcessor& owner);
    ~MessageThreadLink() override;

    /** Cuts the link: once it returns, no work of the link touches the owner.
        Called by the owner's destructor, on any thread. */
    void detach();

    /** Runs work on the owner on the message thread later, if the owner still
        lives then. Any thread. Returns false when there is no message loop. */
    bool callAsync (std::function<void (KivJotlingAudioProcessor&)> work);

    /** Runs work on the owner now, if it still lives, keeping it alive meanwhile.
        Returns false when the owner is gone. */
    bool callNow (const std::function<void (KivJotlingAudioProcessor&)>& work);

    /** (Re)starts the countdown that calls the owner's timerCallback. Any thread. */
    void startCountdown (int milliseconds);

    /** Stops the countdown. Message thread. */
    void stopCountdown();

    /** Message thread. */
    bool isCountdownRunning() const;

    /** Starts a second, independent countdown that calls the owner's
        hostSignalDelayEnded, unless it runs already. Message thread. */
    void startHostSignalDelay (int milliseconds);

    /** Message thread. */
    bool isHostSignalDelayRunning() const;

private:
    void timerCallback() override;

    struct HostSignalDelay : private juce::Timer
    {
        explicit HostSignalDelay (MessageThreadLink& l) : link (l) {}
        ~HostSignalDelay() override { stopTimer(); }

        void timerCallback() override;

        using juce::Timer::startTimer;
        using juce::Timer::stopTimer;
        using juce::Timer::isTimerRunning;

        MessageThreadLink& link;
    };

    void stopAllTimers();
    void hostSignalDelayEnded();

    juce::CriticalSection ownerLock;
    KivJotlingAudioProcessor* owner;
    HostSignalDelay hostSignalDelay { *this };

    JUCE_DECLARE_NON_COPYABLE (MessageThreadLink)
};
