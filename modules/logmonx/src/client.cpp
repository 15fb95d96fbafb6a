/*
 * Does the matching work for one client of a followed log: it finds where entries begin and end,
 * decides whether an entry passes the filters, and marks the match with brackets. Patterns are
 * compiled once and shared, while the progress of a search belongs to the client, so that an entry
 * can be fed to Match in pieces. Results go out through ClientLink, whose lock decides between a
 * delivery and a detach. Helpers at the end find the file a log was rolled to.
 */
#include "client.h"

#include <kx/kx.h>

#include <glob.h>
#include <sys/stat.h>

#include <cstring>

namespace log_monitor {

namespace {
constexpr int kMatchFlags = MAV_LINES | MAV_CONTINUE;
constexpr size_t kBracketMax = 255;
constexpr uint32_t kMaxPieces = 32;
constexpr size_t kEntryBuffer = 4096;
} // namespace

// Takes ".*" off both ends first, so ".*disk.*" compiles as "disk" and ".*" alone as an empty
// pattern. A trailing ".*" stays if a backslash precedes it, because the dot is then a literal
// one. Returns null if the rest is too long or does not compile.
PatternPtr CompilePattern(const std::string& text)
{
    std::string t = text;
    if (t.size() >= 2 && t.compare(0, 2, ".*") == 0)
        t.erase(0, 2);
    if (t.size() >= 2 && t.compare(t.size() - 2, 2, ".*") == 0 && (t.size() < 3 || t[t.size() - 3] != '\\'))
        t.erase(t.size() - 2);
    if (t.size() > static_cast<size_t>(MAV_PATTERN_MAX))
        return nullptr;
    MAV* m = mavCompile(t.data(), static_cast<int>(t.size()), MAV_EXTENDED);
    if (!m)
        return nullptr;
    return std::make_shared<const Pattern>(m);
}

// The callback runs under the lock, which is recursive so that it may detach its own link. m_after
// runs outside the lock, and also when the link is already detached.
void ClientLink::Deliver(const match_info_t& info)
{
    {
        std::lock_guard<std::recursive_mutex> g(m_mutex);
        if (m_alive && m_cb)
            m_cb(info, m_owner);
    }
    if (m_after)
        m_after();
}

// Called from another thread, this waits for a running callback; once it returns, the callback is
// not called again.
void ClientLink::Detach()
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    m_alive = false;
}

bool ClientLink::Alive() const
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    return m_alive;
}

// Empty parts are dropped: "a||b|" gives "a" and "b".
std::vector<std::string> SplitGlobs(const std::string& pattern)
{
    std::vector<std::string> globs;
    size_t b = 0;
    while (b <= pattern.size()) {
        size_t e = pattern.find('|', b);
        if (e == std::string::npos)
            e = pattern.size();
        if (e > b)
            globs.push_back(pattern.substr(b, e - b));
        b = e + 1;
    }
    return globs;
}

// A single comma switches from open to close, and a doubled one stands for a comma: ",,x,,,y"
// gives ",x," and "y". A further single comma starts close afresh. Characters beyond 255 on a side
// are dropped.
void ParseBrackets(const std::string& text, std::string& open, std::string& close)
{
    open.clear();
    close.clear();
    std::string* cur = &open;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ',') {
            if (i + 1 < text.size() && text[i + 1] == ',') {
                ++i;
            } else {
                cur = &close;
                cur->clear();
                continue;
            }
        }
        if (cur->size() < kBracketMax)
            cur->push_back(c);
    }
}

size_t InsertBrackets(const char* source, size_t n, char* dest, size_t size, size_t pos, size_t len,
                      const std::string& open, const std::string& close)
{
    if (size == 0)
        return 0;
    size_t w = 0;
    const size_t cap = size - 1;
    auto insert = [&](const std::string& s) {
        // A bracket goes in whole or not at all, so a full buffer never holds part of one.
        if (cap - w > s.size()) {
            std::memcpy(dest + w, s.data(), s.size());
            w += s.size();
        }
    };
    // Runs one step past the text so that a bracket at its very end is still placed: "abcd" with
    // pos 2 and len 2 becomes "ab[cd]".
    for (size_t i = 0; i <= n; ++i) {
        if (i == pos)
            insert(open);
        if (i == pos + len)
            insert(close);
        if (i == n || w >= cap)
            break;
        dest[w++] = source[i];
    }
    dest[w] = '\0';
    return w;
}

CMonitorClient::CMonitorClient(const ClientInfo& info)
    : m_catchUp(info.catchUp), m_filter(info.filter), m_begin(info.begin), m_end(info.end),
      m_reverse(info.reverse), m_keep(info.keepTerminator), m_level(info.level), m_mode(info.mode),
      m_link(info.link)
{
    ParseBrackets(info.brackets, m_open, m_close);
    if (m_filter)
        m_filterState = mavPreallocSearch(m_filter->Get());
    if (m_reverse)
        m_reverseState = mavPreallocSearch(m_reverse->Get());
    KXLog(5, "[LOGMON] Creating new monitor client");
}

CMonitorClient::~CMonitorClient()
{
    mavFreeSearch(m_filterState);
    mavFreeSearch(m_reverseState);
    KXLog(5, "[LOGMON] Deleting monitor client");
}

void CMonitorClient::ResetMatch()
{
    mavResetSearch(m_filterState);
    mavResetSearch(m_reverseState);
    m_fed = 0;
}

// Mode 2 turns both tests round: the filter must miss and the reverse filter, if there is one,
// must hit. mavMatch returns 0 for no match and otherwise the length plus one. A success resets
// the search for the next entry; after a failure the state stays, so the caller must use
// ResetMatch before an unrelated entry.
bool CMonitorClient::Match(const char* text, size_t n, size_t* start, size_t* length)
{
    m_fed += n;
    int s = -1;
    int r = m_filter ? mavMatch(m_filter->Get(), text, static_cast<int>(n), kMatchFlags, m_filterState, &s) : 0;
    const bool include = m_mode != 2;
    if (include ? r == 0 : r != 0)
        return false;
    if (m_reverse) {
        int rr = mavMatch(m_reverse->Get(), text, static_cast<int>(n), kMatchFlags, m_reverseState, nullptr);
        if (include ? rr != 0 : rr == 0)
            return false;
    }
    if (start)
        *start = (include && s >= 0) ? static_cast<size_t>(s) : 0;
    if (length)
        *length = include && r > 0 ? static_cast<size_t>(r - 1) : 0;
    ResetMatch();
    return true;
}

// Returns the offset plus one, so 0 can mean not found; without a pattern an entry begins at once.
// The null state leaves the running filter search alone.
size_t CMonitorClient::MatchBeginDelimiter(const char* text, size_t n) const
{
    if (!m_begin)
        return 1;
    int s = -1;
    if (mavMatch(m_begin->Get(), text, static_cast<int>(n), kMatchFlags, nullptr, &s) == 0 || s < 0)
        return 0;
    return static_cast<size_t>(s) + 1;
}

size_t CMonitorClient::MatchEndDelimiter(const char* text, size_t n, size_t* delimLen) const
{
    *delimLen = 0;
    if (m_end) {
        int s = -1;
        int r = mavMatch(m_end->Get(), text, static_cast<int>(n), kMatchFlags, nullptr, &s);
        if (r == 0 || s < 0)
            return 0;
        *delimLen = static_cast<size_t>(r - 1);
        return static_cast<size_t>(s) + 1;
    }
    // Without a pattern the first line break ends the entry: "ab\r\ncd" returns 3, with a
    // delimiter length of 2 if the terminator is kept and 0 if not.
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') {
            *delimLen = m_keep ? 2 : 0;
            return i + 1;
        }
        if (text[i] == '\n') {
            *delimLen = m_keep ? 1 : 0;
            return i + 1;
        }
    }
    return 0;
}

void CMultiLineHistory::AddLine(const char* piece, size_t n, size_t start, size_t length, const std::string* open,
                                const std::string* close)
{
    if (lines >= kMaxPieces)
        return;
    if (open && close && (!open->empty() || !close->empty())) {
        // start and length count from the beginning of the joined text, not of the new piece.
        std::string joined = text;
        joined.append(piece, n);
        char buf[kEntryBuffer];
        size_t w = InsertBrackets(joined.data(), joined.size(), buf, sizeof buf, start, length, *open, *close);
        text.assign(buf, w);
    } else {
        text.append(piece, n);
    }
    ++lines;
}

bool SameStem(const std::string& a, const std::string& b)
{
    auto stem = [](const std::string& s) {
        size_t d = s.rfind('.');
        return d == std::string::npos ? s : s.substr(0, d);
    };
    return stem(a) == stem(b);
}

std::string FindRolledFile(const std::string& path, const std::string& rolled, uint64_t dev, uint64_t ino)
{
    if (rolled.empty())
        return {};
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    std::string dir = path.substr(0, slash + 1);
    std::string name = path.substr(slash + 1);
    std::string search;
    // A leading '!' stands for the log's path without its extension: "/var/log/app.log" with "!.1"
    // looks for "/var/log/app.1".
    if (rolled[0] == '!') {
        size_t d = name.rfind('.');
        search = dir + (d == std::string::npos ? name : name.substr(0, d)) + rolled.substr(1);
    } else {
        search = rolled;
    }
    glob_t g{};
    std::string first, same;
    if (glob(search.c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            std::string cand = g.gl_pathv[i];
            struct stat st {};
            if (stat(cand.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            if (!SameStem(rolled, cand) && !SameStem(path, cand))
                continue;
            if (first.empty())
                first = cand;
            // The same device and inode identify the very file that was being followed, so this
            // beats the first candidate by name. An inode of 0 means there is nothing to compare
            // with.
            if (ino != 0 && same.empty() && static_cast<uint64_t>(st.st_dev) == dev &&
                static_cast<uint64_t>(st.st_ino) == ino && cand != path)
                same = cand;
        }
    }
    globfree(&g);
    return same.empty() ? first : same;
}

} // namespace log_monitor
