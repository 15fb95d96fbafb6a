// apache-module: the local web server's sites, status page, process figures
// and error-log counts. The parts here need no agent core.
#ifndef APACHE_APACHE_H
#define APACHE_APACHE_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace apachemib {

// ---- configuration -----------------------------------------------------------------

struct SiteInfo {
    int port = 0;
    std::string name;
    std::string docRoot;
    std::string admin;
    std::string errorLog;
    std::string customLog;
};

struct ConfigInfo {
    std::string serverRoot;
    std::string scriptLog;
    std::string pidFile;
    int statusPort = 0;
    std::vector<SiteInfo> sites;   // virtual hosts in file order, then the main server
    std::vector<std::string> unknownVars;   // ${NAME}s left as written, each once
    bool cut = false;   // reading stopped at kMaxConfigFiles or kMaxConfigBytes
};

// What one reading of a configuration takes in at most, however its files
// include one another: each file may be included again from several places
// (a loop is cut where it closes), so without a bound files that include
// each other's directory multiply the work.
constexpr size_t kMaxConfigFiles = 1024;
constexpr size_t kMaxConfigBytes = 16 << 20;

// The configuration file of an installation: ApacheRoot when given (a
// directory holding conf/httpd.conf, httpd.conf or apache2.conf, or the file
// itself), else the usual places. Empty when none is found; root gets the
// server root.
std::string FindConfig(const std::string& apacheRoot, std::string* root);
// Reads a configuration file, following Include and IncludeOptional and
// expanding ${NAME} from the envvars file beside it, then the environment.
// False when the file does not open.
bool ReadConfig(const std::string& path, const std::string& serverRoot, ConfigInfo* out);
// The "export NAME=value" lines of a shell file of variables (Debian's
// envvars), read as data: nothing in it runs.
std::map<std::string, std::string> ReadEnvvars(const std::string& path);
// path itself when it opens, else path below the server root when that opens
std::string Resolve(const std::string& path, const std::string& serverRoot);
// The process id in the PID file, 0 when there is none or it does not name
// a running web server.
unsigned long ReadPid(const std::string& pidFile, const std::string& serverRoot);
// The process runs a web server program (apache2, httpd, apache).
bool IsServerProcess(pid_t pid);

// ---- status page ---------------------------------------------------------------------

struct StatusValues {
    std::string server;
    uint32_t uptime = 0;          // hundredths of a second
    uint32_t accesses = 0;
    uint32_t kbytes = 0;
    uint32_t busy = 0;
    uint32_t slots = 0;           // scoreboard characters counted
    uint32_t board[8] = {};       // '_', 'S', 'R', 'W', 'D', 'K', 'L', 'G'
};

// Parses a whole response (headers and body) of "/server-status?auto".
StatusValues ParseStatus(const std::string& response);
// GET /server-status?auto from 127.0.0.1:port, read until the server closes
// (at most 64 KiB, 5 s in all); empty on failure or when stop is set.
std::string FetchStatus(int port, const std::atomic<bool>& stop);

// ---- error logs ----------------------------------------------------------------------

// Follows one error log on a thread of its own, counting error lines.
class CErrorLog {
public:
    CErrorLog(const std::string& path, int periodSeconds);
    ~CErrorLog();
    CErrorLog(const CErrorLog&) = delete;
    CErrorLog& operator=(const CErrorLog&) = delete;

    bool Start();
    void Stop();
    // one pass over the file
    void Update();

    uint32_t Errors() const { return m_errors.load(); }
    uint32_t NotFound() const { return m_notFound.load(); }
    uint32_t Denied() const { return m_denied.load(); }
    const std::string& Path() const { return m_path; }

    int refs = 0;

private:
    void ThreadProc();

    int m_period;
    std::atomic<uint32_t> m_errors{0};
    std::atomic<uint32_t> m_notFound{0};
    std::atomic<uint32_t> m_denied{0};
    std::string m_path;
    std::thread m_thread;
    off_t m_offset = -1;
    std::mutex m_stopMutex;
    std::condition_variable m_cond;
    std::atomic<bool> m_stop{false};
    bool m_running = false;
};

// What one error-log line adds: 0 none, else 1 plus the kind (2 not found, 3 denied).
int ClassifyErrorLine(const std::string& line);

}  // namespace apachemib

#endif
