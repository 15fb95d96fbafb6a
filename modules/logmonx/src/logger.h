// Loggers: the files one file pattern names, followed across growth,
// truncation, rotation (recognised by device and inode as well as size),
// disappearance and return, read in pieces of at most 4095 bytes and
// assembled into entries per client. A logger is used only by its monitor
// thread.
#ifndef LOGMONX_LOGGER_H
#define LOGMONX_LOGGER_H

#include "client.h"

#include <logfollow/follow.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace log_monitor {

class CLogMonitorEngine;

// Longest path followed: the statistics index and the trap bindings carry
// one sub-identifier per byte and must stay within 128 sub-identifiers.
constexpr size_t kMaxPathLen = 114;
constexpr size_t kPieceMax = logfollow::kPieceMax;

struct CLogInfo {
    std::string path;
    std::string rolled;
    std::string lastErrorText;
    int lastError = 0;
    uint32_t present = 0;
    uint64_t position = 0;
    logfollow::TailMark tail;   // the bytes before position
    time_t mtime = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;
    // Creation time where the file system records one: tells a new file
    // that reuses a deleted file's inode number from the old file.
    int64_t birth = 0;
    uint32_t fsid = 0;
};

// File-system id of path, or of its nearest ancestor that answers; 0 when none.
uint32_t GetFSID(const std::string& path);

class CMultiLine {
public:
    CMultiLine(CLogMonitorEngine* engine, std::string pattern, std::string rolled);
    ~CMultiLine();
    CMultiLine(const CMultiLine&) = delete;
    CMultiLine& operator=(const CMultiLine&) = delete;

    // A second client of the same owner is refused (false).
    bool AddClient(std::unique_ptr<CMonitorClient> client);
    // Sends the client a nothing-new notification per file, so its rows appear.
    void Introduce(CMonitorClient* client);
    // Splits the pattern and takes in the files present now, at their end.
    void Init();
    // One pass, stamped with the given uptime.
    void Update(uint32_t now);
    // Deletes the clients whose row stopped monitoring.
    void ReapClients();
    size_t Count() const { return m_clients.size(); }
    void Serialize(std::map<std::string, int64_t>& out) const;
    const std::string& Pattern() const { return m_pattern; }
    CMonitorClient* FindClient(void* owner) const;
    const std::vector<CLogInfo>& Files() const { return m_files; }

private:
    void Glob(bool atStart);
    void AddLogFile(const std::string& path, bool atStart);
    // A path that leads to one of the agent's own files: logged, not read.
    void RefuseOwn(const std::string& path);
    bool InitFile(CLogInfo& f, bool atEnd);
    bool UpdateFile(CLogInfo& f);
    void ReadRest(const CLogInfo& from, const std::string& copyPath);
    void ReadForClient(CLogInfo& f, CMonitorClient* c, int64_t start, uint64_t limit);
    void ProcessLine(const CLogInfo& f, const char* piece, size_t n, CMonitorClient* c);
    void ClearAllHistory(const CLogInfo& f);
    CMultiLineHistory& History(CMonitorClient* c, const std::string& path);

    void Notify(const CLogInfo& f, CMonitorClient* c, int kind, const char* text = nullptr, size_t len = 0,
                const char* error = nullptr, int level = 0);
    void NotifyAll(const CLogInfo& f, int kind);
    void NotifyAllError(CLogInfo& f, int err);
    void NotifyAllError(CLogInfo& f, const std::string& text);
    void NotifyError(CLogInfo& f, CMonitorClient* c, int err);

    CLogMonitorEngine* m_engine;
    std::string m_pattern;
    std::string m_rolled;
    std::vector<std::string> m_globs;
    uint32_t m_updateTime = 0;
    std::vector<CLogInfo> m_files;
    std::vector<std::unique_ptr<CMonitorClient>> m_clients;
    std::map<CMonitorClient*, std::map<std::string, CMultiLineHistory>> m_histories;
    std::set<std::string> m_refused;   // own-file paths already logged
};

} // namespace log_monitor

#endif
