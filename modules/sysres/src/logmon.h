// The log monitor of the system resources MIB (.1.3.6.1.4.1.1977.9.4): a
// control table whose rows each follow one file with a filter and an
// interval, a status table beside it, srLogData with the selected lines,
// and the read positions kept across restarts in the "LogMonStateFile".
//
// Threads: each update of a row runs on a short-lived thread of its own,
// started by the row's core timer. An update thread never calls into the
// core's request or trap paths: the events it raises are queued and pulsed
// by a core timer, so a handler that switches the row off (datactrl) runs
// on the core thread and can wait for the update thread without deadlock.
#ifndef SYSRES_LOGMON_H
#define SYSRES_LOGMON_H

#include <kx/kx.h>
#include <logfollow/follow.h>
#include <mav/mav.h>
#include <pordel/ctrlgroup.h>
#include <pordel/ctrlrow.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaro {
class IConfigurator;
}

namespace te_sysres {

constexpr size_t kMaxLine = 65536;     // an assembled line is cut here
constexpr size_t kStoredText = 255;    // srLogData keeps this much of a line
constexpr size_t kEventText = 4096;    // a line event carries at most this much
constexpr uint32_t kMaxPeriod = 0x7fffffffu;

// interval seconds -> timer period in hundredths, computed in 64 bits and clamped
uint32_t PeriodTicks(int64_t seconds);
// A path a row may name: no control character and no '='. The rule dates
// from unquoted "path=position" state files (paths are quoted now); it
// stays so that SET answers do not change.
bool PathAcceptable(const unsigned char* bytes, size_t n);

using FilterPtr = std::shared_ptr<MAV>;
// null when the library refuses the pattern
FilterPtr CompileFilter(const std::string& text);

// ---- srLogData -------------------------------------------------------------------------------
struct CLogDataIndex {
    int32_t row;
    int32_t line;
    bool operator<(const CLogDataIndex& o) const { return row != o.row ? row < o.row : line < o.line; }
    bool operator==(const CLogDataIndex& o) const { return row == o.row && line == o.line; }
};

struct CLogDataEntry {
    uint32_t time = 0;
    std::string text;   // at most kStoredText bytes
    int32_t level = 1;
};

class CLogDataTab {
public:
    CLogDataTab();
    ~CLogDataTab();
    // false when the records could not be registered
    bool Init();
    // Stores a line; a row holding window lines first drops its oldest.
    void AddRow(int32_t row, uint32_t line, const std::string& text, int32_t level, uint32_t window);
    // Replaces the text and time of a stored line (its level stays).
    void ReplaceLastRow(int32_t row, uint32_t line, const std::string& text);
    void RemoveCtrlRow(int32_t row);
    uint32_t NumberCtrlRow(int32_t row) const;
    bool Exists(const CLogDataIndex& index) const;
    bool Entry(const CLogDataIndex& index, CLogDataEntry* out) const;
    std::vector<CLogDataIndex> Keys() const;

    int GetProc(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;
    int GetNextProc(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;
    static int FileGetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int FileGetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);

    static CLogDataTab* m_this;
    static KX_MIBVAR_T m_vars[4];

private:
    void Fill(KX_VARBIND_T* vb, int column, const CLogDataIndex& index, const CLogDataEntry& e) const;

    mutable std::mutex m_mutex;
    std::map<CLogDataIndex, CLogDataEntry> m_map;
    std::map<int32_t, uint32_t> m_counts;
    int m_handle = 0;
};

// ---- reading ---------------------------------------------------------------------------------
class CLogCtrlEntry;

// What a source needs of its row while it reads, and where its lines go.
struct LineSink {
    virtual ~LineSink() = default;
    // a selected line: store it (text cut to kStoredText) and raise its event
    virtual void Store(uint32_t line, const std::string& text) = 0;
    // the carried unfinished line, completed: replace its stored text
    virtual void Replace(uint32_t line, const std::string& text) = 0;
    // the file shrank or was replaced: drop the row's stored lines
    virtual void Restart() = 0;
};

// File states answered by Update.
enum { LOG_READ = 1, LOG_MISSING = 2, LOG_UNMOUNTED = 4, LOG_NEVER_OPENED = 6 };

class ILogSource {
public:
    virtual ~ILogSource() = default;
    // the read position, 0 when negative
    virtual int64_t GetCurrentPosition() const = 0;
    virtual int Update(const MAV* filter, int mode, LineSink* sink) = 0;
    // refuses to read until Restart; a running read ends at its next line
    virtual void Stop() = 0;
    virtual void Restart() = 0;
    static ILogSource* Create(const std::string& path, int64_t start, bool fromStateFile);

    uint32_t lastOpenTime = 0;
    uint32_t lastMatchTime = 0;
    uint32_t matchCount = 0;
};

class CLogFile : public ILogSource {
public:
    // start: 0 the end, n > 0 byte n - 1, n < 0 the last -n bytes. A start
    // from the state file beyond the size means the file was replaced while
    // the agent was down: it is read from its beginning.
    CLogFile(const std::string& path, int64_t start, bool fromStateFile = false);
    int64_t GetCurrentPosition() const override { return m_position < 0 ? 0 : m_position; }
    int Update(const MAV* filter, int mode, LineSink* sink) override;
    void Stop() override { m_readState.store(2); }
    void Restart() override { m_readState.store(0); }
    uint32_t LineNumber() const { return m_line; }
    int State() const { return m_state; }

private:
    void Read(const MAV* filter, int mode, LineSink* sink, void* reader, uint64_t bytes);
    // the rest of the file this source followed, found under another name
    // in its directory after a rotation
    void ReadRest(const MAV* filter, int mode, LineSink* sink);
    void Line(const MAV* filter, int mode, LineSink* sink, bool finished);
    bool CountLines(void* reader, uint64_t upTo);
    void TakeIdentity(const struct stat& st);
    // logged once until the file opens again
    void RefuseOwn();

    std::string m_path;
    std::string m_buffer;            // the line being assembled
    bool m_bufferCut = false;        // bytes past kMaxLine were dropped
    bool m_carried = false;          // m_buffer was numbered at the end of the last read
    bool m_carriedStored = false;
    uint32_t m_line = 0;
    std::atomic<int> m_readState{0}; // 0 idle, 1 reading, 2 stopped, 3 stopped in a read
    uint32_t m_fsid = 0;
    int m_state = LOG_NEVER_OPENED;
    int64_t m_position = 0;
    logfollow::TailMark m_tail;      // the bytes before m_position
    int64_t m_start = 0;             // kept until the file is first opened
    bool m_fromStateFile = false;
    bool m_countPending = false;     // lines before the position not counted yet
    uint64_t m_dev = 0, m_ino = 0;
    int64_t m_birth = 0;
    bool m_ownLogged = false;
};

// ---- control table ---------------------------------------------------------------------------
struct LogPulse {
    int event;
    int specific;                    // 13 line, 18 file back, 19 file missing
    int32_t row;
    uint32_t line;
    int32_t level;
    std::string path, text, description;
};

class CLogCtrlEntry : public CCtrlRow {
public:
    static CCtrlRow* New(int index);
    explicit CLogCtrlEntry(int index);
    ~CLogCtrlEntry() override;

    int GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;
    int GetTableSize() const override;
    void OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override { return true; }
    virtual void NormalActivate();
    virtual void StopDataCollecting();

    // for saving and tests
    std::string Path() const;
    int64_t ColumnPosition() const;
    bool HasSource() const;
    // Runs one update now on the calling thread (tests).
    void UpdateNow();

private:
    class Sink;
    friend class Sink;
    static int TimerProc(uint32_t id, uint32_t now, void* user);
    void Update();
    void RaiseEvent(std::vector<LogPulse>& out, int specific, uint32_t line, const std::string& text);

    // The update mutex: held by an update throughout its read, and by
    // whatever creates, stops or deletes the source.
    mutable std::mutex m_update;
    // Short holds: the columns an update writes and requests read.
    mutable std::mutex m_fields;

    std::string m_path;
    std::string m_filterText = ".*";
    FilterPtr m_filter;
    int32_t m_interval = 60;
    int32_t m_window = 1;
    int32_t m_event = 0;
    int32_t m_eventStatus = 1;
    uint32_t m_lastEvent = 0;
    std::string m_description = "no description";
    int32_t m_level = 1;
    int32_t m_mode = 1;
    int64_t m_position = 0;          // column 15
    uint32_t m_status[4] = {};       // status columns 1 to 4
    int64_t m_statusOffset = 0;

    std::unique_ptr<ILogSource> m_source;
    uint32_t m_timer = 0;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    int m_lastState = 0;
};

class CLogCtrlTab : public CCtrlGroup {
public:
    CLogCtrlTab();
    ~CLogCtrlTab() override;
    // false when the records could not be registered
    bool Init();
    void SaveCtrlState(FILE* file, bool keepPositions);

    static int FileGetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int FileGetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int FileSetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

    // ---- read positions ----
    static void InitPositionMap();
    static void DestroyMap();
    static void ClearPositionMap();
    static bool GetConfigFilePath(std::string& out, const std::string& name);
    static void RestoreFilePointers(const std::string& name);
    // collects the positions of the active rows into the map
    static void SerializePointers();
    static void AddPosition(const std::string& path, int64_t position);
    static void SaveFilePointers(const std::string& name);
    static bool GetFilePointer(const std::string& path, int64_t& position);
    static std::map<std::string, int64_t> PositionMap();

    // The state file kept up to date after every update (empty: none).
    static void SetLiveStateFile(const std::string& fullPath);
    // a row's offset changed (or appeared); rewrites the live state file
    static void LivePosition(int32_t row, const std::string& path, int64_t offset);
    static void LiveRemove(int32_t row);

    // Events queued by update threads, pulsed on the core thread.
    static void QueuePulses(std::vector<LogPulse>& pulses);
    static void SendPulses();
    // starts draining the queue until the running updates have ended
    static void WatchPulses();

    static CLogCtrlTab* m_this;
    static KX_MIBVAR_T m_vars[21];

private:
    static int PulseTimer(uint32_t id, uint32_t now, void* user);

    int m_handle = 0;
    tessaro::IConfigurator* m_config = nullptr;
    uint32_t m_pulseTimer = 0;
};

// The state file of read positions.
class CLogMonConfigFile {
public:
    explicit CLogMonConfigFile(std::string path) : m_path(std::move(path)) {}
    bool GetMap(std::map<std::string, int64_t>& map);
    // written beside the old file and renamed over it; sync: flushed to
    // the disk before the rename (saves), not for the writes after updates,
    // which only need to survive the agent's own end
    bool StoreMap(const std::map<std::string, int64_t>& map, bool sync = true);
    static bool UseDefault() { return _use_default.load(); }
    static int32_t GetDefaultPosition() { return _default_position.load(); }
    // tests: forget a loaded default
    static void ResetDefault()
    {
        _use_default.store(false);
        _default_position.store(0);
    }
    // one line of the file: false for a comment or a line without a value
    static bool ParseLine(const std::string& line, std::string& key, int64_t& value);

private:
    std::string m_path;
    static std::atomic<bool> _use_default;
    static std::atomic<int32_t> _default_position;
};

} // namespace te_sysres

#endif
