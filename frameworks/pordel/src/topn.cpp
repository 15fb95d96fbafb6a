/*
 * Ranks the subjects whose values rose most between two samples. FindTopN subtracts the matching
 * previous entry from each current one and keeps the N largest differences in m_results, using up
 * m_previous on the way. RotateSamples then makes the current sample the previous one, so it
 * belongs after FindTopN and before new entries are collected. The lists own their entries through
 * raw pointers.
 */
#include <pordel/topn.h>

#include <algorithm>

CTopNEntry::~CTopNEntry() = default;

CTopN::CTopN() = default;

CTopN::~CTopN()
{
    Clear();
}

namespace {
void DeleteAll(std::vector<CTopNEntry*>& list)
{
    for (CTopNEntry* e : list)
        delete e;
    list.clear();
}
}  // namespace

void CTopN::Clear()
{
    DeleteAll(m_previous);
    DeleteAll(m_current);
    DeleteAll(m_results);
}

void CTopN::RotateSamples()
{
    DeleteAll(m_previous);
    m_previous.swap(m_current);
}

bool CTopN::FindTopN()
{
    std::vector<CTopNEntry*> deltas;
    deltas.reserve(m_current.size());
    for (const CTopNEntry* cur : m_current) {
        CTopNEntry* delta = NewEntry(*cur);
        if (!delta)
            continue;
        // A subject with no previous entry keeps its full current value as its delta.
        for (const CTopNEntry* prev : m_previous) {
            if (prev->Matches(*cur)) {
                *delta -= *prev;
                break;
            }
        }
        deltas.push_back(delta);
    }
    DeleteAll(m_previous);
    DeleteAll(m_results);

    if (deltas.empty() || m_n <= 0) {
        DeleteAll(deltas);
        return false;
    }

    // m_results stays sorted by descending value and holds at most N entries.
    m_results.push_back(deltas[0]);
    const size_t n = (size_t)m_n;
    for (size_t i = 1; i < deltas.size(); ++i) {
        CTopNEntry* d = deltas[i];
        if (d->m_value > m_results.back()->m_value) {
            // before the first kept entry of equal or lower value
            auto at = std::lower_bound(m_results.begin(), m_results.end(), d,
                                       [](const CTopNEntry* kept, const CTopNEntry* x) {
                                           return kept->m_value > x->m_value;
                                       });
            // With N = 2 and deltas 5, 3, 7 the list goes 5, then 5 3, then 7 5 3, and the 3 is
            // deleted.
            m_results.insert(at, d);
            if (m_results.size() > n) {
                delete m_results.back();
                m_results.pop_back();
            }
        } else if (m_results.size() < n) {
            m_results.push_back(d);
        } else {
            delete d;
        }
    }

    // Subjects that did not change are not reported.
    auto zero = std::stable_partition(m_results.begin(), m_results.end(),
                                      [](const CTopNEntry* e) { return e->m_value != 0; });
    // A partition keeps the zero entries intact at the tail, so they can still be deleted before
    // the erase.
    for (auto it = zero; it != m_results.end(); ++it)
        delete *it;
    m_results.erase(zero, m_results.end());
    return !m_results.empty();
}
