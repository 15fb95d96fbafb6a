// srProcessorTable: one row per hrProcessorTable row of hostres, keyed by
// its hrDeviceIndex. Row k reads the /proc/stat line of CPU k-1 (hostres
// numbers processors from 1), so offline CPUs do not shift the figures.
#include "sysres.h"

namespace te_sysres {

// Samples the CPU counters on a timer and serves them as an SNMP table. Init makes one sampled row
// per processor found, fixes the key list, starts the timer and registers the columns. Each timer
// run re-reads the counters, and the get handlers only copy the last sample through Fill. Timer
// and handlers are static and reach the table through m_this, so they do nothing useful once it is
// null.
CProcessorTable* CProcessorTable::m_this = nullptr;

namespace {
const char kProcessorLoad[] = ".1.3.6.1.2.1.25.3.3.1.2";
} // namespace

// Turns counter differences into whole percentages that add up to 100. User, system and wait are
// rounded down and idle gets the remainder: differences of 150 idle, 30 user, 15 system and 5 wait
// give 15, 7 and 2, and idle 76 instead of 75. A total of 0 returns the initial values, which also
// avoids dividing by zero.
CpuPercent Percentages(uint64_t dIdle, uint64_t dUser, uint64_t dSystem, uint64_t dWait)
{
    CpuPercent p;
    const uint64_t total = dIdle + dUser + dSystem + dWait;
    if (total == 0)
        return p;
    p.idle = 0;
    p.user = uint32_t(dUser * 100 / total);
    if (p.user > 99) {
        p.user = 100;
        return p;
    }
    p.system = uint32_t(dSystem * 100 / total);
    if (p.user + p.system > 99) {
        p.system = 100 - p.user;
        return p;
    }
    p.wait = uint32_t(dWait * 100 / total);
    if (p.user + p.system + p.wait > 99) {
        p.wait = 100 - p.user - p.system;
        return p;
    }
    p.idle = 100 - p.user - p.system - p.wait;
    return p;
}

CSampledProcessor::CSampledProcessor(int cpu) : m_cpu(cpu)
{
    // Gives the row figures before the first timer run.
    Sample();
}

void CSampledProcessor::Sample()
{
    // Set before the read, so it moves on even when the read or parse fails and the other figures
    // keep their last values.
    lastUpdate = KXGetSysUpTime();
    std::string text;
    if (!ReadWhole(ProcPath("stat"), &text))
        return;
    CpuTimes t;
    if (!ParseCpuLine(text, m_cpu, &t))
        return;
    uint64_t cur[4];
    if (t.count < 4) {
        cur[0] = cur[1] = cur[2] = cur[3] = 0;
    } else {
        // A line without a fifth counter leaves m_wait as it was.
        if (t.count >= 5)
            m_wait = t.wait;
        cur[0] = t.idle;
        cur[1] = t.user + t.nice;
        cur[2] = t.system;
        cur[3] = m_wait;
    }
    // a counter that went back (CPU hot-plugged) counts as no time passed
    uint64_t d[4];
    for (int i = 0; i < 4; ++i)
        d[i] = cur[i] >= m_prev[i] ? cur[i] - m_prev[i] : 0;
    pct = Percentages(d[0], d[1], d[2], d[3]);
    for (int i = 0; i < 4; ++i)
        m_prev[i] = cur[i];
    // The columns are 32 bits wide, so these wrap at 2^32; the percentages above come from the
    // 64-bit counters and are not affected.
    idle = uint32_t(cur[0]);
    user = uint32_t(cur[1]);
    system = uint32_t(cur[2]);
    wait = uint32_t(cur[3]);
}

// Timer and registration go before the rows, because both callbacks read rows through m_this.
CProcessorTable::~CProcessorTable()
{
    if (m_timer)
        KXTimerRemove(m_timer);
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    for (auto& [k, p] : m_rows)
        delete p;
    if (m_this == this)
        m_this = nullptr;
}

bool CProcessorTable::Init()
{
    m_this = this;
    WalkColumn(kProcessorLoad, [&](const KX_VARBIND_T& vb) {
        // The column OID has 11 parts, so ids[11] is the first index part and an OID shorter than
        // 12 has none.
        if (vb.value.type != KX_ASN_INTEGER || vb.oid.len < 12)
            return;
        const uint32_t key = vb.oid.ids[11];
        // Key 0 would give CPU -1; a repeated key would overwrite, and so leak, the row already
        // made.
        if (key >= 1 && !m_rows.count(key))
            m_rows[key] = new CSampledProcessor(int(key - 1));
    });
    // std::map yields the keys in ascending order. Rows are added nowhere else, so m_keys keeps
    // matching m_rows.
    for (auto& [k, p] : m_rows)
        m_keys.push_back(k);
    if (!m_rows.empty())
        m_timer = KXTimerAddDebug(Timer, g_interval, nullptr, "COMPONENT", "sr_sampledprocessor", 83);
    static const char* const kOids[] = {"2.1.1", "2.1.2", "2.1.3", "2.1.4", "2.1.5",
                                        "2.1.6", "2.1.7", "2.1.8", "2.1.9", "2.1.10"};
    for (int c = 1; c <= 10; ++c) {
        // Columns 1 and 6 to 9 are integers, 2 to 5 and 10 are time ticks; Fill must set the same
        // type for each.
        const int type = c == 1 || (c >= 6 && c <= 9) ? KX_ASN_INTEGER : KX_ASN_TIMETICKS;
        m_vars[c - 1] = MakeVar(kOids[c - 1], type, c == 1 ? KX_ACCESS_NOT_ACCESSIBLE : KX_ACCESS_READ_ONLY, c,
                                TableGetProc, TableGetNextProc);
    }
    m_handle = KXMibModuleRegister_cpp(".1.3.6.1.4.1.1977.9", m_vars, 10, nullptr, "srProcessorTable",
                                       "System Resources Processor Table");
    return m_handle > 0;
}

int CProcessorTable::Timer(uint32_t, uint32_t, void*)
{
    if (m_this)
        for (auto& [k, p] : m_this->m_rows)
            p->Sample();
    return 0;
}

void CProcessorTable::Fill(KX_VARBIND_T* vb, int column, uint32_t key) const
{
    // at() throws for an unknown key, so callers pass only keys from m_keys.
    const CSampledProcessor& p = *m_rows.at(key);
    switch (column) {
    case 1: KXVarBindSetInt(vb, KX_ASN_INTEGER, int32_t(key)); break;
    case 2: KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, p.idle); break;
    case 3: KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, p.user); break;
    case 4: KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, p.system); break;
    case 5: KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, p.wait); break;
    case 6: KXVarBindSetInt(vb, KX_ASN_INTEGER, int32_t(p.pct.idle)); break;
    case 7: KXVarBindSetInt(vb, KX_ASN_INTEGER, int32_t(p.pct.user)); break;
    case 8: KXVarBindSetInt(vb, KX_ASN_INTEGER, int32_t(p.pct.system)); break;
    case 9: KXVarBindSetInt(vb, KX_ASN_INTEGER, int32_t(p.pct.wait)); break;
    case 10: KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, p.lastUpdate); break;
    }
}

int CProcessorTable::TableGetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    const int column = CMibGroup::Column(ctx);
    // The same message and result cover a table that is gone and a column outside 1 to 10; Fill
    // has no case for other columns and would leave vb unset.
    if (!m_this || column < 1 || column > 10) {
        KXError(3, L"Request for column %d in sysResources.srProcessorTable", column);
        return 0;
    }
    return IndexedGet(vb, ctx, m_this->m_keys, [&](uint32_t k) { m_this->Fill(vb, column, k); });
}

int CProcessorTable::TableGetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    const int column = CMibGroup::Column(ctx);
    if (!m_this || column < 1 || column > 10) {
        KXError(3, L"Request for column %d in sysResources.srProcessorTable", column);
        return 0;
    }
    return IndexedGetNext(vb, ctx, m_this->m_keys, [&](uint32_t k) { m_this->Fill(vb, column, k); });
}

} // namespace te_sysres
