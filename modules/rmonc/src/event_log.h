// EventLog: the log entries of one event row, oldest first, with a limit.
// Thread-safe: pulses append from any thread while SNMP requests read on
// the core thread.
#ifndef RMONC_EVENT_LOG_H
#define RMONC_EVENT_LOG_H

#include <cstdint>
#include <deque>
#include <mutex>

struct EVENT_LOGENTRY_T {
    uint32_t logIndex;
    uint32_t logTime;   // uptime ticks
};

namespace rmonc {

class EventLog {
public:
    explicit EventLog(uint32_t limit) : m_limit(limit) {}

    // Appends an entry numbered one past the newest; when the limit (0: none)
    // is passed the oldest entry goes. Answers the new entry's index.
    uint32_t Append(uint32_t time);
    void Clear();
    // The oldest entry's index (1 when empty) and the number of entries.
    uint32_t FirstIndex() const;
    uint32_t Size() const;
    // The entry with that log index; false when there is none (any more).
    bool Find(uint32_t logIndex, EVENT_LOGENTRY_T& out) const;
    uint32_t Limit() const { return m_limit; }

private:
    mutable std::mutex m_mutex;
    std::deque<EVENT_LOGENTRY_T> m_entries;
    uint32_t m_limit;
};

}  // namespace rmonc

#endif
