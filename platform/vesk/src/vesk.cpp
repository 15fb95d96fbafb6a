// libvesk: process snapshots and host figures from /proc.
#include <vesk/vesk.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

static_assert(sizeof(VESK_LIST) == VESK_LIST_SIZE, "callers reserve 5024 bytes");

namespace {

// PF_KTHREAD of the kernel's per-task flags (stat field 9).
constexpr unsigned long kKernelThread = 0x00200000;
// /proc files of one process are small; a command line is cut here.
constexpr size_t kMaxFile = 64 * 1024;

std::mutex g_rootLock;
std::string g_root = "/proc";

std::string Root()
{
    std::lock_guard<std::mutex> g(g_rootLock);
    return g_root;
}

// Reads a whole (small) file; false when it cannot be opened or read.
bool ReadFile(const std::string& path, std::string* out, size_t limit = kMaxFile)
{
    out->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    char buf[4096];
    bool ok = true;
    while (out->size() < limit) {
        ssize_t n = read(fd, buf, std::min(sizeof buf, limit - out->size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (n == 0)
            break;
        out->append(buf, size_t(n));
    }
    close(fd);
    return ok;
}

void CopyText(char* dst, size_t size, const std::string& src)
{
    size_t n = std::min(src.size(), size - 1);
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

unsigned long long ToHundredths(unsigned long long ticks)
{
    static const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    return hz == 100 ? ticks : ticks * 100 / static_cast<unsigned long long>(hz);
}

int StateOf(char c)
{
    switch (c) {
    case 'R':
        return VESK_STATE_RUNNING;
    case 'D':
        return VESK_STATE_WAITING;
    case 'T':
    case 't':
        return VESK_STATE_STOPPED;
    case 'Z':
    case 'X':
    case 'x':
        return VESK_STATE_ZOMBIE;
    default:
        return VESK_STATE_SLEEPING;
    }
}

// The fields of /proc/<pid>/stat. The command name sits in parentheses and
// may itself hold blanks and parentheses, so the fields after it are found
// from the last ')'.
struct Stat {
    std::string name;
    char state = 'S';
    int ppid = 0;
    unsigned long flags = 0;
    unsigned long long utime = 0, stime = 0, threads = 0, start = 0;
};

bool ParseStat(const std::string& text, Stat* st)
{
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= text.size())
        return false;
    st->name = text.substr(open + 1, close - open - 1);
    // fields from 3 (state) on, numbered as in proc(5)
    std::vector<std::string> f;
    size_t i = close + 1;
    while (i < text.size() && f.size() < 22) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n'))
            ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\n')
            ++j;
        if (j > i)
            f.push_back(text.substr(i, j - i));
        i = j;
    }
    if (f.size() < 20 || f[0].size() != 1)
        return false;
    auto num = [&](size_t field) { return strtoull(f[field - 3].c_str(), nullptr, 10); };
    st->state = f[0][0];
    st->ppid = int(strtol(f[1].c_str(), nullptr, 10));
    st->flags = num(9);
    st->utime = num(14);
    st->stime = num(15);
    st->threads = num(20);
    st->start = num(22);
    return true;
}

struct Snapshot {
    std::vector<int> pids;
    long cursor = -1;
};

Snapshot* Impl(VESK_LIST* list)
{
    return list ? static_cast<Snapshot*>(list->impl) : nullptr;
}

bool IsPid(const char* name, int* pid)
{
    if (!*name)
        return false;
    long v = 0;
    for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9' || v > 0x7fffffff / 10)
            return false;
        v = v * 10 + (*p - '0');
    }
    *pid = int(v);
    return v > 0;
}

// pidfd calls through syscall(): older C libraries lack the wrappers.
int PidfdOpen(int pid)
{
#ifdef SYS_pidfd_open
    return int(syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

int PidfdSignal(int fd, int sig)
{
#ifdef SYS_pidfd_send_signal
    return int(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Reads the first line of a /proc file that starts with key and returns the
// first number after it.
bool FieldNumber(const std::string& file, const char* key, unsigned long long* out)
{
    std::string text;
    if (!ReadFile(Root() + "/" + file, &text))
        return false;
    size_t klen = strlen(key);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            eol = text.size();
        if (text.compare(pos, klen, key) == 0) {
            const char* p = text.c_str() + pos + klen;
            while (*p == ' ' || *p == '\t')
                ++p;
            if (*p < '0' || *p > '9')
                return false;
            *out = strtoull(p, nullptr, 10);
            return true;
        }
        pos = eol + 1;
    }
    return false;
}

// The "cpu " line of /proc/stat: the sum of the time fields and the idle
// part (idle and iowait). guest and guest_nice are already inside user and
// nice, so they are not added again.
bool CpuTimes(unsigned long long* total, unsigned long long* idle)
{
    std::string text;
    if (!ReadFile(Root() + "/stat", &text) || text.compare(0, 4, "cpu ") != 0)
        return false;
    const char* p = text.c_str() + 4;
    unsigned long long v[8] = {};
    for (int i = 0; i < 8; ++i) {
        char* end = nullptr;
        errno = 0;
        unsigned long long x = strtoull(p, &end, 10);
        if (end == p || errno)
            break;
        v[i] = x;
        p = end;
        if (*p == '\n')
            break;
    }
    *total = 0;
    for (unsigned long long x : v)
        *total += x;
    *idle = v[3] + v[4];
    return true;
}

}  // namespace

extern "C" {

void VeskInitList(VESK_LIST* list)
{
    if (!list)
        return;
    memset(list, 0, sizeof *list);
    list->impl = new (std::nothrow) Snapshot();
}

void VeskDestroyList(VESK_LIST* list)
{
    if (!list)
        return;
    delete Impl(list);
    list->impl = nullptr;
}

int VeskRefreshList(VESK_LIST* list)
{
    Snapshot* s = Impl(list);
    if (!s)
        return -1;
    s->pids.clear();
    s->cursor = -1;
    DIR* d = opendir(Root().c_str());
    if (!d)
        return -1;
    while (dirent* e = readdir(d)) {
        int pid = 0;
        if (IsPid(e->d_name, &pid))
            s->pids.push_back(pid);
    }
    closedir(d);
    std::sort(s->pids.begin(), s->pids.end());
    return int(s->pids.size());
}

int VeskStep(VESK_LIST* list)
{
    Snapshot* s = Impl(list);
    if (!s || s->cursor + 1 >= long(s->pids.size())) {
        if (s)
            s->cursor = long(s->pids.size());
        return 0;
    }
    ++s->cursor;
    return 1;
}

unsigned VeskGet(VESK_LIST* list, unsigned mask, VESK_PROC* rec)
{
    Snapshot* s = Impl(list);
    if (!s || !rec || s->cursor < 0 || s->cursor >= long(s->pids.size()))
        return 0;
    memset(rec, 0, sizeof *rec);
    int pid = s->pids[size_t(s->cursor)];
    std::string dir = Root() + "/" + std::to_string(pid);
    // stat tells whether the process still exists; everything hangs on it
    std::string text;
    Stat st;
    if (!ReadFile(dir + "/stat", &text) || !ParseStat(text, &st))
        return 0;
    bool kernel = (st.flags & kKernelThread) != 0;
    unsigned filled = 0;
    if (mask & VESK_PID) {
        rec->pid = pid;
        filled |= VESK_PID;
    }
    if (mask & VESK_PPID) {
        rec->ppid = st.ppid;
        filled |= VESK_PPID;
    }
    if (mask & VESK_STATE) {
        rec->state = StateOf(st.state);
        filled |= VESK_STATE;
    }
    if (mask & (VESK_MEM_VIRTUAL | VESK_MEM_RESIDENT)) {
        // statm: size and resident in pages; a kernel thread has none
        std::string statm;
        unsigned long long size = 0, resident = 0;
        if (ReadFile(dir + "/statm", &statm) && sscanf(statm.c_str(), "%llu %llu", &size, &resident) == 2) {
            static const unsigned long long pageKb = static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) / 1024;
            auto kb = [](unsigned long long pages) {
                unsigned long long v = pages * pageKb;
                return unsigned(std::min<unsigned long long>(v, 0xffffffffu));
            };
            if (mask & VESK_MEM_VIRTUAL) {
                rec->memFirst = kb(size);
                filled |= VESK_MEM_VIRTUAL;
            }
            if (mask & VESK_MEM_RESIDENT) {
                rec->memSecond = kb(resident);
                filled |= VESK_MEM_RESIDENT;
            }
        }
    }
    if (mask & VESK_USER_TIME) {
        rec->userTime = unsigned(ToHundredths(st.utime));
        filled |= VESK_USER_TIME;
    }
    if (mask & VESK_SYSTEM_TIME) {
        rec->systemTime = unsigned(ToHundredths(st.stime));
        filled |= VESK_SYSTEM_TIME;
    }
    if (mask & VESK_COUNT) {
        rec->count = unsigned(std::min<unsigned long long>(st.threads, 0xffffffffu));
        filled |= VESK_COUNT;
    }
    if (mask & VESK_FLAGS) {
        rec->flags = kernel ? (VESK_FLAG_SYSTEM | VESK_FLAG_NOT_COUNTED) : 0;
        filled |= VESK_FLAGS;
    }
    if (mask & VESK_START) {
        rec->startTime = st.start;
        filled |= VESK_START;
    }
    if (mask & VESK_NAME) {
        CopyText(rec->name, sizeof rec->name, st.name);
        filled |= VESK_NAME;
    }
    if (mask & (VESK_ARGS | VESK_PATH)) {
        // argv as NUL-separated words; empty for kernel threads and zombies
        std::string cmd;
        if (ReadFile(dir + "/cmdline", &cmd) && !cmd.empty()) {
            while (!cmd.empty() && cmd.back() == '\0')
                cmd.pop_back();
            size_t first = cmd.find('\0');
            std::string prog = cmd.substr(0, first);
            std::string args = first == std::string::npos ? std::string() : cmd.substr(first + 1);
            std::replace(args.begin(), args.end(), '\0', ' ');
            if (mask & VESK_PATH) {
                CopyText(rec->path, sizeof rec->path, prog);
                filled |= VESK_PATH;
            }
            if (mask & VESK_ARGS) {
                CopyText(rec->args, sizeof rec->args, args);
                filled |= VESK_ARGS;
            }
        }
    }
    return filled;
}

namespace {

// The grace thread runs this library's code after the call returns, and
// may outlive every user that loaded it: the library then stays mapped
// until the process ends. False when it could not be kept.
bool KeepThisLibrary()
{
    static const bool kept = [] {
        Dl_info info{};
        return dladdr(reinterpret_cast<const void*>(&VeskBackgroundKill), &info) != 0 && info.dli_fname &&
               dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
    }();
    return kept;
}

}  // namespace

int VeskBackgroundKill(int pid, int graceMs)
{
    if (pid <= 1 || pid == getpid() || pid == getpgrp()) {
        errno = EPERM;
        return -1;
    }
    // A pidfd names this very process, so the late SIGKILL can never reach
    // a newcomer that reused the pid.
    int fd = PidfdOpen(pid);
    if (fd < 0) {
        if (errno != ENOSYS)
            return -1;
        if (kill(pid, graceMs > 0 ? SIGTERM : SIGKILL) != 0)
            return -1;
        return 0;
    }
    if (PidfdSignal(fd, graceMs > 0 ? SIGTERM : SIGKILL) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (graceMs <= 0) {
        close(fd);
        return 0;
    }
    if (!KeepThisLibrary()) {
        // no thread that could outlive its code: no grace either
        PidfdSignal(fd, SIGKILL);
        close(fd);
        return 0;
    }
    try {
        std::thread([fd, graceMs] {
            pollfd p{fd, POLLIN, 0};
            int r;
            do
                r = poll(&p, 1, graceMs);
            while (r < 0 && errno == EINTR);
            if (r == 0)
                PidfdSignal(fd, SIGKILL);
            close(fd);
        }).detach();
    } catch (...) {
        // no thread: do not leave it half-ended
        PidfdSignal(fd, SIGKILL);
        close(fd);
    }
    return 0;
}

unsigned VeskUpTime(void)
{
    std::string text;
    if (!ReadFile(Root() + "/uptime", &text))
        return 0;
    double up = strtod(text.c_str(), nullptr);
    if (!(up > 0))
        return 0;
    // hundredths wrap at 2^32 like every TimeTicks value
    return unsigned(static_cast<unsigned long long>(up * 100.0) & 0xffffffffull);
}

unsigned VeskUpTimeSec(void)
{
    std::string text;
    if (!ReadFile(Root() + "/uptime", &text))
        return 0;
    double up = strtod(text.c_str(), nullptr);
    return up > 0 && up < 4294967295.0 ? unsigned(up) : 0;
}

int VeskSelf(void)
{
    return getpid();
}

unsigned VeskMemorySize(void)
{
    unsigned long long kb = 0;
    if (!FieldNumber("meminfo", "MemTotal:", &kb))
        return 0;
    return unsigned(std::min<unsigned long long>(kb, 0xffffffffu));
}

uint64_t VeskProcessorTime(void)
{
    unsigned long long total = 0, idle = 0;
    return CpuTimes(&total, &idle) ? total : 0;
}

uint64_t VeskIdleTime(void)
{
    unsigned long long total = 0, idle = 0;
    return CpuTimes(&total, &idle) ? idle : 0;
}

void VeskSetProcRoot(const char* root)
{
    std::lock_guard<std::mutex> g(g_rootLock);
    g_root = root && *root ? root : "/proc";
}

}  // extern "C"
