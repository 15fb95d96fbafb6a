// zeb mutexes, semaphores, events, listeners and the process-wide sleep.
//
// Every wait loops on its own predicate until it holds or the deadline has
// passed: a spurious wake-up never reports success, and a time-out is
// reported only once the monotonic deadline has really been reached.
#include "zeb/sync.h"

#include <cerrno>

#include "monoclock.h"

namespace zeb {

using sarn::detail::InitMonoCond;
using sarn::detail::MonoDeadline;
using sarn::detail::MonoReached;

namespace {

// One condition wait, untimed when deadline is null.
int CondWait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* deadline)
{
    return deadline ? pthread_cond_timedwait(cond, mutex, deadline) : pthread_cond_wait(cond, mutex);
}

// Maps a failed wait to a result: 1 when the deadline has passed, 2 for a
// real failure, -1 for an early time-out report (wait again).
int FailedWait(int rc, const timespec* deadline)
{
    if (rc == ETIMEDOUT && deadline)
        return MonoReached(*deadline) ? WAIT_TIMEOUT : -1;
    return WAIT_FAILED;
}

} // namespace

// ---- Mutex ----

Mutex* Mutex::Create(bool recursive)
{
    return new CPThreadMutex(recursive);
}

CPThreadMutex::CPThreadMutex(bool recursive) : m_recursive(recursive), m_owner(pthread_t()), m_count(0)
{
    pthread_mutex_init(&m_mutex, nullptr);
}

CPThreadMutex::~CPThreadMutex()
{
    pthread_mutex_destroy(&m_mutex);
}

void CPThreadMutex::Lock()
{
    const pthread_t self = pthread_self();
    if (m_recursive && pthread_equal(m_owner.load(std::memory_order_relaxed), self)) {
        ++m_count;
        return;
    }
    if (pthread_mutex_lock(&m_mutex) != 0)
        return;
    m_owner.store(self, std::memory_order_relaxed);
    m_count = 1;
}

void CPThreadMutex::Unlock()
{
    if (!pthread_equal(m_owner.load(std::memory_order_relaxed), pthread_self()) || m_count == 0)
        return;
    if (--m_count == 0) {
        m_owner.store(pthread_t(), std::memory_order_relaxed);
        pthread_mutex_unlock(&m_mutex);
    }
}

// ---- Semaphore ----

Semaphore* Semaphore::Create()
{
    return new CPThreadSemaphore();
}

CPThreadSemaphore::CPThreadSemaphore() : m_count(0), m_waiters(0)
{
    pthread_mutex_init(&m_mutex, nullptr);
    InitMonoCond(&m_cond);
}

CPThreadSemaphore::~CPThreadSemaphore()
{
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_mutex);
}

unsigned CPThreadSemaphore::Count() const
{
    pthread_mutex_lock(&m_mutex);
    unsigned n = m_waiters;
    pthread_mutex_unlock(&m_mutex);
    return n;
}

void CPThreadSemaphore::Signal()
{
    pthread_mutex_lock(&m_mutex);
    ++m_count;
    pthread_cond_signal(&m_cond);
    pthread_mutex_unlock(&m_mutex);
}

void CPThreadSemaphore::Finish()
{
    pthread_mutex_lock(&m_mutex);
    m_count = 65535;
    pthread_cond_broadcast(&m_cond);
    pthread_mutex_unlock(&m_mutex);
}

int CPThreadSemaphore::Wait()
{
    int result = WAIT_OK;
    pthread_mutex_lock(&m_mutex);
    ++m_waiters;
    while (m_count == 0) {
        int rc = pthread_cond_wait(&m_cond, &m_mutex);
        if (rc != 0 && m_count == 0) {
            result = rc == ETIMEDOUT ? WAIT_TIMEOUT : WAIT_FAILED;
            break;
        }
    }
    if (result == WAIT_OK)
        --m_count;
    --m_waiters;
    pthread_mutex_unlock(&m_mutex);
    return result;
}

int CPThreadSemaphore::TimedWait(unsigned hundredths)
{
    const timespec deadline = MonoDeadline(hundredths);
    int result = WAIT_OK;
    pthread_mutex_lock(&m_mutex);
    ++m_waiters;
    while (m_count == 0) {
        int rc = pthread_cond_timedwait(&m_cond, &m_mutex, &deadline);
        if (rc != 0 && m_count == 0) {
            int r = FailedWait(rc, &deadline);
            if (r >= 0) {
                result = r;
                break;
            }
        }
    }
    if (result == WAIT_OK)
        --m_count;
    --m_waiters;
    pthread_mutex_unlock(&m_mutex);
    return result;
}

// ---- Event ----

Event* Event::Create(EEventType type)
{
    return new CPThreadEvent(type);
}

CPThreadEvent::CPThreadEvent(EEventType type)
    : m_type(type), m_signalled(false), m_listener(nullptr), m_index(0), m_waiters(0),
      m_releases(0), m_generation(0)
{
    pthread_mutex_init(&m_mutex, nullptr);
    InitMonoCond(&m_cond);
}

CPThreadEvent::~CPThreadEvent()
{
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_mutex);
}

void CPThreadEvent::Reset()
{
    pthread_mutex_lock(&m_mutex);
    m_signalled = false;
    pthread_mutex_unlock(&m_mutex);
}

bool CPThreadEvent::Set() const
{
    pthread_mutex_lock(&m_mutex);
    bool s = m_signalled;
    pthread_mutex_unlock(&m_mutex);
    return s;
}

bool CPThreadEvent::SetListener(EventListener* listener, unsigned index)
{
    pthread_mutex_lock(&m_mutex);
    m_listener = listener;
    m_index = index;
    pthread_mutex_unlock(&m_mutex);
    return true;
}

void CPThreadEvent::Signal()
{
    pthread_mutex_lock(&m_mutex);
    m_signalled = true;
    EventListener* listener = m_listener;
    const unsigned index = m_index;
    if (!listener) {
        switch (m_type) {
        case Pulse:
            if (m_waiters > m_releases) {
                ++m_releases;
                ++m_generation;
            }
            pthread_cond_broadcast(&m_cond);
            break;
        case ManualReset:
            pthread_cond_broadcast(&m_cond);
            break;
        case AutoReset:
            pthread_cond_signal(&m_cond);
            break;
        }
    }
    pthread_mutex_unlock(&m_mutex);
    // Told outside the event's mutex: the listener takes its own mutex
    // before this one in AddEvent.
    if (listener)
        listener->Signal(index);
}

void CPThreadEvent::Broadcast()
{
    pthread_mutex_lock(&m_mutex);
    m_signalled = true;
    if (m_type == Pulse) {
        m_releases = m_waiters;
        ++m_generation;
    }
    pthread_cond_broadcast(&m_cond);
    pthread_mutex_unlock(&m_mutex);
}

int CPThreadEvent::Wait()
{
    return WaitUntil(nullptr);
}

int CPThreadEvent::TimedWait(unsigned hundredths)
{
    const timespec deadline = MonoDeadline(hundredths);
    return WaitUntil(&deadline);
}

int CPThreadEvent::WaitUntil(const timespec* deadline)
{
    int result = WAIT_OK;
    pthread_mutex_lock(&m_mutex);
    if (m_type == Pulse) {
        const unsigned generation = m_generation;
        auto released = [&] { return m_releases > 0 && m_generation != generation; };
        ++m_waiters;
        while (!released()) {
            int rc = CondWait(&m_cond, &m_mutex, deadline);
            if (rc != 0 && !released()) {
                int r = FailedWait(rc, deadline);
                if (r >= 0) {
                    result = r;
                    break;
                }
            }
        }
        if (result == WAIT_OK)
            --m_releases;
        --m_waiters;
        // Releases meant for waiters that have given up lapse.
        if (m_releases > m_waiters)
            m_releases = m_waiters;
    } else {
        while (!m_signalled) {
            int rc = CondWait(&m_cond, &m_mutex, deadline);
            if (rc != 0 && !m_signalled) {
                int r = FailedWait(rc, deadline);
                if (r >= 0) {
                    result = r;
                    break;
                }
            }
        }
        if (m_type == AutoReset)
            m_signalled = false;
    }
    pthread_mutex_unlock(&m_mutex);
    return result;
}

// ---- Listener ----

EventListener* EventListener::Create()
{
    return new PThreadListener();
}

PThreadListener::PThreadListener() : m_next(1), m_pending(false)
{
    pthread_mutex_init(&m_mutex, nullptr);
    InitMonoCond(&m_cond);
}

PThreadListener::~PThreadListener()
{
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_mutex);
}

unsigned PThreadListener::AddEvent(Event* event)
{
    if (!event)
        return 0;
    pthread_mutex_lock(&m_mutex);
    unsigned index = 0;
    if (event->SetListener(this, m_next))
        index = m_next++;
    pthread_mutex_unlock(&m_mutex);
    return index;
}

void PThreadListener::Signal(unsigned index)
{
    pthread_mutex_lock(&m_mutex);
    m_signalled.push_back(index);
    m_pending = true;
    pthread_cond_signal(&m_cond);
    pthread_mutex_unlock(&m_mutex);
}

int PThreadListener::WaitForMultipleEvents(unsigned& index, unsigned hundredths)
{
    const timespec deadline = MonoDeadline(hundredths);
    int result = WAIT_OK;
    pthread_mutex_lock(&m_mutex);
    while (m_signalled.empty()) {
        int rc = pthread_cond_timedwait(&m_cond, &m_mutex, &deadline);
        if (rc != 0 && m_signalled.empty()) {
            int r = FailedWait(rc, &deadline);
            if (r >= 0) {
                result = r;
                break;
            }
        }
    }
    if (!m_signalled.empty()) {
        index = m_signalled.front();
        m_signalled.pop_front();
        m_pending = !m_signalled.empty();
        result = WAIT_OK;
    }
    pthread_mutex_unlock(&m_mutex);
    return result;
}

// ---- Process-wide sleep ----

namespace {
std::atomic<Event*> g_sleepEvent{nullptr};
} // namespace

void Init()
{
    Event* expected = nullptr;
    Event* ev = Event::Create(Event::ManualReset);
    if (!g_sleepEvent.compare_exchange_strong(expected, ev))
        delete ev;
}

int Sleep(unsigned hundredths)
{
    if (Event* ev = g_sleepEvent.load())
        return ev->TimedWait(hundredths);
    // Outside Init/Shutdown: sleep all the same rather than return at once.
    const timespec deadline = MonoDeadline(hundredths);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    return WAIT_TIMEOUT;
}

void Shutdown()
{
    delete g_sleepEvent.exchange(nullptr);
}

} // namespace zeb
