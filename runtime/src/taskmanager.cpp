// sarn::CPTTaskManager: one POSIX thread per submitted task.
#include "sarn/taskmanager.h"

namespace sarn {

namespace {

class Guard {
public:
    explicit Guard(IMutex& m) : m_m(m) { m_m.Lock(); }
    ~Guard() { m_m.Unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    IMutex& m_m;
};

} // namespace

struct CPTTaskManager::ThreadStart {
    CPTTaskManager* manager;
    int id;
};

ITaskManager* CTaskManagerFactory::Create(const std::string& name)
{
    return new CPTTaskManager(name);
}

void CTaskManagerFactory::Destroy(ITaskManager* manager)
{
    delete manager;
}

// Join calls Cancel with this mutex already held, so its holder has to be able to lock it again.
CPTTaskManager::CPTTaskManager(const std::string& name)
    : m_name(name), m_nextId(0), m_mutex(true)
{
}

CPTTaskManager::~CPTTaskManager()
{
    Shutdown();
}

int CPTTaskManager::Submit(ITask& task)
{
    Guard g(m_mutex);
    // Counting in unsigned keeps the wrap defined, and 0 is skipped because it is the failure
    // return: with 32 bits, 4294967295 is followed by 1.
    unsigned next = m_nextId + 1;
    if (next == 0)
        next = 1;
    const int id = static_cast<int>(next);
    // The new thread looks its record up under the mutex, which is held
    // until the record is stored, so it always finds it.
    ThreadStart* start = new ThreadStart{this, id};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &CPTTaskManager::ThreadMain, start) != 0) {
        delete start;
        return 0;
    }
    m_nextId = next;
    m_tasks[id] = TaskRecord{thread, &task, false, false};
    return id;
}

int CPTTaskManager::Submit(void* (*)(void*), void*)
{
    Guard g(m_mutex);
    return 0;
}

void* CPTTaskManager::ThreadMain(void* arg)
{
    ThreadStart* start = static_cast<ThreadStart*>(arg);
    CPTTaskManager* manager = start->manager;
    const int id = start->id;
    delete start;
    manager->RunTask(id);
    return nullptr;
}

void CPTTaskManager::RunTask(int id)
{
    ITask* task;
    {
        Guard g(m_mutex);
        auto it = m_tasks.find(id);
        if (it == m_tasks.end())
            return;
        task = it->second.task;
    }
    // Run is called without the mutex, so other threads can reach Cancel, Status and Detach
    // meanwhile.
    task->Run();
    Guard g(m_mutex);
    auto it = m_tasks.find(id);
    if (it == m_tasks.end())
        return;
    if (it->second.detached) {
        pthread_detach(it->second.thread);
        // The record goes before Delete, so a task whose destructor asks
        // this manager about itself finds nothing left to wait for.
        m_tasks.erase(it);
        task->Delete();
    } else {
        it->second.finished = true;
    }
}

bool CPTTaskManager::Cancel(int id)
{
    Guard g(m_mutex);
    auto it = m_tasks.find(id);
    if (it == m_tasks.end())
        return false;
    return it->second.task->Cancel();
}

int CPTTaskManager::Status(int id) const
{
    Guard g(m_mutex);
    auto it = m_tasks.find(id);
    if (it == m_tasks.end())
        return TASK_STATUS_UNKNOWN;
    return it->second.task->Status();
}

// Cleanup falls to whichever comes second, this call or the end of RunTask. Both decide under the
// mutex, so just one of them deletes the task. The status is read first because the task may be
// gone afterwards.
int CPTTaskManager::Detach(int id)
{
    Guard g(m_mutex);
    auto it = m_tasks.find(id);
    if (it == m_tasks.end())
        return TASK_STATUS_UNKNOWN;
    ITask* task = it->second.task;
    const int status = task->Status();
    it->second.detached = true;
    if (it->second.finished) {
        pthread_detach(it->second.thread);
        m_tasks.erase(it);
        task->Delete();
    }
    return status;
}

// Waits for the thread and drops its record, but does not delete the task object. With cancelFirst
// the result is the task's answer to Cancel, and the wait takes place even if that answer was
// false.
bool CPTTaskManager::Join(int id, bool cancelFirst)
{
    pthread_t thread;
    bool result = true;
    {
        Guard g(m_mutex);
        auto it = m_tasks.find(id);
        if (it == m_tasks.end())
            return false;
        if (cancelFirst)
            result = Cancel(id);
        // Cancel runs the task's own code, which may call back into this manager and remove the
        // record, so the earlier iterator is not reused.
        it = m_tasks.find(id);
        if (it == m_tasks.end())
            return result;
        thread = it->second.thread;
        // A task cannot wait for its own thread.
        if (pthread_equal(thread, pthread_self()))
            return false;
        // Makes RunTask keep the record and leave the thread joinable, as pthread_join requires.
        it->second.detached = false;
    }
    // The mutex is free here because RunTask must take it before the thread can end; waiting with
    // it held would deadlock.
    pthread_join(thread, nullptr);
    Guard g(m_mutex);
    m_tasks.erase(id);
    return result;
}

// Each round looks up the first record afresh, since tasks may finish and remove themselves in
// between; Cancel and Join just return false for an id that is gone.
void CPTTaskManager::Shutdown()
{
    for (;;) {
        int id;
        {
            Guard g(m_mutex);
            if (m_tasks.empty())
                return;
            id = m_tasks.begin()->first;
        }
        Cancel(id);
        Join(id, false);
    }
}

} // namespace sarn
