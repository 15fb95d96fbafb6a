// Shared helpers of the groups: host files, answers, records and the
// storage scaling.
#include "groups.h"

#include <dirent.h>
#include <mntent.h>
#include <stdio.h>
#include <sys/stat.h>

namespace tehostres {
namespace {

// Gives the tables their common ground: reading files below a configurable root, telling from
// sysfs and the mount table what a device or mount is, and filling query answers. Sysfs paths are
// built without the root, and HostPath puts it in front just before a file is opened or examined,
// so SetHostRoot redirects every lookup made here. The Put functions return 1 once the answer is
// set, which lets a table's column switch return their result directly. ColumnVar and ColumnOf are
// a pair: one stores a column number in the registration record, the other reads it back when a
// query arrives.
std::string g_root;
constexpr size_t kMaxHostFile = 8u << 20;

uint32_t SystemUptime()
{
    return KXGetSysUpTime();
}

}  // namespace

// Called through a pointer, as is ForEachInterface, so that another clock or interface list can be
// put in its place without touching the callers.
uint32_t (*Uptime)() = SystemUptime;
int (*ForEachInterface)(KX_NETIF_EACH_FN cb, void* user) = KXNetifForEachIf;

// The groups find each other through these pointers. Each is null until its group exists, so test
// it before use, as the disk table does with hrdevicetable.
CHrStorage* hrstorage = nullptr;
CHrProcessor* hrprocessor = nullptr;
CHrSWRun* hrswrun = nullptr;
CHrSWRunPerf* hrswrunperf = nullptr;
CHrSWInst* hrswinst = nullptr;
CHrSystem* hrsystem = nullptr;
CHrNetwork* hrnetwork = nullptr;
CHrPrinter* hrprinter = nullptr;
CHrFSTable* hrfstable = nullptr;
CHrDiskStorage* hrdiskstorage = nullptr;
CHrDeviceTable* hrdevicetable = nullptr;
CHrPartition* hrpartition = nullptr;


void SetHostRoot(const std::string& root)
{
    g_root = root;
}

std::string HostPath(const char* path)
{
    return g_root + path;
}

// True means the file could be opened, even if it was empty. Content stops at 8 MiB: the limit is
// a whole number of 8192-byte blocks, so a longer file is cut at exactly 8388608 bytes and still
// gives true.
bool ReadHostFile(const char* path, std::string* out)
{
    out->clear();
    FILE* f = fopen(HostPath(path).c_str(), "re");
    if (!f)
        return false;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out->size() < kMaxHostFile)
        out->append(buf, n);
    fclose(f);
    return true;
}

// Empty lines in the middle are kept, but a final line end adds no empty line: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

bool HasControlChar(const std::string& text)
{
    // The unsigned type matters: with a signed char, the bytes of UTF-8 text from 0x80 up would be
    // negative and count as control characters. Tabs and line ends do count.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// ---- sysfs ------------------------------------------------------------------------------------
namespace {

bool HostExists(const std::string& rel)
{
    struct stat st;
    return stat(HostPath(rel.c_str()).c_str(), &st) == 0;
}

// A one-value sysfs file without its line end.
bool SysValue(const std::string& rel, std::string* out)
{
    if (!ReadHostFile(rel.c_str(), out))
        return false;
    while (!out->empty() && (out->back() == '\n' || out->back() == ' '))
        out->pop_back();
    return true;
}

std::string SysBlockDir(unsigned major, unsigned minor)
{
    return "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
}

// Takes the "major:minor" form of a sysfs dev file, such as "8:0". After a failure the outputs may
// be partly written.
bool ParseDev(const std::string& text, unsigned* major, unsigned* minor)
{
    return sscanf(text.c_str(), "%u:%u", major, minor) == 2;
}

// The type of the block device whose sysfs directory is dir. Device-mapper
// and md devices have no removable flag of their own that means anything:
// the disks below them (slaves/) tell. Stacks are shallow; the depth cap
// only guards against a loop of links.
uint32_t TypeOfBlockDir(std::string dir, int depth)
{
    if (depth > 8 || !HostExists(dir + "/dev"))
        return 0;
    // The entries of /sys/dev/block are links into the device tree, so ".." after 8:1 leads to the
    // directory of the whole disk, not back to /sys/dev/block. The disk has the removable flag,
    // the partition does not.
    if (HostExists(dir + "/partition"))
        dir += "/..";
    std::vector<std::string> slaves;
    if (DIR* d = opendir(HostPath((dir + "/slaves").c_str()).c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                slaves.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order. Sorting makes the answer repeatable when the disks below differ
    // in type, since the first one with a known type decides.
    std::sort(slaves.begin(), slaves.end());
    for (const std::string& s : slaves)
        if (uint32_t t = TypeOfBlockDir(dir + "/slaves/" + s, depth + 1))
            return t;
    std::string v;
    if (SysValue(dir + "/device/type", &v) && v == "5")
        return ST_CD;   // the SCSI peripheral type of a CD-ROM drive
    if (SysValue(dir + "/removable", &v)) {
        if (v == "0")
            return ST_FIXED;
        if (v == "1")
            return ST_REMOVABLE;
    }
    return 0;
}

}  // namespace

bool HaveSysBlock()
{
    struct stat st;
    return stat(HostPath("/sys/dev/block").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsSysPartition(unsigned major, unsigned minor)
{
    return HostExists(SysBlockDir(major, minor) + "/partition");
}

// Finds the disk through the parent directory of the partition, not by arithmetic on the minor
// number. A missing or unreadable partition number still gives true, with *number 0; false means
// no partition or no readable parent.
bool SysParentDisk(unsigned major, unsigned minor, unsigned* diskMajor, unsigned* diskMinor, unsigned* number)
{
    const std::string dir = SysBlockDir(major, minor);
    std::string dev, part;
    if (!IsSysPartition(major, minor) || !SysValue(dir + "/../dev", &dev) || !ParseDev(dev, diskMajor, diskMinor))
        return false;
    *number = 0;
    if (SysValue(dir + "/partition", &part) && sscanf(part.c_str(), "%u", number) != 1)
        *number = 0;
    return true;
}

uint32_t SysStorageType(unsigned major, unsigned minor)
{
    return TypeOfBlockDir(SysBlockDir(major, minor), 0);
}

bool IsUnbackedVirtualDisk(const std::string& name, unsigned major, unsigned minor)
{
    if (name.compare(0, 3, "ram") == 0)
        return true;
    if (name.compare(0, 4, "loop") != 0)
        return false;
    std::string backing;
    // The kernel shows backing_file only while a file is attached to the loop device, so a failed
    // read means the same as an empty name.
    return !SysValue(SysBlockDir(major, minor) + "/loop/backing_file", &backing) || backing.empty();
}

bool ReadMounts(std::vector<MountEntry>* out)
{
    out->clear();
    FILE* f = setmntent(HostPath("/etc/mtab").c_str(), "re");
    if (!f)
        return false;
    mntent ent;
    char buf[2048];
    // The strings of ent lie in buf, and the next call overwrites them, so each entry has to be
    // stored before the loop goes on.
    while (getmntent_r(f, &ent, buf, sizeof buf))
        out->push_back({ent.mnt_fsname, ent.mnt_dir, ent.mnt_type, ent.mnt_opts});
    endmntent(f);
    return true;
}

// Compares whole option names and ignores values: in "rw,size=10%", "size" is found, while "ro" is
// not found in "errors=remount-ro".
bool HasMountOption(const std::string& options, const char* option)
{
    size_t pos = 0;
    while (pos <= options.size()) {
        size_t end = options.find(',', pos);
        if (end == std::string::npos)
            end = options.size();
        std::string opt = options.substr(pos, end - pos);
        size_t eq = opt.find('=');
        if (opt.substr(0, eq) == option)
            return true;
        pos = end + 1;
    }
    return false;
}

// The classic network types, and those of today's kernels that also live on
// another host (NFS version 4, CIFS and SMB 3).
bool IsRemote(const std::string& type)
{
    static const char* const kRemote[] = {"nfs", "nfs3", "kolq", "smbfs", "nfs4", "cifs", "smb3"};
    for (const char* t : kRemote)
        if (type == t)
            return true;
    return false;
}

// Kernel interfaces mounted as file systems: they hold no storage of their
// own, whatever statfs says.
bool HoldsNoStorage(const std::string& type)
{
    static const char* const kPseudo[] = {
        "proc",    "sysfs",   "devpts",     "cgroup",   "cgroup2",   "cpuset",     "nsfs",  "mqueue",
        "debugfs", "tracefs", "securityfs", "pstore",   "bpf",       "configfs",   "fusectl",
        "binfmt_misc", "autofs", "efivarfs", "selinuxfs", "rpc_pipefs", "nfsd", "usbfs",
    };
    for (const char* t : kPseudo)
        if (type == t)
            return true;
    return false;
}

bool SkippedMount(const MountEntry& m, bool monitorRemote)
{
    return (!monitorRemote && IsRemote(m.type)) || HoldsNoStorage(m.type);
}

bool IsEmptyWithoutDevice(const MountEntry& m, uint64_t blocks)
{
    // A mount with blocks of 0 is still not "empty" here when its device is a path such as
    // /dev/sr0; only names like "tmpfs" or no name at all qualify.
    return blocks == 0 && (m.device.empty() || m.device[0] != '/');
}

bool IsNetworkMagic(uint64_t magic)
{
    // The comparison is made in 64 bits. The two values with the top bit set match only if the
    // caller widened them without sign extension.
    return magic == 0x6969 || magic == 0x517B || magic == 0xFF534D42 || magic == 0xFE534D42;
}

// ---- answers ----------------------------------------------------------------------------------
int PutInt(KX_VARBIND_T* vb, int64_t v)
{
    // Clamped, because a plain cast to int32_t would turn 3000000000 into a negative number; it is
    // answered as 2147483647.
    if (v > INT32_MAX)
        v = INT32_MAX;
    if (v < INT32_MIN)
        v = INT32_MIN;
    KXVarBindSetInt(vb, KX_ASN_INTEGER, int32_t(v));
    return 1;
}

int PutCounter(KX_VARBIND_T* vb, uint32_t v)
{
    KXVarBindSetUInt(vb, KX_ASN_COUNTER32, v);
    return 1;
}

int PutOctets(KX_VARBIND_T* vb, const void* bytes, size_t n)
{
    return KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, bytes, int(n)) ? 1 : 0;
}

int PutText(KX_VARBIND_T* vb, const std::string& text)
{
    return PutOctets(vb, text.data(), text.size());
}

int PutOidArc(KX_VARBIND_T* vb, const char* base, uint32_t arc)
{
    KX_OBJID_T oid;
    KXObjidInit(&oid);
    KXObjidSetStr(&oid, base);
    KXObjidAppend(&oid, &arc, 1);
    return KXVarBindSetObjid(vb, &oid) ? 1 : 0;
}

int PutZeroDotZero(KX_VARBIND_T* vb)
{
    KX_OBJID_T oid;
    const uint32_t zero[2] = {0, 0};
    KXObjidInit(&oid);
    KXObjidSet(&oid, zero, 2);
    return KXVarBindSetObjid(vb, &oid) ? 1 : 0;
}

// Returns 1 like the Put functions: the missing instance is itself the answer, put into the type
// of the varbind.
int NoSuchInstance(KX_VARBIND_T* vb)
{
    KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

int EndOfView(KX_VARBIND_T* vb)
{
    KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
    return 1;
}

int ColumnOf(const KX_QUERY_CONTEXT_T* ctx)
{
    // 0 is no column of the tables, whose enums start at 1, so a query without a record falls
    // through their column switch.
    return (ctx && ctx->record) ? int(intptr_t(ctx->record->userData)) : 0;
}

KX_MIBVAR_T ColumnVar(const char* oid, int type, int column, KX_GET_FN get, KX_GET_FN getNext)
{
    KX_MIBVAR_T v{};
    // Only the pointer is stored, so oid must outlive the registration; the tables pass string
    // literals.
    v.oid = const_cast<char*>(oid);
    v.type = type;
    v.access = KX_ACCESS_READ_ONLY;
    v.get = get;
    v.getNext = getNext;
    v.userData = reinterpret_cast<void*>(intptr_t(column));
    return v;
}

int Register(KX_MIBVAR_T* vars, int count, const char* name, const char* description)
{
    return KXMibModuleRegister_cpp(nullptr, vars, count, nullptr, name, description);
}

StorageAmount ScaleStorage(uint64_t units, uint64_t size, uint64_t used)
{
    if (units == 0)
        units = 1;
    // Doubles the unit and halves both amounts until size fits in 31 bits. With units 4096 and
    // size 4294967296, two rounds give units 16384 and size 1073741824. Each halving rounds down.
    // The bound on units keeps the doubling itself within range. Only size steers the loop, so
    // used must not be larger than size.
    while (size > uint64_t(INT32_MAX) && units <= uint64_t(INT32_MAX) / 2) {
        units *= 2;
        size /= 2;
        used /= 2;
    }
    // units themselves beyond Integer32: nothing sensible is left to show
    if (units > uint64_t(INT32_MAX) || size > uint64_t(INT32_MAX))
        return {uint32_t(std::min<uint64_t>(units, INT32_MAX)), uint32_t(INT32_MAX), uint32_t(INT32_MAX)};
    return {uint32_t(units), uint32_t(size), uint32_t(used)};
}

}  // namespace tehostres
