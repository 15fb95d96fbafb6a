// EventManager: the one event manager of the process, behind the KXEvent
// functions. rmonc-module owns its events (adds, updates and removes them as
// its event rows change) and is its only listener.
//
// Handlers run on the pulsing thread, outside the manager's lock: a pulse
// copies what it needs under the read lock and then calls out. So a handler
// may pulse, register and deregister handlers, and events may change, while
// pulses run on other threads, without deadlock. The price: a handler that
// another thread deregisters while a pulse is already calling out may still
// get that pulse's call; its owner keeps the user data valid until its own
// threads are done with the event.
#ifndef VARNEX_EVENTMANAGER_H
#define VARNEX_EVENTMANAGER_H

#include <varnex/events.h>

#include <brenic/sync.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

class EventListener {
public:
    virtual ~EventListener();
    virtual void Pulse(int index) = 0;
};

class EventManager {
public:
    // A handler re-entered more often than this on one thread within one
    // chain of pulses is skipped.
    static constexpr int MAX_NESTING = 10;

    struct Event {
        int type;  // RMON eventType: 1 none, 2 log, 3 snmp-trap, 4 log-and-trap
        std::string community;
    };

    struct HandlerInfo {
        int id;
        KX_EVENT_HANDLER_FN plain;
        KX_EVENT_HANDLERV_FN withBinds;
        void* user;
        std::atomic<bool> removed{false};
    };

    // created on first use
    static EventManager* Instance();
    // Deletes the manager with its events, handlers and listener reference;
    // only when no other thread uses it.
    static void Destroy();

    bool AddEvent(int index, int type, const char* community);
    bool UpdateEvent(int index, int type, const char* community);
    // The event's handlers stay registered for a later event of that index.
    bool RemoveEvent(int index);
    // false when a listener is already set
    bool RegisterListener(EventListener* listener);
    // forgets the listener when it is the one set
    void RemoveListener(EventListener* listener);

    // id from 2 on; 0 when the event does not exist
    int RegisterHandler(int index, KX_EVENT_HANDLER_FN handler, void* user);
    int RegisterHandler(int index, KX_EVENT_HANDLERV_FN handler, void* user);
    bool DeregisterHandler(int id);
    bool Verify(int index);
    bool Type(int index, int& type);
    int Pulse(int index, const KX_OBJID_T* trapOid, const KX_OBJID_T* enterprise, int specific,
              const KX_VARBINDLIST_T* binds, void* context) const;

private:
    EventManager();
    ~EventManager();
    EventManager(const EventManager&) = delete;
    EventManager& operator=(const EventManager&) = delete;

    int AddHandler(int index, KX_EVENT_HANDLER_FN plain, KX_EVENT_HANDLERV_FN withBinds, void* user);

    mutable brenic::RWLock m_lock;
    std::map<int, Event> m_events;
    std::map<int, std::vector<std::shared_ptr<HandlerInfo>>> m_handlers;
    int m_lastId = 1;
    EventListener* m_listener = nullptr;

    static std::atomic<EventManager*> s_instance;
};

#endif
