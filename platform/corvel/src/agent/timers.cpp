// Periodic timers on CLOCK_MONOTONIC, run by the core thread with the
// dispatch lock held. Removal takes the same lock, so once KXTimerRemove
// returns on any thread the callback is not running and never runs again.
#include "agent/engine.h"

#include <kx/kx.h>

#include <time.h>

#include <cstdio>
#include <queue>
#include <unordered_map>

namespace corvel {
namespace {

struct Timer {
    KX_TIMER_FN cb;
    uint32_t periodMs;
    void* user;
    const char* component;
    const char* file;
    int line;
    uint64_t due;
    uint64_t generation;   // matches the heap entry that is current
};

struct HeapEntry {
    uint64_t due;
    uint64_t generation;
    uint32_t id;
    bool operator>(const HeapEntry& o) const
    {
        return due != o.due ? due > o.due : generation > o.generation;
    }
};

// All under the dispatch lock.
std::unordered_map<uint32_t, Timer> g_timers;
std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<HeapEntry>> g_heap;
uint32_t g_nextId = 1;
uint64_t g_generation = 0;

uint64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

void Schedule(uint32_t id, Timer& t)
{
    t.generation = ++g_generation;
    g_heap.push(HeapEntry{t.due, t.generation, id});
}

// Drops heap entries of removed or rescheduled timers from the top.
void Prune()
{
    while (!g_heap.empty()) {
        const HeapEntry& top = g_heap.top();
        auto it = g_timers.find(top.id);
        if (it != g_timers.end() && it->second.generation == top.generation)
            return;
        g_heap.pop();
    }
}

}  // namespace

int TimersRunDue()
{
    DispatchGuard g(DispatchMutex());
    uint64_t now = NowMs();
    int ran = 0;
    // Bounded per pass so descriptors are not starved by a flood of timers.
    while (ran < 1000) {
        Prune();
        if (g_heap.empty() || g_heap.top().due > now)
            break;
        HeapEntry e = g_heap.top();
        g_heap.pop();
        auto it = g_timers.find(e.id);
        Timer t = it->second;
        char where[160];
        snprintf(where, sizeof where, "%s %s:%d", t.component ? t.component : "",
                 t.file ? t.file : "", t.line);
        SetLocation("timer callback", where);
        int rc = t.cb(e.id, KXGetSysUpTime(), t.user);
        ++ran;
        it = g_timers.find(e.id);
        if (it == g_timers.end() || it->second.generation != e.generation)
            continue;   // removed (or removed and re-added) inside the callback
        if (rc == -1) {
            g_timers.erase(it);
            continue;
        }
        Timer& live = it->second;
        live.due += live.periodMs;
        if (live.due <= now)
            live.due = now + live.periodMs;   // fell behind: skip the missed runs
        Schedule(e.id, live);
    }
    SetLocation("main loop", nullptr);
    return ran;
}

int TimersNextDueMs()
{
    DispatchGuard g(DispatchMutex());
    Prune();
    if (g_heap.empty())
        return -1;
    uint64_t now = NowMs();
    uint64_t due = g_heap.top().due;
    if (due <= now)
        return 0;
    uint64_t wait = due - now;
    return wait > 3600000u ? 3600000 : int(wait);
}

int TimersRemoveInRange(uintptr_t lo, uintptr_t hi)
{
    DispatchGuard g(DispatchMutex());
    int removed = 0;
    for (auto it = g_timers.begin(); it != g_timers.end();) {
        uintptr_t fn = reinterpret_cast<uintptr_t>(it->second.cb);
        if (fn >= lo && fn < hi) {
            KXLog(2, "Timer %u of %s (%s:%d) was left running by an unloaded module; removed",
                  it->first, it->second.component ? it->second.component : "",
                  it->second.file ? it->second.file : "", it->second.line);
            it = g_timers.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

size_t TimersCount()
{
    DispatchGuard g(DispatchMutex());
    return g_timers.size();
}

}  // namespace corvel

using namespace corvel;

extern "C" uint32_t KXTimerAddDebug(KX_TIMER_FN cb, uint32_t period, void* user,
                                    const char* component, const char* file, int line)
{
    if (!cb)
        return 0;
    if (period == 0)
        period = 1;
    DispatchGuard g(DispatchMutex());
    if (g_timers.size() >= 1000000)
        return 0;
    while (g_nextId == 0 || g_timers.count(g_nextId))
        ++g_nextId;
    uint32_t id = g_nextId++;
    Timer t{cb, period * 10u, user, component, file, line, 0, 0};
    if (uint64_t(period) * 10u > 0xFFFFFFFFu)
        t.periodMs = 0xFFFFFFFFu;
    t.due = NowMs() + t.periodMs;
    auto& live = g_timers[id] = t;
    Schedule(id, live);
    if (!OnCoreThread())
        LoopWake();   // the loop may be sleeping past the new due time
    return id;
}

extern "C" void KXTimerRemove(uint32_t id)
{
    if (id == 0)
        return;
    DispatchGuard g(DispatchMutex());
    g_timers.erase(id);
}
