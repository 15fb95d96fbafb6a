/*
 * Parses, compares, masks and prints IPv4 addresses, alone or paired with a port. ParseDotted
 * reads dotted text; GetHostByName tries it first and asks the name service about other non-empty
 * names, and IpEndpoint uses that for the part before the colon. Addresses and ports are stored in
 * network byte order, so numeric comparison of addresses converts them first.
 */
#include "zeb/ipaddr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <vector>

namespace zeb {

// Accepts exactly four decimal parts joined by three dots and nothing else. networkOrder is
// written only on success. Leading zeros stay decimal, so 010 is ten.
bool IpAddr::ParseDotted(const std::string& text, uint32_t& networkOrder)
{
    unsigned char bytes[4];
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.')
                return false;
            ++i;
        }
        size_t start = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            // Checked at each digit, so a long run of digits is refused before value can overflow.
            if (value > 255)
                return false;
            ++i;
        }
        if (i == start)
            return false;
        bytes[part] = static_cast<unsigned char>(value);
    }
    if (i != text.size())
        return false;
    uint32_t host = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) |
                    (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
    networkOrder = htonl(host);
    return true;
}

IpAddr::IpAddr(const std::string& text)
{
    uint32_t a;
    if (text.find(':') == std::string::npos && ParseDotted(text, a))
        m_addr = a;
}

IpAddr& IpAddr::operator=(unsigned hostOrder)
{
    m_family = FAMILY_IPV4;
    m_addr = htonl(hostOrder);
    return *this;
}

IpAddr& IpAddr::operator=(const std::string& text)
{
    uint32_t a;
    if (text.find(':') == std::string::npos && ParseDotted(text, a)) {
        m_family = FAMILY_IPV4;
        m_addr = a;
    } else {
        m_addr = 0;
    }
    return *this;
}

// IPv4 addresses sort by numeric value and come before those of other families, which all compare
// as equal to one another.
bool IpAddr::operator<(const IpAddr& o) const
{
    if (m_family != FAMILY_IPV4)
        return false;
    if (o.m_family != FAMILY_IPV4)
        return true;
    return ntohl(m_addr) < ntohl(o.m_addr);
}

IpAddr IpAddr::operator&(const IpAddr& mask) const
{
    in_addr a;
    a.s_addr = m_addr & mask.m_addr;
    return IpAddr(a);
}

// The text lives in a per-thread buffer that the next call on the same thread overwrites, so two
// results cannot be passed to a single printf.
const char* IpAddr::ToChar() const
{
    // inet_ntoa's buffer is shared by the whole process; modules format
    // addresses from several threads.
    thread_local char buf[INET_ADDRSTRLEN];
    if (m_family != FAMILY_IPV4)
        return "undefined";
    in_addr a;
    a.s_addr = m_addr;
    if (!inet_ntop(AF_INET, &a, buf, sizeof buf))
        buf[0] = '\0';
    return buf;
}

IpAddr IpAddr::GetHostByName(const std::string& name)
{
    uint32_t a;
    if (ParseDotted(name, a)) {
        in_addr ia;
        ia.s_addr = a;
        return IpAddr(ia);
    }
    if (name.empty())
        return IpAddr();
    std::vector<char> work(1024);
    hostent he;
    hostent* res = nullptr;
    int herr = 0;
    for (;;) {
        int rc = gethostbyname_r(name.c_str(), &he, work.data(), work.size(), &res, &herr);
        // The buffer doubles from 1024 up to 65536 bytes; ERANGE at that size ends in a default
        // IpAddr.
        if (rc == ERANGE && work.size() < 65536) {
            work.resize(work.size() * 2);
            continue;
        }
        if (rc != 0 || !res)
            return IpAddr();
        break;
    }
    if (res->h_addrtype != AF_INET || res->h_length != 4 || !res->h_addr_list || !res->h_addr_list[0])
        return IpAddr();
    in_addr ia;
    std::memcpy(&ia, res->h_addr_list[0], sizeof ia);
    return IpAddr(ia);
}

IpEndpoint::IpEndpoint(const std::string& text)
{
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        m_addr = IpAddr::GetHostByName(text);
        return;
    }
    m_addr = IpAddr::GetHostByName(text.substr(0, colon));
    // Read like strtol (leading digits count), but a value outside 0..65535
    // must not wrap into some other port.
    const std::string port = text.substr(colon + 1);
    // strtol does not clear errno on success, so a leftover value would make the test below reject
    // a good port.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(port.c_str(), &end, 10);
    // "host:80x" gives port 80, while "host:70000" leaves m_port as it was initialised.
    if (errno == 0 && v >= 0 && v <= 65535)
        m_port = htons(static_cast<uint16_t>(v));
}

bool IpEndpoint::operator<(const IpEndpoint& o) const
{
    if (m_addr < o.m_addr)
        return true;
    if (o.m_addr < m_addr)
        return false;
    // Values of another family are never less than each other; fall back
    // to the port so the order stays strict and weak.
    return m_port < o.m_port;
}

const char* IpEndpoint::ToChar() const
{
    std::snprintf(m_text, sizeof m_text, "%s:%i", m_addr.ToChar(), static_cast<int>(ntohs(m_port)));
    return m_text;
}

} // namespace zeb
