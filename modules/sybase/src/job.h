// A job of the module's worker pool that runs named SQL batches on a pooled
// connection and hands the results to its owner.
#ifndef SYBASE_JOB_H
#define SYBASE_JOB_H

#include "dbi.h"

#include <brenic/pool.h>

#include <atomic>
#include <map>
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

    void SetLogin(const std::string& server, const std::string& user, const std::string& password);
    void SetDefaultDatabase(const std::string& name) { m_database = name; }
    void AddSQL(const std::string& name, const std::string& sql) { m_batches[name] = sql; }
    void SetCallback(Callback fn, void* user) { m_callback = fn; m_callbackUser = user; }
    void SetSPCallback(SPCallback fn, void* user) { m_spCallback = fn; m_spUser = user; }

    std::pair<Results::const_iterator, Results::const_iterator> Result(const std::string& name) const
    {
        return m_results.equal_range(name);
    }
    void ClearResults();
    void Reset();
    // Any thread: stops the run as soon as it can; does not wait.
    void Cancel();
    bool Cancelled() const { return m_cancelled.load(); }

    void Run() override;

    // How long a job waits for a busy connection of its key before it opens
    // another: this many one-second steps.
    static constexpr int kAcquireWaits = 5;

private:
    std::string m_server, m_user, m_password, m_database;
    std::map<std::string, std::string> m_batches;
    Callback m_callback = nullptr;
    void* m_callbackUser = nullptr;
    SPCallback m_spCallback = nullptr;
    void* m_spUser = nullptr;

    std::atomic<bool> m_cancelled{false};
    sybaseDBI::Connection* m_connection = nullptr;  // under m_mutex
    Results m_results;
    zeb::Mutex* m_mutex;
};

}  // namespace sybase

#endif
