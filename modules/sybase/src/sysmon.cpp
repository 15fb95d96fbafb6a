// sp_sysmon runs, report capture and the rules that turn report lines into
// data rows.
#include "sysmon.h"

#include "sqlquery.h"

#include <kx/configurator.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sybase {

// Runs sp_sysmon on a timer, captures the report it prints and turns matching lines into data
// rows. A control row owns numbered match rules; each rule holds an expression and the value names
// taken from a header's format. RunSysMon submits the command, OnStoredProcMsg gathers the lines
// while it runs, and OnQueryFinished has ProcessOutput try every rule on every line. Match and
// data rows start their index with the control row's index, which is how they are found and
// removed. The tables reach each other through these pointers, which are tested for null before
// use.
SybaseSysMonHeaderTable* SybaseSysMonHeaderTable::_instance = nullptr;
SybaseSysMonMatchTable* SybaseSysMonMatchTable::_instance = nullptr;
SybaseSysMonDataTable* SybaseSysMonDataTable::_instance = nullptr;
SybaseSysMonControlTable* SybaseSysMonControlTable::_instance = nullptr;

namespace {

const var_t kHeaderVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 1, INT32_MAX},
    {2, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},
    {3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {4, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {5, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {0, 0, 0, 0, 0},
};

// Column 4 may be 0, which names no header and keeps the rule from being ready.
const var_t kMatchVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 1, INT32_MAX},
    {2, KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, 0, 255},
    {3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, 0, 255},
    {4, KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 0, INT32_MAX},
    {0, 0, 0, 0, 0},
};

// Column 3 holds a hundredfold value, so 12.5 in the report reads as 1250.
const var_t kDataVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 1, INT32_MAX},
    {2, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {3, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, INT32_MIN, INT32_MAX},
    {0, 0, 0, 0, 0},
};

// Column 10 lets one run last from a second to a day, 86400 seconds. IsReady also compares it with
// the sample interval in column 8.
const var_t kControlVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 1, INT32_MAX},
    {2, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},
    {3, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2},
    {4, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {5, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {6, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, KX_PASSWORD_MARKER, 255},
    {7, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {8, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, kMaxIntervalSeconds},
    {9, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 65536},
    {10, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 86400},
    {11, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 1, 3},
    {12, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0},
    {13, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0},
    {0, 0, 0, 0, 0},
};

}  // namespace

// ---- headers ----

SybaseSysMonHeaderTable::SybaseSysMonHeaderTable() : IMelisBasicControlTable(kHeaderVars, 2, 0, 0, true) {}

tessaro::IConfigurator* SybaseSysMonHeaderTable::CreateConfigurator()
{
    using tessaro::IConfigurator;
    IConfigurator* c = IConfigurator::Create("sysmonheader", "Sybase SysMon Header table",
                                             ".1.3.6.1.4.1.1977.22.14.4.1.1", IConfigurator::ROW_STATUS, 2, 3);
    if (!c)
        return nullptr;
    // The numbers are columns of kHeaderVars and have to follow it.
    c->AddString(4, "format", "The foramt string for this row");
    c->AddString(5, "description", "A textual description of this row");
    return c;
}

void SybaseSysMonHeaderRow::Get(int column, KX_ASNVALUE_T* v) const
{
    switch (column) {
    case 1: v->v.i = static_cast<int32_t>(GetIndex()); break;
    case 3: PutText(v, m_owner); break;
    case 4: PutText(v, m_format); break;
    case 5: PutText(v, m_description); break;
    default: break;
    }
}

bool SybaseSysMonHeaderRow::Assign(int column, const KX_ASNVALUE_T* v)
{
    switch (column) {
    case 3: m_owner = OctetText(v); break;
    case 4: m_format = OctetText(v); break;
    case 5: m_description = OctetText(v); break;
    default: break;
    }
    return true;
}

// A header is busy while a rule that names it belongs to an active control row. All rules are
// walked because they are keyed by control row, not by header; the first hit is enough.
bool SybaseSysMonHeaderRow::IsBusy() const
{
    SybaseSysMonMatchTable* match = SybaseSysMonMatchTable::_instance;
    SybaseSysMonControlTable* control = SybaseSysMonControlTable::_instance;
    if (!match || !control)
        return false;
    melis::GroupLock lock(*match);
    for (auto it = match->begin(); it != match->end(); ++it) {
        const auto* rule = static_cast<const SybaseSysMonMatchRow*>(*it);
        if (rule->Header() != static_cast<int32_t>(GetIndex()))
            continue;
        melis::GroupLock controlLock(*control);
        // The first index part of a rule is the index of the control row that owns it.
        const auto* row = dynamic_cast<const SybaseSysMonControlRow*>(control->FindRow(rule->GetVIndex()[0]));
        if (row && row->IsActiveRow())
            return true;
    }
    return false;
}

// ---- match rules ----

SybaseSysMonMatchTable::SybaseSysMonMatchTable() : IMelisTable(kMatchVars, 2, 0, true, true, 0, 0) {}

bool SybaseSysMonMatchTable::ValidIndex(const uint32_t* ids, int count) const
{
    // rules come only from the control row's rule count
    return count == 2 && ids[0] != 0 && ids[1] != 0 && FindRow(ids, count) != nullptr;
}

void SybaseSysMonMatchTable::RemoveRows(unsigned controlIndex)
{
    if (controlIndex == 0)
        return;
    melis::GroupLock lock(*this);
    // The call itself does the removing; the loop ends once no rule of this control row is left.
    while (RemoveRowWithPrefix(controlIndex)) {
    }
}

// Throws away the control row's rules and adds new ones numbered from 1, so expressions and header
// choices made before are lost. For control row 4 and a count of 2 the rules are 4.1 and 4.2.
void SybaseSysMonMatchTable::CreateRows(unsigned controlIndex, int count)
{
    melis::GroupLock lock(*this);
    RemoveRows(controlIndex);
    for (int k = 1; k <= count; ++k) {
        auto* row = new SybaseSysMonMatchRow();
        if (!AddRow(row, controlIndex, static_cast<uint32_t>(k)))
            delete row;
    }
}

// Every rule needs an expression and a header number. A control row without rules also gets true,
// which is why its own IsReady tests the count first.
bool SybaseSysMonMatchTable::IsReady(unsigned controlIndex)
{
    melis::GroupLock lock(*this);
    const uint32_t first = controlIndex;
    for (auto it = FindRowIt(&first, 1, true); it != end(); ++it) {
        const auto* rule = static_cast<const SybaseSysMonMatchRow*>(*it);
        // Rows come in index order, so the first rule of another control row ends the walk.
        if (rule->GetVIndex()[0] != controlIndex)
            break;
        if (!rule->HasExpression() || rule->Header() < 1)
            return false;
    }
    return true;
}

tessaro::IConfigurator* SybaseSysMonMatchTable::CreateConfigurator(tessaro::IConfigurator* parent)
{
    tessaro::IConfigurator* c = tessaro::IConfigurator::Create("sysmonmatch", "Sybase SysMon Match table",
                                                               ".1.3.6.1.4.1.1977.22.14.4.3.1", parent);
    if (!c)
        return nullptr;
    c->AddString(2, "description", "A textual description of this row");
    c->AddString(3, "expr", "A regular expression used to identify data in a sysmon report");
    c->AddInteger(4, "header", "An index into an active row in the sybaseSysMonHeader table");
    return c;
}

SybaseSysMonMatchRow::~SybaseSysMonMatchRow()
{
    // The search state was allocated from the compiled expression, so it is freed first.
    mavFreeSearch(m_search);
    mavFree(m_compiled);
}

void SybaseSysMonMatchRow::Get(int column, KX_ASNVALUE_T* v) const
{
    switch (column) {
    case 1: v->v.i = GetIndexLen() >= 2 ? static_cast<int32_t>(GetVIndex()[1]) : 0; break;
    case 2: PutText(v, m_description); break;
    case 3: PutText(v, m_expr); break;
    case 4: v->v.i = m_header; break;
    default: break;
    }
}

// Compiles the new text before touching the old one, so an expression that does not compile is
// refused and the former one keeps working. An empty text is accepted and leaves the rule without
// a matcher.
bool SybaseSysMonMatchRow::SetExpression(const std::string& text)
{
    MAV* compiled = nullptr;
    if (!text.empty()) {
        compiled = mavCompile(text.data(), static_cast<int>(text.size()), MAV_EXTENDED);
        if (!compiled)
            return false;
    }
    mavFreeSearch(m_search);
    mavFree(m_compiled);
    m_compiled = compiled;
    // The search state belongs to one compiled expression, so the two are always replaced
    // together.
    m_search = compiled ? mavPreallocSearch(compiled) : nullptr;
    m_expr = text;
    return true;
}

bool SybaseSysMonMatchRow::Assign(int column, const KX_ASNVALUE_T* v)
{
    switch (column) {
    case 2: m_description = OctetText(v); break;
    // The only column whose value can be refused at this stage.
    case 3: return SetExpression(OctetText(v));
    case 4: {
        m_header = v->v.i;
        // The names are a copy taken at this moment: the format "a,,b" gives "a", "" and "b". If
        // no header is found the list stays empty, and ProcessMessage then skips the rule.
        m_names.clear();
        SybaseSysMonHeaderTable* headers = SybaseSysMonHeaderTable::_instance;
        if (headers && m_header > 0) {
            melis::GroupLock lock(*headers);
            if (const auto* h = dynamic_cast<const SybaseSysMonHeaderRow*>(headers->FindRow(uint32_t(m_header))))
                m_names = SplitFormat(h->Format());
        }
        break;
    }
    default: break;
    }
    return true;
}

bool SybaseSysMonMatchRow::Consistent(int column, const KX_ASNVALUE_T* v) const
{
    if (column != 4)
        return true;
    // 0 names no header: the rule is then not ready
    if (v->v.i == 0)
        return true;
    SybaseSysMonHeaderTable* headers = SybaseSysMonHeaderTable::_instance;
    // Negative numbers are turned away before the cast to an unsigned index below.
    if (!headers || v->v.i < 0)
        return false;
    melis::GroupLock lock(*headers);
    const auto* h = dynamic_cast<const SybaseSysMonHeaderRow*>(headers->FindRow(uint32_t(v->v.i)));
    // the saved state activates rows after all of them are restored, so a
    // header only needs to exist until start-up is over
    return h && (h->GetStatus() == melis::RS_ACTIVE || !KXMasterBooted());
}

void SybaseSysMonMatchRow::ResetMatcher()
{
    mavResetSearch(m_search);
}

// Searches one report line and, on a match, adds a data row for each value found in it. It takes
// no lock itself: ProcessOutput calls it with both the data and the match table locked.
void SybaseSysMonMatchRow::ProcessMessage(const char* line, int length)
{
    // Without names no value could be labelled, so the search is not even started.
    if (m_names.empty() || !m_compiled)
        return;
    // each line is searched on its own
    mavResetSearch(m_search);
    if (mavMatch(m_compiled, line, length, MAV_LINES, m_search) == 0)
        return;
    SybaseSysMonDataTable* data = SybaseSysMonDataTable::_instance;
    const uint32_t* x = GetVIndex();
    if (data && x && GetIndexLen() >= 2) {
        uint32_t n = 0;
        // With the names "per sec" and "count", the line "Commits  12.5  300" gives "Commits:per
        // sec" with 1250 and "Commits:count" with 30000.
        for (auto& [name, value] : ScanReportLine(line, length, m_names)) {
            auto* row = new SybaseSysMonDataRow(name, value);
            // The index is control row, rule and position in the line, and n starts again at 1 for
            // each line.
            if (!data->AddRow(row, x[0], x[1], ++n))
                delete row;
        }
    }
    mavResetSearch(m_search);
}

// ---- data ----

SybaseSysMonDataTable::SybaseSysMonDataTable() : IMelisTable(kDataVars, 3, 0, true, true, 0, 0) {}

void SybaseSysMonDataTable::RemoveRows(unsigned controlIndex)
{
    // Index 0 stands for no control row, so there is nothing to remove.
    if (controlIndex == 0)
        return;
    melis::GroupLock lock(*this);
    while (RemoveRowWithPrefix(controlIndex)) {
    }
}

void SybaseSysMonDataRow::Get(int column, KX_ASNVALUE_T* v) const
{
    if (column == 2)
        PutText(v, m_name);
    else if (column == 3)
        v->v.i = m_value;
}

// ---- control ----

SybaseSysMonControlTable::SybaseSysMonControlTable() : IMelisBasicControlTable(kControlVars, 2, 0, 0, true) {}

tessaro::IConfigurator* SybaseSysMonControlTable::CreateConfigurator()
{
    using tessaro::IConfigurator;
    IConfigurator* c = IConfigurator::Create("sysmon", "Sybase SysMon Control table", ".1.3.6.1.4.1.1977.22.14.4.2.1",
                                             IConfigurator::ROW_STATUS, 2, 4);
    if (!c)
        return nullptr;
    // These numbers are columns of kControlVars, and 1 and 2 are the bounds it sets for column 3.
    c->AddInteger(3, "datacontrol", "Controls data collection for this row");
    c->AddEnum(3, 1, "on");
    c->AddEnum(3, 2, "off");
    c->AddString(5, "username", "The username used to logon to the database");
    c->AddString(6, "password", "The password used to logon to the database");
    c->AddString(7, "servername", "The name of the database");
    c->AddInteger(8, "sample", "The sample interval in seconds");
    c->AddInteger(10, "duration", "The duration of the sysmon sample in seconds");
    return c;
}

SybaseSysMonControlRow::~SybaseSysMonControlRow()
{
    if (m_active)
        OnDeactivate();
    // Comes before the removals, because a run that ended later would look for its rules and add
    // data rows again.
    StopMonitoring();
    if (GetIndex() != 0) {
        if (SybaseSysMonDataTable::_instance)
            SybaseSysMonDataTable::_instance->RemoveRows(GetIndex());
        if (SybaseSysMonMatchTable::_instance)
            SybaseSysMonMatchTable::_instance->RemoveRows(GetIndex());
    }
}

void SybaseSysMonControlRow::Get(int column, KX_ASNVALUE_T* v) const
{
    if (GetShared(column, v))
        return;
    switch (column) {
    case 8: v->v.i = m_sample; break;
    case 9: v->v.i = m_ruleCount; break;
    case 10: v->v.i = m_duration; break;
    default: {
        // Columns 11 to 13 change when a run starts or ends, so they are read under the mutex that
        // guards those changes.
        std::lock_guard<std::recursive_mutex> g(m_mutex);
        switch (column) {
        case 11: v->v.i = m_status; break;
        case 12: v->v.u = m_finished; break;
        case 13: v->v.u = m_lastDuration; break;
        default: break;
        }
    }
    }
}

// Keeps the value only; Commit draws the consequences for columns 3 and 9.
bool SybaseSysMonControlRow::Assign(int column, const KX_ASNVALUE_T* v)
{
    if (AssignShared(column, v))
        return true;
    switch (column) {
    case 8: m_sample = v->v.i; break;
    case 9: m_ruleCount = v->v.i; break;
    case 10: m_duration = v->v.i; break;
    default: break;
    }
    return true;
}

void SybaseSysMonControlRow::SetupRules()
{
    // Remembers the count the rules are made for, so that an unchanged count does not remake them.
    m_ruleRows = m_ruleCount;
    if (SybaseSysMonMatchTable::_instance && GetIndex() != 0)
        SybaseSysMonMatchTable::_instance->CreateRows(GetIndex(), m_ruleCount);
}

bool SybaseSysMonControlRow::Commit(int column, const KX_ASNVALUE_T*)
{
    // Setting the same rule count again must keep the rules: remaking them would drop every
    // expression the user has entered.
    if (column == 3)
        SyncDataControl();
    else if (column == 9 && m_ruleCount != m_ruleRows)
        SetupRules();
    return true;
}

bool SybaseSysMonControlRow::Undo(int column, const KX_ASNVALUE_T* old)
{
    // With the old count back, the rules are remade only if the commit had already replaced them;
    // otherwise they keep their contents.
    Assign(column, old);
    if (column == 3)
        SyncDataControl();
    else if (column == 9 && m_ruleCount != m_ruleRows)
        SetupRules();
    return true;
}

bool SybaseSysMonControlRow::IsReady() const
{
    if (!m_login.Complete() || m_ruleCount < 1)
        return false;
    // A report may not last longer than the interval between two runs: a sample of 300 with a
    // duration of 600 is refused, 300 with 300 is accepted. A sample of 0 is not compared.
    if (m_sample != 0 && m_duration > m_sample)
        return false;
    return SybaseSysMonMatchTable::_instance && SybaseSysMonMatchTable::_instance->IsReady(GetIndex());
}

void SybaseSysMonControlRow::OnDeactivate()
{
    m_active = false;
    // Stopping comes first; otherwise a run could still put rows into the table just cleared.
    StopMonitoring();
    if (SybaseSysMonDataTable::_instance)
        SybaseSysMonDataTable::_instance->RemoveRows(GetIndex());
}

void SybaseSysMonControlRow::StartMonitoring()
{
    m_monitoring = true;
    StartTimer(m_sample, SysMonTimerProc, this, "sybaseSysMonControlTable", 288);
    // Runs straight away, so the first report does not wait for the timer.
    RunSysMon();
}

int SybaseSysMonControlRow::SysMonTimerProc(uint32_t, uint32_t, void* row)
{
    if (SybaseSysMonControlTable::_instance) {
        // The lock covers the whole start of a run, since RunSysMon reads settings that a SET can
        // change.
        melis::GroupLock lock(*SybaseSysMonControlTable::_instance);
        static_cast<SybaseSysMonControlRow*>(row)->RunSysMon();
    }
    return 0;
}

// Prepares and submits one run. Everything the callbacks use, that is the start time, status,
// report buffer and matchers, is set up before Submit, because they may be called as soon as the
// job is under way.
void SybaseSysMonControlRow::RunSysMon()
{
    // Asked for first: while an earlier run holds its place, the method must leave before it
    // clears the report that run is filling.
    SQLQueryJob* job = m_run.Next();
    if (!job) {
        KXLog(5, "[SYBASE] Sample interval for SybaseSysMonControlRow.%d is too low", static_cast<int>(GetIndex()));
        return;
    }
    m_start = KXGetSysUpTime();
    const std::string command = SysmonCommand(m_duration);
    {
        std::lock_guard<std::recursive_mutex> g(m_mutex);
        m_status = 2;
    }
    job->SetCallback(QueryCbk, this);
    job->SetSPCallback(StoredProcProc, this);
    job->SetLogin(m_login.server, m_login.user, m_login.password);
    job->AddSQL("SysmonReport", command);
    // Lines of the last run would otherwise be matched a second time.
    m_report.clear();
    if (SybaseSysMonMatchTable::_instance) {
        SybaseSysMonMatchTable* match = SybaseSysMonMatchTable::_instance;
        melis::GroupLock lock(*match);
        const uint32_t first = GetIndex();
        for (auto it = match->FindRowIt(&first, 1, true); it != match->end(); ++it) {
            auto* rule = static_cast<SybaseSysMonMatchRow*>(*it);
            if (rule->GetVIndex()[0] != first)
                break;
            rule->ResetMatcher();
        }
    }
    if (!m_run.Submit()) {
        std::lock_guard<std::recursive_mutex> g(m_mutex);
        // No callback is counted on after a failed Submit, so the failure is recorded here.
        m_status = 3;
        KXLog(3, "[SYBASE] SybaseSysMonControlRow.%u: the report could not be started", GetIndex());
    }
}

void SybaseSysMonControlRow::StoredProcProc(CS_SERVERMSG* message, void* row)
{
    static_cast<SybaseSysMonControlRow*>(row)->OnStoredProcMsg(message);
}

// Collects the report, which the procedure sends as server messages rather than as result rows.
// Each message with text becomes one entry of m_report, in order of arrival, whatever its
// severity.
void SybaseSysMonControlRow::OnStoredProcMsg(CS_SERVERMSG* message)
{
    if (!message)
        return;
    // textlen is used only when it is above 0 and below the buffer size; otherwise the whole
    // buffer is the limit. strnlen then also stops at an earlier NUL.
    const size_t limit = message->textlen > 0 && message->textlen < (CS_INT)sizeof message->text
                             ? static_cast<size_t>(message->textlen)
                             : sizeof message->text;
    const size_t len = strnlen(message->text, limit);
    if (len > 0)
        m_report.emplace_back(message->text, len);
}

void SybaseSysMonControlRow::QueryCbk(SQLQueryJob* job, void* row, bool cancelled, int status)
{
    static_cast<SybaseSysMonControlRow*>(row)->OnQueryFinished(job, cancelled, status);
}

// Ends a run: status 1 when the job ran and 3 otherwise. Without a connection the old data rows
// are removed, while after other failures the rows of the last good run stay.
void SybaseSysMonControlRow::OnQueryFinished(SQLQueryJob*, bool, int status)
{
    if (status == SQLQueryJob::STATUS_NO_CONNECT || status == SQLQueryJob::STATUS_NO_CONNECTION)
        if (SybaseSysMonDataTable::_instance)
            SybaseSysMonDataTable::_instance->RemoveRows(GetIndex());
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    m_finished = KXGetSysUpTime();
    // Both are unsigned tick counts, so the difference holds even when the counter wraps during
    // the run.
    m_lastDuration = m_finished - m_start;
    if (status == SQLQueryJob::STATUS_RAN) {
        // Done with m_mutex held, so whoever reads the status waits until the new rows are in
        // place.
        ProcessOutput();
        m_status = 1;
    } else {
        m_status = 3;
    }
}

// Replaces the control row's data with what its rules find in m_report. Every rule sees every
// line, so one line can give rows under several rules, and a report without a match leaves no
// rows.
void SybaseSysMonControlRow::ProcessOutput()
{
    SybaseSysMonDataTable* data = SybaseSysMonDataTable::_instance;
    SybaseSysMonMatchTable* match = SybaseSysMonMatchTable::_instance;
    if (!data || !match)
        return;
    // Held from the removal to the last line, so nobody who takes this lock finds the table half
    // filled.
    melis::GroupLock dataLock(*data);
    data->RemoveRows(GetIndex());
    const uint32_t first = GetIndex();
    for (const std::string& line : m_report) {
        // Taken anew for each line, so the rules are not locked for the whole length of a long
        // report.
        melis::GroupLock lock(*match);
        for (auto it = match->FindRowIt(&first, 1, true); it != match->end(); ++it) {
            auto* rule = static_cast<SybaseSysMonMatchRow*>(*it);
            if (rule->GetVIndex()[0] != first)
                break;
            rule->ProcessMessage(line.data(), static_cast<int>(line.size()));
        }
    }
}

}  // namespace sybase
