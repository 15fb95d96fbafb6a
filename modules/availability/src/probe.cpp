// The probe pool: a fixed number of workers take probes from one queue, so
// the core thread only queues and gives up records. Each probe is a TCP
// connect or an ICMP echo that also watches the raw ICMP socket for errors
// quoting it. Waits use poll, which takes any descriptor number.
#include "probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace availability {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kSliceUs = 500000;               // a given-up probe notices within this
constexpr int64_t kConnectLimitUs = 20 * 1000000;  // longest connect wait, whatever the row's time-out
constexpr size_t kPacketLen = 60;

// The pool. Records wait in the queue in the order they came; a record
// given up while it waits leaves it, so the queue holds at most one record
// per row.
struct Pool {
    std::mutex mutex;
    std::condition_variable work;   // a record queued, or stopping
    std::condition_variable idle;   // the queue emptied or a probe ended
    std::list<ParamsPtr> queue;
    std::vector<std::thread> workers;
    std::vector<int> wakeFds;       // one per worker: its probe was given up
    int stopFd = -1;                // readable once the pool stops: cuts every wait short
    bool running = false;
    bool stopping = false;
};

Pool& ThePool()
{
    static Pool pool;
    return pool;
}

int64_t UsSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

bool Wanted(CThreadParams& rec)
{
    std::lock_guard<std::mutex> g(rec.mutex);
    return rec.wanted;
}

// Makes an eventfd readable. A write fails only at the counter's limit,
// when it is readable anyway.
void Poke(int fd)
{
    const uint64_t one = 1;
    if (write(fd, &one, sizeof one) != (ssize_t)sizeof one) {
        // readable already
    }
}

uint16_t Get16(const unsigned char* p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

// One probe. The derived kinds create the probe socket, send and judge packets.
class CTrace {
public:
    CTrace(CThreadParams& rec, int stopFd, int wakeFd) : m_rec(rec), m_stopFd(stopFd), m_wakeFd(wakeFd)
    {
        m_icmp = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        std::memset(&m_dest, 0, sizeof m_dest);
        m_dest.sin_family = AF_INET;
        m_dest.sin_addr.s_addr = rec.dest;
        m_dest.sin_port = htons(rec.port);
    }
    virtual ~CTrace()
    {
        if (m_icmp >= 0)
            close(m_icmp);
    }
    CTrace(const CTrace&) = delete;
    CTrace& operator=(const CTrace&) = delete;

    ProbeResult Ping()
    {
        ProbeResult r;
        if (CreateSocket() && SetTTL() && SendPacket() && WaitForPacket(m_rec.timeoutUs)) {
            r.responseMs = std::chrono::duration_cast<std::chrono::milliseconds>(m_reply - m_sent).count();
            r.responder = m_responder;
        }
        r.type = m_type;
        r.code = m_code;
        r.noRawSocket = m_icmp < 0;
        CloseSocket();
        return r;
    }

protected:
    virtual bool CreateSocket() = 0;
    virtual bool SendPacket() = 0;
    virtual bool WaitForPacket(int64_t us) = 0;
    virtual void CloseSocket() = 0;
    // the quoted packet of an ICMP error names this probe
    virtual bool VerifyPktID(const IcmpMessage& m) const = 0;
    // an ICMP packet that answers the probe itself (echo reply)
    virtual bool ValidatePacket(const IcmpMessage&) const { return false; }

    bool SetTTL()
    {
        int ttl = m_rec.ttl;
        return setsockopt(m_sock, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0;
    }

    // The ICMP error rule: an unreachable or time-exceeded error quoting the
    // probe, or an answer ValidatePacket accepts. Reads one packet.
    bool ReadIcmp()
    {
        unsigned char buf[1515];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(m_icmp, buf, sizeof buf - 1, 0, (sockaddr*)&from, &fl);
        IcmpMessage m;
        if (n <= 0 || !ParseIcmp(buf, (size_t)n, &m))
            return false;
        bool accept = false;
        if ((m.type == kReplyTimeExceeded || m.type == kReplyUnreachable) && m.quoted && VerifyPktID(m))
            accept = true;
        else if (m.type == kReplyEcho && ValidatePacket(m))
            accept = true;
        if (accept) {
            m_type = m.type;
            m_code = m.code;
            m_responder = m.source;
            m_reply = Clock::now();
        }
        return accept;
    }

    // Waits up to us for the n descriptors (unused ones are -1; fds has
    // room for two more). A given-up probe ends when its worker is woken,
    // or at the latest within one slice; a stopping pool ends every probe
    // at once. The ready count, 0 when the time is up, -1 when the probe is
    // given up, stopped or the wait failed.
    int Wait(pollfd* fds, int n, int64_t us)
    {
        fds[n] = {m_stopFd, POLLIN, 0};
        fds[n + 1] = {m_wakeFd, POLLIN, 0};
        const auto start = Clock::now();
        for (;;) {
            int64_t left = us - UsSince(start);
            if (left <= 0)
                return 0;
            if (!Wanted(m_rec))
                return -1;
            left = std::min(left, kSliceUs);
            for (int i = 0; i < n + 2; ++i)
                fds[i].revents = 0;
            int r = poll(fds, (nfds_t)n + 2, (int)((left + 999) / 1000));
            if (r < 0 && errno != EINTR)
                return -1;
            if (r <= 0)
                continue;
            if (fds[n].revents)
                return -1;
            if (fds[n + 1].revents) {
                // a wake-up meant for this probe or, late, for the last
                // one: the wanted flag says which
                uint64_t v;
                if (read(m_wakeFd, &v, sizeof v) < 0) {
                    // empty already: nothing to drain
                }
                if (--r == 0)
                    continue;
            }
            return r;
        }
    }

    CThreadParams& m_rec;
    int m_stopFd;
    int m_wakeFd;
    int m_sock = -1;
    int m_icmp = -1;
    sockaddr_in m_dest;
    Clock::time_point m_sent;
    Clock::time_point m_reply;
    uint32_t m_responder = 0;
    int m_type = kReplyNone;
    int m_code = 0;
};

class CICMPTrace : public CTrace {
public:
    using CTrace::CTrace;

protected:
    bool CreateSocket() override
    {
        m_sock = m_icmp;
        return m_sock >= 0;
    }
    void CloseSocket() override { m_sock = -1; }

    bool SendPacket() override
    {
        unsigned char pkt[kPacketLen] = {};
        m_id = NextEchoId();
        m_seq = 0;
        pkt[0] = 8;
        pkt[4] = (unsigned char)(m_id >> 8);
        pkt[5] = (unsigned char)m_id;
        pkt[6] = (unsigned char)(m_seq >> 8);
        pkt[7] = (unsigned char)m_seq;
        uint16_t sum = Checksum(pkt, sizeof pkt);
        std::memcpy(pkt + 2, &sum, 2);
        m_sent = Clock::now();
        return sendto(m_sock, pkt, sizeof pkt, 0, (const sockaddr*)&m_dest, sizeof m_dest) == (ssize_t)sizeof pkt;
    }

    bool WaitForPacket(int64_t us) override
    {
        const auto start = Clock::now();
        for (;;) {
            pollfd fds[3] = {{m_icmp, POLLIN, 0}, {}, {}};
            int r = Wait(fds, 1, us - UsSince(start));
            if (r <= 0)
                return false;
            if ((fds[0].revents & POLLIN) && ReadIcmp())
                return true;
            if (fds[0].revents & (POLLERR | POLLNVAL))
                return false;
        }
    }

    bool ValidatePacket(const IcmpMessage& m) const override { return m.echoId == m_id && m.echoSeq == m_seq; }
    bool VerifyPktID(const IcmpMessage& m) const override
    {
        return m.quotedProto == IPPROTO_ICMP && (m.quotedWord0 >> 8) == 8 && m.quotedWord2 == m_id &&
               m.quotedWord3 == m_seq;
    }

private:
    uint16_t m_id = 0;
    uint16_t m_seq = 0;
};

class CTCPTrace : public CTrace {
public:
    using CTrace::CTrace;

protected:
    bool CreateSocket() override
    {
        m_sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return m_sock >= 0;
    }
    void CloseSocket() override
    {
        if (m_sock >= 0)
            close(m_sock);
        m_sock = -1;
    }

    // Starts a non-blocking connect; the local port it took names the probe
    // in the ICMP errors that quote it.
    bool SendPacket() override
    {
        int flags = fcntl(m_sock, F_GETFL, 0);
        if (flags < 0 || fcntl(m_sock, F_SETFL, flags | O_NONBLOCK) < 0)
            return false;
        m_sent = Clock::now();
        if (connect(m_sock, (const sockaddr*)&m_dest, sizeof m_dest) == 0) {
            m_connected = true;
        } else if (errno != EINPROGRESS) {
            return false;
        }
        sockaddr_in local{};
        socklen_t ll = sizeof local;
        if (getsockname(m_sock, (sockaddr*)&local, &ll) != 0)
            return false;
        m_localPort = ntohs(local.sin_port);
        return true;
    }

    // The connect has a limit of its own: the row's time-out does not cut a
    // slow connect short, the row gives the probe up at its next sample.
    bool WaitForPacket(int64_t) override
    {
        if (m_connected)
            return Connected();
        const auto start = Clock::now();
        for (;;) {
            pollfd fds[4] = {{m_sock, POLLOUT, 0}, {m_icmp, POLLIN, 0}, {}, {}};
            int r = Wait(fds, 2, kConnectLimitUs - UsSince(start));
            if (r <= 0)
                return false;
            if ((fds[1].revents & POLLIN) && ReadIcmp())
                return true;
            if (fds[0].revents) {
                // writable, or an error or hang-up: the pending error says which
                int err = 0;
                socklen_t el = sizeof err;
                if (getsockopt(m_sock, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0)
                    return false;
                if (!(fds[0].revents & POLLOUT))
                    return false;
                return Connected();
            }
        }
    }

    bool Connected()
    {
        m_reply = Clock::now();
        m_type = kReplyConnected;
        m_code = 0;
        m_responder = m_dest.sin_addr.s_addr;
        return true;
    }

    bool VerifyPktID(const IcmpMessage& m) const override
    {
        return m.quotedProto == IPPROTO_TCP && m.quotedWord0 == m_localPort && m.quotedDest == m_rec.dest &&
               m.quotedWord2 == m_rec.port;
    }

private:
    bool m_connected = false;
    uint16_t m_localPort = 0;
};

// One probe on a worker: the start notice, the probe, the result while
// the row still wants it.
void RunProbe(const ParamsPtr& rec, int stopFd, int wakeFd)
{
    if (rec->started && Wanted(*rec))
        rec->started(rec->user, rec.get());
    ProbeResult r;
    if (rec->echo) {
        CICMPTrace t(*rec, stopFd, wakeFd);
        r = t.Ping();
    } else {
        CTCPTrace t(*rec, stopFd, wakeFd);
        r = t.Ping();
    }
    // Only the hand-over happens under the record's lock: the row's own
    // work (statistics, events) runs outside it, so a handler that gives
    // this probe up cannot deadlock on it. A probe the stopping pool cut
    // short has no result.
    bool deliver;
    {
        std::lock_guard<std::mutex> g(rec->mutex);
        deliver = rec->wanted;
    }
    {
        Pool& p = ThePool();
        std::lock_guard<std::mutex> g(p.mutex);
        deliver = deliver && !p.stopping;
    }
    if (deliver && rec->callback)
        rec->callback(r, rec->user, rec.get());
    std::lock_guard<std::mutex> g(rec->mutex);
    rec->running = false;
}

void WorkerLoop(int wakeFd)
{
    Pool& p = ThePool();
    for (;;) {
        ParamsPtr rec;
        int stopFd;
        {
            std::unique_lock<std::mutex> g(p.mutex);
            p.work.wait(g, [&] { return p.stopping || !p.queue.empty(); });
            if (p.stopping)
                return;
            rec = std::move(p.queue.front());
            p.queue.pop_front();
            rec->queued = false;
            rec->wakeFd = wakeFd;
            stopFd = p.stopFd;
            ThreadCounter().inc();
        }
        RunProbe(rec, stopFd, wakeFd);
        {
            std::lock_guard<std::mutex> g(p.mutex);
            rec->wakeFd = -1;
            rec.reset();
            ThreadCounter().dec();
            p.idle.notify_all();
        }
    }
}

ParamsPtr Queue(uint32_t dest, uint16_t port, bool echo, int64_t timeoutMs, ProbeCallback cb, void* user,
                StartedCallback started)
{
    auto rec = std::make_shared<CThreadParams>();
    rec->dest = dest;
    rec->port = port;
    rec->echo = echo;
    rec->timeoutUs = std::max<int64_t>(timeoutMs, 0) * 1000;
    rec->callback = cb;
    rec->started = started;
    rec->user = user;
    Pool& p = ThePool();
    std::lock_guard<std::mutex> g(p.mutex);
    if (!p.running || p.stopping)
        return nullptr;
    rec->slot = p.queue.insert(p.queue.end(), rec);
    rec->queued = true;
    p.work.notify_one();
    return rec;
}

}  // namespace

bool StartProbePool(int workers)
{
    Pool& p = ThePool();
    std::lock_guard<std::mutex> g(p.mutex);
    if (p.running)
        return true;
    workers = std::max(1, std::min(workers, kMaxMaxProbes));
    p.stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (p.stopFd < 0)
        return false;
    p.stopping = false;
    for (int i = 0; i < workers; ++i) {
        int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0)
            break;
        try {
            p.workers.emplace_back(WorkerLoop, wake);
        } catch (...) {
            close(wake);
            break;
        }
        p.wakeFds.push_back(wake);
    }
    p.running = !p.workers.empty();
    if (!p.running) {
        close(p.stopFd);
        p.stopFd = -1;
    }
    return p.running;
}

void StopProbePool()
{
    Pool& p = ThePool();
    std::vector<std::thread> workers;
    std::list<ParamsPtr> queued;
    {
        std::lock_guard<std::mutex> g(p.mutex);
        if (!p.running)
            return;
        p.stopping = true;
        Poke(p.stopFd);
        workers.swap(p.workers);
        queued.swap(p.queue);
        for (const ParamsPtr& rec : queued) {
            rec->queued = false;
            std::lock_guard<std::mutex> rg(rec->mutex);
            rec->running = false;
        }
        p.work.notify_all();
    }
    for (std::thread& t : workers)
        t.join();
    std::lock_guard<std::mutex> g(p.mutex);
    for (int fd : p.wakeFds)
        close(fd);
    p.wakeFds.clear();
    close(p.stopFd);
    p.stopFd = -1;
    p.running = false;
    p.stopping = false;
    p.idle.notify_all();
}

int ProbeWorkers()
{
    Pool& p = ThePool();
    std::lock_guard<std::mutex> g(p.mutex);
    return (int)p.workers.size();
}

ParamsPtr StartTCPAppAvail(uint32_t dest, uint16_t port, int64_t timeoutMs, ProbeCallback cb, void* user,
                           StartedCallback started)
{
    return Queue(dest, port, false, timeoutMs, cb, user, started);
}

ParamsPtr StartICMPAppAvail(uint32_t dest, int64_t timeoutMs, ProbeCallback cb, void* user, StartedCallback started)
{
    return Queue(dest, 0, true, timeoutMs, cb, user, started);
}

bool Waiting(const ParamsPtr& rec)
{
    if (!rec)
        return false;
    Pool& p = ThePool();
    std::lock_guard<std::mutex> g(p.mutex);
    return rec->queued;
}

bool TerminateThread(const ParamsPtr& rec)
{
    if (!rec)
        return false;
    Pool& p = ThePool();
    std::lock_guard<std::mutex> g(p.mutex);
    std::lock_guard<std::mutex> rg(rec->mutex);
    rec->wanted = false;
    if (rec->queued) {
        p.queue.erase(rec->slot);
        rec->queued = false;
        rec->running = false;
        p.idle.notify_all();
        return false;
    }
    if (rec->running && rec->wakeFd >= 0)
        Poke(rec->wakeFd);
    return rec->running;
}

void WaitForProbes()
{
    Pool& p = ThePool();
    std::unique_lock<std::mutex> g(p.mutex);
    p.idle.wait(g, [&] { return p.queue.empty() && ThreadCounter().GetVal() == 0; });
}

void CAtomicCounterAV::inc()
{
    std::lock_guard<std::mutex> g(m_mutex);
    ++m_value;
}

void CAtomicCounterAV::dec()
{
    std::lock_guard<std::mutex> g(m_mutex);
    --m_value;
    m_cond.notify_all();
}

uint32_t CAtomicCounterAV::GetVal()
{
    std::lock_guard<std::mutex> g(m_mutex);
    return m_value;
}

void CAtomicCounterAV::WaitForVal(uint32_t v)
{
    std::unique_lock<std::mutex> g(m_mutex);
    m_cond.wait(g, [&] { return m_value == v; });
}

CAtomicCounterAV& ThreadCounter()
{
    static CAtomicCounterAV counter;
    return counter;
}

bool ParseIcmp(const unsigned char* buf, size_t len, IcmpMessage* out)
{
    if (!buf || len < 20 || (buf[0] >> 4) != 4)
        return false;
    const size_t ihl = (size_t)(buf[0] & 0x0f) * 4;
    if (ihl < 20 || len < ihl + 8 || buf[9] != IPPROTO_ICMP)
        return false;
    *out = IcmpMessage{};
    std::memcpy(&out->source, buf + 12, 4);
    const unsigned char* icmp = buf + ihl;
    out->type = icmp[0];
    out->code = icmp[1];
    out->echoId = Get16(icmp + 4);
    out->echoSeq = Get16(icmp + 6);
    if (out->type == kReplyUnreachable || out->type == kReplyTimeExceeded) {
        // the quoted header and the first 8 octets after it
        const unsigned char* inner = icmp + 8;
        const size_t rest = len - ihl - 8;
        if (rest >= 20 && (inner[0] >> 4) == 4) {
            const size_t iihl = (size_t)(inner[0] & 0x0f) * 4;
            if (iihl >= 20 && rest >= iihl + 8) {
                out->quoted = true;
                out->quotedProto = inner[9];
                std::memcpy(&out->quotedDest, inner + 16, 4);
                out->quotedWord0 = Get16(inner + iihl);
                out->quotedWord2 = Get16(inner + iihl + 2);
                out->quotedWord3 = Get16(inner + iihl + 6);
                if (out->quotedProto == IPPROTO_ICMP)
                    out->quotedWord2 = Get16(inner + iihl + 4);
            }
        }
    }
    return true;
}

uint16_t Checksum(const void* data, size_t len)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint32_t sum = 0;
    for (; len > 1; p += 2, len -= 2) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        sum += w;
    }
    if (len)
        sum += *p;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

uint16_t NextEchoId()
{
    // a per-process counter started from the process id, so that probes of
    // this process never share an identifier with each other
    static std::atomic<uint32_t> next{(uint32_t)getpid() * 2654435761u};
    return (uint16_t)next.fetch_add(1);
}

}  // namespace availability
