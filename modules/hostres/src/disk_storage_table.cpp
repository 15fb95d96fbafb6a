// hrDiskStorageTable: floppy and IDE drives found at start, and every whole
// disk sysfs lists and software RAID array, followed at most every 5 s. A
// disk's device index is its device number, major * 256 + minor, unless
// another device holds that number; readers find the kernel's device by
// its hrDeviceDescr, which starts with the kernel's name of the disk.
#include "groups.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fd.h>
#include <linux/major.h>
#include <linux/raid/md_u.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

namespace tehostres {
namespace {

// Answers queries for the access, media, removable and capacity columns of the disk table. Init
// loads the rows and then registers the columns; requests enter through GetProc or GetNextProc,
// which reach the one instance through m_this, let Update rebuild stale rows and have GetTableVar
// fill in the answer. The loaders build rows with NewDisk and hand them to AddDisk, which claims
// the device index and inserts. Rows read from /proc/partitions carry the listed flag and are
// replaced at each rebuild, while floppy and IDE rows are loaded once. Rebuild also passes the
// outcome on to hrdevicetable.
enum { COL_ACCESS = 1, COL_MEDIA, COL_REMOVABLE, COL_CAPACITY };
enum { MEDIA_UNKNOWN = 2, MEDIA_HARDDISK = 3, MEDIA_FLOPPY = 4, MEDIA_CDROM = 5 };

#define DISK_COL(c, type) \
    ColumnVar(".1.3.6.1.2.1.25.3.6.1." #c, type, c, CHrDiskStorage::GetProc, CHrDiskStorage::GetNextProc)

// A search key needs nothing but the index, since Compare looks at no other field.
HRDISKSTOR_ENTRY_T DiskKey(uint32_t index)
{
    HRDISKSTOR_ENTRY_T k;
    k.dev.hrDeviceIndex = index;
    return k;
}

// In ticks of Uptime(), a hundredth of a second each.
constexpr uint32_t kPeriod = 500;

// Leaves the device index unset, which is AddDisk's work, and the storage columns for the loader
// to fill in. The description is cut to 63 characters.
std::unique_ptr<HRDISKSTOR_ENTRY_T> NewDisk(unsigned major, unsigned minor, const std::string& name,
                                            const std::string& descr)
{
    auto row = std::make_unique<HRDISKSTOR_ENTRY_T>();
    row->major = major;
    row->minor = minor;
    row->name = name;
    row->dev.hrDeviceType = DEVTYPE_DISK;
    row->dev.hrDeviceDescr = descr.substr(0, 63);
    row->dev.hrDeviceStatus = DEV_RUNNING;
    return row;
}

const char* FloppyText(int cmos)
{
    static const char* const kTexts[] = {
        "5.25\" 360KB Floppy Drive", "5.25\" 1.2MB Floppy Drive", "3.5\" 720KB Floppy Drive",
        "3.5\" 1.44MB Floppy Drive", "3.5\" 2.88MB Floppy Drive (AMI BIOS)", "3.5\" 2.88MB Floppy Drive",
    };
    // The table starts at type 1, so type 4 reads entry 3, the 1.44MB drive. Types outside 1 to 6
    // get the general text.
    return (cmos >= 1 && cmos <= 6) ? kTexts[cmos - 1] : "Floppy Drive";
}

// The first line of a file without its line end; false when it cannot be read.
bool FirstLine(const std::string& path, std::string* out)
{
    // Opens path as given, so the caller must already have applied HostPath. An empty file counts
    // as unreadable, and a line is cut at 255 characters.
    FILE* f = fopen(path.c_str(), "re");
    if (!f)
        return false;
    char buf[256];
    bool ok = fgets(buf, sizeof buf, f) != nullptr;
    fclose(f);
    if (!ok)
        return false;
    *out = buf;
    while (!out->empty() && (out->back() == '\n' || out->back() == '\r'))
        out->pop_back();
    return true;
}

}  // namespace

CHrDiskStorage* CHrDiskStorage::m_this = nullptr;

KX_MIBVAR_T CHrDiskStorage::m_vars[] = {
    DISK_COL(1, KX_ASN_INTEGER),
    DISK_COL(2, KX_ASN_INTEGER),
    DISK_COL(3, KX_ASN_INTEGER),
    DISK_COL(4, KX_ASN_INTEGER),
};
const int CHrDiskStorage::m_varCount = sizeof(m_vars) / sizeof(m_vars[0]);

#undef DISK_COL

CHrDiskStorage::CHrDiskStorage()
{
    m_this = this;
}

// m_this is cleared only if it still points here, so destroying an older instance does not cut off
// a newer one. With m_this null, the query functions answer 0.
CHrDiskStorage::~CHrDiskStorage()
{
    Empty();
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    if (m_this == this)
        m_this = nullptr;
}

bool CHrDiskStorage::Init()
{
    GetInitLoadInfo();
    m_handle = Register(m_vars, m_varCount, "hrDiskStorageTable", "Host Resources Disk Storage Group");
    return m_handle > 0;
}

int CHrDiskStorage::Compare(const HRDISKSTOR_ENTRY_T& a, const HRDISKSTOR_ENTRY_T& b) const
{
    return Cmp(a.dev.hrDeviceIndex, b.dev.hrDeviceIndex);
}

void CHrDiskStorage::AddDisk(std::unique_ptr<HRDISKSTOR_ENTRY_T> row)
{
    // Disk 8:1 gets 8 * 256 + 1 = 2049. Minors above 255 can collide: 8:256 and 9:0 both give
    // 2304, and the one that claims second gets an alternate index.
    const uint64_t number = uint64_t(row->major) * 256 + row->minor;
    const std::string identity = row->name + " " + std::to_string(row->major) + ":" + std::to_string(row->minor);
    // A number beyond Integer32 is passed as 0, which Claim never hands out but replaces with an
    // alternate. The same identity gets the same index again while its claim is held, so a rebuild
    // does not renumber the disks.
    row->dev.hrDeviceIndex = ClaimDeviceIndex(DEVTYPE_DISK, number <= uint64_t(INT32_MAX) ? uint32_t(number) : 0,
                                              identity);
    if (row->dev.hrDeviceIndex != 0)
        Insert(std::move(row));   // the same drive listed twice (fd0 by its probe and the list) keeps one row
}

uint32_t CHrDiskStorage::IndexOf(unsigned major, unsigned minor)
{
    // A search and not a calculation, because a disk may hold an alternate index. It looks at the
    // rows as they stand, without a refresh; 0 means no such disk.
    for (auto it = Begin(); it != End(); ++it)
        if ((*it)->major == major && (*it)->minor == minor)
            return (*it)->dev.hrDeviceIndex;
    return 0;
}

void CHrDiskStorage::GetInitLoadInfo()
{
    LoadFloppies();
    LoadIde();
    std::string text;
    if (ReadHostFile("/proc/partitions", &text))
        LoadPartitions(text);
    m_lastRebuild = Uptime();
}

void CHrDiskStorage::Update()
{
    if (!Stale(m_lastRebuild, Uptime(), kPeriod))
        return;
    std::string text;
    Rebuild(ReadHostFile("/proc/partitions", &text) ? &text : nullptr);
}

void CHrDiskStorage::Rebuild(const std::string* partitions)
{
    // Stamped before the check for a missing list, so a failed read is tried again only after a
    // full period and not on each request.
    m_lastRebuild = Uptime();
    if (!partitions)
        return;   // nothing known: the disks stay as they were
    // Copies are needed: the rows cannot be removed while ForEvery walks them, and the old set is
    // compared with the new one after the originals are gone. Floppy and IDE rows do not carry the
    // flag and stay.
    std::vector<HRDISKSTOR_ENTRY_T> listed;
    ForEvery([&listed](HRDISKSTOR_ENTRY_T& r) {
        if (r.listed)
            listed.push_back(r);
    });
    for (const HRDISKSTOR_ENTRY_T& r : listed)
        Remove(r);
    LoadPartitions(*partitions);
    if (!hrdevicetable)
        return;
    // a disk gone from the list is down from now on, as its device row says
    for (const HRDISKSTOR_ENTRY_T& r : listed)
        if (!FindRow(r))
            hrdevicetable->MarkDown(r.dev.hrDeviceIndex, DEVTYPE_DISK);
    ForEvery([](HRDISKSTOR_ENTRY_T& r) { hrdevicetable->UpdateDeviceElement(r.dev); });
}

// Drives fd0, fd1 ... up to the first that is missing, slow, refuses the
// parameter request or reports no drive type.
void CHrDiskStorage::LoadFloppies()
{
    for (int n = 0; n < 16; ++n) {
        const std::string path = HostPath(("/dev/fd" + std::to_string(n)).c_str());
        // O_NONBLOCK lets the open succeed without waiting for a disk in the drive.
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return;
        // FD_SET on a descriptor of FD_SETSIZE or more would write outside the set, so such a
        // drive counts as not usable.
        bool ok = fd < FD_SETSIZE;
        if (ok) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(fd, &readable);
            timeval tv{1, 0};
            ok = select(fd + 1, &readable, nullptr, nullptr, &tv) > 0;
        }
        floppy_drive_params params{};
        ok = ok && ioctl(fd, FDGETDRVPRM, &params) == 0;
        close(fd);
        if (!ok || params.cmos == 0)
            return;
        struct stat st;
        // Unlike the failures above, this one skips a single drive and the scan goes on.
        if (stat(path.c_str(), &st) != 0)
            continue;
        char descr[64];
        snprintf(descr, sizeof descr, "fd%d: %s", n, FloppyText(params.cmos));
        auto row = NewDisk(major(st.st_rdev), minor(st.st_rdev), "fd" + std::to_string(n), descr);
        row->hrDiskStorageAccess = 1;
        row->hrDiskStorageMedia = MEDIA_FLOPPY;
        row->hrDiskStorageRemoveble = 1;
        AddDisk(std::move(row));
    }
}

void CHrDiskStorage::LoadIde()
{
    const std::string ide = HostPath("/proc/ide");
    DIR* d = opendir(ide.c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        std::string media;
        // Entries of /proc/ide that are not drives drop out here: a drive needs both a device node
        // of its name and a media file.
        if (stat(HostPath(("/dev/" + name).c_str()).c_str(), &st) != 0 ||
            !FirstLine(ide + "/" + name + "/media", &media))
            continue;
        media = media.substr(0, media.find_first_of(" \t"));
        std::string model, descr;
        if (FirstLine(ide + "/" + name + "/model", &model))
            descr = name + ": " + model;
        auto row = NewDisk(major(st.st_rdev), minor(st.st_rdev), name, descr);
        if (media == "disk") {
            row->hrDiskStorageAccess = 1;
            row->hrDiskStorageMedia = MEDIA_HARDDISK;
            row->hrDiskStorageRemoveble = 2;
            std::string cap;
            long long sectors;
            // Capacity is kept in kilobytes and the file counts 512-byte sectors, hence the
            // halving: 1000000 sectors give 500000. Without a positive number the field keeps its
            // initial value.
            if (FirstLine(ide + "/" + name + "/capacity", &cap) && sscanf(cap.c_str(), "%lld", &sectors) == 1 &&
                sectors > 0)
                row->hrDiskStorageCapacity = uint32_t(std::min<long long>(sectors / 2, INT32_MAX));
        } else if (media == "cdrom") {
            row->hrDiskStorageAccess = 2;
            row->hrDiskStorageMedia = MEDIA_CDROM;
            row->hrDiskStorageRemoveble = 1;
        } else if (media == "floppy") {
            row->hrDiskStorageAccess = 1;
            row->hrDiskStorageMedia = MEDIA_FLOPPY;
            row->hrDiskStorageRemoveble = 1;
        } else {
            row->hrDiskStorageAccess = 2;
            row->hrDiskStorageMedia = MEDIA_UNKNOWN;
            row->hrDiskStorageRemoveble = 1;
        }
        AddDisk(std::move(row));
    }
    closedir(d);
}

void CHrDiskStorage::LoadPartitions(const std::string& text)
{
    // Asked once per pass, so that all lines of one list are judged by the same rule.
    const bool haveSysfs = HaveSysBlock();
    for (const PartitionLine& p : ParsePartitions(text)) {
        if (p.name.compare(0, 2, "hd") == 0)
            continue;   // the IDE scan has them
        std::string descr = p.name;
        // Major 9 is the md driver. Its arrays skip the whole-disk and virtual-disk tests below,
        // and one that cannot be opened or queried is still listed, with its bare name as
        // description.
        if (p.major == 9) {
            const std::string path = HostPath(("/dev/md" + std::to_string(p.minor)).c_str());
            int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                mdu_array_info_t info{};
                if (ioctl(fd, GET_ARRAY_INFO, &info) == 0) {
                    char buf[64];
                    // Gives, for example, "md0: Metadisk (software RAID-1); 2 disks". When the
                    // text changes, UpdateDeviceElement no longer finds the row by description and
                    // replaces the disk row that holds the same index.
                    snprintf(buf, sizeof buf, "md%d: Metadisk (software RAID-%d); %d disks", p.minor, info.level,
                             info.raid_disks);
                    descr = buf;
                }
                close(fd);
            }
        } else if (!IsWholeDisk(p, haveSysfs) || IsUnbackedVirtualDisk(p.name, unsigned(p.major), unsigned(p.minor))) {
            continue;
        }
        auto row = NewDisk(unsigned(p.major), unsigned(p.minor), p.name, descr);
        row->hrDiskStorageCapacity = uint32_t(std::min<uint64_t>(p.kbytes, INT32_MAX));
        // Without this mark Rebuild would neither remove the row nor notice that the disk has
        // gone.
        row->listed = true;
        AddDisk(std::move(row));
    }
}

void CHrDiskStorage::UpdateDeviceInfo(CHrDeviceTable* devices)
{
    Update();
    // Needed even right after a rebuild was skipped as too early: the device table marks all its
    // rows down before it asks, and this call brings the disks back up.
    ForEvery([devices](HRDISKSTOR_ENTRY_T& r) { devices->UpdateDeviceElement(r.dev); });
}

int CHrDiskStorage::GetTableVar(KX_VARBIND_T* vb, int column, const HRDISKSTOR_ENTRY_T& row) const
{
    switch (column) {
    case COL_ACCESS: return PutInt(vb, row.hrDiskStorageAccess);
    case COL_MEDIA: return PutInt(vb, row.hrDiskStorageMedia);
    case COL_REMOVABLE: return PutInt(vb, row.hrDiskStorageRemoveble);
    case COL_CAPACITY: return PutInt(vb, row.hrDiskStorageCapacity);
    }
    // Reached for a column number outside the enum, including the 0 that ColumnOf gives without a
    // record.
    return 0;
}

int CHrDiskStorage::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    // Must come before the lookup, because a rebuild frees listed rows and puts new ones in their
    // place.
    m_this->Update();
    return QueryTable<HRDISKSTOR_ENTRY_T>(*m_this, vb, ctx, DiskKey,
        [](const HRDISKSTOR_ENTRY_T& r, int c, KX_VARBIND_T* v) { return m_this->GetTableVar(v, c, r); });
}

int CHrDiskStorage::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    m_this->Update();
    // Also needs a function that reads the index out of a row, since the row answered here is the
    // one after the index asked for.
    return QueryNextTable<HRDISKSTOR_ENTRY_T>(*m_this, vb, ctx, DiskKey,
        [](const HRDISKSTOR_ENTRY_T& r) { return r.dev.hrDeviceIndex; },
        [](const HRDISKSTOR_ENTRY_T& r, int c, KX_VARBIND_T* v) { return m_this->GetTableVar(v, c, r); });
}

}  // namespace tehostres
