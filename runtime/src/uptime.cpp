/*
 * Measures elapsed time in hundredths of a second from a stored base on the monotonic clock, which
 * setting the system date does not move, and turns calendar times into text.
 */
#include "sarn/uptime.h"

#include <new>

namespace sarn {

IUpTime* IUpTime::Create()
{
    CGtodUpTime* t = new (std::nothrow) CGtodUpTime();
    if (t && !t->Init()) {
        delete t;
        return nullptr;
    }
    return t;
}

bool CGtodUpTime::GetTime(long& hundredths) const
{
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return false;
    // A hundredth is 10000000 ns, and the rest is cut off: 2 s and 345000000 ns give 200 + 34 =
    // 234.
    hundredths = static_cast<long>(ts.tv_sec) * 100 + ts.tv_nsec / 10000000;
    return true;
}

bool CGtodUpTime::Init()
{
    long now;
    if (!GetTime(now))
        return false;
    m_base = now;
    return true;
}

void CGtodUpTime::Reset() { Init(); }

unsigned CGtodUpTime::Ticks() const
{
    long now;
    if (!GetTime(now))
        return 0;
    return static_cast<unsigned>(static_cast<unsigned long long>(now - m_base));
}

bool AsciiTime(tm& time, std::string& out)
{
    // asctime_r needs 26 bytes for four-digit years; give it room to spare.
    char buf[64];
    if (!asctime_r(&time, buf))
        return false;
    std::string text(buf);
    // asctime_r ends its text with a newline, which is dropped.
    size_t nl = text.find('\n');
    if (nl != std::string::npos)
        text.erase(nl);
    out = text;
    return true;
}

} // namespace sarn
