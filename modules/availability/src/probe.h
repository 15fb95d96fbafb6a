// Availability probes: one TCP connect or ICMP echo test on a thread of its
// own, watched together with the ICMP errors the network sends back.
#ifndef AVAILABILITY_PROBE_H
#define AVAILABILITY_PROBE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace availability {

constexpr int kReplyEcho = 0;
constexpr int kReplyUnreachable = 3;
constexpr int kReplyTimeExceeded = 11;
constexpr int kReplyConnected = 254;
constexpr int kReplyNone = 255;

// What a probe found. responseMs is -1 when nothing was accepted.
struct ProbeResult {
    int64_t responseMs = -1;
    uint32_t responder = 0;     // network order
    int type = kReplyNone;
    int code = 0;
    bool noRawSocket = false;   // an echo probe could not open its raw socket
};

// Shared between a row and its probe thread. The row clears wanted when it
// gives the probe up; the thread sets delivered when it handed its result
// over, and clears running when it is done.
struct CThreadParams {
    uint32_t dest = 0;          // network order
    uint16_t port = 0;
    int ttl = 255;
    int64_t timeoutUs = 0;
    // called on the probe thread, with no lock of the probe held
    void (*callback)(const ProbeResult& r, void* user, CThreadParams* rec) = nullptr;
    void* user = nullptr;

    std::mutex mutex;
    bool wanted = true;
    bool running = true;
};

using ParamsPtr = std::shared_ptr<CThreadParams>;

// Starts the probe thread; null when no thread could be started.
ParamsPtr StartTCPAppAvail(uint32_t dest, uint16_t port, int64_t timeoutMs,
                           void (*cb)(const ProbeResult&, void*, CThreadParams*), void* user);
ParamsPtr StartICMPAppAvail(uint32_t dest, int64_t timeoutMs, void (*cb)(const ProbeResult&, void*, CThreadParams*),
                            void* user);
// Marks the record unwanted; true when its thread was still running.
bool TerminateThread(const ParamsPtr& rec);

// Running probe threads. Threads are joined, never detached: the module
// waits for every one of them before its code may go away.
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
// Joins every probe thread that has ended (all of them when wait is set,
// waiting for the running ones).
void JoinProbeThreads(bool wait);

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
