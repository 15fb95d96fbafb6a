// Availability probes: TCP connect and ICMP echo tests run by a fixed pool of
// worker threads fed from one queue, each test watched together with the
// ICMP errors the network sends back.
#ifndef AVAILABILITY_PROBE_H
#define AVAILABILITY_PROBE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace availability {

constexpr int kReplyEcho = 0;
constexpr int kReplyUnreachable = 3;
constexpr int kReplyTimeExceeded = 11;
constexpr int kReplyConnected = 254;
constexpr int kReplyNone = 255;

// How many probes run at once (init.cfg AvailabilityMaxProbes). Each
// worker holds a descriptor, and its running probe two more.
constexpr int kDefaultMaxProbes = 64;
constexpr int kMaxMaxProbes = 1024;

// What a probe found. responseMs is -1 when nothing was accepted.
struct ProbeResult {
    int64_t responseMs = -1;
    uint32_t responder = 0;     // network order
    int type = kReplyNone;
    int code = 0;
    bool noRawSocket = false;   // an echo probe could not open its raw socket
};

struct CThreadParams;
using ParamsPtr = std::shared_ptr<CThreadParams>;
using ProbeCallback = void (*)(const ProbeResult& r, void* user, CThreadParams* rec);
using StartedCallback = void (*)(void* user, CThreadParams* rec);

// Shared between a row and the worker that runs its probe. The row clears
// wanted when it gives the probe up; the worker clears running when the
// probe is over.
struct CThreadParams {
    uint32_t dest = 0;          // network order
    uint16_t port = 0;
    bool echo = false;          // ICMP echo, else TCP connect
    int ttl = 255;
    int64_t timeoutUs = 0;
    // called on the worker, with no lock of the probe or the pool held:
    // started when the probe leaves the queue, callback with its result
    ProbeCallback callback = nullptr;
    StartedCallback started = nullptr;
    void* user = nullptr;

    std::mutex mutex;
    bool wanted = true;
    bool running = true;

    // the pool's, under its lock: waiting in the queue, and where; the
    // running worker's wake-up descriptor
    bool queued = false;
    std::list<ParamsPtr>::iterator slot;
    int wakeFd = -1;
};

// Starts the pool with that many workers (1..kMaxMaxProbes); false when not
// one thread could be started. Done once, before any probe is asked for.
bool StartProbePool(int workers);
// Ends every running probe at once, forgets the queued ones (they deliver
// nothing) and joins the workers.
void StopProbePool();
// Workers of the running pool.
int ProbeWorkers();

// Queues a probe; null when the pool is not running.
ParamsPtr StartTCPAppAvail(uint32_t dest, uint16_t port, int64_t timeoutMs, ProbeCallback cb, void* user,
                           StartedCallback started = nullptr);
ParamsPtr StartICMPAppAvail(uint32_t dest, int64_t timeoutMs, ProbeCallback cb, void* user,
                            StartedCallback started = nullptr);
// True while the probe waits in the queue for a worker.
bool Waiting(const ParamsPtr& rec);
// Marks the record unwanted (a queued probe leaves the queue and never
// runs, a running one ends at once and frees its worker); true when its
// probe had started and was still running.
bool TerminateThread(const ParamsPtr& rec);
// Waits until no probe is queued or running.
void WaitForProbes();

// Probes running at this moment.
class CAtomicCounterAV {
public:
    void inc();
    void dec();
    uint32_t GetVal();
    // waits until the value is v
    void WaitForVal(uint32_t v);

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    uint32_t m_value = 0;
};

CAtomicCounterAV& ThreadCounter();

// ---- packet parsing (outside input: every offset is checked) ----

// An ICMP message read from a raw socket (IP header included).
struct IcmpMessage {
    uint32_t source = 0;        // network order
    int type = -1;
    int code = 0;
    uint16_t echoId = 0;        // echo replies
    uint16_t echoSeq = 0;
    // errors (type 3 and 11): the quoted packet, when whole enough
    bool quoted = false;
    int quotedProto = 0;
    uint32_t quotedDest = 0;    // network order
    uint16_t quotedWord0 = 0;   // TCP/UDP source port, or ICMP type/code
    uint16_t quotedWord2 = 0;   // TCP/UDP destination port, or ICMP identifier
    uint16_t quotedWord3 = 0;   // ICMP sequence
};

// False when the buffer is not a whole IPv4 packet carrying ICMP.
bool ParseIcmp(const unsigned char* buf, size_t len, IcmpMessage* out);
// RFC 1071 Internet checksum
uint16_t Checksum(const void* data, size_t len);
// The next echo identifier of this process.
uint16_t NextEchoId();

}  // namespace availability

#endif
