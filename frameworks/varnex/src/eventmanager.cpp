/*
 * Keeps the process-wide table of events and runs what hangs on them when one is pulsed. Changes
 * to events, handlers and the listener go through a write hold on one lock, while lookups and
 * pulses take a read hold. Pulse copies the event, the listener and the handler list, releases the
 * lock, and only then sends the trap, tells the listener and calls the handlers. A handler can be
 * added only while its event exists. The C functions at the end forward to the single instance,
 * creating it if needed.
 */
#include <varnex/eventmanager.h>

#include <mutex>
#include <unordered_map>

EventListener::~EventListener() = default;

std::atomic<EventManager*> EventManager::s_instance{nullptr};

namespace {

// Serialises creation and destruction of the instance; Instance() takes it only when it finds no
// manager.
std::mutex g_instanceMutex;

// Nesting depth of each handler on this thread. One map per thread instead
// of one thread-specific key per handler: keys are a small process-wide
// resource and tables can hold many handlers.
thread_local std::unordered_map<int, int> t_depth;

class ReadHold {
public:
    explicit ReadHold(brenic::RWLock& l) : m_lock(l) { m_lock.LockRead(); }
    ~ReadHold() { m_lock.Unlock(); }

private:
    brenic::RWLock& m_lock;
};

// Nothing is called out while the lock is held, so the write hold is never
// an upgrade and is not refused; ok() guards anyway.
class WriteHold {
public:
    // The result of LockWrite is kept because the destructor may unlock only what was really
    // acquired.
    explicit WriteHold(brenic::RWLock& l) : m_lock(l), m_held(l.LockWrite()) {}
    ~WriteHold()
    {
        if (m_held)
            m_lock.Unlock();
    }
    bool ok() const { return m_held; }

private:
    brenic::RWLock& m_lock;
    bool m_held;
};

}  // namespace

EventManager::EventManager() = default;
EventManager::~EventManager() = default;

EventManager* EventManager::Instance()
{
    // Pairs with the release store below: a thread that sees the pointer also sees the finished
    // object.
    EventManager* m = s_instance.load(std::memory_order_acquire);
    if (m)
        return m;
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    // Another thread may have created the manager while this one waited for the mutex, so look
    // again. The mutex already gives the ordering, so relaxed is enough.
    m = s_instance.load(std::memory_order_relaxed);
    if (!m) {
        m = new EventManager();
        s_instance.store(m, std::memory_order_release);
    }
    return m;
}

void EventManager::Destroy()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    // The pointer is cleared before the delete, and a later Instance() builds a new, empty
    // manager. Without a manager this deletes null, which does nothing.
    delete s_instance.exchange(nullptr, std::memory_order_acq_rel);
}

bool EventManager::AddEvent(int index, int type, const char* community)
{
    WriteHold hold(m_lock);
    if (!hold.ok())
        return false;
    // emplace doesn't overwrite: for an index already present the old event stays as it was and
    // the answer is false. A null community is stored as an empty string, which Pulse turns back
    // into null.
    return m_events.emplace(index, Event{type, community ? community : ""}).second;
}

bool EventManager::UpdateEvent(int index, int type, const char* community)
{
    WriteHold hold(m_lock);
    if (!hold.ok())
        return false;
    auto it = m_events.find(index);
    if (it == m_events.end())
        return false;
    it->second.type = type;
    it->second.community = community ? community : "";
    return true;
}

bool EventManager::RemoveEvent(int index)
{
    WriteHold hold(m_lock);
    // m_handlers is left alone; its entries for this index stay dormant, since Pulse returns early
    // while the event is missing.
    return hold.ok() && m_events.erase(index) > 0;
}

bool EventManager::RegisterListener(EventListener* listener)
{
    WriteHold hold(m_lock);
    if (!hold.ok() || m_listener)
        return false;
    m_listener = listener;
    return true;
}

void EventManager::RemoveListener(EventListener* listener)
{
    WriteHold hold(m_lock);
    // Comparing first keeps a listener that was refused registration from removing the one in
    // place.
    if (hold.ok() && m_listener == listener)
        m_listener = nullptr;
}

// The two overloads of RegisterHandler each fill one of the function pointers and leave the other
// null; Pulse chooses the call by which one is set.
int EventManager::AddHandler(int index, KX_EVENT_HANDLER_FN plain, KX_EVENT_HANDLERV_FN withBinds, void* user)
{
    if (!plain && !withBinds)
        return 0;
    int id;
    {
        WriteHold hold(m_lock);
        // The check and the insertion share one write hold, so the event can't be removed between
        // them.
        if (!hold.ok() || m_events.find(index) == m_events.end())
            return 0;
        auto info = std::make_shared<HandlerInfo>();
        // m_lastId starts at 1 and is incremented first, so the first id is 2 and 0 stays free to
        // mean failure.
        info->id = id = ++m_lastId;
        info->plain = plain;
        info->withBinds = withBinds;
        info->user = user;
        m_handlers[index].push_back(std::move(info));
    }
    // id is declared outside the block so that logging happens after the lock is released.
    KXLog(5, "[EVENTMAN] Added Handler idx=%d,id=%d", index, id);
    return id;
}

int EventManager::RegisterHandler(int index, KX_EVENT_HANDLER_FN handler, void* user)
{
    return AddHandler(index, handler, nullptr, user);
}

int EventManager::RegisterHandler(int index, KX_EVENT_HANDLERV_FN handler, void* user)
{
    return AddHandler(index, nullptr, handler, user);
}

bool EventManager::DeregisterHandler(int id)
{
    {
        WriteHold hold(m_lock);
        if (!hold.ok())
            return false;
        bool found = false;
        // Handlers are grouped by event index, not by id, so every list may have to be searched.
        // Ids are unique within the manager, so the first match ends it.
        for (auto it = m_handlers.begin(); it != m_handlers.end() && !found; ++it) {
            auto& list = it->second;
            for (auto h = list.begin(); h != list.end(); ++h) {
                if ((*h)->id == id) {
                    // a pulse holding a snapshot sees the flag and skips it
                    (*h)->removed.store(true, std::memory_order_release);
                    list.erase(h);
                    found = true;
                    break;
                }
            }
            if (found && list.empty()) {
                // Erasing invalidates the iterator, so the loop must be left before its increment
                // runs.
                m_handlers.erase(it);
                break;
            }
        }
        if (!found)
            return false;
    }
    KXLog(5, "[EVENTMAN] Removed Handler id = %d", id);
    return true;
}

bool EventManager::Verify(int index)
{
    ReadHold hold(m_lock);
    return m_events.find(index) != m_events.end();
}

bool EventManager::Type(int index, int& type)
{
    ReadHold hold(m_lock);
    auto it = m_events.find(index);
    if (it == m_events.end())
        return false;
    type = it->second.type;
    return true;
}

int EventManager::Pulse(int index, const KX_OBJID_T* trapOid, const KX_OBJID_T* enterprise, int specific,
                        const KX_VARBINDLIST_T* binds, void* context) const
{
    // These copies are all that the calls below use. The shared pointers keep each HandlerInfo
    // alive even if it is deregistered meanwhile.
    Event event;
    EventListener* listener;
    std::vector<std::shared_ptr<HandlerInfo>> handlers;
    {
        ReadHold hold(m_lock);
        auto it = m_events.find(index);
        if (it == m_events.end())
            return 0;
        event = it->second;
        listener = m_listener;
        auto h = m_handlers.find(index);
        if (h != m_handlers.end())
            handlers = h->second;
    }

    if (event.type == 3 || event.type == 4)
        KXSendTrap(trapOid, enterprise, 6, specific, binds,
                   event.community.empty() ? nullptr : event.community.c_str());
    // The listener is told for every event type, also for those that send no trap.
    if (listener)
        listener->Pulse(index);

    for (const auto& h : handlers) {
        // Checked right before each call, so a handler removed by an earlier one in this same loop
        // is skipped.
        if (h->removed.load(std::memory_order_acquire))
            continue;
        KXLog(5, "[EVENTMAN] Processing Handler for idx = %d id = %d", index, h->id);
        int& depth = t_depth[h->id];
        ++depth;
        // The depth is raised before the test. A handler that pulses its own event runs at depths
        // 1 to 10; the eleventh entry is logged and skipped, which ends the recursion.
        if (depth > MAX_NESTING) {
            KXLog(2,
                  "Event feedback cycle detected (%d chained calls > the limit of %d) for event ID %d "
                  "(triggers itself directly or indirectly). This event will be ignored.",
                  depth, MAX_NESTING, index);
        } else if (h->withBinds) {
            h->withBinds(index, h->user, context, binds);
        } else {
            h->plain(index, h->user, context);
        }
        // The handler may have pulsed again and grown the map: look the
        // counter up afresh.
        auto d = t_depth.find(h->id);
        // A skipped call is counted down as well, matching the increment above. At zero the entry
        // goes, so the map holds just the handlers in progress on this thread.
        if (d != t_depth.end() && --d->second <= 0)
            t_depth.erase(d);
    }
    return 0;
}

// ---- C interface --------------------------------------------------------------

extern "C" {

int KXEventRegister(int index, KX_EVENT_HANDLER_FN handler, void* user)
{
    // The type of the handler selects the overload; C has no overloading, hence the two names.
    return EventManager::Instance()->RegisterHandler(index, handler, user);
}

int KXEventRegisterV(int index, KX_EVENT_HANDLERV_FN handler, void* user)
{
    return EventManager::Instance()->RegisterHandler(index, handler, user);
}

bool KXEventDeregister(int id)
{
    return EventManager::Instance()->DeregisterHandler(id);
}

bool KXEventVerify(int index)
{
    return EventManager::Instance()->Verify(index);
}

bool KXEventType(int index, int* type)
{
    // A local receives the type, so a caller may pass null just to ask whether the event exists.
    int t = 0;
    if (!EventManager::Instance()->Type(index, t))
        return false;
    if (type)
        *type = t;
    return true;
}

int KXEventPulse(int index, const KX_OBJID_T* trapOid, const KX_OBJID_T* enterprise, int specific,
                 const KX_VARBINDLIST_T* binds, void* context)
{
    return EventManager::Instance()->Pulse(index, trapOid, enterprise, specific, binds, context);
}

}  // extern "C"
