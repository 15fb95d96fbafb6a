// The console's network side. An operator's client knocks with an 11-byte
// datagram on the SNMP port; the agent connects back by TCP to the knock's
// source address and the port it names, runs the libqen handshake and then
// runs the lines it receives, answering with output and in-band markers.
//
// The knock is unauthenticated and can be forged, so the agent only answers
// knocks from the sources of "ConsoleKnockSources" (loopback unless
// configured), never connects anywhere but back to the knocking address,
// rate-limits knocks, keeps one session at a time and drops a connection
// that has not authenticated within "ConsoleHandshakeTimeout" seconds.
//
// Scripts run one command per client, back to back: a session the agent
// ends is released before the client can see its end, and a knock finding
// a session whose client has already gone releases it, so the next client
// is never told the console is in use by one that has left.
#include "console/console.h"
#include "agent/config_store.h"
#include "agent/engine.h"

#include <qen/qen.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace corvel {
namespace {

constexpr char kKnockMarker[8] = {'V', 'e', 'l', 'o', 'C', 'o', 'n', 's'};
constexpr size_t kKnockLength = 11;
constexpr int kMaxRefusing = 2;
constexpr int kDefaultHandshakeSeconds = 5;
constexpr int kClosingMs = 2000;
constexpr int kLineBuffer = 64 * 1024;

uint64_t NowMs()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

std::string AddrText(const sockaddr_in& a)
{
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

bool IsLoopback(const sockaddr_in& a)
{
    return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
}

enum class Phase { Connecting, Handshake, Open, Closing };

struct Conn;
void CloseConn(Conn* c);
void Step(Conn* c, short revents);

struct Conn : public ConsoleOutput {
    uint64_t id = 0;
    int fd = -1;
    sockaddr_in peer{};
    Phase phase = Phase::Connecting;
    QEN_T qen{};
    bool qenReady = false;
    bool refusing = false;    // only tells the client the console is in use
    bool broken = false;      // a write failed; close at the next step
    uint64_t deadline = 0;    // ms; 0 none
    InputFn input;            // a command waits for this session's next line

    void Write(const char* data, size_t len) override;
};

struct Console {
    bool started = false;
    KnockPolicy policy;
    KnockRateLimiter limiter;
    std::vector<std::string> verifiers;
    QEN_TEMPPW_T* tempRecord = nullptr;
    int handshakeMs = kDefaultHandshakeSeconds * 1000;
    int idleMs = 0;
    std::unique_ptr<Conn> session;
    std::vector<std::unique_ptr<Conn>> refusing;
    std::vector<std::unique_ptr<Conn>> closing;   // ended sessions, no longer in use
    uint64_t nextId = 1;
    uint32_t timer = 0;
    uint64_t lastRefusalLog = 0;
    bool endAfterCommand = false;
};

Console& C()
{
    static Console* c = new Console();
    return *c;
}

Conn* FindConn(uint64_t id)
{
    Console& c = C();
    if (c.session && c.session->id == id)
        return c.session.get();
    for (auto* list : {&c.refusing, &c.closing})
        for (auto& r : *list)
            if (r->id == id)
                return r.get();
    return nullptr;
}

// The client closed its end and left nothing unread: it has gone, though
// the loop has not yet seen its connection end.
bool PeerGone(int fd)
{
    char b;
    ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
}

void Watch(Conn* c)
{
    short events = POLLIN;
    if (c->phase == Phase::Connecting || (c->qenReady && QenWantWrite(&c->qen)))
        events |= POLLOUT;
    uint64_t id = c->id;
    LoopAddFd(c->fd, events, [id](int, short revents) {
        if (Conn* conn = FindConn(id))
            Step(conn, revents);
    });
}

void Conn::Write(const char* data, size_t len)
{
    if (broken || phase != Phase::Open || !qenReady)
        return;
    while (len > 0) {
        int chunk = len > 8192 ? 8192 : int(len);
        if (QenSendText(&qen, data, chunk) < 0) {
            broken = true;
            return;
        }
        data += chunk;
        len -= size_t(chunk);
    }
    // output outside a command (a module printing on its own) is written
    // when the socket takes it
    if (QenWantWrite(&qen))
        Watch(this);
}

void CloseConn(Conn* c)
{
    Console& con = C();
    if (c->fd >= 0) {
        LoopRemoveFd(c->fd);
        if (c->qenReady)
            QenFree(&c->qen);
        close(c->fd);
        c->fd = -1;
    }
    c->qenReady = false;
    if (con.session.get() == c) {
        if (c->phase == Phase::Open || c->phase == Phase::Closing)
            KXLog(3, "Console session from %s closed", AddrText(c->peer).c_str());
        ConsoleSetDefaultOutput(nullptr);
        con.session.reset();
        return;
    }
    for (auto it = con.closing.begin(); it != con.closing.end(); ++it) {
        if (it->get() == c) {
            KXLog(3, "Console session from %s closed", AddrText(c->peer).c_str());
            con.closing.erase(it);
            return;
        }
    }
    for (auto it = con.refusing.begin(); it != con.refusing.end(); ++it) {
        if (it->get() == c) {
            con.refusing.erase(it);
            return;
        }
    }
}

// Polite end: the end marker, then the write side is shut once the queue
// is out; the socket closes when the peer closes or after a short wait.
void BeginClosing(Conn* c)
{
    if (c->phase == Phase::Open && c->qenReady && !c->broken) {
        QenSendMarker(&c->qen, QEN_MARK_END);
        QenShutdown(&c->qen);
        c->phase = Phase::Closing;
        c->deadline = NowMs() + kClosingMs;
        Console& con = C();
        if (con.session.get() == c) {
            // free for the next client before this one reads the end
            ConsoleSetDefaultOutput(nullptr);
            con.closing.push_back(std::move(con.session));
        }
        Watch(c);
        return;
    }
    CloseConn(c);
}

bool StartQen(Conn* c)
{
    Console& con = C();
    if (QenNewServer(&c->qen) != 0)
        return false;
    c->qenReady = true;
    QenSetSock(&c->qen, c->fd, c->fd);
    if (c->refusing) {
        QenServerRefuse(&c->qen, QEN_REFUSE_IN_USE);
        return true;
    }
    for (const std::string& v : con.verifiers)
        QenServerAddVerifier(&c->qen, v.c_str());
    QenServerSetMaxAttempts(&c->qen, QEN_DEFAULT_MAX_ATTEMPTS);
    // Beyond loopback the session is always encrypted.
    int require = 0;
    KXGetIniFlag("ConsoleRequireEncryption", &require);
    if (!IsLoopback(c->peer) || require)
        QenServerSetRequireEncryption(&c->qen, 1);
    if (con.verifiers.empty())
        QenServerRefuse(&c->qen, QEN_REFUSE_NO_PASSWORD);
    return true;
}

void AfterCommand(Conn* c)
{
    if (c->broken) {
        CloseConn(c);
        return;
    }
    InputFn fn;
    if (ConsoleTakeInputRequest(&fn)) {
        c->input = std::move(fn);
        QenSendMarker(&c->qen, QEN_MARK_INPUT);
    } else if (C().endAfterCommand) {
        C().endAfterCommand = false;
        BeginClosing(c);
        return;
    } else {
        QenSendMarker(&c->qen, QEN_MARK_PROMPT);
    }
    Watch(c);
}

void RunSessionLine(Conn* c, const std::string& line)
{
    SetLocation("console command", nullptr);
    OutputScope scope(c);
    if (c->input) {
        InputFn fn = std::move(c->input);
        c->input = nullptr;
        fn(line);
        return;
    }
    RunOptions opts;
    opts.allowInput = true;
    ConsoleRunLine(line, opts);
}

void StepOpen(Conn* c, short revents)
{
    uint64_t id = c->id;
    if (revents & POLLOUT) {
        if (QenFlush(&c->qen) < 0) {
            CloseConn(c);
            return;
        }
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        std::vector<char> buf(kLineBuffer);
        // An empty line also reads as 0; what follows it may already be
        // buffered, so look again while data waits (a partial line waits
        // too, hence the bound).
        int idle = 0;
        for (;;) {
            int n = QenRecvLine(&c->qen, buf.data(), int(buf.size()));
            if (n == 0) {
                if (++idle > 64 || !QenRecv(&c->qen, nullptr, 0))
                    break;
                continue;
            }
            idle = 0;
            if (n == -2) {
                c->Write("Error: line too long; console closed\n", 37);
                BeginClosing(c);
                return;
            }
            if (n < 0) {
                CloseConn(c);
                return;
            }
            c->deadline = C().idleMs > 0 ? NowMs() + uint64_t(C().idleMs) : 0;
            RunSessionLine(c, std::string(buf.data(), size_t(n)));
            // the command may have ended the session or the agent
            c = FindConn(id);
            if (!c)
                return;
            AfterCommand(c);
            c = FindConn(id);
            if (!c || c->phase != Phase::Open)
                return;
        }
    }
    Watch(c);
}

void Step(Conn* c, short revents)
{
    Console& con = C();
    switch (c->phase) {
    case Phase::Connecting: {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0 || (revents & POLLERR)) {
            KXLog(5, "Console call-back to %s:%u failed: %s", AddrText(c->peer).c_str(), ntohs(c->peer.sin_port),
                  strerror(err ? err : ECONNREFUSED));
            CloseConn(c);
            return;
        }
        if (!(revents & POLLOUT)) {
            Watch(c);
            return;
        }
        if (!StartQen(c)) {
            CloseConn(c);
            return;
        }
        c->phase = Phase::Handshake;
        [[fallthrough]];
    }
    case Phase::Handshake: {
        int rc = QenEndHandshake(&c->qen);
        if (rc == QEN_HS_PENDING) {
            Watch(c);
            return;
        }
        if (rc != QEN_HS_DONE || c->refusing) {
            if (!c->refusing)
                KXLog(3, "Console connection from %s not opened: %s%s%s", AddrText(c->peer).c_str(),
                      rc == QEN_HS_REFUSED ? QenRefusalText(QenGetRefusalReason(&c->qen)) : "handshake failed",
                      *QenGetLastError(&c->qen) ? ": " : "", QenGetLastError(&c->qen));
            CloseConn(c);
            return;
        }
        c->phase = Phase::Open;
        con.endAfterCommand = false;
        c->deadline = con.idleMs > 0 ? NowMs() + uint64_t(con.idleMs) : 0;
        char security[QEN_SECURITY_TEXT] = "";
        QenGetSecurity(&c->qen, security, sizeof security);
        KXLog(3, "Console session opened from %s%s%s", AddrText(c->peer).c_str(), *security ? ", " : "", security);
        ConsoleSetDefaultOutput(c);
        QenSendMarker(&c->qen, QEN_MARK_PROMPT);
        Watch(c);
        return;
    }
    case Phase::Open:
        StepOpen(c, revents);
        return;
    case Phase::Closing: {
        if (revents & POLLOUT)
            QenFlush(&c->qen);
        char sink[512];
        for (;;) {
            int n = QenRecv(&c->qen, sink, sizeof sink);
            if (n < 0) {
                CloseConn(c);
                return;
            }
            if (n == 0)
                break;
        }
        Watch(c);
        return;
    }
    }
}

// Checks deadlines: handshakes that take too long, idle sessions and
// closings the peer does not finish.
int TimerTick(uint32_t, uint32_t, void*)
{
    Console& con = C();
    uint64_t now = NowMs();
    std::vector<uint64_t> expired;
    if (con.session && con.session->deadline && now >= con.session->deadline)
        expired.push_back(con.session->id);
    for (auto* list : {&con.refusing, &con.closing})
        for (auto& r : *list)
            if (r->deadline && now >= r->deadline)
                expired.push_back(r->id);
    for (uint64_t id : expired) {
        Conn* c = FindConn(id);
        if (!c)
            continue;
        if (c->phase == Phase::Open) {
            KXLog(3, "Console session from %s idle too long; closed", AddrText(c->peer).c_str());
            c->Write("Console idle too long; closed\n", 30);
            BeginClosing(c);
        } else {
            if (c->phase != Phase::Closing && !c->refusing)
                KXLog(3, "Console connection from %s did not authenticate in time; dropped",
                      AddrText(c->peer).c_str());
            CloseConn(c);
        }
    }
    // deadlines exist only with connections: no ticks without them
    if (!con.session && con.refusing.empty() && con.closing.empty()) {
        con.timer = 0;
        return -1;
    }
    return 0;
}

void Connect(const sockaddr_in& from, uint16_t port, bool refusing)
{
    Console& con = C();
    auto c = std::make_unique<Conn>();
    c->id = con.nextId++;
    c->refusing = refusing;
    c->peer = from;
    c->peer.sin_port = htons(port);
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
        KXLog(2, "Console: no socket for the call-back: %s", strerror(errno));
        return;
    }
    int one = 1;
    setsockopt(c->fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(c->fd, reinterpret_cast<sockaddr*>(&c->peer), sizeof c->peer) != 0 && errno != EINPROGRESS) {
        KXLog(5, "Console call-back to %s:%u failed: %s", AddrText(c->peer).c_str(), port, strerror(errno));
        close(c->fd);
        return;
    }
    c->deadline = NowMs() + uint64_t(con.handshakeMs);
    Conn* raw = c.get();
    if (refusing)
        con.refusing.push_back(std::move(c));
    else
        con.session = std::move(c);
    Watch(raw);
    if (!con.timer)
        con.timer = KXTimerAddDebug(TimerTick, 50, nullptr, "console", __FILE__, __LINE__);
}

void OnKnock(const uint8_t* data, size_t len, const sockaddr_in& from)
{
    Console& con = C();
    if (!con.started)
        return;
    uint16_t port = 0;
    KnockVerdict v = KnockCheck(data, len, from, con.policy, &port);
    if (v == KnockVerdict::Accept && !con.limiter.Allow(NowMs()))
        v = KnockVerdict::RateLimited;
    if (v != KnockVerdict::Accept) {
        // at most one line a minute, so forged knocks cannot flood the log
        uint64_t now = NowMs();
        if (v != KnockVerdict::Malformed && (con.lastRefusalLog == 0 || now - con.lastRefusalLog >= 60000)) {
            con.lastRefusalLog = now;
            KXLog(3, "Console knock from %s ignored (%s)", AddrText(from).c_str(),
                  v == KnockVerdict::SourceRefused ? "source not in ConsoleKnockSources" : "too many knocks");
        }
        return;
    }
    if (con.session && con.session->phase == Phase::Open && PeerGone(con.session->fd))
        CloseConn(con.session.get());
    if (con.session) {
        const sockaddr_in& p = con.session->peer;
        // a client that knocked again before our call-back reached it
        if (p.sin_addr.s_addr == from.sin_addr.s_addr && p.sin_port == htons(port))
            return;
        if (int(con.refusing.size()) < kMaxRefusing)
            Connect(from, port, true);
        return;
    }
    Connect(from, port, false);
}

KnockPolicy PolicyFromText(const std::string& text)
{
    KnockPolicy p;
    for (const std::string& item : ConfigListItems(text)) {
        uint32_t addr = 0, mask = 0;
        if (item == "none") {
            // no source: the console takes no knocks
        } else if (ParseCidr(item, &addr, &mask)) {
            p.sources.emplace_back(addr, mask);
        } else {
            KXLog(2, "ConsoleKnockSources: \"%s\" is not an address prefix; ignored", item.c_str());
        }
    }
    return p;
}

}  // namespace

bool KnockRateLimiter::Allow(uint64_t nowMs)
{
    if (m_tokens < 0) {
        m_tokens = m_burst;
        m_last = nowMs;
    }
    if (nowMs > m_last && m_interval > 0) {
        m_tokens += double(nowMs - m_last) / m_interval;
        if (m_tokens > m_burst)
            m_tokens = m_burst;
    }
    m_last = nowMs;
    if (m_tokens < 1)
        return false;
    m_tokens -= 1;
    return true;
}

KnockPolicy KnockPolicyFromConfig()
{
    std::string text;
    for (const std::string& line : ConfigGetAll("ConsoleKnockSources"))
        text += line + ",";
    if (text.empty())
        text = "127.0.0.0/8";
    return PolicyFromText(text);
}

KnockVerdict KnockCheck(const uint8_t* data, size_t len, const sockaddr_in& from, const KnockPolicy& policy,
                        uint16_t* port)
{
    if (!data || len != kKnockLength || data[0] != 0x00 || memcmp(data + 1, kKnockMarker, 8) != 0)
        return KnockVerdict::Malformed;
    uint16_t p = uint16_t(data[9] << 8 | data[10]);
    if (p == 0 || from.sin_family != AF_INET)
        return KnockVerdict::Malformed;
    for (auto& [addr, mask] : policy.sources) {
        if ((from.sin_addr.s_addr & mask) == addr) {
            *port = p;
            return KnockVerdict::Accept;
        }
    }
    return KnockVerdict::SourceRefused;
}

void ConsoleStart(int pid)
{
    DispatchGuard g(DispatchMutex());
    Console& con = C();
    if (con.started)
        return;
    con.policy = KnockPolicyFromConfig();
    con.limiter = KnockRateLimiter();
    int seconds = kDefaultHandshakeSeconds;
    if (KXGetIniInteger("ConsoleHandshakeTimeout", &seconds) && (seconds < 1 || seconds > 60)) {
        KXLog(2, "ConsoleHandshakeTimeout %d is outside 1..60; %d is used", seconds, kDefaultHandshakeSeconds);
        seconds = kDefaultHandshakeSeconds;
    }
    con.handshakeMs = seconds * 1000;
    int idle = 0;
    if (KXGetIniInteger("ConsoleIdleTimeout", &idle) && idle > 0)
        con.idleMs = idle > 86400 ? 86400 * 1000 : idle * 1000;
    else
        con.idleMs = 0;

    con.verifiers.clear();
    const char* configured = nullptr;
    if (KXGetIniString("ConsolePassword", &configured) && configured && *configured) {
        if (QenVerifierValid(configured))
            con.verifiers.push_back(configured);
        else
            KXLog(2, "ConsolePassword is not a derived password key (pbkdf2-sha256$...); it is ignored and only "
                     "the temporary console password is accepted");
    }
    const int stale = QenTempPasswordRemoveStale();
    if (stale > 0)
        KXLog(3, "Console: removed %d temporary password record(s) of agents that have ended", stale);
    char pw[QEN_TEMP_PASSWORD_LEN + 1] = "";
    con.tempRecord = QenTempPasswordCreate(pid, pw, sizeof pw);
    if (con.tempRecord) {
        char verifier[QEN_VERIFIER_TEXT];
        // A random temporary password needs no stretching of its own; it
        // shares the configured key's salt and iterations when there is one.
        const char* like = con.verifiers.empty() ? nullptr : con.verifiers[0].c_str();
        if (QenMakeVerifier(pw, int(strlen(pw)), like, QEN_MIN_ITERATIONS, verifier, sizeof verifier) == 0)
            con.verifiers.push_back(verifier);
        QenWipe(verifier, sizeof verifier);
    } else {
        KXLog(2, "Console: the temporary console password record could not be created");
    }
    QenWipe(pw, sizeof pw);
    if (con.verifiers.empty())
        KXLog(3, "Console: no console password is defined; console connections are refused");

    SnmpSetKnockHandler(OnKnock);
    con.started = true;
}

void ConsoleStop()
{
    DispatchGuard g(DispatchMutex());
    Console& con = C();
    if (!con.started)
        return;
    con.started = false;
    SnmpSetKnockHandler(nullptr);
    if (con.session) {
        Conn* c = con.session.get();
        if (c->phase == Phase::Open && c->qenReady) {
            QenSendMarker(&c->qen, QEN_MARK_END);
            QenShutdown(&c->qen);
            // a short best-effort flush: the agent is going away
            for (int i = 0; i < 20 && QenWantWrite(&c->qen); ++i) {
                pollfd p{c->fd, POLLOUT, 0};
                if (poll(&p, 1, 10) > 0 && QenFlush(&c->qen) < 0)
                    break;
            }
        }
        CloseConn(c);
    }
    while (!con.refusing.empty())
        CloseConn(con.refusing.back().get());
    while (!con.closing.empty())
        CloseConn(con.closing.back().get());
    if (con.timer) {
        KXTimerRemove(con.timer);
        con.timer = 0;
    }
    QenTempPasswordRemove(con.tempRecord);
    con.tempRecord = nullptr;
    for (std::string& v : con.verifiers)
        QenWipe(v.data(), int(v.size()));
    con.verifiers.clear();
}

bool ConsoleSessionOpen()
{
    DispatchGuard g(DispatchMutex());
    return C().session && C().session->phase == Phase::Open;
}

void ConsoleRequestSessionEnd()
{
    DispatchGuard g(DispatchMutex());
    C().endAfterCommand = true;
}

}  // namespace corvel
