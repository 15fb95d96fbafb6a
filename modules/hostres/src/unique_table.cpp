// CUniqueTable: indexes for names (descriptions, mount points) that survive
// restarts, kept in "<table>.idx" in the configuration directory.
#include "hostres.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace tehostres {
namespace {

// The name as printable text for a log line.
std::string Printable(const std::string& name)
{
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

// "index name": the index 1 to 2147483647, one blank, a name of at least
// one byte without control characters.
bool ParseLine(const std::string& line, uint32_t* index, std::string* name)
{
    const char* s = line.c_str();
    if (*s < '0' || *s > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(s, &end, 10);
    if (errno || v <= 0 || v > INT32_MAX || *end != ' ' || end[1] == '\0')
        return false;
    *name = std::string(end + 1);
    if (HasControlChar(*name))
        return false;
    *index = uint32_t(v);
    return true;
}

}  // namespace

CUniqueTable::CUniqueTable(const char* table, uint32_t firstIndex) : m_table(table ? table : ""), m_next(firstIndex)
{
    LoadBackup();
}

CUniqueTable::~CUniqueTable() = default;

void CUniqueTable::LoadBackup()
{
    m_indexes.clear();
    m_highest = 0;
    if (m_table.empty())
        return;
    FILE* f = KXOpenConfigFile((m_table + ".idx").c_str(), "r");
    if (!f)
        return;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) >= 0) {
        std::string text(line, size_t(n));
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        uint32_t index;
        std::string name;
        if (!ParseLine(text, &index, &name))
            continue;
        m_indexes[name] = index;
        m_highest = std::max(m_highest, index);
    }
    free(line);
    KXCloseConfigFile(f);

    // A duplicated index stays with the name that sorts first; another name
    // goes above every index, and is dropped when none is left there (it is
    // then refused like any new name).
    std::set<uint32_t> used;
    bool changed = false;
    for (auto it = m_indexes.begin(); it != m_indexes.end();) {
        if (used.count(it->second)) {
            changed = true;
            if (m_highest >= uint32_t(INT32_MAX)) {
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

bool CUniqueTable::SaveBackup()
{
    const char* dir = KXGetConfigDir();
    if (m_table.empty() || !dir)
        return false;
    const std::string name = m_table + ".idx", tmp = name + ".tmp";
    FILE* f = KXOpenConfigFile(tmp.c_str(), "w");
    if (!f)
        return false;
    bool ok = true;
    for (const auto& [text, index] : m_indexes)
        ok = ok && fprintf(f, "%u %s\n", index, text.c_str()) > 0;
    ok = ok && fflush(f) == 0 && fsync(fileno(f)) == 0;
    ok = KXCloseConfigFile(f) && ok;
    const std::string base = std::string(dir) + "/";
    if (!ok || rename((base + tmp).c_str(), (base + name).c_str()) != 0) {
        unlink((base + tmp).c_str());
        return false;
    }
    return true;
}

uint32_t CUniqueTable::AllocateIndex(const std::string& name)
{
    auto it = m_indexes.find(name);
    if (it != m_indexes.end())
        return it->second;
    if (HasControlChar(name)) {
        if (m_refused.insert(name).second)
            KXLog(3, "[HOSTRES] %s: \"%s\" has a control character; it gets no index and no row",
                  m_table.c_str(), Printable(name).c_str());
        return 0;
    }
    uint64_t candidate = m_next;
    if (candidate <= m_highest)
        candidate = uint64_t(m_highest) + 1;
    if (candidate > uint64_t(INT32_MAX)) {
        if (m_refused.insert(name).second)
            KXLog(3, "[HOSTRES] %s: no index is left for \"%s\"", m_table.c_str(), Printable(name).c_str());
        return 0;
    }
    m_highest = std::max(m_highest, uint32_t(candidate));
    m_next = uint32_t(candidate) + 1;
    m_indexes[name] = uint32_t(candidate);
    SaveBackup();
    return uint32_t(candidate);
}

uint32_t CUniqueTable::FindIndex(const std::string& name) const
{
    auto it = m_indexes.find(name);
    return it == m_indexes.end() ? 0 : it->second;
}

}  // namespace tehostres
