// sarn::CStreamSocket, CClientSocket and CServerSocket.
#include "sarn/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host_lookup.h"

namespace sarn {

namespace {
// Upper limit for a single recv call, not for a message.
constexpr int kRecvPiece = 256;
} // namespace

CStreamSocket::CStreamSocket(unsigned short port) : m_socket(-1), m_port(port)
{
}

// A hang-up or socket error also counts as input, so the caller goes on to recv and learns of it
// there. A time-out gives false.
bool CStreamSocket::WaitForInput(unsigned milliseconds)
{
    if (m_socket < 0)
        return false;
    // poll, not select: descriptor numbers above FD_SETSIZE work too.
    pollfd p{};
    p.fd = m_socket;
    p.events = POLLIN;
    // Poll takes a negative time-out as no limit, so values beyond the int range are capped
    // instead of wrapping.
    int timeout = milliseconds > static_cast<unsigned>(INT32_MAX) ? INT32_MAX : static_cast<int>(milliseconds);
    return poll(&p, 1, timeout) == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void CStreamSocket::Close()
{
    if (m_socket >= 0) {
        close(m_socket);
        // Makes a repeated Close harmless; the system may already have given the old number to
        // another descriptor.
        m_socket = -1;
    }
}

// Succeeds only when the full length has arrived, since a stream may deliver less per call. With
// full pieces, 600 bytes come as 256, 256 and 88. After a failure the buffer may be partly filled.
bool CStreamSocket::Recv(char* buffer, int length)
{
    if (length < 1)
        return true;
    if (m_socket < 0 || !buffer)
        return false;
    int got = 0;
    while (got < length) {
        int want = length - got < kRecvPiece ? length - got : kRecvPiece;
        ssize_t n = recv(m_socket, buffer + got, static_cast<size_t>(want), 0);
        if (n <= 0)
            return false;
        got += static_cast<int>(n);
    }
    return true;
}

// Appends to line without clearing it first. Reading one byte at a time leaves everything after
// the newline in the socket for the next call. The newline is consumed but not stored, while a
// carriage return stays in the text. End of stream also finishes the line.
bool CStreamSocket::RecvLine(CString& line)
{
    if (m_socket < 0)
        return false;
    for (;;) {
        char c;
        ssize_t n = recv(m_socket, &c, 1, 0);
        if (n == 0)
            return true;
        if (n < 0)
            return false;
        if (c == '\n')
            return true;
        line.push_back(c);
    }
}

// The kernel may accept only part of the data, so the loop resumes after the bytes already taken.
bool CStreamSocket::Send(const char* buffer, int length)
{
    if (length < 1)
        return true;
    if (m_socket < 0 || !buffer)
        return false;
    int sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL: a vanished peer is a failed send, not a SIGPIPE.
        ssize_t n = send(m_socket, buffer + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<int>(n);
    }
    return true;
}

CClientSocket::CClientSocket(unsigned short port) : CStreamSocket(port), m_target{}
{
    m_target.sin_family = AF_INET;
    m_target.sin_port = htons(port);
}

bool CClientSocket::CreateSocket()
{
    // Releases any earlier descriptor, which would leak once m_socket is overwritten.
    Close();
    m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return m_socket >= 0;
}

bool CClientSocket::CreateClient(unsigned address)
{
    if (!CreateSocket())
        return false;
    SetSockAddr(address);
    return true;
}

bool CClientSocket::CreateClient(const sockaddr_in& target)
{
    if (!CreateSocket())
        return false;
    SetSockAddr(target);
    return true;
}

bool CClientSocket::CreateClient(const CString& host)
{
    if (!CreateSocket())
        return false;
    return SetSockAddr(host);
}

// The address must already be in network byte order, as it is stored unconverted; only the port
// goes through htons.
void CClientSocket::SetSockAddr(unsigned address)
{
    m_target = sockaddr_in{};
    m_target.sin_family = AF_INET;
    m_target.sin_port = htons(m_port);
    m_target.sin_addr.s_addr = address;
}

// Takes the port from target as well, so m_port plays no part in a later Connect.
void CClientSocket::SetSockAddr(const sockaddr_in& target)
{
    m_target = target;
}

// Uses the first address found and accepts only IPv4. The target is overwritten only after the
// result has been checked, so a failed lookup leaves it unchanged.
bool CClientSocket::SetSockAddr(const CString& host)
{
    detail::HostLookup lookup;
    const hostent* h = lookup.ByName(host.c_str());
    if (!h || h->h_addrtype != AF_INET || h->h_length != 4 || !h->h_addr_list || !h->h_addr_list[0])
        return false;
    m_target = sockaddr_in{};
    m_target.sin_family = AF_INET;
    m_target.sin_port = htons(m_port);
    std::memcpy(&m_target.sin_addr, h->h_addr_list[0], 4);
    return true;
}

void CClientSocket::GetSockAddr(sockaddr_in& target) const
{
    target = m_target;
}

void CClientSocket::GetSockAddr(unsigned& address) const
{
    address = m_target.sin_addr.s_addr;
}

bool CClientSocket::Connect()
{
    if (m_socket < 0)
        return false;
    return connect(m_socket, reinterpret_cast<const sockaddr*>(&m_target), sizeof m_target) == 0;
}

CServerSocket::CServerSocket(unsigned short port) : CStreamSocket(port)
{
}

bool CServerSocket::CreateServer()
{
    Close();
    m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(m_port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(m_socket, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return false;
    // Port 0 lets the system choose. The chosen number is read back into m_port, so callers can
    // learn it and a later CreateServer asks for the same one.
    if (m_port == 0) {
        socklen_t len = sizeof a;
        if (getsockname(m_socket, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            m_port = ntohs(a.sin_port);
    }
    return true;
}

bool CServerSocket::Listen(unsigned backlog)
{
    if (m_socket < 0)
        return false;
    // A backlog above the int range would turn negative in the conversion.
    int b = backlog > static_cast<unsigned>(INT32_MAX) ? INT32_MAX : static_cast<int>(backlog);
    return listen(m_socket, b) == 0;
}

// The client's old connection is closed first, even if accepting then fails. On success its target
// becomes the peer's address, while its m_port is left alone.
bool CServerSocket::Accept(CClientSocket& client)
{
    client.Close();
    if (m_socket < 0)
        return false;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(m_socket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0)
        return false;
    client.m_socket = fd;
    client.m_target = peer;
    return true;
}

} // namespace sarn
