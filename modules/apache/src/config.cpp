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
#include <map>
#include <set>

namespace apachemib {

namespace {

// Turns a web server configuration into a ConfigInfo: the sites with their ports and logs, the PID
// file and the script log. ReadConfig loads the envvars variables, then hands the main file to one
// Parser, which expands a line, splits it into keyword and first argument and stores the result;
// an include runs the same path again, one level deeper. The Parser's state carries over from file
// to file, so the order of directives matters. Resolve and ReadPid later look up relative paths
// found here, using the server root as a fallback.
constexpr int kMaxIncludeDepth = 16;
constexpr size_t kMaxEnvvarsBytes = 64 * 1024;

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

// Tries a real open, so permissions count, which stat alone does not show. A directory can be
// opened for reading on Linux too, which is why FindConfig asks IsFile as well.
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
    // strtol would accept leading blanks and a sign; here the first character has to be a digit.
    if (s.empty() || !isdigit((unsigned char)s[0]))
        return 0;
    long v = strtol(s.c_str(), nullptr, 10);
    // Text after the digits is ignored, so "443>" gives 443. Anything above 65535 counts as no
    // port: "70000" gives 0.
    return v > 0 && v <= 65535 ? (int)v : 0;
}

// "addr:port", "[v6]:port", "port": the port, 0 when none; *addr the address.
int SplitAddress(const std::string& arg, std::string* addr)
{
    std::string a = arg;
    int port = 0;
    // Brackets keep the colons of a v6 address apart from the one before the port: "[::1]:8080"
    // gives address "::1" and port 8080.
    if (!a.empty() && a[0] == '[') {
        size_t close = a.find(']');
        if (close != std::string::npos) {
            if (close + 1 < a.size() && a[close + 1] == ':')
                port = Number(a.substr(close + 2));
            a = a.substr(1, close - 1);
        }
    } else {
        // "*:80" gives "*" and 80. Without a colon the whole text is the address and the port
        // stays 0; the LISTEN branch then tries the text itself as a number.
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

// Digits are allowed from the second character on, as in shell variable names.
bool NameChar(char c, bool first)
{
    return c == '_' || isalpha((unsigned char)c) || (!first && isdigit((unsigned char)c));
}

// The length of the variable name at s[i], 0 when none starts there.
size_t NameAt(const std::string& s, size_t i)
{
    size_t k = i;
    while (k < s.size() && NameChar(s[k], k == i))
        ++k;
    return k - i;
}

// A variable from envvars, then the environment; null when neither has it.
const char* Lookup(const std::map<std::string, std::string>& vars, const std::string& name)
{
    // An entry in vars wins even when its value is empty. The pointer refers to the map's own
    // string or to the environment, so use it before either changes.
    auto it = vars.find(name);
    return it != vars.end() ? it->second.c_str() : getenv(name.c_str());
}

// A variable inside envvars: unknown ones are empty, as the shell that
// reads the file has them.
std::string EnvvarsValue(const std::map<std::string, std::string>& vars, const std::string& name)
{
    const char* v = Lookup(vars, name);
    return v ? v : "";
}

// The value of one "export NAME=value" line from line[i]: quotes, escapes
// and $NAME / ${NAME} are taken as the shell takes them; anything that
// would run a command ($(...), `...`) stays as written and runs nothing.
std::string EnvvarsWord(const std::string& line, size_t i, const std::map<std::string, std::string>& vars)
{
    std::string out;
    char quote = 0;
    for (; i < line.size(); ++i) {
        const char c = line[i];
        // Between single quotes a backslash, a dollar sign and a double quote are plain
        // characters; the next single quote ends the stretch.
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                out += c;
            continue;
        }
        if (c == '\\' && i + 1 < line.size()) {
            out += line[++i];
            continue;
        }
        if (c == '"') {
            // Quotes add nothing to the value and do not end it: "a b"c yields a bc.
            quote = quote == '"' ? 0 : '"';
            continue;
        }
        if (!quote && c == '\'') {
            quote = '\'';
            continue;
        }
        // An unquoted blank or semicolon ends the word. Blank includes the carriage return, so a
        // line ending in CR LF leaves none in an unquoted value.
        if (!quote && (Blank(c) || c == ';'))
            break;
        if (c == '$' && i + 1 < line.size()) {
            if (line[i + 1] == '{') {
                size_t n = NameAt(line, i + 2);
                // The name must run right up to the brace. A form such as ${NAME:-x} fails this
                // test and is copied character by character below.
                if (n > 0 && i + 2 + n < line.size() && line[i + 2 + n] == '}') {
                    out += EnvvarsValue(vars, line.substr(i + 2, n));
                    // Leaves i on the closing brace, and the loop's own step moves past it: for
                    // "${AB}" at 0, n is 2 and i becomes 4.
                    i += 2 + n;
                    continue;
                }
            } else if (size_t n = NameAt(line, i + 1); n > 0) {
                out += EnvvarsValue(vars, line.substr(i + 1, n));
                i += n;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// The state of one reading, shared by the main file and its includes. The main... fields hold the
// server-wide values, the v... fields those of the virtual host now open, and inVhost decides
// which set a directive writes to.
struct Parser {
    const std::string* serverRoot;
    ConfigInfo* out;
    std::map<std::string, std::string> vars;   // from envvars
    std::string mainName = "127.0.0.1";
    std::string mainError = "logs/error_log";
    // Set by the first usable Port or Listen; 0 until then.
    int mainPort = 0;
    std::string mainDoc, mainAdmin, mainCustom;
    bool inVhost = false;
    int vPort = 0;
    std::string vName, vDoc, vError, vAdmin, vCustom;
    // Ports from Listen not yet claimed by a virtual host. Stays empty while just one port is
    // known, since mainPort holds that one.
    std::vector<int> listen;
    std::set<std::string> open;   // files being read, against include loops
    size_t files = 0;             // files read so far, each inclusion counted
    // Bytes read over all files together, one added per line for its newline.
    size_t bytes = 0;

    void File(const std::string& path, int depth)
    {
        // The main file has depth 0, so includes nest up to 16 levels below it. The open set stops
        // a file from being read inside itself, while a second inclusion after it has closed is
        // allowed.
        if (depth > kMaxIncludeDepth || open.count(path) || out->cut)
            return;
        if (files >= kMaxConfigFiles) {
            out->cut = true;
            return;
        }
        std::ifstream in(path);
        if (!in)
            return;
        ++files;
        open.insert(path);
        std::string line;
        while (!out->cut && std::getline(in, line)) {
            bytes += line.size() + 1;
            // The line that crosses the limit is dropped. Since cut is tested in each File loop,
            // the files that included this one stop as well.
            if (bytes > kMaxConfigBytes)
                out->cut = true;
            else
                Line(Expand(line), depth);
        }
        // Without this a later include of the same file would be taken for a loop.
        open.erase(path);
    }

    // ${NAME} as the server expands it when it reads its configuration:
    // from envvars (which its control script exports), then the
    // environment; an unknown one stays as written and is reported.
    std::string Expand(const std::string& line)
    {
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            return line;   // comments are not expanded
        std::string r;
        size_t i = 0;
        for (size_t p; (p = line.find("${", i)) != std::string::npos;) {
            size_t e = line.find('}', p + 2);
            // With no closing brace the rest of the line is kept as written.
            if (e == std::string::npos)
                break;
            const std::string name = line.substr(p + 2, e - p - 2);
            r += line.substr(i, p - i);
            if (const char* v = Lookup(vars, name)) {
                // The value is not scanned again, because the search goes on in the original line
                // after the brace. With LOGS set to /var/log, "ErrorLog ${LOGS}/e.log" becomes
                // "ErrorLog /var/log/e.log".
                r += v;
            } else {
                r += line.substr(p, e - p + 1);
                if (std::find(out->unknownVars.begin(), out->unknownVars.end(), name) == out->unknownVars.end())
                    out->unknownVars.push_back(name);
            }
            i = e + 1;
        }
        return r + line.substr(i);
    }

    void Include(const std::string& pattern, int depth)
    {
        std::string p = pattern;
        // Uses the server root as it stands now, so a ServerRoot line affects the relative
        // includes that come after it.
        if (!p.empty() && p[0] != '/')
            p = out->serverRoot + "/" + p;
        // A directory stands for the regular files directly in it: the pattern passes over names
        // that start with a dot, and IsFile drops subdirectories.
        if (IsDir(p))
            p += "/*";
        glob_t g{};
        // glob sorts its matches, so files are read in name order, which decides the order of the
        // sites. A pattern without a match is passed over silently, for Include as for
        // IncludeOptional.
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
        // The keyword runs to the next blank, so "<VirtualHost *:80>" splits into "<VirtualHost"
        // and "*:80>".
        while (k < raw.size() && !Blank(raw[k]))
            ++k;
        if (k == i)
            return;
        std::string key = raw.substr(i, k - i);
        // Directive names are matched without regard to case, by raising ASCII letters only.
        for (char& c : key)
            if (c >= 'a' && c <= 'z')
                c = (char)(c - 'a' + 'A');
        // one separating blank; a quoted argument runs to the next quote
        std::string arg;
        size_t a = k + 1;
        if (a < raw.size()) {
            if (raw[a] == '"') {
                // When the closing quote is missing, the rest of the line is the argument.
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

    // Stores one directive; a keyword not named here, a comment line included, has no effect.
    // Texts are cut to fixed byte lengths.
    void Keyword(const std::string& key, const std::string& arg, int depth)
    {
        if (key == "SERVERROOT") {
            if (!arg.empty())
                out->serverRoot = Cut(arg, 255);
        } else if (key == "INCLUDE" || key == "INCLUDEOPTIONAL") {
            Include(arg, depth);
        } else if (key == "PORT") {
            // A Port line counts outside virtual hosts and only while no port is known, so it
            // cannot override an earlier Listen.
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
                // The second port brings the first into the list: "Listen 80" sets mainPort alone,
                // then "Listen 443" makes the list 80, 443.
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
            // A host without a port takes the first unclaimed Listen port, else the main port,
            // else 80.
            if (port == 0)
                port = !listen.empty() ? listen.front() : (mainPort ? mainPort : 80);
            inVhost = true;
            vPort = port;
            // The address serves as the site's name until a ServerName line replaces it.
            vName = Cut(addr, 63);
            // Cleared so that nothing carries over from the previous host; an empty field later
            // means "take the main server's value".
            vDoc.clear();
            vError.clear();
            vAdmin.clear();
            vCustom.clear();
        } else if (key == "</VIRTUALHOST>") {
            if (inVhost && !vName.empty() && vPort != 0) {
                // The main server's values are taken as they stand at this closing line, so a main
                // directive further down does not reach this site.
                out->sites.push_back({vPort, vName, vDoc.empty() ? mainDoc : vDoc, vAdmin.empty() ? mainAdmin : vAdmin,
                                      vError.empty() ? mainError : vError, vCustom.empty() ? mainCustom : vCustom});
                // Takes one entry for this port off the list, leaving the main server a port no
                // host has claimed. With 80 and 443 listed, a host on 443 leaves 80.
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
                // Just the first existing directory is tried; a configuration in a later one is
                // not looked for.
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

std::map<std::string, std::string> ReadEnvvars(const std::string& path)
{
    std::map<std::string, std::string> vars;
    if (!IsFile(path))
        return vars;
    std::ifstream in(path);
    std::string line;
    size_t read = 0;
    // The limit is tested before a line is read, so a line that starts below it is read whole.
    while (read < kMaxEnvvarsBytes && std::getline(in, line)) {
        read += line.size() + 1;
        size_t i = 0;
        while (i < line.size() && Blank(line[i]))
            ++i;
        // A blank must follow the word, so "exported=1" and a plain "NAME=value" are passed over.
        if (line.compare(i, 6, "export") != 0 || i + 6 >= line.size() || !Blank(line[i + 6]))
            continue;
        i += 6;
        while (i < line.size() && Blank(line[i]))
            ++i;
        const size_t n = NameAt(line, i);
        if (n == 0 || i + n >= line.size() || line[i + n] != '=')
            continue;   // "export NAME" alone sets nothing new
        const std::string name = line.substr(i, n);
        // Earlier lines are visible to later ones: after "export A=/x", "export B=$A/y" gives B
        // the value /x/y.
        vars[name] = EnvvarsWord(line, i + n + 1, vars);
    }
    return vars;
}

bool ReadConfig(const std::string& path, const std::string& serverRoot, ConfigInfo* out)
{
    *out = ConfigInfo{};
    // Defaults that ServerRoot and PidFile lines may replace.
    out->serverRoot = serverRoot;
    out->pidFile = "logs/httpd.pid";
    if (path.empty() || !Opens(path)) {
        out->serverRoot.clear();
        return false;
    }
    Parser p;
    p.out = out;
    // Debian's layout keeps the variables its configuration names in
    // envvars beside it, a shell file: only its export lines are read, as data
    const size_t slash = path.rfind('/');
    // /etc/apache2/apache2.conf leads to /etc/apache2/envvars. This must happen before File, which
    // expands lines as it reads them.
    p.vars = ReadEnvvars((slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/envvars");
    p.File(path, 0);
    // A ServerName line with no argument leaves the name empty.
    if (p.mainName.empty())
        p.mainName = "127.0.0.1";
    // The main server comes last, once the hosts have claimed their ports. If the input ends
    // inside an open virtual host, no main site is added and statusPort stays 0.
    if (!p.inVhost) {
        int port = !p.listen.empty() ? p.listen.front() : (p.mainPort ? p.mainPort : 80);
        out->sites.push_back({port, p.mainName, p.mainDoc, p.mainAdmin, p.mainError, p.mainCustom});
        out->statusPort = port;
    }
    return true;
}

std::string Resolve(const std::string& path, const std::string& serverRoot)
{
    // A relative path is first tried against the current directory. An absolute one is returned
    // whether it opens or not.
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
    // readlink adds no terminator, so one byte of the buffer is held back for it.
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
    // Linux adds this suffix to the link once the program file is gone: "/usr/sbin/apache2
    // (deleted)" is judged as apache2.
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    size_t slash = exe.rfind('/');
    std::string base = slash == std::string::npos ? exe : exe.substr(slash + 1);
    return base == "apache2" || base == "httpd" || base == "apache";
}

unsigned long ReadPid(const std::string& pidFile, const std::string& serverRoot)
{
    FILE* f = fopen(pidFile.c_str(), "r");
    // A relative name that does not open from the current directory is tried again below the
    // server root.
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
