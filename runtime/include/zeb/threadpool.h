// zeb::ThreadPool: tasks submitted with a delay and an optional repeat
// interval (hundredths of a second) run on a fixed set of worker threads
// when they fall due; the owner stops, detaches or waits for them by id.
#ifndef ZEB_THREADPOOL_H
#define ZEB_THREADPOOL_H

#include <list>
#include <map>
#include <pthread.h>
#include <set>
#include <string>
#include <vector>

#include "zeb/sync.h"
#include "zeb/task.h"

namespace zeb {

class ThreadPool {
public:
    // Task ids: 0 none; 1 any task (Join); 2 all tasks (Join, Detach); ids
    // handed out start at 3 and are unique across all pools of the process.
    enum { TASK_NONE = 0, TASK_ANY = 1, TASK_ALL = 2 };

    // Never fails. interval 0 means one run; delay is from now.
    virtual int Submit(Task& task, unsigned interval, unsigned delay) = 0;
    // The task is deleted when it ends; a finished task is deleted at once
    // (answer false). Ends repetition.
    virtual bool Detach(int id) = 0;
    // Waits up to timeout hundredths for the task to finish; always ends its
    // repetition. 1 when it had finished before the call, the id when it
    // finished during the wait, 0 on time-out or for an unknown id, 2 for
    // id 2 once every task has ended. With stop set, a one-run task still
    // waiting for its due tick is taken out of the queue and never runs.
    virtual int Join(int id, unsigned timeout, bool stop) = 0;
    // Grows the worker set to n threads (it never shrinks).
    virtual bool SetThreadLimit(unsigned n) = 0;
    // The number of worker threads actually running.
    virtual unsigned ThreadLimit() const = 0;
    // Destruction stops the workers after their current task; queued tasks
    // never run, and no task is deleted.
    virtual ~ThreadPool() {}

    static ThreadPool* Create(const std::string& name);
};

class CPThread;
class CPThreadScheduler;
class CPThreadTaskMan;

struct CPThreadTaskInfo {
    int id = 0;
    CPThread* worker = nullptr;
    Task* task = nullptr;
    bool detached = false;
    unsigned due = 0;
    unsigned interval = 0;
};

class CPThreadTaskList {
public:
    virtual ~CPThreadTaskList() {}

    CPThreadTaskInfo* Find(int id);
    std::map<int, CPThreadTaskInfo> items;
};

// Hands out unique handles, skipping a reserved set.
template <typename T> class THandlePool {
public:
    explicit THandlePool(const std::set<T>& reserved);
    virtual ~THandlePool();
    THandlePool(const THandlePool&) = delete;
    THandlePool& operator=(const THandlePool&) = delete;

    T Get();
    void Release(T handle);
    bool InUse(T handle);

protected:
    virtual T Next(T current) const { return current + 1; }

    T m_counter;
    std::set<T> m_reserved;
    std::set<T> m_inUse;
    Mutex* m_mutex;
};

class CIntHandlePool : public THandlePool<int> {
public:
    explicit CIntHandlePool(const std::set<int>& reserved) : THandlePool<int>(reserved) {}

protected:
    // Positive ids only: after the largest int the counter starts again.
    int Next(int current) const override;
};

// The process-wide pool of task ids: {0, 1, 2} reserved; never destroyed.
class CPThreadTaskHandlePool : public CIntHandlePool {
public:
    static CPThreadTaskHandlePool& Instance();

private:
    CPThreadTaskHandlePool();
};

// One worker thread.
class CPThread {
public:
    explicit CPThread(CPThreadScheduler& scheduler);
    ~CPThread();
    CPThread(const CPThread&) = delete;
    CPThread& operator=(const CPThread&) = delete;

    bool Start();
    bool Join();
    bool Cancel();

private:
    static void* Main(void* self);
    void Loop();

    CPThreadScheduler& m_scheduler;
    CPThreadTaskInfo* m_current;
    Mutex* m_mutex;
    pthread_t m_thread;
    bool m_started;
};

class CPThreadPool {
public:
    explicit CPThreadPool(CPThreadScheduler& scheduler) : m_scheduler(scheduler) {}
    // Waits for every worker to end (each finishes its current task first).
    ~CPThreadPool();
    CPThreadPool(const CPThreadPool&) = delete;
    CPThreadPool& operator=(const CPThreadPool&) = delete;

    // Starts workers up to n; stops at the first that cannot be created.
    void Grow(unsigned n);
    unsigned Count() const { return static_cast<unsigned>(m_threads.size()); }

private:
    CPThreadScheduler& m_scheduler;
    std::vector<CPThread*> m_threads;
};

// The run queue ordered by due tick, under the owning pool's lock.
class CPThreadScheduler {
public:
    CPThreadScheduler(CPThreadTaskMan& owner, Mutex& lock);
    CPThreadScheduler(const CPThreadScheduler&) = delete;
    CPThreadScheduler& operator=(const CPThreadScheduler&) = delete;

    void Schedule(CPThreadTaskInfo* record);
    // The next due record for a worker, or null when the worker is to end.
    CPThreadTaskInfo* FetchTask(CPThread* worker);
    void ReturnTask(CPThreadTaskInfo* record);
    // Takes a queued repeating record (or, with removeQueued, any queued
    // record) out of the queue as finished and answers true; a running
    // record runs once more and finishes.
    bool Deschedule(CPThreadTaskInfo* record, bool removeQueued);
    void SignalAll();
    void Shutdown();

private:
    CPThreadTaskMan& m_owner;
    std::list<CPThreadTaskInfo*> m_queue;
    std::map<int, CPThreadTaskInfo*> m_runningMap;
    Mutex& m_lock;
    CPThreadSemaphore m_work;
    bool m_running;
};

class CPThreadTaskMan : public ThreadPool {
public:
    // lock, when given, must be recursive and is not owned.
    CPThreadTaskMan(const std::string& name, Mutex* lock);
    ~CPThreadTaskMan() override;
    CPThreadTaskMan(const CPThreadTaskMan&) = delete;
    CPThreadTaskMan& operator=(const CPThreadTaskMan&) = delete;

    int Submit(Task& task, unsigned interval, unsigned delay) override;
    bool Detach(int id) override;
    int Join(int id, unsigned timeout, bool stop) override;
    bool SetThreadLimit(unsigned n) override;
    unsigned ThreadLimit() const override;

    Task* GetTask(int id);
    const std::string& Name() const { return m_name; }

    // Called by the scheduler, under the lock, when a record is finished.
    void ReturnTask(CPThreadTaskInfo* record);
    // Ends repetition of one task, or of all (id 2, then waits until none is
    // active); removeQueued also takes waiting one-run tasks out.
    void Stop(int id, bool stop, bool removeQueued = false);
    int JoinAny(unsigned timeout);
    bool JoinAll();

private:
    int TakeDone(int id);

    std::string m_name;
    CPThreadTaskList m_active;
    CPThreadTaskList m_done;
    Mutex* m_lock;
    bool m_ownsLock;
    CPThreadSemaphore m_doneSem;
    CPThreadPool* m_workers;
    unsigned m_threadLimit;
    CPThreadScheduler* m_scheduler;
};

} // namespace zeb

#endif
