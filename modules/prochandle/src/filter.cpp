// The handle filter language: terms "KEYWORD[:arg[,arg...]]" separated by
// blanks, and the admission and match rules of its entries.
#include "scanner.h"

#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace prochandle {

namespace {

// Compiles filter text into an array of entries and answers questions about such arrays.
// PhCompileFilter reads a keyword and turns each argument behind it into one entry; entries are
// alternatives, so a handle passes when one of them matches. PhTest judges a complete handle,
// while the _Ph...MatchesAny functions look at one property, so that a scan can skip work early.
// Results are -1 without a filter, 0 for no match, otherwise the position of the first matching
// entry counted from 1, so callers test for > 0.
enum Keyword { KW_NONE, KW_ANY, KW_TCP, KW_UDP, KW_FILE, KW_SOCK, KW_PIPE };

bool Blank(char c)
{
    return c == ' ' || c == '\t';
}

bool Separator(char c)
{
    return c == ':' || c == ',' || c == '.';
}

bool KeywordAt(const char* p, const char* kw)
{
    for (size_t i = 0; kw[i]; ++i)
        if (std::toupper(static_cast<unsigned char>(p[i])) != kw[i])
            return false;
    return true;
}

// Reads the keyword at p; its length goes to *len.
Keyword ReadKeyword(const char* p, size_t* len)
{
    // No word here is a prefix of another, so the order of the table does not affect the result.
    static const struct {
        const char* text;
        Keyword kw;
    } kWords[] = {{"ANY", KW_ANY}, {"TCP", KW_TCP}, {"UDP", KW_UDP},
                  {"FILE", KW_FILE}, {"SOCK", KW_SOCK}, {"PIPE", KW_PIPE}};
    for (const auto& w : kWords) {
        size_t n = strlen(w.text);
        // The length test comes first so that KeywordAt never reads past the end of a text shorter
        // than the word.
        if (strnlen(p, n) == n && KeywordAt(p, w.text)) {
            *len = n;
            return w.kw;
        }
    }
    return KW_NONE;
}

ph_filter_t Entry(Keyword kw)
{
    ph_filter_t e;
    switch (kw) {
    case KW_FILE: e.cls = PH_CLASS_FILE; break;
    case KW_SOCK:
    case KW_TCP:
    case KW_UDP: e.cls = PH_CLASS_SOCKET; break;
    case KW_PIPE: e.cls = PH_CLASS_PIPE; break;
    default: e.cls = PH_CLASS_ANY; break;
    }
    // SOCK leaves the transport open: SOCK:80 admits TCP and UDP on port 80, TCP:80 only TCP.
    e.transport = kw == KW_TCP ? PH_TCP : kw == KW_UDP ? PH_UDP : PH_TRANSPORT_ANY;
    return e;
}

// One argument at p (after its separator); false when the text is invalid.
bool ReadArgument(const char*& p, Keyword kw, ph_filter_t* e)
{
    // A star is stored as numeric with port 0, which the match functions take as a wildcard.
    if (*p == '*') {
        ++p;
        e->numeric = true;
        e->port = 0;
        return true;
    }
    // A FILE argument that starts with a digit is text, not a port, so it skips this branch.
    if (kw != KW_FILE && *p >= '0' && *p <= '9') {
        unsigned long v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + unsigned(*p - '0');
            // Checked after each digit, so a long run of digits cannot overflow v: 65535 passes,
            // 65536 fails.
            if (v > 65535)
                return false;
            ++p;
        }
        // Pipes have no port, so 0, the wildcard, is the only number they accept.
        if (kw == KW_PIPE && v != 0)
            return false;
        e->numeric = true;
        e->port = static_cast<uint16_t>(v);
        return true;
    }
    if (kw != KW_FILE && kw != KW_ANY)
        return false;   // sockets and pipes take numbers only
    std::string text;
    // Quotes let a path hold blanks and separators. Without them FILE:/tmp/a.b ends at the dot and
    // gives two entries, "/tmp/a" and "b".
    if (*p == '"') {
        const char* end = strchr(p + 1, '"');
        if (!end)
            return false;
        text.assign(p + 1, end);
        p = end + 1;
    } else {
        while (*p && !Blank(*p) && !Separator(*p))
            text += *p++;
    }
    if (text.empty() || text.size() > size_t(kTextMax))
        return false;
    e->numeric = false;
    memcpy(e->text, text.data(), text.size());
    e->text[text.size()] = '\0';
    return true;
}

ph_filter_t* Copy(const std::vector<ph_filter_t>& v)
{
    // An empty list gives null, which keeps the rule that the pointer is null exactly when the
    // count is 0.
    if (v.empty())
        return nullptr;
    ph_filter_t* out = new (std::nothrow) ph_filter_t[v.size()];
    if (out)
        std::copy(v.begin(), v.end(), out);
    return out;
}

bool Numeric(const ph_filter_t& e, int cls)
{
    // Text entries describe file paths, so they must not count when sockets are asked about, even
    // under ANY.
    return e.numeric && (e.cls == PH_CLASS_ANY || e.cls == cls);
}

} // namespace

ph_filter_t* PhCompileFilter(const char* text, int* count)
{
    *count = 0;
    if (!text)
        return nullptr;
    std::vector<ph_filter_t> out;
    const char* p = text;
    while (*p) {
        while (Blank(*p))
            ++p;
        if (!*p)
            break;
        size_t len = 0;
        Keyword kw = ReadKeyword(p, &len);
        if (kw == KW_NONE)
            return nullptr;
        p += len;
        if (*p && !Blank(*p) && !Separator(*p))
            return nullptr;
        // TCP:80,443 adds two entries here. A bare TCP adds none, since entries come from
        // arguments only.
        while (Separator(*p)) {
            ++p;
            ph_filter_t e = Entry(kw);
            if (!ReadArgument(p, kw, &e))
                return nullptr;
            out.push_back(e);
            if (*p && !Blank(*p) && !Separator(*p))
                return nullptr;
        }
    }
    // Null with a count of 0 covers empty text, invalid text and failed allocation alike; callers
    // cannot tell them apart.
    ph_filter_t* entries = Copy(out);
    if (entries)
        *count = static_cast<int>(out.size());
    return entries;
}

ph_filter_t* PhFilterAppend(ph_filter_t* entries, int* count, const ph_filter_t* more, int n)
{
    if (n <= 0 || !more)
        return entries;
    std::vector<ph_filter_t> v;
    if (entries)
        v.assign(entries, entries + *count);
    v.insert(v.end(), more, more + n);
    ph_filter_t* grown = Copy(v);
    if (!grown)
        return entries;   // out of memory: keep what there was
    // The old array goes only after the copy has succeeded, so the caller must continue with the
    // returned pointer. The entries in more are copied and stay the caller's.
    delete[] entries;
    *count = static_cast<int>(v.size());
    return grown;
}

void PhFreeFilter(ph_filter_t* entries)
{
    delete[] entries;
}

int PhTest(const ph_handle_t& h, const ph_filter_t* entries, int count)
{
    if (count <= 0 || !entries)
        return -1;
    for (int i = 0; i < count; ++i) {
        const ph_filter_t& e = entries[i];
        // An entry's pid of 0 stands for every process.
        if (e.pid != 0 && e.pid != h.pid)
            continue;
        if (e.cls != PH_CLASS_ANY && e.cls != h.type)
            continue;
        switch (h.type) {
        case PH_SOCKET:
            if (e.numeric && (e.transport == PH_TRANSPORT_ANY || e.transport == h.transport) &&
                (e.port == 0 || e.port == h.localPort))
                return i + 1;
            break;
        case PH_PIPE:
            if (e.numeric && e.port == 0)
                return i + 1;
            break;
        default:
            // The text must equal the whole path; it is neither a prefix nor a pattern.
            if ((!e.numeric && strncmp(e.text, h.path, kTextMax + 1) == 0) || (e.numeric && e.port == 0))
                return i + 1;
            break;
        }
    }
    return 0;
}

int _PhClassMatchesAny(const ph_filter_t* entries, int count, int cls)
{
    if (count <= 0 || !entries)
        return -1;
    for (int i = 0; i < count; ++i)
        if (entries[i].cls == cls || entries[i].cls == PH_CLASS_ANY)
            return i + 1;
    return 0;
}

int _PhTransportMatchesAny(const ph_filter_t* entries, int count, int transport)
{
    if (count <= 0 || !entries)
        return -1;
    for (int i = 0; i < count; ++i)
        if (Numeric(entries[i], PH_CLASS_SOCKET) &&
            (entries[i].transport == transport || entries[i].transport == PH_TRANSPORT_ANY))
            return i + 1;
    return 0;
}

int _PhPortMatchesAny(const ph_filter_t* entries, int count, int port)
{
    if (count <= 0 || !entries)
        return -1;
    for (int i = 0; i < count; ++i)
        if (Numeric(entries[i], PH_CLASS_SOCKET) && (entries[i].port == port || entries[i].port == 0))
            return i + 1;
    return 0;
}

int _PhPidMatchesAny(const ph_filter_t* entries, int count, int pid)
{
    if (count <= 0 || !entries)
        return -1;
    for (int i = 0; i < count; ++i)
        if (entries[i].pid == pid || entries[i].pid == 0)
            return i + 1;
    return 0;
}

} // namespace prochandle
