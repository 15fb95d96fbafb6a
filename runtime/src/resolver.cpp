// sarn::CKXResolver: one-at-a-time background host lookups.
#include "sarn/resolver.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>

#include "host_lookup.h"

namespace sarn {

namespace {

std::string CopyAddress(const char* address, RESOLVER_ADDRTYPE_T kind)
{
    if (!address)
        return std::string();
    switch (kind) {
    case RESOLVER_ADDR_IPV4:
        return std::string(address, 4);
    case RESOLVER_ADDR_IPV6:
        return std::string(address, 16);
    default:
        return std::string(address);
    }
}

} // namespace

CKXResolverRequest::CKXResolverRequest()
    : m_kind(RESOLVER_ADDR_NAME), m_user(nullptr), m_callback(nullptr), m_id(0), m_cancelled(false)
{
}

CKXResolverRequest::CKXResolverRequest(const char* address, RESOLVER_ADDRTYPE_T kind,
                                       RESOLVER_CALLBACK_T callback, void* user, unsigned id)
    : m_address(CopyAddress(address, kind)), m_kind(kind), m_user(user), m_callback(callback),
      m_id(id), m_cancelled(false)
{
}

// A copy starts out not cancelled, even when its source was cancelled.
CKXResolverRequest::CKXResolverRequest(const CKXResolverRequest& other)
    : m_address(other.m_address), m_kind(other.m_kind), m_user(other.m_user),
      m_callback(other.m_callback), m_id(other.m_id), m_cancelled(false)
{
}

// The cancelled mark is not carried over; the target keeps its own.
CKXResolverRequest& CKXResolverRequest::operator=(const CKXResolverRequest& other)
{
    m_address = other.m_address;
    m_kind = other.m_kind;
    m_user = other.m_user;
    m_callback = other.m_callback;
    m_id = other.m_id;
    return *this;
}

// Callback, user pointer and cancelled mark take no part in equality.
bool CKXResolverRequest::operator==(const CKXResolverRequest& other) const
{
    return m_kind == other.m_kind && m_id == other.m_id && m_address == other.m_address;
}

CKXResolver::CKXResolver(ITaskManager* manager)
    : m_running(true), m_lastId(0), m_manager(manager), m_ownsManager(false), m_taskId(0),
      m_description("DNS Resolver"), m_loopThread(pthread_t())
{
    // The lock and condition must exist before Submit, because Run uses both and may start before
    // Submit returns.
    pthread_mutex_init(&m_lock, nullptr);
    pthread_cond_init(&m_cond, nullptr);
    if (!m_manager) {
        m_manager = CTaskManagerFactory::Create("Resolver");
        m_ownsManager = true;
    }
    m_taskId = m_manager->Submit(*this);
    if (m_taskId == 0) {
        // No thread: refuse requests rather than queue them for nobody.
        pthread_mutex_lock(&m_lock);
        m_running = false;
        pthread_mutex_unlock(&m_lock);
    }
}

CKXResolver::~CKXResolver()
{
    // Order matters here: stop the loop, wait for Run to leave, and only then destroy the lock and
    // condition it uses. The join is skipped on the loop's own thread, which cannot wait for
    // itself.
    Cancel();
    if (m_taskId != 0 && !OnLoopThread())
        m_manager->Join(m_taskId, false);
    if (m_ownsManager)
        CTaskManagerFactory::Destroy(m_manager);
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_lock);
}

bool CKXResolver::OnLoopThread() const
{
    return pthread_equal(m_loopThread.load(std::memory_order_relaxed), pthread_self());
}

unsigned CKXResolver::Request(const char* address, RESOLVER_ADDRTYPE_T kind,
                              RESOLVER_CALLBACK_T callback, void* user)
{
    if (!address)
        return 0;
    pthread_mutex_lock(&m_lock);
    if (!m_running) {
        pthread_mutex_unlock(&m_lock);
        return 0;
    }
    // Id 0 is the refusal result, so the counter steps over it when it wraps: 4294967295 is
    // followed by 1.
    if (++m_lastId == 0)
        m_lastId = 1;
    const unsigned id = m_lastId;
    m_queue.push_back(std::make_unique<CKXResolverRequest>(address, kind, callback, user, id));
    pthread_cond_signal(&m_cond);
    pthread_mutex_unlock(&m_lock);
    return id;
}

// Marks the request but leaves it queued, since Run may be reading it without the lock. Run calls
// back under the same lock after testing the mark, so once this returns the callback for that id
// will not start. An unknown id changes nothing.
void CKXResolver::Cancel(unsigned id)
{
    pthread_mutex_lock(&m_lock);
    for (auto& r : m_queue) {
        if (r->Id() == id) {
            r->SetCancelled();
            break;
        }
    }
    pthread_mutex_unlock(&m_lock);
}

int CKXResolver::Run()
{
    m_loopThread.store(pthread_self(), std::memory_order_relaxed);
    detail::HostLookup lookup;
    pthread_mutex_lock(&m_lock);
    while (m_running) {
        if (m_queue.empty()) {
            // Waiting releases m_lock. The continue retests both m_running and the queue, which
            // covers spurious wake-ups and a stop request.
            pthread_cond_wait(&m_cond, &m_lock);
            continue;
        }
        CKXResolverRequest* req = m_queue.front().get();
        if (!req->IsCancelled()) {
            // The front request stays queued (only this loop removes it) and
            // its address and kind never change, so they are read unlocked.
            const RESOLVER_ADDRTYPE_T kind = req->Kind();
            // The reference survives Request growing the queue meanwhile, because the queue holds
            // pointers and the request object itself does not move.
            const std::string& address = req->Address();
            pthread_mutex_unlock(&m_lock);
            const hostent* result = nullptr;
            if (kind == RESOLVER_ADDR_IPV4)
                result = lookup.ByAddr(address.data(), 4, AF_INET);
            else if (kind == RESOLVER_ADDR_NAME)
                result = lookup.ByName(address.c_str());
            pthread_mutex_lock(&m_lock);
            // The lock was free during the lookup, so the request or the whole resolver may have
            // been cancelled since; the result is then dropped.
            if (!req->IsCancelled() && m_running && req->Callback())
                req->Callback()(req->Address(), result, req->User(), req->Id());
        }
        m_queue.pop_front();
    }
    // Requests still waiting at shutdown are discarded without a callback.
    m_queue.clear();
    pthread_mutex_unlock(&m_lock);
    return 1;
}

// Stops the resolver for good; nothing sets m_running again. One signal is enough because Run is
// the only waiter. A lookup in progress is not interrupted.
bool CKXResolver::Cancel()
{
    pthread_mutex_lock(&m_lock);
    m_running = false;
    pthread_cond_signal(&m_cond);
    pthread_mutex_unlock(&m_lock);
    return true;
}

int CKXResolver::Status() const
{
    pthread_mutex_lock(&m_lock);
    const int status = m_running ? 1 : 2;
    pthread_mutex_unlock(&m_lock);
    return status;
}

// Requires an object made with new, and it must not be touched afterwards.
void CKXResolver::Delete()
{
    delete this;
}

const std::string& CKXResolver::Description()
{
    return m_description;
}

} // namespace sarn
