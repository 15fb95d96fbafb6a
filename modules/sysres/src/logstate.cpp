// Read positions of the log rows across restarts: the position map that
// rows re-created at start-up take their start from, and the state file
// beside init.cfg ("path"=value lines with the path quoted; files of the
// older unquoted path=value form still load). A value is a start position:
// n > 0 resumes at byte n - 1, so an offset o is written as o + 1 and comes
// back to the same byte, 0 included.
#include "logmon.h"

#include <kx/statefile.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace te_sysres {

// Two stores feed one file format. The position map is filled from the file at start-up or from
// the active rows at a save, and rows look their start up in it by path. The live table holds each
// row's latest offset and rewrites the file whenever one changes. Both end in StoreMap, which
// replaces the file as a whole, and GetMap reads it back. Each store has its own mutex, and
// StoreMap takes a third for the file, so the live mutex is held before the file mutex.
std::atomic<bool> CLogMonConfigFile::_use_default{false};
// Set together with the flag above when an unquoted "*" entry is read; GetFilePointer hands it out
// for paths the map doesn't hold.
std::atomic<int32_t> CLogMonConfigFile::_default_position{0};

namespace {

std::mutex g_mapMutex;
// Null until InitPositionMap and again after DestroyMap; the functions that use it check for that
// under g_mapMutex, so a late call does nothing or finds no entry.
std::map<std::string, int64_t>* g_map = nullptr;

// Update threads (after every update) and saves on the core thread both
// write the state file through one temporary name: one writer at a time.
std::mutex g_fileMutex;

// the rows' offsets, written to the state file after every update
std::mutex g_liveMutex;
// Full path of the state file; empty means live writing is off, and LivePosition then records
// nothing.
std::string g_liveFile;
// Row index to path and raw byte offset; the + 1 of the file form is added only in WriteLive.
std::map<int32_t, std::pair<std::string, int64_t>> g_live;

// Rebuilds the whole file from g_live; the caller holds g_liveMutex. The table is keyed by row but
// the file by path, so rows that follow the same log must be merged.
void WriteLive()
{
    if (g_liveFile.empty())
        return;
    std::map<std::string, int64_t> m;
    for (auto& e : g_live) {
        if (e.second.first.empty())
            continue;
        const int64_t v = e.second.second + 1;
        auto it = m.find(e.second.first);
        // The smallest position wins, so no row skips text it hasn't read: offsets 500 and 300 on
        // one path give 501 and 301, and 301 is stored.
        if (it == m.end() || v < it->second)
            m[e.second.first] = v;
    }
    // Without sync, since this runs after every update: no fsync and no log line each time.
    CLogMonConfigFile(g_liveFile).StoreMap(m, false);
}

// Null when the system has no text for the error, which makes GetMap log the number instead.
const char* ErrorText(int err)
{
    const char* t = strerror(err);
    return t && *t ? t : nullptr;
}

} // namespace

void CLogCtrlTab::InitPositionMap()
{
    std::lock_guard<std::mutex> g(g_mapMutex);
    if (!g_map)
        g_map = new std::map<std::string, int64_t>();
}

void CLogCtrlTab::DestroyMap()
{
    std::lock_guard<std::mutex> g(g_mapMutex);
    delete g_map;
    g_map = nullptr;
}

void CLogCtrlTab::ClearPositionMap()
{
    std::lock_guard<std::mutex> g(g_mapMutex);
    if (g_map)
        g_map->clear();
}

std::map<std::string, int64_t> CLogCtrlTab::PositionMap()
{
    std::lock_guard<std::mutex> g(g_mapMutex);
    return g_map ? *g_map : std::map<std::string, int64_t>();
}

bool CLogCtrlTab::GetConfigFilePath(std::string& out, const std::string& name)
{
    const char* dir = KXGetConfigDir();
    if (!dir) {
        KXLog(5, "sysres: Can't get config path");
        return false;
    }
    out = std::string(dir) + "/" + name;
    return true;
}

// The map is cleared first, so a missing or unreadable file leaves it empty rather than stale. The
// file is read into a local map and moved in afterwards, which keeps file access outside
// g_mapMutex.
void CLogCtrlTab::RestoreFilePointers(const std::string& name)
{
    ClearPositionMap();
    std::string path;
    if (!GetConfigFilePath(path, name))
        return;
    std::map<std::string, int64_t> m;
    if (!CLogMonConfigFile(path).GetMap(m)) {
        KXLog(5, "sysres: Failed to load srLogMon position state.");
        return;
    }
    std::lock_guard<std::mutex> g(g_mapMutex);
    if (g_map)
        *g_map = std::move(m);
}

// Takes a position already in file form (offset + 1). For a path added twice the lower one stays,
// the same rule as in WriteLive.
void CLogCtrlTab::AddPosition(const std::string& path, int64_t position)
{
    if (path.empty())
        return;
    std::lock_guard<std::mutex> g(g_mapMutex);
    if (!g_map)
        return;
    auto it = g_map->find(path);
    if (it == g_map->end())
        g_map->emplace(path, position);
    else if (position < it->second)
        it->second = position;
}

// Rebuilds the map from the rows as they stand now; SaveFilePointers writes what this leaves, so
// it has to run first. Without a table the map stays empty.
void CLogCtrlTab::SerializePointers()
{
    ClearPositionMap();
    if (!m_this || !m_this->m_table)
        return;
    for (CCtrlRow* r = m_this->m_table->FirstRow(); r; r = m_this->m_table->FindNextRow(r->GetIndex(), false)) {
        auto* row = static_cast<CLogCtrlEntry*>(r);
        if (row->IsActive())
            AddPosition(row->Path(), row->ColumnPosition() + 1);
    }
}

void CLogCtrlTab::SaveFilePointers(const std::string& name)
{
    std::string path;
    if (!GetConfigFilePath(path, name)) {
        KXLog(5, "sysres: Bad path");
        return;
    }
    if (!CLogMonConfigFile(path).StoreMap(PositionMap()))
        KXLog(5, "sysres: Failed to save srLogMon position state.");
}

// An entry for the path itself comes before the "*" default. On false, position is left untouched
// and the caller has no stored start.
bool CLogCtrlTab::GetFilePointer(const std::string& path, int64_t& position)
{
    {
        std::lock_guard<std::mutex> g(g_mapMutex);
        if (g_map) {
            auto it = g_map->find(path);
            if (it != g_map->end()) {
                position = it->second;
                return true;
            }
        }
    }
    if (CLogMonConfigFile::UseDefault()) {
        position = CLogMonConfigFile::GetDefaultPosition();
        return true;
    }
    return false;
}

void CLogCtrlTab::SetLiveStateFile(const std::string& fullPath)
{
    std::lock_guard<std::mutex> g(g_liveMutex);
    g_liveFile = fullPath;
    // Dropping the entries along with the name means a later LiveRemove erases nothing and so
    // doesn't write.
    if (fullPath.empty())
        g_live.clear();
}

void CLogCtrlTab::LivePosition(int32_t row, const std::string& path, int64_t offset)
{
    std::lock_guard<std::mutex> g(g_liveMutex);
    if (g_liveFile.empty())
        return;
    auto& e = g_live[row];
    // An idle log costs no file write: only a new path or a moved offset gets past this.
    if (e.first == path && e.second == offset)
        return;
    e = {path, offset};
    WriteLive();
}

void CLogCtrlTab::LiveRemove(int32_t row)
{
    std::lock_guard<std::mutex> g(g_liveMutex);
    // Rewrites the file only if the row was known, so its path disappears unless another row still
    // follows it.
    if (g_live.erase(row))
        WriteLive();
}

// ---- the file --------------------------------------------------------------------------------

bool CLogMonConfigFile::ParseLine(const std::string& line, std::string& key, int64_t& value)
{
    if (line.empty() || line[0] == '#')
        return false;
    // pieces between '=' runs, as strtok_r cuts them
    std::vector<std::string> pieces;
    size_t i = 0;
    while (i < line.size() && pieces.size() < 2) {
        while (i < line.size() && line[i] == '=')
            ++i;
        if (i >= line.size())
            break;
        size_t e = line.find('=', i);
        if (e == std::string::npos)
            e = line.size();
        pieces.push_back(line.substr(i, e - i));
        i = e;
    }
    if (pieces.size() < 2)
        return false;
    const std::string& v = pieces[1];
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    // The first character is checked because strtoll would also accept leading blanks or '+'.
    // errno catches numbers out of range, and *end catches trailing text such as "12x".
    if (v.empty() || !(std::isdigit(static_cast<unsigned char>(v[0])) || v[0] == '-') || errno != 0 || !end ||
        *end != '\0')
        return false;
    key = pieces[0];
    value = n;
    return true;
}

bool CLogMonConfigFile::GetMap(std::map<std::string, int64_t>& map)
{
    map.clear();
    std::ifstream in(m_path, std::ios::binary);
    if (!in.is_open()) {
        // Saved at once, as later calls may overwrite errno.
        const int err = errno;
        if (const char* t = ErrorText(err))
            KXLog(5, "sysres: Cannot open %s (error %s)", m_path.c_str(), t);
        else
            KXLog(5, "sysres: Cannot open %s (error %d)", m_path.c_str(), err);
        return false;
    }
    std::string line;
    bool first = true, quoted = false;
    // Whole lines: a path of any length we accept comes back as it was written.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // an empty line ends the file
        if (line.empty())
            break;
        if (first) {
            first = false;
            // Only the first line can be the header. Without it the file is taken as the older
            // form, and a leading '"' is then just part of the path.
            if (line == tessaro::kStateFileHeader) {
                quoted = true;
                continue;
            }
        }
        if (line.size() > 4096)
            continue;
        std::string key;
        int64_t value;
        // a quoted key is always a path, "*" included
        if (quoted && line[0] == '"') {
            if (tessaro::ParseStateFileEntry(line, key, value))
                map[key] = value;
            continue;
        }
        if (!ParseLine(line, key, value))
            continue;
        if (key == "*") {
            // The default is 32 bits wide, so larger values are clamped: 3000000000 becomes
            // 2147483647.
            _default_position.store(value > INT32_MAX ? INT32_MAX : (value < INT32_MIN ? INT32_MIN : int32_t(value)));
            _use_default.store(true);
            continue;
        }
        map[key] = value;
    }
    // A read error is logged, but the entries read so far still count and the result stays true.
    if (in.bad())
        KXLog(5, "sysres: Error reading file %s", m_path.c_str());
    return true;
}

bool CLogMonConfigFile::StoreMap(const std::map<std::string, int64_t>& map, bool sync)
{
    // With a "*" default in force nothing is written, and the file that holds that entry stays as
    // it is.
    if (UseDefault())
        return true;
    if (sync)
        KXLog(5, "sysres: Storing position map %s (%d entries)", m_path.c_str(), static_cast<int>(map.size()));
    // Beside the old file, then renamed over it: a crash or a full disk
    // never leaves a torn or empty state file.
    std::lock_guard<std::mutex> g(g_fileMutex);
    const std::string tmp = m_path + ".tmp";
    // O_TRUNC discards what an interrupted write left under the temporary name; O_NOFOLLOW makes
    // the open fail if that name is a symbolic link.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        KXLogStateWrite(m_path.c_str(), 0, (tmp + ": " + strerror(errno)).c_str());
        return false;
    }
    // Once fdopen succeeds the stream owns fd and fclose closes it; only the failure branch closes
    // fd directly.
    FILE* f = fdopen(fd, "w");
    if (!f) {
        KXLogStateWrite(m_path.c_str(), 0, strerror(errno));
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    bool ok = std::fprintf(f, "%s\n", tessaro::kStateFileHeader) >= 0;
    for (auto& e : map) {
        if (std::fputs(tessaro::StateFileEntry(e.first, e.second).c_str(), f) < 0) {
            KXLog(5, "sysres: Error %d writing to %s", errno, m_path.c_str());
            ok = false;
        }
    }
    // The order matters: fflush hands the buffered text to the kernel, fsync puts it on disk, and
    // only then may the rename make it the state file. "&& ok" stands last so that each step,
    // fclose above all, still runs after an earlier failure.
    ok = std::fflush(f) == 0 && ok;
    ok = (!sync || fsync(fileno(f)) == 0) && ok;
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), m_path.c_str()) != 0) {
        KXLogStateWrite(m_path.c_str(), 0, strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    KXLogStateWrite(m_path.c_str(), 1, nullptr);
    return true;
}

} // namespace te_sysres
