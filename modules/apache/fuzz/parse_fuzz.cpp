// What the web server module parses. The first input byte picks the
// parser (its value modulo 3):
//   0  error-log bytes appended in parts (split at "\n@@@\n") and scanned
//      after each, the file cut short before the last part;
//   1  a "server-status?auto" response;
//   2  a configuration tree: parts split at "\n@@@ " each begin with their
//      file name (below the tree, e.g. "conf.d/a.conf" or "envvars") on
//      their first line; the first part is the main file.
// Include globs are kept inside the tree (linked with --wrap=glob), which
// stands for the host's root: "/etc/apache2/ports.conf" is the part named
// "etc/apache2/ports.conf". The parser would otherwise read whatever an
// input names on this host.
#include "apache.h"

#include "fuzz_files.h"

#include <glob.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int __real_glob(const char* pattern, int flags, int (*err)(const char*, int), glob_t* g);

namespace {

std::string& TreeRoot()
{
    static std::string root;
    return root;
}

bool Inside(const std::string& path)
{
    const std::string& root = TreeRoot();
    return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
}

// A path below the tree that no ".." takes out of it (the tree holds no
// symbolic links).
bool Confined(const std::string& path)
{
    return Inside(path) && path.find("/..") == std::string::npos;
}

}  // namespace

// Patterns outside the tree are taken below it; matches that leave it
// through ".." (a "*" matches it too) are dropped.
extern "C" int __wrap_glob(const char* pattern, int flags, int (*err)(const char*, int), glob_t* g)
{
    std::string p = pattern;
    if (!Inside(p))
        p = TreeRoot() + (p.empty() || p[0] != '/' ? "/" : "") + p;
    if (TreeRoot().empty() || !Confined(p)) {
        *g = glob_t{};
        return GLOB_NOMATCH;
    }
    const int rc = __real_glob(p.c_str(), flags, err, g);
    if (rc != 0)
        return rc;
    size_t kept = 0;
    for (size_t i = 0; i < g->gl_pathc; ++i) {
        if (Confined(g->gl_pathv[i]))
            g->gl_pathv[kept++] = g->gl_pathv[i];
        else
            free(g->gl_pathv[i]);
    }
    g->gl_pathc = kept;
    g->gl_pathv[kept] = nullptr;
    return 0;
}

namespace {

using namespace apachemib;

void ErrorLog(std::string_view bytes)
{
    const std::string path = kxfuzz::Dir() + "/error.log";
    kxfuzz::WriteFile(path, "");
    CErrorLog log(path, 1);
    log.Update();
    const auto parts = kxfuzz::Split(bytes, "\n@@@\n", 4);
    for (size_t i = 0; i < parts.size(); ++i) {
        // the last part replaces the file (rotated), unless it is the only one
        kxfuzz::WriteFile(path, parts[i], i == 0 || i + 1 < parts.size());
        log.Update();
        if (log.NotFound() + log.Denied() > log.Errors())
            abort();
    }
}

void Status(std::string_view bytes)
{
    const StatusValues v = ParseStatus(std::string(bytes));
    uint32_t counted = 0;
    for (uint32_t n : v.board)
        counted += n;
    if (counted != v.slots || v.busy > v.slots || v.server.size() > 127)
        abort();
}

// A file name below the tree: letters, digits, "._-" and single slashes.
bool TreeName(std::string_view name)
{
    if (name.empty() || name.size() > 64 || name[0] == '/' || name.back() == '/' ||
        name.find("//") != std::string_view::npos || name.find("..") != std::string_view::npos)
        return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && std::string_view("._-/").find(c) == std::string_view::npos)
            return false;
    return true;
}

void Config(std::string_view bytes)
{
    TreeRoot().clear();
    const std::string root = kxfuzz::Dir() + "/tree";
    kxfuzz::RemoveTree(root);
    mkdir(root.c_str(), 0700);
    const auto parts = kxfuzz::Split(bytes, "\n@@@ ", 8);
    const std::string main = root + "/apache2.conf";
    kxfuzz::WriteFile(main, parts[0]);
    for (size_t i = 1; i < parts.size(); ++i) {
        const size_t eol = parts[i].find('\n');
        const std::string_view name = parts[i].substr(0, eol);
        if (eol == std::string_view::npos || !TreeName(name))
            continue;
        const std::string path = root + "/" + std::string(name);
        for (size_t slash = path.find('/', root.size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            mkdir(path.substr(0, slash).c_str(), 0700);
        kxfuzz::TryWriteFile(path, parts[i].substr(eol + 1));
    }
    TreeRoot() = root;
    ConfigInfo info;
    ReadConfig(main, root, &info);
    for (const SiteInfo& site : info.sites)
        if (site.port < 1 || site.port > 65535 || site.name.size() > 63)
            abort();
    TreeRoot().clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        // ${NAME}s come from the tree's envvars only, not from this process
        clearenv();
        return true;
    }();
    (void)once;
    if (size < 1)
        return 0;
    const std::string_view rest = kxfuzz::Text(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0: ErrorLog(rest); break;
    case 1: Status(rest); break;
    default: Config(rest); break;
    }
    return 0;
}
