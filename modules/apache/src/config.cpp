// Reading the web server's configuration: sites, ports, logs, PID file.
#include "apache.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

namespace apachemib {

namespace {

constexpr int kMaxIncludeDepth = 16;

bool IsDir(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Opens(const std::string& p)
{
    FILE* f = fopen(p.c_str(), "r");
    if (!f)
        return false;
    fclose(f);
    return true;
}

std::string Cut(const std::string& s, size_t max)
{
    return s.size() > max ? s.substr(0, max) : s;
}

bool Blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The number at the start of s (0 when none).
int Number(const std::string& s)
{
    if (s.empty() || !isdigit((unsigned char)s[0]))
        return 0;
    long v = strtol(s.c_str(), nullptr, 10);
    return v > 0 && v <= 65535 ? (int)v : 0;
}

// "addr:port", "[v6]:port", "port": the port, 0 when none; *addr the address.
int SplitAddress(const std::string& arg, std::string* addr)
{
    std::string a = arg;
    int port = 0;
    if (!a.empty() && a[0] == '[') {
        size_t close = a.find(']');
        if (close != std::string::npos) {
            if (close + 1 < a.size() && a[close + 1] == ':')
                port = Number(a.substr(close + 2));
            a = a.substr(1, close - 1);
        }
    } else {
        size_t colon = a.find(':');
        if (colon != std::string::npos) {
            port = Number(a.substr(colon + 1));
            a = a.substr(0, colon);
        }
    }
    if (addr)
        *addr = a;
    return port;
}

struct Parser {
    const std::string* serverRoot;
    ConfigInfo* out;
    std::string mainName = "127.0.0.1";
    std::string mainError = "logs/error_log";
    int mainPort = 0;
    std::string mainDoc, mainAdmin, mainCustom;
    bool inVhost = false;
    int vPort = 0;
    std::string vName, vDoc, vError, vAdmin, vCustom;
    std::vector<int> listen;
    std::set<std::string> open;   // files being read, against include loops

    void File(const std::string& path, int depth)
    {
        if (depth > kMaxIncludeDepth || open.count(path))
            return;
        std::ifstream in(path);
        if (!in)
            return;
        open.insert(path);
        std::string line;
        while (std::getline(in, line))
            Line(line, depth);
        open.erase(path);
    }

    void Include(const std::string& pattern, int depth)
    {
        std::string p = pattern;
        if (!p.empty() && p[0] != '/')
            p = out->serverRoot + "/" + p;
        if (IsDir(p))
            p += "/*";
        glob_t g{};
        if (glob(p.c_str(), 0, nullptr, &g) == 0) {
            for (size_t i = 0; i < g.gl_pathc; ++i)
                if (IsFile(g.gl_pathv[i]))
                    File(g.gl_pathv[i], depth + 1);
        }
        globfree(&g);
    }

    void Line(const std::string& raw, int depth)
    {
        size_t i = 0;
        while (i < raw.size() && Blank(raw[i]))
            ++i;
        size_t k = i;
        while (k < raw.size() && !Blank(raw[k]))
            ++k;
        if (k == i)
            return;
        std::string key = raw.substr(i, k - i);
        for (char& c : key)
            if (c >= 'a' && c <= 'z')
                c = (char)(c - 'a' + 'A');
        // one separating blank; a quoted argument runs to the next quote
        std::string arg;
        size_t a = k + 1;
        if (a < raw.size()) {
            if (raw[a] == '"') {
                size_t e = raw.find('"', a + 1);
                arg = raw.substr(a + 1, e == std::string::npos ? std::string::npos : e - a - 1);
            } else {
                size_t e = a;
                while (e < raw.size() && !Blank(raw[e]))
                    ++e;
                arg = raw.substr(a, e - a);
            }
        }
        Keyword(key, arg, depth);
    }

    void Keyword(const std::string& key, const std::string& arg, int depth)
    {
        if (key == "SERVERROOT") {
            if (!arg.empty())
                out->serverRoot = Cut(arg, 255);
        } else if (key == "INCLUDE" || key == "INCLUDEOPTIONAL") {
            Include(arg, depth);
        } else if (key == "PORT") {
            if (!inVhost && mainPort == 0)
                mainPort = Number(arg);
        } else if (key == "LISTEN") {
            int port = SplitAddress(arg, nullptr);
            if (port == 0)
                port = Number(arg);
            if (port == 0)
                return;
            if (mainPort == 0) {
                mainPort = port;
            } else {
                if (listen.empty())
                    listen.push_back(mainPort);
                listen.push_back(port);
            }
        } else if (key == "DOCUMENTROOT") {
            (inVhost ? vDoc : mainDoc) = Cut(arg, 127);
        } else if (key == "ERRORLOG") {
            (inVhost ? vError : mainError) = Cut(arg, 127);
        } else if (key == "CUSTOMLOG") {
            (inVhost ? vCustom : mainCustom) = Cut(arg, 127);
        } else if (key == "SCRIPTLOG") {
            out->scriptLog = Cut(arg, 127);
        } else if (key == "SERVERADMIN") {
            (inVhost ? vAdmin : mainAdmin) = Cut(arg, 63);
        } else if (key == "SERVERNAME") {
            (inVhost ? vName : mainName) = Cut(arg, 63);
        } else if (key == "<VIRTUALHOST") {
            std::string a = arg;
            size_t gt = a.find('>');
            if (gt != std::string::npos)
                a = a.substr(0, gt);
            std::string addr;
            int port = SplitAddress(a, &addr);
            if (port == 0)
                port = !listen.empty() ? listen.front() : (mainPort ? mainPort : 80);
            inVhost = true;
            vPort = port;
            vName = Cut(addr, 63);
            vDoc.clear();
            vError.clear();
            vAdmin.clear();
            vCustom.clear();
        } else if (key == "</VIRTUALHOST>") {
            if (inVhost && !vName.empty() && vPort != 0) {
                out->sites.push_back({vPort, vName, vDoc.empty() ? mainDoc : vDoc, vAdmin.empty() ? mainAdmin : vAdmin,
                                      vError.empty() ? mainError : vError, vCustom.empty() ? mainCustom : vCustom});
                auto it = std::find(listen.begin(), listen.end(), vPort);
                if (it != listen.end())
                    listen.erase(it);
            }
            inVhost = false;
            vPort = 0;
            vName.clear();
        } else if (key == "PIDFILE") {
            out->pidFile = Cut(arg, 127);
        }
    }
};

}  // namespace

std::string FindConfig(const std::string& apacheRoot, std::string* root)
{
    std::vector<std::string> roots;
    if (!apacheRoot.empty())
        roots.push_back(apacheRoot);
    else
        for (const char* r : {"/usr/local/apache", "/etc/httpd", "/etc/apache", "/etc/apache2"})
            if (IsDir(r)) {
                roots.push_back(r);
                break;
            }
    for (const std::string& r : roots) {
        *root = Cut(r, 255);
        for (const char* name : {"/conf/httpd.conf", "/httpd.conf", "/apache2.conf"})
            if (IsFile(r + name) && Opens(r + name))
                return r + name;
        if (IsFile(r) && Opens(r))
            return r;
    }
    root->clear();
    return "";
}

bool ReadConfig(const std::string& path, const std::string& serverRoot, ConfigInfo* out)
{
    *out = ConfigInfo{};
    out->serverRoot = serverRoot;
    out->pidFile = "logs/httpd.pid";
    if (path.empty() || !Opens(path)) {
        out->serverRoot.clear();
        return false;
    }
    Parser p;
    p.out = out;
    p.File(path, 0);
    if (p.mainName.empty())
        p.mainName = "127.0.0.1";
    if (!p.inVhost) {
        int port = !p.listen.empty() ? p.listen.front() : (p.mainPort ? p.mainPort : 80);
        out->sites.push_back({port, p.mainName, p.mainDoc, p.mainAdmin, p.mainError, p.mainCustom});
        out->statusPort = port;
    }
    return true;
}

std::string Resolve(const std::string& path, const std::string& serverRoot)
{
    if (path.empty() || Opens(path) || path[0] == '/')
        return path;
    std::string r = serverRoot + "/" + path;
    return Opens(r) ? r : path;
}

bool IsServerProcess(pid_t pid)
{
    if (pid <= 0)
        return false;
    char buf[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    std::string exe;
    if (n > 0) {
        buf[n] = 0;
        exe = buf;
    } else {
        // another user's process: its command name is still readable
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        if (!std::getline(comm, exe))
            return false;
    }
    // a server still running after its program was upgraded
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    size_t slash = exe.rfind('/');
    std::string base = slash == std::string::npos ? exe : exe.substr(slash + 1);
    return base == "apache2" || base == "httpd" || base == "apache";
}

unsigned long ReadPid(const std::string& pidFile, const std::string& serverRoot)
{
    FILE* f = fopen(pidFile.c_str(), "r");
    if (!f && !pidFile.empty() && pidFile[0] != '/')
        f = fopen((serverRoot + "/" + pidFile).c_str(), "r");
    if (!f)
        return 0;
    unsigned long pid = 0;
    if (fscanf(f, "%lu", &pid) != 1)
        pid = 0;
    fclose(f);
    // a stale file may name an unrelated process now
    if (pid == 0 || pid > 4194304 || !IsServerProcess((pid_t)pid))
        return 0;
    return pid;
}

}  // namespace apachemib
