// What the control rows of the SQL query, MDA and sp_sysmon tables share:
// octet strings held as text, the owner, user name, password and server of
// columns 4 to 7, and data control starting and stopping their runs.
#ifndef SYBASE_CONTROL_COLUMNS_H
#define SYBASE_CONTROL_COLUMNS_H

#include "job.h"

#include <kx/kx.h>
#include <melis/melis.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace sybase {

inline std::string OctetText(const KX_ASNVALUE_T* v)
{
    if (!v->v.os.data || v->v.os.len == 0)
        return std::string();
    // read as a C string: text after an embedded NUL is not kept
    const char* p = reinterpret_cast<const char*>(v->v.os.data);
    return std::string(p, strnlen(p, v->v.os.len));
}

inline void PutText(KX_ASNVALUE_T* v, const std::string& s)
{
    KXOctetStringSetN(&v->v.os, s.data(), static_cast<int>(s.size()));
}

struct ServerLogin {
    std::string owner, user, password, server;

    // Whether the column is one of the four.
    bool Get(int column, KX_ASNVALUE_T* v) const
    {
        switch (column) {
        case 4: PutText(v, owner); return true;
        case 5: PutText(v, user); return true;
        // the framework answers a zero-length string outside the core's own reads
        case 6: PutText(v, password); return true;
        case 7: PutText(v, server); return true;
        default: return false;
        }
    }
    bool Assign(int column, const KX_ASNVALUE_T* v)
    {
        switch (column) {
        case 4: owner = OctetText(v); return true;
        case 5: user = OctetText(v); return true;
        case 6: password = OctetText(v); return true;
        case 7: server = OctetText(v); return true;
        default: return false;
        }
    }
    // A row can log in only with both of these.
    bool Complete() const { return !user.empty() && !server.empty(); }
};

// A control row whose runs go to one server. Column 3 (data control: 1 on,
// 2 off) starts and stops them while the row is active; an active row
// changes no other column.
class ServerControlRow : public melis::IMelisBasicControlRow {
public:
    bool Consistent(int column, const KX_ASNVALUE_T*) const override { return column == 3 || !m_active; }
    bool OnActivate() override
    {
        m_active = true;
        if (m_dataControl == 1)
            StartMonitoring();
        return true;
    }

    virtual void StartMonitoring() = 0;
    // Stops at once: the timer goes and the running job is cancelled and
    // let go of, never waited for, so a request or a close does not wait on
    // a server. Data rows the run would have made never come.
    void StopMonitoring()
    {
        m_monitoring = false;
        if (m_timer != 0) {
            KXTimerRemove(m_timer);
            m_timer = 0;
        }
        m_run.Stop();
        std::lock_guard<std::recursive_mutex> g(m_mutex);
        m_status = 1;
    }

protected:
    // Runs proc(row) every `seconds` while monitoring; none for 0 or less.
    void StartTimer(int32_t seconds, int (*proc)(uint32_t, uint32_t, void*), void* row, const char* what,
                    int line)
    {
        if (seconds > 0 && m_timer == 0) {
            const uint64_t period = static_cast<uint64_t>(seconds) * 100;
            m_timer = KXTimerAddDebug(proc, static_cast<uint32_t>(period), row, "COMPONENT", what, line);
        }
    }

    // Columns 1 and 3 to 7; whether the column is one of them.
    bool GetShared(int column, KX_ASNVALUE_T* v) const
    {
        switch (column) {
        case 1: v->v.i = static_cast<int32_t>(GetIndex()); return true;
        case 3: v->v.i = m_dataControl; return true;
        default: return m_login.Get(column, v);
        }
    }
    bool AssignShared(int column, const KX_ASNVALUE_T* v)
    {
        // switched at commit, so a failed request never starts or stops a run
        if (column == 3) {
            m_dataControl = v->v.i;
            return true;
        }
        return m_login.Assign(column, v);
    }
    void SyncDataControl()
    {
        if (!m_active)
            return;
        if (m_dataControl == 1 && !m_monitoring)
            StartMonitoring();
        else if (m_dataControl == 2 && m_monitoring)
            StopMonitoring();
    }

    int32_t m_dataControl = 1;
    ServerLogin m_login;  // columns 4 to 7
    bool m_active = false;
    bool m_monitoring = false;
    JobSlot m_run;
    uint32_t m_timer = 0;
    // the run status (1 when no run goes on) and the run's other results
    mutable std::recursive_mutex m_mutex;
    int32_t m_status = 1;
};

}  // namespace sybase

#endif
