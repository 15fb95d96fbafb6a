// hostres-module: the Host Resources MIB (RFC 2790) of the agent's host.
//
// Shared machinery of the groups: the group interface, the ordered row list
// every table is built on, the persistent name-to-index allocator with its
// index files, the request procedure all single-index tables share, and
// where the host's files are read from.
//
// The groups are touched only from request and timer callbacks, which the
// core delivers one at a time, and from the entry points; the one lock is
// where the process tables take over what their reading threads made
// (process_worker.h).
#ifndef HOSTRES_HOSTRES_H
#define HOSTRES_HOSTRES_H

#include <kx/kx.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tehostres {

// ---- where the host is read ----------------------------------------------------------------
// Every host file ("/proc/stat", "/etc/mtab", "/etc/printcap") is read as
// HostPath(path): the path below a root that tests point at fixtures ("" by
// default, the real host).
void SetHostRoot(const std::string& root);
std::string HostPath(const char* path);
// The whole of a host file, capped at a few megabytes; false when it cannot
// be read.
bool ReadHostFile(const char* path, std::string* out);
// The lines of text without their line ends.
std::vector<std::string> SplitLines(const std::string& text);

// ---- block devices as sysfs shows them ----------------------------------------------------
// Each is read below the host root ("/sys/dev/block/M:m").
// True when the host has sysfs's block device list at all; without it minor
// 0 stands for a whole disk.
bool HaveSysBlock();
// True when sysfs lists the device as a partition of a disk.
bool IsSysPartition(unsigned major, unsigned minor);
// The disk a partition lies on and its partition number (0 when sysfs has
// none); false when sysfs does not tell.
bool SysParentDisk(unsigned major, unsigned minor, unsigned* diskMajor, unsigned* diskMinor, unsigned* number);
// The storage type sysfs gives a block device: a partition's disk, or the
// first disk below a device-mapper device, answers compactDisc (7) for a
// CD-ROM, removableDisk (5) or fixedDisk (4); 0 when sysfs does not tell.
uint32_t SysStorageType(unsigned major, unsigned minor);
// Loop devices without a backing file and RAM disks hold nothing of the
// host's own and are left out of the disks.
bool IsUnbackedVirtualDisk(const std::string& name, unsigned major, unsigned minor);

// Agent uptime in hundredths of a second; tests replace it.
extern uint32_t (*Uptime)();
// True when a group rebuilt at `last` (0: never) is due at `now`: the
// difference is taken unsigned, so an uptime that wrapped counts as stale.
inline bool Stale(uint32_t last, uint32_t now, uint32_t period)
{
    return last == 0 || now - last >= period;
}

// The interfaces of the host (the core's list); tests replace it.
extern int (*ForEachInterface)(KX_NETIF_EACH_FN cb, void* user);

// True when the text holds a byte below 0x20 or DEL: such a name never goes
// into an index file, where a line break would split its line.
bool HasControlChar(const std::string& text);

// ---- groups ----------------------------------------------------------------------------------
class IHrGroup {
public:
    virtual ~IHrGroup() = default;
    // Loads the group's first data and registers its records; true when the
    // registration gave a handle above 0.
    virtual bool Init() = 0;
};

// ---- CBinList: rows kept sorted by the table's own order ------------------------------------
// The list owns its rows. A row with a description (GetDescription) is also
// found by it; a later row with the same description takes the entry over.
template <class T>
class CBinList {
public:
    using Rows = std::vector<std::unique_ptr<T>>;
    using iterator = typename Rows::iterator;

    virtual ~CBinList() = default;
    // <0, 0, >0 by the table's key
    virtual int Compare(const T& a, const T& b) const = 0;
    virtual const char* GetDescription(const T&) const { return nullptr; }

    iterator Begin() { return m_rows.begin(); }
    iterator End() { return m_rows.end(); }
    size_t GetSize() const { return m_rows.size(); }
    template <class F> void ForEvery(F f)
    {
        for (auto& r : m_rows)
            f(*r);
    }

    // 1 with it on the equal row, -1 with it on the insertion point.
    int Find(const T& key, iterator* it)
    {
        *it = std::lower_bound(m_rows.begin(), m_rows.end(), key,
                               [this](const std::unique_ptr<T>& r, const T& k) { return Compare(*r, k) < 0; });
        return (*it != m_rows.end() && Compare(***it, key) == 0) ? 1 : -1;
    }
    // The row equal to key (after false) or the first row greater than key
    // (after true); 1 when found, -1 with it at the end.
    int FindFirst(const T& key, bool after, iterator* it)
    {
        if (after)
            *it = std::upper_bound(m_rows.begin(), m_rows.end(), key,
                                   [this](const T& k, const std::unique_ptr<T>& r) { return Compare(k, *r) < 0; });
        else if (Find(key, it) < 0)
            return -1;
        return *it == m_rows.end() ? -1 : 1;
    }
    T* FindRow(const T& key)
    {
        iterator it;
        return Find(key, &it) > 0 ? it->get() : nullptr;
    }
    // False (and the row is dropped) when a row with an equal key is there.
    bool Insert(std::unique_ptr<T> row)
    {
        iterator it;
        if (!row || Find(*row, &it) > 0)
            return false;
        if (const char* d = GetDescription(*row))
            m_byDescr[d] = row.get();
        m_rows.insert(it, std::move(row));
        return true;
    }
    std::unique_ptr<T> Remove(const T& key)
    {
        iterator it;
        if (Find(key, &it) < 0)
            return nullptr;
        std::unique_ptr<T> row = std::move(*it);
        m_rows.erase(it);
        if (const char* d = GetDescription(*row)) {
            auto di = m_byDescr.find(d);
            if (di != m_byDescr.end() && di->second == row.get())
                m_byDescr.erase(di);
        }
        return row;
    }
    void Empty()
    {
        m_rows.clear();
        m_byDescr.clear();
    }
    // Exchanges the rows of two lists of one table (a reading made aside
    // goes in at once).
    void SwapRows(CBinList& other)
    {
        m_rows.swap(other.m_rows);
        m_byDescr.swap(other.m_byDescr);
    }
    T* FindByDescription(const char* text)
    {
        if (!text)
            return nullptr;
        auto it = m_byDescr.find(text);
        return it == m_byDescr.end() ? nullptr : it->second;
    }

private:
    Rows m_rows;
    std::map<std::string, T*> m_byDescr;
};

// Wall-clock seconds, for how long an index file's name has been gone;
// tests replace it.
extern int64_t (*WallClock)();

// ---- CUniqueTable: persistent indexes for names ------------------------------------------------
// Index file "<table>.idx" in the configuration directory: one "index name"
// line per name, in name order; a name the table no longer lists carries
// the wall-clock second it was first missed after a tab ("index name\tsince").
// Loaded names keep their indexes across restarts; new names get indexes
// above every loaded one; a duplicated index stays with the name that sorts
// first and the others are renumbered. A name missed for kForgetSeconds is
// forgotten, so hosts whose mounts and devices come and go all day do not
// grow the file without bound.
class CUniqueTable {
public:
    static constexpr int64_t kForgetSeconds = 7 * 24 * 3600;

    CUniqueTable(const char* table, uint32_t firstIndex);
    virtual ~CUniqueTable();

    // The name's index, given a new one (and the file rewritten) when it has
    // none. 0 for a name that cannot be kept (a control character): such a
    // name is logged once and its row is left out. taken, when given, names
    // indexes a new name must not get.
    uint32_t AllocateIndex(const std::string& name, const std::function<bool(uint32_t)>& taken = nullptr);
    uint32_t FindIndex(const std::string& name) const;
    const std::map<std::string, uint32_t>& Indexes() const { return m_indexes; }
    // After a complete listing: the names listed are present, the others are
    // stamped missed (once) and forgotten when missed for kForgetSeconds.
    void Retain(const std::set<std::string>& listed);
    // Drops the name and rewrites the file.
    void Forget(const std::string& name);

    void LoadBackup();
    // Rewrites the whole file through a temporary file and a rename, so a
    // crash never leaves it half written. False when it could not be written;
    // the first failure after a success is logged.
    bool SaveBackup();

private:
    std::string m_table;
    std::map<std::string, uint32_t> m_indexes;
    std::map<std::string, int64_t> m_missed;   // name -> second it was first missed
    uint32_t m_next;
    uint32_t m_highest = 0;
    std::set<std::string> m_refused;    // names already logged as refused
    bool m_saveFailed = false;          // the last write failed and was logged
};

// ---- device rows -------------------------------------------------------------------------------
enum DeviceStatus : uint32_t { DEV_UNKNOWN = 1, DEV_RUNNING = 2, DEV_WARNING = 3, DEV_TESTING = 4, DEV_DOWN = 5 };
enum DeviceType : uint32_t { DEVTYPE_PROCESSOR = 3, DEVTYPE_NETWORK = 4, DEVTYPE_PRINTER = 5, DEVTYPE_DISK = 6 };

// The device part every device-like row starts with (hrDeviceID is always
// .0.0 and hrDeviceErrors 0 on this host).
struct HRDEVICETABLE_ENTRY_T {
    uint32_t hrDeviceIndex = 0;
    uint32_t hrDeviceType = 0;          // last arc of .1.3.6.1.2.1.25.3.1.n
    std::string hrDeviceDescr;
    uint32_t hrDeviceStatus = DEV_UNKNOWN;
    uint32_t hrDeviceErrors = 0;
};

class CHrDeviceTable;

// ---- answers -------------------------------------------------------------------------------------
int PutInt(KX_VARBIND_T* vb, int64_t v);    // INTEGER, saturated to Integer32
int PutCounter(KX_VARBIND_T* vb, uint32_t v);
int PutText(KX_VARBIND_T* vb, const std::string& text);
int PutOctets(KX_VARBIND_T* vb, const void* bytes, size_t n);
// base followed by one sub-identifier (types: .1.3.6.1.2.1.25.2.1.n ...)
int PutOidArc(KX_VARBIND_T* vb, const char* base, uint32_t arc);
int PutZeroDotZero(KX_VARBIND_T* vb);
int NoSuchInstance(KX_VARBIND_T* vb);
int EndOfView(KX_VARBIND_T* vb);

// The column number a request's record carries as user data.
int ColumnOf(const KX_QUERY_CONTEXT_T* ctx);

// A column record of a read-only table: absolute identifier, user data the
// column.
KX_MIBVAR_T ColumnVar(const char* oid, int type, int column, KX_GET_FN get, KX_GET_FN getNext);
// Registers a group's records (null base, absolute identifiers); the handle,
// 0 or less when refused.
int Register(KX_MIBVAR_T* vars, int count, const char* name, const char* description);

// ---- the request procedure of the single-index tables -------------------------------------
// GET: the instance must be exactly one sub-identifier after the column;
// GETNEXT: the first row after the requested index (the first row when the
// request lies before the column or names it bare), else endOfMibView so
// the core moves to the next column. keyOf makes a key row from an index,
// fill answers one column of a row.
template <class T, class KeyOf, class Fill>
int QueryTable(CBinList<T>& list, KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KeyOf keyOf, Fill fill)
{
    const uint32_t base = ctx->regOid->len;
    if (vb->oid.len != base + 1)
        return NoSuchInstance(vb);
    T key = keyOf(vb->oid.ids[base]);
    T* row = list.FindRow(key);
    if (!row || !fill(*row, ColumnOf(ctx), vb))
        return NoSuchInstance(vb);
    return 1;
}

template <class T, class KeyOf, class IndexOf, class Fill>
int QueryNextTable(CBinList<T>& list, KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KeyOf keyOf,
                   IndexOf indexOf, Fill fill)
{
    if (list.GetSize() == 0)
        return EndOfView(vb);
    const uint32_t base = ctx->regOid->len;
    typename CBinList<T>::iterator it;
    int found;
    if (vb->oid.len > base && !ctx->before)
        found = list.FindFirst(keyOf(vb->oid.ids[base]), true, &it);
    else
        found = ((it = list.Begin()) != list.End()) ? 1 : -1;
    if (found < 0)
        return EndOfView(vb);
    const uint32_t index = indexOf(**it);
    KXObjidCopy(&vb->oid, ctx->regOid);
    KXObjidAppend(&vb->oid, &index, 1);
    if (!fill(**it, ColumnOf(ctx), vb))
        return EndOfView(vb);
    return 1;
}

// Order of unsigned 32-bit keys as <0, 0, >0.
inline int Cmp(uint32_t a, uint32_t b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// ---- the storage scaling of RFC 2790 ---------------------------------------------------------
// hrStorageSize and hrStorageUsed in allocation units that keep both within
// Integer32: the units are doubled until the size fits.
struct StorageAmount {
    uint32_t units;
    uint32_t size;
    uint32_t used;
};
StorageAmount ScaleStorage(uint64_t units, uint64_t size, uint64_t used);

}  // namespace tehostres

#endif
