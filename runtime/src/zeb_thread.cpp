// zeb::CThread: one task on a private one-worker task pool.
#include "zeb/thread.h"

#include "zeb/threadpool.h"

namespace zeb {

Thread* Thread::Create(Task& task)
{
    return new CThread(task);
}

CThread::CThread(Task& task) : m_mutex(Mutex::Create(true)), m_pool(nullptr), m_task(task), m_id(0)
{
}

CThread::~CThread()
{
    Join();
    delete m_mutex;
}

bool CThread::Start()
{
    m_mutex->Lock();
    bool started = false;
    if (m_id == 0) {
        m_pool = new CPThreadTaskMan("_NONAME_", nullptr);
        m_pool->SetThreadLimit(1);
        m_id = m_pool->Submit(m_task, 0, 0);
        started = true;
    }
    m_mutex->Unlock();
    return started;
}

bool CThread::Join()
{
    m_mutex->Lock();
    bool joined = false;
    if (m_id != 0) {
        // Started means the task runs: wait for it to have run rather than
        // drop it from the queue when Join follows Start closely.
        if (m_pool->ThreadLimit() > 0) {
            while (m_pool->Join(m_id, 100, false) == 0 && m_pool->GetTask(m_id)) {
            }
        }
        delete m_pool;
        m_pool = nullptr;
        m_id = 0;
        joined = true;
    }
    m_mutex->Unlock();
    return joined;
}

} // namespace zeb
