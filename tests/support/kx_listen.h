// TCP listeners on loopback for tests that connect to or probe them.
#ifndef KX_TESTS_LISTEN_H
#define KX_TESTS_LISTEN_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kxtest {

// A TCP listener on 127.0.0.1, on *port or a free one when it is 0; the
// port it got goes back in *port. -1 when it cannot be had.
inline int ListenLoopback(uint16_t* port, int backlog = 16)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(*port);
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    socklen_t l = sizeof a;
    getsockname(fd, (sockaddr*)&a, &l);
    *port = ntohs(a.sin_port);
    return fd;
}

// A TCP port on 127.0.0.1 that refuses connections for as long as the
// descriptor returned stays open: bound, never listening, so no other
// program can start listening on it meanwhile. -1 when none can be had.
inline int ClosedLoopbackPort(uint16_t* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (fd < 0 || bind(fd, (sockaddr*)&a, sizeof a) != 0 || getsockname(fd, (sockaddr*)&a, &l) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A listener whose queue is full drops further SYNs: a connect to it hangs
// until the listener accepts again.
struct HangingListener {
    HangingListener()
    {
        fd = ListenLoopback(&port, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        f1 = socket(AF_INET, SOCK_STREAM, 0);
        full = fd >= 0 && connect(f1, (sockaddr*)&a, sizeof a) == 0;
        f2 = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(f2, (sockaddr*)&a, sizeof a);
    }
    ~HangingListener()
    {
        close(f1);
        close(f2);
        close(fd);
    }
    HangingListener(const HangingListener&) = delete;
    HangingListener& operator=(const HangingListener&) = delete;
    uint16_t port = 0;
    int fd = -1, f1 = -1, f2 = -1;
    bool full = false;
};

// Connects in SYN_SENT from any process of this network namespace to
// 127.0.0.1:port (a connect the listener's full queue leaves hanging).
// The kernel lists sockets bucket by bucket while they come and go, so one
// listing can hold a socket closed and another opened during it: the
// smaller of two listings in a row. -1 when /proc/net/tcp cannot be read.
inline int SynSentTo(uint16_t port)
{
    char want[16];
    snprintf(want, sizeof want, "0100007F:%04X", port);
    auto list = [&] {
        FILE* f = fopen("/proc/net/tcp", "r");
        if (!f)
            return -1;
        char line[512];
        int n = 0;
        while (fgets(line, sizeof line, f)) {
            char remote[64], state[8];
            if (sscanf(line, "%*s %*s %63s %7s", remote, state) == 2 && strcmp(remote, want) == 0 &&
                strcmp(state, "02") == 0)
                ++n;
        }
        fclose(f);
        return n;
    };
    const int first = list();
    const int second = list();
    return first < second ? first : second;
}

} // namespace kxtest

#endif
