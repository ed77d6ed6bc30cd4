#pragma once

#include <juce_events/juce_events.h>

#include <functional>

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

    Owner is the processor's class: the link calls its timerCallback() when the
    countdown ends and its hostSignalDelayEnded() when the second one does.
*/
template <typename Owner>
class MessageThreadLink : public juce::ReferenceCountedObject,
                          private juce::Timer
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<MessageThreadLink>;

    explicit MessageThreadLink (Owner& o) : owner (&o) {}

    ~MessageThreadLink() override
    {
        // The last reference goes on the message thread (detach posts the stop,
        // holding one), or where no message loop runs any more.
        stopAllTimers();
    }

    /** Cuts the link: once it returns, no work of the link touches the owner.
        Called by the owner's destructor, on any thread. */
    void detach();

    /** Runs work on the owner on the message thread later, if the owner still
        lives then. Any thread. Returns false when there is no message loop. */
    bool callAsync (std::function<void (Owner&)> work);

    /** Runs work on the owner now, if it still lives, keeping it alive meanwhile.
        Returns false when the owner is gone. */
    bool callNow (const std::function<void (Owner&)>& work);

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

    static bool isMessageThread()   { return juce::MessageManager::existsAndIsCurrentThread(); }

    void stopAllTimers();
    void hostSignalDelayEnded();

    juce::CriticalSection ownerLock;
    Owner* owner;
    HostSignalDelay hostSignalDelay { *this };

    JUCE_DECLARE_NON_COPYABLE (MessageThreadLink)
};

//==============================================================================
template <typename Owner>
void MessageThreadLink<Owner>::stopAllTimers()
{
    juce::Timer::stopTimer();
    hostSignalDelay.stopTimer();
}

template <typename Owner>
void MessageThreadLink<Owner>::detach()
{
    {
        const juce::ScopedLock sl (ownerLock);
        owner = nullptr;
    }

    if (isMessageThread())
    {
        stopAllTimers();
        return;
    }

    // Without a message loop no countdown can fire, and nothing else touches it.
    if (! juce::MessageManager::callAsync ([self = Ptr (this)] { self->stopAllTimers(); }))
        stopAllTimers();
}

template <typename Owner>
bool MessageThreadLink<Owner>::callAsync (std::function<void (Owner&)> work)
{
    return juce::MessageManager::callAsync ([self = Ptr (this), work = std::move (work)]
    {
        self->callNow (work);
    });
}

template <typename Owner>
bool MessageThreadLink<Owner>::callNow (const std::function<void (Owner&)>& work)
{
    const juce::ScopedLock sl (ownerLock);

    if (owner == nullptr)
        return false;

    work (*owner);
    return true;
}

template <typename Owner>
void MessageThreadLink<Owner>::startCountdown (int milliseconds)
{
    if (isMessageThread())
    {
        juce::Timer::startTimer (milliseconds);
        return;
    }

    juce::MessageManager::callAsync ([self = Ptr (this), milliseconds]
    {
        const juce::ScopedLock sl (self->ownerLock);

        if (self->owner != nullptr)
            self->startTimer (milliseconds);
    });
}

template <typename Owner>
void MessageThreadLink<Owner>::stopCountdown()
{
    jassert (isMessageThread() || juce::MessageManager::getInstanceWithoutCreating() == nullptr);
    juce::Timer::stopTimer();
}

template <typename Owner>
bool MessageThreadLink<Owner>::isCountdownRunning() const
{
    return juce::Timer::isTimerRunning();
}

template <typename Owner>
void MessageThreadLink<Owner>::timerCallback()
{
    const juce::ScopedLock sl (ownerLock);

    if (owner == nullptr)
    {
        juce::Timer::stopTimer();
        return;
    }

    owner->timerCallback();
}

template <typename Owner>
void MessageThreadLink<Owner>::startHostSignalDelay (int milliseconds)
{
    jassert (isMessageThread() || juce::MessageManager::getInstanceWithoutCreating() == nullptr);

    if (! hostSignalDelay.isTimerRunning())
        hostSignalDelay.startTimer (milliseconds);
}

template <typename Owner>
bool MessageThreadLink<Owner>::isHostSignalDelayRunning() const
{
    return hostSignalDelay.isTimerRunning();
}

template <typename Owner>
void MessageThreadLink<Owner>::HostSignalDelay::timerCallback()
{
    stopTimer();
    link.hostSignalDelayEnded();
}

template <typename Owner>
void MessageThreadLink<Owner>::hostSignalDelayEnded()
{
    const juce::ScopedLock sl (ownerLock);

    if (owner != nullptr)
        owner->hostSignalDelayEnded();
}
