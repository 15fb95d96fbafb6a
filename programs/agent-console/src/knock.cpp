/*
 * Works out which UDP port to knock at, sends the agent a datagram naming a TCP port, and waits
 * for the agent to connect to that port. The listener has to be open before the knock, because the
 * port it reports is the one BuildKnock packs into the datagram. The config readers and the
 * address parser supply the target and hand failure back as the fallback port or false. Nothing is
 * kept between calls, and the sockets returned belong to the caller.
 */
#include "knock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace console {

namespace {
// The monotonic clock keeps the call-back deadline right when the system time is changed during
// the wait.
int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

std::array<uint8_t, kKnockSize> BuildKnock(uint16_t listenPort) {
    std::array<uint8_t, kKnockSize> k{};
    k[0] = 0x00;
    memcpy(&k[1], "VeloCons", 8);
    // Port 8080 (0x1f90) goes out as 0x1f, 0x90.
    k[9] = static_cast<uint8_t>(listenPort >> 8);
    k[10] = static_cast<uint8_t>(listenPort & 0xff);
    return k;
}

bool ParseDottedQuad(const std::string& text, in_addr* out) {
    uint32_t parts[4];
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return false;
            ++pos;
        }
        size_t start = pos;
        uint32_t v = 0;
        // Three digits at most are taken, so v cannot overflow. A fourth digit stays in the text
        // and fails the next dot check or the end check: "1234.0.0.1" stops at the 4. Leading
        // zeros stay decimal, so "010" is 10.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3)
            v = v * 10 + static_cast<uint32_t>(text[pos++] - '0');
        if (pos == start || v > 255)
            return false;
        parts[i] = v;
    }
    if (pos != text.size())
        return false;
    const uint32_t host = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
    if (host == 0)
        return false;
    out->s_addr = htonl(host);
    return true;
}

int UdpPortFromConfigText(const std::string& text, int fallback) {
    int port = fallback;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos)
            continue;
        size_t keyEnd = line.find_first_of(" \t=", p);
        // The whole key is compared, so "UdpPorts=5" does not match. A line that ends straight
        // after the key has no value and is skipped too.
        if (keyEnd == std::string::npos || line.compare(p, keyEnd - p, "UdpPort") != 0)
            continue;
        size_t v = line.find_first_not_of(" \t=", keyEnd);
        if (v == std::string::npos)
            continue;
        long value = 0;
        size_t digits = 0;
        // Six digits are enough to exceed 65535 without overflowing: "1610000" is read as 161000
        // and skipped below, not cut to a valid port. Whatever follows the digits, such as a
        // carriage return, is ignored.
        while (v + digits < line.size() && line[v + digits] >= '0' && line[v + digits] <= '9' && digits < 6)
            value = value * 10 + (line[v + digits++] - '0');
        if (digits == 0 || value < 1 || value > 65535)
            continue;
        // The loop goes on after a match, so a later valid line overrides this one, while a later
        // invalid line leaves it in force.
        port = static_cast<int>(value);
    }
    return port;
}

int UdpPortFromConfigFile(const char* path, int fallback) {
    std::ifstream f(path);
    if (!f)
        return fallback;
    // init.cfg is small; a huge file is not one.
    std::string text;
    char buf[4096];
    // The last, short block makes read fail yet still delivers bytes, so gcount is tested as well;
    // without it the end of the file would be lost.
    while (f.read(buf, sizeof buf) || f.gcount() > 0) {
        text.append(buf, static_cast<size_t>(f.gcount()));
        if (text.size() > (1 << 20))
            break;
    }
    return UdpPortFromConfigText(text, fallback);
}

int OpenListener(const in_addr& addr, uint16_t port, uint16_t* bound) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        fprintf(stderr, "bind to local port failed with error %d: %s\n", errno, strerror(errno));
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        fprintf(stderr, "bind to local port failed with error %d: %s\n", errno, strerror(errno));
        close(s);
        return -1;
    }
    socklen_t len = sizeof sa;
    // With port 0 the kernel chooses the port in bind, so the number has to be read back before it
    // can be put into a knock.
    if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        fprintf(stderr, "failed to determine local socket name\n");
        close(s);
        return -1;
    }
    *bound = ntohs(sa.sin_port);
    if (listen(s, 1) != 0) {
        fprintf(stderr, "listen failed with error %d: %s\n", errno, strerror(errno));
        close(s);
        return -1;
    }
    return s;
}

int KnockAndAccept(int listener, const in_addr& listenAddr, const in_addr& agent, uint16_t agentPort,
                   uint16_t listenPort, int retries, int timeoutSec) {
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = listenAddr;
    // The local port stays 0, so the kernel picks one; the address is the listener's, which keeps
    // a loopback knock on loopback.
    if (u < 0 || bind(u, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        fprintf(stderr, "\nUDP socket failed with error %d: %s\n", errno, strerror(errno));
        if (u >= 0)
            close(u);
        return -2;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = agent;
    to.sin_port = htons(agentPort);
    const auto knock = BuildKnock(listenPort);
    int conn = -1;
    // retries = 2 gives up to three knocks, and so a wait of up to three times timeoutSec.
    for (int attempt = 0; attempt <= retries && conn < 0; ++attempt) {
        // A refused port counts as an unanswered knock: the wait and the remaining retries still
        // take place. Other send errors end the attempt for good.
        if (sendto(u, knock.data(), knock.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 &&
            errno != ECONNREFUSED) {
            fprintf(stderr, "\nsending to the agent failed with error %d: %s\n", errno, strerror(errno));
            close(u);
            return -2;
        }
        // The deadline is set once per knock, so interrupted polls and rejected callers use up the
        // time left instead of restarting it.
        const int64_t deadline = NowMs() + static_cast<int64_t>(timeoutSec) * 1000;
        while (conn < 0) {
            const int64_t left = deadline - NowMs();
            if (left <= 0)
                break;
            pollfd p{listener, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR)
                continue;
            // Both a time-out and a poll error end the wait for this knock only; the outer loop
            // decides whether to knock again.
            if (r <= 0)
                break;
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            int c = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            // Only the agent we knocked at may call back; anybody else racing
            // for the port would get the password exchange.
            if (peer.sin_family != AF_INET || peer.sin_addr.s_addr != agent.s_addr) {
                close(c);
                continue;
            }
            conn = c;
        }
        printf(".");
        fflush(stdout);
    }
    // The listener is left open on every path, since the caller made it and closes it.
    close(u);
    return conn;
}

}  // namespace console
