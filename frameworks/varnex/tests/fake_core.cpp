/*
 * Records the traps and log lines the event manager sends to the core, plus a sequence of short
 * words that tests add to through Note. One mutex guards all three lists, and the getters return
 * copies, so a test can walk a result while other threads still pulse. Reset empties the lists
 * together.
 */
#include "fake_core.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex g_mutex;
std::vector<fake::Trap> g_traps;
std::vector<fake::LogLine> g_logs;
std::vector<std::string> g_sequence;
}  // namespace

namespace fake {

std::vector<Trap> Traps()
{
    std::lock_guard<std::mutex> g(g_mutex);
    return g_traps;
}

std::vector<LogLine> Logs()
{
    std::lock_guard<std::mutex> g(g_mutex);
    return g_logs;
}

void Reset()
{
    std::lock_guard<std::mutex> g(g_mutex);
    g_traps.clear();
    g_logs.clear();
    g_sequence.clear();
}

void Note(const std::string& what)
{
    std::lock_guard<std::mutex> g(g_mutex);
    g_sequence.push_back(what);
}

std::vector<std::string> Sequence()
{
    std::lock_guard<std::mutex> g(g_mutex);
    return g_sequence;
}

}  // namespace fake

extern "C" {

int KXSendTrap(const KX_OBJID_T* trapOid, const KX_OBJID_T* enterprise, int generic, int specific,
               const KX_VARBINDLIST_T* binds, const char* community)
{
    fake::Trap t;
    if (trapOid)
        t.trapOid.assign(trapOid->ids, trapOid->ids + trapOid->len);
    if (enterprise)
        t.enterprise.assign(enterprise->ids, enterprise->ids + enterprise->len);
    t.generic = generic;
    t.specific = specific;
    // Keeps the pointer, not the contents: good for an identity check only.
    t.binds = binds;
    t.community = community ? community : "(null)";
    // Note takes g_mutex itself and the mutex is not recursive, so the lock below must come after
    // this call.
    fake::Note("trap");
    std::lock_guard<std::mutex> g(g_mutex);
    g_traps.push_back(t);
    return 1;
}

void KXLog(int level, const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(g_mutex);
    g_logs.push_back({level, buf});
}

}  // extern "C"
