/*
 * Keeps one event's log as a queue with gapless indexes, so an entry's position is its index minus
 * the front entry's, and does all access here under one mutex.
 */
#include "event_log.h"

namespace rmonc {

uint32_t EventLog::Append(uint32_t time)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    // With entries 5, 6 and 7 the next is 5 + 3 = 8. An emptied log starts again at 1.
    uint32_t index = m_entries.empty() ? 1 : m_entries.front().logIndex + (uint32_t)m_entries.size();
    m_entries.push_back({index, time});
    if (m_limit != 0 && m_entries.size() > m_limit)
        m_entries.pop_front();
    return index;
}

void EventLog::Clear()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_entries.clear();
}

uint32_t EventLog::FirstIndex() const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_entries.empty() ? 1 : m_entries.front().logIndex;
}

uint32_t EventLog::Size() const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return (uint32_t)m_entries.size();
}

bool EventLog::Find(uint32_t logIndex, EVENT_LOGENTRY_T& out) const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    if (m_entries.empty())
        return false;
    uint32_t first = m_entries.front().logIndex;
    // The first test keeps the unsigned subtraction from wrapping.
    if (logIndex < first || logIndex - first >= m_entries.size())
        return false;
    out = m_entries[logIndex - first];
    return true;
}

}  // namespace rmonc
