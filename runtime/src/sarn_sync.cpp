// sarn::CPTMutex and sarn::CPTEvent.
#include "sarn/sync.h"

#include <cerrno>

#include "monoclock.h"

namespace sarn {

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

void CPTMutex::Lock()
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

void CPTMutex::Unlock()
{
    if (!pthread_equal(m_owner.load(std::memory_order_relaxed), pthread_self()) || m_count == 0)
        return;
    if (--m_count == 0) {
        m_owner.store(pthread_t(), std::memory_order_relaxed);
        pthread_mutex_unlock(&m_mutex);
    }
}

IEvent* IEvent::Create()
{
    return new CPTEvent();
}

CPTEvent::CPTEvent() : m_signalled(false)
{
    pthread_mutex_init(&m_mutex, nullptr);
    detail::InitMonoCond(&m_cond);
}

CPTEvent::~CPTEvent()
{
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_mutex);
}

bool CPTEvent::Set()
{
    pthread_mutex_lock(&m_mutex);
    bool s = m_signalled;
    pthread_mutex_unlock(&m_mutex);
    return s;
}

void CPTEvent::Reset()
{
    pthread_mutex_lock(&m_mutex);
    m_signalled = false;
    pthread_mutex_unlock(&m_mutex);
}

void CPTEvent::Signal()
{
    pthread_mutex_lock(&m_mutex);
    m_signalled = true;
    // Manual reset: every waiter is entitled to see the flag, not just one.
    pthread_cond_broadcast(&m_cond);
    pthread_mutex_unlock(&m_mutex);
}

int CPTEvent::Wait()
{
    int result = EVENT_SIGNALLED;
    pthread_mutex_lock(&m_mutex);
    while (!m_signalled) {
        int rc = pthread_cond_wait(&m_cond, &m_mutex);
        if (rc != 0) {
            result = rc == ETIMEDOUT ? EVENT_TIMEOUT : EVENT_FAILED;
            break;
        }
    }
    pthread_mutex_unlock(&m_mutex);
    return result;
}

int CPTEvent::TimedWait(unsigned long hundredths)
{
    const timespec deadline = detail::MonoDeadline(hundredths);
    int result = EVENT_SIGNALLED;
    pthread_mutex_lock(&m_mutex);
    while (!m_signalled) {
        int rc = pthread_cond_timedwait(&m_cond, &m_mutex, &deadline);
        if (rc == ETIMEDOUT) {
            if (m_signalled)
                break;
            if (detail::MonoReached(deadline)) {
                result = EVENT_TIMEOUT;
                break;
            }
        } else if (rc != 0) {
            result = EVENT_FAILED;
            break;
        }
    }
    pthread_mutex_unlock(&m_mutex);
    return result;
}

} // namespace sarn
