// srUserLoginTable: the USER_PROCESS entries of utmp, each with the newest
// process started in its process tree. Rebuilt at most every 10 s.
#include "sysres.h"

#include <pwd.h>
#include <utmp.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

namespace te_sysres {

namespace {

std::string g_utmpPath = "/var/run/utmp";

// The column numbers select the cases in CLoginTableEntry::Get; the row of zeros ends the list.
const melis::IMelisGroup::var_t kLoginVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 0, 0},
    {2, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 32},
    {3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {4, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0},
    {5, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 32},
    {6, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 256},
    {7, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {8, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {0, 0, 0, 0, 0},
};

// A utmp field that is completely filled has no terminating NUL, so the length is bounded by the
// field's size.
std::string Field(const char* p, size_t max)
{
    return std::string(p, strnlen(p, max));
}

class CLoginTableEntry : public melis::IMelisRow {
public:
    CLoginTableEntry(LoginRec rec, uint32_t ticks, int descendant)
        : m_rec(std::move(rec)), m_ticks(ticks), m_descendant(descendant) {}
    void Get(int column, KX_ASNVALUE_T* v) const override
    {
        auto text = [&](const std::string& s) { KXOctetStringSetN(&v->v.os, s.data(), int(s.size())); };
        switch (column) {
        case 1: v->v.i = int32_t(m_rec.index); break;
        case 2: text(m_rec.user); break;
        case 3: text(m_rec.description); break;
        case 4: v->v.u = m_ticks; break;
        case 5: text(m_rec.device); break;
        case 6: text(m_rec.origin); break;
        case 7: v->v.i = m_rec.pid; break;
        case 8: v->v.i = m_descendant; break;
        default: KXError(3, L"Request for column %d in srUserLoginTable", column);
        }
    }

private:
    LoginRec m_rec;
    uint32_t m_ticks;
    int m_descendant;
};

} // namespace

// Takes effect at the next ReadLogins, which names the file afresh on each call; null restores the
// default.
void SetUtmpPath(const char* path)
{
    g_utmpPath = path ? path : "/var/run/utmp";
}

// The utmp functions keep one open file and position for the whole process, so two calls must not
// overlap.
std::vector<LoginRec> ReadLogins()
{
    std::vector<LoginRec> out;
    std::vector<int> seen;
    // Entries that cannot use their pid as index count down from the largest Integer32. Two logins
    // with pid 812 get 812 and 2147483647; the next such entry gets 2147483646.
    uint32_t spare = 2147483647u;
    utmpname(g_utmpPath.c_str());
    setutent();
    struct utmp buf, *ent;
    while (getutent_r(&buf, &ent) == 0) {
        if (ent->ut_type != USER_PROCESS)
            continue;
        LoginRec r;
        r.user = Field(ent->ut_user, sizeof ent->ut_user);
        r.device = Field(ent->ut_line, sizeof ent->ut_line);
        r.origin = Field(ent->ut_host, sizeof ent->ut_host);
        r.time = ent->ut_tv.tv_sec;
        r.pid = ent->ut_pid;
        if (std::find(seen.begin(), seen.end(), r.pid) == seen.end() && r.pid > 0) {
            r.index = uint32_t(r.pid);
            seen.push_back(r.pid);
        } else {
            r.index = spare--;
        }
        struct passwd pw, *res = nullptr;
        char pwbuf[2048];
        // An error, such as a buffer too small for the entry, gives "?". An unknown user is no
        // error: rc is 0, res stays null and the description stays empty. The strings in pw point
        // into pwbuf and are copied before it goes out of scope.
        int rc = getpwnam_r(r.user.c_str(), &pw, pwbuf, sizeof pwbuf, &res);
        if (rc != 0)
            r.description = "?";
        else if (!res)
            KXError(5, L"UnixLogin: Error getting user description");
        else if (pw.pw_gecos)
            r.description = pw.pw_gecos;
        out.push_back(std::move(r));
    }
    endutent();
    return out;
}

// Climbs from each process through its parents and, if the climb meets loginPid, keeps the process
// with the latest start. With login 100, its child 200 started at 50 and grandchild 300 started at
// 70, the answer is 300. Without descendants it is loginPid itself. On equal starts the lower pid
// stays, as the map is walked in ascending order.
int NewestDescendant(const std::map<int, ProcNode>& procs, int loginPid)
{
    int best = loginPid;
    int64_t bestStart = 0;
    for (const auto& [pid, node] : procs) {
        int cur = node.ppid;
        size_t steps = 0;
        while (true) {
            auto it = procs.find(cur);
            if (it == procs.end())
                break;
            // A chain without a loop visits each process at most once, so more steps than
            // processes prove a cycle.
            if (++steps > procs.size()) {
                KXError(5, L"Broke out of a potentially infinite loop in srUserLoginTable due to Windows returning an "
                           L"inconsistent process snapshot (PID %lu).",
                        (unsigned long)cur);
                break;
            }
            if (cur == loginPid) {
                if (int64_t(node.start) > bestStart) {
                    best = pid;
                    bestStart = int64_t(node.start);
                }
                break;
            }
            // A process that is its own parent ends the climb quietly, without the message above.
            if (it->second.ppid == cur)
                break;
            cur = it->second.ppid;
        }
    }
    return best;
}

CLoginTable::CLoginTable() : IMelisTable(kLoginVars, 1, 0, false, true, 0, 0)
{
    // Wall-clock second at which the uptime was 0; uptime counts hundredths, hence the division.
    // Refresh uses it to turn login times into uptime.
    m_agentStart = int64_t(time(nullptr)) - int64_t(KXGetSysUpTime() / 100);
    VeskInitList(&m_list);
}

CLoginTable::~CLoginTable()
{
    VeskDestroyList(&m_list);
}

void CLoginTable::Refresh()
{
    const uint32_t now = KXGetSysUpTime();
    // 1000 hundredths are 10 s. The unsigned difference also holds when the uptime wraps: from
    // 4294967000 to 200 it is 496. m_rebuilt lets the first call through whatever the uptime.
    if (m_rebuilt && now - m_lastRebuild < 1000)
        return;
    ClearTable();
    // One process snapshot serves all logins of this rebuild. Processes whose data cannot be
    // fetched are missing from it, which ends a climb at that point.
    std::map<int, ProcNode> procs;
    VeskRefreshList(&m_list);
    while (VeskStep(&m_list)) {
        VESK_PROC p{};
        if (VeskGet(&m_list, 0x8003, &p) != 0)
            procs[p.pid] = ProcNode{p.ppid, p.startTime};
    }
    for (LoginRec& rec : ReadLogins()) {
        const int64_t since = rec.time - m_agentStart;
        // A login 30 s after the start gives 3000, one before the start gives 0. The product is
        // formed in 64 bits and clamped below to what TimeTicks can hold.
        const uint64_t ticks = since > 0 ? uint64_t(since) * 100 : 0;
        const uint32_t index = rec.index;
        auto* row = new CLoginTableEntry(rec, ticks > UINT32_MAX ? UINT32_MAX : uint32_t(ticks),
                                         NewestDescendant(procs, rec.pid));
        // A row the table refuses still belongs to this function.
        if (!AddRow(row, index))
            delete row;
    }
    // Read again so that the 10 s run from the end of the rebuild, not from its start.
    m_lastRebuild = KXGetSysUpTime();
    m_rebuilt = true;
}

} // namespace te_sysres
