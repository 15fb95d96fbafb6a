// sarn::CPTMutex and sarn::CPTEvent.
#include "sarn/sync.h"

#include "pthread_sync.h"

namespace sarn {

// Wait and TimedWait return WaitFor's result unconverted, so the public and internal codes must
// have equal values.
static_assert(EVENT_SIGNALLED == detail::SYNC_OK && EVENT_TIMEOUT == detail::SYNC_TIMEOUT
              && EVENT_FAILED == detail::SYNC_FAILED);

IMutex* IMutex::Create(bool recursive)
{
    return new CPTMutex(recursive);
}

IMutex* CSyncFactory::CreateMutex(bool recursive)
{
    return new CPTMutex(recursive);
}

void CSyncFactory::DestroyMutex(IMutex* mutex)
{
    delete mutex;
}

CPTMutex::CPTMutex(bool recursive)
    : m_recursive(recursive), m_owner(pthread_t()), m_count(0)
{
    pthread_mutex_init(&m_mutex, nullptr);
}

CPTMutex::~CPTMutex()
{
    pthread_mutex_destroy(&m_mutex);
}

// Recursion is counted in m_count, so the pthread mutex is locked only once. After two recursive
// Locks the first Unlock lowers the count from 2 to 1 and the second releases it.
void CPTMutex::Lock()
{
    detail::OwnedLock(m_mutex, m_recursive, m_owner, m_count);
}

void CPTMutex::Unlock()
{
    detail::OwnedUnlock(m_mutex, m_owner, m_count);
}

IEvent* IEvent::Create()
{
    return new CPTEvent();
}

CPTEvent::CPTEvent() : m_signalled(false)
{
    detail::InitCondPair(&m_mutex, &m_cond);
}

CPTEvent::~CPTEvent()
{
    detail::DestroyCondPair(&m_mutex, &m_cond);
}

// Only reads the flag; Signal is what raises it.
bool CPTEvent::Set()
{
    detail::ScopedLock lock(&m_mutex);
    return m_signalled;
}

void CPTEvent::Reset()
{
    detail::ScopedLock lock(&m_mutex);
    m_signalled = false;
}

void CPTEvent::Signal()
{
    detail::ScopedLock lock(&m_mutex);
    m_signalled = true;
    // Manual reset: every waiter is entitled to see the flag, not just one.
    pthread_cond_broadcast(&m_cond);
}

// Leaves the flag raised, so later waits return at once until Reset.
int CPTEvent::Wait()
{
    detail::ScopedLock lock(&m_mutex);
    return detail::WaitFor(&m_cond, &m_mutex, nullptr, [this] { return m_signalled; });
}

int CPTEvent::TimedWait(unsigned long hundredths)
{
    // Taken before locking, so time spent getting the mutex counts towards the limit. Being
    // absolute, it does not stretch when WaitFor waits again.
    const timespec deadline = detail::MonoDeadline(hundredths);
    detail::ScopedLock lock(&m_mutex);
    return detail::WaitFor(&m_cond, &m_mutex, &deadline, [this] { return m_signalled; });
}

} // namespace sarn
