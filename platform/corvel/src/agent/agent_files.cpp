// The agent's own files: the one rule every place that takes a file name
// or a path from a manager asks, so no table can apply, read or replace the
// configuration, saved state, keys or the modules' state and records.
//
// A name counts as own when, after the forms that open the same file are
// folded ("./x", "x.", "x " and any case), it matches an own pattern or the
// temporary and backup forms of one ("agent.save.tmp"); when it is a link
// whose target does; or when it is another name of an own file (a hard
// link). Names that are not plain (a "/" left after folding, "..") are
// refused the same way: nothing a manager names leaves the directory.
//
// Paths (the logs and files the monitors open) are judged the same way
// after every link and ".." is resolved, and again on the descriptor each
// open gives: by device and inode against the own files', so a link, hard
// link or bind mount made after the SET does not pass. The own files'
// numbers are cached and looked up again when the configuration directory
// changes.
#include "agent/engine.h"

#include <dirent.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace corvel {
namespace {

// Directory entries looked at per scan for the own patterns and the
// temporary forms; the plain own names are looked up directly.
constexpr int kMaxScan = 4096;
// Where the PID and temporary password records live, and their names.
const char kRecordDir[] = "/var/tmp/";
const char kRecordPrefix[] = "BrivaneTamsel";
// Links followed while resolving a path, as the kernel allows.
constexpr int kMaxHops = 40;
// A directory changed this close to its scan may change again within the
// same time stamp: it is scanned again at the next look.
constexpr time_t kRacySeconds = 2;

struct Files {
    std::mutex mu;
    std::vector<std::string> patterns{"init.cfg",     "agent.save",  "engine.state", "usm.users",
                                      "protodir.save", "agent.log"};
};

Files& F()
{
    static Files* f = new Files();
    return *f;
}

// The own files' device and inode numbers as last found.
struct Ids {
    std::mutex mu;
    std::set<std::pair<uint64_t, uint64_t>> own;
    std::string key;             // directory, pattern count and log name scanned for
    std::string dirReal;         // the directory resolved, as of the scan
    bool haveDir = false;
    struct stat dir {};
    bool racy = true;
    bool capLogged = false;
    std::string recordPath;      // this process's temporary password record
    bool recordSeen = false;
};

Ids& I()
{
    static Ids* i = new Ids();
    return *i;
}

std::string Fold(const char* name)
{
    std::string s = name;
    bool changed = true;
    while (changed) {
        changed = false;
        while (s.size() >= 2 && s[0] == '.' && s[1] == '/') {
            s.erase(0, 2);
            changed = true;
        }
        while (!s.empty() && (s.back() == '.' || s.back() == ' ' || s.back() == '\t' || s.back() == '/')) {
            s.pop_back();
            changed = true;
        }
    }
    return s;
}

std::vector<std::string> Patterns()
{
    Files& f = F();
    std::lock_guard<std::mutex> g(f.mu);
    return f.patterns;
}

// Patterns are only ever added, so their count tells whether any came.
size_t PatternCount()
{
    Files& f = F();
    std::lock_guard<std::mutex> g(f.mu);
    return f.patterns.size();
}

// Matched under the lock: a scan asks this for every directory entry.
bool MatchesOwn(const std::string& folded)
{
    Files& f = F();
    std::lock_guard<std::mutex> g(f.mu);
    for (const std::string& p : f.patterns) {
        if (fnmatch(p.c_str(), folded.c_str(), FNM_CASEFOLD) == 0)
            return true;
        const std::string temp = p + ".*";
        if (fnmatch(temp.c_str(), folded.c_str(), FNM_CASEFOLD) == 0)
            return true;
    }
    return false;
}

std::string LogFileName()
{
    const char* v = nullptr;
    return KXGetIniString("LogFile", &v) && v && *v ? Fold(v) : std::string();
}

bool NameIsOwn(const std::string& folded)
{
    if (MatchesOwn(folded))
        return true;
    const std::string log = LogFileName();
    return !log.empty() && fnmatch(log.c_str(), folded.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0;
}

std::string RealPath(const std::string& path)
{
    char* r = realpath(path.c_str(), nullptr);
    if (!r)
        return std::string();
    std::string s = r;
    free(r);
    return s;
}

bool SameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void AddId(Ids& s, const struct stat& st)
{
    s.own.emplace(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

void Scan(Ids& s, const std::string& dir)
{
    s.own.clear();
    if (dir.empty())
        return;
    const std::vector<std::string> patterns = Patterns();
    const std::string log = LogFileName();
    struct stat st;
    // Plain names directly: found however many entries the directory holds.
    std::vector<std::string> plain;
    for (const std::string& p : patterns)
        if (p.find_first_of("*?[") == std::string::npos)
            plain.push_back(p);
    if (!log.empty())
        plain.push_back(log);
    for (const std::string& p : plain)
        if (stat((dir + "/" + p).c_str(), &st) == 0)
            AddId(s, st);
    // Patterns and the temporary forms need the listing.
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    int seen = 0;
    while (struct dirent* e = readdir(d)) {
        if (++seen > kMaxScan) {
            if (!s.capLogged)
                KXLog(2, "The configuration directory %s holds more than %d entries; own files past them are "
                         "known by name only", dir.c_str(), kMaxScan);
            s.capLogged = true;
            break;
        }
        if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2])))
            continue;
        // an own name that is a link stands for its target
        if (NameIsOwn(e->d_name) && fstatat(dirfd(d), e->d_name, &st, 0) == 0)
            AddId(s, st);
    }
    closedir(d);
}

// The cached numbers, looked up again when the directory, the patterns or
// the log's name changed since the last scan.
void Refresh(Ids& s)
{
    const char* dirText = KXGetConfigDir();
    const std::string dir = dirText ? dirText : "";
    std::string key = dir;
    key += '\n';
    key += std::to_string(PatternCount());
    key += '\n';
    key += LogFileName();
    struct stat d {};
    const bool haveDir = !dir.empty() && stat(dir.c_str(), &d) == 0;
    const bool same = !s.racy && key == s.key && haveDir == s.haveDir &&
                      (!haveDir || (d.st_dev == s.dir.st_dev && d.st_ino == s.dir.st_ino &&
                                    SameTime(d.st_mtim, s.dir.st_mtim) && SameTime(d.st_ctim, s.dir.st_ctim)));
    if (!same) {
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        Scan(s, haveDir ? dir : std::string());
        s.dirReal = haveDir ? RealPath(dir) : std::string();
        s.key = key;
        s.haveDir = haveDir;
        s.dir = d;
        const time_t changed = d.st_mtim.tv_sec > d.st_ctim.tv_sec ? d.st_mtim.tv_sec : d.st_ctim.tv_sec;
        s.racy = haveDir && changed + kRacySeconds >= now.tv_sec;
        s.recordSeen = false;
    }
    if (!s.recordSeen) {
        if (s.recordPath.empty())
            s.recordPath = std::string(kRecordDir) + kRecordPrefix + "TemporalConsolePassword_" +
                           std::to_string(static_cast<long>(getpid()));
        struct stat r;
        if (stat(s.recordPath.c_str(), &r) == 0) {
            AddId(s, r);
            s.recordSeen = true;
        }
    }
}

// Whether the numbers are an own file's; dirReal (when asked) gets the
// configuration directory resolved.
bool OwnId(uint64_t dev, uint64_t ino, std::string* dirReal = nullptr)
{
    Ids& s = I();
    std::lock_guard<std::mutex> g(s.mu);
    Refresh(s);
    if (dirReal)
        *dirReal = s.dirReal;
    return s.own.count({dev, ino}) != 0;
}


// A resolved path names an own file: one of the own names in the
// configuration directory, or a console record.
bool CanonicalIsOwn(const std::string& real, const std::string& conf)
{
    const size_t slash = real.rfind('/');
    if (slash == std::string::npos)
        return false;
    const std::string dir = slash == 0 ? "/" : real.substr(0, slash);
    const std::string base = real.substr(slash + 1);
    if (base.empty())
        return false;
    if (dir + "/" == kRecordDir && base.compare(0, sizeof kRecordPrefix - 1, kRecordPrefix) == 0)
        return true;
    return !conf.empty() && dir == conf && NameIsOwn(base);
}

// "." and ".." taken away by the text alone, for a path whose directories
// are not there to resolve.
std::string Lexical(const std::string& path)
{
    std::vector<std::string> parts;
    size_t b = 0;
    while (b <= path.size()) {
        size_t e = path.find('/', b);
        if (e == std::string::npos)
            e = path.size();
        const std::string p = path.substr(b, e - b);
        if (p == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!p.empty() && p != ".") {
            parts.push_back(p);
        }
        b = e + 1;
    }
    std::string out;
    for (const std::string& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

// The path every link and ".." of path leads to, also when the last name
// (or the target of a last link) does not exist yet.
std::string Resolve(const std::string& path)
{
    std::string p = path;
    if (p[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return std::string();
        p = std::string(cwd) + "/" + p;
    }
    for (int hop = 0; hop < kMaxHops; ++hop) {
        const std::string real = RealPath(p);
        if (!real.empty())
            return real;
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        const size_t slash = p.rfind('/');
        const std::string parent = slash == 0 ? "/" : p.substr(0, slash);
        const std::string base = p.substr(slash + 1);
        if (base == "." || base == "..")
            return Lexical(p);
        const std::string dir = RealPath(parent);
        if (dir.empty())
            return Lexical(p);
        const std::string candidate = (dir == "/" ? "" : dir) + "/" + base;
        char target[PATH_MAX];
        const ssize_t n = readlink(candidate.c_str(), target, sizeof target - 1);
        if (n <= 0)
            return candidate;   // a name not there yet
        target[n] = '\0';
        p = target[0] == '/' ? std::string(target) : candidate.substr(0, candidate.rfind('/') + 1) + target;
    }
    return Lexical(p);
}

}  // namespace

}  // namespace corvel

using namespace corvel;

extern "C" int KXRegisterAgentFile(const char* pattern)
{
    if (!pattern || !*pattern || strchr(pattern, '/'))
        return 0;
    Files& f = F();
    std::lock_guard<std::mutex> g(f.mu);
    for (const std::string& p : f.patterns)
        if (strcasecmp(p.c_str(), pattern) == 0)
            return 1;
    f.patterns.emplace_back(pattern);
    return 1;
}

extern "C" int KXIsAgentFile(const char* name)
{
    if (!name)
        return 1;
    const std::string folded = Fold(name);
    if (folded.empty() || folded.find('/') != std::string::npos || folded.find("..") != std::string::npos ||
        folded == ".")
        return 1;
    if (NameIsOwn(folded))
        return 1;
    const char* dirText = KXGetConfigDir();
    if (!dirText || !*dirText)
        return 0;
    const std::string dir = RealPath(dirText);
    if (dir.empty())
        return 0;
    struct stat st;
    const std::string path = dir + "/" + folded;
    if (stat(path.c_str(), &st) != 0)
        return 0;   // nothing there (yet): the name decides
    const std::string real = RealPath(path);
    if (real.empty())
        return 1;
    if (real.compare(0, dir.size() + 1, dir + "/") == 0) {
        const std::string target = real.substr(dir.size() + 1);
        if (target.find('/') == std::string::npos && NameIsOwn(target))
            return 1;
    } else if (real.compare(0, sizeof kRecordDir - 1, kRecordDir) == 0) {
        return 1;
    } else {
        const size_t slash = real.rfind('/');
        if (NameIsOwn(real.substr(slash + 1)))
            return 1;
    }
    return OwnId(st.st_dev, st.st_ino) ? 1 : 0;
}

extern "C" int KXIsAgentPath(const char* path)
{
    if (!path)
        return 1;
    if (!*path)
        return 0;
    const std::string real = Resolve(path);
    if (real.empty())
        return 1;   // cannot be judged: not opened either
    struct stat st;
    const bool there = stat(real.c_str(), &st) == 0;
    std::string conf;
    if (OwnId(there ? st.st_dev : 0, there ? st.st_ino : 0, &conf) && there)
        return 1;
    return CanonicalIsOwn(real, conf) ? 1 : 0;
}

extern "C" int KXIsAgentFileId(unsigned long long dev, unsigned long long ino)
{
    return OwnId(dev, ino) ? 1 : 0;
}

extern "C" int KXIsAgentFileFd(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 1;
    std::string conf;
    if (OwnId(st.st_dev, st.st_ino, &conf))
        return 1;
    // The name the kernel opened: an own file that was replaced since the
    // numbers were looked up, or a record, still shows by its name.
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char name[PATH_MAX];
    const ssize_t n = readlink(link, name, sizeof name - 1);
    if (n <= 0 || name[0] != '/')
        return 0;
    name[n] = '\0';
    std::string real = name;
    static const char kDeleted[] = " (deleted)";
    const size_t dl = sizeof kDeleted - 1;
    if (real.size() > dl && real.compare(real.size() - dl, dl, kDeleted) == 0)
        real.resize(real.size() - dl);
    return CanonicalIsOwn(real, conf) ? 1 : 0;
}
