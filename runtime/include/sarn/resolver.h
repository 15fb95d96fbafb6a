// sarn::CKXResolver: host lookups (address to name, name to addresses) one
// at a time on a thread of their own, answered through callbacks.
#ifndef SARN_RESOLVER_H
#define SARN_RESOLVER_H

#include <atomic>
#include <list>
#include <memory>
#include <netdb.h>
#include <pthread.h>
#include <string>

#include "sarn/taskmanager.h"

namespace sarn {

// The kind of a request and the address it gives.
enum RESOLVER_ADDRTYPE_T {
    RESOLVER_ADDR_IPV4 = 0,   // 4 bytes, network byte order: lookup by address
    RESOLVER_ADDR_IPV6 = 1,   // 16 bytes: no lookup, the result is always null
    RESOLVER_ADDR_NAME = 2,   // NUL-terminated host name: lookup by name
};

// Called on the resolver's thread while the resolver holds its queue lock:
// it must not call Request or Cancel of the same resolver. address is the
// 4 or 16 raw bytes for kinds 0 and 1, the name for kind 2; result is null
// when nothing was found and lives only until the callback returns.
typedef void (*RESOLVER_CALLBACK_T)(std::string address, const hostent* result, void* user,
                                    unsigned id);

class CKXResolverRequest {
public:
    CKXResolverRequest();
    CKXResolverRequest(const char* address, RESOLVER_ADDRTYPE_T kind, RESOLVER_CALLBACK_T callback,
                       void* user, unsigned id);
    CKXResolverRequest(const CKXResolverRequest& other);
    // Copies everything except the cancelled flag, which stays.
    CKXResolverRequest& operator=(const CKXResolverRequest& other);
    // Same kind, id and address (the whole address: "abc" is not "abcdef").
    bool operator==(const CKXResolverRequest& other) const;

    // The address as the callback receives it.
    const std::string& Address() const { return m_address; }
    RESOLVER_ADDRTYPE_T Kind() const { return m_kind; }
    void* User() const { return m_user; }
    RESOLVER_CALLBACK_T Callback() const { return m_callback; }
    unsigned Id() const { return m_id; }
    bool IsCancelled() const { return m_cancelled; }
    void SetCancelled() { m_cancelled = true; }

private:
    std::string m_address;
    RESOLVER_ADDRTYPE_T m_kind;
    void* m_user;
    RESOLVER_CALLBACK_T m_callback;
    unsigned m_id;
    bool m_cancelled;
};

class CKXResolver : public ITask {
public:
    // With a null manager the resolver makes (and owns) a thread-per-task
    // manager named "Resolver". Its request loop starts at once.
    explicit CKXResolver(ITaskManager* manager);
    // Stops the loop and waits for it: the lookup in progress completes
    // (its callback may still run), queued requests are dropped silently.
    virtual ~CKXResolver();
    CKXResolver(const CKXResolver&) = delete;
    CKXResolver& operator=(const CKXResolver&) = delete;

    // Queues one lookup; the id (1, 2, ...), or 0 once the resolver is
    // stopped. address must not be null.
    unsigned Request(const char* address, RESOLVER_ADDRTYPE_T kind, RESOLVER_CALLBACK_T callback,
                     void* user);
    // The queued request's callback will not be called; a callback already
    // running is not affected.
    void Cancel(unsigned id);

    // ITask: the request loop, stop, 1 running / 2 stopped, delete, name.
    int Run() override;
    bool Cancel() override;
    int Status() const override;
    void Delete() override;
    const std::string& Description() override;

private:
    bool OnLoopThread() const;

    bool m_running;
    std::list<std::unique_ptr<CKXResolverRequest>> m_queue;
    pthread_cond_t m_cond;
    mutable pthread_mutex_t m_lock;
    unsigned m_lastId;
    ITaskManager* m_manager;
    bool m_ownsManager;
    int m_taskId;
    std::string m_description;
    std::atomic<pthread_t> m_loopThread;
};

} // namespace sarn

#endif
