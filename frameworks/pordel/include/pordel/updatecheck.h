// CUpdateCheck: whether enough time has passed since a group's last refresh
// for the current request. All bindings of one request carry the same
// request time, so a group refreshes at most once per request.
#ifndef PORDEL_UPDATECHECK_H
#define PORDEL_UPDATECHECK_H

#include <kx/kx.h>

#include <cstdint>

class CUpdateCheck {
public:
    CUpdateCheck() = default;
    explicit CUpdateCheck(uint32_t interval) : m_interval(interval) {}

    // answers the old interval
    uint32_t SetInterval(uint32_t interval);
    uint32_t GetInterval() const { return m_interval; }
    // True when the request time minus the last update (unsigned, so the
    // uptime may wrap) exceeds the interval; the request time then becomes
    // the last update.
    bool IsUpdateTime(const KX_QUERY_CONTEXT_T* ctx);
    bool IsUpdateTime(uint32_t now);

private:
    uint32_t m_lastUpdate = 0;
    uint32_t m_interval = 6000;  // hundredths of a second
};

#endif
