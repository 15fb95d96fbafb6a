// Internal: reentrant host lookups with a growing work buffer.
#include "host_lookup.h"

#include <cerrno>

namespace sarn::detail {

namespace {
constexpr size_t kFirstBuffer = 2048;
// Doubling from 2048 reaches this after nine steps; ERANGE at this size ends the loop and yields
// null.
constexpr size_t kMaxBuffer = 1 << 20;
} // namespace

// The result points at m_entry, whose strings and addresses lie in m_buffer, so it holds until the
// next lookup on this object or its destruction.
const hostent* HostLookup::ByName(const char* name)
{
    if (!name)
        return nullptr;
    m_buffer.resize(kFirstBuffer);
    for (;;) {
        hostent* result = nullptr;
        int herr = 0;
        int rc = gethostbyname_r(name, &m_entry, m_buffer.data(), m_buffer.size(), &result, &herr);
        if (rc == ERANGE && m_buffer.size() < kMaxBuffer) {
            // Growing may move the storage and leave pointers in m_entry stale, so the lookup is
            // run again from the start.
            m_buffer.resize(m_buffer.size() * 2);
            continue;
        }
        return rc == 0 ? result : nullptr;
    }
}

const hostent* HostLookup::ByAddr(const void* addr, unsigned len, int family)
{
    if (!addr)
        return nullptr;
    m_buffer.resize(kFirstBuffer);
    for (;;) {
        hostent* result = nullptr;
        int herr = 0;
        int rc = gethostbyaddr_r(addr, len, family, &m_entry, m_buffer.data(), m_buffer.size(),
                                 &result, &herr);
        if (rc == ERANGE && m_buffer.size() < kMaxBuffer) {
            m_buffer.resize(m_buffer.size() * 2);
            continue;
        }
        return rc == 0 ? result : nullptr;
    }
}

} // namespace sarn::detail
