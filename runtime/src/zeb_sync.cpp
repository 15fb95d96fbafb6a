// zeb mutexes, semaphores, events, listeners and the process-wide sleep.
//
// Every wait loops on its own predicate until it holds or the deadline has
// passed: a spurious wake-up never reports success, and a time-out is
// reported only once the monotonic deadline has really been reached.
#include "zeb/sync.h"

#include <cerrno>

#include "pthread_sync.h"

namespace zeb {

using sarn::detail::DestroyCondPair;
using sarn::detail::InitCondPair;
using sarn::detail::MonoDeadline;
using sarn::detail::ScopedLock;
using sarn::detail::WaitFor;

// The waits below return WaitFor's SYNC_ results unconverted as WAIT_ codes, so the two sets must
// stay equal; changing one alone stops the build here.
static_assert(WAIT_OK == sarn::detail::SYNC_OK && WAIT_TIMEOUT == sarn::detail::SYNC_TIMEOUT
              && WAIT_FAILED == sarn::detail::SYNC_FAILED);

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
    sarn::detail::OwnedLock(m_mutex, m_recursive, m_owner, m_count);
}

void CPThreadMutex::Unlock()
{
    sarn::detail::OwnedUnlock(m_mutex, m_owner, m_count);
}

// ---- Semaphore ----

Semaphore* Semaphore::Create()
{
    return new CPThreadSemaphore();
}

CPThreadSemaphore::CPThreadSemaphore() : m_count(0), m_waiters(0)
{
    InitCondPair(&m_mutex, &m_cond);
}

CPThreadSemaphore::~CPThreadSemaphore()
{
    DestroyCondPair(&m_mutex, &m_cond);
}

// Returns how many threads are inside Wait or TimedWait, not how many units m_count still holds.
unsigned CPThreadSemaphore::Count() const
{
    ScopedLock lock(&m_mutex);
    return m_waiters;
}

void CPThreadSemaphore::Signal()
{
    ScopedLock lock(&m_mutex);
    ++m_count;
    pthread_cond_signal(&m_cond);
}

void CPThreadSemaphore::Finish()
{
    ScopedLock lock(&m_mutex);
    // The count is overwritten, not added to, so units left from earlier signals are absorbed.
    // With three threads blocked, all three return and 65532 units remain for later waits.
    m_count = 65535;
    pthread_cond_broadcast(&m_cond);
}

int CPThreadSemaphore::Wait()
{
    ScopedLock lock(&m_mutex);
    ++m_waiters;
    const int result = WaitFor(&m_cond, &m_mutex, nullptr, [this] { return m_count != 0; });
    // The unit is taken under the same lock as the test. If two threads wake for a count of 1, the
    // first leaves 0 and the second goes on waiting.
    if (result == WAIT_OK)
        --m_count;
    --m_waiters;
    return result;
}

int CPThreadSemaphore::TimedWait(unsigned hundredths)
{
    // The deadline is fixed before the mutex is taken, so time spent blocked on the lock counts
    // towards the time-out.
    const timespec deadline = MonoDeadline(hundredths);
    ScopedLock lock(&m_mutex);
    ++m_waiters;
    const int result = WaitFor(&m_cond, &m_mutex, &deadline, [this] { return m_count != 0; });
    if (result == WAIT_OK)
        --m_count;
    --m_waiters;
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
    InitCondPair(&m_mutex, &m_cond);
}

CPThreadEvent::~CPThreadEvent()
{
    DestroyCondPair(&m_mutex, &m_cond);
}

void CPThreadEvent::Reset()
{
    ScopedLock lock(&m_mutex);
    m_signalled = false;
}

bool CPThreadEvent::Set() const
{
    ScopedLock lock(&m_mutex);
    return m_signalled;
}

// Keeps one listener at a time; null hands signals back to the event's own waiters. Signal calls
// the listener after releasing the mutex, so a listener must outlive any Signal already running,
// even once it has been replaced.
bool CPThreadEvent::SetListener(EventListener* listener, unsigned index)
{
    ScopedLock lock(&m_mutex);
    m_listener = listener;
    m_index = index;
    return true;
}

void CPThreadEvent::Signal()
{
    EventListener* listener;
    unsigned index;
    {
        ScopedLock lock(&m_mutex);
        m_signalled = true;
        listener = m_listener;
        index = m_index;
        if (!listener) {
            switch (m_type) {
            case Pulse:
                // A pulse is not stored: with two waiters, two signals raise m_releases to 2 and a
                // third changes nothing. With no waiter, the pulse is lost.
                if (m_waiters > m_releases) {
                    ++m_releases;
                    ++m_generation;
                }
                // Everyone is woken because a thread that began waiting after this release fails
                // its generation test; a single wake-up could go to that thread and leave the
                // intended one asleep.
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
    }
    // Told outside the event's mutex: the listener takes its own mutex
    // before this one in AddEvent.
    if (listener)
        listener->Signal(index);
}

// Wakes the event's own waiters and bypasses the listener. Three Pulse waiters get three releases;
// on an AutoReset event the first waiter to run clears the flag and the others keep waiting.
void CPThreadEvent::Broadcast()
{
    ScopedLock lock(&m_mutex);
    m_signalled = true;
    if (m_type == Pulse) {
        m_releases = m_waiters;
        ++m_generation;
    }
    pthread_cond_broadcast(&m_cond);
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
    ScopedLock lock(&m_mutex);
    if (m_type != Pulse) {
        const int result = WaitFor(&m_cond, &m_mutex, deadline, [this] { return m_signalled; });
        // ManualReset leaves the flag set until Reset, so later waits return at once. AutoReset
        // consumes it before the lock is dropped.
        if (m_type == AutoReset)
            m_signalled = false;
        return result;
    }
    // A release made before this thread arrived must not free it. Entering at generation 4 with a
    // release still untaken, it waits until a later signal makes the generation 5.
    const unsigned generation = m_generation;
    ++m_waiters;
    const int result = WaitFor(&m_cond, &m_mutex, deadline,
                               [&] { return m_releases > 0 && m_generation != generation; });
    if (result == WAIT_OK)
        --m_releases;
    --m_waiters;
    // Releases meant for waiters that have given up lapse.
    if (m_releases > m_waiters)
        m_releases = m_waiters;
    return result;
}

// ---- Listener ----

EventListener* EventListener::Create()
{
    return new PThreadListener();
}

PThreadListener::PThreadListener() : m_next(1), m_pending(false)
{
    InitCondPair(&m_mutex, &m_cond);
}

PThreadListener::~PThreadListener()
{
    DestroyCondPair(&m_mutex, &m_cond);
}

unsigned PThreadListener::AddEvent(Event* event)
{
    if (!event)
        return 0;
    ScopedLock lock(&m_mutex);
    // The number is advanced only on success, so a refused event uses none up. Numbering starts at
    // 1, which keeps 0 free to mean failure.
    if (!event->SetListener(this, m_next))
        return 0;
    return m_next++;
}

void PThreadListener::Signal(unsigned index)
{
    ScopedLock lock(&m_mutex);
    // Repeated signals are queued separately: index 2 signalled twice is delivered by two waits,
    // in order of arrival.
    m_signalled.push_back(index);
    m_pending = true;
    pthread_cond_signal(&m_cond);
}

int PThreadListener::WaitForMultipleEvents(unsigned& index, unsigned hundredths)
{
    const timespec deadline = MonoDeadline(hundredths);
    ScopedLock lock(&m_mutex);
    const int result = WaitFor(&m_cond, &m_mutex, &deadline, [this] { return !m_signalled.empty(); });
    // The queue decides, not the wait's result. When it is empty, the caller's index is left
    // untouched.
    if (m_signalled.empty())
        return result;
    index = m_signalled.front();
    m_signalled.pop_front();
    m_pending = !m_signalled.empty();
    return WAIT_OK;
}

// ---- Process-wide sleep ----

namespace {
std::atomic<Event*> g_sleepEvent{nullptr};
} // namespace

void Init()
{
    Event* expected = nullptr;
    Event* ev = Event::Create(Event::ManualReset);
    // Only the first Init installs its event; a repeated or concurrent call loses the exchange and
    // deletes its own.
    if (!g_sleepEvent.compare_exchange_strong(expected, ev))
        delete ev;
}

int Sleep(unsigned hundredths)
{
    // Nothing signals this event, so the wait normally runs to its deadline and gives
    // WAIT_TIMEOUT, as the fallback below does.
    if (Event* ev = g_sleepEvent.load())
        return ev->TimedWait(hundredths);
    // Outside Init/Shutdown: sleep all the same rather than return at once.
    const timespec deadline = MonoDeadline(hundredths);
    // The deadline is absolute, so resuming after a signal handler does not lengthen the sleep.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    return WAIT_TIMEOUT;
}

void Shutdown()
{
    // The exchange makes a second Shutdown delete null, which does nothing. No thread may still be
    // in Sleep, since it would be waiting on the deleted event.
    delete g_sleepEvent.exchange(nullptr);
}

} // namespace zeb
