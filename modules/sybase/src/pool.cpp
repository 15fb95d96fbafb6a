// Pooled server connections, one set per server, log-in and default database.
#include "dbi.h"

#include <tuple>

// Hands out server connections and takes them back, so that later jobs with the same log-in and
// database reuse them. Each key has a free and a busy list: Accquire moves a record to busy or
// creates one, and Release moves it back, stamps the time and signals waiters, while Discard
// deletes it. A timer closes connections that stayed free too long and drops empty entries. One
// mutex guards the map and its lists, and every connection handed out should come back through
// Release or Discard with the same four key values.
sybaseDBI::ConnectionPool* globalConnectionPool = nullptr;

namespace sybaseDBI {

bool ConnectionPool::Key::operator<(const Key& o) const
{
    return std::tie(server, user, password, database) < std::tie(o.server, o.user, o.password, o.database);
}

bool ConnectionPool::Key::operator==(const Key& o) const
{
    return std::tie(server, user, password, database) == std::tie(o.server, o.user, o.password, o.database);
}

ConnectionPool::ConnectionPool(Context& context, unsigned idleSeconds)
    : m_context(context), m_mutex(zeb::Mutex::Create(true)), m_idle(idleSeconds)
{
    // With 0 no timer is set, so free connections stay until the pool is destroyed. The same
    // m_idle * 100 serves as timer interval and as age limit.
    if (m_idle != 0)
        m_timer = KXTimerAddDebug(&CleanUpOldConnectionsProc, m_idle * 100, this, "COMPONENT", "pool.cpp", 80);
}

ConnectionPool::~ConnectionPool()
{
    // The timer goes first, since its callback uses this pool and its mutex.
    if (m_timer)
        KXTimerRemove(m_timer);
    m_timer = 0;
    m_mutex->Lock();
    for (auto& e : m_entries) {
        for (ConnectionInfo* ci : e.second.free) {
            delete ci->connection;
            delete ci;
        }
        // Connections still handed out belong to jobs that were stopped
        // before the pool goes; their records are freed here.
        for (ConnectionInfo* ci : e.second.busy)
            delete ci;
    }
    m_entries.clear();
    m_mutex->Unlock();
    delete m_mutex;
}

// Waiting only delays the creation of a new connection: with waits 2 and all connections busy, two
// rounds wait and the third creates one. Null means that creating failed.
Connection* ConnectionPool::Accquire(const std::string& server, const std::string& user,
                                     const std::string& password, const std::string& database, int waits)
{
    const Key key{server, user, password, database};
    for (;;) {
        std::shared_ptr<brenic::Condition> wait;
        Connection* result = nullptr;
        bool create = false;
        m_mutex->Lock();
        auto it = m_entries.find(key);
        if (it == m_entries.end()) {
            ConnectionServerPool entry;
            entry.released = std::make_shared<brenic::Condition>(brenic::COND_SELF_LOCKED);
            it = m_entries.emplace(key, std::move(entry)).first;
            create = true;
        } else if (!it->second.free.empty()) {
            // Taken from the front while Release appends at the back, so the connection idle
            // longest is used first.
            ConnectionInfo* ci = it->second.free.front();
            it->second.free.pop_front();
            it->second.busy.push_back(ci);
            result = ci->connection;
        } else if (waits > 0 && !it->second.busy.empty()) {
            // only a busy connection can come back; with none there is
            // nothing to wait for
            --waits;
            // Copied under the lock, because the entry may be erased while this thread waits.
            wait = it->second.released;
        } else {
            create = true;
        }
        if (create) {
            // Runs with the pool locked, so other callers wait until it returns. The database is
            // not passed on; here it only keeps connections apart by key.
            result = m_context.CreateConnection(server, user, password);
            if (result)
                it->second.busy.push_back(new ConnectionInfo{result, 0});
        }
        m_mutex->Unlock();
        if (result || create)
            return result;
        // How the wait ended does not matter: the loop looks the key up afresh, as another thread
        // may have taken the connection.
        wait->Wait(1000);
    }
}

// A connection that is not in the busy list of this key is left alone, neither stored nor deleted.
void ConnectionPool::Release(const std::string& server, const std::string& user, const std::string& password,
                             const std::string& database, Connection* connection)
{
    m_mutex->Lock();
    auto it = m_entries.find(Key{server, user, password, database});
    if (it != m_entries.end()) {
        auto& busy = it->second.busy;
        for (auto b = busy.begin(); b != busy.end(); ++b) {
            if ((*b)->connection == connection) {
                (*b)->released = KXGetSysUpTime();
                // The record must be copied to the free list before erase makes b invalid.
                it->second.free.push_back(*b);
                busy.erase(b);
                it->second.released->Set(1);
                break;
            }
        }
    }
    m_mutex->Unlock();
}

// For a connection that must not be reused. Waiters are not signalled, as nothing became free.
void ConnectionPool::Discard(const std::string& server, const std::string& user, const std::string& password,
                             const std::string& database, Connection* connection)
{
    m_mutex->Lock();
    auto it = m_entries.find(Key{server, user, password, database});
    if (it != m_entries.end()) {
        auto& busy = it->second.busy;
        for (auto b = busy.begin(); b != busy.end(); ++b) {
            if ((*b)->connection == connection) {
                delete (*b)->connection;
                delete *b;
                busy.erase(b);
                break;
            }
        }
    }
    m_mutex->Unlock();
}

void ConnectionPool::CleanUpOldConnections(uint32_t now)
{
    m_mutex->Lock();
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        auto& free = it->second.free;
        for (auto f = free.begin(); f != free.end();) {
            // Unsigned subtraction stays right when the clock wraps: now 50 and released
            // 4294967280 give 66.
            if ((uint32_t)(now - (*f)->released) > m_idle * 100u) {
                delete (*f)->connection;
                delete *f;
                f = free.erase(f);
            } else {
                ++f;
            }
        }
        // An entry with nothing left keeps no log-in in memory; a waiter
        // holds its own reference to the condition and looks the key up again.
        if (free.empty() && it->second.busy.empty())
            it = m_entries.erase(it);
        else
            ++it;
    }
    m_mutex->Unlock();
}

int ConnectionPool::CleanUpOldConnectionsProc(uint32_t, uint32_t now, void* pool)
{
    static_cast<ConnectionPool*>(pool)->CleanUpOldConnections(now);
    return 0;
}

// The member pointer picks the free or the busy list, so both counts share one locked loop.
size_t ConnectionPool::CountAll(std::list<ConnectionInfo*> ConnectionServerPool::*list)
{
    m_mutex->Lock();
    size_t n = 0;
    for (auto& e : m_entries)
        n += (e.second.*list).size();
    m_mutex->Unlock();
    return n;
}

size_t ConnectionPool::FreeCount()
{
    return CountAll(&ConnectionServerPool::free);
}

size_t ConnectionPool::BusyCount()
{
    return CountAll(&ConnectionServerPool::busy);
}

size_t ConnectionPool::EntryCount()
{
    m_mutex->Lock();
    size_t n = m_entries.size();
    m_mutex->Unlock();
    return n;
}

}  // namespace sybaseDBI
