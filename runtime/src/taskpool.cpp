// zeb::CPThreadTaskMan: the scheduled task pool (run queue by due tick,
// worker threads, active and done lists, process-wide task ids).
#include "zeb/threadpool.h"

#include <climits>

#include "zeb/time.h"

namespace zeb {

namespace {

class Hold {
public:
    explicit Hold(Mutex& m) : m_m(m) { m_m.Lock(); }
    ~Hold() { m_m.Unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    Mutex& m_m;
};

} // namespace

// ---- Handle pools ----

template <typename T>
THandlePool<T>::THandlePool(const std::set<T>& reserved)
    : m_counter(T()), m_reserved(reserved), m_mutex(Mutex::Create(true))
{
}

template <typename T> THandlePool<T>::~THandlePool()
{
    delete m_mutex;
}

// Counts on from the last handle issued and steps over the reserved ones. With 0, 1 and 2
// reserved, the first handle is 3.
template <typename T> T THandlePool<T>::Get()
{
    Hold h(*m_mutex);
    do {
        m_counter = Next(m_counter);
    } while (m_reserved.count(m_counter));
    m_inUse.insert(m_counter);
    return m_counter;
}

template <typename T> void THandlePool<T>::Release(T handle)
{
    Hold h(*m_mutex);
    m_inUse.erase(handle);
}

template <typename T> bool THandlePool<T>::InUse(T handle)
{
    Hold h(*m_mutex);
    return m_inUse.count(handle) != 0;
}

template class THandlePool<int>;

int CIntHandlePool::Next(int current) const
{
    // Wraps by hand because overflowing a signed int is undefined; Get then steps over the
    // reserved low values again.
    return current == INT_MAX ? 0 : current + 1;
}

// 0 must stay reserved: TakeDone and the joins return it to say that no task was collected.
CPThreadTaskHandlePool::CPThreadTaskHandlePool() : CIntHandlePool({0, 1, 2})
{
}

CPThreadTaskHandlePool& CPThreadTaskHandlePool::Instance()
{
    // Made once, never destroyed: pools may outlive static destruction.
    static CPThreadTaskHandlePool* instance = new CPThreadTaskHandlePool();
    return *instance;
}

CPThreadTaskInfo* CPThreadTaskList::Find(int id)
{
    auto it = items.find(id);
    return it == items.end() ? nullptr : &it->second;
}

// ---- Workers ----

CPThread::CPThread(CPThreadScheduler& scheduler)
    : m_scheduler(scheduler), m_current(nullptr), m_mutex(Mutex::Create(true)), m_thread(),
      m_started(false)
{
}

CPThread::~CPThread()
{
    delete m_mutex;
}

bool CPThread::Start()
{
    m_started = pthread_create(&m_thread, nullptr, &CPThread::Main, this) == 0;
    return m_started;
}

bool CPThread::Join()
{
    if (!m_started)
        return false;
    // Cleared before the join so that a second call returns false instead of joining the same
    // thread twice.
    m_started = false;
    return pthread_join(m_thread, nullptr) == 0;
}

bool CPThread::Cancel()
{
    return m_started && pthread_cancel(m_thread) == 0;
}

void* CPThread::Main(void* self)
{
    static_cast<CPThread*>(self)->Loop();
    return nullptr;
}

void CPThread::Loop()
{
    while (CPThreadTaskInfo* record = m_scheduler.FetchTask(this)) {
        m_mutex->Lock();
        m_current = record;
        m_mutex->Unlock();
        // The record stays in the active list until it is returned, and its
        // task pointer never changes, so it is read without the pool lock.
        record->task->Start();
        // ReturnTask may erase the record, so the worker's mutex is held until m_current no longer
        // points at it. The pool lock is taken inside, which fixes the order: worker mutex first,
        // then pool lock.
        m_mutex->Lock();
        m_scheduler.ReturnTask(record);
        m_current = nullptr;
        m_mutex->Unlock();
    }
}

// Joining waits for each worker's loop to end, so the scheduler must be shut down first and still
// exist here.
CPThreadPool::~CPThreadPool()
{
    for (CPThread* t : m_threads) {
        t->Join();
        delete t;
    }
}

// Only adds threads: a smaller n changes nothing. It stops at the first thread that fails to
// start, so the count may stay below n.
void CPThreadPool::Grow(unsigned n)
{
    while (m_threads.size() < n) {
        CPThread* t = new CPThread(m_scheduler);
        if (!t->Start()) {
            delete t;
            return;
        }
        m_threads.push_back(t);
    }
}

// ---- Scheduler ----

CPThreadScheduler::CPThreadScheduler(CPThreadTaskMan& owner, Mutex& lock)
    : m_owner(owner), m_lock(lock), m_running(true)
{
}

void CPThreadScheduler::Schedule(CPThreadTaskInfo* record)
{
    {
        Hold h(m_lock);
        // The queue is kept sorted by due tick. Equal ticks are stepped over, so with 10, 20, 20
        // queued a new 20 goes last and runs after the earlier ones.
        auto it = m_queue.begin();
        while (it != m_queue.end() && TickDiff((*it)->due, record->due) <= 0)
            ++it;
        m_queue.insert(it, record);
    }
    m_work.Signal();
}

// Blocks until the front record is due and hands it to the worker; null tells the worker to end.
// The lock is dropped around each wait, so the queue and m_running are looked at again after every
// wake: another worker may have taken the record, or an earlier one may have come in.
CPThreadTaskInfo* CPThreadScheduler::FetchTask(CPThread* worker)
{
    m_lock.Lock();
    while (m_queue.empty()) {
        if (!m_running) {
            m_lock.Unlock();
            return nullptr;
        }
        m_lock.Unlock();
        m_work.Wait();
        m_lock.Lock();
    }
    unsigned now = NowTicks();
    while (m_running) {
        if (!m_queue.empty() && TickDiff(m_queue.front()->due, now) <= 0)
            break;
        const bool timed = !m_queue.empty();
        // The front is due later than now, so the unsigned difference is right even across a wrap:
        // due 5 and now 4294967291 give a wait of 10 with 32 bits.
        const unsigned wait = timed ? m_queue.front()->due - now : 0;
        m_lock.Unlock();
        if (timed)
            m_work.TimedWait(wait);
        else
            m_work.Wait();
        m_lock.Lock();
        now = NowTicks();
    }
    if (!m_running || m_queue.empty()) {
        m_lock.Unlock();
        return nullptr;
    }
    CPThreadTaskInfo* record = m_queue.front();
    m_queue.pop_front();
    record->worker = worker;
    // Lets Deschedule recognise a record that has left the queue but is still being run.
    m_runningMap[record->id] = record;
    m_lock.Unlock();
    return record;
}

// Ends a one-time task or queues a periodic one again. Deschedule sets the interval of a running
// task to 0, so such a task takes the one-time path here after its current run.
void CPThreadScheduler::ReturnTask(CPThreadTaskInfo* record)
{
    Hold h(m_lock);
    m_runningMap.erase(record->id);
    if (record->interval == 0) {
        m_owner.ReturnTask(record);
        return;
    }
    const unsigned now = NowTicks();
    const unsigned interval = record->interval;
    if (TickBefore(record->due, now))
        record->due += interval * ((interval + (now - record->due) - 1) / interval);
    else
        record->due += interval;
    Schedule(record);
}

// Returns true only if the record was taken out of the queue, in which case it has been handed to
// the owner and may no longer be used. A queued one-time task stays unless removeQueued is set; a
// queued periodic one is taken out either way.
bool CPThreadScheduler::Deschedule(CPThreadTaskInfo* record, bool removeQueued)
{
    Hold h(m_lock);
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
        if (*it != record)
            continue;
        if (record->interval == 0 && !removeQueued)
            return false;
        m_queue.erase(it);
        m_owner.ReturnTask(record);
        return true;
    }
    if (m_runningMap.count(record->id))
        record->interval = 0;
    return false;
}

void CPThreadScheduler::SignalAll()
{
    size_t n;
    {
        Hold h(m_lock);
        n = m_queue.size();
    }
    for (size_t i = 0; i < n; ++i)
        m_work.Signal();
}

// The flag is changed under the lock before Finish is called, so a worker that wakes sees it and
// gets null from FetchTask. Tasks still queued are dropped without running.
void CPThreadScheduler::Shutdown()
{
    {
        Hold h(m_lock);
        m_queue.clear();
        m_running = false;
    }
    m_work.Finish();
}

// ---- Task pool ----

ThreadPool* ThreadPool::Create(const std::string& name)
{
    return new CPThreadTaskMan(name, nullptr);
}

CPThreadTaskMan::CPThreadTaskMan(const std::string& name, Mutex* lock)
    : m_name(name), m_lock(lock), m_ownsLock(lock == nullptr), m_workers(nullptr),
      m_threadLimit(1), m_scheduler(nullptr)
{
    CPThreadTaskHandlePool::Instance();
    if (!m_lock)
        m_lock = Mutex::Create(true);
    // The scheduler and the pool must both be in place before SetThreadLimit, because the first
    // worker calls FetchTask as soon as it starts.
    m_scheduler = new CPThreadScheduler(*this, *m_lock);
    m_workers = new CPThreadPool(*m_scheduler);
    SetThreadLimit(1);
}

// The order matters: Shutdown lets the workers end, deleting the pool joins them, and only then
// can the scheduler and the lock they used go.
CPThreadTaskMan::~CPThreadTaskMan()
{
    m_scheduler->Shutdown();
    delete m_workers;
    delete m_scheduler;
    if (m_ownsLock)
        delete m_lock;
}

int CPThreadTaskMan::Submit(Task& task, unsigned interval, unsigned delay)
{
    const unsigned now = NowTicks();
    const int id = CPThreadTaskHandlePool::Instance().Get();
    CPThreadTaskInfo* stored;
    {
        Hold h(*m_lock);
        // The record is filled in completely before Schedule, since a worker may pick it up at
        // once. An interval of 0 means a single run.
        CPThreadTaskInfo& r = m_active.items[id];
        r.id = id;
        r.worker = nullptr;
        r.task = &task;
        r.detached = false;
        r.due = now + delay;
        r.interval = interval;
        stored = &r;
    }
    m_scheduler->Schedule(stored);
    return id;
}

// Moves a finished record from the active to the done list, where a join collects it. Nobody will
// join a detached task, so its id and object are released here instead. The record lives in the
// active list, so it is copied before the erase that destroys it.
void CPThreadTaskMan::ReturnTask(CPThreadTaskInfo* record)
{
    {
        Hold h(*m_lock);
        const int id = record->id;
        if (record->detached) {
            CPThreadTaskHandlePool::Instance().Release(id);
            delete record->task;
        } else {
            m_done.items[id] = *record;
        }
        m_active.items.erase(id);
    }
    m_doneSem.Signal();
}

// For one task this only deschedules and returns; for TASK_ALL it also waits until the active list
// is empty. That wait gives up one level of m_lock, so the caller must not hold the lock already,
// or the workers could never return their tasks.
void CPThreadTaskMan::Stop(int id, bool stop, bool removeQueued)
{
    Hold h(*m_lock);
    if (m_done.Find(id))
        return;
    if (id == TASK_ALL) {
        // The ids are copied first because Deschedule can erase entries from the active list,
        // which would break a loop running over it.
        std::vector<int> ids;
        for (auto& kv : m_active.items)
            ids.push_back(kv.first);
        for (int i : ids)
            if (CPThreadTaskInfo* r = m_active.Find(i))
                m_scheduler->Deschedule(r, removeQueued);
        if (!stop)
            m_scheduler->SignalAll();
        while (!m_active.items.empty()) {
            m_lock->Unlock();
            m_doneSem.Wait();
            m_lock->Lock();
        }
        return;
    }
    if (CPThreadTaskInfo* r = m_active.Find(id))
        m_scheduler->Deschedule(r, removeQueued);
}

// The caller must hold m_lock. Collecting a record also gives its id back to the handle pool.
int CPThreadTaskMan::TakeDone(int id)
{
    auto it = m_done.items.find(id);
    if (it == m_done.items.end())
        return 0;
    CPThreadTaskHandlePool::Instance().Release(id);
    m_done.items.erase(it);
    return id;
}

// Even without stop, a periodic task is descheduled, as it would otherwise never finish; a queued
// one-time task is then still allowed to run. The timeout does not limit TASK_ALL.
int CPThreadTaskMan::Join(int id, unsigned timeout, bool stop)
{
    if (id == TASK_ANY)
        return JoinAny(timeout);
    Stop(id, stop, stop);
    if (id == TASK_ALL) {
        JoinAll();
        return TASK_ALL;
    }
    const unsigned start = NowTicks();
    m_lock->Lock();
    if (TakeDone(id)) {
        m_lock->Unlock();
        return 1;
    }
    for (;;) {
        // Neither done nor active: the id is unknown, or its record has already been collected or
        // detached.
        if (!m_active.Find(id)) {
            m_lock->Unlock();
            return 0;
        }
        m_lock->Unlock();
        // One deadline for the whole call: signals meant for other tasks'
        // completions do not restart the wait.
        const unsigned elapsed = NowTicks() - start;
        if (m_doneSem.TimedWait(elapsed >= timeout ? 0 : timeout - elapsed) != WAIT_OK)
            return 0;
        m_lock->Lock();
        if (TakeDone(id)) {
            m_lock->Unlock();
            return id;
        }
    }
}

int CPThreadTaskMan::JoinAny(unsigned timeout)
{
    const unsigned start = NowTicks();
    m_lock->Lock();
    if (m_active.items.empty() && m_done.items.empty()) {
        m_lock->Unlock();
        return 0;
    }
    while (m_done.items.empty()) {
        m_lock->Unlock();
        const unsigned elapsed = NowTicks() - start;
        // Clamped at 0 because the unsigned difference would wrap into a huge wait: 120 ticks
        // elapsed of 100 must give 0.
        if (m_doneSem.TimedWait(elapsed >= timeout ? 0 : timeout - elapsed) != WAIT_OK)
            return 0;
        m_lock->Lock();
    }
    const int id = TakeDone(m_done.items.begin()->first);
    m_lock->Unlock();
    return id;
}

// Join calls this after Stop has emptied the active list, so polling with a zero timeout is enough
// to drain the done list.
bool CPThreadTaskMan::JoinAll()
{
    while (JoinAny(0) != 0) {
    }
    return true;
}

// A queued one-time task still runs and a periodic one gets no further rounds. If the task is
// still active, ReturnTask deletes it later; if it is already done, it is deleted here and the
// result is false.
bool CPThreadTaskMan::Detach(int id)
{
    Stop(id, true, false);
    Hold h(*m_lock);
    if (id == TASK_ALL)
        return true;
    if (CPThreadTaskInfo* r = m_active.Find(id)) {
        r->detached = true;
        return true;
    }
    if (CPThreadTaskInfo* r = m_done.Find(id)) {
        Task* task = r->task;
        CPThreadTaskHandlePool::Instance().Release(id);
        m_done.items.erase(id);
        delete task;
    }
    return false;
}

bool CPThreadTaskMan::SetThreadLimit(unsigned n)
{
    Hold h(*m_lock);
    m_threadLimit = n;
    m_workers->Grow(n);
    return true;
}

unsigned CPThreadTaskMan::ThreadLimit() const
{
    Hold h(*m_lock);
    return m_workers->Count();
}

// Finished tasks are found too, until they are joined or detached.
Task* CPThreadTaskMan::GetTask(int id)
{
    Hold h(*m_lock);
    if (CPThreadTaskInfo* r = m_active.Find(id))
        return r->task;
    if (CPThreadTaskInfo* r = m_done.Find(id))
        return r->task;
    return nullptr;
}

} // namespace zeb
