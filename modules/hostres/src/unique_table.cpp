// CUniqueTable: indexes for names (descriptions, mount points) that survive
// restarts, kept in "<table>.idx" in the configuration directory.
#include "hostres.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace tehostres {
namespace {

// The name as printable text for a log line.
std::string Printable(const std::string& name)
{
    // Escapes control bytes and the backslash itself, so a newline prints as \x0a and cannot be
    // mistaken for a name that holds those four characters. Bytes from 0x80 up pass unchanged,
    // which keeps UTF-8 names legible.
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out;
}

// "index name" or "index name<TAB>since": the index 1 to 2147483647, one
// blank, a name of at least one byte without control characters, and for
// a missed name the second it was first missed (0 when the line has none).
bool ParseLine(const std::string& line, uint32_t* index, std::string* name, int64_t* since)
{
    // strtoll would skip leading blanks and take a sign, so the first byte must be a digit: " 4
    // /lead" and "-5 /neg" both fail here.
    const char* s = line.c_str();
    if (*s < '0' || *s > '9')
        return false;
    // strtoll reports overflow only through errno and leaves it alone on success, so an old value
    // has to be cleared first.
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(s, &end, 10);
    if (errno || v <= 0 || v > INT32_MAX || *end != ' ' || end[1] == '\0')
        return false;
    *name = std::string(end + 1);
    *since = 0;
    // The stamp is cut off before the control character check below, since the tab would fail it.
    // A second tab stays in the stamp and fails the end test there.
    const size_t tab = name->find('\t');
    if (tab != std::string::npos) {
        const std::string stamp = name->substr(tab + 1);
        errno = 0;
        char* stampEnd = nullptr;
        const long long t = strtoll(stamp.c_str(), &stampEnd, 10);
        if (stamp.empty() || stamp[0] < '0' || stamp[0] > '9' || errno || *stampEnd != '\0' || t <= 0)
            return false;
        *since = t;
        name->resize(tab);
    }
    if (name->empty() || HasControlChar(*name))
        return false;
    *index = uint32_t(v);
    return true;
}

int64_t SystemWallClock()
{
    return int64_t(time(nullptr));
}

}  // namespace

// Retain reads the time through this pointer, so a test can put its own clock in place.
int64_t (*WallClock)() = SystemWallClock;

// firstIndex matters only while it lies above every index loaded; AllocateIndex otherwise starts
// past m_highest.
CUniqueTable::CUniqueTable(const char* table, uint32_t firstIndex) : m_table(table ? table : ""), m_next(firstIndex)
{
    LoadBackup();
}

CUniqueTable::~CUniqueTable() = default;

void CUniqueTable::LoadBackup()
{
    m_indexes.clear();
    m_missed.clear();
    m_highest = 0;
    if (m_table.empty())
        return;
    FILE* f = KXOpenConfigFile((m_table + ".idx").c_str(), "r");
    if (!f)
        return;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    // getline grows the buffer as needed, so an overlong line is still one line, and a last line
    // without a newline is read too.
    while ((n = getline(&line, &cap, f)) >= 0) {
        std::string text(line, size_t(n));
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        uint32_t index;
        std::string name;
        int64_t since;
        if (!ParseLine(text, &index, &name, &since))
            continue;
        // When a name occurs twice, the later line decides both index and stamp. m_highest still
        // counts the index that was replaced.
        m_indexes[name] = index;
        if (since)
            m_missed[name] = since;
        else
            m_missed.erase(name);
        m_highest = std::max(m_highest, index);
    }
    free(line);
    KXCloseConfigFile(f);

    // A duplicated index stays with the name that sorts first; another name
    // goes above every index, and is dropped when none is left there (it is
    // then refused like any new name).
    std::set<uint32_t> used;
    // The map iterates in name order: with 3 /home, 3 /boot and 1 /, "/boot" comes first and keeps
    // 3, and "/home" gets 4. Numbers above m_highest cannot meet an index further along in the
    // loop.
    bool changed = false;
    for (auto it = m_indexes.begin(); it != m_indexes.end();) {
        if (used.count(it->second)) {
            changed = true;
            if (m_highest >= uint32_t(INT32_MAX)) {
                m_missed.erase(it->first);
                it = m_indexes.erase(it);
                continue;
            }
            it->second = ++m_highest;
        }
        used.insert(it->second);
        ++it;
    }
    if (changed)
        SaveBackup();
}

// Writes the whole table to a temporary file and renames it over the old one, so a failure midway
// leaves the previous index file intact. Returns false when there is no table name or no
// configuration directory.
bool CUniqueTable::SaveBackup()
{
    const char* dir = KXGetConfigDir();
    if (m_table.empty() || !dir)
        return false;
    const std::string name = m_table + ".idx", tmp = name + ".tmp";
    const std::string base = std::string(dir) + "/";
    bool ok = false;
    int err = 0;
    if (FILE* f = KXOpenConfigFile(tmp.c_str(), "w")) {
        ok = true;
        for (const auto& [text, index] : m_indexes) {
            auto missed = m_missed.find(text);
            if (missed == m_missed.end())
                ok = ok && fprintf(f, "%u %s\n", index, text.c_str()) > 0;
            else
                ok = ok && fprintf(f, "%u %s\t%lld\n", index, text.c_str(), (long long)missed->second) > 0;
        }
        // The data must reach the disk before the rename, or a crash could leave the new name on
        // an incomplete file.
        ok = ok && fflush(f) == 0 && fsync(fileno(f)) == 0;
        // Saved now because closing the file may change errno.
        if (!ok)
            err = errno;
        // The close stands first so that it runs even when a write has failed. If only the close
        // fails, err stays 0 and the log says "write failed".
        ok = KXCloseConfigFile(f) && ok;
        if (ok && rename((base + tmp).c_str(), (base + name).c_str()) != 0) {
            err = errno;
            ok = false;
        }
        if (!ok)
            unlink((base + tmp).c_str());
    } else {
        err = errno;
    }
    // logged once until a write succeeds again: a read-only directory
    // would otherwise log on every new name
    if (!ok && !m_saveFailed)
        KXLog(2, "[HOSTRES] Cannot write the index file %s%s (%s); indexes given since may change at the next start",
              base.c_str(), name.c_str(), err ? strerror(err) : "write failed");
    m_saveFailed = !ok;
    return ok;
}

// Expects a complete listing: a name absent from it is stamped on the first miss and erased once
// kForgetSeconds have passed since. The file is rewritten only if a stamp or an entry changed.
void CUniqueTable::Retain(const std::set<std::string>& listed)
{
    const int64_t now = WallClock();
    bool changed = false;
    for (auto it = m_indexes.begin(); it != m_indexes.end();) {
        if (listed.count(it->first)) {
            // The erase comes before "|| changed", since the other order would skip it once
            // changed is true.
            changed = m_missed.erase(it->first) > 0 || changed;
            ++it;
            continue;
        }
        auto missed = m_missed.find(it->first);
        if (missed == m_missed.end()) {
            m_missed[it->first] = now;
            changed = true;
        } else if (now - missed->second >= kForgetSeconds) {
            // a clock set back leaves the stamp in the future: kept until it has passed
            m_missed.erase(missed);
            it = m_indexes.erase(it);
            changed = true;
            continue;
        }
        ++it;
    }
    if (changed)
        SaveBackup();
}

// Returns the known index or gives a new one and saves it at once; 0 means the name was refused.
// The optional taken callback lets the caller rule out numbers used elsewhere.
uint32_t CUniqueTable::AllocateIndex(const std::string& name, const std::function<bool(uint32_t)>& taken)
{
    auto it = m_indexes.find(name);
    if (it != m_indexes.end())
        return it->second;
    if (HasControlChar(name)) {
        // insert reports true only for a name not yet in m_refused, which limits the log to one
        // line per name.
        if (m_refused.insert(name).second)
            KXLog(3, "[HOSTRES] %s: \"%s\" has a control character; it gets no index and no row",
                  m_table.c_str(), Printable(name).c_str());
        return 0;
    }
    uint64_t candidate = m_next;
    if (candidate <= m_highest)
        candidate = uint64_t(m_highest) + 1;
    // Ends at the first free number, or at 2147483648 when none is left, which the next test
    // refuses.
    while (taken && candidate <= uint64_t(INT32_MAX) && taken(uint32_t(candidate)))
        ++candidate;
    if (candidate > uint64_t(INT32_MAX)) {
        if (m_refused.insert(name).second)
            KXLog(3, "[HOSTRES] %s: no index is left for \"%s\"", m_table.c_str(), Printable(name).c_str());
        return 0;
    }
    // Neither Forget nor Retain lowers m_highest, so a freed number is not handed out again by
    // this object.
    m_highest = std::max(m_highest, uint32_t(candidate));
    m_next = uint32_t(candidate) + 1;
    m_indexes[name] = uint32_t(candidate);
    // The result is ignored: the index holds in memory even if the file could not be written.
    SaveBackup();
    return uint32_t(candidate);
}

void CUniqueTable::Forget(const std::string& name)
{
    m_missed.erase(name);
    if (m_indexes.erase(name))
        SaveBackup();
}

// Lookup only: an unknown name yields 0 and is not given an index.
uint32_t CUniqueTable::FindIndex(const std::string& name) const
{
    auto it = m_indexes.find(name);
    return it == m_indexes.end() ? 0 : it->second;
}

}  // namespace tehostres
