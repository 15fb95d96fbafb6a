// The tables an active control row owns: live conversations with their
// packet and time-out handling, finished conversations, and the summary
// history.
#include "appflow.h"

#include <pordel/mibgroup.h>

#include <cstring>

namespace teappflow {

// ---- index ----------------------------------------------------------------------------------

int ParseIndex(const KX_OBJID_T* oid, uint32_t at, bool history, ConvKey* key)
{
    *key = ConvKey();
    int len = 0;
    uint32_t i = at;
    auto more = [&] { return i < oid->len; };
    if (!more())
        return 0;
    if (history) {
        key->history = oid->ids[i++];
        len += 4;
        if (!more())
            return len;
    }
    key->serverPort = oid->ids[i++];
    len += 4;
    for (int b = 0; b < 4 && more(); ++b, ++len)
        key->serverAddr[b] = uint8_t(oid->ids[i] > 255 ? 255 : oid->ids[i]), ++i;
    if (!more())
        return len;
    key->clientPort = oid->ids[i++];
    len += 4;
    for (int b = 0; b < 4 && more(); ++b, ++len)
        key->clientAddr[b] = uint8_t(oid->ids[i] > 255 ? 255 : oid->ids[i]), ++i;
    return len;
}

// The reverse of ParseIndex, and it must keep the same order of parts: the OID returned by one
// GETNEXT comes back as the start of the following one. A live index has 10 parts, a history index
// 11.
void BuildIndex(KX_OBJID_T* oid, const ConvKey& k, bool history)
{
    uint32_t ids[11];
    int n = 0;
    if (history)
        ids[n++] = k.history;
    ids[n++] = k.serverPort;
    for (int b = 0; b < 4; ++b)
        ids[n++] = k.serverAddr[b];
    ids[n++] = k.clientPort;
    for (int b = 0; b < 4; ++b)
        ids[n++] = k.clientAddr[b];
    KXObjidAppend(oid, ids, n);
}

namespace {

// Where a data request starts in a row: the parsed key when it names this
// row, else the row's first entry (length 0).
int KeyFor(const KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int rowIndex, bool history, ConvKey* key)
{
    const uint32_t L = ctx->regOid->len;
    *key = ConvKey();
    if (ctx->before || vb->oid.len <= L + 1 || vb->oid.ids[L] != uint32_t(rowIndex))
        return 0;
    // The part at L is the row index, so the conversation key starts one further on.
    return ParseIndex(&vb->oid, L + 1, history, key);
}

// Begins the answer's OID with the registered prefix and the row index; the caller adds the rest.
// It overwrites the requested OID, so the key must have been parsed before.
void AnswerAt(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int rowIndex)
{
    KXObjidCopy(&vb->oid, ctx->regOid);
    uint32_t idx = uint32_t(rowIndex);
    KXObjidAppend(&vb->oid, &idx, 1);
}

// A lookup that returns the first key at or after a partial key, or the
// first after a complete one.
template <class M> typename M::const_iterator Start(const M& m, const ConvKey& key, int len, int full)
{
    // Length 0 means there is no key to compare with, so the walk starts at the first entry. For a
    // partial key, lower_bound is right because an entry equal to the filled-up key has not been
    // returned yet; for a complete key, upper_bound skips the entry the caller already has.
    if (len == 0)
        return m.begin();
    return len >= full ? m.upper_bound(key) : m.lower_bound(key);
}

}  // namespace

// ---- live conversations ----------------------------------------------------------------------

KX_NETIF_FILTER_T CAppflowConnTable::m_filter = {{{0x01000001, 0}, {0x0800, 0}, {6, 0}}, 3, 2};

// The packet registration and the timer hold this object as their user pointer, so both must be
// gone before it is.
CAppflowConnTable::~CAppflowConnTable()
{
    StopDataCollection();
}

// Registers for packets on the interface from the row's data source and starts a one-second timer
// (100 hundredths) for conversations that fall silent. Each has its own check, so a repeated call
// does not register twice.
void CAppflowConnTable::NormalActivate()
{
    const KX_OBJID_T& ds = m_row->GetDataSource();
    const int ifIndex = ds.len == 11 ? int(ds.ids[10]) : 0;
    if (!m_reg)
        m_reg = KXNetifRegister(ifIndex, m_filter, PktProc, this, 0);
    if (!m_timer)
        m_timer = KXTimerAddDebug(TimerProc, 100, this, "COMPONENT", "appflow_conn.cpp", 746);
}

// Conversations stay in the maps and readable. With the timer stopped they do not time out until
// collection resumes. The ids are set to 0 so that NormalActivate can start again.
void CAppflowConnTable::StopDataCollection()
{
    if (m_timer)
        KXTimerRemove(m_timer);
    if (m_reg)
        KXNetifDeregister(m_reg);
    m_timer = 0;
    m_reg = 0;
}

// Entry point for packets. Pulses raised during OnPacket wait in the queue, because sending them
// there could run a handler while map iterators are in use.
void CAppflowConnTable::PktProc(const KX_PACKET_T* pkt, void* user)
{
    if (!user)
        return;
    static_cast<CAppflowConnTable*>(user)->OnPacket(pkt);
    // handlers of these events may switch or remove the row: nothing of it
    // is touched after this
    FlushPulses();
}

int CAppflowConnTable::TimerProc(uint32_t, uint32_t now, void* user)
{
    if (user)
        static_cast<CAppflowConnTable*>(user)->OnTimer(now);
    // Time-outs can queue pulses as well; they go out once OnTimer has finished walking the map.
    FlushPulses();
    return 0;
}

// Follows conversations of the row from their first SYN. The addresses are checked first, in
// either direction, then one of the two ports has to lie in the range, both limits included. A
// conversation that ProcessPacket reports as over moves to the history at once.
void CAppflowConnTable::OnPacket(const KX_PACKET_T* pkt)
{
    if (!pkt || !m_row->FilterPkt(pkt, true))
        return;
    TcpSegment seg;
    if (!ParseTcpSegment(pkt, &seg))
        return;
    auto inRange = [&](uint16_t p) { return p >= m_minPort && p <= m_maxPort; };
    if (inRange(seg.srcPort) || inRange(seg.dstPort)) {
        bool dir = false;
        EndPoints ends = CAppflowConversation::Order(seg.srcAddr, seg.srcPort, seg.dstAddr, seg.dstPort, &dir);
        auto it = m_byEnds.find(ends);
        if (it != m_byEnds.end()) {
            CAppflowConversation* c = it->second.get();
            bool goesOn = c->ProcessPacket(m_row->Summary(), pkt->stampUs, pkt->time, pkt->length, seg, dir);
            // Set before the move, as MoveToHistory may destroy the conversation and c must not be
            // used after it.
            c->lastSegmentTime = pkt->time;
            if (!goesOn)
                MoveToHistory(it);
        } else if (ClassifyTCPType(seg.flags) == SYN && !(seg.flags & 0x10) && m_row->FilterPkt(pkt, false)) {
            auto conv = std::make_unique<CAppflowConversation>();
            conv->SetEndPoints(seg.srcAddr, seg.srcPort, seg.dstAddr, seg.dstPort);
            const char* proto = KXGetProtocolDesc(seg.dstPort);
            conv->protocol = proto ? proto : "";
            CAppflowConversation* c = conv.get();
            // m_byEnds owns the conversation and serves packets; m_byKey holds a plain pointer to
            // it and serves SNMP requests in index order. Moving the unique_ptr leaves the object
            // in place, so c stays valid. The two maps must gain and lose entries together.
            auto ins = m_byEnds.emplace(ends, std::move(conv));
            m_byKey[c->Key()] = c;
            bool goesOn = c->ProcessPacket(m_row->Summary(), pkt->stampUs, pkt->time, pkt->length, seg, c->direction);
            c->lastSegmentTime = pkt->time;
            if (!goesOn)
                MoveToHistory(ins.first);
        }
    }
    // Reached by each TCP segment that passes the address filter, even one outside the port range
    // or without a conversation.
    if (appflow_alarm)
        appflow_alarm->ProcessAlarm(m_row);
}

void CAppflowConnTable::OnTimer(uint32_t now)
{
    for (auto it = m_byEnds.begin(); it != m_byEnds.end();) {
        CAppflowConversation* c = it->second.get();
        // Taken before the move, which erases it from the map; erasing one map entry leaves
        // iterators to the others valid.
        auto next = std::next(it);
        if (EndsAfterSilence(c->state, now - c->lastSegmentTime, m_row->Timeout())) {
            c->TimeOut(m_row->Summary(), now);
            MoveToHistory(it);
        }
        it = next;
    }
}

// Takes a conversation out of both live maps and offers it to the history. The iterator and
// pointers to the conversation must not be used afterwards: if the history refuses it, it is
// destroyed here.
void CAppflowConnTable::MoveToHistory(std::map<EndPoints, std::unique_ptr<CAppflowConversation>>::iterator it)
{
    // Alarms are processed while the conversation is still in the live maps; its own alarm records
    // are cleared below, before it is stored.
    if (appflow_alarm)
        appflow_alarm->ProcessAlarm(m_row);
    // Ownership is taken before the erase, which would otherwise destroy the conversation whose
    // key is needed for the second map.
    std::unique_ptr<CAppflowConversation> conv = std::move(it->second);
    m_byEnds.erase(it);
    m_byKey.erase(conv->Key());
    conv->alarms.clear();
    CAppflowConnHistTable* hist = m_row->History();
    if (!hist || !hist->Insert(std::move(conv))) {
        // the ending outcome of a conversation nobody can see is not counted
        if (m_row->Summary())
            m_row->Summary()->UndoLast();
    }
}

int CAppflowConnTable::GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    ConvKey key;
    const int len = KeyFor(vb, ctx, m_row->GetIndex(), false, &key);
    // An exact match needs a complete key of 16 bytes and exactly 11 parts after the prefix: the
    // row, two ports and two addresses of 4 parts. The count rejects longer OIDs, as ParseIndex
    // ignores parts beyond the key.
    auto it = len == 16 && vb->oid.len == ctx->regOid->len + 11 ? m_byKey.find(key) : m_byKey.end();
    if (it == m_byKey.end() || !it->second->GetColumn(CMibGroup::Column(ctx) % 100, false, vb))
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

// Answers with the first conversation after the requested one, in key order. The column value is
// written first, and the OID is replaced only once there is an answer.
int CAppflowConnTable::GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    ConvKey key;
    const int len = KeyFor(vb, ctx, m_row->GetIndex(), false, &key);
    auto it = Start(m_byKey, key, len, 16);
    if (it == m_byKey.end() || !it->second->GetColumn(CMibGroup::Column(ctx) % 100, false, vb)) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    AnswerAt(vb, ctx, m_row->GetIndex());
    BuildIndex(&vb->oid, it->first, false);
    return 1;
}

// ---- finished conversations -------------------------------------------------------------------

bool CAppflowConnHistTable::Insert(std::unique_ptr<CAppflowConversation> c)
{
    if (m_max == 0)
        return false;
    ConvKey key = c->Key(c->endTime);
    // Tested before room is made, so a duplicate does not push out an older entry.
    if (m_entries.count(key))
        return false;
    if (m_max > 0 && m_entries.size() >= size_t(m_max) && !m_byOrder.empty()) {
        // the conversation that ended first makes room
        auto oldest = m_byOrder.begin();
        // m_byOrder is sorted by insertion number, so its first element is the oldest. With a
        // limit of 2 and orders 0 and 1 stored, the next insert removes 0 and becomes 2. The entry
        // goes first because its key is read from the order map.
        m_entries.erase(oldest->second);
        m_byOrder.erase(oldest);
    }
    const uint64_t order = m_nextOrder++;
    m_byOrder[order] = key;
    m_entries.emplace(key, Entry{order, std::move(c)});
    return true;
}

// Both maps are cleared together: an order left behind would later name a conversation that no
// longer exists. The numbering goes on from where it was.
void CAppflowConnHistTable::Flush()
{
    m_entries.clear();
    m_byOrder.clear();
}

int CAppflowConnHistTable::GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    ConvKey key;
    const int len = KeyFor(vb, ctx, m_row->GetIndex(), true, &key);
    // The end time adds 4 bytes and one OID part to the live index, hence 20 and 12.
    auto it = len == 20 && vb->oid.len == ctx->regOid->len + 12 ? m_entries.find(key) : m_entries.end();
    if (it == m_entries.end() || !it->second.conv->GetColumn(CMibGroup::Column(ctx) % 100, true, vb))
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

int CAppflowConnHistTable::GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    ConvKey key;
    const int len = KeyFor(vb, ctx, m_row->GetIndex(), true, &key);
    // The end time leads the OID, so a request that gives just the row and a time is a partial key
    // of length 4 and starts at the first entry at or after it.
    auto it = Start(m_entries, key, len, 20);
    if (it == m_entries.end() || !it->second.conv->GetColumn(CMibGroup::Column(ctx) % 100, true, vb)) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    AnswerAt(vb, ctx, m_row->GetIndex());
    BuildIndex(&vb->oid, it->first, true);
    return 1;
}

// ---- summary history ---------------------------------------------------------------------------

void CAppflowSummHistTable::NormalActivate()
{
    // the interval was bounded at SET, so the period fits
    const uint64_t period = uint64_t(m_row->SummaryInterval()) * 100;
    // Hundredths of a second: an interval of 5 gives 500. With 0 there is no timer and hence no
    // samples.
    if (period != 0 && period <= UINT32_MAX && !m_timer)
        m_timer = KXTimerAddDebug(TimerProc, uint32_t(period), this, "COMPONENT", "appflow_summhist.cpp", 392);
}

// Called when the data control goes off as well as on deactivation, so samples are kept here.
void CAppflowSummHistTable::StopDataCollection()
{
    if (m_timer)
        KXTimerRemove(m_timer);
    m_timer = 0;
}

// The sample is taken through the row, because the row owns both the running summary and this
// history.
int CAppflowSummHistTable::TimerProc(uint32_t, uint32_t now, void* user)
{
    if (user)
        static_cast<CAppflowSummHistTable*>(user)->m_row->DoSummHist(now);
    return 0;
}

// Stores a copy of the summary under the next number. The number advances even with a limit of 0,
// which stores nothing.
void CAppflowSummHistTable::Add(uint32_t time, const CAppflowSummElement& e)
{
    const int32_t number = ++m_last;
    if (m_max == 0)
        return;
    if (m_max > 0 && m_samples.size() >= size_t(m_max)) {
        auto oldest = m_samples.begin();
        // The search compares times, not numbers; at equal times the lower number is removed,
        // since the comparison is strict.
        for (auto it = m_samples.begin(); it != m_samples.end(); ++it)
            if (it->second.time < oldest->second.time)
                oldest = it;
        m_samples.erase(oldest);
    }
    m_samples[number] = Sample{time, e};
}

void CAppflowSummHistTable::Answer(KX_VARBIND_T* vb, int column, int32_t number, const Sample& s) const
{
    switch (column) {
    case 1: KXVarBindSetInt(vb, KX_ASN_INTEGER, number); break;
    case 2: KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, s.time); break;
    case 3: KXVarBindSetUInt(vb, KX_ASN_COUNTER32, s.e.setupSucc); break;
    case 4: KXVarBindSetUInt(vb, KX_ASN_COUNTER32, s.e.setupFail); break;
    case 5: KXVarBindSetInt(vb, KX_ASN_INTEGER, int32_t(s.e.setupPct)); break;
    case 6: KXVarBindSetUInt(vb, KX_ASN_COUNTER32, s.e.releaseSucc); break;
    case 7: KXVarBindSetUInt(vb, KX_ASN_COUNTER32, s.e.releaseFail); break;
    case 8: KXVarBindSetInt(vb, KX_ASN_INTEGER, int32_t(s.e.releasePct)); break;
    default: KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE); break;
    }
}

int CAppflowSummHistTable::GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const uint32_t L = ctx->regOid->len;
    auto it = vb->oid.len == L + 2 ? m_samples.find(int32_t(vb->oid.ids[L + 1])) : m_samples.end();
    // A number above INT32_MAX would be cast to a negative key, so it is refused whatever the
    // lookup found.
    if (it == m_samples.end() || vb->oid.ids[L + 1] > INT32_MAX)
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    else
        Answer(vb, CMibGroup::Column(ctx) % 100, it->first, it->second);
    return 1;
}

int CAppflowSummHistTable::GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const uint32_t L = ctx->regOid->len;
    auto it = m_samples.begin();
    // The requested number counts only if the OID names this row and the request does not start
    // before it; otherwise the first sample is the answer. Number 0 also starts there.
    if (!ctx->before && vb->oid.len > L + 1 && vb->oid.ids[L] == uint32_t(m_row->GetIndex())) {
        uint32_t n = vb->oid.ids[L + 1];
        if (n > INT32_MAX)
            it = m_samples.end();
        else if (n > 0)
            it = m_samples.upper_bound(int32_t(n));
    }
    const int column = CMibGroup::Column(ctx) % 100;
    // The column is checked here because Answer would report an unknown one as noSuchInstance,
    // while a GETNEXT has to end with endOfMibView.
    if (it == m_samples.end() || column < 1 || column > 8) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    Answer(vb, column, it->first, it->second);
    AnswerAt(vb, ctx, m_row->GetIndex());
    uint32_t n = uint32_t(it->first);
    KXObjidAppend(&vb->oid, &n, 1);
    return 1;
}

}  // namespace teappflow
