// zeb synchronisation objects: mutexes, counting semaphores, events of three
// kinds and a listener that waits for any of several events. Every wait
// takes its time-out in hundredths of a second and answers 0 success,
// 1 timed out, 2 failed otherwise. Factories return objects that the caller
// owns and deletes through the interface.
#ifndef ZEB_SYNC_H
#define ZEB_SYNC_H

#include <atomic>
#include <deque>
#include <pthread.h>

namespace zeb {

enum { WAIT_OK = 0, WAIT_TIMEOUT = 1, WAIT_FAILED = 2 };

class Mutex {
public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual ~Mutex() {}

    static Mutex* Create(bool recursive);
};

class CPThreadMutex : public Mutex {
public:
    explicit CPThreadMutex(bool recursive);
    ~CPThreadMutex() override;
    CPThreadMutex(const CPThreadMutex&) = delete;
    CPThreadMutex& operator=(const CPThreadMutex&) = delete;

    // Re-entrant for the owner when recursive; an Unlock from a thread that
    // does not own the mutex is ignored.
    void Lock() override;
    void Unlock() override;

private:
    pthread_mutex_t m_mutex;
    const bool m_recursive;
    std::atomic<pthread_t> m_owner;
    unsigned m_count;
};

class Semaphore {
public:
    // The number of threads waiting now (not the semaphore's count).
    virtual unsigned Count() const = 0;
    virtual int Wait() = 0;
    virtual int TimedWait(unsigned hundredths) = 0;
    virtual void Signal() = 0;
    virtual ~Semaphore() {}

    static Semaphore* Create();
};

class CPThreadSemaphore : public Semaphore {
public:
    CPThreadSemaphore();
    ~CPThreadSemaphore() override;
    CPThreadSemaphore(const CPThreadSemaphore&) = delete;
    CPThreadSemaphore& operator=(const CPThreadSemaphore&) = delete;

    unsigned Count() const override;
    int Wait() override;
    int TimedWait(unsigned hundredths) override;
    void Signal() override;
    // Sets the count to 65535 and wakes every waiter: releases a pool's
    // workers at shutdown.
    void Finish();

private:
    pthread_cond_t m_cond;
    mutable pthread_mutex_t m_mutex;
    unsigned m_count;
    unsigned m_waiters;
};

class EventListener;

class Event {
public:
    enum EEventType {
        Pulse = 0,         // every wait waits for the next Signal
        ManualReset = 1,   // waits pass while signalled, until Reset
        AutoReset = 2,     // one Signal lets one wait through
    };

    virtual void Reset() = 0;
    virtual int Wait() = 0;
    virtual int TimedWait(unsigned hundredths) = 0;
    // With a listener attached the listener is told instead of the event's
    // own waiters being woken.
    virtual void Signal() = 0;
    virtual bool SetListener(EventListener* listener, unsigned index) = 0;
    virtual ~Event() {}

    static Event* Create(EEventType type);
};

class CPThreadEvent : public Event {
public:
    explicit CPThreadEvent(EEventType type);
    ~CPThreadEvent() override;
    CPThreadEvent(const CPThreadEvent&) = delete;
    CPThreadEvent& operator=(const CPThreadEvent&) = delete;

    void Reset() override;
    int Wait() override;
    int TimedWait(unsigned hundredths) override;
    void Signal() override;
    bool SetListener(EventListener* listener, unsigned index) override;

    // Signals and wakes every waiter; the listener is not told.
    void Broadcast();
    // Whether the flag is set; changes nothing.
    bool Set() const;

private:
    int WaitUntil(const timespec* deadline);

    pthread_cond_t m_cond;
    mutable pthread_mutex_t m_mutex;
    const EEventType m_type;
    bool m_signalled;
    EventListener* m_listener;
    unsigned m_index;
    // Pulse bookkeeping: a Signal releases one thread that was already
    // waiting, never one that arrives later.
    unsigned m_waiters;
    unsigned m_releases;
    unsigned m_generation;
};

class EventListener {
public:
    // Attaches the event; its index (1, 2, ...), or 0 when it refused.
    virtual unsigned AddEvent(Event* event) = 0;
    // Waits up to h hundredths for a signalled index. An index that is
    // pending is delivered (oldest first) with answer 0; otherwise index is
    // left unchanged and the answer is 1 (time-out) or 2.
    virtual int WaitForMultipleEvents(unsigned& index, unsigned hundredths) = 0;
    virtual void Signal(unsigned index) = 0;
    virtual ~EventListener() {}

    static EventListener* Create();
};

class PThreadListener : public EventListener {
public:
    PThreadListener();
    ~PThreadListener() override;
    PThreadListener(const PThreadListener&) = delete;
    PThreadListener& operator=(const PThreadListener&) = delete;

    unsigned AddEvent(Event* event) override;
    int WaitForMultipleEvents(unsigned& index, unsigned hundredths) override;
    void Signal(unsigned index) override;

private:
    pthread_mutex_t m_mutex;
    pthread_cond_t m_cond;
    unsigned m_next;
    bool m_pending;
    std::deque<unsigned> m_signalled;
};

// Process-wide sleep: Init makes the never-signalled event that Sleep waits
// on, Shutdown deletes it. Sleep answers 1 after h hundredths of a second.
void Init();
int Sleep(unsigned hundredths);
void Shutdown();

} // namespace zeb

#endif
