// Internal: reentrant host lookups. Several threads of the agent resolve at
// once (resolver threads, pool workers, module threads), so the C library's
// shared static host record is never used.
#ifndef SARN_SRC_HOST_LOOKUP_H
#define SARN_SRC_HOST_LOOKUP_H

#include <netdb.h>
#include <vector>

namespace sarn::detail {

// A host record together with the storage it points into.
class HostLookup {
public:
    // Null when the name service found nothing (or failed).
    const hostent* ByName(const char* name);
    const hostent* ByAddr(const void* addr, unsigned len, int family);

private:
    hostent m_entry{};
    std::vector<char> m_buffer;
};

} // namespace sarn::detail

#endif
