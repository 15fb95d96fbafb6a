// A job of the module's worker pool that runs named SQL batches on a pooled
// connection and hands the results to its owner.
#ifndef SYBASE_JOB_H
#define SYBASE_JOB_H

#include "dbi.h"

#include <brenic/pool.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

extern brenic::ThreadPool* globalThreadPool;

namespace sybase {

class SQLQueryJob : public brenic::Job {
public:
    enum { STATUS_RAN = 1, STATUS_NO_CONNECT = 2, STATUS_NO_CONNECTION = 3 };
    using Callback = void (*)(SQLQueryJob* job, void* user, bool cancelled, int status);
    using SPCallback = void (*)(CS_SERVERMSG* message, void* user);
    using Results = std::multimap<std::string, sybaseDBI::Table*>;

    SQLQueryJob();
    explicit SQLQueryJob(sybaseDBI::Connection* connection);
    ~SQLQueryJob() override;

    // A job its owner may let go of while it runs: submitted with
    // SubmitShared, it stays alive until the pool has touched it last.
    static std::shared_ptr<SQLQueryJob> CreateShared();
    static bool SubmitShared(const std::shared_ptr<SQLQueryJob>& job, brenic::ThreadPool* pool);

    void SetLogin(const std::string& server, const std::string& user, const std::string& password);
    void SetDefaultDatabase(const std::string& name) { m_database = name; }
    void AddSQL(const std::string& name, const std::string& sql) { m_batches[name] = sql; }
    void SetCallback(Callback fn, void* user)
    {
        std::lock_guard<std::mutex> g(m_deliver);
        m_callback = fn;
        m_callbackUser = user;
    }
    void SetSPCallback(SPCallback fn, void* user)
    {
        std::lock_guard<std::mutex> g(m_deliver);
        m_spCallback = fn;
        m_spUser = user;
    }

    std::pair<Results::const_iterator, Results::const_iterator> Result(const std::string& name) const
    {
        return m_results.equal_range(name);
    }
    void ClearResults();
    void Reset();
    // Any thread: stops the run as soon as it can; does not wait.
    void Cancel();
    // Any thread: cancels the run, and no callback is called once this
    // returns (one running now is waited for); the run itself is not.
    void Detach();
    bool Cancelled() const { return m_cancelled.load(); }

    void Run() override;

    // How long a job waits for a busy connection of its key before it opens
    // another: this many one-second steps.
    static constexpr int kAcquireWaits = 5;

protected:
    void Release() override;

private:
    struct Counted {};
    explicit SQLQueryJob(Counted);
    static void ForwardMessage(CS_SERVERMSG* message, void* job);

    std::string m_server, m_user, m_password, m_database;
    std::map<std::string, std::string> m_batches;
    Callback m_callback = nullptr;
    void* m_callbackUser = nullptr;
    SPCallback m_spCallback = nullptr;
    void* m_spUser = nullptr;

    const bool m_shared = false;
    std::mutex m_deliver;  // the callbacks and their calls
    std::shared_ptr<SQLQueryJob> m_self;  // the pool's count of a shared job
    std::atomic<bool> m_cancelled{false};
    sybaseDBI::Connection* m_connection = nullptr;  // under m_mutex
    Results m_results;
    zeb::Mutex* m_mutex;
};

// A control row's current run. Stopping never waits for the job: a job stuck
// on a server that does not answer ends by itself later, and its results
// reach nobody.
class JobSlot {
public:
    JobSlot() = default;
    ~JobSlot() { Stop(); }
    JobSlot(const JobSlot&) = delete;
    JobSlot& operator=(const JobSlot&) = delete;

    // A fresh job for the next run; null while the last run goes on.
    SQLQueryJob* Next();
    // Submits the job Next() gave to the module's pool.
    bool Submit();
    // Cancels the run and lets go of it at once.
    void Stop();

private:
    std::shared_ptr<SQLQueryJob> m_job;
};

// Waits up to ms milliseconds (negative: without limit) for the module's
// pool to have no job queued or running; true when it has none.
bool WaitForJobs(int ms);

}  // namespace sybase

#endif
