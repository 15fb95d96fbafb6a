// Control table .1.3.6.1.4.1.1977.48.1.1: one row per watched directory,
// pattern and attribute; its SET rules, readiness, and the start, stop and
// triggers of monitoring.
//
// Monitors run on the table's pool and may outlive the row that started
// them: a stopped monitor reports nothing more (see RowShared) and waits in
// the table's retired list until neither it nor its watchers run. Timers and
// event handlers reach rows through a registry of live rows, so a trigger
// arriving after a row went away finds nothing.
#include "fmglob.h"
#include "remote.h"
#include "tables.h"

#include <varnex/events.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace filemon {

namespace {

// Column numbers here must match the cases in Get and Assign and the keywords in
// CreateConfigurator. For column 9, the upper bound gives 21474836 x 100 = 2147483600, just below
// 2^31 - 1 = 2147483647, and the lower bound keeps the negation in Assign and Consistent from
// overflowing.
const var_t kControlVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 0, 0},
    {2, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},
    {3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0},
    {4, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0},
    {5, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0},
    {6, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0},
    {7, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 3},
    {8, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 15},
    // Seconds x 100 must fit the timer's period; -n names event n.
    {9, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, -65535, 21474836},
    {10, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 0},
    {11, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 3},
    {12, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 0},
    {13, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2},
    {14, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2},
    {15, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 0},
    {16, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 0},
    {17, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 2},
    {18, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0},
    {19, KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, 0, 0},
    {20, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {21, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {0, 0, 0, 0, 0},
};

// Null until SetBootedCheck installs a replacement; Booted() then asks KXMasterBooted instead.
bool (*g_booted)() = nullptr;

// Guards g_rows and g_nextToken, and is held for the whole of a trigger, so a row cannot finish
// its destructor while OnTimer runs in it.
std::mutex g_rowsMutex;
std::map<uint64_t, FmControlRow*> g_rows;
// Tokens count up from 1 and are not reused. A late callback therefore cannot hit a new row that
// happens to sit at the address of an old one, as it could if callbacks carried row pointers.
uint64_t g_nextToken = 0;
// Shared by all rows. Pre-increment makes the first generation 1, which leaves 0 free to mean "no
// current monitor" in StopMonitoring.
std::atomic<uint64_t> g_nextGeneration{0};

// Packs the number itself into the callback's user pointer. The result is not an address and must
// not be dereferenced; Trigger turns it back into the key.
void* TokenPointer(uint64_t token)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(token));
}

// Common end of the timer and event callbacks. The lookup and the call to OnTimer share one lock,
// since releasing it in between would let the row be destroyed after it was found.
void Trigger(void* user)
{
    std::lock_guard<std::mutex> g(g_rowsMutex);
    auto it = g_rows.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user)));
    if (it != g_rows.end())
        it->second->OnTimer();
}

// Octet strings carry a length and need no closing zero, so the length decides where the text
// ends. Null data or length 0 gives an empty string.
std::string Text(const KX_ASNVALUE_T* v)
{
    if (!v->v.os.data || v->v.os.len == 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(v->v.os.data), v->v.os.len);
}

void PutText(KX_ASNVALUE_T* v, const std::string& s)
{
    KXOctetStringSetN(&v->v.os, s.data(), static_cast<int>(s.size()));
}

} // namespace

void SetBootedCheck(bool (*booted)())
{
    g_booted = booted;
}

// Consistent uses this to decide whether event numbers can be verified yet.
bool Booted()
{
    return g_booted ? g_booted() : KXMasterBooted() != 0;
}

// ---- table ---------------------------------------------------------------------------------

FmControlTable* FmControlTable::_instance = nullptr;
// Upper limit in milliseconds for the wait in the destructor, which polls every 5 ms, so at most
// about 400 polls with the value 2000.
int FmControlTable::s_closeWaitMs = 2000;
// Monitors handed to the background thread at close and not yet freed. Atomic because that thread
// counts it down while others may read it; it stays above zero if a job never ends.
std::atomic<size_t> FmControlTable::s_left{0};

FmControlTable::FmControlTable()
    : IMelisBasicControlTable(kControlVars, 2, 0, 0, true), m_pool(new brenic::ThreadPool(nullptr))
{
    int flag = 0;
    // Only a result of 1 lets the flag replace the member's default, so a value left in flag by
    // the first call is not taken for the second setting.
    if (KXGetIniFlag("MonitorRemoteFS", &flag) == 1)
        m_remote = flag != 0;
    if (KXGetIniFlag("FmDataTableEnable", &flag) == 1)
        m_dataTable = flag != 0;
    if (!m_remote)
        KXLog(3, "filemon: Remote (network) file system monitoring is disabled in order to conserve system "
                 "resources. To enable it, set MonitorRemoteFS=on in init.cfg");
    if (!m_dataTable)
        KXLog(3, "filemon: fmDataTable is disabled in order to conserve system resources. To enable it, set "
                 "FmDataTableEnable=on in init.cfg");
}

FmControlTable::~FmControlTable()
{
    // Rows go first (stopping their monitors), while this table still exists.
    Predestruct();
    // Closing waits a bounded time: a job may be stuck in the kernel (a hung
    // network mount), or be sending a trap, which waits for the core that is
    // closing this module.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s_closeWaitMs);
    // Each pass frees the monitors that have become idle and returns how many are still busy. With
    // nothing busy the loop is skipped and closing costs no wait.
    size_t busy = ReapRetired();
    while (busy && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        busy = ReapRetired();
    }
    // The pool may go only after the last monitor, because the monitors run on its threads.
    if (!busy) {
        delete m_pool;
        return;
    }
    // Stopped monitors report nothing more; a thread of their own waits for
    // the rest and then frees them and the pool.
    std::list<Monitor*> left;
    {
        // Takes the whole list out under the lock, so that from here on the thread below is the
        // sole owner of these monitors.
        std::lock_guard<std::mutex> g(m_retiredMutex);
        left.swap(m_retired);
    }
    // Counted before the thread starts; otherwise its first decrement could come before the
    // addition and wrap the unsigned counter.
    s_left += left.size();
    KXLog(3, "[FILEMON] %zu monitoring jobs still running at close; they end in the background", left.size());
    brenic::ThreadPool* pool = m_pool;
    // Captures the list and the pool pointer but not this, because the table is gone soon after
    // the destructor returns while the thread goes on.
    std::thread([left = std::move(left), pool]() mutable {
        // Ten minutes; a job stuck longer stays, with the pool it runs on.
        for (int polls = 0; !left.empty() && polls < 12000; ++polls) {
            for (auto it = left.begin(); it != left.end();) {
                if ((*it)->CancelAndCheckIdle()) {
                    delete *it;
                    it = left.erase(it);
                    --s_left;
                } else {
                    ++it;
                }
            }
            if (!left.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (left.empty())
            delete pool;
        else
            KXLog(2, "[FILEMON] %zu monitoring jobs never finished", left.size());
    }).detach();
}

melis::IMelisRow* FmControlTable::CreateRow()
{
    return new FmControlRow();
}

// Takes over ownership: the caller must drop its pointer, since a later ReapRetired deletes the
// monitor. Null is ignored.
void FmControlTable::Retire(Monitor* monitor)
{
    if (!monitor)
        return;
    std::lock_guard<std::mutex> g(m_retiredMutex);
    m_retired.push_back(monitor);
}

// Deletes the retired monitors that are idle and returns the number that remain. Called on each
// start of monitoring, so the list shrinks during normal operation, and repeatedly by the
// destructor, which waits for the result to reach 0.
size_t FmControlTable::ReapRetired()
{
    std::lock_guard<std::mutex> g(m_retiredMutex);
    for (auto it = m_retired.begin(); it != m_retired.end();) {
        // Asks for cancellation again on every pass and does not wait, so one stuck monitor does
        // not hold up the freeing of those behind it in the list.
        if ((*it)->CancelAndCheckIdle()) {
            delete *it;
            it = m_retired.erase(it);
        } else {
            ++it;
        }
    }
    return m_retired.size();
}

// Maps the configuration keywords to the columns of kControlVars. Returns null if the configurator
// cannot be created; otherwise the entries are completed by Commit before it is handed out.
tessaro::IConfigurator* FmControlTable::CreateConfigurator()
{
    using tessaro::IConfigurator;
    IConfigurator* c = IConfigurator::Create("filemon", "Description", ".1.3.6.1.4.1.1977.48.1.1",
                                             IConfigurator::ROW_STATUS, 2, 3);
    if (!c)
        return nullptr;
    c->AddString(4, "description", "Description of the control row");
    c->AddString(5, "directoryname", "Directory name");
    c->AddString(6, "filename", "File name");
    c->AddInteger(7, "filetype", "File type");
    c->AddEnum(7, 1, "file");
    c->AddEnum(7, 2, "directory");
    c->AddEnum(7, 3, "fileanddirectory");
    c->AddInteger(8, "fileattribute", "File attribute to be monitored");
    const std::pair<int, const char*> attributes[] = {
        {1, "size"},           {10, "newfiles"},  {11, "deletedfiles"}, {12, "numberoffiles"},
        {9, "securitychange"}, {2, "sizeincreasing"}, {3, "sizedecreasing"}, {4, "contents"},
        {5, "accesstime"},     {6, "writetime"},  {7, "changetime"},   {8, "createtime"},
        {13, "relativeupdatetime"}, {14, "creation"}, {15, "deletion"}};
    for (auto& [value, label] : attributes)
        c->AddEnum(8, value, label);
    c->AddInteger(9, "updateinterval", "Update interval");
    c->AddInteger(10, "event", "Event index");
    c->AddInteger(11, "eventstatus", "Event status");
    c->AddEnum(11, 1, "eventready");
    c->AddEnum(11, 2, "eventfired");
    c->AddEnum(11, 3, "eventalwaysready");
    c->AddString(12, "namefilter", "Regular expression name filter");
    c->AddInteger(13, "filtermode", "Name filter matching mode");
    c->AddEnum(13, 1, "include");
    c->AddEnum(13, 2, "exclude");
    c->AddInteger(14, "datacontrol", "Data control");
    c->AddEnum(14, 1, "on");
    c->AddEnum(14, 2, "off");
    c->AddInteger(15, "maxfilematches", "Maximum number of file name matches");
    c->AddInteger(16, "eventseverity", "Event severity");
    c->AddInteger(17, "followsymlinks", "Follow symbolic links");
    c->AddEnum(17, 1, "yes");
    c->AddEnum(17, 2, "no");
    // Mixed-case spellings of the keywords above. Single words such as description and event have
    // none, since the two forms would be the same.
    const std::pair<const char*, const char*> aliases[] = {
        {"directoryname", "directoryName"}, {"filename", "fileName"},           {"filetype", "fileType"},
        {"fileattribute", "fileAttribute"}, {"updateinterval", "updateInterval"}, {"eventstatus", "eventStatus"},
        {"namefilter", "nameFilter"},       {"filtermode", "filterMode"},       {"datacontrol", "dataControl"},
        {"maxfilematches", "maxFileMatches"}, {"eventseverity", "eventSeverity"}, {"followsymlinks", "followSymLinks"}};
    for (auto& [keyword, alias] : aliases)
        c->AddAlias(keyword, alias);
    c->AddEnum(7, -3, "fileAndDirectory");
    // Mixed-case spellings of the attribute labels, entered under the negated value: newfiles is
    // 10 and newFiles is -10. Size, contents, creation and deletion are single words and need no
    // second form. Columns 7 and 11 follow the same scheme, so a new label of several words needs
    // an entry in both places.
    const std::pair<int, const char*> second[] = {
        {-10, "newFiles"},  {-11, "deletedFiles"}, {-12, "numberOfFiles"}, {-9, "securityChange"},
        {-2, "sizeIncreasing"}, {-3, "sizeDecreasing"}, {-5, "accessTime"}, {-6, "writeTime"},
        {-7, "changeTime"}, {-8, "createTime"},   {-13, "relativeUpdateTime"}};
    for (auto& [value, label] : second)
        c->AddEnum(8, value, label);
    c->AddEnum(11, -1, "eventReady");
    c->AddEnum(11, -2, "eventFired");
    c->AddEnum(11, -3, "eventAlwaysReady");
    c->Commit();
    return c;
}

// ---- row -------------------------------------------------------------------------------------

FmControlRow::FmControlRow() : m_createTime(KXGetSysUpTime()), m_shared(std::make_shared<RowShared>())
{
    // Registers the row under its token from construction on. A trigger that arrives before
    // monitoring starts finds the row but does nothing, because OnTimer checks for a monitor.
    std::lock_guard<std::mutex> g(g_rowsMutex);
    m_token = ++g_nextToken;
    g_rows[m_token] = this;
}

FmControlRow::~FmControlRow()
{
    {
        // Waits for a trigger that is on its way into this row.
        std::lock_guard<std::mutex> g(g_rowsMutex);
        g_rows.erase(m_token);
    }
    // Runs after the lock is released. By now no trigger can find the row, so no new run can be
    // submitted while the monitor is being retired.
    StopMonitoring();
}

int FmControlRow::TriggerEvent() const
{
    return m_triggerEvent;
}

// Settings are read from the row's own fields; event status, last event, files matched and events
// sent come from the state shared with the monitor. An unlisted column leaves v as it was.
void FmControlRow::Get(int column, KX_ASNVALUE_T* v) const
{
    switch (column) {
    case 1: v->v.i = static_cast<int32_t>(GetIndex()); break;
    case 3: PutText(v, m_owner); break;
    case 4: PutText(v, m_description); break;
    case 5: PutText(v, m_directory); break;
    case 6: PutText(v, m_filename); break;
    case 7: v->v.i = m_fileType; break;
    case 8: v->v.i = m_attribute; break;
    case 9: v->v.i = m_interval; break;
    case 10: v->v.i = m_event; break;
    case 12: PutText(v, m_nameFilter); break;
    case 13: v->v.i = m_filterMode; break;
    case 14: v->v.i = m_dataControl; break;
    case 15: v->v.i = m_maxMatches; break;
    case 16: v->v.i = m_severity; break;
    case 17: v->v.i = m_followLinks; break;
    case 19: v->v.u = m_createTime; break;
    case 11:
    case 18:
    case 20:
    case 21: {
        // The monitor works on this state from a pool thread, hence the lock around the read.
        std::lock_guard<std::mutex> g(m_shared->mutex);
        if (column == 11)
            v->v.i = m_shared->eventStatus;
        else if (column == 18)
            v->v.u = m_shared->lastEvent;
        else if (column == 20)
            v->v.i = m_shared->filesMatched;
        else
            v->v.i = m_shared->eventsSent;
        break;
    }
    default: break;
    }
}

// Decides whether a value fits the row's present state. Columns 9 and 10 get extra checks because
// both can name an event.
bool FmControlRow::Consistent(int column, const KX_ASNVALUE_T* v) const
{
    // Data control switches monitoring, and a fired event is re-armed, on
    // an active row; every other column waits until the row is inactive.
    if (column == 14 || column == 11)
        return true;
    if (!IMelisControlRow::Consistent(column, v))
        return false;
    if (column != 9 && column != 10)
        return true;
    const int value = v->v.i;
    // Before the agent has booted, an event named here may not have been created yet, so its
    // existence is not tested. For a trigger event StartMonitoring makes up for this by refusing
    // to start if registration fails.
    if (Booted()) {
        if (column == 10 && value >= 1 && !KXEventVerify(value))
            return false;
        if (column == 9 && value < 0 && !KXEventVerify(-value))
            return false;
    }
    // A row triggered by its own event would run itself forever.
    return !(m_interval < 0 && m_event >= 1 && -m_interval == m_event);
}

// A directory, or a directory and a file name without wildcards, that
// leads to one of the agent's own files. Wildcards are judged on what they
// find, at every run.
static bool LeadsToAgentFile(const std::string& directory, const std::string& name, std::string* which)
{
    if (!directory.empty() && KXIsAgentPath(directory.c_str())) {
        *which = directory;
        return true;
    }
    if (directory.empty() || name.empty() || name.find_first_of(Glob::kSpecial) != std::string::npos)
        return false;
    Glob::fileappend(*which, directory, name);
    return KXIsAgentPath(which->c_str()) != 0;
}

int FmControlRow::Reserve(int column, const KX_ASNVALUE_T* v)
{
    // Judged once per request, whichever of the two columns comes first;
    // every run judges what it finds again.
    if ((column == 5 || column == 6) && !m_active && v->type == KX_ASN_OCTETSTRING) {
        const std::string text = Text(v);
        std::string own;
        if (LeadsToAgentFile(column == 5 ? text : m_directory, column == 6 ? text : m_filename, &own)) {
            KXLog(2, "filemon: Row %u refused: %s leads to one of the agent's own files", GetIndex(), own.c_str());
            return KX_ERR_WRONGVALUE;
        }
    }
    return melis::IMelisBasicControlRow::Reserve(column, v);
}

// Stores a value without starting or stopping anything; Commit does that for column 14. Undo also
// comes through here to put old values back.
bool FmControlRow::Assign(int column, const KX_ASNVALUE_T* v)
{
    if (m_active && column != 11 && column != 14)
        return true;  // refused by Consistent; the running monitor keeps its settings
    switch (column) {
    case 3: m_owner = Text(v); break;
    case 4: m_description = Text(v); break;
    case 5: m_directory = Text(v); break;
    case 6: m_filename = Text(v); break;
    case 7: m_fileType = v->v.i; break;
    case 8: m_attribute = v->v.i; break;
    // The sign selects the mode: 60 means every 60 seconds and clears the trigger, while -5 stores
    // -5 and makes event 5 the trigger. The two fields must change together, as IsReady and
    // StartMonitoring read both.
    case 9:
        if (v->v.i >= 0) {
            m_interval = v->v.i;
            m_triggerEvent = 0;
        } else {
            // Whether the event exists is the consistency check's question.
            m_interval = v->v.i;
            m_triggerEvent = -v->v.i;
        }
        break;
    case 10: m_event = v->v.i; break;
    case 11: {
        // Re-arming an event writes state the running monitor also uses, so it takes the shared
        // lock.
        std::lock_guard<std::mutex> g(m_shared->mutex);
        m_shared->eventStatus = v->v.i;
        break;
    }
    case 12: {
        const std::string text = Text(v);
        // Compiled only to find out whether the expression is valid. The result is freed and the
        // text kept, because the text is what the monitor is given. On failure the old filter
        // stays in place.
        MAV* p = mavCompile(text.data(), static_cast<int>(text.size()), MAV_EXTENDED);
        if (!p)
            return false;
        mavFree(p);
        m_nameFilter = text;
        break;
    }
    case 13: m_filterMode = v->v.i; break;
    case 14: m_dataControl = v->v.i; break;  // acts at commit
    case 15: m_maxMatches = v->v.i; break;
    case 16: m_severity = v->v.i; break;
    case 17: m_followLinks = v->v.i; break;
    default: break;
    }
    return true;
}

bool FmControlRow::Commit(int column, const KX_ASNVALUE_T*)
{
    return column != 14 || ApplyDataControl();
}

// Restores the old value and, for data control, its effect too. Example: a change from 1 to 2
// stopped the monitor at commit; undo stores 1 and ApplyDataControl starts a new one.
bool FmControlRow::Undo(int column, const KX_ASNVALUE_T* old)
{
    const bool ok = Assign(column, old);
    if (column == 14)
        ApplyDataControl();
    return ok;
}

// Brings monitoring into line with m_dataControl: 1 starts it if it is not running, 2 stops it if
// it is. An inactive row does nothing here, because OnActivate reads the setting later.
bool FmControlRow::ApplyDataControl()
{
    if (!m_active)
        return true;
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (m_dataControl == 1 && !m_monitoring)
        return StartMonitoring();
    if (m_dataControl == 2 && m_monitoring)
        StopMonitoring();
    return true;
}

// Tells whether the row has what it needs to be activated. The tests on fields come before
// MonitorFS, which has to ask the file system.
bool FmControlRow::IsReady() const
{
    if (m_attribute == ATTR_CREATE_TIME)
        return false;
    if (m_directory.empty())
        return false;
    if (m_interval < 0 && m_triggerEvent < 1)
        return false;
    if (!MonitorFS()) {
        KXError(3,
                L"[FILEMON] The directory \"%s\" will not be monitored. It may be a remote file system or an error "
                L"occured attempting to determine if it was a remote file system.",
                m_directory.c_str());
        return false;
    }
    // New, deleted and counted files are properties of a directory's contents, so they make no
    // sense for a row limited to type 1, file.
    if (m_fileType == 1 &&
        (m_attribute == ATTR_NEW_FILES || m_attribute == ATTR_DELETED_FILES || m_attribute == ATTR_NUMBER_OF_FILES))
        return false;
    return true;
}

// True at once if remote monitoring is enabled. Otherwise the file system type decides, and a
// failed statfs counts as not monitorable, so an unreachable directory keeps the row from becoming
// ready.
bool FmControlRow::MonitorFS() const
{
    const FmControlTable* table = FmControlTable::_instance;
    if (table && table->RemoteMonitored())
        return true;
    brenic::brenic_statfs_t st{};
    const int rc = CallStatfs(m_directory.c_str(), &st, 500, UINT64_MAX);
    if (rc != 0) {
        KXLog(5, "[FILEMON] StatFs call failed for \"%s\" returned %d", m_directory.c_str(), rc);
        return false;
    }
    return !IsRemoteFsType(st.f_type);
}

// With data control off the row becomes active without a monitor, and a later SET of column 14
// starts it. If the start fails, m_active stays false.
bool FmControlRow::OnActivate()
{
    if (m_dataControl == 1 && !StartMonitoring())
        return false;
    m_active = true;
    return true;
}

void FmControlRow::OnDeactivate()
{
    m_active = false;
    // Monitoring stops before the counters are cleared, so that a run still in progress cannot add
    // to them afterwards.
    StopMonitoring();
    {
        std::lock_guard<std::mutex> g(m_shared->mutex);
        m_shared->lastEvent = 0;
        m_shared->filesMatched = 0;
        m_shared->eventsSent = 0;
    }
    if (FmDataTable* data = FmDataTable::_instance) {
        melis::GroupLock lock(*data);
        // Data rows carry this row's index as the first part of their own. Each call removes one,
        // and the loop ends when none is left; the table stays locked throughout so that no reader
        // sees a half-emptied group.
        while (data->RemoveRowWithPrefix(GetIndex())) {
        }
    }
}

// Registers the trigger, creates a monitor with a new generation, submits the first run and then
// sets the timer. The row lock is held to the end, so a trigger firing meanwhile waits in OnTimer
// until m_monitor is set.
bool FmControlRow::StartMonitoring()
{
    FmControlTable* table = FmControlTable::_instance;
    if (!table)
        return false;
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (m_monitoring)
        StopMonitoring();
    table->ReapRetired();

    const int trigger = TriggerEvent();
    if (trigger > 0) {
        // Without its trigger the row would never run again: refuse the
        // activation (a saved row replayed before its event exists is
        // activated again once it does).
        m_handler = KXEventRegisterV(trigger, &FmControlRow::EventHandler, TokenPointer(m_token));
        // Nothing has been created at this point and m_handler is 0, so returning leaves the row
        // as stopped.
        if (m_handler == 0) {
            KXLog(3, "[FILEMON] Row %u: trigger event %d does not exist", GetIndex(), trigger);
            return false;
        }
    }

    MonitorConfig c;
    c.row = GetIndex();
    c.directory = m_directory;
    c.pattern = m_filename;
    c.description = m_description;
    c.filter = m_nameFilter;
    // Period in seconds, with 300 standing in where there is no usable interval: 60 gives 60,
    // while 0 and a trigger such as -5 give 300.
    c.period = trigger > 0 ? 300 : m_interval != 0 ? static_cast<uint32_t>(m_interval) : 300;
    c.attribute = static_cast<uint32_t>(m_attribute);
    c.fileType = static_cast<uint32_t>(m_fileType);
    c.maximum = m_maxMatches;
    c.followLinks = m_followLinks == 1;
    c.include = m_filterMode == 1;
    c.event = m_event;
    c.severity = m_severity;
    c.dataTable = table->DataTableEnabled();

    // The same number goes into the shared state and the monitor, and it must be in place before
    // Submit, because the first run can begin immediately on another thread.
    const uint64_t generation = ++g_nextGeneration;
    {
        std::lock_guard<std::mutex> s(m_shared->mutex);
        m_shared->generation = generation;
    }
    m_monitor = new Monitor(c, m_shared, generation, table->Pool(), c.dataTable ? FmDataTable::_instance : nullptr);
    m_monitoring = true;
    table->Pool()->Submit(m_monitor);

    // Only a positive interval gets a timer. A triggered row waits for its event, and with
    // interval 0 the run submitted above is the only one.
    if (trigger <= 0 && m_interval > 0) {
        if (m_timer)
            KXTimerRemove(m_timer);
        // Seconds to the timer's hundredths, computed in 64 bits: 60 becomes 6000. The bound on
        // column 9 keeps the result within the 32-bit argument.
        const uint64_t period = static_cast<uint64_t>(m_interval) * 100;
        m_timer = KXTimerAddDebug(&FmControlRow::TimerCallBack, static_cast<uint32_t>(period), TokenPointer(m_token),
                                  "COMPONENT", "fmControlTable", 656);
    }
    return true;
}

// Can be called when nothing is running, since each step tests its own handle. Timer and handler
// go first to cut off new triggers, then the monitor is silenced and retired.
void FmControlRow::StopMonitoring()
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (m_timer) {
        KXTimerRemove(m_timer);
        m_timer = 0;
    }
    if (m_handler) {
        KXEventDeregister(m_handler);
        m_handler = 0;
    }
    {
        std::lock_guard<std::mutex> s(m_shared->mutex);
        // No monitor is ever created with generation 0, so the one still running no longer matches
        // the row and its late results are dropped.
        m_shared->generation = 0;
    }
    if (m_monitor) {
        // The monitor may still be in the middle of a run, so it is not deleted here; the table
        // frees it once it is idle.
        if (FmControlTable::_instance)
            FmControlTable::_instance->Retire(m_monitor);
        m_monitor = nullptr;
    }
    m_monitoring = false;
}

// Starts the next run of the existing monitor, for a timer tick and for an event alike. Does
// nothing if monitoring has been stopped.
void FmControlRow::OnTimer()
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (!m_monitor || !FmControlTable::_instance)
        return;
    // Wait(0) asks without blocking whether the previous run has finished. If not, this trigger is
    // dropped, not queued, so slow scans do not pile up.
    if (m_monitor->Wait(0))
        FmControlTable::_instance->Pool()->Submit(m_monitor);
    else
        KXError(2, L"[FILEMON] Cannot start new polling action, previous not finished yet.");
}

int FmControlRow::TimerCallBack(uint32_t, uint32_t, void* user)
{
    Trigger(user);
    return 0;
}

void FmControlRow::EventHandler(int, void* user, void*, const KX_VARBINDLIST_T*)
{
    Trigger(user);
}

} // namespace filemon
