// srDiskTable: one row per hard disk of hrDiskStorageTable, under the disk's
// hrDeviceIndex, listed again at most every 5 s so disks attached or detached
// after start come and go. The index is not decoded into device numbers:
// hostres gives a device whose number is taken another index, and a minor
// above 255 does not fit the number. Each row keeps the device numbers of
// the kernel line named by the disk's hrDeviceDescr; its counters are
// sampled once per update interval.
#include "sysres.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>

namespace te_sysres {

// Answers reads of a disk table from two inputs: hostres's MIB says which disks exist, and a
// kernel statistics file gives their counters. A get or getnext goes through TryUpdate, which may
// rebuild the rows in Refresh, and Fill then copies stored values, so a request takes no new
// sample of a row that already exists. Those samples come from Timer, which ChooseSource starts
// once a disk has been found. The callbacks are static and reach the table through m_this, so Init
// has to run first.
CDiskTable* CDiskTable::m_this = nullptr;

namespace {
const char kDiskMedia[] = ".1.3.6.1.2.1.25.3.6.1.2";
const char kDeviceDescr[] = ".1.3.6.1.2.1.25.3.2.1.3";
// Kept for the whole process rather than per table, so a second table does not log the kernel
// version again.
bool g_versionLogged = false;

// sysUpTime counts hundredths of a second; the factor 10 in Apply relies on that.
uint32_t AgentUptime()
{
    return KXGetSysUpTime();
}

// The kernel's name of the disk at this hrDeviceIndex: its hrDeviceDescr up
// to a colon ("hda: <model>", "md0: Metadisk ..."); empty when unknown.
std::string DiskName(uint32_t index)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    std::string name;
    // Each step has to succeed, or the name stays empty. Find cannot match an empty name and then
    // goes by the number alone.
    if (KXObjidSetStr(&vb.oid, kDeviceDescr) && KXObjidAppend(&vb.oid, &index, 1) && KXMibGet(&vb) &&
        vb.value.type == KX_ASN_OCTETSTRING && vb.value.v.os.data) {
        name.assign(reinterpret_cast<const char*>(vb.value.v.os.data), vb.value.v.os.len);
        // Without a colon find returns npos, and substr keeps the whole description.
        name = name.substr(0, name.find(':'));
    }
    // Reached after a failed get as well, so vb is released on every path.
    KXVarBindFree(&vb);
    return name;
}
} // namespace

uint32_t (*CDiskTable::Now)() = AgentUptime;

// Indexes the kernel's list by name and by major * 256 + minor, so Find can try one and then the
// other. Both formats begin with the two numbers; in partitions another field stands before the
// name, and %*s skips it without counting it, so a full line yields 3 either way. A diskstats line
// "8 0 sda ..." is stored as "sda" and as number 2048.
CDiskDevices::CDiskDevices(const std::string& text, bool partitions)
{
    for (size_t pos = 0, n = 0; pos < text.size(); ++n) {
        size_t end = text.find('\n', pos);
        // A last line without a newline still counts: pos then passes the end of the text and the
        // loop stops.
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (partitions && n == 0)
            continue;   // the header
        unsigned ma, mi;
        char word[64];
        const int got = partitions ? sscanf(line.c_str(), " %u %u %*s %63s", &ma, &mi, word)
                                   : sscanf(line.c_str(), " %u %u %63s", &ma, &mi, word);
        if (got != 3)
            continue;
        m_byName.emplace(word, std::make_pair(ma, mi));
        // Two devices can share a key, as a minor above 255 runs into the next major: 8:256 gives
        // 2304, and so does 9:0. The line count lets Find refuse such a number.
        Numbered& entry = m_byNumber[uint64_t(ma) * 256 + mi];
        entry.major = ma;
        entry.minor = mi;
        ++entry.lines;
    }
}

// The name wins. The number is tried only when the name is not listed, and accepted only when
// exactly one line has it. On false the outputs are untouched.
bool CDiskDevices::Find(const std::string& name, uint32_t number, unsigned* major, unsigned* minor) const
{
    auto named = m_byName.find(name);
    if (named != m_byName.end()) {
        *major = named->second.first;
        *minor = named->second.second;
        return true;
    }
    auto numbered = m_byNumber.find(number);
    if (numbered == m_byNumber.end() || numbered->second.lines != 1)
        return false;
    *major = numbered->second.major;
    *minor = numbered->second.minor;
    return true;
}

// Kernels from 3 up and 2.6 use diskstats, 2.4 uses partitions and 2.2 uses stat. Others, such as
// 2.5, give None, and ChooseSource then turns the statistics off.
DiskSource SourceFor(int major, int minor)
{
    if (major >= 3)
        return DiskSource::Diskstats;
    if (major == 2 && minor == 6)
        return DiskSource::Diskstats;
    if (major == 2 && minor == 4)
        return DiskSource::Partitions;
    if (major == 2 && minor == 2)
        return DiskSource::Stat22;
    return DiskSource::None;
}

// Turns one reading into the row's values. Null means the device's line was not found: the values
// reset below stay zero and only lastUpdate moves on.
void CLinuxDisk::Apply(const DiskCounters* c, uint32_t now)
{
    const uint32_t prevUpdate = lastUpdate;
    queue = util = access = 0;
    reads = writes = kb = 0;
    if (c) {
        reads = uint32_t(c->reads);
        writes = uint32_t(c->writes);
        const uint32_t prevAccesses = accesses;
        accesses = reads + writes;
        // Sectors count 512 bytes, so half their sum is kilobytes: 2048 read and 1024 written make
        // 1536.
        kb = uint32_t((c->sectorsRead + c->sectorsWritten) >> 1);
        // The three values below are averages between two samples, so the first sample only stores
        // its reading and leaves them zero.
        if (m_sampled) {
            // Subtracting in 32 bits keeps the difference right when the uptime wraps; the factor
            // turns ticks into milliseconds.
            const uint64_t elapsed = uint64_t(now - prevUpdate) * 10;
            const uint64_t busy = c->ioMs - m_prevIo;
            if (elapsed) {
                // Weighted time grows each millisecond by the number of requests in flight: 15000
                // over 5000 ms elapsed is an average queue of 3.
                queue = int32_t((c->weightedMs - m_prevWeighted) / elapsed);
                // 1250 ms busy in 5000 ms elapsed gives 25. The two times come from different
                // clocks, so the ratio can pass 100 and is capped.
                const uint64_t u = busy * 100 / elapsed;
                util = u > 100 ? 100 : int32_t(u);
            }
            // Guards the division when nothing completed in between. 1250 ms busy over 250
            // accesses gives 5 ms each.
            if (accesses != prevAccesses)
                access = int32_t(busy / uint32_t(accesses - prevAccesses));
        }
        m_prevWeighted = c->weightedMs;
        m_prevIo = c->ioMs;
        m_sampled = true;
    }
    lastUpdate = now;
}

// Lets a row read the file itself, for callers without a list text to share: on 2.2, or when the
// shared read failed.
void CLinuxDisk::Sample(DiskSource src, uint32_t now)
{
    std::string text;
    if (src == DiskSource::Stat22) {
        // no busy times on 2.2: queue, utilization and access time stay -1
        lastUpdate = now;
        if (!ReadWhole(ProcPath("stat"), &text))
            return;
        DiskCounters c;
        ParseStat22(text, &m_ordinal, &c);
        reads = uint32_t(c.reads);
        writes = uint32_t(c.writes);
        accesses = reads + writes;
        kb = uint32_t((c.sectorsRead + c.sectorsWritten) >> 1);
        return;
    }
    // With no source no file is opened. In both cases the row gets a new time stamp and keeps its
    // values.
    if (src == DiskSource::None ||
        !ReadWhole(ProcPath(src == DiskSource::Diskstats ? "diskstats" : "partitions"), &text)) {
        lastUpdate = now;
        return;
    }
    Sample(src, text, now);
}

// Works on text already read, so one read of the list can serve all rows of a pass.
void CLinuxDisk::Sample(DiskSource src, const std::string& text, uint32_t now)
{
    DiskCounters c;
    const bool found = ParseDiskLine(text, m_major, m_minor, src == DiskSource::Partitions, &c);
    Apply(found ? &c : nullptr, now);
}

CDiskTable::~CDiskTable()
{
    // Timer and registration go before the rows, as the callbacks of both use them through m_this.
    if (m_timer)
        KXTimerRemove(m_timer);
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    for (CLinuxDisk* d : m_disks)
        delete d;
    if (m_this == this)
        m_this = nullptr;
}

bool CDiskTable::Init()
{
    m_this = this;
    static const char* const kOids[] = {"3.1.1", "3.1.2", "3.1.3", "3.1.4", "3.1.5",
                                        "3.1.6", "3.1.7", "3.1.8", "3.1.9"};
    for (int c = 1; c <= 9; ++c) {
        // Fill has to set the same types: integers up to column 4, counters up to 8, then the time
        // stamp.
        const int type = c <= 4 ? KX_ASN_INTEGER : (c == 9 ? KX_ASN_TIMETICKS : KX_ASN_COUNTER32);
        m_vars[c - 1] = MakeVar(kOids[c - 1], type, c == 1 ? KX_ACCESS_NOT_ACCESSIBLE : KX_ACCESS_READ_ONLY, c,
                                TableGetProc, TableGetNextProc);
    }
    m_handle = KXMibModuleRegister_cpp(".1.3.6.1.4.1.1977.9", m_vars, 9, nullptr, "srDiskTable",
                                       "System Resources Disk Table");
    return m_handle > 0;
}

void CDiskTable::TryUpdate()
{
    const uint32_t now = Now();
    // m_built lets the first request through whatever the clock says; the unsigned difference
    // survives a wrap of the uptime.
    if (m_built && now - m_lastRefresh < kRefreshTicks)
        return;
    m_built = true;
    m_lastRefresh = now;
    Refresh(now);
}

void CDiskTable::Refresh(uint32_t now)
{
    std::vector<uint32_t> found;
    WalkColumn(kDiskMedia, [&](const KX_VARBIND_T& vb) {
        // The column's OID has eleven parts, so ids[11] is the device index. Media type 3 is
        // hardDisk in the Host Resources MIB.
        if (vb.oid.len >= 12 && vb.value.type == KX_ASN_INTEGER && vb.value.v.i == 3)
            found.push_back(vb.oid.ids[11]);
    });
    // found becomes m_keys, and SNMP walks rows in ascending order; a duplicate would also create
    // two rows for one disk.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    // Has to come before ReadDeviceList, which reads nothing until the source is known.
    if (!found.empty() && !m_sourceChosen)
        ChooseSource();
    std::string text;
    const bool named = ReadDeviceList(&text);
    const CDiskDevices devices(named ? text : std::string(), m_source == DiskSource::Partitions);
    std::vector<CLinuxDisk*> rows, fresh;
    for (uint32_t index : found) {
        // The starting values split the index: 770 gives major 3 and minor 2. The device list
        // overrides them when Find succeeds.
        unsigned major = index >> 8, minor = index & 255;   // a disk the kernel does not list reads zeros
        if (named) {
            unsigned ma, mi;
            if (devices.Find(DiskName(index), index, &ma, &mi)) {
                major = ma;
                minor = mi;
            }
        }
        // a row keeps its counters while its index names the same device
        auto same = std::find_if(m_disks.begin(), m_disks.end(), [&](const CLinuxDisk* d) {
            return d->Index() == index && d->Major() == major && d->Minor() == minor;
        });
        if (same != m_disks.end()) {
            rows.push_back(*same);
            // Taking a kept row out of m_disks leaves there just the rows to be freed after the
            // loop.
            m_disks.erase(same);
            continue;
        }
        rows.push_back(new CLinuxDisk(index, major, minor, int(rows.size())));
        fresh.push_back(rows.back());
    }
    for (CLinuxDisk* d : m_disks)   // gone from hostres's disks
        delete d;
    m_disks = rows;
    m_keys = found;
    // Only new rows are sampled here, so they have counters before the next tick. Sampling the
    // others too would cut short the interval their averages cover.
    if (named)
        for (CLinuxDisk* d : fresh)
            d->Sample(m_source, text, now);
    else if (m_source != DiskSource::None)
        for (CLinuxDisk* d : fresh)
            d->Sample(m_source, now);
}

bool CDiskTable::ReadDeviceList(std::string* text) const
{
    const bool partitions = m_source == DiskSource::Partitions;
    return (m_source == DiskSource::Diskstats || partitions) &&
           ReadWhole(ProcPath(partitions ? "partitions" : "diskstats"), text);
}

// Once, when the first disk is found: the kernel's statistics source and the
// sampling timer.
void CDiskTable::ChooseSource()
{
    // Set first, so a failure below is final and later refreshes do not try again.
    m_sourceChosen = true;
    struct utsname un {};
    int major = 0, minor = 0;
    if (uname(&un) != 0 || sscanf(un.release, "%d.%d", &major, &minor) != 2)
        return;
    m_source = SourceFor(major, minor);
    if (m_source != DiskSource::None) {
        if (!g_versionLogged) {
            g_versionLogged = true;
            KXError(5, L"%s: Using linux %d.%d disk stats", "srDiskTable", major, minor);
        }
        m_timer = KXTimerAddDebug(Timer, g_interval, reinterpret_cast<void*>(1), "COMPONENT", "sr_linuxdisk",
                                  major >= 3 ? 173 : (minor == 6 ? 166 : (minor == 4 ? 161 : 156)));
    }
    // Without the timer existing rows would never be sampled again, so its failure is treated like
    // an unknown kernel.
    if (m_source == DiskSource::None || m_timer == 0) {
        KXError(2, L"%s: Unknown kernel version `%s' detected. Disk statistics will not be available",
                "srDiskTable", un.release);
        m_source = DiskSource::None;
    }
}

int CDiskTable::Timer(uint32_t, uint32_t now, void*)
{
    if (!m_this)
        return 0;
    std::string text;
    // One read serves all rows, so their values belong to the same moment; without rows the file
    // is not read.
    const bool read = !m_this->m_disks.empty() && m_this->ReadDeviceList(&text);
    for (CLinuxDisk* d : m_this->m_disks)
        if (read)
            d->Sample(m_this->m_source, text, now);
        else
            d->Sample(m_this->m_source, now);
    return 0;
}

void CDiskTable::Fill(KX_VARBIND_T* vb, int column, uint32_t key) const
{
    const CLinuxDisk* d = nullptr;
    for (const CLinuxDisk* x : m_disks)
        if (x->Index() == key)
            d = x;
    // A key without a row leaves vb as it came.
    if (!d)
        return;
    switch (column) {
    case 1: KXVarBindSetInt(vb, KX_ASN_INTEGER, int32_t(key)); break;
    case 2: KXVarBindSetInt(vb, KX_ASN_INTEGER, d->queue); break;
    case 3: KXVarBindSetInt(vb, KX_ASN_INTEGER, d->util); break;
    case 4: KXVarBindSetInt(vb, KX_ASN_INTEGER, d->access); break;
    case 5: KXVarBindSetUInt(vb, KX_ASN_COUNTER32, d->reads); break;
    case 6: KXVarBindSetUInt(vb, KX_ASN_COUNTER32, d->writes); break;
    case 7: KXVarBindSetUInt(vb, KX_ASN_COUNTER32, d->accesses); break;
    case 8: KXVarBindSetUInt(vb, KX_ASN_COUNTER32, d->kb); break;
    case 9: KXVarBindSetUInt(vb, KX_ASN_TIMETICKS, d->lastUpdate); break;
    }
}

int CDiskTable::TableGetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    const int column = CMibGroup::Column(ctx);
    if (!m_this || column < 1 || column > 9) {
        KXError(3, L"Request for column %d in srDiskTable", column);
        return 0;
    }
    // Refreshed before the lookup, so that m_keys lists the present disks and Fill finds a row for
    // the key.
    m_this->TryUpdate();
    return IndexedGet(vb, ctx, m_this->m_keys, [&](uint32_t k) { m_this->Fill(vb, column, k); });
}

int CDiskTable::TableGetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    const int column = CMibGroup::Column(ctx);
    if (!m_this || column < 1 || column > 9) {
        KXError(3, L"Request for column %d in srDiskTable", column);
        return 0;
    }
    m_this->TryUpdate();
    return IndexedGetNext(vb, ctx, m_this->m_keys, [&](uint32_t k) { m_this->Fill(vb, column, k); });
}

} // namespace te_sysres
