// A small HTTP server for tests: listens on 127.0.0.1 on an ephemeral port,
// logs every request line, and answers each path from a handler that may
// return a new document per request. Replies can be sent whole, in pieces,
// slowly, never, or raw (not HTTP at all).
#ifndef KX_HTTP_SERVER_H
#define KX_HTTP_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kxtest {

struct HttpReply {
    int status = 200;
    std::string body;
    std::string contentType = "text/xml";
    std::string extraHeader;   // more header lines, each ending in "\r\n"
    bool raw = false;          // send body as the whole reply, no status line or header
    bool never = false;        // accept, read the request, never answer
    int pieceBytes = 0;        // >0: send in pieces of this many bytes
    int pieceDelayMs = 0;      // pause between pieces
};

class HttpServer {
public:
    // request number n counts the requests of that path from 1
    using Handler = std::function<HttpReply(int n, const std::string& query)>;

    // address: a loopback address in host byte order
    explicit HttpServer(uint32_t address = INADDR_LOOPBACK)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(address);
        sa.sin_port = 0;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(m_listen, 64) == 0) {
            socklen_t len = sizeof sa;
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &len);
            m_port = ntohs(sa.sin_port);
        }
        if (::pipe(m_wake) != 0)
            m_wake[0] = m_wake[1] = -1;
        m_thread = std::thread([this] { Loop(); });
    }

    ~HttpServer()
    {
        m_stop = true;
        if (m_wake[1] >= 0) {
            char c = 0;
            (void)!::write(m_wake[1], &c, 1);
        }
        m_thread.join();
        {
            std::lock_guard<std::mutex> l(m_mu);
            for (int fd : m_open)
                ::shutdown(fd, SHUT_RDWR);
        }
        m_cv.notify_all();
        for (auto& t : m_workers)
            t.join();
        ::close(m_listen);
        if (m_wake[0] >= 0) {
            ::close(m_wake[0]);
            ::close(m_wake[1]);
        }
    }

    uint16_t Port() const { return m_port; }

    // The handler of a path (without its query); unknown paths get 404.
    void Route(const std::string& path, Handler h)
    {
        std::lock_guard<std::mutex> l(m_mu);
        m_routes[path] = std::move(h);
        m_counts[path] = 0;
    }
    void Remove(const std::string& path)
    {
        std::lock_guard<std::mutex> l(m_mu);
        m_routes.erase(path);
    }
    // Every reply, whatever the path (overrides the routes while set).
    void Override(Handler h)
    {
        std::lock_guard<std::mutex> l(m_mu);
        m_override = std::move(h);
    }

    std::vector<std::string> Requests() const
    {
        std::lock_guard<std::mutex> l(m_mu);
        return m_requests;
    }
    size_t RequestCount() const
    {
        std::lock_guard<std::mutex> l(m_mu);
        return m_requests.size();
    }
    void ClearRequests()
    {
        std::lock_guard<std::mutex> l(m_mu);
        m_requests.clear();
    }
    // Waits until at least n request lines were logged.
    bool WaitRequests(size_t n, std::chrono::milliseconds limit) const
    {
        std::unique_lock<std::mutex> l(m_mu);
        return m_cv.wait_for(l, limit, [&] { return m_requests.size() >= n; });
    }
    // Connections still being answered (or held open).
    int OpenConnections() const
    {
        std::lock_guard<std::mutex> l(m_mu);
        return static_cast<int>(m_open.size());
    }

    static HttpReply Document(const std::string& body)
    {
        HttpReply r;
        r.body = body;
        return r;
    }
    static HttpReply NotFound()
    {
        HttpReply r;
        r.status = 404;
        r.contentType = "text/html";
        r.body = "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>Not Found</H1></BODY></HTML>\n";
        return r;
    }

private:
    void Loop()
    {
        for (;;) {
            pollfd p[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            int rc = ::poll(p, 2, -1);
            if (m_stop)
                return;
            if (rc <= 0 || !(p[0].revents & POLLIN))
                continue;
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard<std::mutex> l(m_mu);
            m_open.push_back(fd);
            m_workers.emplace_back([this, fd] { Serve(fd); });
        }
    }

    static bool SendAll(int fd, const char* p, size_t n)
    {
        while (n > 0) {
            ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0)
                return false;
            p += k;
            n -= size_t(k);
        }
        return true;
    }

    void Serve(int fd)
    {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            req.append(buf, size_t(n));
        }
        std::string line = req.substr(0, req.find("\r\n"));
        HttpReply reply;
        {
            std::lock_guard<std::mutex> l(m_mu);
            m_requests.push_back(line);
            std::string target;
            size_t a = line.find(' ');
            size_t b = line.rfind(' ');
            if (a != std::string::npos && b > a)
                target = line.substr(a + 1, b - a - 1);
            std::string path = target.substr(0, target.find('?'));
            std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
            if (m_override) {
                reply = m_override(static_cast<int>(++m_counts["*"]), query);
            } else {
                auto it = m_routes.find(path);
                if (it == m_routes.end())
                    reply = NotFound();
                else
                    reply = it->second(++m_counts[path], query);
            }
        }
        m_cv.notify_all();
        if (reply.never) {
            std::unique_lock<std::mutex> l(m_mu);
            m_cv.wait(l, [&] { return m_stop.load(); });
        } else {
            std::string out;
            if (reply.raw) {
                out = reply.body;
            } else {
                out = "HTTP/1.0 " + std::to_string(reply.status) + (reply.status == 200 ? " OK" : " Not Found") +
                      "\r\nContent-Type: " + reply.contentType + "\r\n" + reply.extraHeader + "\r\n" + reply.body;
            }
            if (reply.pieceBytes <= 0) {
                SendAll(fd, out.data(), out.size());
            } else {
                for (size_t i = 0; i < out.size() && !m_stop; i += size_t(reply.pieceBytes)) {
                    if (!SendAll(fd, out.data() + i, std::min(out.size() - i, size_t(reply.pieceBytes))))
                        break;
                    if (reply.pieceDelayMs > 0) {
                        std::unique_lock<std::mutex> l(m_mu);
                        m_cv.wait_for(l, std::chrono::milliseconds(reply.pieceDelayMs), [&] { return m_stop.load(); });
                    }
                }
            }
        }
        std::lock_guard<std::mutex> l(m_mu);
        ::close(fd);
        for (size_t i = 0; i < m_open.size(); ++i)
            if (m_open[i] == fd) {
                m_open.erase(m_open.begin() + long(i));
                break;
            }
    }

    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mu;
    mutable std::condition_variable m_cv;
    std::map<std::string, Handler> m_routes;
    std::map<std::string, int> m_counts;
    Handler m_override;
    std::vector<std::string> m_requests;
    std::vector<int> m_open;
    std::vector<std::thread> m_workers;
};

}  // namespace kxtest

#endif
