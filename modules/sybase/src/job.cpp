#include "job.h"

brenic::ThreadPool* globalThreadPool = nullptr;

namespace sybase {

SQLQueryJob::SQLQueryJob() : m_mutex(zeb::Mutex::Create(true)) {}

SQLQueryJob::SQLQueryJob(sybaseDBI::Connection* connection)
    : m_connection(connection), m_mutex(zeb::Mutex::Create(true))
{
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
            if (m_spCallback)
                con->RegisterSPHandler(m_spCallback, m_spUser);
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
            if (m_spCallback)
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
    if (m_callback)
        m_callback(this, m_callbackUser, m_cancelled.load(), status);
    Reset();
}

}  // namespace sybase
