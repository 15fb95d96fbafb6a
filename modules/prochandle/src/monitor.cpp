// The monitor: one thread scans /proc once per pass for every client that is
// due, with the union of their filters, and rebuilds their rows.
//
// Lock order everywhere: control table, data table, port table, then the
// monitor's mutex. Expressions and filters of clients that left are freed by
// the thread between passes (or after it has ended), never during a pass.
#include "tables.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

namespace prochandle {

// Runs the periodic scan and publishes its results. Register and DeRegister change the client map
// under the mutex; UpdateThread collects the due clients, scans without holding a lock, and hands
// the handles to UpdateTables, which sorts them out per client. Register takes ownership of the
// expression and filter, and Release is where a stored client's pair is freed. m_wake and
// m_running end the thread's sleep, and Stop joins the thread before deleting the instance.
PhMonitor* PhMonitor::_instance = nullptr;

PhMonitor* PhMonitor::Instance()
{
    if (!_instance)
        _instance = new (std::nothrow) PhMonitor();
    return _instance;
}

void PhMonitor::Stop()
{
    // Uses the pointer directly rather than Instance(), which would create a monitor just to stop
    // it. The caller must hold no table lock, since the thread being joined may need it to finish
    // its pass.
    PhMonitor* m = _instance;
    if (!m)
        return;
    if (m->m_running.exchange(false)) {
        {
            // Taking the mutex keeps the wake-up from falling between the thread's test of its
            // condition and its going to sleep, where it would be lost.
            std::lock_guard<std::mutex> g(m->m_mutex);
            m->m_wake = true;
        }
        m->m_cond.notify_all();
    }
    if (m->m_thread.joinable())
        m->m_thread.join();
    _instance = nullptr;
    delete m;
}

PhMonitor::~PhMonitor()
{
    for (auto& [i, c] : m_clients)
        Release(c);
    for (auto& [i, c] : m_retired)
        Release(c);
}

void PhMonitor::Release(Client& c)
{
    PhFreeFilter(c.filter);
    mavFree(c.expression);
    c.filter = nullptr;
    c.expression = nullptr;
}

bool PhMonitor::Start()
{
    // The exchange lets one caller through to create the thread; others see true and return.
    if (m_running.exchange(true))
        return true;
    if (m_thread.joinable())
        m_thread.join();   // a thread that ended on its own (scanner failure)
    try {
        m_thread = std::thread(&PhMonitor::UpdateThread, this);
    } catch (...) {
        KXLog(3, "[PROCHANDLE] Unable to start monitor thread");
        m_running = false;
        return false;
    }
    return true;
}

bool PhMonitor::Register(uint32_t index, uint64_t interval, MAV* expression, ph_filter_t* filter, int count,
                         uint32_t stamp)
{
    bool added = false;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (!m_clients.count(index)) {
            Client c;
            c.interval = interval;
            c.stamp = stamp;
            c.filter = filter;
            c.count = count;
            c.expression = expression;
            m_clients[index] = c;
            added = true;
        }
        m_wake = true;
    }
    m_cond.notify_all();
    // The index was taken, so the existing client stays as it is and the arguments passed in are
    // freed here, as ownership was already handed over.
    if (!added) {
        PhFreeFilter(filter);
        mavFree(expression);
    }
    return added;
}

void PhMonitor::DeRegister(uint32_t index)
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_clients.find(index);
    if (it == m_clients.end())
        return;
    auto old = m_retired.find(index);
    // The index left twice before the thread emptied the list. The older pair is freed now, as the
    // map holds one retired client per index.
    if (old != m_retired.end()) {
        Release(old->second);
        m_retired.erase(old);
    }
    m_retired[index] = it->second;
    m_clients.erase(it);
}

void PhMonitor::UpdateThread()
{
    ph_state_t* state = PhInit(nullptr);
    if (!state) {
        KXLog(3, "[PROCHANDLE] Unable to initialize ph library");
        m_running = false;
        return;
    }
    std::vector<ph_handle_t> handles;
    while (m_running) {
        uint32_t now = KXGetSysUpTime();
        ph_filter_t* combined = nullptr;
        int count = 0;
        bool due = false;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            for (auto& [index, c] : m_clients) {
                // The 32-bit subtraction survives a wrap of the uptime counter: from 4294967290 to
                // 5 gives 11. A client that was never updated is due at once.
                if (c.updated && uint64_t(uint32_t(now - c.lastUpdate)) < c.interval)
                    continue;
                // The entries are copied into the union, so the scan does not depend on a client's
                // own filter while the mutex is free.
                combined = PhFilterAppend(combined, &count, c.filter, c.count);
                c.lastUpdate = now;
                c.updated = true;
                due = true;
            }
        }
        if (!m_running) {
            PhFreeFilter(combined);
            break;
        }
        if (due) {
            PhUpdate(state, combined, count);
            ph_handle_t h;
            while (m_running && PhStep(state, h))
                handles.push_back(h);
            PhFreeFilter(combined);
            // Called without the mutex, because UpdateTables takes the table locks first and the
            // mutex last.
            UpdateTables(now, handles);
            handles.clear();
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        for (auto& [i, c] : m_retired)
            Release(c);
        m_retired.clear();
        // Wait until the next client is due; hundredths to milliseconds in 64 bits.
        bool limited = false;
        uint64_t waitMs = 0;
        // The time is read again because the scan may have taken long; the earlier value would
        // make the wait too long.
        uint32_t fresh = KXGetSysUpTime();
        for (auto& [index, c] : m_clients) {
            uint64_t elapsed = c.updated ? uint64_t(uint32_t(fresh - c.lastUpdate)) : c.interval;
            // With an interval of 3000 and 1000 elapsed, 2000 hundredths are left, which is 20000
            // ms.
            uint64_t left = elapsed >= c.interval ? 0 : (c.interval - elapsed) * 10u;
            waitMs = limited ? std::min(waitMs, left) : left;
            limited = true;
        }
        auto woken = [this] { return m_wake || !m_running; };
        // The cap of 2^40 ms, about 1.1e18 ns, still fits a signed 64-bit nanosecond count.
        if (limited)
            m_cond.wait_for(lock, std::chrono::milliseconds(std::min<uint64_t>(waitMs, 1ull << 40)), woken);
        else
            m_cond.wait(lock, woken);
        m_wake = false;
    }
    PhFree(state);
}

void PhMonitor::UpdateTables(uint32_t now, const std::vector<ph_handle_t>& handles)
{
    PhControlTable* control = PhControlTable::Current();
    PhDataTable* data = PhDataTable::Current();
    PhPortTable* port = PhPortTable::Current();
    if (!control || !data || !port)
        return;
    melis::GroupLock lc(*control);
    melis::GroupLock ld(*data);
    melis::GroupLock lp(*port);
    std::lock_guard<std::mutex> g(m_mutex);
    for (auto& [index, c] : m_clients) {
        auto* row = dynamic_cast<PhControlRow*>(control->FindRow(index));
        // Skips clients that were not part of this pass, and rows whose stamp differs because the
        // index now belongs to another registration.
        if (!row || c.lastUpdate != now || c.stamp != row->Stamp())
            continue;
        while (data->RemoveRowWithPrefix(index)) {
        }
        while (port->RemoveRowWithPrefix(index)) {
        }
        uint32_t seq = 1, found = 0;
        for (const ph_handle_t& h : handles) {
            // The scan used the union of the filters, so each handle is tested again against this
            // client's own filter and then its name expression.
            if (PhTest(h, c.filter, c.count) <= 0 ||
                !mavMatch(c.expression, h.name, static_cast<int>(strnlen(h.name, sizeof h.name)), MAV_TEXT))
                continue;
            HandleView v;
            v.name = h.name;
            v.pid = h.pid;
            v.fd = h.fd;
            v.type = h.type == PH_SOCKET ? (h.transport == PH_TCP ? 2 : 3) : h.type == PH_PIPE ? 4 : 1;
            if (h.type == PH_SOCKET) {
                char text[INET6_ADDRSTRLEN + 8];
                FormatAddress(h.local, h.localPort, text, sizeof text);
                v.local = text;
                FormatAddress(h.remote, h.remotePort, text, sizeof text);
                v.remote = text;
            } else {
                v.local = h.path;
            }
            auto* d = new PhDataRow(v);
            // The table owns the row once AddRow succeeds; a refused row is deleted here and not
            // counted in found.
            if (data->AddRow(d, index, seq))
                ++found;
            else
                delete d;
            // 100000 lies above the highest port, 65535, so files and pipes sort behind all
            // sockets and cannot collide with one.
            uint32_t p = h.type == PH_SOCKET ? h.localPort : 100000u;
            auto* r = new PhPortRow(v);
            if (!port->AddRow(r, index, p, uint32_t(h.pid), uint32_t(h.fd)))
                delete r;
            ++seq;
        }
        row->Update(found, now);
    }
}

} // namespace prochandle
