#include "job.h"

#include <chrono>
#include <thread>

brenic::ThreadPool* globalThreadPool = nullptr;

namespace sybase {

SQLQueryJob::SQLQueryJob() : m_mutex(zeb::Mutex::Create(true)) {}

SQLQueryJob::SQLQueryJob(sybaseDBI::Connection* connection)
    : m_connection(connection), m_mutex(zeb::Mutex::Create(true))
{
}

SQLQueryJob::SQLQueryJob(Counted) : brenic::Job(true), m_shared(true), m_mutex(zeb::Mutex::Create(true)) {}

std::shared_ptr<SQLQueryJob> SQLQueryJob::CreateShared()
{
    return std::shared_ptr<SQLQueryJob>(new SQLQueryJob(Counted{}));
}

bool SQLQueryJob::SubmitShared(const std::shared_ptr<SQLQueryJob>& job, brenic::ThreadPool* pool)
{
    if (!pool || !job || !job->m_shared)
        return false;
    job->m_self = job;
    if (pool->Submit(job.get()))
        return true;  // the worker owns m_self from here
    job->m_self.reset();
    return false;
}

void SQLQueryJob::Release()
{
    // may be the last owner: nothing of the job is touched after this
    std::shared_ptr<SQLQueryJob> last = std::move(m_self);
}

void SQLQueryJob::Detach()
{
    Cancel();
    std::lock_guard<std::mutex> g(m_deliver);
    m_callback = nullptr;
    m_callbackUser = nullptr;
    m_spCallback = nullptr;
    m_spUser = nullptr;
}

void SQLQueryJob::ForwardMessage(CS_SERVERMSG* message, void* job)
{
    auto* self = static_cast<SQLQueryJob*>(job);
    std::lock_guard<std::mutex> g(self->m_deliver);
    if (self->m_spCallback)
        self->m_spCallback(message, self->m_spUser);
}

SQLQueryJob::~SQLQueryJob()
{
    m_mutex->Lock();
    if (m_connection) {
        m_connection->Cancel();
        if (globalConnectionPool)
            globalConnectionPool->Release(m_server, m_user, m_password, m_database, m_connection);
        m_connection = nullptr;
    }
    m_mutex->Unlock();
    delete m_mutex;
    for (auto& r : m_results)
        delete r.second;
}

void SQLQueryJob::SetLogin(const std::string& server, const std::string& user, const std::string& password)
{
    m_server = server;
    m_user = user;
    m_password = password;
}

void SQLQueryJob::ClearResults()
{
    for (auto& r : m_results)
        delete r.second;
    m_results.clear();
    m_batches.clear();
}

void SQLQueryJob::Reset()
{
    m_cancelled = false;
    ClearResults();
}

void SQLQueryJob::Cancel()
{
    m_cancelled = true;
    m_mutex->Lock();
    if (m_connection)
        m_connection->Cancel();
    m_mutex->Unlock();
}

void SQLQueryJob::Run()
{
    int status = STATUS_RAN;
    sybaseDBI::Connection* con = nullptr;
    if (!globalDBContext || !globalConnectionPool) {
        status = STATUS_NO_CONNECTION;
    } else if (m_cancelled) {
        // stopped before it ran: no server is asked
        status = STATUS_NO_CONNECTION;
    } else {
        // The wait for a busy connection happens outside the job's mutex, so
        // a Cancel from a core thread never waits for it.
        con = globalConnectionPool->Accquire(m_server, m_user, m_password, m_database, kAcquireWaits);
        if (!con)
            status = STATUS_NO_CONNECTION;
    }
    if (con) {
        if (!con->Connect()) {
            status = STATUS_NO_CONNECT;
        } else {
            m_mutex->Lock();
            m_connection = con;
            m_mutex->Unlock();
            // through the job, so an owner that lets go hears no more messages
            con->RegisterSPHandler(&SQLQueryJob::ForwardMessage, this);
            if (!m_database.empty() && !m_cancelled) {
                for (sybaseDBI::Table* t : con->ExecuteSQL("use " + m_database))
                    delete t;
            }
            if (!m_cancelled) {
                for (const auto& b : m_batches) {
                    for (sybaseDBI::Table* t : con->ExecuteSQL(b.second))
                        m_results.emplace(b.first, t);
                    // a connection whose results could not be discarded
                    // cannot run anything more
                    if (m_cancelled || !con->Usable())
                        break;
                }
            }
            con->DeregisterSPHandler();
            m_mutex->Lock();
            m_connection = nullptr;
            m_mutex->Unlock();
        }
        // After a cancel, whatever the attention left behind is discarded
        // here, on the thread that owns the connection.
        if (m_cancelled && con->IsConnected())
            con->CancelAll();
        if (con->Usable())
            globalConnectionPool->Release(m_server, m_user, m_password, m_database, con);
        else
            globalConnectionPool->Discard(m_server, m_user, m_password, m_database, con);
    }
    {
        std::lock_guard<std::mutex> g(m_deliver);
        if (m_callback)
            m_callback(this, m_callbackUser, m_cancelled.load(), status);
    }
    Reset();
}

SQLQueryJob* JobSlot::Next()
{
    if (m_job && !m_job->Wait(0))
        return nullptr;
    // never the finished job again: the pool may not have let go of it yet
    m_job = SQLQueryJob::CreateShared();
    return m_job.get();
}

bool JobSlot::Submit()
{
    return m_job && SQLQueryJob::SubmitShared(m_job, globalThreadPool);
}

void JobSlot::Stop()
{
    if (m_job)
        m_job->Detach();
    m_job.reset();
}

bool WaitForJobs(int ms)
{
    if (!globalThreadPool)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (globalThreadPool->BusyCount() == 0 && globalThreadPool->QueuedCount() == 0)
            return true;
        if (ms >= 0 && std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace sybase
