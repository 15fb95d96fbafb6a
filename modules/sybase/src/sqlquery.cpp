// User SQL query rows: their timer, their query job, and the text-line and
// result tables they own.
#include "sqlquery.h"

#include <kx/configurator.h>

#include <cstdio>
#include <cstring>

namespace sybase {

// Runs a user's SQL text on a timer and publishes every cell of its result sets as table rows.
// Committing a line count on a control row makes that many empty text lines, and the row is ready
// only once its log-in is complete and each line has text. StartMonitoring starts the timer and a
// first run; each run joins the lines, submits a job and ends in QueryFinished, which replaces the
// query's cells. The three tables are reached through these pointers and share the control row's
// index as first index part. The outcome fields are guarded by m_mutex, which is taken before the
// results table's lock.
SybaseSQLQueryControlTable* g_sqlControlTable = nullptr;
SybaseSQLQueryInTable* g_sqlInTable = nullptr;
SybaseSQLQueryResultsTable* g_sqlResultsTable = nullptr;

namespace {

// Each entry gives column, type, access and two bounds. Column 8 ends at 21474836 seconds, which
// is 2147483600 hundredths and still below INT32_MAX. Column 10 admits negative values because a
// run without a usable result reports -1.
const var_t kControlVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 1, INT32_MAX},
    {2, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},
    {3, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2},
    {4, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 127},
    {5, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {6, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, KX_PASSWORD_MARKER, 255},
    {7, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    // 0 or less runs once per start
    {8, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, INT32_MIN, kMaxIntervalSeconds},
    // each line is a row: the count is bounded so a SET cannot exhaust memory
    {9, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, INT32_MIN, 4096},
    {10, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, INT32_MIN, INT32_MAX},
    {11, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 1, 5},
    {12, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0},
    {13, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0},
    {0, 0, 0, 0, 0},
};

// The text is writable but not creatable: a line exists only after the control row's line count
// has made it.
const var_t kInVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 1, INT32_MAX},
    {2, KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, 0, 255},
    {0, 0, 0, 0, 0},
};

// Columns 1 and 2 are the column and row numbers that Populate puts in the index. Column 6 is an
// SNMP date, 8 bytes long or 11 with a time zone.
const var_t kResultVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 1, INT32_MAX},
    {2, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 1, INT32_MAX},
    {3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 255},
    {4, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, INT32_MIN, INT32_MAX},
    {5, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 255},
    {6, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 8, 11},
    {0, 0, 0, 0, 0},
};

}  // namespace

// ---- control table ----

SybaseSQLQueryControlTable::SybaseSQLQueryControlTable() : IMelisBasicControlTable(kControlVars, 2, 0, 0, true) {}

melis::IMelisRow* SybaseSQLQueryControlTable::CreateRow()
{
    return new SybaseSQLQueryControlRow();
}

tessaro::IConfigurator* SybaseSQLQueryControlTable::CreateConfigurator()
{
    using tessaro::IConfigurator;
    IConfigurator* c = IConfigurator::Create("sybasesql", "Description", ".1.3.6.1.4.1.1977.22.14.3.1.1",
                                             IConfigurator::ROW_STATUS, 2, 4);
    if (!c)
        return nullptr;
    // The column numbers and the values 1 and 2 have to agree with kControlVars.
    c->AddInteger(3, "datacontrol", "used to control collection of data");
    c->AddEnum(3, 1, "on");
    c->AddEnum(3, 2, "off");
    c->AddString(5, "username", "username");
    c->AddString(6, "password", "password");
    c->AddString(7, "server", "server name");
    c->AddInteger(8, "interval", "time between samples");
    return c;
}

SybaseSQLQueryControlRow::SybaseSQLQueryControlRow() = default;

SybaseSQLQueryControlRow::~SybaseSQLQueryControlRow()
{
    // In a destructor this call reaches this class's own OnDeactivate, which also clears the
    // result cells.
    if (m_active)
        OnDeactivate();
    // a query still running on its server reports to nobody
    StopMonitoring();
    // Text lines and cells are keyed by the index, and none are made for index 0.
    if (GetIndex() != 0) {
        ClearDataTable();
        ClearInTable();
    }
}

void SybaseSQLQueryControlRow::Get(int column, KX_ASNVALUE_T* v) const
{
    if (GetShared(column, v))
        return;
    switch (column) {
    case 8: v->v.i = m_interval; break;
    case 9: v->v.i = m_lineCount; break;
    default: {
        // Columns 10 to 13 are written by QueryFinished under the same mutex, so a reader never
        // meets a half-written value.
        std::lock_guard<std::recursive_mutex> g(m_mutex);
        switch (column) {
        case 10: v->v.i = m_resultRows; break;
        case 11: v->v.i = m_status; break;
        case 12: v->v.u = m_finished; break;
        case 13: v->v.u = m_duration; break;
        default: break;
        }
    }
    }
}

// Only stores the value; its effects wait for Commit, so that Undo can put an old value back.
bool SybaseSQLQueryControlRow::Assign(int column, const KX_ASNVALUE_T* v)
{
    if (AssignShared(column, v))
        return true;
    switch (column) {
    case 8: m_interval = v->v.i; break;
    case 9: m_lineCount = v->v.i; break;
    default: break;
    }
    return true;
}

bool SybaseSQLQueryControlRow::Commit(int column, const KX_ASNVALUE_T*)
{
    // Lines are remade only when the count differs, because remaking empties them: setting 3 again
    // keeps the three texts, while setting 5 leaves five empty lines.
    if (column == 3)
        SyncDataControl();
    else if (column == 9 && m_lineCount != m_lineRows)
        SetupLines();
    return true;
}

bool SybaseSQLQueryControlRow::Undo(int column, const KX_ASNVALUE_T* old)
{
    Assign(column, old);
    if (column == 3)
        SyncDataControl();
    else if (column == 9 && m_lineCount != m_lineRows) {
        // the lines are made again only when this request's commit remade them
        SetupLines();
    }
    return true;
}

void SybaseSQLQueryControlRow::SetupLines()
{
    // Records the count the lines are made for, which Commit and Undo compare with the wanted one.
    m_lineRows = m_lineCount;
    if (g_sqlInTable && GetIndex() != 0)
        g_sqlInTable->CreateQueryRows(GetIndex(), m_lineCount);
}

bool SybaseSQLQueryControlRow::IsReady() const
{
    // The count is tested here because the text table's IsReady answers true for a query that has
    // no lines.
    if (!m_login.Complete() || m_lineCount < 1)
        return false;
    return g_sqlInTable && g_sqlInTable->IsReady(GetIndex());
}

// Fixes the name under which a run files its SQL and QueryFinished looks up the results; index 7
// gives "Generic SQLQuery-7".
bool SybaseSQLQueryControlRow::OnActivate()
{
    char name[64];
    snprintf(name, sizeof name, "Generic SQLQuery-%u", GetIndex());
    m_batchName = name;
    return ServerControlRow::OnActivate();
}

void SybaseSQLQueryControlRow::OnDeactivate()
{
    m_active = false;
    // Monitoring stops before the cells are cleared; a run finishing in between would fill the
    // table again.
    StopMonitoring();
    ClearDataTable();
}

void SybaseSQLQueryControlRow::StartMonitoring()
{
    m_monitoring = true;
    StartTimer(m_interval, StartSybaseSQLQueryJobProc, this, "sybaseSQLQueryControlTable.cpp", 341);
    // The first run starts at once instead of after a full interval.
    StartSybaseSQLQueryJob(KXGetSysUpTime());
}

int SybaseSQLQueryControlRow::StartSybaseSQLQueryJobProc(uint32_t, uint32_t now, void* row)
{
    auto* r = static_cast<SybaseSQLQueryControlRow*>(row);
    if (g_sqlControlTable) {
        // The timer enters from outside the table's own calls, so it takes the control table's
        // lock before it uses the row.
        melis::GroupLock lock(*g_sqlControlTable);
        r->StartSybaseSQLQueryJob(now);
    }
    return 0;
}

void SybaseSQLQueryControlRow::StartSybaseSQLQueryJob(uint32_t)
{
    const std::string text = g_sqlInTable ? g_sqlInTable->JoinedText(GetIndex()) : std::string();
    // JoinedText adds a blank for each line, so the text is empty only when there are no lines at
    // all.
    if (text.empty())
        return;
    // No free job means an earlier run still holds its place; this tick is dropped, not queued.
    SQLQueryJob* job = m_run.Next();
    if (!job) {
        KXLog(5, "[SYBASE] Sample interval for SQLQueryControlRow %d too low", static_cast<int>(GetIndex()));
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> g(m_mutex);
        // Set before Submit, because the callback writes the final status and a later 2 would
        // overwrite it.
        m_status = 2;
    }
    job->SetCallback(Callback, this);
    job->SetLogin(m_login.server, m_login.user, m_login.password);
    job->SetSPCallback(SPCallback, this);
    job->AddSQL(m_batchName, text);
    // Taken before Submit because QueryFinished subtracts it to get the duration.
    m_submitted = KXGetSysUpTime();
    if (!m_run.Submit()) {
        std::lock_guard<std::recursive_mutex> g(m_mutex);
        m_status = 1;
        KXLog(3, "[SYBASE] SQLQueryControlRow %u: the query could not be started", GetIndex());
    }
}

void SybaseSQLQueryControlRow::Callback(SQLQueryJob* job, void* row, bool cancelled, int status)
{
    static_cast<SybaseSQLQueryControlRow*>(row)->QueryFinished(job, cancelled, status);
}

// Replaces the last run's cells and records the outcome. A job that did not run gives status 3 and
// -1 rows; one whose results hold no table gives status 4 and -1; a cancelled or empty one gives
// status 1 and 0 rows.
void SybaseSQLQueryControlRow::QueryFinished(SQLQueryJob* job, bool cancelled, int status)
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    m_finished = KXGetSysUpTime();
    // Unsigned subtraction stays right when the tick counter wraps: from 4294967290 to 10 is 16
    // ticks.
    m_duration = m_finished - m_submitted;
    m_resultRows = 0;
    if (!g_sqlResultsTable)
        return;
    melis::GroupLock lock(*g_sqlResultsTable);
    // The old cells go before the status is looked at, so a failed run leaves none behind.
    g_sqlResultsTable->RemoveQueryRows(GetIndex());
    if (status != SQLQueryJob::STATUS_RAN) {
        m_status = 3;
        m_resultRows = -1;
        return;
    }
    m_status = 1;
    if (cancelled)
        return;
    auto results = job->Result(m_batchName);
    if (results.first == results.second)
        return;
    bool any = false;
    for (auto it = results.first; it != results.second; ++it)
        any = any || it->second != nullptr;
    if (!any) {
        m_status = 4;
        m_resultRows = -1;
        return;
    }
    // Counts data rows, not cells: 3 rows of 2 columns give 3 here and 6 table rows.
    m_resultRows = static_cast<int32_t>(g_sqlResultsTable->Populate(GetIndex(), results));
}

void SybaseSQLQueryControlRow::SPCallback(CS_SERVERMSG* message, void* row)
{
    // Severities up to 10 are informational on the server. Others are only logged and do not
    // change the row's status.
    if (!message || message->severity < 11)
        return;
    KXLog(5, "[SYBASE] Row %i: Message Received: %i - %s",
          static_cast<int>(static_cast<SybaseSQLQueryControlRow*>(row)->GetIndex()), static_cast<int>(message->msgnumber),
          message->text);
}

void SybaseSQLQueryControlRow::ClearDataTable()
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (g_sqlResultsTable) {
        melis::GroupLock lock(*g_sqlResultsTable);
        g_sqlResultsTable->RemoveQueryRows(GetIndex());
    }
    m_resultRows = 0;
}

void SybaseSQLQueryControlRow::ClearInTable()
{
    if (g_sqlInTable)
        g_sqlInTable->RemoveQueryRows(GetIndex());
}

// ---- text lines ----

SybaseSQLQueryInTable::SybaseSQLQueryInTable() : IMelisTable(kInVars, 2, 0, true, false, 0, 0) {}

bool SybaseSQLQueryInTable::ValidIndex(const uint32_t* ids, int count) const
{
    // A SET on a line the count column did not make answers noCreation.
    return count == 2 && FindRow(ids, count) != nullptr;
}

void SybaseSQLQueryInTable::RemoveQueryRows(uint32_t index)
{
    if (index == 0)
        return;
    melis::GroupLock lock(*this);
    // Each call removes under the prefix and the loop ends when nothing is left, hence the empty
    // body.
    while (RemoveRowWithPrefix(index)) {
    }
}

// Replaces all lines of the query with empty ones numbered from 1; a count of 0 or less leaves
// none. The nested call locks the table again, so the lock must be re-entrant.
void SybaseSQLQueryInTable::CreateQueryRows(uint32_t index, int count)
{
    melis::GroupLock lock(*this);
    RemoveQueryRows(index);
    for (int line = 1; line <= count; ++line) {
        auto* row = new SybaseSQLQueryInRow();
        // A row the table refuses still belongs to this method.
        if (!AddRow(row, index, static_cast<uint32_t>(line)))
            delete row;
    }
}

bool SybaseSQLQueryInTable::IsReady(uint32_t index)
{
    melis::GroupLock lock(*this);
    // The search starts at the query's first line and rows follow in index order, so with 7.1, 7.2
    // and 8.1 the walk for query 7 ends at 8.1.
    for (auto it = FindRowIt(&index, 1, true); it != end(); ++it) {
        const auto* row = static_cast<const SybaseSQLQueryInRow*>(*it);
        if (row->GetVIndex()[0] != index)
            break;
        if (row->Text().empty())
            return false;
    }
    return true;
}

std::string SybaseSQLQueryInTable::JoinedText(uint32_t index)
{
    melis::GroupLock lock(*this);
    std::string text;
    for (auto it = FindRowIt(&index, 1, true); it != end(); ++it) {
        const auto* row = static_cast<const SybaseSQLQueryInRow*>(*it);
        if (row->GetVIndex()[0] != index)
            break;
        text += row->Text();
        // The blank keeps words of neighbouring lines apart: "select a" and "from t" give "select
        // a from t ".
        text += ' ';
    }
    return text;
}

tessaro::IConfigurator* SybaseSQLQueryInTable::CreateConfigurator(tessaro::IConfigurator* parent)
{
    tessaro::IConfigurator* c = tessaro::IConfigurator::Create("sybasesqlin", "Sybase SQL Query In Table",
                                                               ".1.3.6.1.4.1.1977.22.14.3.2.1", parent);
    if (c)
        c->AddString(2, "sqltext", "the text of the sql to execute");
    return c;
}

void SybaseSQLQueryInRow::Get(int column, KX_ASNVALUE_T* v) const
{
    if (column == 1)
        v->v.i = GetIndexLen() >= 2 ? static_cast<int32_t>(GetVIndex()[1]) : 0;
    else if (column == 2)
        PutText(v, m_text);
}

bool SybaseSQLQueryInRow::Assign(int column, const KX_ASNVALUE_T* v)
{
    if (column == 2)
        m_text = OctetText(v);
    return true;
}

// ---- result cells ----

SybaseSQLQueryResultsTable::SybaseSQLQueryResultsTable() : IMelisTable(kResultVars, 3, 0, true, false, 0, 0) {}

void SybaseSQLQueryResultsTable::RemoveQueryRows(uint32_t index)
{
    if (index == 0)
        return;
    melis::GroupLock lock(*this);
    while (RemoveRowWithPrefix(index)) {
    }
}

// Numbers rows through all result sets together: after a first set of 2 rows, the second set
// starts at row 3. The index is query, column, row, with columns also counted from 1.
uint32_t SybaseSQLQueryResultsTable::Populate(
    uint32_t index,
    std::pair<SQLQueryJob::Results::const_iterator, SQLQueryJob::Results::const_iterator> results)
{
    melis::GroupLock lock(*this);
    uint32_t rows = 0;
    for (auto it = results.first; it != results.second; ++it) {
        const sybaseDBI::Table* table = it->second;
        if (!table)
            continue;
        for (const sybaseDBI::Row& data : *table) {
            ++rows;
            for (int c = 0; c < table->Columns() && c < static_cast<int>(data.size()); ++c) {
                const sybaseDBI::DBObject& object = data[c];
                // Every cell is published in three forms; one that does not apply becomes a zero
                // date, 0 or an empty text.
                const KX_DATETIME_T when = object;
                const int value = object;
                const std::string text = object;
                auto* row = new SybaseSQLQueryResultsRow(table->ColumnName(c), value, text, &when);
                if (!AddRow(row, index, static_cast<uint32_t>(c + 1), rows))
                    delete row;
            }
        }
    }
    return rows;
}

SybaseSQLQueryResultsRow::SybaseSQLQueryResultsRow(const std::string& name, int value, const std::string& text,
                                                   const KX_DATETIME_T* when)
    : m_name(name), m_value(value), m_text(text), m_when(when ? *when : KX_DATETIME_T{})
{
    if (m_text.size() > 255)
        m_text.resize(255);
}

void SybaseSQLQueryResultsRow::Get(int column, KX_ASNVALUE_T* v) const
{
    const uint32_t* x = GetVIndex();
    switch (column) {
    // Index part 0 is the query, so the column and row numbers are parts 1 and 2.
    case 1: v->v.i = GetIndexLen() >= 3 ? static_cast<int32_t>(x[1]) : 0; break;
    case 2: v->v.i = GetIndexLen() >= 3 ? static_cast<int32_t>(x[2]) : 0; break;
    case 3: PutText(v, m_name); break;
    case 4: v->v.i = m_value; break;
    case 5: PutText(v, m_text); break;
    case 6: KXDateTimeToOctetString(&m_when, &v->v.os); break;
    default: break;
    }
}

}  // namespace sybase
