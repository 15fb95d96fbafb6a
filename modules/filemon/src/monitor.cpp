/*
 * Runs the sampling of one control row and turns what its watchers find into data rows and traps.
 * Each Run lists the directory, brings the map of watchers into line with the names selected and
 * submits the idle watchers to the pool. The watchers report back through NotifyState and
 * NotifyOnChange, which check the generation in RowShared under its mutex before they touch shared
 * counters or the data table. A change passes TakeEvent, then the data table, then SendEvent, and
 * is last added to the message list.
 */
#include "monitor.h"

#include "digest.h"
#include "fmglob.h"
#include "remote.h"
#include "tables.h"

#include <varnex/events.h>

#include <sys/stat.h>

#include <climits>

namespace filemon {

namespace {

constexpr const char* kControlEntry = ".1.3.6.1.4.1.1977.48.1.1";
constexpr const char* kDataEntry = ".1.3.6.1.4.1.1977.48.2.1";

// Names binding i with base followed by ids and returns it for the caller to set the value. Base
// ".1.3.6.1.4.1.1977.48.1.1.5" with ids {7} names column 5 of control row 7. The list must already
// have room for i.
KX_VARBIND_T* Binding(KX_VARBINDLIST_T& vbl, int i, const std::string& base, const std::vector<uint32_t>& ids)
{
    KX_VARBIND_T* vb = &vbl.list[i];
    KXObjidSetStr(&vb->oid, base.c_str());
    KXObjidAppend(&vb->oid, ids.data(), static_cast<int>(ids.size()));
    return vb;
}

void SetText(KX_VARBIND_T* vb, const std::string& s)
{
    KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, s.data(), static_cast<int>(s.size()));
}

void SetDate(KX_VARBIND_T* vb, int64_t t)
{
    KX_DATETIME_T dt;
    KXDateTimeFromCTime(&dt, static_cast<time_t>(t));
    KX_OCTETSTRING_T os;
    KXOctetStringInit(&os);
    KXDateTimeToOctetString(&dt, &os);
    KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, os.data, static_cast<int>(os.len));
    KXOctetStringFree(&os);
}

// The sixth binding: the changed value in its data-table column.
void SetValue(KX_VARBINDLIST_T& vbl, uint32_t row, const Message& m, const std::vector<uint32_t>& key)
{
    // Attributes that report the same kind of value share a column: 1, 2 and 3 go to column 4, and
    // both a new entry (10) and a creation (14) go to column 15.
    int column = 0;
    switch (m.attribute) {
    case ATTR_SIZE:
    case ATTR_SIZE_INCREASING:
    case ATTR_SIZE_DECREASING: column = 4; break;
    case ATTR_CONTENTS: column = 10; break;
    case ATTR_ACCESS_TIME: column = 5; break;
    case ATTR_WRITE_TIME: column = 6; break;
    case ATTR_CHANGE_TIME: column = 8; break;
    case ATTR_CREATE_TIME: column = 7; break;
    case ATTR_SECURITY: column = 11; break;
    case ATTR_NEW_FILES:
    case ATTR_CREATION: column = 15; break;
    case ATTR_DELETED_FILES:
    case ATTR_DELETION: column = 14; break;
    case ATTR_NUMBER_OF_FILES: column = 9; break;
    case ATTR_RELATIVE_UPDATE: column = 16; break;
    default: column = 4; break;
    }
    // The key comes without the row number, so the row is put back in front to form the full data
    // index.
    std::vector<uint32_t> ids{row};
    ids.insert(ids.end(), key.begin(), key.end());
    KX_VARBIND_T* vb = Binding(vbl, 5, std::string(kDataEntry) + "." + std::to_string(column), ids);
    switch (m.attribute) {
    case ATTR_CONTENTS: {
        std::string text;
        HashToString(m.hash, text);
        SetText(vb, text);
        break;
    }
    case ATTR_ACCESS_TIME:
    case ATTR_WRITE_TIME:
    case ATTR_CHANGE_TIME:
    case ATTR_CREATE_TIME: SetDate(vb, m.time); break;
    case ATTR_SECURITY: {
        std::string text;
        FileWatcher::SecurityToString(m.security, text);
        SetText(vb, text);
        break;
    }
    case ATTR_NEW_FILES:
    case ATTR_CREATION:
    case ATTR_DELETED_FILES:
    case ATTR_DELETION: SetText(vb, m.text); break;
    case ATTR_RELATIVE_UPDATE: KXVarBindSetInt(vb, KX_ASN_INTEGER, static_cast<int32_t>(m.hundredths)); break;
    // Sizes and the number of entries go out as 64-bit counters; attribute 12, for example, sends
    // m.number under column 9.
    default: KXVarBindSetCounter64(vb, m.number); break;
    }
}

} // namespace

std::vector<uint32_t> DataIndex(uint32_t row, const std::string& path)
{
    // Long paths keep their tail. With 120 octets n is 115 and the copy starts at octet 5, giving
    // 117 identifiers with row and n. The table entry's 10 and the column's 1 bring the whole to
    // 128, so a longer prefix would need a smaller limit.
    const size_t n = path.size() < kMaxIndexOctets ? path.size() : kMaxIndexOctets;
    std::vector<uint32_t> ids;
    ids.reserve(n + 2);
    ids.push_back(row);
    ids.push_back(static_cast<uint32_t>(n));
    for (size_t i = path.size() - n; i < path.size(); ++i)
        ids.push_back(static_cast<unsigned char>(path[i]));
    return ids;
}

Monitor::Monitor(const MonitorConfig& config, std::shared_ptr<RowShared> shared, uint64_t generation,
                 brenic::ThreadPool* pool, FmDataTable* data)
    : m_config(config), m_shared(std::move(shared)), m_generation(generation), m_pool(pool), m_data(data)
{
    // Compiled once and used for each name in each run; the destructor frees it.
    m_filter = mavCompile(m_config.filter.data(), static_cast<int>(m_config.filter.size()), MAV_EXTENDED);
}

Monitor::~Monitor()
{
    mavFree(m_filter);
    ClearDataList();
    for (auto& [path, watcher] : m_watchers) {
        if (watcher) {
            // A watcher holds this monitor as its listener, so its run must end before it is
            // deleted and before the monitor's members go away.
            watcher->Wait(-1);
            delete watcher;
        }
    }
}

bool Monitor::Current()
{
    std::lock_guard<std::mutex> g(m_shared->mutex);
    return m_shared->generation == m_generation;
}

void Monitor::ClearDataList()
{
    std::lock_guard<std::recursive_mutex> g(m_listLock);
    m_messages.clear();
}

void Monitor::GetData(std::vector<Message>& out)
{
    std::lock_guard<std::recursive_mutex> g(m_listLock);
    // The copy holds the changes reported since the latest run began, as Run empties the list at
    // its start. State reports are not in it.
    out = m_messages;
}

bool Monitor::DirectoryStillResponds()
{
    brenic::brenic_statfs_t st;
    // Half the period, in 64 bits: a long period must not wrap into a short wait.
    const uint64_t wait = static_cast<uint64_t>(m_config.period) * 500;
    const int ms = wait > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(wait);
    if (CallStatfs(m_config.directory.c_str(), &st, ms, UINT64_MAX) == 0)
        return true;
    KXError(2, L"[FILEMON] StatFs Call timed out for directory \"%s\"", m_config.directory.c_str());
    return false;
}

bool Monitor::CancelAndCheckIdle()
{
    m_pool->Cancel(this);
    // While the run is still going it may add or delete watchers, so the map must not be walked
    // yet; the caller has to ask again later.
    if (!Wait(0))
        return false;
    // The run has ended, so the watcher map no longer changes.
    bool idle = true;
    for (auto& [path, watcher] : m_watchers) {
        if (!watcher)
            continue;
        m_pool->Cancel(watcher);
        // The loop goes on after a busy watcher, so that the ones after it are still taken out of
        // the queue.
        if (!watcher->Wait(0))
            idle = false;
    }
    return idle;
}

void Monitor::Run()
{
    ClearDataList();
    m_matched = 0;
    // glob has no time limit of its own, so the directory is probed first; one that does not
    // answer would hold this pool thread. A run that fails either test selects nothing and leaves
    // the watchers as they are.
    if (Current() && DirectoryStillResponds()) {
        std::vector<std::string> names;
        if (Glob::glob_fm(m_config.directory, m_config.pattern, names, m_config.fileType) == 0) {
            // Finished watchers whose path is gone are removed before the names are looked up, so
            // a path that has come back gets a new watcher and the freed places count towards the
            // maximum. Wait(0) comes first because Gone is to be asked only of a watcher that is
            // not running.
            for (auto it = m_watchers.begin(); it != m_watchers.end();) {
                if (!it->second) {
                    it = m_watchers.erase(it);
                } else if (it->second->Wait(0) && it->second->Gone()) {
                    delete it->second;
                    it = m_watchers.erase(it);
                } else {
                    ++it;
                }
            }
            for (const std::string& name : names) {
                // With include true the names the filter matches are kept, with include false the
                // ones it does not match. The filter sees the bare name, not the path.
                const bool matched = mavMatch(m_filter, name.data(), static_cast<int>(name.size()), MAV_TEXT) != 0;
                if (matched != m_config.include)
                    continue;
                if (name == "." || name == "..")
                    continue;
                std::string full;
                Glob::fileappend(full, m_config.directory, name);
                // Known paths are handled before the maximum is tested, so reaching it stops new
                // watchers but not existing ones.
                auto it = m_watchers.find(full);
                if (it != m_watchers.end() && it->second) {
                    ++m_matched;   // its watcher judges what the path leads to now
                    continue;
                }
                struct stat st {};
                if (stat(full.c_str(), &st) == 0 && KXIsAgentFileId(st.st_dev, st.st_ino)) {
                    RefuseOwn(full);
                    continue;
                }
                // A negative maximum compares as a huge number: no limit.
                if (m_watchers.size() >= static_cast<uint32_t>(m_config.maximum)) {
                    KXLog(3, "filemon: File monitor limit if %d has been reached for directory %s.", m_config.maximum,
                          m_config.directory.c_str());
                    continue;
                }
                // The last argument is false for paths found in the monitor's first run and true
                // for later ones, which tells a path that appeared since from one that was there
                // at the start.
                FileWatcher* w = FileWatcher::Create(full, m_config.followLinks, !m_firstRun);
                w->AddListener(this, m_config.attribute);
                m_watchers[full] = w;
                ++m_matched;
            }
            // Goes over the whole map, not just this run's names, so a watcher whose path was not
            // listed this time is still run. One still busy is left alone, since the same job must
            // not be queued while it runs.
            for (auto& [path, watcher] : m_watchers) {
                if (!watcher)
                    continue;
                if (watcher->Wait(0))
                    m_pool->Submit(watcher);
                else
                    KXLog(5, "Job for file %s: not completed since last sample", watcher->Path().c_str());
            }
        }
    }
    {
        std::lock_guard<std::mutex> g(m_shared->mutex);
        // A run that outlasted its row's monitoring must not overwrite the count of the monitor
        // that replaced it.
        if (m_shared->generation == m_generation) {
            m_shared->filesMatched = static_cast<int32_t>(m_matched);
            ++m_shared->runs;
        }
    }
    m_firstRun = false;
}

void Monitor::RefuseOwn(const std::string& path)
{
    // Once per path, for as many paths as the cap allows: links made in a
    // watched directory cannot grow the set without bound.
    constexpr size_t kMaxRefused = 256;
    // insert answers false in second for a path already there, so a repeat is not logged. Once 256
    // paths are held, further ones are passed over without a log line.
    if (m_refused.size() >= kMaxRefused || !m_refused.insert(path).second)
        return;
    KXLog(2, "filemon: %s leads to one of the agent's own files; it is not watched", path.c_str());
}

void Monitor::NotifyState(Message& message)
{
    const std::vector<uint32_t> ids = DataIndex(m_config.row, message.path);
    // Held from the generation check to the end of the row update, so monitoring cannot be stopped
    // in between. The group lock is taken second here and in NotifyOnChange; keep that order, as
    // the reverse could deadlock.
    std::lock_guard<std::mutex> g(m_shared->mutex);
    if (m_shared->generation != m_generation)
        return;
    ++m_shared->states;
    if (!m_config.dataTable || !m_data)
        return;
    melis::GroupLock lock(*m_data);
    auto* row = dynamic_cast<FmDataRow*>(m_data->FindRow(ids.data(), static_cast<int>(ids.size())));
    if (!row) {
        // The first report for a path creates its data row. Until AddRow accepts the row it still
        // belongs to this function, hence the delete on failure.
        row = new FmDataRow();
        if (!m_data->AddRow(row, ids.data(), static_cast<int>(ids.size()))) {
            delete row;
            return;
        }
    }
    row->UpdateAttribute(message);
}

void Monitor::NotifyOnChange(Message& message)
{
    const uint32_t time = KXGetSysUpTime();
    // Decided before the shared mutex is taken below: TakeEvent locks the same mutex, which is not
    // recursive.
    const bool fired = TakeEvent();
    if (m_config.dataTable && m_data) {
        const std::vector<uint32_t> ids = DataIndex(m_config.row, message.path);
        std::lock_guard<std::mutex> g(m_shared->mutex);
        if (m_shared->generation != m_generation)
            return;
        melis::GroupLock lock(*m_data);
        auto* row = dynamic_cast<FmDataRow*>(m_data->FindRow(ids.data(), static_cast<int>(ids.size())));
        if (!row) {
            row = new FmDataRow();
            if (!m_data->AddRow(row, ids.data(), static_cast<int>(ids.size()))) {
                delete row;
                // Without a data row the change is still sent as a trap and kept in the list.
                row = nullptr;
            }
        }
        if (row)
            row->UpdateEvent(message, time, fired);
    }
    // The data row counts the event before its trap goes out, so a manager
    // answering the trap reads the count that includes it.
    if (fired)
        SendEvent(message);
    std::lock_guard<std::recursive_mutex> g(m_listLock);
    m_messages.push_back(message);
}

bool Monitor::TakeEvent()
{
    // Nothing is counted as sent unless the row names an event that exists.
    if (m_config.event < 1 || !KXEventVerify(m_config.event))
        return false;
    std::lock_guard<std::mutex> g(m_shared->mutex);
    if (m_shared->generation != m_generation || m_shared->eventStatus == 2)
        return false;
    // Status 1 allows a single event: the first change sets it to 2, and the next one is turned
    // away above until the status is set again. Test and update share one lock, so two watchers
    // reporting together cannot both use it up.
    if (m_shared->eventStatus == 1)
        m_shared->eventStatus = 2;
    m_shared->lastEvent = KXGetSysUpTime();
    ++m_shared->eventsSent;
    return true;
}

void Monitor::SendEvent(const Message& message)
{
    const uint32_t row = m_config.row;
    const std::vector<uint32_t> ids = DataIndex(row, message.path);
    // For row 7 and path "/a", ids is {7, 2, 47, 97} and key {2, 47, 97}.
    const std::vector<uint32_t> key(ids.begin() + 1, ids.end());
    const std::string ctl = kControlEntry;

    KX_VARBINDLIST_T vbl;
    KXVarBindListInit(&vbl);
    // Binding writes straight into the list's slots, so all six must exist before the first is
    // filled.
    if (!KXVarBindListRealloc(&vbl, 6))
        return;
    SetText(Binding(vbl, 0, ctl + ".5", {row}), m_config.directory);
    SetText(Binding(vbl, 1, std::string(kDataEntry) + ".1", ids), message.path);
    SetText(Binding(vbl, 2, ctl + ".4", {row}), m_config.description);
    KXVarBindSetInt(Binding(vbl, 3, ctl + ".8", {row}), KX_ASN_INTEGER, static_cast<int32_t>(m_config.attribute));
    KXVarBindSetInt(Binding(vbl, 4, ctl + ".16", {row}), KX_ASN_INTEGER, m_config.severity);
    // Fills the sixth slot, whose column and type depend on the attribute.
    SetValue(vbl, row, message, key);

    KX_OBJID_T trap, enterprise;
    KXObjidInit(&trap);
    KXObjidInit(&enterprise);
    KXObjidSetStr(&trap, ".1.3.6.1.4.1.1977.0.56");
    KXObjidSetStr(&enterprise, ".1.3.6.1.4.1.1977");
    KXEventPulse(m_config.event, &trap, &enterprise, 56, &vbl, nullptr);
    KXVarBindListFree(&vbl);
}

} // namespace filemon
