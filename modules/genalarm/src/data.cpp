// The generic alarm data table (.1.3.6.1.4.1.1977.25.2.1): one row per
// sampled instance, indexed by the control row, the instance's length and
// the instance itself; the sampling pass and the events of the modes.
#include "genalarm.h"

#include <varnex/events.h>

#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

namespace genAlarm {

namespace {

// Column types, ended by the all-zero row. Get writes the union member that fits the type given
// here, so the two must change together. Columns 2 and 5 both show the sampled value, once as a
// 32-bit integer and once as a 64-bit counter.
const var_t kDataVars[] = {
    {1, KX_ASN_OBJID, KX_ACCESS_READ_ONLY, 0, 0},
    {2, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {3, KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 0, 0},
    {4, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0},
    {5, KX_ASN_COUNTER64, KX_ACCESS_READ_ONLY, 0, 0},
    {0, 0, 0, 0, 0},
};

const uint32_t kControlEntry[] = {1, 3, 6, 1, 4, 1, 1977, 25, 1, 1};
const uint32_t kDataEntry[] = {1, 3, 6, 1, 4, 1, 1977, 25, 2, 1};
// just past the whole data table: where a walk through it goes on
const uint32_t kAfterDataTable[] = {1, 3, 6, 1, 4, 1, 1977, 25, 2, 2};
// Length shared by the three identifier arrays above; each is passed with this count, so each must
// keep exactly ten entries.
constexpr int kEntryLen = 10;
// data entry, column, control index and length before the instance
constexpr int kDataOverhead = kEntryLen + 3;

// Uses the monotonic clock, so that setting the system time can neither stretch nor cut short a
// pass. 2 s and 500000000 ns give 2500.
long long NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool Absent(int type)
{
    return type == KX_ASN_NOSUCHOBJECT || type == KX_ASN_NOSUCHINSTANCE;
}

// Replaces the identifier with the first n entries of head and then tail. With kControlEntry and
// the tail {4, 7} the result ends in 1977.25.1.1.4.7, which is column 4 of control row 7.
void SetOid(KX_OBJID_T* oid, const uint32_t* head, int n, std::initializer_list<uint32_t> tail)
{
    KXObjidSet(oid, head, n);
    std::vector<uint32_t> t(tail);
    KXObjidAppend(oid, t.data(), int(t.size()));
}

}  // namespace

// ---- data rows ---------------------------------------------------------------------------

CGenAlarmDataRow::CGenAlarmDataRow(CGenAlarmControlRow* control, const uint32_t* x, int n)
    : m_control(control), m_instance(x, x + n)
{
    // Done in the body because Create calls InitState, which writes back through SetValue: m_value
    // must already be constructed by then.
    m_mode.reset(CGenAlarmMode::Create(control->Mode(), this));
}

CGenAlarmDataRow::~CGenAlarmDataRow() = default;

// Fills only the union member and leaves v->type alone; a column outside 1 to 5 changes nothing.
void CGenAlarmDataRow::Get(int column, KX_ASNVALUE_T* v) const
{
    switch (column) {
    case 1: KXObjidSet(&v->v.oid, m_instance.data(), int(m_instance.size())); break;
    case 2: v->v.i = m_value.toInt32(); break;
    case 3: v->v.u = m_events; break;
    case 4: v->v.u = m_lastEvent; break;
    case 5: {
        unsigned int pair[2];
        m_value.setCounter64(pair);
        v->v.c64.high = pair[0];
        v->v.c64.low = pair[1];
        break;
    }
    default: break;
    }
}

// Turns a GET answer into a number for the mode. Signed and unsigned types are converted
// separately, so a gauge above 2147483647 does not become negative.
bool CGenAlarmDataRow::Sample(const KX_ASNVALUE_T& value, BigInt* sample)
{
    switch (value.type) {
    case KX_ASN_NOSUCHINSTANCE:
        m_mode->InitState();
        return false;
    case KX_ASN_COUNTER64:
        *sample = BigInt((unsigned long)(((uint64_t)value.v.c64.high << 32) | value.v.c64.low));
        return true;
    case KX_ASN_INTEGER:
        *sample = BigInt(int(value.v.i));
        return true;
    case KX_ASN_COUNTER32:
    case KX_ASN_GAUGE32:
    case KX_ASN_TIMETICKS:
        *sample = BigInt((unsigned int)value.v.u);
        return true;
    default:
        // not a number (text, identifier, address) or no such object: no sample
        return false;
    }
}

// Builds and sends one trap: names the ten fixed bindings, reads their values, adds the extra
// ones, expands the texts, then raises the event. The mode publishes its value through SetValue
// before it calls this, so the trap can carry the sample that caused it.
void CGenAlarmDataRow::GenerateEvent(int kind)
{
    const uint32_t c = m_control->GetIndex();
    const uint32_t n = uint32_t(m_instance.size());
    const int extra = m_control->BindingCount();
    const int total = 10 + extra;
    // The bindings go into the data table's list, kept from one event to
    // the next: a row at the binding bound needs megabytes of them, which
    // would otherwise be allocated, faulted in and unmapped for every trap.
    // An event raised while another one's trap is built (through an event
    // handler) gets a list of its own.
    CGenAlarmDataTable* table = CGenAlarmDataTable::_instance;
    KX_VARBIND_T* kept = table ? table->TakeBindings(total) : nullptr;
    KX_VARBINDLIST_T spare;
    KXVarBindListInit(&spare);
    // Without a list the event is dropped whole: no trap, no count, no new time of last event.
    if (!kept && !KXVarBindListRealloc(&spare, total))
        return;
    // The kept array may be longer than this trap needs, so the list handed on carries total as
    // its count and not the array's own size.
    KX_VARBINDLIST_T list{kept ? kept : spare.list, total};
    auto control = [&](KX_VARBIND_T* vb, uint32_t col) { SetOid(&vb->oid, kControlEntry, kEntryLen, {col, c}); };
    auto data = [&](KX_VARBIND_T* vb, uint32_t col) {
        SetOid(&vb->oid, kDataEntry, kEntryLen, {col, c, n});
        KXObjidAppend(&vb->oid, m_instance.data(), int(m_instance.size()));
    };
    // entries 7 to 10 by kind: thresholds, durations, severity, description
    static const uint32_t kByKind[3][4] = {{10, 12, 16, 18}, {11, 13, 17, 19}, {21, 22, 24, 25}};
    const uint32_t* own = kByKind[kind == EVENT_RISING ? 0 : kind == EVENT_FALLING ? 1 : 2];
    // The order of these ten is what "$N" in the descriptions counts by, so moving one changes the
    // meaning of configured texts.
    control(&list.list[0], 4);
    control(&list.list[1], 5);
    data(&list.list[2], 1);
    control(&list.list[3], 7);
    control(&list.list[4], 9);
    data(&list.list[5], 2);
    for (int i = 0; i < 4; ++i)
        control(&list.list[6 + i], own[i]);
    for (int i = 0; i < 10; ++i)
        KXMibGet(&list.list[i]);

    // the extra bindings of the varbind table, its rows of this control row
    // taken in one ordered pass
    const Ids suffix(m_instance.begin() + std::min(m_instance.size(), m_control->Pattern().prefix.size()),
                     m_instance.end());
    // One slot more than needed, so that the binding number, which starts at 1, is the subscript;
    // slot 0 stays null.
    std::vector<const CGenAlarmVarBindRow*> rows(size_t(extra) + 1, nullptr);
    if (CGenAlarmVarBindTable* vt = CGenAlarmVarBindTable::_instance) {
        for (auto it = vt->FindRowIt(&c, 1, true); it != vt->end(); ++it) {
            const melis::IMelisRow* row = *it;
            // Rows come in index order, so the first one of another control row ends the search.
            if (row->GetIndexLen() != 2 || row->GetVIndex()[0] != c)
                break;
            const uint32_t i = row->GetVIndex()[1];
            // Rows numbered above the present binding count may exist; they are passed over and
            // must not write outside the vector.
            if (i >= 1 && i <= uint32_t(extra))
                rows[i] = dynamic_cast<const CGenAlarmVarBindRow*>(row);
        }
    }
    static const uint32_t kZeroDotZero[] = {0, 0};
    for (int i = 1; i <= extra; ++i) {
        KX_VARBIND_T* vb = &list.list[9 + i];
        const CGenAlarmVarBindRow* row = rows[size_t(i)];
        if (!row || !row->IsSet()) {
            // an entry nothing was given for: zeroDotZero, no value (a
            // binding needs a name of two sub-identifiers at least)
            KXObjidSet(&vb->oid, kZeroDotZero, 2);
            continue;
        }
        const VarBindSpec& spec = row->Spec();
        // The entry asks for the sampled value itself: it is bound as column 5 of this very data
        // row.
        if (spec.value) {
            data(vb, 5);
        } else {
            KXObjidSet(&vb->oid, spec.oid.data(), int(spec.oid.size()));
            // The suffix is what the instance has beyond the pattern's prefix. With a prefix of 10
            // sub-identifiers and an instance of 12, position 0 appends the 11th alone and
            // position 1 the 12th; a negative position, or one past the end, appends both.
            if (spec.suffix) {
                if (spec.position >= 0 && size_t(spec.position) < suffix.size())
                    KXObjidAppend(&vb->oid, &suffix[size_t(spec.position)], 1);
                else
                    KXObjidAppend(&vb->oid, suffix.data(), int(suffix.size()));
            }
        }
        KXMibGet(vb);
    }

    // "$N" references in the event description, then in the variable's
    auto valueText = [&](int entry) {
        char buf[255];
        KXAsnValueSprintX(&list.list[entry - 1].value, buf, sizeof buf, 1);
        return std::string(buf);
    };
    // Each text is replaced at once and valueText reads the live list. So "$10" in the variable's
    // description yields the expanded event description, while "$2" in the event description
    // yields the other text still unexpanded.
    for (int entry : {10, 2}) {
        KX_VARBIND_T* vb = &list.list[entry - 1];
        if (vb->value.type != KX_ASN_OCTETSTRING)
            continue;
        std::string text(reinterpret_cast<const char*>(vb->value.v.os.data ? vb->value.v.os.data : (unsigned char*)""),
                         vb->value.v.os.len);
        const std::string expanded = ExpandReferences(text, total, valueText);
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, expanded.data(), int(expanded.size()));
    }

    static const char* const kTraps[] = {".1.3.6.1.4.1.1977.0.34", ".1.3.6.1.4.1.1977.0.35", ".1.3.6.1.4.1.1977.0.36",
                                         ".1.3.6.1.4.1.1977.0.37"};
    KX_OBJID_T trap, enterprise;
    // The kind must lie between 1 and 4: it picks the trap name here and the specific number
    // below, so kind 1 goes with 0.34 and 34.
    KXObjidSetStr(&trap, kTraps[kind - 1]);
    KXObjidSetStr(&enterprise, ".1.3.6.1.4.1.1977");
    KXEventPulse(m_control->EventIndex(kind), &trap, &enterprise, 33 + kind, &list, nullptr);

    m_lastEvent = KXGetSysUpTime();
    // Rising and falling share one test: either event index being set counts both kinds. Push is
    // counted by the match index. The time of the last event is stored in any case.
    const bool counted = (kind == EVENT_RISING || kind == EVENT_FALLING)
                             ? (m_control->EventIndex(EVENT_RISING) > 0 || m_control->EventIndex(EVENT_FALLING) > 0)
                             : m_control->EventIndex(EVENT_MATCH) > 0;
    if (counted)
        ++m_events;
    // the kept list is emptied of the values, its size stays
    if (kept) {
        // Values must be freed before the list is given back, since TakeBindings promises empty
        // bindings to the next event.
        for (int i = 0; i < total; ++i)
            KXVarBindFree(&list.list[i]);
        table->ReturnBindings();
    }
    KXVarBindListFree(&spare);
}

// ---- data table ------------------------------------------------------------------------------

CGenAlarmDataTable* CGenAlarmDataTable::_instance = nullptr;

CGenAlarmDataTable::CGenAlarmDataTable() : IMelisTable(kDataVars, 0, 0, false, false, 0, 0)
{
    KXVarBindListInit(&m_bindings);
    _instance = this;
}

KX_VARBIND_T* CGenAlarmDataTable::TakeBindings(int count)
{
    // The taken test comes first, so the array is never reallocated while an outer event still
    // holds pointers into it. It only grows: after a trap of 40 bindings, one of 12 uses the same
    // array.
    if (m_bindingsTaken || (m_bindings.count < count && !KXVarBindListRealloc(&m_bindings, count)))
        return nullptr;
    m_bindingsTaken = true;
    return m_bindings.list;
}

CGenAlarmDataTable::~CGenAlarmDataTable()
{
    ClearTable();
    KXVarBindListFree(&m_bindings);
    // Cleared only if it still points here, as a table constructed later would have put itself in
    // its place.
    if (_instance == this)
        _instance = nullptr;
}

void CGenAlarmDataTable::RemoveRowsOf(uint32_t c)
{
    while (RemoveRowWithPrefix(c)) {
    }
}

// Feeds one instance's value to its data row, making the row at first sight. Returns true only if
// the sample raised an event.
bool CGenAlarmDataTable::Process(uint32_t c, CGenAlarmControlRow* control, const KX_OBJID_T& x,
                                 const KX_ASNVALUE_T& value)
{
    const int n = int(x.len);
    // The data row's identifier holds the instance behind 13 other sub-identifiers, so an instance
    // that is itself legal can still be too long to be a row.
    if (kDataOverhead + n > KX_MAX_OID_LEN) {
        if (!control->longLogged) {
            char text[1408];
            KXObjidSprintf(text, &x);
            KXLog(2, "genalarm row %u: instance %s is too long for a data row identifier; skipped", c, text);
            control->longLogged = true;
        }
        return false;
    }
    std::vector<uint32_t> key;
    key.reserve(size_t(n) + 2);
    key.push_back(c);
    key.push_back(uint32_t(n));
    key.insert(key.end(), x.ids, x.ids + n);
    auto* row = dynamic_cast<CGenAlarmDataRow*>(FindRow(key.data(), int(key.size())));
    // The row is added before its value's type is looked at, so an instance holding text gets a
    // row too; its value stays 0 and it raises no event. It must be in the table before
    // ProcessSample, because an event reads this row's cells by name.
    if (!row) {
        row = new CGenAlarmDataRow(control, x.ids, n);
        if (!AddRow(row, key.data(), int(key.size()))) {
            delete row;
            return false;
        }
    }
    BigInt sample;
    if (!row->Sample(value, &sample))
        return false;
    return row->ModeObject()->ProcessSample(sample);
}

// First drops the rows whose instance has vanished, then samples: one GET for a plain identifier,
// a GETNEXT walk for a pattern. Both parts draw on the same time budget, counted from start.
int CGenAlarmDataTable::OnAlarmInterval(uint32_t c, CGenAlarmControlRow* control)
{
    const long long start = NowMs();
    auto overTime = [&] { return NowMs() - start >= PASS_TIME_BUDGET_MS; };

    // rows whose instance is gone
    {
        // Rows are collected first and removed after the loop, so that the iterator never stands
        // on a removed row.
        std::vector<melis::IMelisRow*> gone;
        for (auto it = FindRowIt(&c, 1, true); it != end(); ++it) {
            melis::IMelisRow* row = *it;
            if (row->GetIndexLen() < 2 || row->GetVIndex()[0] != c)
                break;
            KX_VARBIND_T vb;
            KXVarBindInit(&vb);
            // Strips the control index and the length from the key: {7, 3, 1, 2, 3} asks for
            // 1.2.3.
            KXObjidSet(&vb.oid, row->GetVIndex() + 2, row->GetIndexLen() - 2);
            KXMibGet(&vb);
            if (Absent(vb.value.type))
                gone.push_back(row);
            KXVarBindFree(&vb);
            if (overTime())
                break;
        }
        for (melis::IMelisRow* row : gone)
            RemoveThisRow(row);
    }

    const CompiledPattern& pattern = control->Pattern();
    KX_OBJID_T p;
    if (!KXObjidSet(&p, pattern.prefix.data(), int(pattern.prefix.size())))
        return 0;
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);

    if (!pattern.wildcard) {
        KXObjidCopy(&vb.oid, &p);
        KXMibGet(&vb);
        int fired = 0;
        if (!Absent(vb.value.type) && Process(c, control, vb.oid, vb.value))
            fired = 1;
        KXVarBindFree(&vb);
        return fired;
    }

    KX_OBJID_T dataEntry, afterData;
    KXObjidSet(&dataEntry, kDataEntry, kEntryLen);
    KXObjidSet(&afterData, kAfterDataTable, kEntryLen);
    if (!control->resume.empty())
        KXObjidSet(&vb.oid, control->resume.data(), int(control->resume.size()));
    else
        KXObjidCopy(&vb.oid, &p);

    int fired = 0;
    int steps = 0;
    bool complete = false;
    for (;;) {
        if (steps >= PASS_STEP_BUDGET || overTime())
            break;
        // Every GETNEXT counts, also for instances that do not match, so a narrow pattern over a
        // large subtree is bounded too.
        ++steps;
        KX_OBJID_T before;
        KXObjidCopy(&before, &vb.oid);
        // The walk also ends when an answer does not lie after the identifier asked for; following
        // it could loop until the budget ran out, at every interval.
        if (!KXMibGetNext(&vb) || vb.value.type == KX_ASN_ENDOFMIBVIEW || !KXObjidIsPrefix(&p, &vb.oid) ||
            KXObjidCompare(&vb.oid, &before) <= 0) {
            complete = true;
            break;
        }
        // Sampling these rows would add rows to the table being walked, each of them a new
        // instance to sample.
        if (KXObjidIsPrefix(&dataEntry, &vb.oid)) {
            // this module's own data rows are never sampled: skip the table
            KXObjidCopy(&vb.oid, &afterData);
            continue;
        }
        if (pattern.Matches(vb.oid.ids, int(vb.oid.len)) && Process(c, control, vb.oid, vb.value))
            ++fired;
    }
    if (complete) {
        control->resume.clear();
    } else {
        // Keeps the last identifier reached; GETNEXT goes on behind it, so it is not sampled
        // twice. A walk of 5000 instances at 2000 steps a pass needs at least three intervals.
        control->resume.assign(vb.oid.ids, vb.oid.ids + vb.oid.len);
        if (!control->budgetLogged) {
            KXLog(2,
                  "genalarm row %u: a sampling pass stopped at its budget of %d instances or %d ms; "
                  "it goes on at the next interval",
                  c, PASS_STEP_BUDGET, PASS_TIME_BUDGET_MS);
            control->budgetLogged = true;
        }
    }
    KXVarBindFree(&vb);
    return fired;
}

}  // namespace genAlarm
