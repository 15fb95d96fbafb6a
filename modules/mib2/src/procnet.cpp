/*
 * Turns the text of /proc/net files into rows of plain values, without opening a file itself. A
 * parser splits the text with Lines and Tokens and passes the fields to strict number and address
 * readers, which refuse a field with stray characters. What a broken line costs depends on the
 * file: the route and ARP parsers stop there and keep the earlier rows, while the TCP parser just
 * skips it. Kernel address words are decoded in the byte order of the running host, so the text
 * must come from a host of the same order.
 */
#include "procnet.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace temib2 {
namespace {

// A longer name drops its column, section or interface, but ends the parse in the ARP and route
// files.
constexpr size_t kMaxName = 64;   // interface and section names

// Blank lines are kept, so that callers can skip headings by position. A last line without a
// newline still counts, and a final newline adds no empty line.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        out.emplace_back(text, pos, nl - pos);
        pos = nl + 1;
    }
    return out;
}

// A carriage return separates like a blank, so it never sticks to the last field. A start at or
// past the end gives no tokens.
std::vector<std::string> Tokens(const std::string& line, size_t from = 0)
{
    std::vector<std::string> out;
    size_t i = from;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            ++i;
        if (i > start)
            out.emplace_back(line, start, i - start);
    }
    return out;
}

// Also false when nothing is left from that position, which is how the number readers refuse ""
// and a lone "-".
bool AllOf(const std::string& s, size_t from, const char* set)
{
    if (from >= s.size())
        return false;
    return s.find_first_not_of(set, from) == std::string::npos;
}

// Decimal, optionally negative; values over 64 bits are refused.
bool ParseInt64(const std::string& s, int64_t* out)
{
    bool neg = !s.empty() && s[0] == '-';
    // Checked beforehand because strtoll would accept leading blanks or a plus sign and stop
    // quietly at the first stray character.
    if (!AllOf(s, neg ? 1 : 0, "0123456789"))
        return false;
    // The conversions set errno on overflow but do not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    if (neg) {
        long long v = strtoll(s.c_str(), nullptr, 10);
        if (errno)
            return false;
        *out = v;
    } else {
        // Read as unsigned so that counters above the signed range pass: 18446744073709551615 is
        // stored as -1, with its low 32 bits intact.
        unsigned long long v = strtoull(s.c_str(), nullptr, 10);
        if (errno)
            return false;
        *out = int64_t(v);   // counters keep their low bits
    }
    return true;
}

bool ParseU64(const std::string& s, uint64_t* out)
{
    // Refuses a minus sign, which strtoull would take and wrap to a huge value.
    if (!AllOf(s, 0, "0123456789"))
        return false;
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), nullptr, 10);
    if (errno)
        return false;
    *out = v;
    return true;
}

// Hexadecimal of at most maxDigits digits, with an optional "0x".
bool ParseHex(const std::string& s, unsigned maxDigits, uint64_t* out, bool prefix = false)
{
    size_t from = 0;
    // With prefix set the "0x" is required and needs a digit after it. Without it, "0x1" is
    // refused, as x is no hexadecimal digit.
    if (prefix) {
        if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X'))
            return false;
        from = 2;
    }
    // The subtraction cannot wrap, since from is 2 only for strings of three or more characters.
    // Callers ask for 8 digits at most, so the conversion needs no overflow check.
    if (s.size() - from > maxDigits || !AllOf(s, from, "0123456789abcdefABCDEF"))
        return false;
    *out = strtoull(s.c_str() + from, nullptr, 16);
    return true;
}

// A 32-bit word written by the kernel in host byte order: its bytes in
// memory are the address octets.
void WordOctets(uint32_t word, uint8_t* out)
{
    memcpy(out, &word, 4);
}

// Takes exactly four decimal parts of one to three digits. Since a part stops after three digits,
// "1.2.3.1234" reads 123 and then fails on the leftover 4. On failure, out may be partly written.
bool ParseDotted(const std::string& s, uint8_t out[4])
{
    int part = 0;
    size_t i = 0;
    while (part < 4) {
        size_t start = i;
        unsigned v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3)
            v = v * 10 + unsigned(s[i++] - '0');
        if (i == start || v > 255)
            return false;
        out[part++] = uint8_t(v);
        if (part < 4) {
            if (i >= s.size() || s[i] != '.')
                return false;
            ++i;
        }
    }
    return i == s.size();
}

// Takes six groups of one or two digits with colons between them and nothing after. On failure,
// out may be partly written.
bool ParseMac(const std::string& s, uint8_t out[6])
{
    size_t i = 0;
    for (int k = 0; k < 6; ++k) {
        size_t start = i;
        unsigned v = 0;
        while (i < s.size() && isxdigit(static_cast<unsigned char>(s[i])) && i - start < 2) {
            char c = s[i++];
            v = v * 16 + unsigned(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        if (i == start)
            return false;
        out[k] = uint8_t(v);
        if (k < 5) {
            if (i >= s.size() || s[i] != ':')
                return false;
            ++i;
        }
    }
    return i == s.size();
}

// "address:port" of the socket files.
bool ParseEndpoint(const std::string& s, std::string* addr, uint32_t* port)
{
    // For example, "0100007F:0016" splits into the address 0100007F and port 22. The address must
    // have 8 digits for IPv4 or 32 for IPv6.
    size_t colon = s.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    uint64_t p = 0;
    if (!ParseHex(s.substr(colon + 1), 4, &p))
        return false;
    *addr = s.substr(0, colon);
    if (addr->size() != 8 && addr->size() != 32)
        return false;
    if (!AllOf(*addr, 0, "0123456789abcdefABCDEF"))
        return false;
    *port = uint32_t(p);
    return true;
}

// NotIpv4 is kept apart from Malformed so that a sound IPv6 line is passed over without ending a
// UDP file.
enum class LineKind { Ok, NotIpv4, Malformed };

// "sl: local remote [state ...]"
LineKind ParseSockLine(const std::string& line, bool withState, SockEntry* e)
{
    std::vector<std::string> t = Tokens(line);
    // UDP lines need just the number and the local endpoint; their remote address, port and state
    // are not read.
    if (t.size() < (withState ? 4u : 2u))
        return LineKind::Malformed;
    const std::string& sl = t[0];
    // The number must look like "12:". This also turns away the heading, whose first word "sl" has
    // no colon.
    if (sl.size() < 2 || sl.back() != ':' || !AllOf(sl.substr(0, sl.size() - 1), 0, "0123456789"))
        return LineKind::Malformed;
    std::string la;
    if (!ParseEndpoint(t[1], &la, &e->localPort))
        return LineKind::Malformed;
    std::string ra;
    // A failure here does not make the line malformed, because the endpoint was well formed and
    // merely has no IPv4 form.
    bool ipv4 = DecodeAddr(la, e->local);
    if (withState) {
        uint64_t st = 0;
        if (!ParseEndpoint(t[2], &ra, &e->remotePort) || !ParseHex(t[3], 2, &st))
            return LineKind::Malformed;
        // Only the low four bits are kept, so "0A" gives state 10.
        e->state = int(st & 0x0F);
        ipv4 = ipv4 && DecodeAddr(ra, e->remote);
    }
    return ipv4 ? LineKind::Ok : LineKind::NotIpv4;
}

std::vector<SockEntry> ParseSockets(const std::string& text, bool tcp)
{
    std::vector<SockEntry> out;
    std::vector<std::string> lines = Lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find_first_not_of(" \t\r") == std::string::npos)
            continue;
        SockEntry e;
        LineKind kind = ParseSockLine(lines[i], tcp, &e);
        if (kind == LineKind::Ok)
            out.push_back(e);
        else if (kind == LineKind::Malformed && !tcp && i > 0)
            break;   // UDP: a broken line ends the file (the heading is skipped)
    }
    return out;
}

}  // namespace

SnmpStats ParseNetSnmp(const std::string& text)
{
    SnmpStats out;
    std::vector<std::string> lines = Lines(text);
    // Lines come in pairs: "Ip: Forwarding DefaultTTL" above "Ip: 1 64" stores Forwarding 1 and
    // DefaultTTL 64 under Ip. The bound is written as i + 1 so that it cannot wrap for an empty
    // text.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string& head = lines[i];
        size_t colon = head.find(':');
        if (colon == std::string::npos || colon == 0 || colon > kMaxName)
            continue;
        std::string section = head.substr(0, colon);
        const std::string& vals = lines[i + 1];
        // The second line must repeat the prefix, colon included. If it does not, only one line is
        // passed over and the second is tried as a heading itself.
        if (vals.compare(0, colon + 1, head, 0, colon + 1) != 0)
            continue;
        std::vector<std::string> names = Tokens(head, colon + 1);
        std::vector<std::string> values = Tokens(vals, colon + 1);
        int64_t probe = 0;
        // A heading names columns; a line of numbers is not one.
        if (names.empty() || ParseInt64(names[0], &probe) || out.count(section))
            continue;
        // The first pair of a section wins, as a section already present was skipped above.
        SnmpSection& s = out[section];
        for (size_t k = 0; k < names.size() && k < values.size(); ++k) {
            int64_t v = 0;
            // An unreadable value drops just its own column, so a caller finds it absent rather
            // than zero.
            if (names[k].size() <= kMaxName && ParseInt64(values[k], &v))
                s.emplace(names[k], v);
        }
        ++i;   // the value line is used
    }
    return out;
}

std::vector<DevCounters> ParseNetDev(const std::string& text)
{
    std::vector<DevCounters> out;
    std::vector<std::string> lines = Lines(text);
    // The file starts with two heading lines.
    for (size_t i = 2; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        // The last colon ends the name, because an alias such as "eth0:1" has one inside it.
        size_t colon = line.rfind(':');
        if (colon == std::string::npos)
            break;
        size_t start = line.find_first_not_of(" \t");
        if (start >= colon || colon - start > kMaxName)
            continue;
        DevCounters d;
        d.name = line.substr(start, colon - start);
        std::vector<std::string> t = Tokens(line, colon + 1);
        // Eight receive counters are followed by eight transmit counters; further columns are
        // ignored.
        if (t.size() < 16)
            continue;
        bool ok = true;
        // One bad counter drops the whole interface, so no row is half filled.
        for (int k = 0; k < 8 && ok; ++k)
            ok = ParseU64(t[k], &d.rx[k]) && ParseU64(t[8 + k], &d.tx[k]);
        if (ok)
            out.push_back(std::move(d));
    }
    return out;
}

bool DecodeAddr(const std::string& hex, uint8_t out[4])
{
    if (hex.size() == 8) {
        uint64_t w = 0;
        if (!ParseHex(hex, 8, &w))
            return false;
        WordOctets(uint32_t(w), out);
        return true;
    }
    if (hex.size() != 32)
        return false;
    uint8_t b[16];
    // An IPv6 address is written as four words of 8 digits, each in host byte order, so each is
    // converted separately.
    for (int k = 0; k < 4; ++k) {
        uint64_t w = 0;
        if (!ParseHex(hex.substr(size_t(k) * 8, 8), 8, &w))
            return false;
        WordOctets(uint32_t(w), b + 4 * k);
    }
    static const uint8_t zero[12] = {};
    bool mapped = memcmp(b, zero, 10) == 0 && b[10] == 0xFF && b[11] == 0xFF;
    bool compat = memcmp(b, zero, 12) == 0;
    if (compat && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1)
        return false;   // ::1
    if (!mapped && !compat)
        return false;
    memcpy(out, b + 12, 4);
    return true;
}

std::vector<SockEntry> ParseNetTcp(const std::string& text)
{
    return ParseSockets(text, true);
}

std::vector<SockEntry> ParseNetUdp(const std::string& text)
{
    return ParseSockets(text, false);
}

std::vector<ArpEntry> ParseNetArp(const std::string& text)
{
    std::vector<ArpEntry> out;
    std::vector<std::string> lines = Lines(text);
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].find_first_not_of(" \t\r") == std::string::npos)
            continue;
        std::vector<std::string> t = Tokens(lines[i]);
        ArpEntry e;
        uint64_t hw = 0, flags = 0;
        // The fields are address, hardware type, flags, hardware address, mask and device. The
        // mask is not looked at, but it must be there to make six.
        if (t.size() != 6 || !ParseDotted(t[0], e.ip) || !ParseHex(t[1], 8, &hw, true) ||
            !ParseHex(t[2], 8, &flags, true) || !ParseMac(t[3], e.mac) || t[5].size() > kMaxName)
            break;
        // an entry still being resolved, or that failed, has no hardware
        // address yet: only completed ones are neighbours
        if (!(flags & 0x2))   // ATF_COM
            continue;
        e.hwType = unsigned(hw);
        e.flags = unsigned(flags);
        e.device = t[5];
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<RouteEntry> ParseNetRoute(const std::string& text)
{
    std::vector<RouteEntry> out;
    std::vector<std::string> lines = Lines(text);
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].find_first_not_of(" \t\r") == std::string::npos)
            continue;
        std::vector<std::string> t = Tokens(lines[i]);
        if (t.size() < 11 || t[0].size() > kMaxName)
            break;
        RouteEntry r;
        uint64_t dest = 0, gw = 0, flags = 0, mask = 0;
        int64_t refcnt = 0, use = 0, metric = 0, mtu = 0, window = 0, irtt = 0;
        // All numeric columns must parse, even those not stored, so that a cut or shifted line is
        // not taken for a route.
        if (!ParseHex(t[1], 8, &dest) || !ParseHex(t[2], 8, &gw) || !ParseHex(t[3], 8, &flags) ||
            !ParseInt64(t[4], &refcnt) || !ParseInt64(t[5], &use) || !ParseInt64(t[6], &metric) ||
            !ParseHex(t[7], 8, &mask) || !ParseInt64(t[8], &mtu) || !ParseInt64(t[9], &window) ||
            !ParseInt64(t[10], &irtt))
            break;
        r.iface = t[0];
        WordOctets(uint32_t(dest), r.dest);
        WordOctets(uint32_t(gw), r.gateway);
        WordOctets(uint32_t(mask), r.mask);
        r.flags = unsigned(flags);
        r.metric = int32_t(metric);
        out.push_back(std::move(r));
    }
    return out;
}

bool IsRoutingDaemon(const std::string& comm)
{
    static const std::set<std::string> kDaemons = {
        "routed", "gated", "zebra", "bird", "bird6", "ripd", "ripngd", "ospfd",
        "ospf6d", "bgpd", "isisd", "babeld", "eigrpd", "pimd", "mrouted"};
    // The kernel ends a comm file with a newline, which must go before the lookup. The match is on
    // the whole name and case-sensitive: "bird\n" is found, "birdc" is not.
    std::string name = comm;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
        name.pop_back();
    return kDaemons.count(name) != 0;
}

}  // namespace temib2
