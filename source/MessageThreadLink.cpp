/*
 * Implements the link so that every path to the owner takes ownerLock and checks owner for null,
 * which detach clears before anything else. The link itself is the countdown timer, and the nested
 * HostSignalDelay is a second, one-shot timer. Calls made off the message thread are posted
 * through lambdas that each hold a Ptr, so the link stays alive until they run, even after its
 * owner is gone.
 */
#include "MessageThreadLink.h"

#include "PluginProcessor.h"

namespace
{
    bool isMessageThread()
    {
        return juce::MessageManager::existsAndIsCurrentThread();
    }
}

MessageThreadLink::MessageThreadLink (KivJotlingAudioProcessor& o)
    : owner (&o)
{
}

MessageThreadLink::~MessageThreadLink()
{
    // The last reference goes on the message thread (detach posts the stop,
    // holding one), or where no message loop runs any more.
    stopAllTimers();
}

void MessageThreadLink::stopAllTimers()
{
    stopTimer();
    hostSignalDelay.stopTimer();
}

void MessageThreadLink::detach()
{
    {
        const juce::ScopedLock sl (ownerLock);
        // Cleared before the timers stop, so a callback that fires in between finds no owner and
        // does nothing.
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

bool MessageThreadLink::callAsync (std::function<void (KivJotlingAudioProcessor&)> work)
{
    return juce::MessageManager::callAsync ([self = Ptr (this), work = std::move (work)]
    {
        self->callNow (work);
    });
}

bool MessageThreadLink::callNow (const std::function<void (KivJotlingAudioProcessor&)>& work)
{
    const juce::ScopedLock sl (ownerLock);

    if (owner == nullptr)
        return false;

    work (*owner);
    return true;
}

void MessageThreadLink::startCountdown (int milliseconds)
{
    if (isMessageThread())
    {
        startTimer (milliseconds);
        return;
    }

    juce::MessageManager::callAsync ([self = Ptr (this), milliseconds]
    {
        const juce::ScopedLock sl (self->ownerLock);

        // A start posted before detach may run after it; the check keeps a cut link from starting
        // again.
        if (self->owner != nullptr)
            self->startTimer (milliseconds);
    });
}

void MessageThreadLink::stopCountdown()
{
    jassert (isMessageThread() || juce::MessageManager::getInstanceWithoutCreating() == nullptr);
    stopTimer();
}

bool MessageThreadLink::isCountdownRunning() const
{
    return isTimerRunning();
}

void MessageThreadLink::timerCallback()
{
    const juce::ScopedLock sl (ownerLock);

    if (owner == nullptr)
    {
        // Stops a countdown that detach's posted stop has not yet reached.
        stopTimer();
        return;
    }

    owner->timerCallback();
}

void MessageThreadLink::startHostSignalDelay (int milliseconds)
{
    jassert (isMessageThread() || juce::MessageManager::getInstanceWithoutCreating() == nullptr);

    // Checked first because startTimer would restart a running delay and push its end back with
    // each request.
    if (! hostSignalDelay.isTimerRunning())
        hostSignalDelay.startTimer (milliseconds);
}

bool MessageThreadLink::isHostSignalDelayRunning() const
{
    return hostSignalDelay.isTimerRunning();
}

void MessageThreadLink::HostSignalDelay::timerCallback()
{
    // Stopped first so the delay fires only once per start.
    stopTimer();
    link.hostSignalDelayEnded();
}

void MessageThreadLink::hostSignalDelayEnded()
{
    const juce::ScopedLock sl (ownerLock);

    if (owner != nullptr)
        owner->hostSignalDelayEnded();
}
