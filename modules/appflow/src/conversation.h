// One TCP conversation as the application flow monitor follows it, the
// segment parser that feeds it, and the row's summary counters it reports
// its outcomes to. Nothing here talks to the core, so it is tested alone.
#ifndef APPFLOW_CONVERSATION_H
#define APPFLOW_CONVERSATION_H

#include <kx/kx.h>

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace teappflow {

// Segment types from the TCP flags.
enum tcp_type_t { SYN = 0, ACK = 1, SYNACK = 2, FIN = 3, RST = 5, TCP_NONE = 6 };

// What the monitor needs of one captured TCP segment. Lengths come from
// checked header fields only; payload is never negative.
struct TcpSegment {
    uint32_t srcAddr = 0, dstAddr = 0;   // network order
    uint16_t srcPort = 0, dstPort = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint32_t headerLength = 0;           // TCP header, octets
    uint32_t segmentLength = 0;          // IPv4 total length minus the IPv4 header
    uint32_t payload = 0;                // segmentLength - headerLength
};

// False for a frame whose IPv4 or TCP headers do not fit the captured bytes,
// that is not IPv4/TCP, or that is a non-first fragment.
bool ParseTcpSegment(const KX_PACKET_T* pkt, TcpSegment* out);
bool ParseTcpSegment(const uint8_t* frame, int32_t length, int32_t networkLayer, int32_t layerCount,
                     const uint32_t* layerOffset, TcpSegment* out);

tcp_type_t ClassifyTCPType(uint8_t flags);

// Whether a live conversation in that state ends after that much silence
// (hundredths of a second), with the row's time-out in seconds.
bool EndsAfterSilence(int state, uint32_t silence, int32_t timeoutSeconds);
const char* TcpTypeName(int type);

// a - b in microseconds as a time column: 0 when the stamps run backwards,
// 2147483647 when the difference does not fit.
int32_t StampDiff(uint64_t a, uint64_t b);

struct CAppflowSummElement {
    uint32_t setupSucc = 0, setupFail = 0, setupPct = 0, releaseSucc = 0, releaseFail = 0, releasePct = 0;
};

// Alarm state of one alarm row on one watched object.
struct ALARM_DETAILS_T {
    uint32_t trapNumber = 0;
    uint64_t lastValue = 0;
    bool fired = false;
};
using AlarmMap = std::map<int, ALARM_DETAILS_T>;

// The outcome counters of one control row.
class CAppflowSummTable {
public:
    void IncSetupSucc();
    void IncSetupFail();
    void IncReleaseSucc();
    void IncReleaseFail();
    void UndoLast() { m_cur = m_undo; }
    void Reset() { m_cur = m_undo = CAppflowSummElement(); }
    const CAppflowSummElement& Current() const { return m_cur; }
    AlarmMap& Alarms() { return m_alarms; }
    // columns 1..6 of the summary table; false for another column
    bool GetColumn(int column, KX_VARBIND_T* vb) const;

private:
    void Percentages();
    CAppflowSummElement m_cur, m_undo;
    AlarmMap m_alarms;
};

// Counters of one direction.
struct FlowSide {
    int32_t netLast = -1, netAvg = -1, netBest = -1, netWorst = -1;
    int32_t appLast = -1, appAvg = -1, appBest = -1, appWorst = -1;
    int32_t delayLast = -1, delayAvg = -1, delayBest = -1, delayWorst = -1;
    uint64_t octets = 0, packets = 0;
    uint32_t retransmissions = 0, transactions = 0, invalid = 0;
    uint64_t netTotal = 0, appTotal = 0;
    uint32_t netCount = 0, appCount = 0;
    int64_t delayTotal = 0;
    uint32_t delayCount = 0;
    uint64_t lastStamp = 0;
    bool seen = false;
    uint32_t nextSeq = 0;
};

struct OUTSTANDING_ACK_T {
    bool ackDirection;
    uint32_t expectedAck;
    tcp_type_t type;
    uint64_t stamp;
};

// Application response-time record: one request awaiting its reply.
struct ART_T {
    bool requester = false;
    uint32_t expectedAck = 0;
    uint32_t state = 1;        // 1 measuring, 6 invalid
    uint64_t requestStamp = 0;
    uint32_t responderSeq = 0;
};

// Index of the live and history tables: server port, server address,
// client port, client address (the history puts its number first).
struct ConvKey {
    uint32_t history = 0;   // the end time, ordered as the index is
    uint32_t serverPort = 0;
    uint8_t serverAddr[4] = {0, 0, 0, 0};
    uint32_t clientPort = 0;
    uint8_t clientAddr[4] = {0, 0, 0, 0};
};
bool operator<(const ConvKey& a, const ConvKey& b);

// The two end points in order, the lookup key of a segment.
struct EndPoints {
    uint8_t lowAddr[4], highAddr[4];
    uint16_t lowPort, highPort;
};
bool operator<(const EndPoints& a, const EndPoints& b);

class CAppflowConversation {
public:
    CAppflowConversation() = default;

    // Client = source, server = destination; direction 0 when the source
    // is the lower end point.
    void SetEndPoints(uint32_t srcAddr, uint16_t srcPort, uint32_t dstAddr, uint16_t dstPort);
    // the end points of a segment and its direction
    static EndPoints Order(uint32_t srcAddr, uint16_t srcPort, uint32_t dstAddr, uint16_t dstPort, bool* direction);

    // One segment; false once the conversation has ended (state 4 or 6).
    bool ProcessPacket(CAppflowSummTable* summ, uint64_t stamp, uint32_t time, int32_t frameLength,
                       const TcpSegment& seg, bool direction);
    // Ended by silence: the new state per the state it was in, counted.
    void TimeOut(CAppflowSummTable* summ, uint32_t now);

    ConvKey Key(uint32_t history = 0) const;
    EndPoints Ends() const { return m_ends; }
    // a live (21) or history (45) column; false for an unknown column
    bool GetColumn(int column, bool history, KX_VARBIND_T* vb) const;

    // values the alarms watch, by metric 5..21, as unsigned 64-bit
    bool MetricValue(int metric, uint64_t* value) const;

    bool direction = false;
    EndPoints m_ends{};
    uint32_t serverAddr = 0, clientAddr = 0;   // network order
    uint16_t serverPort = 0, clientPort = 0;
    std::string protocol;
    int32_t state = 0;
    bool started = false;
    uint32_t startTime = 0;
    int32_t duration = -1;
    uint32_t endTime = 0;
    int32_t setupTime = -1;
    int32_t teardownTime = -1;
    FlowSide in, out;
    bool firstSample = true, fallingFired = false, risingFired = false;
    uint32_t lastSegmentTime = 0;
    uint64_t startStamp = 0;
    uint64_t teardownStartStamp = 0;
    bool setupCounted = false;
    int firstFinFrom = -1;   // direction of the FIN that started closing
    // Segments awaiting acknowledgement, by the direction the acknowledgement
    // must come from. Bounded: a flow seen one way only is never
    // acknowledged here, and its oldest entries go first.
    static constexpr size_t kMaxOutstanding = 256;
    std::list<OUTSTANDING_ACK_T> outstanding[2];
    bool hasArt = false;
    ART_T art;
    AlarmMap alarms;
    // Kept by the live table: where the conversation waits in the time-out
    // index (class -1: not indexed), and whether the alarms must look at it
    // again at their next evaluation although no segment touches it.
    int expiryClass = -1;
    std::multimap<uint32_t, CAppflowConversation*>::iterator expiry;
    bool alarmPending = false;

private:
    void RemoveFromAckList(bool ackDirection, uint32_t ack, uint64_t stamp, CAppflowSummTable* summ);
    void UpdateART(bool dir, tcp_type_t type, uint32_t seq, uint32_t ack, uint64_t payload, uint64_t stamp);
    void CalcART(uint64_t stamp);
    void SetupSuccess(CAppflowSummTable* summ);
};

// Live conversations by silence limit (class 0 at once, 1 120 s, 2 240 s,
// 3 the row's time-out), each by last segment time, so a tick visits only
// the conversations that end. A run ends at most a bounded number, so a
// crowd that falls silent together (a SYN flood two minutes on) leaves over
// several short runs instead of holding the core's thread for one long one.
class CExpiryIndex {
public:
    // conversations a run ends at most
    static constexpr size_t kMaxPerTick = 2048;
    // files it under its state's limit and its last segment time
    void Add(CAppflowConversation* c);
    void Remove(CAppflowConversation* c);
    // Up to max conversations whose silence at now has passed their limit,
    // the longest silent of a limit first; the limit looked at first turns
    // with each call, so none waits behind another for long.
    std::vector<CAppflowConversation*> Due(uint32_t now, int32_t timeoutSeconds, size_t max = kMaxPerTick);
    size_t Size() const;

private:
    std::multimap<uint32_t, CAppflowConversation*> m_byClass[4];
    int m_first = 0;
};

}  // namespace teappflow

#endif
