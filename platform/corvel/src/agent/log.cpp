// KXLog and KXError: one line per call, "YYYY-MM-DD HH:MM:SS.mmm [level] text",
// written with a single write() under a lock so lines of different threads
// never interleave. Never called from signal handlers (they only set flags),
// so the formatting may allocate and take locks.

#include "agent/log_sink.h"

#include "agent/config_store.h"
#include "kx/kx.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

namespace corvel {
namespace {

constexpr int kDefaultLevel = 3;
constexpr size_t kMaxMessage = 16 * 1024;

std::atomic<int> g_level{kDefaultLevel};

struct Sink {
    std::mutex mu;
    int fd = STDERR_FILENO;
    bool ownFd = false;
    bool syslogOn = false;
};

Sink& TheSink()
{
    static Sink* s = new Sink;  // never destroyed: threads may log during exit
    return *s;
}

int SyslogPriority(int level)
{
    if (level <= 1) return LOG_CRIT;
    if (level == 2) return LOG_ERR;
    if (level == 3) return LOG_NOTICE;
    if (level == 4) return LOG_INFO;
    return LOG_DEBUG;
}

void WriteAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Messages often carry outside text (names, communities, file contents):
// control characters become blanks so one call is always one line.
void Emit(int level, std::string& text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    for (char& c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) {
            c = ' ';
        }
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char stamp[64];
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    snprintf(stamp + n, sizeof stamp - n, ".%03ld [%d] ", ts.tv_nsec / 1000000, level);
    std::string line;
    line.reserve(strlen(stamp) + text.size() + 1);
    line.append(stamp).append(text).push_back('\n');

    Sink& s = TheSink();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.fd >= 0) {
        WriteAll(s.fd, line.data(), line.size());
    }
    if (s.syslogOn) {
        syslog(SyslogPriority(level), "%s", text.c_str());
    }
}

// Formats under a UTF-8 character type so wide arguments (%ls) convert
// whatever locale the program left in place.
std::string Format(const char* fmt, va_list ap)
{
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    locale_t old = utf8 != static_cast<locale_t>(0) ? uselocale(utf8) : static_cast<locale_t>(0);
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    std::string out;
    if (n < 0) {
        out = "(log message could not be formatted: ";
        out += fmt;
        out += ")";
    } else if (static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else {
        size_t len = static_cast<size_t>(n) < kMaxMessage ? static_cast<size_t>(n) : kMaxMessage;
        out.resize(len + 1);
        vsnprintf(out.data(), len + 1, fmt, ap);
        out.resize(len);
    }
    if (old != static_cast<locale_t>(0)) {
        uselocale(old);
    }
    return out;
}

// The wide format as UTF-8. Every conversion directive is ASCII, and the
// narrow printf family reads the same arguments for them as the wide family
// does (%s a narrow string, %ls and %S a wide one, %c an int, %lc a wint_t),
// so formatting the converted text with vsnprintf gives what vswprintf would,
// without vswprintf's failure on narrow text that is not valid in the
// current locale or on output longer than a fixed wide buffer.
std::string NarrowFormat(const wchar_t* fmt)
{
    std::string out;
    for (const wchar_t* p = fmt; *p != L'\0'; ++p) {
        uint32_t c = static_cast<uint32_t>(*p);
        if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
            c = 0xfffd;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

// Appends only, never follows a link, never blocks on a FIFO and writes
// only into a regular file.
int OpenLogFile(const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  0640);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) {
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return fd;
}

}  // namespace

bool LogFileNameValid(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find("..") == std::string::npos && name != ".";
}

void LogConfigure(int mode)
{
    int level = kDefaultLevel;
    KXGetIniInteger("LogLevel", &level);
    int useSyslog = 0;
    KXGetIniFlag("LogSyslog", &useSyslog);

    int fd = STDERR_FILENO;
    bool own = false;
    std::string refused;
    std::string failed;
    if (mode == 1) {
        std::string name = ConfigGetString("LogFile", "agent.log");
        if (!LogFileNameValid(name)) {
            refused = name;
            name = "agent.log";
        }
        const char* dir = KXGetConfigDir();
        std::string path = std::string(dir != nullptr ? dir : "") + "/" + name;
        fd = dir != nullptr ? OpenLogFile(path) : -1;
        if (fd >= 0) {
            own = true;
        } else {
            failed = dir != nullptr ? path + ": " + strerror(errno) : name + ": no configuration directory";
            fd = STDERR_FILENO;
            useSyslog = 1;  // the lines must go somewhere
        }
    }

    g_level.store(level);
    Sink& s = TheSink();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.ownFd && s.fd != fd) {
            close(s.fd);
        }
        s.fd = fd;
        s.ownFd = own;
        if (useSyslog && !s.syslogOn) {
            openlog("master-agent", LOG_PID | LOG_NDELAY, LOG_DAEMON);
        } else if (!useSyslog && s.syslogOn) {
            closelog();
        }
        s.syslogOn = useSyslog != 0;
    }
    if (!refused.empty()) {
        KXLog(2, "LogFile \"%s\" is not a plain file name; using \"agent.log\"", refused.c_str());
    }
    if (!failed.empty()) {
        KXLog(2, "Cannot open log file %s; logging to syslog", failed.c_str());
    }
}

void LogSetLevel(int level)
{
    g_level.store(level);
}

void LogLibraryMessage(const char* text)
{
    constexpr int kTrace = 5;
    if (text == nullptr || kTrace > g_level.load(std::memory_order_relaxed)) {
        return;
    }
    static std::mutex mu;
    static std::chrono::steady_clock::time_point windowStart;
    static int inWindow = 0;
    static unsigned long dropped = 0;
    unsigned long droppedBefore = 0;
    {
        std::lock_guard<std::mutex> lock(mu);
        auto now = std::chrono::steady_clock::now();
        if (inWindow == 0 || now - windowStart >= std::chrono::minutes(1)) {
            windowStart = now;
            inWindow = 0;
        }
        if (inWindow >= kLibraryBurst) {
            ++dropped;
            return;
        }
        ++inWindow;
        droppedBefore = dropped;
        dropped = 0;
    }
    std::string line = "SNMP library: ";
    line += text;
    if (droppedBefore > 0) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        line += " (" + std::to_string(droppedBefore) + " earlier library messages left out)";
    }
    Emit(kTrace, line);
}

}  // namespace corvel

extern "C" {

void KXLog(int level, const char* fmt, ...)
{
    if (level > corvel::g_level.load(std::memory_order_relaxed) || fmt == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    std::string text = corvel::Format(fmt, ap);
    va_end(ap);
    corvel::Emit(level, text);
}

void KXError(int level, const wchar_t* fmt, ...)
{
    if (level > corvel::g_level.load(std::memory_order_relaxed) || fmt == nullptr) {
        return;
    }
    std::string narrow = corvel::NarrowFormat(fmt);
    va_list ap;
    va_start(ap, fmt);
    std::string text = corvel::Format(narrow.c_str(), ap);
    va_end(ap);
    corvel::Emit(level, text);
}

void KXLogStateWrite(const char* path, int ok, const char* why)
{
    // The paths whose last write failed; a file saved on every change
    // would otherwise repeat its line at every attempt. Never destroyed:
    // module threads may still save while the process exits.
    static std::mutex& mu = *new std::mutex;
    static std::set<std::string>& failing = *new std::set<std::string>;
    const std::string p = path != nullptr ? path : "";
    bool first = false, recovered = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (ok)
            recovered = failing.erase(p) > 0;
        else
            first = failing.insert(p).second;
    }
    if (first)
        KXLog(2, "State file %s could not be written: %s; what it keeps is lost at a restart until a write of it "
                 "succeeds",
              p.c_str(), why != nullptr && *why != '\0' ? why : "unknown error");
    else if (recovered)
        KXLog(3, "State file %s is written again", p.c_str());
}

}  // extern "C"
