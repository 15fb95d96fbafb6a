// The init.cfg store: read once at start (and again on a cold boot), read
// by module threads at any time, changed by KXSetIniVar.
//
// Texts handed out (values, directories) are interned and never freed, so a
// pointer from KXGetIniString stays valid for the life of the process even
// after the key changes or the file is read again. The pool only grows by
// the distinct texts ever stored, which is small for a configuration.

#include "agent/config_store.h"

#include "kx/kx.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvel {
namespace {

constexpr size_t kMaxKey = 127;           // KXGetNextIniVar's name buffer holds 128
constexpr size_t kMaxValueOut = 255;      // and its value buffer 256
constexpr size_t kMaxLine = 64 * 1024;

struct Entry {
    std::string key;
    std::vector<const char*> values;  // interned, file order
    int line = 0;                     // first line in the file; 0 when only set
};

struct Store {
    std::vector<Entry> entries;  // first appearance order
    std::unordered_map<std::string, size_t> index;
};

struct State {
    std::mutex mu;
    Store store;
    std::unordered_set<std::string> pool;    // interned texts, never erased
    std::unordered_set<std::string> warned;  // keys already reported as unparsable
    std::unordered_set<std::string> asked;   // keys the core or a module looked up
    const char* configDir = nullptr;
    const char* rootDir = nullptr;
};

// Never destroyed: module threads may still read the store while the
// process runs its exit handlers.
State& S()
{
    static State* s = new State;
    return *s;
}

const char* InternLocked(State& s, const std::string& text)
{
    return s.pool.insert(text).first->c_str();
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string Trim(const std::string& text)
{
    size_t b = 0;
    size_t e = text.size();
    while (b < e && IsBlank(text[b])) ++b;
    while (e > b && IsBlank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

bool ValidKey(const char* key)
{
    if (key == nullptr || *key == '\0' || *key == '#') {
        return false;
    }
    size_t n = 0;
    for (const char* p = key; *p != '\0'; ++p, ++n) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (n >= kMaxKey || c <= 0x20 || c == '=' || c == 0x7f) {
            return false;
        }
    }
    return true;
}

bool ValidValue(const char* value)
{
    if (value == nullptr || strlen(value) > kMaxLine) {
        return false;
    }
    // A line break would let a value pose as further lines wherever it is
    // written out again.
    return strpbrk(value, "\r\n") == nullptr;
}

void AddLocked(State& s, Store& store, const std::string& key, const std::string& value, int line)
{
    const char* v = InternLocked(s, value);
    auto it = store.index.find(key);
    if (it == store.index.end()) {
        store.index.emplace(key, store.entries.size());
        store.entries.push_back(Entry{key, {v}, line});
    } else {
        store.entries[it->second].values.push_back(v);
    }
}

const Entry* FindLocked(const Store& store, const char* key)
{
    if (key == nullptr) {
        return nullptr;
    }
    auto it = store.index.find(key);
    return it == store.index.end() ? nullptr : &store.entries[it->second];
}

// Reads one line into line, without its end. Returns false at end of file.
// Lines over kMaxLine are consumed and flagged; NUL bytes are flagged.
bool ReadLine(FILE* f, std::string& line, bool& tooLong, bool& hasNul)
{
    line.clear();
    tooLong = false;
    hasNul = false;
    int c;
    bool any = false;
    while ((c = getc_unlocked(f)) != EOF) {
        any = true;
        if (c == '\n') {
            break;
        }
        if (c == '\0') {
            hasNul = true;
        }
        if (line.size() < kMaxLine) {
            line.push_back(static_cast<char>(c));
        } else {
            tooLong = true;
        }
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();  // CRLF files
    }
    return any;
}

struct Warning {
    int line;
    const char* why;
};

// Parses the whole file into store; problems are collected and logged by the
// caller once no lock is held (logging reads this store).
void Parse(FILE* f, State& s, Store& store, std::vector<Warning>& warnings)
{
    std::string raw;
    bool tooLong = false;
    bool hasNul = false;
    int lineNo = 0;
    while (ReadLine(f, raw, tooLong, hasNul)) {
        ++lineNo;
        if (tooLong) {
            warnings.push_back({lineNo, "is too long"});
            continue;
        }
        if (hasNul) {
            warnings.push_back({lineNo, "holds a NUL byte"});
            continue;
        }
        std::string line = Trim(raw);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        size_t sep = 0;
        while (sep < line.size() && line[sep] != '=' && !IsBlank(line[sep])) ++sep;
        std::string key = line.substr(0, sep);
        if (sep == line.size()) {
            // Not logged by its text: a stray line may be a secret.
            warnings.push_back({lineNo, "has no value"});
            continue;
        }
        size_t v = sep;
        while (v < line.size() && IsBlank(line[v])) ++v;
        if (v < line.size() && line[v] == '=') {
            ++v;  // "key = value"
        }
        std::string value = Trim(line.substr(v));
        if (!ValidKey(key.c_str())) {
            warnings.push_back({lineNo, "has an empty, too long or malformed key"});
            continue;
        }
        AddLocked(s, store, key, value, lineNo);
    }
}

// A lookup by name: the key counts as one somebody reads.
const char* LastLocked(State& s, const char* key)
{
    if (key != nullptr) {
        s.asked.insert(key);
    }
    const Entry* e = FindLocked(s.store, key);
    return e == nullptr ? nullptr : e->values.back();
}

// Reports once per key (until the key is read from the file or set again)
// that its value is not what the reader expected.
void WarnOnce(const char* key, const char* what)
{
    State& s = S();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (!s.warned.insert(key).second) {
            return;
        }
    }
    KXLog(2, "init.cfg: the value of \"%s\" is not %s; it counts as not set", key, what);
}

bool ParseInt(const char* text, int* out)
{
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p == '\0') {
        return false;
    }
    long long v = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        v = v * 10 + (*p - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) {
            return false;
        }
    }
    if (negative) {
        v = -v;
    }
    if (v > INT_MAX || v < INT_MIN) {
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

bool ParseUnsigned(const char* text, unsigned* out)
{
    const char* p = text;
    if (*p == '+') {
        ++p;
    }
    if (*p == '\0') {
        return false;
    }
    unsigned long long v = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;  // a sign of "-" included: never wrapped to a huge value
        }
        v = v * 10 + static_cast<unsigned>(*p - '0');
        if (v > UINT_MAX) {
            return false;
        }
    }
    *out = static_cast<unsigned>(v);
    return true;
}

// Copies at most max bytes and a NUL, never splitting a UTF-8 sequence.
void CopyCut(char* dst, const char* src, size_t max)
{
    size_t n = strlen(src);
    if (n > max) {
        n = max;
        while (n > 0 && (static_cast<unsigned char>(src[n]) & 0xc0) == 0x80) {
            --n;
        }
    }
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

bool ConfigSetDir(const char* dir)
{
    struct stat st;
    if (dir == nullptr || *dir == '\0' || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.configDir = InternLocked(s, dir);
    return true;
}

void ConfigSetRootDir(const char* dir)
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.rootDir = dir == nullptr ? nullptr : InternLocked(s, dir);
}

bool ConfigLoad()
{
    State& s = S();
    std::string path;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.configDir != nullptr) {
            path = std::string(s.configDir) + "/init.cfg";
        }
    }
    FILE* f = path.empty() ? nullptr : fopen(path.c_str(), "re");
    if (f == nullptr) {
        // A file that went away (or a directory that did) must not turn a
        // running agent into one on defaults: what was read stays.
        KXLog(2, "%s could not be read: %s", path.empty() ? "init.cfg" : path.c_str(),
              path.empty() ? "no configuration directory" : strerror(errno));
        return false;
    }
    Store fresh;
    std::vector<Warning> warnings;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        Parse(f, s, fresh, warnings);
        if (ferror(f)) {
            // e.g. init.cfg is a directory (EISDIR) or the disk failed
            int err = errno;
            fclose(f);
            f = nullptr;
            errno = err;
        } else {
            s.store = std::move(fresh);
            s.warned.clear();
        }
    }
    if (f == nullptr) {
        KXLog(2, "%s could not be read: %s", path.c_str(), strerror(errno));
        return false;
    }
    fclose(f);
    for (const Warning& w : warnings) {
        KXLog(2, "init.cfg line %d %s; line ignored", w.line, w.why);
    }
    return true;
}

std::vector<std::string> ConfigGetAll(const char* key)
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (key != nullptr) {
        s.asked.insert(key);
    }
    std::vector<std::string> out;
    if (const Entry* e = FindLocked(s.store, key)) {
        out.assign(e->values.begin(), e->values.end());
    }
    return out;
}

std::vector<std::string> ConfigListItems(const std::string& value)
{
    std::vector<std::string> items;
    std::string item;
    for (size_t i = 0; i <= value.size(); ++i) {
        const char c = i < value.size() ? value[i] : ',';
        if (c != ',' && c != ' ' && c != '\t') {
            item += c;
        } else if (!item.empty()) {
            items.push_back(item);
            item.clear();
        }
    }
    return items;
}

std::string ConfigGetString(const char* key, const char* dflt)
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    const char* v = LastLocked(s, key);
    return v != nullptr ? v : (dflt != nullptr ? dflt : "");
}

void ConfigMarkRead(const char* key)
{
    if (key == nullptr) {
        return;
    }
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.asked.insert(key);
}

std::vector<std::pair<int, std::string>> ConfigUnreadKeys()
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<std::pair<int, std::string>> out;
    for (const Entry& e : s.store.entries) {
        if (e.line > 0 && s.asked.count(e.key) == 0) {
            out.emplace_back(e.line, e.key);
        }
    }
    return out;
}

void ConfigReportUnread()
{
    // Read only in some modes (when the command line leaves them to the
    // file, when a module is loaded, in service mode), or only when needed:
    // at an authentication failure, a console session, the first capture, a
    // control table made by a module.
    for (const char* key : {"UdpPort", "ListenAddress", "ModuleDir", "LogFile", "EnableAuthenTraps",
                            "ConsoleRequireEncryption", "CaptureInterfaces", "CaptureFile",
                            "CaptureBufferKB", "PromiscuousMode", "ControlRowTimeout"}) {
        ConfigMarkRead(key);
    }
    // Key names are no secret (values may be): the name and its line only.
    for (const auto& [line, key] : ConfigUnreadKeys()) {
        KXLog(2, "init.cfg line %d: \"%s\" is not a key the agent or a loaded module reads; ignored "
                 "(misspelt?)", line, key.c_str());
    }
}

}  // namespace corvel

using corvel::S;

extern "C" {

int KXGetIniString(const char* key, const char** out)
{
    auto& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    const char* v = corvel::LastLocked(s, key);
    if (v == nullptr) {
        return 0;
    }
    if (out != nullptr) {
        *out = v;
    }
    return 1;
}

int KXGetIniInteger(const char* key, int* out)
{
    const char* text = nullptr;
    if (!KXGetIniString(key, &text) || *text == '\0') {
        return 0;
    }
    int v;
    if (!corvel::ParseInt(text, &v)) {
        corvel::WarnOnce(key, "a whole number");
        return 0;
    }
    if (out != nullptr) {
        *out = v;
    }
    return 1;
}

int KXGetIniUnsigned(const char* key, unsigned* out)
{
    const char* text = nullptr;
    if (!KXGetIniString(key, &text) || *text == '\0') {
        return 0;
    }
    unsigned v;
    if (!corvel::ParseUnsigned(text, &v)) {
        corvel::WarnOnce(key, "an unsigned whole number");
        return 0;
    }
    if (out != nullptr) {
        *out = v;
    }
    return 1;
}

int KXGetIniFlag(const char* key, int* out)
{
    const char* text = nullptr;
    if (!KXGetIniString(key, &text) || *text == '\0') {
        return 0;
    }
    static const char* const kTrue[] = {"true", "yes", "on", "1"};
    static const char* const kFalse[] = {"false", "no", "off", "0"};
    for (int i = 0; i < 4; ++i) {
        if (strcasecmp(text, kTrue[i]) == 0 || strcasecmp(text, kFalse[i]) == 0) {
            if (out != nullptr) {
                *out = strcasecmp(text, kTrue[i]) == 0 ? 1 : 0;
            }
            return 1;
        }
    }
    corvel::WarnOnce(key, "a flag (true/false, yes/no, on/off, 1/0)");
    return 0;
}

int KXGetNextIniVar(char* name, char* value)
{
    if (name == nullptr || value == nullptr) {
        return 0;
    }
    auto& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    const auto& entries = s.store.entries;
    size_t next = 0;
    if (name[0] != '\0') {
        std::string prev(name, strnlen(name, corvel::kMaxKey + 1));
        auto it = s.store.index.find(prev);
        if (it == s.store.index.end()) {
            return 0;
        }
        next = it->second + 1;
    }
    if (next >= entries.size()) {
        return 0;
    }
    corvel::CopyCut(name, entries[next].key.c_str(), corvel::kMaxKey);
    corvel::CopyCut(value, entries[next].values.back(), corvel::kMaxValueOut);
    return 1;
}

int KXSetIniVar(const char* key, const char* value)
{
    if (!corvel::ValidKey(key) || !corvel::ValidValue(value)) {
        return 0;
    }
    auto& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    const char* v = corvel::InternLocked(s, value);
    auto it = s.store.index.find(key);
    if (it == s.store.index.end()) {
        s.store.index.emplace(key, s.store.entries.size());
        s.store.entries.push_back(corvel::Entry{key, {v}});
    } else {
        // A set replaces every value the file gave the key.
        s.store.entries[it->second].values.assign(1, v);
    }
    s.warned.erase(key);
    return 1;
}

int KXIniKeyIsSecret(const char* key)
{
    if (key == nullptr) {
        return 0;
    }
    static const char* const kWords[] = {"community", "password", "secret", "key"};
    for (const char* w : kWords) {
        if (strcasestr(key, w) != nullptr) {
            return 1;
        }
    }
    return 0;
}

int KXMayReadSecret(const KX_QUERY_CONTEXT_T* ctx)
{
    return ctx != nullptr && (ctx->removePermission == KX_REMOVE_PERMITTED || ctx->saveRead != 0) ? 1 : 0;
}

const char* KXGetConfigDir(void)
{
    auto& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.configDir;
}

const char* KXGetRootDir(void)
{
    auto& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.rootDir;
}

FILE* KXOpenConfigFile(const char* name, const char* mode)
{
    // Plain names only, so no caller can reach outside the directory.
    if (name == nullptr || *name == '\0' || strchr(name, '/') != nullptr ||
        strstr(name, "..") != nullptr || strcmp(name, ".") == 0 || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int flags;
    switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
    }
    bool plus = false;
    for (const char* p = mode + 1; *p != '\0'; ++p) {
        switch (*p) {
        case '+': plus = true; break;
        case 'x': flags |= O_EXCL; break;
        case 'b': case 'e': case 't': break;
        default: errno = EINVAL; return nullptr;
        }
    }
    if (plus) {
        flags = (flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
    }
    const char* dir = KXGetConfigDir();
    if (dir == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    std::string path = std::string(dir) + "/" + name;
    // Files beside the configuration may hold secrets: not world-readable.
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0640);
    if (fd < 0) {
        return nullptr;
    }
    char fmode[3] = {mode[0], plus ? '+' : '\0', '\0'};
    FILE* f = fdopen(fd, fmode);
    if (f == nullptr) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

int KXCloseConfigFile(FILE* f)
{
    if (f == nullptr) {
        return 0;
    }
    return fclose(f) == 0 ? 1 : 0;
}

}  // extern "C"
