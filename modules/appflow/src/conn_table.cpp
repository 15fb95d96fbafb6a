// Live conversations of a row: segments in, time-outs, the move to the
// history, and the live table's requests; with the tables' index form.
#include "index.h"

#include <algorithm>
#include <cstring>

namespace teappflow {

// ---- index ----------------------------------------------------------------------------------

int ParseIndex(const KX_OBJID_T* oid, uint32_t at, bool history, ConvKey* key)
{
    *key = ConvKey();
    // len counts octets of the key, not ids: a port counts 4 and an address id 1. The ids 80, 10,
    // 0 give 4 + 1 + 1 = 6; a full live key gives 16, a history key 20.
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
    // An id that is no octet is held at 255. A plain cast would turn 256 into 0 and place the key
    // before addresses it should follow.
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
    // Room for the longest form: end time, two ports and eight address octets. A live key uses 10
    // of these.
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
int32_t CAppflowConnTable::m_maxLive = kDefaultMaxConversations;

CAppflowConnTable::~CAppflowConnTable()
{
    StopDataCollection();
}

void CAppflowConnTable::NormalActivate()
{
    // The eleventh id of the data source is taken as the interface index, as in ifIndex.N of the
    // interfaces table; a name of any other length gives 0.
    const KX_OBJID_T& ds = m_row->GetDataSource();
    const int ifIndex = ds.len == 11 ? int(ds.ids[10]) : 0;
    // The handles guard against a second registration when the row is activated while already
    // collecting.
    if (!m_reg)
        m_reg = KXNetifRegister(ifIndex, m_filter, PktProc, this, 0);
    if (!m_timer)
        m_timer = KXTimerAddDebug(TimerProc, 100, this, "COMPONENT", "appflow_conn.cpp", 746);
}

void CAppflowConnTable::StopDataCollection()
{
    // Both timers and the packet registration carry a pointer to this table, so they must be gone
    // before it is. Zeroed handles let this run twice, as the destructor may do, and let
    // NormalActivate start again.
    if (m_timer)
        KXTimerRemove(m_timer);
    if (m_catchUp)
        KXTimerRemove(m_catchUp);
    if (m_reg)
        KXNetifDeregister(m_reg);
    m_timer = 0;
    m_catchUp = 0;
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

// Runs every 100 ms while time-outs are left over from a full tick; it
// ends itself once a run finds fewer than a tick's bound due.
int CAppflowConnTable::CatchUpProc(uint32_t, uint32_t now, void* user)
{
    auto* t = static_cast<CAppflowConnTable*>(user);
    bool more = false;
    if (t) {
        // The handle is cleared before the timer ends itself by returning -1; otherwise OnTimer
        // would start no new catch-up and StopDataCollection would remove a timer that is gone.
        more = t->ExpireBatch(now);
        if (!more)
            t->m_catchUp = 0;
    }
    // the row may go in an event handler: nothing of it is touched after this
    FlushPulses();
    return more ? 0 : -1;
}

void CAppflowConnTable::OnPacket(const KX_PACKET_T* pkt)
{
    if (!pkt || !m_row->FilterPkt(pkt, true))
        return;
    TcpSegment seg;
    if (!ParseTcpSegment(pkt, &seg))
        return;
    // Stays null when no conversation matched or when the segment ended one, since MoveToHistory
    // has then already run the alarms for it and may have deleted it.
    CAppflowConversation* touched = nullptr;
    auto inRange = [&](uint16_t p) { return p >= m_minPort && p <= m_maxPort; };
    if (inRange(seg.srcPort) || inRange(seg.dstPort)) {
        bool dir = false;
        // Both directions of a conversation give the same ends, so one lookup serves requests and
        // replies; dir tells which way this segment went.
        EndPoints ends = CAppflowConversation::Order(seg.srcAddr, seg.srcPort, seg.dstAddr, seg.dstPort, &dir);
        auto it = m_byEnds.find(ends);
        // Only a SYN without ACK, going from the row's client set to its server set, opens a
        // conversation. One already under way when collection starts is therefore not picked up in
        // the middle.
        if (it == m_byEnds.end() && ClassifyTCPType(seg.flags) == SYN && !(seg.flags & 0x10) &&
            m_row->FilterPkt(pkt, false)) {
            if (m_byEnds.size() >= size_t(m_maxLive)) {
                m_row->CountRefused();
            } else {
                auto conv = std::make_unique<CAppflowConversation>();
                conv->SetEndPoints(seg.srcAddr, seg.srcPort, seg.dstAddr, seg.dstPort);
                const char* proto = KXGetProtocolDesc(seg.dstPort);
                conv->protocol = proto ? proto : "";
                dir = conv->direction;
                // m_byKey holds plain pointers to what m_byEnds owns, so an entry must enter and
                // leave both maps together.
                m_byKey[conv->Key()] = conv.get();
                it = m_byEnds.emplace(ends, std::move(conv)).first;
            }
        }
        if (it != m_byEnds.end()) {
            CAppflowConversation* c = it->second.get();
            // The order matters: CExpiryIndex::Add files the conversation by its state and last
            // segment time, so both must be up to date first. An ended one is filed too, and
            // MoveToHistory takes it out.
            bool goesOn = c->ProcessPacket(m_row->Summary(), pkt->stampUs, pkt->time, pkt->wireLength, seg, dir);
            c->lastSegmentTime = pkt->time;
            m_expiry.Add(c);
            if (!goesOn)
                MoveToHistory(it);
            else
                touched = c;
        }
    }
    if (appflow_alarm)
        appflow_alarm->ProcessAlarm(m_row, touched);
}

void CAppflowConnTable::OnTimer(uint32_t now)
{
    // At most a bounded number a run, so requests are answered between
    // runs; what a full run leaves is ended by runs 100 ms apart.
    if (ExpireBatch(now) && m_timer && !m_catchUp)
        m_catchUp = KXTimerAddDebug(CatchUpProc, 10, this, "COMPONENT", "appflow_conn.cpp", 760);
}

bool CAppflowConnTable::ExpireBatch(uint32_t now)
{
    std::vector<CAppflowConversation*> due = m_expiry.Due(now, m_row->Timeout());
    if (due.empty())
        return false;
    // A full batch means the search stopped at its bound, so more may be due and the caller must
    // run again.
    const bool full = due.size() >= CExpiryIndex::kMaxPerTick;
    // in end-point order, as a walk of the whole table would meet them
    std::sort(due.begin(), due.end(),
              [](const CAppflowConversation* a, const CAppflowConversation* b) { return a->Ends() < b->Ends(); });
    for (CAppflowConversation* c : due) {
        auto it = m_byEnds.find(c->Ends());
        if (it == m_byEnds.end())
            continue;
        c->TimeOut(m_row->Summary(), now);
        MoveToHistory(it);
    }
    return full;
}

void CAppflowConnTable::MoveToHistory(ByEnds::iterator it)
{
    // The alarms get their last look while the conversation is still in the maps. This comes
    // before the pending mark is cleared, because an evaluation may set it.
    if (appflow_alarm)
        appflow_alarm->ProcessAlarm(m_row, it->second.get());
    std::unique_ptr<CAppflowConversation> conv = std::move(it->second);
    m_byEnds.erase(it);
    // These entries are found through the conversation's own key, so they must go before it is
    // handed to the history, which may delete it.
    m_byKey.erase(conv->Key());
    if (conv->alarmPending)
        m_pending.erase(conv->Key());
    conv->alarmPending = false;
    m_expiry.Remove(conv.get());
    conv->alarms.clear();
    CAppflowConnHistTable* hist = m_row->History();
    // The undo takes back one count only, which works because the ending outcome is the last thing
    // ProcessPacket or TimeOut counts.
    if (!hist || !hist->Insert(std::move(conv))) {
        // the ending outcome of a conversation nobody can see is not counted
        if (m_row->Summary())
            m_row->Summary()->UndoLast();
    }
}

std::vector<CAppflowConversation*> CAppflowConnTable::TakeAlarmCandidates(CAppflowConversation* touched)
{
    std::vector<CAppflowConversation*> out;
    out.reserve(m_pending.size() + 1);
    // The touched conversation is merged into the walk at its place in key order: with A and C
    // pending and B touched the answer is A, B, C. If already pending it comes up by itself and
    // must not be added twice.
    bool placed = !touched || touched->alarmPending;
    const ConvKey tk = touched ? touched->Key() : ConvKey();
    for (auto& [key, c] : m_pending) {
        if (!placed && tk < key) {
            out.push_back(touched);
            placed = true;
        }
        c->alarmPending = false;
        out.push_back(c);
    }
    if (!placed)
        out.push_back(touched);
    m_pending.clear();
    return out;
}

void CAppflowConnTable::KeepAlarmPending(CAppflowConversation* c)
{
    // The mark and membership in m_pending must agree, as MoveToHistory relies on the mark to
    // decide whether there is an entry to erase.
    if (c->alarmPending)
        return;
    c->alarmPending = true;
    m_pending.emplace(c->Key(), c);
}

void CAppflowConnTable::MarkAllAlarmPending()
{
    m_pending = m_byKey;
    for (auto& [key, c] : m_pending)
        c->alarmPending = true;
}

int CAppflowConnTable::GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    ConvKey key;
    const int len = KeyFor(vb, ctx, m_row->GetIndex(), false, &key);
    // 16 octets make a full key and 11 ids are the control index plus the key's 10, so a partial
    // or longer name is answered as no such instance.
    auto it = len == 16 && vb->oid.len == ctx->regOid->len + 11 ? Exact(m_byKey, key, false, vb, ctx) : m_byKey.end();
    if (it == m_byKey.end() || !it->second->GetColumn(CMibGroup::Column(ctx) % 100, false, vb))
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

int CAppflowConnTable::GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    ConvKey key;
    const int len = KeyFor(vb, ctx, m_row->GetIndex(), false, &key);
    auto it = Start(m_byKey, key, len, false, vb, ctx);
    if (it == m_byKey.end() || !it->second->GetColumn(CMibGroup::Column(ctx) % 100, false, vb)) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    AnswerAt(vb, ctx, m_row->GetIndex());
    BuildIndex(&vb->oid, it->first, false);
    return 1;
}

}  // namespace teappflow
