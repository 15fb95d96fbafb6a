/*
 * Fetches an HTTP/1.0 response over a non-blocking socket and hands it out in chunks held in one
 * malloc'd buffer. Get starts afresh: it drops the old buffer and socket, connects, sends the
 * request and receives until the chunk size, a full buffer or the server's close. GetMore then
 * overwrites the buffer with the bytes that follow. Both block only in Wait, and Abort, called
 * from another thread, wakes that poll by shutting the connection down. m_socketLock covers every
 * change of the descriptor, so the shutdown cannot hit a number already closed.
 */
#include "http_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace HTTPSOCK_NAMESPACE {

CHttpSock::~CHttpSock()
{
    FreeData();
    Close();
}

bool CHttpSock::IsOpen() const
{
    std::lock_guard<std::mutex> lock(m_socketLock);
    return m_socket >= 0;
}

void CHttpSock::FreeData()
{
    std::free(m_buffer);
    m_buffer = nullptr;
    m_capacity = 0;
    m_length = 0;
}

void CHttpSock::Close()
{
    std::lock_guard<std::mutex> lock(m_socketLock);
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
}

void CHttpSock::Abort()
{
    std::lock_guard<std::mutex> lock(m_socketLock);
    // The flag goes up before the shutdown, so the reader it wakes finds the flag set. If no
    // socket is stored yet, the flag alone ends Get after its first wait.
    m_aborted.store(true, std::memory_order_release);
    if (m_socket >= 0)
        ::shutdown(m_socket, SHUT_RDWR);
}

bool CHttpSock::Wait(bool wantWrite, int ms, bool* readable, bool* writable)
{
    *readable = *writable = false;
    pollfd p{};
    p.fd = m_socket;
    p.events = POLLIN | (wantWrite ? POLLOUT : 0);
    // A negative ms takes m_waitTime in seconds, so 2 gives 2000 ms. Without a positive wait time
    // the limit is 0 and poll returns at once rather than blocking for good.
    const int limit = ms >= 0 ? ms : (m_waitTime > 0 ? m_waitTime * 1000 : 0);
    int rc;
    do {
        rc = ::poll(&p, 1, limit);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0)
        return false;
    *readable = (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    *writable = (p.revents & (POLLOUT | POLLERR)) != 0;
    return true;
}

bool CHttpSock::Get(long address, unsigned short port, const char* path, int waitSeconds, int chunkBytes,
                    int bufferBytes)
{
    m_waitTime = waitSeconds;
    m_chunkSize = chunkBytes;
    FreeData();
    m_bodyOffset = 0;
    if (bufferBytes <= 0)
        return false;
    m_buffer = static_cast<char*>(std::malloc(static_cast<size_t>(bufferBytes)));
    if (!m_buffer)
        return false;
    m_capacity = bufferBytes;

    // The request grows with the path: a cut request would lose its final
    // blank line and leave the server waiting.
    std::string request = "GET ";
    request += path ? path : "";
    request += " HTTP/1.0\r\n\r\n";

    Close();
    // An abort that came before this call is for it too: the caller is
    // being stopped or given new settings.
    if (Aborted())
        return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Non-blocking, so connect returns at once with EINPROGRESS and the waiting happens in poll,
    // where the time limit and Abort apply.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, (flags < 0 ? 0 : flags) | O_NONBLOCK);
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        m_socket = fd;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(static_cast<uint32_t>(address));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)
        return false;

    size_t sent = 0;
    bool sending = true;
    for (;;) {
        bool readable = false, writable = false;
        const bool ready = Wait(sending, -1, &readable, &writable);
        if (Aborted()) {
            Close();
            return false;
        }
        if (!ready) {
            Close();
            return false;
        }
        if (sending) {
            if (!writable)
                return false;
            // a refused or failed connection: the send would swallow the error
            int soerr = 0;
            socklen_t len = sizeof soerr;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
                Close();
                return false;
            }
            // send may take only part of the request; sent keeps the count and the loop polls
            // again for the rest. MSG_NOSIGNAL keeps a connection closed by the server from
            // raising SIGPIPE.
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<size_t>(n);
            // A failed send shows again as a failed receive.
            if (n < 0 || sent >= request.size())
                sending = false;
            if (sending || !readable)
                continue;
        }
        if (!readable)
            continue;
        const ssize_t n = ::recv(fd, m_buffer + m_length, static_cast<size_t>(m_capacity - m_length), 0);
        if (n == 0) {
            Close();
            break;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            Close();
            return false;
        }
        m_length += static_cast<int>(n);
        if (Aborted()) {
            Close();
            return false;
        }
        // With a chunk size of 1024 and a buffer of 2048, 700 bytes keep the loop going and the
        // next receive may add up to 1348. Leaving at full capacity also avoids a zero-length
        // recv, whose 0 would look like a close.
        if (m_length >= m_chunkSize || m_length >= m_capacity)
            break;
    }
    m_bodyOffset = 0;
    // An offset of 0 means the blank line is not in this chunk, and CHttpBody goes on looking for
    // it. "HTTP/1.0 200 OK" with its blank line matches at 15 and gives 19.
    for (int i = 0; i + 4 <= m_length; ++i) {
        if (std::memcmp(m_buffer + i, "\r\n\r\n", 4) == 0) {
            m_bodyOffset = i + 4;
            break;
        }
    }
    return true;
}

bool CHttpSock::GetMore()
{
    m_bodyOffset = 0;
    m_length = 0;
    using clock = std::chrono::steady_clock;
    // One deadline spans all receives of this call, so a slow sender cannot stretch it; in Get
    // each wait has the full time.
    const auto deadline = clock::now() + std::chrono::seconds(m_waitTime > 0 ? m_waitTime : 0);
    int fd;
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        fd = m_socket;
    }
    if (fd < 0 || !m_buffer)
        return false;
    for (;;) {
        if (Aborted()) {
            Close();
            return m_length > 0;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        bool readable = false, writable = false;
        if (left <= 0 || !Wait(false, static_cast<int>(left), &readable, &writable) || !readable) {
            Close();
            return m_length > 0;
        }
        const ssize_t n = ::recv(fd, m_buffer + m_length, static_cast<size_t>(m_capacity - m_length), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        // Bytes gathered before the close still count as a chunk; the next call finds no socket
        // and returns false.
        if (n <= 0) {
            Close();
            return m_length > 0;
        }
        m_length += static_cast<int>(n);
        if (m_length >= m_chunkSize || m_length >= m_capacity)
            return true;
    }
}

}  // namespace HTTPSOCK_NAMESPACE
