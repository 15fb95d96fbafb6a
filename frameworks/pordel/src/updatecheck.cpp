/*
 * Limits how often something is refreshed: IsUpdateTime succeeds once more than the interval has
 * passed and restarts the wait.
 */
#include <pordel/updatecheck.h>

uint32_t CUpdateCheck::SetInterval(uint32_t interval)
{
    uint32_t old = m_interval;
    m_interval = interval;
    return old;
}

bool CUpdateCheck::IsUpdateTime(uint32_t now)
{
    // Unsigned subtraction stays right when the clock wraps.
    if (now - m_lastUpdate > m_interval) {
        m_lastUpdate = now;
        return true;
    }
    return false;
}

bool CUpdateCheck::IsUpdateTime(const KX_QUERY_CONTEXT_T* ctx)
{
    return ctx && IsUpdateTime(ctx->requestTime);
}
