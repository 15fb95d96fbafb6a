// sarn::ITask and sarn::ITaskManager: long-running background work, one
// POSIX thread per task (CPTTaskManager), made through CTaskManagerFactory.
#ifndef SARN_TASKMANAGER_H
#define SARN_TASKMANAGER_H

#include <map>
#include <pthread.h>
#include <string>

#include "sarn/sync.h"

namespace sarn {

// A task is disposed of through its own Delete, never through the manager.
class ITask {
public:
    // The task's body, on the task's own thread; the result is ignored.
    virtual int Run() = 0;
    // Asks Run to end soon; true when the request was taken. Must not wait
    // for the manager.
    virtual bool Cancel() = 0;
    // The task's own state code, passed on unchanged by the manager.
    virtual int Status() const = 0;
    virtual void Delete() = 0;
    virtual const std::string& Description() = 0;
};

// Status code answered for an id the manager has no record of.
enum { TASK_STATUS_UNKNOWN = 4 };

class ITaskManager {
public:
    // A new id (1, 2, 3, ...), or 0 when no thread could be started.
    virtual int Submit(ITask& task) = 0;
    // Plain-function tasks are not supported: always 0.
    virtual int Submit(void* (*function)(void*), void* argument) = 0;
    virtual bool Cancel(int id) = 0;
    virtual int Status(int id) const = 0;
    // The task is deleted (ITask::Delete) as soon as its Run has returned.
    virtual int Detach(int id) = 0;
    // Waits for the task's Run to return; never deletes the task. The
    // answer is the task's Cancel answer when cancelFirst is set.
    virtual bool Join(int id, bool cancelFirst) = 0;
    // Cancels and joins every task, in ascending id order.
    virtual void Shutdown() = 0;
    virtual ~ITaskManager() {}
};

class CPTTaskManager : public ITaskManager {
public:
    explicit CPTTaskManager(const std::string& name);
    ~CPTTaskManager() override;
    CPTTaskManager(const CPTTaskManager&) = delete;
    CPTTaskManager& operator=(const CPTTaskManager&) = delete;

    int Submit(ITask& task) override;
    int Submit(void* (*function)(void*), void* argument) override;
    bool Cancel(int id) override;
    int Status(int id) const override;
    int Detach(int id) override;
    bool Join(int id, bool cancelFirst) override;
    void Shutdown() override;

    const std::string& Name() const { return m_name; }

private:
    struct TaskRecord {
        pthread_t thread;
        ITask* task;
        bool detached;
        bool finished;
    };
    struct ThreadStart;
    static void* ThreadMain(void* arg);
    void RunTask(int id);

    std::string m_name;
    std::map<int, TaskRecord> m_tasks;
    unsigned m_nextId;
    // Recursive: a task's Cancel, Status or Delete may call back into the
    // manager from the thread that holds it.
    mutable CPTMutex m_mutex;
};

class CTaskManagerFactory {
public:
    static ITaskManager* Create(const std::string& name);
    static void Destroy(ITaskManager* manager);   // null is ignored
};

} // namespace sarn

#endif
