// sarn::IMutex and sarn::IEvent: the sarn layer's mutex (optionally
// re-entrant for its owner) and manual-reset event with waits bounded in
// hundredths of a second.
#ifndef SARN_SYNC_H
#define SARN_SYNC_H

#include <atomic>
#include <pthread.h>

namespace sarn {

class IMutex {
public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual ~IMutex() {}

    // A new CPTMutex; the caller owns it.
    static IMutex* Create(bool recursive);
};

class CPTMutex : public IMutex {
public:
    explicit CPTMutex(bool recursive);
    ~CPTMutex() override;
    CPTMutex(const CPTMutex&) = delete;
    CPTMutex& operator=(const CPTMutex&) = delete;

    // With the recursive flag, the owning thread may lock again; it is
    // released for others after as many Unlocks. A non-recursive mutex
    // locked twice by one thread waits for itself.
    void Lock() override;
    // Only the owning thread's Unlock counts; from any other thread it is
    // ignored, so a stray Unlock can never release somebody else's hold.
    void Unlock() override;

private:
    pthread_mutex_t m_mutex;
    const bool m_recursive;
    // Written only by the owning thread; a thread that reads itself here
    // knows it holds the lock.
    std::atomic<pthread_t> m_owner;
    unsigned m_count;
};

// Results of IEvent::Wait and TimedWait.
enum { EVENT_SIGNALLED = 0, EVENT_TIMEOUT = 1, EVENT_FAILED = 2 };

class IEvent {
public:
    // Reports whether the event is signalled; changes nothing.
    virtual bool Set() = 0;
    virtual void Reset() = 0;
    // 0 once the event is signalled, 2 when the wait failed.
    virtual int Wait() = 0;
    // 0 signalled, 1 the time (hundredths of a second) passed, 2 failure.
    virtual int TimedWait(unsigned long hundredths) = 0;
    // Signals the event and wakes every waiting thread; it stays signalled
    // until Reset.
    virtual void Signal() = 0;
    virtual ~IEvent() {}

    // A new CPTEvent, not signalled; the caller owns it.
    static IEvent* Create();
};

class CPTEvent : public IEvent {
public:
    CPTEvent();
    ~CPTEvent() override;
    CPTEvent(const CPTEvent&) = delete;
    CPTEvent& operator=(const CPTEvent&) = delete;

    bool Set() override;
    void Reset() override;
    int Wait() override;
    int TimedWait(unsigned long hundredths) override;
    void Signal() override;

private:
    pthread_cond_t m_cond;
    pthread_mutex_t m_mutex;
    bool m_signalled;
};

class CSyncFactory {
public:
    static IMutex* CreateMutex(bool recursive);
    static void DestroyMutex(IMutex* mutex);   // null is ignored
};

} // namespace sarn

#endif
