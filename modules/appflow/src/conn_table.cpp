// Live conversations of a row: segments in, time-outs, the move to the
// history, and the live table's requests; with the tables' index form.
#include "index.h"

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

// ---- live conversations ----------------------------------------------------------------------

KX_NETIF_FILTER_T CAppflowConnTable::m_filter = {{{0x01000001, 0}, {0x0800, 0}, {6, 0}}, 3, 2};

CAppflowConnTable::~CAppflowConnTable()
{
    StopDataCollection();
}

void CAppflowConnTable::NormalActivate()
{
    const KX_OBJID_T& ds = m_row->GetDataSource();
    const int ifIndex = ds.len == 11 ? int(ds.ids[10]) : 0;
    if (!m_reg)
        m_reg = KXNetifRegister(ifIndex, m_filter, PktProc, this, 0);
    if (!m_timer)
        m_timer = KXTimerAddDebug(TimerProc, 100, this, "COMPONENT", "appflow_conn.cpp", 746);
}

void CAppflowConnTable::StopDataCollection()
{
    if (m_timer)
        KXTimerRemove(m_timer);
    if (m_reg)
        KXNetifDeregister(m_reg);
    m_timer = 0;
    m_reg = 0;
}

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
    FlushPulses();
    return 0;
}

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
            c->lastSegmentTime = pkt->time;
            if (!goesOn)
                MoveToHistory(it);
        } else if (ClassifyTCPType(seg.flags) == SYN && !(seg.flags & 0x10) && m_row->FilterPkt(pkt, false)) {
            auto conv = std::make_unique<CAppflowConversation>();
            conv->SetEndPoints(seg.srcAddr, seg.srcPort, seg.dstAddr, seg.dstPort);
            const char* proto = KXGetProtocolDesc(seg.dstPort);
            conv->protocol = proto ? proto : "";
            CAppflowConversation* c = conv.get();
            auto ins = m_byEnds.emplace(ends, std::move(conv));
            m_byKey[c->Key()] = c;
            bool goesOn = c->ProcessPacket(m_row->Summary(), pkt->stampUs, pkt->time, pkt->length, seg, c->direction);
            c->lastSegmentTime = pkt->time;
            if (!goesOn)
                MoveToHistory(ins.first);
        }
    }
    if (appflow_alarm)
        appflow_alarm->ProcessAlarm(m_row);
}

void CAppflowConnTable::OnTimer(uint32_t now)
{
    for (auto it = m_byEnds.begin(); it != m_byEnds.end();) {
        CAppflowConversation* c = it->second.get();
        auto next = std::next(it);
        if (EndsAfterSilence(c->state, now - c->lastSegmentTime, m_row->Timeout())) {
            c->TimeOut(m_row->Summary(), now);
            MoveToHistory(it);
        }
        it = next;
    }
}

void CAppflowConnTable::MoveToHistory(std::map<EndPoints, std::unique_ptr<CAppflowConversation>>::iterator it)
{
    if (appflow_alarm)
        appflow_alarm->ProcessAlarm(m_row);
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
    auto it = len == 16 && vb->oid.len == ctx->regOid->len + 11 ? m_byKey.find(key) : m_byKey.end();
    if (it == m_byKey.end() || !it->second->GetColumn(CMibGroup::Column(ctx) % 100, false, vb))
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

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

}  // namespace teappflow
