// The agent's own files: the one rule every place that takes a file name
// from a manager asks, so no table can apply, read or replace the
// configuration, saved state, keys or the modules' state and records.
//
// A name counts as own when, after the forms that open the same file are
// folded ("./x", "x.", "x " and any case), it matches an own pattern or the
// temporary and backup forms of one ("agent.save.tmp"); when it is a link
// whose target does; or when it is another name of an own file (a hard
// link). Names that are not plain (a "/" left after folding, "..") are
// refused the same way: nothing a manager names leaves the directory.
#include "agent/engine.h"

#include <dirent.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace corvel {
namespace {

// Directory entries looked at for another name of an own file.
constexpr int kMaxScan = 4096;
// Where the PID and temporary password records live.
const char kRecordDir[] = "/var/tmp/";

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

// Another name (a hard link) of an own file in the directory.
bool SameAsOwnFile(const std::string& dir, const struct stat& st)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;
    bool own = false;
    int seen = 0;
    while (struct dirent* e = readdir(d)) {
        if (++seen > kMaxScan)
            break;
        if (!NameIsOwn(e->d_name))
            continue;
        struct stat o;
        if (stat((dir + "/" + e->d_name).c_str(), &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino) {
            own = true;
            break;
        }
    }
    closedir(d);
    return own;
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
    return S_ISREG(st.st_mode) && st.st_nlink > 1 && SameAsOwnFile(dir, st) ? 1 : 0;
}
