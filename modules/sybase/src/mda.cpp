// MDA collection: a control row's job runs the select statements of every
// data table against its server and replaces that server's rows with what
// came back.
#include "mda.h"

#include "sqlquery.h"

#include <kx/configurator.h>

#include <climits>
#include <cstring>
#include <map>

namespace sybase {

// Null while there is no control table; the code here tests it before each use.
SybaseMDAControlTable* SybaseMDAControlTable::_instance = nullptr;

namespace {

const var_t kControlVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 1, INT32_MAX},
    {2, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},
    {3, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2},
    {4, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 127},
    {5, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {6, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, KX_PASSWORD_MARKER, 255},
    {7, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {8, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, kMaxIntervalSeconds},
    {9, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 1, 65535},
    {10, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0},
    {11, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0},
    {12, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {13, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 0},
    {0, 0, 0, 0, 0},
};

// Vars and the MDADataRow constructor both ask this, so the extra busy column is declared for the
// same table whose rows compute it.
bool IsEngine(const MDATableDef& def)
{
    return strcmp(def.description, "SybaseMDAEngineTable") == 0;
}

}  // namespace

// ---- data tables ----

const var_t* MDATable::Vars(const MDATableDef& def)
{
    // Keyed by the def's address. The returned pointer stays good when other defs are added,
    // because map entries do not move and moving a vector keeps its buffer.
    static std::map<const MDATableDef*, std::vector<var_t>> built;
    static std::mutex mutex;
    std::lock_guard<std::mutex> g(mutex);
    auto it = built.find(&def);
    if (it != built.end())
        return it->second.data();
    std::vector<var_t> vars;
    int column = 1;
    // With index form 2, column 1 is the row number and the first selected column is 2; with form
    // 1 the first selected column is 1. MDADataRow::Get reverses this numbering.
    if (def.indexForm == 2)
        vars.push_back({column++, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 1, INT32_MAX});
    for (const std::string& name : SelectColumns(def.select)) {
        // Date columns are published as octet strings too; Get converts them.
        const int type = ColumnKind(def, name) == MDAKind::Integer ? KX_ASN_INTEGER : KX_ASN_OCTETSTRING;
        vars.push_back({column++, type, KX_ACCESS_READ_ONLY, 0, 0});
    }
    if (IsEngine(def))
        vars.push_back({column++, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0});
    vars.push_back({0, 0, 0, 0, 0});
    return built.emplace(&def, std::move(vars)).first->second.data();
}

MDATable::MDATable(const MDATableDef& def)
    : IMelisTable(Vars(def), def.indexForm, 0, true, true, 0, 0), m_def(def)
{
    for (const std::string& name : SelectColumns(def.select))
        m_kinds.push_back(ColumnKind(def, name));
    // The control table has to exist before the data tables are built: one that is not registered
    // is neither queried nor cleared.
    if (SybaseMDAControlTable::_instance)
        SybaseMDAControlTable::_instance->RegisterMDATable(this);
}

MDADataRow* MDATable::CreateDataRow(const sybaseDBI::Row& fetched) const
{
    return new MDADataRow(m_def, m_kinds, fetched);
}

// Takes ownership of the row: it ends up in the table or is deleted here, so the caller must not
// use it afterwards.
void MDATable::AddDataRow(melis::IMelisRow* row, int controlIndex, int rowNumber)
{
    if (m_def.indexForm == 2) {
        if (!AddRow(row, static_cast<uint32_t>(controlIndex), static_cast<uint32_t>(rowNumber))) {
            KXLog(5, "[SYBASE] Failed to add row %d.%d to %s table", controlIndex, rowNumber, Description());
            delete row;
        }
    } else if (m_def.indexForm == 1) {
        if (!AddRow(row, static_cast<uint32_t>(controlIndex))) {
            KXLog(5, "[SYBASE] Failed to add row %d to %s table", controlIndex, Description());
            delete row;
        }
    } else {
        delete row;
    }
}

void MDATable::RemoveServerRows(uint32_t controlIndex)
{
    melis::GroupLock lock(*this);
    // Removes one row per pass until none is left under this control index: for 3, that is 3.1,
    // 3.2 and so on. QueryFinished calls this with the table's lock already held, so the lock must
    // allow nesting on one thread.
    while (RemoveRowWithPrefix(controlIndex)) {
    }
}

MDADataRow::MDADataRow(const MDATableDef& def, const std::vector<MDAKind>& kinds, const sybaseDBI::Row& fetched)
    : m_def(def), m_values(kinds.size())
{
    // When the fetched column count differs from the expected one, no value is read: the row keeps
    // its kinds with zeros and empty texts, rather than values shifted into the wrong columns.
    const bool sized = fetched.size() == kinds.size();
    for (size_t i = 0; i < kinds.size(); ++i) {
        MDAValue& v = m_values[i];
        v.kind = kinds[i];
        if (!sized)
            continue;
        switch (v.kind) {
        case MDAKind::Integer: v.i = fetched[i]; break;
        case MDAKind::Text: v.s = static_cast<std::string>(fetched[i]); break;
        case MDAKind::DateTime: v.d = fetched[i]; break;
        }
    }
    if (!sized)
        return;
    // Positions 5, 6 and 7 are the sixth to eighth selected columns; the size test keeps a shorter
    // select from reading past the end.
    if (IsEngine(def) && m_values.size() >= 8)
        m_busy = BusyPercent(m_values[5].i, m_values[6].i, m_values[7].i);
    // The plan text is the last selected column; a single trailing newline is dropped.
    if (strcmp(def.description, "SybaseMDASysPlanTextTable") == 0 && !m_values.empty()) {
        std::string& plan = m_values.back().s;
        if (!plan.empty() && plan.back() == '\n')
            plan.pop_back();
    }
}

// For example, cpu 200, system 30 and user 50 give 80 * 100 / 200 = 40. The division truncates, a
// cpu of 0 or less gives 0 instead of dividing, and the result is held within 0 to 100.
int32_t MDADataRow::BusyPercent(int32_t cpu, int32_t system, int32_t user)
{
    if (cpu <= 0)
        return 0;
    // 64 bits: the sum and the product do not overflow
    const int64_t busy = (static_cast<int64_t>(system) + user) * 100 / cpu;
    return busy > 100 ? 100 : busy < 0 ? 0 : static_cast<int32_t>(busy);
}

void MDADataRow::Get(int column, KX_ASNVALUE_T* v) const
{
    int i = column - 1;
    if (m_def.indexForm == 2) {
        if (column == 1) {
            v->v.i = GetIndexLen() >= 2 ? static_cast<int32_t>(GetVIndex()[1]) : 0;
            return;
        }
        i = column - 2;
    }
    if (i < 0)
        return;
    // One past the selected values is the busy percentage, a column Vars declares only for the
    // Engine table.
    if (i == static_cast<int>(m_values.size())) {
        v->v.i = m_busy;
        return;
    }
    if (i > static_cast<int>(m_values.size()))
        return;
    const MDAValue& value = m_values[i];
    switch (value.kind) {
    case MDAKind::Integer: v->v.i = value.i; break;
    case MDAKind::Text: PutText(v, value.s); break;
    case MDAKind::DateTime: KXDateTimeToOctetString(&value.d, &v->v.os); break;
    }
}

// ---- control table ----

SybaseMDAControlTable::SybaseMDAControlTable() : IMelisBasicControlTable(kControlVars, 2, 0, 0, true) {}

melis::IMelisRow* SybaseMDAControlTable::CreateRow()
{
    return new SybaseMDAControlRow();
}

tessaro::IConfigurator* SybaseMDAControlTable::CreateConfigurator()
{
    using tessaro::IConfigurator;
    // The column numbers given below are those of kControlVars, and the on/off values match column
    // 3's range of 1 to 2.
    IConfigurator* c = IConfigurator::Create("sybasemda", "Sybase MDA Tables", ".1.3.6.1.4.1.1977.22.14.2.1.1",
                                             IConfigurator::ROW_STATUS, 2, 4);
    if (!c)
        return nullptr;
    c->AddInteger(3, "datacontrol", "used to control collection of data");
    c->AddEnum(3, 1, "on");
    c->AddEnum(3, 2, "off");
    c->AddString(5, "username", "username");
    c->AddString(6, "password", "password");
    c->AddString(7, "servername", "server name");
    c->AddInteger(8, "interval", "sample interval");
    return c;
}

// The cleanup is done here because a base class destructor could no longer reach this class's
// OnDeactivate. Index 0 is skipped, as valid indexes start at 1.
SybaseMDAControlRow::~SybaseMDAControlRow()
{
    if (m_active)
        OnDeactivate();
    StopMonitoring();
    if (GetIndex() != 0)
        ClearDataTable();
}

void SybaseMDAControlRow::Get(int column, KX_ASNVALUE_T* v) const
{
    if (GetShared(column, v))
        return;
    switch (column) {
    case 8: v->v.i = m_interval; break;
    case 12:
    case 13: PutText(v, std::string()); break;
    default: {
        // The pool's thread writes these three in QueryFinished, so they are read under the mutex.
        std::lock_guard<std::recursive_mutex> g(m_mutex);
        switch (column) {
        case 9: v->v.i = m_status; break;
        case 10: v->v.u = m_start; break;
        case 11: v->v.u = m_duration; break;
        default: break;
        }
    }
    }
}

bool SybaseMDAControlRow::Assign(int column, const KX_ASNVALUE_T* v)
{
    if (AssignShared(column, v))
        return true;
    switch (column) {
    case 8: m_interval = v->v.i; break;
    default: break;
    }
    return true;
}

// Assign only stores values; column 3 is the one whose change is acted on here.
bool SybaseMDAControlRow::Commit(int column, const KX_ASNVALUE_T*)
{
    if (column == 3)
        SyncDataControl();
    return true;
}

bool SybaseMDAControlRow::Undo(int column, const KX_ASNVALUE_T* old)
{
    // The old value goes back first, so that SyncDataControl acts on it and not on the rejected
    // one.
    Assign(column, old);
    if (column == 3)
        SyncDataControl();
    return true;
}

bool SybaseMDAControlRow::IsReady() const
{
    return m_login.Complete();
}

void SybaseMDAControlRow::OnDeactivate()
{
    m_active = false;
    // Stopping comes before clearing: the other way round, a run that finishes in between could
    // put rows back.
    StopMonitoring();
    ClearDataTable();
}

void SybaseMDAControlRow::StartMonitoring()
{
    m_monitoring = true;
    StartTimer(m_interval, StartSybaseMDAJobProc, this, "sybaseMDAControlTable", 342);
    // The first collection starts at once instead of one interval later.
    StartSybaseMDAJob(0);
}

// Gets the row as the raw pointer given to StartTimer, so the timer must be stopped before the row
// goes away. The control table's lock is held while the job is set up.
int SybaseMDAControlRow::StartSybaseMDAJobProc(unsigned, unsigned, void* row)
{
    if (SybaseMDAControlTable::_instance) {
        melis::GroupLock lock(*SybaseMDAControlTable::_instance);
        static_cast<SybaseMDAControlRow*>(row)->StartSybaseMDAJob(0);
    }
    return 0;
}

void SybaseMDAControlRow::StartSybaseMDAJob(unsigned)
{
    // Null while the last run goes on: this sample is then skipped, not queued, and status and
    // start time stay those of the running one.
    SQLQueryJob* job = m_run.Next();
    if (!job) {
        KXLog(3, "[SYBASE] Sample interval too low for MDA tables request.");
        return;
    }
    job->SetCallback(Callback, this);
    job->SetLogin(m_login.server, m_login.user, m_login.password);
    job->SetDefaultDatabase("master");
    if (SybaseMDAControlTable::_instance)
        for (MDATable* t : SybaseMDAControlTable::_instance->MDATables())
            job->AddSQL(t->Description(), t->Query());
    {
        // Set before Submit: the job may finish on the pool's thread at once, and setting 2
        // afterwards would overwrite its final status.
        std::lock_guard<std::recursive_mutex> g(m_mutex);
        m_status = 2;
        m_start = KXGetSysUpTime();
    }
    // A job that was not accepted never calls back, so the failure status is set here.
    if (!m_run.Submit()) {
        std::lock_guard<std::recursive_mutex> g(m_mutex);
        m_status = 6;
        KXLog(3, "[SYBASE] MDA control row %u: the collection could not be started", GetIndex());
    }
}

void SybaseMDAControlRow::Callback(SQLQueryJob* job, void* row, bool cancelled, int status)
{
    static_cast<SybaseMDAControlRow*>(row)->QueryFinished(job, cancelled, status);
}

// Runs on the pool's thread inside the job's callback, so Detach waits for it. The job frees its
// result tables right after it returns; the data rows therefore hold their own copies of the
// values.
void SybaseMDAControlRow::QueryFinished(SQLQueryJob* job, bool, int status)
{
    const uint32_t index = GetIndex();
    int counter = 0;
    if (SybaseMDAControlTable::_instance) {
        for (MDATable* t : SybaseMDAControlTable::_instance->MDATables()) {
            // Held from the removal to the last new row, so that whoever takes this lock sees the
            // old rows or the new ones, not a half-filled table.
            melis::GroupLock lock(*t);
            t->RemoveServerRows(index);
            // The old rows are already gone at this point: after a failed run the server shows no
            // data rather than outdated data.
            if (status != SQLQueryJob::STATUS_RAN)
                continue;
            auto results = job->Result(t->Description());
            for (auto it = results.first; it != results.second; ++it) {
                const sybaseDBI::Table* table = it->second;
                // A null entry stands for a failed query; the other tables are still filled.
                if (!table) {
                    KXLog(5, "[SYBASE] %s query failed", t->Description());
                    continue;
                }
                KXLog(5, "[SYBASE] %s query returned %d row(s)", t->Description(), static_cast<int>(table->Rows()));
                int n = 0;
                for (const sybaseDBI::Row& fetched : *table)
                    if (MDADataRow* row = t->CreateDataRow(fetched))
                        t->AddDataRow(row, static_cast<int>(index), ++n);
                // Counts the rows fetched, including those AddDataRow refused.
                counter += static_cast<int>(table->Rows());
            }
        }
    }
    KXLog(5, "[SYBASE] %d MDA row(s) retrieved for controlrow %d", counter, static_cast<int>(index));
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    // A completed run ends as 1 with rows and as 5 without; a connection that could not be had or
    // opened gives 3, and any other status 6.
    if (status == SQLQueryJob::STATUS_RAN && counter > 0) {
        m_status = 1;
    } else if (status == SQLQueryJob::STATUS_RAN) {
        KXLog(3, "[SYBASE] No MDA rows found for server '%s'. Check MDA installation/configuration",
              m_login.server.c_str());
        m_status = 5;
    } else if (status == SQLQueryJob::STATUS_NO_CONNECT || status == SQLQueryJob::STATUS_NO_CONNECTION) {
        m_status = 3;
    } else {
        m_status = 6;
    }
    // Unsigned arithmetic keeps this right when the 32-bit tick count wraps: a start of 4294967290
    // and an end of 10 give 16.
    m_duration = KXGetSysUpTime() - m_start;
}

void SybaseMDAControlRow::ClearDataTable()
{
    if (!SybaseMDAControlTable::_instance)
        return;
    // Each table is locked on its own by RemoveServerRows, so the tables are emptied one after
    // another and not as one step.
    for (MDATable* t : SybaseMDAControlTable::_instance->MDATables())
        t->RemoveServerRows(GetIndex());
}

}  // namespace sybase
