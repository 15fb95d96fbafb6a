// The settings and the poll thread: every sample interval the thread
// fetches the servlet's document, parses it and, when it parsed whole,
// updates the data table with its samples.
#include "weblogic.h"
#include "server_settings.h"

#include "http_fetch.h"
#include "http_sock.h"

#include <brenic/sync.h>

#include <expat.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace weblogic {

// Keeps the current settings and runs one background thread that polls with them.
// RecalibratePoller stores new settings, raises a generation number and wakes the thread, which
// copies the settings, resolves the host and goes on polling until the next wake-up. Each good
// document becomes a samples_t that is handed to UpdateTables. The HTTP socket and the parser are
// reused from poll to poll, so StopPoller joins the thread before it frees the parser.
CServerSettingsGroup* g_scalars = nullptr;

namespace {

struct settings_t {
    int sampleinterval = 60;
    int serverport = 80;
    std::string servername = "localhost";
    std::string username;
    std::string password;
    int urlport = 0;
};

// Guards g_settings only. The thread works on a copy, so the lock is not held during a slow fetch.
std::mutex g_settingsmutex;
settings_t g_settings;
std::atomic<unsigned> g_generation{0};

CHttpSock g_http;
XML_Parser g_parser = nullptr;
brenic::Condition g_cond(brenic::COND_SELF_LOCKED);
std::atomic<bool> g_running{false};
std::thread g_thread;

// True when a document with at least one bean arrived and parsed whole.
bool Fetch(uint32_t address, const settings_t& s, samples_t* samples)
{
    // A reset also drops the handlers and user data, which is why both are set again below for
    // each document.
    if (XML_ParserReset(g_parser, "UTF-8") != XML_TRUE)
        return false;
    const std::string path = ServletPath(s.username, s.password, s.urlport);
    if (!g_http.Get(static_cast<long>(address), static_cast<unsigned short>(s.serverport), path.c_str(), 15, 4096,
                    8192))
        return false;
    // Lives on the stack, so the parser's user data is valid only until this function returns.
    parsestate_t st;
    st.samples = samples;
    XML_SetUserData(g_parser, &st);
    XML_SetElementHandler(g_parser, wl_tag_start_handler, wl_tag_end_handler);
    return ParseResponse(g_http, g_parser) && st.beanseen;
}

void PollThread()
{
    while (g_running) {
        // Read before the settings are copied: a change landing in between leaves the numbers
        // unequal and forces another round, instead of passing old settings off as new.
        const unsigned generation = g_generation.load();
        g_http.ResetAbort();
        settings_t s;
        {
            std::lock_guard<std::mutex> lock(g_settingsmutex);
            s = g_settings;
        }
        // Looked up once per wake-up, not per poll. An address of 0 skips the fetch but still
        // waits.
        const uint32_t address = Resolve(s.servername);
        for (;;) {
            if (address != 0 && g_running && g_generation.load() == generation) {
                samples_t samples;
                // A failed fetch, an HTML page or a broken document leaves
                // the data as it was; a document that parsed decides
                // which instances are still there.
                if (Fetch(address, s, &samples) && g_generation.load() == generation) {
                    // 0 is what a row holds before its first update, so a real stamp is never 0.
                    uint32_t stamp = KXGetSysUpTime();
                    UpdateTables(samples, stamp == 0 ? 1 : stamp);
                }
            }
            if (!g_running)
                return;
            // True means a settings change or a stop, so the outer loop starts again; otherwise
            // the interval ran out and the same settings are polled again.
            if (g_cond.Wait(static_cast<int>(static_cast<int64_t>(s.sampleinterval) * 1000))) {
                g_cond.Clear();
                break;
            }
        }
    }
}

}  // namespace

std::string ServletPath(const std::string& user, const std::string& password, int urlport)
{
    std::string path = "/PerfApp/PerfServlet?username=" + UrlEncode(user) + "&password=" + UrlEncode(password);
    // A port of 7001 appends "&urlport=7001"; 0 or less leaves the parameter out.
    if (urlport > 0)
        path += "&urlport=" + std::to_string(urlport);
    return path;
}

void RecalibratePoller(int sampleInterval, const char* server, int port, const char* user, const char* password)
{
    // Ends a fetch still running with the old settings, so the change need not wait for it.
    g_http.Abort();
    int urlport = 0;
    if (!KXGetIniInteger("WeblogicURLPort", &urlport))
        urlport = 0;
    {
        std::lock_guard<std::mutex> lock(g_settingsmutex);
        // At least one second, or the thread would poll without a pause.
        g_settings.sampleinterval = sampleInterval < 1 ? 1 : sampleInterval;
        g_settings.servername = server ? server : "";
        g_settings.serverport = port;
        g_settings.username = user ? user : "";
        g_settings.password = password ? password : "";
        g_settings.urlport = urlport;
    }
    // Raised only after the settings are stored, matching the order in which PollThread reads the
    // two.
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
    // Set before the thread starts, since PollThread leaves at once when it finds this false.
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
    if (!g_running)
        return;
    // Cleared before the wake-up and the abort, so that the thread sees the stop whichever of them
    // releases it.
    g_running = false;
    g_cond.Set(-1);
    g_http.Abort();
    if (g_thread.joinable())
        g_thread.join();
    g_cond.Clear();
    XML_ParserFree(g_parser);
    g_parser = nullptr;
}

}  // namespace weblogic
