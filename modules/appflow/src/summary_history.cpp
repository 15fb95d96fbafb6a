// Summary samples of a row, one per summary interval.
#include "index.h"

namespace teappflow {

// ---- summary history ---------------------------------------------------------------------------

void CAppflowSummHistTable::NormalActivate()
{
    // the interval was bounded at SET, so the period fits
    const uint64_t period = uint64_t(m_row->SummaryInterval()) * 100;
    // An interval of 60 seconds gives a period of 6000 hundredths. An interval of 0 starts no
    // timer, so no samples are taken, and a timer already running is left alone.
    if (period != 0 && period <= UINT32_MAX && !m_timer)
        m_timer = KXTimerAddDebug(TimerProc, uint32_t(period), this, "COMPONENT", "appflow_summhist.cpp", 392);
}

// Clearing the id lets NormalActivate start the timer again; stored samples stay.
void CAppflowSummHistTable::StopDataCollection()
{
    if (m_timer)
        KXTimerRemove(m_timer);
    m_timer = 0;
}

int CAppflowSummHistTable::TimerProc(uint32_t, uint32_t now, void* user)
{
    if (user)
        static_cast<CAppflowSummHistTable*>(user)->m_row->DoSummHist(now);
    return 0;
}

// The number rises even if nothing may be stored, so sample numbers are not reused. A limit of 0
// stores nothing and a negative one sets no bound.
void CAppflowSummHistTable::Add(uint32_t time, const CAppflowSummElement& e)
{
    const int32_t number = ++m_last;
    if (m_max == 0)
        return;
    // A full table gives up the sample with the lowest time before the new one goes in.
    if (m_max > 0 && m_samples.size() >= size_t(m_max)) {
        auto oldest = m_samples.begin();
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

// The OID is the registered prefix of L parts, the row index, then the sample number, hence L + 2.
// With another length the iterator is already at the end, so the second test does not read a
// missing part.
int CAppflowSummHistTable::GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const uint32_t L = ctx->regOid->len;
    auto it = vb->oid.len == L + 2 ? m_samples.find(int32_t(vb->oid.ids[L + 1])) : m_samples.end();
    if (it == m_samples.end() || vb->oid.ids[L + 1] > INT32_MAX)
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    else
        Answer(vb, CMibGroup::Column(ctx) % 100, it->first, it->second);
    return 1;
}

// Finds the first sample after the number asked for: with samples 2, 3 and 5 stored, 3 leads to 5.
// A request that names another row, or no number, starts at the first sample.
int CAppflowSummHistTable::GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const uint32_t L = ctx->regOid->len;
    auto it = m_samples.begin();
    if (!ctx->before && vb->oid.len > L + 1 && vb->oid.ids[L] == uint32_t(m_row->GetIndex())) {
        uint32_t n = vb->oid.ids[L + 1];
        // Sample numbers are signed, so a larger value would turn negative in the cast and restart
        // the walk; it ends the walk instead.
        if (n > INT32_MAX)
            it = m_samples.end();
        else if (n > 0)
            it = m_samples.upper_bound(int32_t(n));
    }
    const int column = CMibGroup::Column(ctx) % 100;
    if (it == m_samples.end() || column < 1 || column > 8) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    Answer(vb, column, it->first, it->second);
    // Rewrites the OID to prefix and row, to which the sample number is added.
    AnswerAt(vb, ctx, m_row->GetIndex());
    uint32_t n = uint32_t(it->first);
    KXObjidAppend(&vb->oid, &n, 1);
    return 1;
}

}  // namespace teappflow
