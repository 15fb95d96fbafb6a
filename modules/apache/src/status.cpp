// The server's machine-readable status page, fetched from 127.0.0.1.
#include "apache.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace apachemib {

namespace {

// Asks the web server on the loopback address for its status page and turns the text into
// counters. FetchStatus returns the raw response, headers included, or an empty string on failure;
// ParseStatus reads such text line by line and does no I/O. An empty string yields no counters, so
// a failure has to be noticed on the string.
constexpr size_t kMaxResponse = 64 * 1024;

// Needs a digit right after the prefix, since strtoul would also take blanks and a minus sign:
// "Total Accesses: -5" is refused. On false *out is left alone.
bool Number(const std::string& line, const char* prefix, uint32_t* out)
{
    const size_t n = strlen(prefix);
    if (line.compare(0, n, prefix) != 0 || line.size() == n || !isdigit((unsigned char)line[n]))
        return false;
    *out = (uint32_t)strtoul(line.c_str() + n, nullptr, 10);
    return true;
}

}  // namespace

StatusValues ParseStatus(const std::string& response)
{
    StatusValues v;
    std::istringstream in(response);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        uint32_t n;
        if (line.compare(0, 8, "Server: ") == 0) {
            v.server = line.substr(8, 127);
        } else if (Number(line, "Total Accesses: ", &n)) {
            v.accesses = n;
        } else if (Number(line, "Total kBytes: ", &n)) {
            v.kbytes = n;
        } else if (Number(line, "Uptime: ", &n)) {
            v.uptime = n * 100;
        } else if (line.compare(0, 12, "Scoreboard: ") == 0) {
            static const char kKinds[] = "_SRWDKLG";
            for (size_t i = 12; i < line.size() && !isspace((unsigned char)line[i]); ++i) {
                // strchr also finds the terminating null, so *k keeps a null byte in the page from
                // being counted; unlisted kinds such as '.' take no slot.
                const char* k = strchr(kKinds, line[i]);
                if (k && *k) {
                    ++v.board[k - kKinds];
                    ++v.slots;
                }
            }
        }
    }
    const uint32_t idle = v.board[0];
    // One more is taken off for the worker that serves the status request: 6 slots with 3 idle
    // give 2 busy. With all idle the result is 0, not a wrapped number.
    v.busy = v.slots > idle ? v.slots - idle - 1 : 0;
    return v;
}

std::string FetchStatus(int port, const std::atomic<bool>& stop)
{
    if (port <= 0 || port > 65535)
        return "";
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return "";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return "";
    }
    const std::string request = "GET /server-status?auto HTTP/1.0\r\n\r\n";
    size_t sent = 0;
    std::string body;
    bool ok = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stop && std::chrono::steady_clock::now() < end) {
        // poll, not select: the descriptor may be above FD_SETSIZE when
        // other modules hold many open
        pollfd p{fd, short(sent < request.size() ? POLLOUT : POLLIN), 0};
        // Waits at most half a second, so stop and the 5 second limit are noticed without traffic.
        int s = poll(&p, 1, 500);
        if (s < 0 && errno != EINTR)
            break;
        if (s <= 0)
            continue;
        if (sent < request.size()) {
            int err = 0;
            socklen_t el = sizeof err;
            // The connect was started without waiting; its outcome is read here once the socket is
            // writable.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0)
                break;
            ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN)
                break;
            if (n > 0)
                sent += (size_t)n;
            continue;
        }
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0) {
            // Under HTTP/1.0 the server closing the connection marks the end of the page. A
            // timeout leaves ok false, and the partial text is dropped.
            ok = true;
            break;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            break;
        }
        body.append(buf, (size_t)n);
        if (body.size() >= kMaxResponse) {
            body.resize(kMaxResponse);
            ok = true;
            break;
        }
    }
    close(fd);
    return ok && !stop ? body : "";
}

}  // namespace apachemib
