// zeb::Thread: runs one task on a private scheduled task pool of one worker.
#ifndef ZEB_THREAD_H
#define ZEB_THREAD_H

#include "zeb/sync.h"
#include "zeb/task.h"

namespace zeb {

class CPThreadTaskMan;

class Thread {
public:
    // Waits until the task's Start has run and returned; false when never
    // started.
    virtual bool Join() = 0;
    // Runs the task's Start on a new thread; false when already started.
    virtual bool Start() = 0;
    virtual ~Thread() {}

    // A new thread for the task (not owned), not started.
    static Thread* Create(Task& task);
};

class CThread : public Thread {
public:
    explicit CThread(Task& task);
    // Joins a started thread, so the task is never left running on a pool
    // that nobody owns any more.
    ~CThread() override;
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    bool Join() override;
    bool Start() override;

private:
    Mutex* m_mutex;
    CPThreadTaskMan* m_pool;
    Task& m_task;
    int m_id;
};

} // namespace zeb

#endif
