/*
 * Answers and runs the matrix top-N control tables for both protocol layers. Activating a row
 * takes a baseline sample of the matrix row it names and arms a timer. On expiry TimerProc samples
 * again, Report ranks the growth and the end sample becomes the next baseline. Samples hold
 * absolute counters, and the entry operators give the ranking its matching and subtraction. One
 * row class serves both layers, steered by m_al. SNMP requests come in through the m_vars tables
 * and end in the row's Get and Set methods, which share m_timeRemaining, m_duration and
 * m_startTime with the timer cycle.
 */
#include "matrixtopn_group.h"

#include "hlmatrix_group.h"

#include <algorithm>
#include <cstring>

// Each pointer is set by its group's constructor and reset to null by its destructor, so it is
// null outside that object's lifetime.
CNlMatrixTopNGrp* CNlMatrixTopNGrp::m_this = nullptr;
CAlMatrixTopNGrp* CAlMatrixTopNGrp::m_this = nullptr;

namespace {

// Column ids the rows switch on. The control ids equal the column numbers in the CONTROL macro,
// while the report ids start at 36 so that they can't collide with them.
enum {
    kIndex = 1,
    kMatrixIndex,
    kRateBase,
    kTimeRemaining,
    kGeneratedReports,
    kDuration,
    kRequestedSize,
    kGrantedSize,
    kStartTime,
    kOwner,
    kStatus,
    // report columns, shared by both layers
    kRank = 36,
    kNetLocal,
    kSource,
    kDest,
    kPktRate,
    kReversePktRate,
    kOctetRate,
    kReverseOctetRate,
    kAppLocal
};

// Upper limit for the granted size: a request for 5000 entries is stored as requested but granted
// 2000.
constexpr int kMaxGranted = 2000;
// periods are compared as signed tick differences
constexpr int64_t kMaxSeconds = INT32_MAX / 100;

using rmon2::GetDataProc;
using rmon2::GetNextDataProc;
using rmon2::GetNextProc;
using rmon2::GetProc;
using rmon2::SetProc;

// Looked up afresh at each use and not kept, so a matrix row that has gone shows up as null
// instead of a dangling pointer. The result is also null while the matrix group doesn't exist.
CHlMatrixRow* MatrixRow(int index)
{
    return rmon_hlmatrix ? static_cast<CHlMatrixRow*>(rmon_hlmatrix->GetTable()->FindRow(index)) : nullptr;
}

}  // namespace

#define C RMON2_COL
#define CTL(G, base, n, type, access, lo, hi, smax, set, col)                                                 \
    {(char*)base "." #n, type, access, lo, hi, 0, smax, GetProc<G>, GetNextProc<G>, set, C(col)}
// Report cells have no set procedure and go through the data variants of get and get-next, unlike
// the control columns above.
#define DAT(G, base, n, type, access, col)                                                                    \
    {(char*)base "." #n, type, access, 0, 0, 0, 0, GetDataProc<G>, GetNextDataProc<G>, nullptr, C(col)}
// The control columns are the same for both layers except for the highest rate base: 2 for the
// network layer, 4 for the application layer.
#define CONTROL(G, base, rateMax)                                                                             \
    CTL(G, base, 1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 0, 0, 0, nullptr, kIndex),                       \
        CTL(G, base, 2, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 65535, 0, SetProc<G>, kMatrixIndex),         \
        CTL(G, base, 3, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, rateMax, 0, SetProc<G>, kRateBase),          \
        CTL(G, base, 4, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 2147483647, 0, SetProc<G>, kTimeRemaining),  \
        CTL(G, base, 5, KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 0, 0, 0, nullptr, kGeneratedReports),           \
        CTL(G, base, 6, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0, 0, nullptr, kDuration),                     \
        CTL(G, base, 7, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 2147483647, 0, SetProc<G>, kRequestedSize),  \
        CTL(G, base, 8, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0, 0, nullptr, kGrantedSize),                  \
        CTL(G, base, 9, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0, 0, nullptr, kStartTime),                  \
        CTL(G, base, 10, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0, 127, SetProc<G>, kOwner),            \
        CTL(G, base, 11, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6, 0, SetProc<G>, kStatus)

KX_MIBVAR_T CNlMatrixTopNGrp::m_vars[] = {
    CONTROL(CNlMatrixTopNGrp, ".1.3.6.1.2.1.16.15.4.1", 2),
    DAT(CNlMatrixTopNGrp, ".1.3.6.1.2.1.16.15.5.1", 1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, kRank),
    DAT(CNlMatrixTopNGrp, ".1.3.6.1.2.1.16.15.5.1", 2, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, kNetLocal),
    DAT(CNlMatrixTopNGrp, ".1.3.6.1.2.1.16.15.5.1", 3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, kSource),
    DAT(CNlMatrixTopNGrp, ".1.3.6.1.2.1.16.15.5.1", 4, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, kDest),
    DAT(CNlMatrixTopNGrp, ".1.3.6.1.2.1.16.15.5.1", 5, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kPktRate),
    DAT(CNlMatrixTopNGrp, ".1.3.6.1.2.1.16.15.5.1", 6, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kReversePktRate),
    DAT(CNlMatrixTopNGrp, ".1.3.6.1.2.1.16.15.5.1", 7, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kOctetRate),
    DAT(CNlMatrixTopNGrp, ".1.3.6.1.2.1.16.15.5.1", 8, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kReverseOctetRate),
};
const int CNlMatrixTopNGrp::m_varCount = int(sizeof m_vars / sizeof m_vars[0]);

// Here column 5 is the application protocol, which moves the rates one column further than in the
// network-layer table. The shared column ids absorb the shift, so AnswerEntry needs no case for
// the layer.
KX_MIBVAR_T CAlMatrixTopNGrp::m_vars[] = {
    CONTROL(CAlMatrixTopNGrp, ".1.3.6.1.2.1.16.17.3.1", 4),
    DAT(CAlMatrixTopNGrp, ".1.3.6.1.2.1.16.17.4.1", 1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, kRank),
    DAT(CAlMatrixTopNGrp, ".1.3.6.1.2.1.16.17.4.1", 2, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, kNetLocal),
    DAT(CAlMatrixTopNGrp, ".1.3.6.1.2.1.16.17.4.1", 3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, kSource),
    DAT(CAlMatrixTopNGrp, ".1.3.6.1.2.1.16.17.4.1", 4, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, kDest),
    DAT(CAlMatrixTopNGrp, ".1.3.6.1.2.1.16.17.4.1", 5, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, kAppLocal),
    DAT(CAlMatrixTopNGrp, ".1.3.6.1.2.1.16.17.4.1", 6, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kPktRate),
    DAT(CAlMatrixTopNGrp, ".1.3.6.1.2.1.16.17.4.1", 7, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kReversePktRate),
    DAT(CAlMatrixTopNGrp, ".1.3.6.1.2.1.16.17.4.1", 8, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kOctetRate),
    DAT(CAlMatrixTopNGrp, ".1.3.6.1.2.1.16.17.4.1", 9, KX_ASN_GAUGE32, KX_ACCESS_READ_ONLY, kReverseOctetRate),
};
const int CAlMatrixTopNGrp::m_varCount = int(sizeof m_vars / sizeof m_vars[0]);
#undef CONTROL
#undef DAT
#undef CTL
#undef C

// ---- entries ---------------------------------------------------------------------------------------

bool CMatrixTopNEntry::Matches(const CTopNEntry& other) const
{
    const auto& o = static_cast<const CMatrixTopNEntry&>(other);
    // The length is compared before the bytes, so memcmp sees two keys of one size. It covers
    // source and destination together: with 4-byte addresses, 8 bytes. The application protocol
    // counts only in entries that carry one.
    return netLocal == o.netLocal && (!al || appLocal == o.appLocal) && addrLen == o.addrLen &&
           memcmp(addr, o.addr, size_t(2 * addrLen)) == 0;
}

// Turns an end sample into the growth since the start sample and leaves the identity fields alone.
// The unsigned packet and octet counters survive one wrap: 10 minus 4294967290 gives 16.
CTopNEntry& CMatrixTopNEntry::operator-=(const CTopNEntry& other)
{
    const auto& o = static_cast<const CMatrixTopNEntry&>(other);
    m_value -= o.m_value;
    pkts -= o.pkts;
    octets -= o.octets;
    reversePkts -= o.reversePkts;
    reverseOctets -= o.reverseOctets;
    return *this;
}

// Takes the base type so that a copy made through a base reference still carries the matrix
// fields. A field added to the entry must be added here too, or it is lost on copying.
CTopNEntry& CMatrixTopNEntry::operator=(const CTopNEntry& other)
{
    const auto& o = static_cast<const CMatrixTopNEntry&>(other);
    // Self-assignment must leave early, as memcpy may not be given overlapping buffers.
    if (this == &o)
        return *this;
    m_value = o.m_value;
    al = o.al;
    netLocal = o.netLocal;
    appLocal = o.appLocal;
    addrLen = o.addrLen;
    memcpy(addr, o.addr, sizeof addr);
    pkts = o.pkts;
    octets = o.octets;
    reversePkts = o.reversePkts;
    reverseOctets = o.reverseOctets;
    return *this;
}

// ---- rows ------------------------------------------------------------------------------------------

CMatrixTopNRow::CMatrixTopNRow(int index, bool al) : CCtrlRow(index, CTRLROW_ROWSTATUS), m_al(al)
{
    // The ranking's N and m_grantedSize must stay equal; the other place that changes them,
    // SetCtrlVar, updates both as well.
    SetN(m_grantedSize);
}

CMatrixTopNRow::~CMatrixTopNRow()
{
    // The timer holds a raw pointer to this row, so it has to go before the row does.
    if (m_timer)
        KXTimerRemove(m_timer);
}

CTopNEntry* CMatrixTopNRow::NewEntry()
{
    // The layer flag goes into the entry because Matches has no access to the row.
    auto* e = new CMatrixTopNEntry;
    e->al = m_al;
    return e;
}

CTopNEntry* CMatrixTopNRow::NewEntry(const CTopNEntry& entry)
{
    auto* e = new CMatrixTopNEntry;
    *e = entry;
    return e;
}

bool CMatrixTopNRow::IsReady() const
{
    // Only the existence of the matrix row is asked for, not whether it is active.
    return MatrixRow(m_matrixIndex) != nullptr;
}

int CMatrixTopNRow::GetTableSize() const
{
    // An inactive row shows no report. Otherwise the size is the smaller of what was found and
    // what was granted: 30 results with 150 granted give 30 rows.
    return IsActive() ? std::min(GetResultCount(), m_grantedSize) : 0;
}

// Adds the current absolute counters of the matrix row's conversations to the sample. Start and
// end samples are collected the same way, so the sample type is ignored. Without a matrix row
// nothing is added.
void CMatrixTopNRow::TakeSample(int)
{
    const CHlMatrixRow* row = MatrixRow(m_matrixIndex);
    if (!row)
        return;
    rmon2::TreeArray& trees = row->GetTrees();
    for (int nl = 0; nl < trees.Count(); ++nl) {
        CRadixTree* tree = trees.At(nl);
        const PDIR_ENTRY_T* net = KXPDirFindNetProto(nl);
        // The tree's position is its network protocol number. A tree is used only if it has
        // entries and the protocol directory's entry carries that same number, since the report
        // needs its local index.
        if (!tree || tree->GetCount() == 0 || !net || net->nlNumber != nl)
            continue;
        tree->DoWalk([&](CRadixTreeData* data, const unsigned char* key, int length) {
            const auto* d = static_cast<const CHlMatrixData*>(data);
            // A direction without packets gets no entry of its own, but still counts as the
            // reverse of its mirror. The length test keeps the copy in fill within the entry's
            // address buffer. Returning true goes on with the walk.
            if (d->pkts == 0 || length > 2 * rmon2::kMaxAddrLen)
                return true;
            // The key is the two addresses back to back, so one address is half of it: an 8-byte
            // key gives addrLen 4.
            auto fill = [&](CMatrixTopNEntry* e) {
                e->netLocal = uint32_t(net->localIndex);
                e->addrLen = length / 2;
                memcpy(e->addr, key, size_t(length));
            };
            if (!m_al) {
                auto* e = static_cast<CMatrixTopNEntry*>(NewEntry());
                fill(e);
                e->pkts = d->pkts;
                e->octets = d->octets;
                // The reverse counters come from the mirror node, the same pair with its addresses
                // swapped; without one they are 0. Both directions can thus appear in a report as
                // separate entries.
                e->reversePkts = d->mirror ? d->mirror->pkts : 0;
                e->reverseOctets = d->mirror ? d->mirror->octets : 0;
                e->m_value = m_rateBase == 2 ? e->octets : e->pkts;
                AddSample(e);
                return true;
            }
            for (const auto& a : d->al) {
                // Protocols the directory doesn't know are left out, as there would be no local
                // index to report.
                const PDIR_ENTRY_T* app = KXPDirFindAppProto(nl, a.alNumber);
                if (!app)
                    continue;
                // terminalsPackets and terminalsOctets rank only protocols nothing is carried over
                if ((m_rateBase == 1 || m_rateBase == 2) && !KXPDirIsTerminal(app))
                    continue;
                auto* e = static_cast<CMatrixTopNEntry*>(NewEntry());
                fill(e);
                e->appLocal = uint32_t(app->localIndex);
                e->pkts = a.pkts;
                e->octets = a.octets;
                // The reverse direction keeps its own protocol list, so the same application
                // number has to be searched there and may be absent.
                const CHlMatrixData::AlEntry* r = d->mirror ? d->mirror->Find(a.alNumber) : nullptr;
                e->reversePkts = r ? r->pkts : 0;
                e->reverseOctets = r ? r->octets : 0;
                // Bases 2 and 4 rank by octets, 1 and 3 by packets. Bases 3 and 4 passed the
                // terminal test above without restriction.
                e->m_value = (m_rateBase == 2 || m_rateBase == 4) ? e->octets : e->pkts;
                AddSample(e);
            }
            return true;
        });
    }
}

// Begins a new run. Old samples are cleared first, then the current counters are taken and rotated
// into place as the baseline, so that the first report shows growth and not totals. m_duration
// keeps the whole length, because m_timeRemaining is overwritten by reads while the row is active.
void CMatrixTopNRow::Start()
{
    CTopN::Clear();
    m_generatedReports = 0;
    m_duration = m_timeRemaining;
    m_startTime = KXGetSysUpTime();
    TakeSample(1);
    RotateSamples();
    // Seconds become hundredths in 64 bits: 1800 gives 180000, while 30000000 would overflow a
    // 32-bit int.
    const int64_t period = int64_t(m_timeRemaining) * 100;
    // a report of no time has no timer and stays empty
    if (period > 0 && period <= INT32_MAX) {
        m_timer = KXTimerAddDebug(TimerProc, uint32_t(period), this, "COMPONENT", "matrixtopnrow", 322);
        // A failed timer is only logged; the row remains active but produces no reports.
        if (!m_timer)
            KXLog(2, "matrix top-N %d: no timer for its reports", m_index);
    }
}

void CMatrixTopNRow::Stop()
{
    // During a report this runs inside the timer's own callback, so the timer isn't removed here;
    // TimerProc then ends with -1.
    if (m_timer && !m_inReport)
        KXTimerRemove(m_timer);
    m_timer = 0;
    CTopN::Clear();
    // Puts back the whole length, which a read may have replaced by the seconds left, so the next
    // activation runs the full interval.
    m_timeRemaining = m_duration;
}

void CMatrixTopNRow::OnActivate()
{
    CCtrlRow::OnActivate();
    Start();
}

void CMatrixTopNRow::OnDeactivate()
{
    // The reverse of OnActivate: the timer and samples go before the base class finishes the
    // deactivation.
    Stop();
    CCtrlRow::OnDeactivate();
}

bool CMatrixTopNRow::Report()
{
    // UpdateStatus may deactivate the row, for instance when its matrix row is gone, and so reach
    // Stop. The flag tells Stop that the timer callback is still running.
    m_inReport = true;
    UpdateStatus();
    m_inReport = false;
    if (!IsActive())
        return false;
    // Read before the ranking and the rotation, which work on the samples. An interval without a
    // sample isn't counted as a report.
    const bool sampled = GetSampleCount() > 0;
    CTopN::FindTopN();
    // The end sample becomes the start sample of the next interval, so consecutive reports leave
    // no gap between them.
    RotateSamples();
    if (sampled)
        ++m_generatedReports;
    return true;
}

int CMatrixTopNRow::TimerProc(uint32_t, uint32_t now, void* user)
{
    auto* row = static_cast<CMatrixTopNRow*>(user);
    if (!row || rmon_shutdown)
        return 0;
    // The end sample has to be in place before Report ranks it.
    row->TakeSample(2);
    if (!row->Report()) {
        // Clearing the id keeps the destructor from removing a timer that this return value ends.
        row->m_timer = 0;
        return -1;
    }
    // The timer isn't armed again here; only the countdown starts over, from the tick time passed
    // in.
    row->m_timeRemaining = row->m_duration;
    row->m_startTime = now;
    return 0;
}

int CMatrixTopNRow::GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    auto integer = [vb](int32_t v) {
        KXVarBindSetInt(vb, KX_ASN_INTEGER, v);
        return 1;
    };
    switch (CMibGroup::Column(ctx)) {
    case kIndex:
        return GetBaseCtrlVar(vb, CTRLROW_INDEX);
    case kMatrixIndex:
        return integer(m_matrixIndex);
    case kRateBase:
        return integer(m_rateBase);
    case kTimeRemaining:
        // saved state and undo restart the report at its whole length
        if (ctx->saveRead)
            return integer(WholeTime());
        if (IsActive()) {
            // The unsigned difference holds across a wrap of the uptime: from 4294967000 to 204 is
            // 500 ticks, or 5 seconds.
            const int64_t elapsed = int64_t(uint32_t(KXGetSysUpTime() - m_startTime)) / 100;
            // The stored value is refreshed even though this is a read, hence the mutable member.
            // With a duration of 1800 and 600 seconds elapsed it becomes 1200. It may go below
            // zero, and the answer is then cut off at 0.
            m_timeRemaining = int32_t(std::max<int64_t>(int64_t(m_duration) - elapsed, INT32_MIN));
        }
        return integer(std::max(m_timeRemaining, 0));
    case kGeneratedReports:
        KXVarBindSetUInt(vb, KX_ASN_COUNTER32, m_generatedReports);
        return 1;
    case kDuration:
        return integer(m_duration);
    case kRequestedSize:
        return integer(m_requestedSize);
    case kGrantedSize:
        return integer(m_grantedSize);
    case kStartTime:
        KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, m_startTime);
        return 1;
    case kOwner:
        return GetBaseCtrlVar(vb, CTRLROW_OWNER);
    case kStatus:
        return GetBaseCtrlVar(vb, CTRLROW_STATUS);
    default:
        return 0;
    }
}

int CMatrixTopNRow::SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    const int column = CMibGroup::Column(ctx);
    // In these two phases the columns handled here are only checked, apart from the matrix index,
    // which is already stored.
    const bool check = ctx->phase == KX_PHASE_RESERVE || ctx->phase == KX_PHASE_CONSISTENT;
    const int32_t v = vb->value.v.i;
    switch (column) {
    case kMatrixIndex:
        // Taken at reserve, like the data source, so the status of the same
        // request is checked against the matrix row it names; undo puts the
        // old value back.
        if (ctx->phase == KX_PHASE_UNDO) {
            if (vb->value.type == KX_ASN_INTEGER)
                m_matrixIndex = v;
            return 1;
        }
        // An active row keeps its matrix index: the checking phases report an error and the others
        // change nothing.
        if (IsActive()) {
            if (check)
                err->status = KX_ERR_INCONSISTENTVALUE;
            return 1;
        }
        m_matrixIndex = v;
        // The new index may name a matrix row that exists, which can change what IsReady answers,
        // so the status is worked out again.
        if (ctx->phase == KX_PHASE_COMMIT)
            UpdateStatus();
        return 1;
    case kRateBase:
    case kRequestedSize:
        if (check) {
            if (IsActive())
                err->status = KX_ERR_INCONSISTENTVALUE;
            return 1;
        }
        // the undo brings the value the column had before the request
        if (ctx->phase != KX_PHASE_COMMIT && !(ctx->phase == KX_PHASE_UNDO && vb->value.type == KX_ASN_INTEGER))
            return 1;
        if (column == kRateBase) {
            m_rateBase = v;
        } else {
            m_requestedSize = v;
            // The request is kept as asked while the grant is capped, and the ranking's N follows
            // the grant. The column's range already excludes negative values.
            m_grantedSize = std::min(v, kMaxGranted);
            SetN(m_grantedSize);
        }
        return 1;
    case kTimeRemaining:
        if (check) {
            // The limit is 21474836 seconds, the most whose hundredths still fit a signed 32-bit
            // value.
            if (int64_t(v) > kMaxSeconds)
                err->status = KX_ERR_WRONGVALUE;   // no timer has that period
            return 1;
        }
        // Undoing to the length already in force does nothing; otherwise it would restart a
        // running report and lose its baseline. WholeTime is compared because m_timeRemaining may
        // hold a countdown.
        if (ctx->phase == KX_PHASE_UNDO && (vb->value.type != KX_ASN_INTEGER || v == WholeTime()))
            return 1;
        if (ctx->phase != KX_PHASE_COMMIT && ctx->phase != KX_PHASE_UNDO)
            return 1;
        m_timeRemaining = v;
        // Set along with the remaining time, because Stop below copies m_duration back into
        // m_timeRemaining.
        m_duration = v;
        if (IsActive()) {
            // a new interval with a new start sample
            Stop();
            m_timeRemaining = v;
            // Start also sets the count of generated reports back to 0.
            Start();
        }
        return 1;
    case kOwner:
        return SetBaseCtrlVar(vb, ctx, CTRLROW_OWNER, err);
    case kStatus:
        return SetBaseCtrlVar(vb, ctx, CTRLROW_STATUS, err);
    default:
        err->status = KX_ERR_GENERR;
        return 1;
    }
}

// The rate columns give the entry's counts as they stand, without dividing by the interval's
// length.
void CMatrixTopNRow::AnswerEntry(KX_VARBIND_T* vb, int column, const CMatrixTopNEntry& e) const
{
    switch (column) {
    case kNetLocal:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, int32_t(e.netLocal));
        break;
    case kAppLocal:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, int32_t(e.appLocal));
        break;
    case kSource:
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, e.addr, e.addrLen);
        break;
    case kDest:
        // The destination follows the source directly in the buffer, at offset addrLen.
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, e.addr + e.addrLen, e.addrLen);
        break;
    case kPktRate:
        KXVarBindSetUInt(vb, KX_ASN_GAUGE32, e.pkts);
        break;
    case kReversePktRate:
        KXVarBindSetUInt(vb, KX_ASN_GAUGE32, e.reversePkts);
        break;
    case kOctetRate:
        KXVarBindSetUInt(vb, KX_ASN_GAUGE32, e.octets);
        break;
    case kReverseOctetRate:
        KXVarBindSetUInt(vb, KX_ASN_GAUGE32, e.reverseOctets);
        break;
    default:
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        break;
    }
}

int CMatrixTopNRow::GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const uint32_t L = ctx->regOid->len;
    // The instance is the control index followed by the rank. Any other length gives rank 0, which
    // the range test below turns into no such instance.
    const uint32_t rank = vb->oid.len == L + 2 ? vb->oid.ids[L + 1] : 0;
    if (rank >= 1 && rank <= uint32_t(GetTableSize()))
        AnswerEntry(vb, CMibGroup::Column(ctx), *static_cast<const CMatrixTopNEntry*>(GetResult(int(rank - 1))));
    else
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

int CMatrixTopNRow::GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const uint32_t L = ctx->regOid->len;
    // A request that stands before this row, or names another index, starts at rank 1. One with
    // this row's index and rank 3 continues at 4.
    const bool mine = !ctx->before && vb->oid.len > L && vb->oid.ids[L] == uint32_t(m_index);
    // the first rank after the request's
    uint64_t rank = 1;
    // The sum is made in 64 bits so that a requested rank of 4294967295 runs past the end instead
    // of wrapping to 0.
    if (mine && vb->oid.len > L + 1)
        rank = uint64_t(vb->oid.ids[L + 1]) + 1;
    if (rank < 1 || rank > uint64_t(GetTableSize())) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    // The request's OID is overwritten only now, after its rank has been read.
    KXObjidCopy(&vb->oid, ctx->regOid);
    const uint32_t tail[2] = {uint32_t(m_index), uint32_t(rank)};
    KXObjidAppend(&vb->oid, tail, 2);
    AnswerEntry(vb, CMibGroup::Column(ctx), *static_cast<const CMatrixTopNEntry*>(GetResult(int(rank - 1))));
    return 1;
}

// ---- groups ------------------------------------------------------------------------------------------

CMatrixTopNGrp::CMatrixTopNGrp(bool al)
    : CCtrlGroup([al](int index) -> CCtrlRow* { return new CMatrixTopNRow(index, al); }), m_al(al)
{
}

CMatrixTopNGrp::~CMatrixTopNGrp()
{
    // The derived destructor has already set m_this to null. The module is deregistered before the
    // table is cleared, so its variables are withdrawn before the rows go.
    delete m_config;
    KXMibModuleDeregister(m_handle);
    GetTable()->Clear();
}

bool CMatrixTopNGrp::Init()
{
    if (m_al)
        m_handle = KXMibModuleRegister_cpp(nullptr, CAlMatrixTopNGrp::m_vars, CAlMatrixTopNGrp::m_varCount,
                                           ".1.3.6.1.2.1.16.20.2.7", "alMatrixTopN",
                                           "RMON2 Application Layer Matrix TopN Group");
    else
        m_handle = KXMibModuleRegister_cpp(nullptr, CNlMatrixTopNGrp::m_vars, CNlMatrixTopNGrp::m_varCount,
                                           ".1.3.6.1.2.1.16.20.2.5", "nlMatrixTopN",
                                           "RMON2 Network Layer Matrix TopN Group");
    // Failed registration is the only failure reported. Without a configurator the group still
    // works, but SaveState writes nothing.
    if (m_handle <= 0)
        return false;
    m_config = m_al ? tessaro::IConfigurator::Create("almatrixtopn", "RMON2 alMatrixTopN control table",
                                                     ".1.3.6.1.2.1.16.17.3.1", tessaro::IConfigurator::ROW_STATUS,
                                                     11, 10)
                    : tessaro::IConfigurator::Create("nlmatrixtopn", "RMON2 nlMatrixTopN control table",
                                                     ".1.3.6.1.2.1.16.15.4.1", tessaro::IConfigurator::ROW_STATUS,
                                                     11, 10);
    if (m_config) {
        // These are the writable integer columns of the control table, with the same numbers as in
        // the CONTROL macro.
        m_config->AddInteger(2, "matrixindex", "HL matrix control index");
        m_config->AddInteger(3, "ratebase", "Rate base");
        m_config->AddInteger(4, "time", "Time remaining");
        m_config->AddInteger(7, "size", "Requested size");
        m_config->Commit();
    }
    return true;
}

void CMatrixTopNGrp::SaveState(FILE* out)
{
    if (out && m_config)
        m_config->Save(out);
}

CNlMatrixTopNGrp::CNlMatrixTopNGrp() : CMatrixTopNGrp(false)
{
    m_this = this;
}
CNlMatrixTopNGrp::~CNlMatrixTopNGrp()
{
    m_this = nullptr;
}
CAlMatrixTopNGrp::CAlMatrixTopNGrp() : CMatrixTopNGrp(true)
{
    m_this = this;
}
CAlMatrixTopNGrp::~CAlMatrixTopNGrp()
{
    m_this = nullptr;
}
