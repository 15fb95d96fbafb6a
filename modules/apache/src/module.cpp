// apache-module entry points, the site table and the scalar group with its
// status poller.
#include "apache.h"

#include <kx/kx.h>
#include <kx/module.h>
#include <melis/group.h>
#include <melis/module.h>
#include <melis/table.h>
#include <vesk/vesk.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <set>

// Publishes the web server's figures through the agent: a table with one row per site, and a
// scalar group with process totals and status-page values. KXSubAgentInit builds both and
// registers them; the group keeps a pointer to the table and asks it for the process id, server
// root, script log and status port. Site data changes under the table's group lock. The group's
// own mutex guards the status values, which its poller thread replaces, and the process totals,
// which Refresh replaces.
#define APACHE_EXPORT __attribute__((visibility("default")))

namespace apachemib {

namespace {

using melis::IMelisGroup;

void PutText(KX_ASNVALUE_T* v, const std::string& s)
{
    KXOctetStringSetN(&v->v.os, s.data(), (int)s.size());
}

// Columns 1 and 2, the port and the name, are not readable by themselves: AddSiteRow puts them
// into the row's index. The row of zeros ends the list.
const IMelisGroup::var_t kSiteVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 0, 0},
    {2, KX_ASN_OCTETSTRING, KX_ACCESS_NOT_ACCESSIBLE, 0, 0},
    {3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {4, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {5, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {6, KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 0, 0},
    {7, KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 0, 0},
    {8, KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 0, 0},
    {9, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {0, 0, 0, 0, 0},
};

// The numbers are the columns that CTopGroup::Get answers, and the types must fit what it fills
// in: text for 18 to 20, an unsigned number for the others.
const IMelisGroup::var_t kTopVars[] = {
    {1, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, 0, 0},       {2, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0},
    {3, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0},     {4, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, 0, 0},
    {5, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, 0, 0},       {6, KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 0, 0},
    {7, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, 0, 0},       {8, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, 0, 0},
    {9, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, 0, 0},       {10, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, 0, 0},
    {11, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, 0, 0},      {12, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, 0, 0},
    {13, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, 0, 0},      {14, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, 0, 0},
    {15, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, 0, 0},      {16, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, 0, 0},
    {17, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, 0, 0},      {18, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {19, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},  {20, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {0, 0, 0, 0, 0},
};

}  // namespace

// One site's row. It borrows its log watcher and counts itself in refs, which tells
// CSiteTable::Refresh which watchers are still in use. Since refs is a plain int, rows have to be
// made and destroyed under the group lock.
class CSiteRow : public melis::IMelisRow {
public:
    CSiteRow(const SiteInfo& s, CErrorLog* log) : m_site(s), m_log(log) { ++m_log->refs; }
    ~CSiteRow() override { --m_log->refs; }

    void Get(int column, KX_ASNVALUE_T* v) const override
    {
        switch (column) {
        case 3: PutText(v, m_site.docRoot); break;
        case 4: PutText(v, m_site.admin); break;
        // The counts are read live from the watcher, so they move on between two readings of the
        // configuration.
        case 5: PutText(v, m_log->Path()); break;
        case 6: v->v.u = m_log->Errors(); break;
        case 7: v->v.u = m_log->NotFound(); break;
        case 8: v->v.u = m_log->Denied(); break;
        case 9: PutText(v, m_site.customLog); break;
        default: break;
        }
    }

private:
    SiteInfo m_site;
    CErrorLog* m_log;
};

// The sites of the configuration. The group lock covers every re-read and
// every read of rows and watchers, whichever thread does it.
class CSiteTable : public melis::IMelisTable {
public:
    CSiteTable() : IMelisTable(kSiteVars, 0, -2000, true, true, 0, 0) {}
    ~CSiteTable() override
    {
        // The rows go first: their destructors still write to the watchers' refs.
        ClearTable();
        m_logs.clear();
    }

    // Finds the configuration once and keeps its path and root for later refreshes, so it has to
    // run before the first Refresh.
    bool Installed()
    {
        const char* root = nullptr;
        std::string given;
        if (KXGetIniString("ApacheRoot", &root) && root)
            given = root;
        m_confPath = FindConfig(given, &m_root);
        return !m_confPath.empty();
    }

    void Refresh() override
    {
        // Dropping the rows brings the watchers' refs down but leaves the watchers running. Sites
        // added again below pick up the same ones, so their counts go on instead of starting over.
        ClearTable();
        ConfigInfo info;
        m_pid = 0;
        m_scriptLog.clear();
        if (!ReadConfig(m_confPath, m_root, &info)) {
            // With no readable configuration the table stays empty, and the loop at the end drops
            // the watchers.
            m_serverRoot.clear();
        } else {
            // Set before the sites are added, because AddSiteRow resolves their log paths against
            // it.
            m_serverRoot = info.serverRoot;
            m_scriptLog = info.scriptLog;
            // the configuration is read again and again: say it once
            for (const std::string& name : info.unknownVars)
                if (m_loggedVars.insert(name).second)
                    KXLog(3,
                          "[APACHE] %s names ${%s}, which neither the envvars file beside it nor the environment "
                          "sets",
                          m_confPath.c_str(), name.c_str());
            if (info.cut && !m_loggedCut)
                KXLog(3, "[APACHE] %s takes more than %zu file readings or %zu bytes through its includes; the rest is not read",
                      m_confPath.c_str(), kMaxConfigFiles, kMaxConfigBytes);
            // Follows the latest reading: the message comes again only after a reading that was
            // not cut.
            m_loggedCut = info.cut;
            m_port = info.statusPort;
            for (const SiteInfo& s : info.sites)
                AddSiteRow(s);
            m_pid = ReadPid(info.pidFile, m_serverRoot);
        }
        // Watchers that no row took up again belong to logs no longer configured. Erasing one
        // joins its thread, so this can wait for a pass over the log to finish.
        for (auto it = m_logs.begin(); it != m_logs.end();) {
            if (it->second->refs == 0)
                it = m_logs.erase(it);
            else
                ++it;
        }
    }

    // Like the getters below, copies the value out while the lock is held, as a refresh on another
    // thread may replace it.
    unsigned long GetPid()
    {
        melis::GroupLock g(*this);
        MaybeRefresh();
        return m_pid;
    }
    std::string GetServerRoot()
    {
        melis::GroupLock g(*this);
        MaybeRefresh();
        return m_serverRoot;
    }
    std::string GetScriptLog()
    {
        melis::GroupLock g(*this);
        MaybeRefresh();
        return m_scriptLog;
    }
    int GetStatusPort()
    {
        int port = 0;
        // A port from the agent's settings wins, and then neither the lock nor the configuration
        // is needed.
        if (KXGetIniInteger("ApacheStatusPort", &port))
            return port;
        melis::GroupLock g(*this);
        MaybeRefresh();
        return m_port;
    }

private:
    void AddSiteRow(const SiteInfo& site)
    {
        SiteInfo s = site;
        // Resolved first because the path is the key in m_logs: sites that name the same log share
        // one watcher, and so show the same counts.
        s.errorLog = Resolve(s.errorLog, m_serverRoot);
        s.customLog = Resolve(s.customLog, m_serverRoot);
        auto it = m_logs.find(s.errorLog);
        if (it == m_logs.end()) {
            // The watcher looks at its file every 20 seconds. It starts at the current end of the
            // log, so older lines are not counted.
            auto log = std::make_unique<CErrorLog>(s.errorLog, 20);
            log->Start();
            it = m_logs.emplace(s.errorLog, std::move(log)).first;
        }
        // The index is the port, the name's length, then its bytes: port 80 with name "ab" gives
        // 80, 2, 97, 98.
        std::vector<uint32_t> index;
        index.push_back((uint32_t)s.port);
        index.push_back((uint32_t)s.name.size());
        // Unsigned, so that a byte above 127 does not turn into a huge index number.
        for (unsigned char c : s.name)
            index.push_back(c);
        auto* row = new CSiteRow(s, it->second.get());
        // A row the table does not take is deleted here, which also gives back its reference to
        // the watcher.
        if (!AddRow(row, index.data(), (int)index.size()))
            delete row;
    }

    std::string m_confPath;
    std::set<std::string> m_loggedVars;
    bool m_loggedCut = false;   // the configuration's size was reported
    std::string m_root;
    std::string m_serverRoot;
    std::string m_scriptLog;
    int m_port = 0;
    unsigned long m_pid = 0;
    // Keyed by resolved path. The rows hold plain pointers to these watchers, so an entry may go
    // only when its refs is 0.
    std::map<std::string, std::unique_ptr<CErrorLog>> m_logs;
};

// The scalar values. Process totals are gathered in Refresh, while the status page is polled on a
// separate thread, so a slow web server does not hold up a query.
class CTopGroup : public melis::IMelisScalarGroup {
public:
    explicit CTopGroup(CSiteTable* sites) : IMelisScalarGroup(kTopVars, -100, false), m_sites(sites) {}
    ~CTopGroup() override
    {
        {
            // Setting the flag under the mutex keeps the poller from missing the wake-up between
            // testing it and going to sleep.
            std::lock_guard<std::mutex> g(m_mutex);
            m_stop = true;
        }
        m_cond.notify_all();
        // Not joinable when Init was not called or could not start the thread.
        if (m_thread.joinable())
            m_thread.join();
    }

    bool Init() override
    {
        try {
            m_thread = std::thread([this] { ThreadProc(); });
        } catch (...) {
            KXError(2, L"apache: Couldn't start worker thread.");
            return false;
        }
        return true;
    }

    void Get(int column, KX_ASNVALUE_T* v) const override
    {
        // These two take the table's lock, so they are answered before m_mutex is taken. Nowhere
        // in this class is the table asked while m_mutex is held; keep it so, or the two locks
        // could block each other.
        if (column == 19) {
            PutText(v, m_sites->GetServerRoot());
            return;
        }
        if (column == 20) {
            PutText(v, m_sites->GetScriptLog());
            return;
        }
        std::lock_guard<std::mutex> g(m_mutex);
        if (column == 18)
            PutText(v, m_status.server);
        else if (column >= 1 && column <= 17)
            v->v.u = Value(column);
    }

    void Refresh() override
    {
        uint32_t pidSeen = 0, cpu = 0, mem1 = 0, mem2 = 0;
        const unsigned long pid = m_sites->GetPid();
        // With no running server the totals below are stored as zeros.
        if (pid != 0) {
            VESK_LIST list;
            VeskInitList(&list);
            VeskRefreshList(&list);
            while (VeskStep(&list)) {
                VESK_PROC p;
                if ((VeskGet(&list, VESK_PID | VESK_PPID, &p) & 3) != 3)
                    continue;
                // Counts the server process and its direct children; a child's own children are
                // left out. pidSeen is set only when the process turns up in the list.
                if ((unsigned long)p.pid == pid)
                    pidSeen = (uint32_t)pid;
                else if ((unsigned long)p.ppid != pid)
                    continue;
                const unsigned want = 0x1e3;
                unsigned got = VeskGet(&list, want, &p);
                // A process with incomplete figures is left out of all three sums, though pidSeen
                // may already be set.
                if ((got & want) != want) {
                    KXError(5, L"apache: Unable to retrieve all process information for apache. Requested 0x%x, "
                               L"returned 0x%x for pid %lu.",
                            want, got, (unsigned long)p.pid);
                    continue;
                }
                mem1 += p.memFirst;
                mem2 += p.memSecond;
                cpu += p.userTime + p.systemTime;
            }
            VeskDestroyList(&list);
        }
        // Locked only after the walk through the processes, so readers do not wait for it.
        std::lock_guard<std::mutex> g(m_mutex);
        m_pidSeen = pidSeen;
        m_cpu = cpu;
        m_mem1 = mem1;
        m_mem2 = mem2;
    }

private:
    // The caller holds m_mutex and has checked that column is 1 to 17.
    uint32_t Value(int column) const
    {
        switch (column) {
        case 1: return m_pidSeen;
        case 2: return m_status.uptime;
        case 3: return m_cpu;
        case 4: return m_mem1;
        case 5: return m_mem2;
        case 6: return m_status.accesses;
        case 7: return m_status.kbytes;
        case 8: return m_status.busy;
        case 9: return m_status.slots;
        // Columns 10 to 17 map to board[0] to board[7]; column 12 reads board[2], the count for
        // 'R'.
        default: return m_status.board[column - 10];
        }
    }

    void ThreadProc()
    {
        while (!m_stop) {
            // Taken before the fetch, so polls start 30 seconds apart: after a fetch of 4 seconds
            // the wait is 26.
            const auto start = std::chrono::steady_clock::now();
            // Runs without m_mutex, as it may take seconds. m_stop is passed along so that the
            // destructor need not wait for a slow answer.
            const std::string response = FetchStatus(m_sites->GetStatusPort(), m_stop);
            // A failed fetch stores zeros and an empty server text instead of keeping the last
            // good values.
            StatusValues v = response.empty() ? StatusValues{} : ParseStatus(response);
            std::unique_lock<std::mutex> g(m_mutex);
            m_status = v;
            m_cond.wait_until(g, start + std::chrono::seconds(30), [this] { return m_stop.load(); });
        }
    }

    CSiteTable* m_sites;
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    StatusValues m_status;
    uint32_t m_pidSeen = 0, m_cpu = 0, m_mem1 = 0, m_mem2 = 0;
};

}  // namespace apachemib

namespace {

const KX_SUBAGENT_INFO_T g_info = {"Apache MIB", KX_MODULE_VENDOR, KX_MODULE_BUILD, KX_MODULE_BUILD_DATE};
// Null unless the module is registered; KXSubAgentClose relies on that.
melis::CMelisModule* g_module = nullptr;

}  // namespace

// Returns 1 once the module is registered, and 0 when no installation is found or registration
// fails.
extern "C" APACHE_EXPORT int KXSubAgentInit(int)
{
    // read only when the status page is fetched: asked for now, so not reported as unknown
    for (const char* key : {"ApacheStatusPort"})
        KXGetIniString(key, nullptr);
    auto* sites = new apachemib::CSiteTable();
    if (!sites->Installed()) {
        KXLog(3, "[APACHE] Unable to detect apache installation");
        // Not yet added to a module, so it has to be deleted here.
        delete sites;
        return 0;
    }
    g_module = new melis::CMelisModule(".1.3.6.1.4.1.1977.22.5", "apache", "desc");
    auto* top = new apachemib::CTopGroup(sites);
    g_module->Add("", top, 0);
    g_module->Add("100.1", sites, 0);
    if (!g_module->Register()) {
        delete g_module;
        g_module = nullptr;
        return 0;
    }
    return 1;
}

extern "C" APACHE_EXPORT const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &g_info;
}

// Writes nothing and returns 1: the counts are not kept across a restart.
extern "C" APACHE_EXPORT int KXSubAgentSave(int, FILE*)
{
    return 1;
}

extern "C" APACHE_EXPORT int KXSubAgentClose(void)
{
    if (g_module) {
        // Deregisters before the groups go away. Clearing the pointer makes a second call do
        // nothing.
        g_module->Deregister();
        delete g_module;
        g_module = nullptr;
    }
    return 1;
}
