// zeb::IpAddr and zeb::IpEndpoint: IPv4 peer values.
//
// IpAddr's layout is shared with the core (a family word, then the IPv4
// address in network byte order) and must not change.
#ifndef ZEB_IPADDR_H
#define ZEB_IPADDR_H

#include <cstdint>
#include <netinet/in.h>
#include <string>

namespace zeb {

class IpAddr {
public:
    enum : uint32_t { FAMILY_IPV4 = 0, FAMILY_OTHER = 1 };

    constexpr IpAddr() = default;
    IpAddr(const in_addr& a) : m_addr(a.s_addr) {}
    // Host byte order in, stored in network byte order.
    IpAddr(unsigned hostOrder) : m_addr(htonl(hostOrder)) {}
    // A strict dotted IPv4 text; any other text gives 0.0.0.0.
    explicit IpAddr(const std::string& text);
    IpAddr(const IpAddr&) = default;
    IpAddr& operator=(const IpAddr&) = default;
    IpAddr& operator=(unsigned hostOrder);
    // On a text that does not parse the address becomes 0 and the family
    // is kept.
    IpAddr& operator=(const std::string& text);

    uint32_t GetAddr() const { return m_addr; }
    uint32_t Addr4() const { return m_addr; }
    uint32_t Family() const { return m_family; }
    bool IsValid() const { return m_family == FAMILY_IPV4 && m_addr != 0; }

    bool operator==(const IpAddr& o) const
    {
        return m_family == FAMILY_IPV4 && o.m_family == FAMILY_IPV4 && m_addr == o.m_addr;
    }
    bool operator!=(const IpAddr& o) const { return !(*this == o); }
    // A strict weak order: IPv4 values by their numeric (host-order)
    // address, all before values of another family.
    bool operator<(const IpAddr& o) const;
    IpAddr operator&(const IpAddr& mask) const;

    // Dotted text, or "undefined" for another family. The text lives in a
    // per-thread buffer that the calling thread's next ToChar overwrites.
    const char* ToChar() const;

    // A dotted text is parsed directly; otherwise a host lookup by name,
    // first IPv4 address. Any failure gives 0.0.0.0.
    static IpAddr GetHostByName(const std::string& name);

    // Strict dotted IPv4 parse: four decimal parts of value <= 255, leading
    // zeros allowed, nothing else. Network byte order out.
    static bool ParseDotted(const std::string& text, uint32_t& networkOrder);

private:
    uint32_t m_family = FAMILY_IPV4;
    uint32_t m_addr = 0;
};

static_assert(sizeof(IpAddr) == 8, "IpAddr layout is shared with the core");

inline constexpr IpAddr IPADDRANY{};

class IpEndpoint {
public:
    IpEndpoint() = default;
    IpEndpoint(const IpAddr& addr, unsigned short port) : m_port(htons(port)), m_addr(addr) {}
    // "host" or "host:port". A port that is not a decimal number from 0 to
    // 65535 gives port 0.
    explicit IpEndpoint(const std::string& text);
    IpEndpoint(const IpEndpoint& o) : m_port(o.m_port), m_addr(o.m_addr) {}
    IpEndpoint& operator=(const IpEndpoint& o)
    {
        m_port = o.m_port;
        m_addr = o.m_addr;
        return *this;
    }

    const IpAddr& Addr() const { return m_addr; }
    unsigned short Port() const { return ntohs(m_port); }     // host order
    unsigned short PortNet() const { return m_port; }         // network order

    bool operator==(const IpEndpoint& o) const { return m_addr == o.m_addr && m_port == o.m_port; }
    bool operator!=(const IpEndpoint& o) const { return !(*this == o); }
    bool operator<(const IpEndpoint& o) const;

    // "addr:port" in this endpoint's own buffer.
    const char* ToChar() const;

private:
    uint16_t m_port = 0;
    IpAddr m_addr;
    mutable char m_text[22] = {};
};

} // namespace zeb

#endif
