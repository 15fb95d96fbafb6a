// Stash records under /var/tmp. See quem/stash.h for the rules the library
// keeps against what other local users may plant in that directory.
#include <quem/stash.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

struct STASH_T {
    int fd = -1;
    unsigned flags = 0;
    int status = 0;
    bool created = false;          // this handle created the file
    dev_t dev = 0;                 // identity of the opened file
    ino_t ino = 0;
    char path[STASH_PATH_MAX + 1] = {};
};

namespace {

constexpr const char* kDefaultStashDir = "/var/tmp";
char g_stashDir[STASH_PATH_MAX + 1] = "/var/tmp";
constexpr size_t kHeaderSize = 16;
// Records are small; a larger one is not ours to copy around.
constexpr off_t kMaxRecordSize = 1 << 20;

char g_execName[4096] = ".";
std::atomic<int> g_lockTimeoutMs{1000};

struct Header {
    int32_t pid;
    int32_t fd;
    int32_t count;
    int32_t pathLen;
};
static_assert(sizeof(Header) == kHeaderSize);

bool PreadAll(int fd, void* buf, size_t n, off_t off, size_t* got) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, static_cast<char*>(buf) + done, n - done, off + static_cast<off_t>(done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            *got = done;
            return false;
        }
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
    }
    *got = done;
    return true;
}

bool PwriteAll(int fd, const void* buf, size_t n, off_t off) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = pwrite(fd, static_cast<const char*>(buf) + done, n - done, off + static_cast<off_t>(done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(r);
    }
    return true;
}

// A complete header with a path length that fits a record path.
bool ReadHeader(int fd, Header* hdr) {
    size_t got = 0;
    if (!PreadAll(fd, hdr, kHeaderSize, 0, &got) || got != kHeaderSize)
        return false;
    return hdr->pathLen >= 0 && hdr->pathLen <= STASH_PATH_MAX;
}

bool WriteHeader(int fd, const Header& hdr) { return PwriteAll(fd, &hdr, kHeaderSize, 0); }

int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// "@" and the real directory of the executable with "/" made "_", so two
// installations in different directories keep apart.
void InstallationSuffix(char* out, size_t size) {
    out[0] = '\0';
    char real[PATH_MAX];
    if (!realpath(g_execName, real))
        return;
    char* lastSlash = nullptr;
    for (char* p = real; *p; ++p) {
        if (*p == '/') {
            *p = '_';
            lastSlash = p;
        }
    }
    // The executable's own file name is dropped; "." names a directory.
    if (strcmp(g_execName, ".") != 0 && lastSlash)
        *lastSlash = '\0';
    snprintf(out, size, "@%s", real);
}

int BuildPath(unsigned flags, const char* fmt, va_list ap, char* out) {
    if (!fmt)
        return EINVAL;
    if (flags & STASH_FULLPATH) {
        size_t n = strlen(fmt);
        if (n == 0)
            return EINVAL;
        if (n > STASH_PATH_MAX)
            return ENAMETOOLONG;
        memcpy(out, fmt, n + 1);
        return 0;
    }
    char name[STASH_PATH_MAX + 1];
    int n = vsnprintf(name, sizeof name, fmt, ap);
    if (n < 0)
        return EINVAL;
    if (n > STASH_PATH_MAX)
        return ENAMETOOLONG;
    // The arguments may come from other records; a name never leaves the
    // stash directory.
    if (n == 0 || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return EINVAL;
    char suffix[PATH_MAX + 2] = "";
    if ((flags & 0xF) == STASH_INSTALLATION)
        InstallationSuffix(suffix, sizeof suffix);
    n = snprintf(out, STASH_PATH_MAX + 1, "%s/%s%s", g_stashDir, name, suffix);
    if (n < 0 || n > STASH_PATH_MAX)
        return ENAMETOOLONG;
    return 0;
}

// Removes the handle's path only while it still names the file the handle
// opened: never a file someone put there since, never through a link.
void RemoveOwnPath(const STASH_T* h) {
    struct stat st {};
    if (lstat(h->path, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == h->dev && st.st_ino == h->ino)
        unlink(h->path);
}

void Fail(STASH_T* h, int err) {
    if (h->fd >= 0) {
        if (h->created)
            RemoveOwnPath(h);
        close(h->fd);
    }
    h->fd = -1;
    h->created = false;
    h->status = err ? err : EIO;
}

// Opens h->path per h->flags and prepares it; sets h->status.
void OpenRecord(STASH_T* h) {
    const bool own = h->flags & STASH_OWN;
    // O_NONBLOCK: a FIFO planted at the path must not block the open.
    const int base = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    int fd = -1;
    bool created = false;
    if (own) {
        for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
            fd = open(h->path, base | O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd >= 0) {
                created = true;
                break;
            }
            if (errno != EEXIST || (h->flags & STASH_EXCLUSIVE))
                break;
            fd = open(h->path, base | O_RDWR);
            if (fd < 0 && errno != ENOENT)
                break;            // ENOENT: removed meanwhile, create again
        }
    } else {
        fd = open(h->path, base | O_RDONLY);
    }
    if (fd < 0) {
        h->status = errno ? errno : EIO;
        return;
    }
    h->fd = fd;
    h->created = created;

    struct stat st {};
    if (fstat(fd, &st) != 0) {
        Fail(h, errno);
        return;
    }
    h->dev = st.st_dev;
    h->ino = st.st_ino;
    if (!S_ISREG(st.st_mode)) {
        Fail(h, EPERM);
        return;
    }
    if (!created) {
        // A writer only reuses its own file that no hard link shares; a
        // reader trusts records of its own user or of root.
        const uid_t me = geteuid();
        const bool trusted = own ? (st.st_uid == me && st.st_nlink == 1) : (st.st_uid == me || st.st_uid == 0);
        if (!trusted) {
            Fail(h, EPERM);
            return;
        }
    }
    if (st.st_size > kMaxRecordSize) {
        Fail(h, EFBIG);
        return;
    }
    if (!own) {
        // A read-only descriptor cannot take the exclusive lock, so readers
        // neither count themselves nor write anything.
        h->status = 0;
        return;
    }

    if (!LockFile(fd, 1)) {
        Fail(h, errno);
        return;
    }
    bool ok = true;
    Header hdr{};
    if ((h->flags & STASH_HEADER) && !created && ReadHeader(fd, &hdr)) {
        hdr.count = hdr.count < 0 ? 1 : hdr.count + 1;
        ok = WriteHeader(fd, hdr);
    } else {
        if (created) {
            mode_t mode = 0600;
            if (h->flags & STASH_MODE_0666)
                mode = 0666;
            else if (h->flags & STASH_MODE_0644)
                mode = 0644;
            ok = fchmod(fd, mode) == 0;
        }
        if (ok && (h->flags & STASH_HEADER)) {
            const size_t n = strlen(h->path);
            hdr.pid = static_cast<int32_t>(getpid());
            hdr.fd = fd;
            hdr.count = 1;
            hdr.pathLen = static_cast<int32_t>(n);
            ok = WriteHeader(fd, hdr) && PwriteAll(fd, h->path, n, kHeaderSize);
        }
    }
    int err = errno;
    LockFile(fd, 2);
    if (!ok) {
        Fail(h, err);
        return;
    }
    h->status = 0;
}

// The number in a record name: prefix, decimal digits without a leading
// zero and, when allowed, "@" and a suffix. -1 for any other name.
long long NameNumber(const char* name, const char* prefix, bool suffix) {
    const size_t n = strlen(prefix);
    if (strncmp(name, prefix, n) != 0)
        return -1;
    const char* p = name + n;
    if (*p < '0' || *p > '9' || (p[0] == '0' && p[1] >= '0' && p[1] <= '9'))
        return -1;
    long long v = 0;
    for (int digits = 0; *p >= '0' && *p <= '9'; ++p) {
        if (++digits > 10)
            return -1;
        v = v * 10 + (*p - '0');
    }
    if (*p == '\0' || (suffix && *p == '@'))
        return v;
    return -1;
}

// The process id a record holds as its data ("1234" or "1234\n"); 0 when
// the data is anything else.
pid_t DataPid(int fd) {
    char text[16];
    size_t got = 0;
    if (!PreadAll(fd, text, sizeof text, 0, &got) || got == 0 || got == sizeof text)
        return 0;
    if (text[got - 1] == '\n')
        --got;
    long long v = 0;
    for (size_t i = 0; i < got; ++i) {
        if (text[i] < '0' || text[i] > '9' || i >= 10)
            return 0;
        v = v * 10 + (text[i] - '0');
    }
    return v > 0 && v <= INT_MAX ? static_cast<pid_t>(v) : 0;
}

// Only "no such process" counts as gone: a process of another user
// (EPERM) is alive.
bool ProcessGone(long long pid) {
    return pid > 0 && pid <= INT_MAX && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes dir/name when it is a stale record of ours: see StashRemoveStale.
// namePid < 0: the process id is the record's data.
bool RemoveIfStale(int dirFd, const char* name, long long namePid) {
    const uid_t me = geteuid();
    struct stat st {};
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me ||
        st.st_nlink != 1)
        return false;
    if (namePid >= 0 && !ProcessGone(namePid))
        return false;
    const int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool removed = false;
    struct stat opened {};
    // A shared lock keeps writers out while the record is judged; one held
    // by anybody else leaves the record alone.
    if (fstat(fd, &opened) == 0 && SameFile(opened, st) && LockFileTimed(fd, 0, 0)) {
        const long long pid = namePid >= 0 ? namePid : DataPid(fd);
        struct stat now {};
        // The name must still be the file judged: never one put there since.
        if (ProcessGone(pid) && fstatat(dirFd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, opened))
            removed = unlinkat(dirFd, name, 0) == 0;
        LockFileTimed(fd, 2, 0);
    }
    close(fd);
    return removed;
}

bool Usable(const STASH_T* h) { return h && h->fd >= 0 && h->status == 0; }

// Data offset of a record: after the header and its stored path.
bool DataOffset(const STASH_T* h, off_t* off) {
    *off = 0;
    if (!(h->flags & STASH_HEADER))
        return true;
    Header hdr{};
    if (!ReadHeader(h->fd, &hdr))
        return false;
    *off = static_cast<off_t>(kHeaderSize) + hdr.pathLen;
    return true;
}

} // namespace

extern "C" {

const char* StashSetExecName(const char* path) {
    char real[PATH_MAX];
    if (path && realpath(path, real) && strlen(real) < sizeof g_execName) {
        strcpy(g_execName, real);
        return g_execName;
    }
    strcpy(g_execName, ".");
    return nullptr;
}

const char* StashGetExecName(void) { return g_execName; }

const char* StashSetDirectory(const char* dir) {
    if (!dir)
        dir = kDefaultStashDir;
    if (*dir && strlen(dir) < sizeof g_stashDir)
        strcpy(g_stashDir, dir);
    return g_stashDir;
}

int StashRemoveStale(unsigned flags, const char* prefix) {
    if (!prefix || !*prefix || strchr(prefix, '/'))
        return -1;
    const int dirFd = open(g_stashDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return -1;
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        close(dirFd);
        return -1;
    }
    int removed = 0;
    while (const dirent* e = readdir(dir)) {
        const long long number = NameNumber(e->d_name, prefix, flags & STASH_STALE_SUFFIX);
        if (number < 0)
            continue;
        if (RemoveIfStale(dirFd, e->d_name, (flags & STASH_STALE_PID_IN_NAME) ? number : -1))
            ++removed;
    }
    closedir(dir);
    return removed;
}

int StashSetLockTimeout(int timeoutMs) { return g_lockTimeoutMs.exchange(timeoutMs); }

int LockFileTimed(int fd, int kind, int timeoutMs) {
    struct flock fl {};
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    switch (kind) {
    case 0: fl.l_type = F_RDLCK; break;
    case 1: fl.l_type = F_WRLCK; break;
    case 2: fl.l_type = F_UNLCK; break;
    default: errno = EINVAL; return 0;
    }
    if (kind == 2 || timeoutMs < 0) {
        const int cmd = kind == 2 ? F_SETLK : F_SETLKW;
        while (fcntl(fd, cmd, &fl) != 0) {
            if (errno != EINTR)
                return 0;
        }
        return 1;
    }
    // Polled rather than F_SETLKW: anybody who can read a record can hold a
    // shared lock on it for as long as they like.
    const int64_t deadline = NowMs() + timeoutMs;
    long sleepUs = 500;
    for (;;) {
        if (fcntl(fd, F_SETLK, &fl) == 0)
            return 1;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EACCES)
            return 0;
        const int64_t left = deadline - NowMs();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        const long us = sleepUs < left * 1000 ? sleepUs : static_cast<long>(left * 1000);
        timespec ts{us / 1000000, (us % 1000000) * 1000};
        nanosleep(&ts, nullptr);
        if (sleepUs < 20000)
            sleepUs *= 2;
    }
}

int LockFile(int fd, int kind) { return LockFileTimed(fd, kind, g_lockTimeoutMs.load()); }

STASH_T* StashOpen(unsigned flags, const char* fmt, ...) {
    STASH_T* h = new (std::nothrow) STASH_T;
    if (!h)
        return nullptr;
    h->flags = flags;
    va_list ap;
    va_start(ap, fmt);
    int err = BuildPath(flags, fmt, ap, h->path);
    va_end(ap);
    if (err) {
        h->status = err;
        return h;
    }
    OpenRecord(h);
    return h;
}

int StashStatus(const STASH_T* h) {
    if (!h)
        return EINVAL;
    return h->status;
}

const char* StashPath(const STASH_T* h) { return h ? h->path : ""; }

int StashGet(STASH_T* h, void* buf, int size) {
    if (!Usable(h) || !buf || size <= 0)
        return 0;
    if (!LockFile(h->fd, 0))
        return 0;
    off_t off = 0;
    size_t got = 0;
    if (DataOffset(h, &off))
        PreadAll(h->fd, buf, static_cast<size_t>(size), off, &got);
    LockFile(h->fd, 2);
    return static_cast<int>(got);
}

int StashPut(STASH_T* h, const void* data, int size) {
    if (!Usable(h) || size < 0 || (size > 0 && !data))
        return 0;
    if (!LockFile(h->fd, 1))
        return 0;
    off_t off = 0;
    bool ok = DataOffset(h, &off) && PwriteAll(h->fd, data, static_cast<size_t>(size), off) &&
              ftruncate(h->fd, off + size) == 0;
    LockFile(h->fd, 2);
    return ok ? 1 : 0;
}

void StashClose(STASH_T* h) {
    if (!h)
        return;
    if (h->fd >= 0) {
        const bool own = h->flags & STASH_OWN;
        bool remove = false;
        if (!(h->flags & STASH_HEADER)) {
            remove = own;
        } else if (own && LockFile(h->fd, 1)) {
            // Only a read-write (owning) handle can lock and count; readers
            // leave the record alone. An owning handle removes the record,
            // unless its header cannot be read.
            Header hdr{};
            if (ReadHeader(h->fd, &hdr)) {
                if (hdr.count > 0)
                    --hdr.count;
                WriteHeader(h->fd, hdr);
                // Removed while still locked, so no opener sees a half-dead record.
                RemoveOwnPath(h);
            }
            LockFile(h->fd, 2);
        }
        if (remove)
            RemoveOwnPath(h);
        close(h->fd);
    }
    delete h;
}

int StashRecover(STASH_T** hp) {
    if (!hp || !Usable(*hp))
        return 0;
    STASH_T* old = *hp;

    // Read first: when the file is still there, opening it again counts the
    // new handle in its header, and the copy must not keep that count. The
    // old descriptor still reaches the old content when the file was removed.
    std::vector<unsigned char> content;
    bool ok = false;
    if (LockFile(old->fd, 0)) {
        struct stat st {};
        if (fstat(old->fd, &st) == 0 && st.st_size <= kMaxRecordSize) {
            content.resize(static_cast<size_t>(st.st_size));
            size_t got = 0;
            ok = PreadAll(old->fd, content.data(), content.size(), 0, &got);
            content.resize(got);
        }
        LockFile(old->fd, 2);
    }
    if (!ok)
        return 0;

    STASH_T* nh = new (std::nothrow) STASH_T;
    if (!nh)
        return 0;
    nh->flags = old->flags | STASH_FULLPATH;
    memcpy(nh->path, old->path, sizeof nh->path);
    OpenRecord(nh);
    if (nh->status != 0) {
        delete nh;
        return 0;
    }
    if ((nh->flags & STASH_OWN) && (nh->flags & STASH_HEADER) && content.size() >= kHeaderSize) {
        int32_t fd = nh->fd;
        memcpy(content.data() + 4, &fd, sizeof fd);
    }
    if (LockFile(nh->fd, 1)) {
        ok = PwriteAll(nh->fd, content.data(), content.size(), 0) &&
             ftruncate(nh->fd, static_cast<off_t>(content.size())) == 0;
        LockFile(nh->fd, 2);
    } else {
        ok = false;
    }
    if (!ok) {
        // Drop the new handle without the close bookkeeping; a file it
        // created for nothing goes with it.
        Fail(nh, EIO);
        delete nh;
        return 0;
    }
    close(old->fd);
    delete old;
    *hp = nh;
    return 1;
}

} // extern "C"
