// The settings and the poll thread: every sample interval the thread fetches
// the performance document from one of the two servlets, parses it into a
// copy of the collections and publishes the copy whole with the table
// update.
#include "lumbra.h"

#include "http_fetch.h"
#include "http_sock.h"

#include <brenic/sync.h>

#include <expat.h>

#include <atomic>
#include <thread>

namespace lumbra {

namespace {

// Runs one background thread that polls a server over HTTP and hands the results to the tables.
// RecalibratePoller stores new settings, raises the generation and wakes the thread, which copies
// the settings and starts a new cycle. Within a cycle the thread copies the shared collections,
// lets PollOnce and FetchInto work on that copy without locks, then swaps it in under the table
// locks. The parser, the servlet choice and the refresh counters have no lock: StartPoller sets
// them up before the thread exists, and StopPoller frees the parser after joining it.
struct servlet_t {
    const char* path;
    const char* refresh;
    const char* userKey;
    const char* passwordKey;
    const char* hostKey;
    const char* portKey;
};

const servlet_t kServlets[2] = {
    {"/VavoZaraZod/PerfServlet", "RefreshNodes=true", "username", "password", "rmiHost", "rmiPort"},
    {"/lumPerfTool/servlet/perfservlet", "refreshConfig=true", "Username", "Password", "Host", "Port"},
};

// Settings as the request thread commits them; the poll thread copies them
// under the lock at the start of each cycle.
struct settings_t {
    int sampleinterval = 60;
    int serverport = 80;
    std::string servername = "localhost";
    std::string username;
    std::string password;
    int rmiport = 0;
    std::string rmihost;
};

std::mutex g_settingsmutex;
settings_t g_settings;
// A poll compares this with the value read at the start of its cycle to notice that its settings
// are out of date.
std::atomic<unsigned> g_generation{0};   // counts recalibrations

int g_pollinterval = 0;
int g_pollcount = 0;
int g_servlet = 0;

CHttpSock g_http;
XML_Parser g_parser = nullptr;
brenic::Condition g_cond(brenic::COND_SELF_LOCKED);
std::atomic<bool> g_running{false};
std::thread g_thread;

// Fetches one servlet's document into the working copy. False when the
// fetch failed or the document did not parse; the copy is then as it was.
bool FetchInto(uint32_t address, int port, const std::string& path, collections_t* working, bool* found)
{
    // Parsing goes into a second copy, so a document that breaks off halfway leaves the working
    // copy untouched.
    collections_t attempt = *working;
    parsestate_t st;
    ResetParseState(&st, &attempt);
    if (XML_ParserReset(g_parser, "UTF-8") != XML_TRUE)
        return false;
    // XML_ParserReset drops the user data and the handlers, so both are set again for each
    // document.
    XML_SetUserData(g_parser, &st);
    XML_SetElementHandler(g_parser, lb_tag_start_handler, lb_tag_end_handler);
    if (!g_http.Get(static_cast<long>(address), static_cast<unsigned short>(port), path.c_str(), 15, 4096, 8192))
        return false;
    const bool ok = ParseResponse(g_http, g_parser);
    *found = st.servletfound;
    // A document cut short or malformed is not published: its values
    // would be a mix of two polls.
    if (!ok)
        return false;
    working->swap(attempt);
    return true;
}

void PollOnce(uint32_t address, const settings_t& s, collections_t* working, unsigned generation)
{
    querysettings_t q;
    q.user = s.username;
    q.password = s.password;
    q.rmiport = s.rmiport;
    q.rmihost = s.rmihost;
    bool refresh = false;
    // With an interval of 3, the first two polls go without the refresh parameter and the third
    // carries it, after which the count starts again. An interval of 0 turns this off.
    if (g_pollinterval > 0 && ++g_pollcount >= g_pollinterval) {
        g_pollcount = 0;
        refresh = true;
    }
    // Tries the current servlet, then the other one. If the second answers, g_servlet stays on it
    // for later polls; if both fail, two flips bring it back to where it started.
    for (int tries = 0; tries < 2; ++tries) {
        if (!g_running || g_generation.load() != generation)
            return;   // new settings: the next cycle polls with them
        bool found = false;
        const bool ok = FetchInto(address, s.serverport, ServletPath(g_servlet, q, refresh), working, &found);
        // A failure here may come from the abort in RecalibratePoller, so it must not count
        // against the servlet.
        if (g_generation.load() != generation)
            return;
        if (ok && found)
            return;
        g_servlet = 1 - g_servlet;
    }
}

void PollThread()
{
    uint32_t lastAddress = 0;
    int lastPort = 0;
    while (g_running) {
        // Read before the settings are copied: a change that falls in between then shows as a
        // different generation and PollOnce gives up. In the opposite order, old settings could
        // pass for the new ones.
        const unsigned generation = g_generation.load();
        // An abort stays in force until it is reset, and without this each transfer of the new
        // cycle would fail at once.
        g_http.ResetAbort();
        settings_t s;
        {
            std::lock_guard<std::mutex> lock(g_settingsmutex);
            s = g_settings;
        }
        const uint32_t address = Resolve(s.servername);
        // Data of another server must not mix with the new one's. Names, values and collections
        // are cleared together because each collection stores the number of its row in the
        // collection table.
        if (address != lastAddress || s.serverport != lastPort) {
            {
                melis::GroupLock l(*g_collectiontable);
                g_collectiontable->ClearNames();
            }
            {
                melis::GroupLock l(*g_datatable);
                g_datatable->ClearTable();
            }
            {
                std::lock_guard<std::mutex> l(g_collmutex);
                g_collections.clear();
            }
            lastAddress = address;
            lastPort = s.serverport;
        }
        for (;;) {
            collections_t working;
            {
                std::lock_guard<std::mutex> l(g_collmutex);
                working = g_collections;
            }
            if (address != 0)
                PollOnce(address, s, &working, generation);
            {
                // The tables are locked in this order with g_collmutex last; code that takes more
                // than one of them must keep to it or risk a deadlock with this thread.
                melis::GroupLock l1(*g_collectiontable);
                melis::GroupLock l2(*g_controltable);
                melis::GroupLock l3(*g_countertable);
                melis::GroupLock l4(*g_datatable);
                std::lock_guard<std::mutex> l5(g_collmutex);
                g_collections.swap(working);
                // Runs even when nothing was fetched, so control rows activated since the last
                // cycle get values from the collections already held.
                UpdateTables();
            }
            if (!g_running)
                return;
            const int64_t ms = static_cast<int64_t>(s.sampleinterval) * 1000;
            if (g_cond.Wait(static_cast<int>(ms))) {
                // several settings of one request wake the thread once
                g_cond.Clear();
                break;
            }
        }
    }
}

}  // namespace

// Builds the path and query. User "op" with refresh on the first servlet gives
// "/VavoZaraZod/PerfServlet?username=op&RefreshNodes=true"; with nothing to send, the question
// mark is removed again. A password is sent only together with a user.
std::string ServletPath(int servlet, const querysettings_t& q, bool refresh)
{
    const servlet_t& sv = kServlets[servlet & 1];
    std::string path = std::string(sv.path) + "?";
    const size_t bare = path.size();
    if (!q.user.empty())
        path += std::string(sv.userKey) + "=" + UrlEncode(q.user) + "&";
    if (!q.user.empty() && !q.password.empty())
        path += std::string(sv.passwordKey) + "=" + UrlEncode(q.password) + "&";
    if (q.rmiport > 0)
        path += std::string(sv.portKey) + "=" + std::to_string(q.rmiport) + "&";
    if (!q.rmihost.empty())
        path += std::string(sv.hostKey) + "=" + UrlEncode(q.rmihost) + "&";
    if (refresh)
        path += sv.refresh;
    else if (path.size() == bare)
        path.resize(bare - 1);
    return path;
}

void RecalibratePoller(int sampleInterval, const char* server, int port, const char* user, const char* password)
{
    // Ends a transfer still running with the old settings, so the thread need not wait for its
    // timeout.
    g_http.Abort();
    int rmiport = 0;
    if (!KXGetIniInteger("LumbraRMIPort", &rmiport))
        rmiport = 0;
    const char* rmihost = nullptr;
    if (!KXGetIniString("LumbraRMIHost", &rmihost) || !rmihost)
        rmihost = "";
    {
        std::lock_guard<std::mutex> lock(g_settingsmutex);
        // An interval of 0 would make the poll loop spin without a pause.
        g_settings.sampleinterval = sampleInterval < 1 ? 1 : sampleInterval;
        g_settings.servername = server ? server : "";
        g_settings.serverport = port;
        g_settings.username = user ? user : "";
        g_settings.password = password ? password : "";
        g_settings.rmiport = rmiport;
        g_settings.rmihost = rmihost;
    }
    // Raised after the settings are stored, so a thread that sees the new number also finds the
    // new settings.
    g_generation.fetch_add(1);
    g_cond.Set(1);
}

int StartPoller()
{
    if (g_running)
        return 1;
    g_parser = XML_ParserCreate("UTF-8");
    if (!g_parser)
        return 0;
    if (!KXGetIniInteger("LumbraRefreshInterval", &g_pollinterval))
        g_pollinterval = 0;
    g_pollcount = 0;
    g_servlet = 0;
    // Must be set before the thread starts, because its loop ends as soon as it reads false.
    g_running = true;
    try {
        g_thread = std::thread(PollThread);
    } catch (...) {
        g_running = false;
        XML_ParserFree(g_parser);
        g_parser = nullptr;
        return 0;
    }
    return 1;
}

void StopPoller()
{
    if (g_running) {
        // Comes before the abort: if the thread resets the abort afterwards, PollOnce still sees
        // the flag and starts no transfer.
        g_running = false;
        g_cond.Set(-1);
        g_http.Abort();
        if (g_thread.joinable())
            g_thread.join();
        g_cond.Clear();
        // The thread uses the parser without a lock, so it is freed only after the join.
        XML_ParserFree(g_parser);
        g_parser = nullptr;
    }
    std::lock_guard<std::mutex> l(g_collmutex);
    g_collections.clear();
}

}  // namespace lumbra
