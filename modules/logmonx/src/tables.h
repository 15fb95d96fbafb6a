// The log monitor MIB under .1.3.6.1.4.1.1977.30: the control table (1.1),
// the per-file statistics table (2.1) and the per-entry history table (3.1).
#ifndef LOGMONX_TABLES_H
#define LOGMONX_TABLES_H

#include "client.h"

#include <melis/melis.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace logMonEx {

using var_t = melis::IMelisGroup::var_t;

// Holds one row's settings, their compiled patterns and its tie to the engine. Settings change on
// the agent's side while Cbk() runs on monitor threads, so data used by both needs m_cbMutex.
class LogMonExControlRow : public melis::IMelisBasicControlRow {
public:
    LogMonExControlRow();
    ~LogMonExControlRow() override;

    void Get(int column, KX_ASNVALUE_T* value) const override;
    int Reserve(int column, const KX_ASNVALUE_T* value) override;
    bool Assign(int column, const KX_ASNVALUE_T* value) override;
    bool Consistent(int column, const KX_ASNVALUE_T* value) const override;
    bool Commit(int column, const KX_ASNVALUE_T* value) override;
    bool IsReady() const override;
    bool OnActivate() override;
    void OnDeactivate() override;

    bool StartMonitoring();
    void StopMonitoring();
    bool Monitoring() const { return m_monitoring; }

    // The engine's callback (monitor threads) and the events it queued.
    static void Cbk(const log_monitor::match_info_t& info, void* owner);
    // Static, because it belongs to no single row: the callback only queues events, and sending
    // them is a separate step.
    static void FlushEvents();

    uint32_t ProcessStatsRow(const log_monitor::match_info_t& info);
    uint32_t ProcessHistoryRow(const log_monitor::match_info_t& info, uint32_t s);
    // Takes the same two values from which StatsIndex() builds a statistics row's index.
    bool RemoveStatsRow(uint32_t r, const std::string& path);

    int EventStatus() const;

private:
    void ProcessCbk(const log_monitor::match_info_t& info);
    // Queues the event when the row has one and is ready; marks it fired.
    bool TakeEvent(int* event);
    void SendChangeEvent(int specific, const std::string& path);
    void SendFileMatchTrap(const std::string& path, uint32_t s, uint32_t q, const char* text, size_t len,
                           int level);
    void SendErrorTrap(const std::string& path, const char* error);
    void RemoveDataRows();

    // With these defaults each line is an entry of its own, keeps its line end and passes the
    // filter.
    std::string m_logfile, m_filter = ".*", m_begin = "^.+", m_end = "\r?\n$";
    int m_interval = 60, m_displayLimit = 512, m_window = 0, m_event = 0;
    // By the keywords in module.cpp, 1 is "ready". The 1s below mean level "unknown", mode
    // "include" and data control "on".
    int m_eventStatus = 1;
    uint32_t m_lastEvent = 0, m_activated = 0;
    std::string m_descr, m_owner = "default owner";
    int m_level = 1, m_mode = 1, m_dataControl = 1;
    std::string m_reverse, m_rolled, m_brackets;

    // Compiled forms of the text columns above. CompilePattern() answers null for bad syntax, so a
    // pattern must be checked before it replaces one in use.
    log_monitor::PatternPtr m_cFilter, m_cBegin, m_cEnd, m_cReverse;
    // Kept apart from m_logfile and m_interval, which a manager may change. The engine's
    // RemoveMonitor() finds a client by pattern, interval and owner, so it needs the values the
    // client was added with.
    std::string m_expanded;
    int m_runInterval = 0;
    bool m_monitoring = false;

    // Mutable so that const readers can lock it too.
    mutable std::mutex m_cbMutex;  // event columns and the sequence counters
    uint32_t m_statsSeq = 0;
    // One counter per key, where m_statsSeq is a single counter for the row.
    std::map<uint32_t, uint32_t> m_historySeq;
};

class LogMonExControlTable : public melis::IMelisBasicControlTable {
public:
    LogMonExControlTable();
    melis::IMelisRow* CreateRow() override;
    static LogMonExControlTable* Instance();
    static void DeleteInstance();
    // Public because the statistics table reads it directly: null then means that the table is
    // gone, whereas Instance() would create it again.
    static LogMonExControlTable* _instance;
};

// Engine reports come in through UpdateInfo() and go out through Get(). In the other direction,
// Assign() stores a written column 9 and Commit() passes it to the engine.
class LogMonExStatsRow : public melis::IMelisRow {
public:
    LogMonExStatsRow(uint32_t index, const log_monitor::match_info_t& info);
    void UpdateInfo(const log_monitor::match_info_t& info);
    void Get(int column, KX_ASNVALUE_T* value) const override;
    bool Assign(int column, const KX_ASNVALUE_T* value) override;
    // Nothing is left to compare here, since column 9 accepts any 32-bit value and does not depend
    // on another column.
    bool Consistent(int, const KX_ASNVALUE_T*) const override { return true; }
    bool Commit(int column, const KX_ASNVALUE_T* value) override;
    uint32_t StatsIndex() const { return m_index; }
    // Rebuilt from the row's index and not stored, so it is of use only once the row has its
    // index.
    std::string Path() const;

private:
    uint32_t m_index;
    uint32_t m_entries = 0;
    uint32_t m_lastEntry = 0;
    // Kept in 64 bits and narrowed only for display. At 5368709120, column 5 shows the low half,
    // 1073741824, and column 9 shows 2147483647.
    uint64_t m_position = 0;
    uint32_t m_lastNotify = 0;
    std::string m_error;
    time_t m_mtime = 0;
    int32_t m_reread = 0;
};

class LogMonExStatsTable : public melis::IMelisTable {
public:
    LogMonExStatsTable();
    bool ValidIndex(const uint32_t* ids, int count) const override;
    // No row is made on a manager's request: a statistics row needs a report from the engine,
    // which its constructor takes.
    melis::IMelisRow* CreateRow() override { return nullptr; }
    static LogMonExStatsTable* Instance();
    static void DeleteInstance();
    static LogMonExStatsTable* _instance;
};

// Takes the text with its length, so it need not end in a zero byte. It overrides only Get(),
// leaving nothing to write.
class LogMonExHistoryRow : public melis::IMelisRow {
public:
    LogMonExHistoryRow(const char* text, size_t len, int level);
    void Get(int column, KX_ASNVALUE_T* value) const override;

private:
    time_t m_time;
    std::string m_text;
    int m_level;
};

class LogMonExHistoryTable : public melis::IMelisTable {
public:
    LogMonExHistoryTable();
    static LogMonExHistoryTable* Instance();
    static void DeleteInstance();
    static LogMonExHistoryTable* _instance;
};

// Index of a statistics row: r, the path's length, one sub-identifier per byte.
std::vector<uint32_t> StatsIndex(uint32_t r, const std::string& path);

} // namespace logMonEx

#endif
