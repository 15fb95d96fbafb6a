/*
 * Wraps a POSIX file descriptor with buffer, line, seek, lock and metadata operations, and adds
 * path-based helpers that need no open file. Open sets m_fd and m_state, and the reads and writes
 * refuse to work without both. The small helpers at the top do the system calls and record end of
 * file or failure in the state passed to them. Line reads fetch whole chunks and seek back over
 * the surplus, so the kernel's file position stays the only position and no data is buffered
 * between calls. Copying and moving share one routine that removes a partial target on failure.
 */
#include "sarn/file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace sarn {

namespace {

// Open indexes this table by mode, so the entries must stay in the order of the mode values, with
// CREATE_NEW last. O_NONBLOCK lets a read-only open of a FIFO return without waiting for a writer.
const int kOpenFlags[] = {
    O_RDONLY | O_NONBLOCK,
    O_RDWR,
    O_RDWR | O_CREAT,
    O_RDWR | O_TRUNC,
    O_RDWR | O_CREAT | O_TRUNC,
    O_RDWR | O_CREAT | O_EXCL,
};

// Clamps instead of wrapping: -1 gives 0, and 4294967296 gives 4294967295 rather than 0.
unsigned saturate32(int64_t v)
{
    if (v < 0)
        return 0;
    return v > UINT_MAX ? UINT_MAX : static_cast<unsigned>(v);
}

ssize_t readRetry(int fd, void* buf, size_t n)
{
    ssize_t r;
    do
        r = ::read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

int whence(int from)
{
    switch (from) {
    case COpFile::FROM_START: return SEEK_SET;
    case COpFile::FROM_CURRENT: return SEEK_CUR;
    case COpFile::FROM_END: return SEEK_END;
    default: return -1;
    }
}

// Start 0 with length 0 covers the file to its end, however far it grows. F_SETLK does not wait,
// so a conflicting lock held by another process makes this fail at once.
bool setLock(int fd, short type)
{
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fcntl(fd, F_SETLK, &fl) == 0;
}

// Places (or with F_UNLCK releases) the whole-file lock; the state says
// whether it took.
bool lockFile(int fd, short type, int32_t& state)
{
    const bool ok = fd >= 0 && setLock(fd, type);
    state = ok ? COpFile::STATE_OK : COpFile::STATE_ERROR;
    return ok;
}

// One read of up to n (> 0) bytes: how many came, or 0 with the state set
// to end of file or error.
size_t readChunk(int fd, void* buf, size_t n, int32_t& state)
{
    ssize_t r = readRetry(fd, buf, n);
    if (r > 0)
        return static_cast<size_t>(r);
    state = r == 0 ? COpFile::STATE_EOF : COpFile::STATE_ERROR;
    return 0;
}

// Puts back the bytes read past a line's newline. A descriptor that cannot
// seek back (a pipe) would lose them; the state says so instead of dropping
// them silently.
void giveBack(int fd, off_t surplus, int32_t& state)
{
    if (surplus > 0 && ::lseek(fd, -surplus, SEEK_CUR) < 0)
        state = COpFile::STATE_ERROR;
}

// fstat of an open descriptor; the state says whether it worked.
bool statFd(int fd, struct stat* st, int32_t& state)
{
    const bool ok = fd >= 0 && ::fstat(fd, st) == 0;
    state = ok ? COpFile::STATE_OK : COpFile::STATE_ERROR;
    return ok;
}

} // namespace

bool CUnixFile::Open(EOpenMode mode)
{
    // The cast turns a negative mode into a huge value, so one comparison guards both ends of the
    // table. A rejected mode leaves a file that is already open untouched.
    if (static_cast<unsigned>(mode) > CREATE_NEW)
        return false;
    // The old descriptor goes first, so if the new open fails the object ends up closed, not on
    // its former file.
    if (m_fd >= 0)
        Close();
    int fd;
    do
        fd = ::open(m_path.c_str(), kOpenFlags[mode] | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        m_state = STATE_CLOSED;
        return false;
    }
    m_fd = fd;
    m_state = STATE_OK;
    return true;
}

int CUnixFile::Close()
{
    m_state = STATE_CLOSED;
    if (m_fd < 0)
        return 0;
    int rc = ::close(m_fd);
    // Forgotten even when close reports an error: on Linux the number is already released and may
    // soon belong to another file, so closing it again could hit that one.
    m_fd = -1;
    return rc;
}

bool CUnixFile::ReadLock()
{
    return lockFile(m_fd, F_RDLCK, m_state);
}

bool CUnixFile::WriteLock()
{
    return lockFile(m_fd, F_WRLCK, m_state);
}

bool CUnixFile::Unlock()
{
    return lockFile(m_fd, F_UNLCK, m_state);
}

unsigned CUnixFile::GetBuf(void* buf, unsigned n)
{
    if (m_state == STATE_CLOSED || m_fd < 0)
        return 0;
    unsigned got = 0;
    char* p = static_cast<char*>(buf);
    // A single read may return less than asked, as pipes do, so this goes on until n bytes, end of
    // file or an error. A full read leaves the state as it was; a short count comes with the
    // reason in the state.
    while (got < n) {
        size_t r = readChunk(m_fd, p + got, n - got, m_state);
        if (r == 0)
            break;
        got += static_cast<unsigned>(r);
    }
    return got;
}

unsigned CUnixFile::GetBuf(CString& s, unsigned n)
{
    if (m_state == STATE_CLOSED || m_fd < 0)
        return 0;
    s.clear();
    char chunk[CHUNK];
    // Reading no more than is asked for gives the same position as reading
    // a whole chunk and seeking back, and also works on pipes.
    while (s.size() < n) {
        size_t want = std::min<size_t>(sizeof chunk, n - s.size());
        size_t r = readChunk(m_fd, chunk, want, m_state);
        if (r == 0)
            break;
        s.append(chunk, r);
    }
    return static_cast<unsigned>(s.size());
}

// Returns the line without its newline. An empty line also gives 0, but unlike the end of the file
// it does not set STATE_EOF; a last line without a newline is returned together with STATE_EOF.
unsigned CUnixFile::GetLine(CString& s)
{
    if (m_state == STATE_CLOSED || m_fd < 0)
        return 0;
    s.clear();
    char chunk[CHUNK];
    for (;;) {
        size_t r = readChunk(m_fd, chunk, sizeof chunk, m_state);
        if (r == 0)
            break;
        const char* nl = static_cast<const char*>(std::memchr(chunk, '\n', r));
        if (nl) {
            size_t line = static_cast<size_t>(nl - chunk);
            s.append(chunk, line);
            // For the bytes ab, newline, cd read in one chunk, r is 5 and line is 2, so 5 - 2 - 1
            // = 2 bytes go back and the next read starts at c.
            giveBack(m_fd, static_cast<off_t>(r) - static_cast<off_t>(line) - 1, m_state);
            break;
        }
        s.append(chunk, r);
    }
    return static_cast<unsigned>(s.size() > UINT_MAX ? UINT_MAX : s.size());
}

// Adds no NUL; the caller must use the returned length. When n bytes hold no newline it returns n,
// and the next call continues the same line.
unsigned CUnixFile::GetLine(char* buf, unsigned n)
{
    if (m_state == STATE_CLOSED || m_fd < 0 || !buf)
        return 0;
    unsigned have = 0;
    while (have < n) {
        size_t r = readChunk(m_fd, buf + have, n - have, m_state);
        if (r == 0)
            return have;
        const char* nl = static_cast<const char*>(std::memchr(buf + have, '\n', r));
        if (nl) {
            // Counted from the start of buf, not of this read: with have 4, r 6 and the newline at
            // index 7, the line is 7 long and 10 - 7 - 1 = 2 bytes are given back.
            unsigned line = static_cast<unsigned>(nl - buf);
            giveBack(m_fd, static_cast<off_t>(have + static_cast<unsigned>(r)) - line - 1, m_state);
            return line;
        }
        have += static_cast<unsigned>(r);
    }
    return n;
}

unsigned CUnixFile::PutBuf(const void* buf, unsigned n)
{
    if (m_state == STATE_CLOSED || m_fd < 0)
        return 0;
    const char* p = static_cast<const char*>(buf);
    unsigned done = 0;
    while (done < n) {
        // write may accept only part of the data, so the loop resumes at the first unwritten byte.
        // On failure the caller gets the count already written.
        ssize_t w = ::write(m_fd, p + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            m_state = STATE_ERROR;
            return done;
        }
        done += static_cast<unsigned>(w);
    }
    m_state = STATE_OK;
    return n;
}

unsigned CUnixFile::PutBuf(const CString& s)
{
    return PutBuf(s.data(), static_cast<unsigned>(s.size()));
}

// The string is taken by value, so the newline is added to a copy. The returned count includes
// that newline.
unsigned CUnixFile::PutLine(CString s)
{
    s.push_back('\n');
    return PutBuf(s);
}

unsigned CUnixFile::PutLine(const char* text, unsigned n)
{
    std::string line;
    if (text)
        line.assign(text, n);
    line.push_back('\n');
    return PutBuf(line.data(), static_cast<unsigned>(line.size()));
}

bool CUnixFile::Seek(int offset, ESeekMethod from)
{
    return Seek64(offset, from);
}

bool CUnixFile::Seek64(int64_t offset, ESeekMethod from)
{
    // Clears an earlier end-of-file or error state, even when no descriptor is open; this is why
    // reads and writes test m_fd as well as the state.
    m_state = STATE_OK;
    int w = whence(from);
    if (w < 0 || m_fd < 0)
        return false;
    return ::lseek(m_fd, static_cast<off_t>(offset), w) >= 0;
}

int64_t CUnixFile::GetPosition64() const
{
    if (m_fd < 0)
        return -1;
    // Moving by 0 only reports the position. On a pipe, which has none, the answer is -1, as for a
    // closed file.
    return ::lseek(m_fd, 0, SEEK_CUR);
}

bool CUnixFile::Truncate(unsigned length) { return Truncate64(length); }

bool CUnixFile::Truncate64(int64_t length)
{
    return m_fd >= 0 && length >= 0 && ::ftruncate(m_fd, static_cast<off_t>(length)) == 0;
}

int64_t CUnixFile::GetSize64()
{
    struct stat st;
    // Success sets STATE_OK, so asking for the size or the times also clears a remembered end of
    // file.
    if (!statFd(m_fd, &st, m_state))
        return -1;
    return st.st_size;
}

// Gives 0 for a failure as well as for an empty file, and the largest unsigned for sizes beyond 32
// bits; GetSize64 tells these cases apart.
unsigned CUnixFile::GetSize()
{
    int64_t size = GetSize64();
    return size < 0 ? 0 : saturate32(size);
}

bool CUnixFile::GetTimes(unsigned& atime, unsigned& mtime, unsigned& ctime)
{
    struct stat st;
    if (!statFd(m_fd, &st, m_state))
        return false;
    atime = saturate32(st.st_atime);
    mtime = saturate32(st.st_mtime);
    ctime = saturate32(st.st_ctime);
    return true;
}

bool CUnixFile::GetTimestamp(unsigned& mtime)
{
    unsigned a, c;
    return GetTimes(a, mtime, c);
}

// Compares whole seconds for any difference, so a time set backwards counts too. The new time is
// stored, so a change is reported once.
bool CUnixFile::IsChanged()
{
    struct stat st;
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0)
        return false;
    if (static_cast<int64_t>(st.st_mtime) == m_mtime)
        return false;
    m_mtime = st.st_mtime;
    return true;
}

// Works on the path, not the descriptor, so the file need not be open.
bool CUnixFile::SetTimes(unsigned atime, unsigned mtime)
{
    struct utimbuf tb;
    tb.actime = static_cast<time_t>(atime);
    tb.modtime = static_cast<time_t>(mtime);
    return ::utime(m_path.c_str(), &tb) == 0;
}

// Describes errno as it is now, so call it before another library call on this thread changes it.
// The returned pointer is used because glibc's strerror_r may leave buf unused.
CString CUnixFile::GetLastErr() const
{
    char buf[256];
    return CString(strerror_r(errno, buf, sizeof buf));
}

bool CUnixFile::Exists(const CFileString& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool CUnixFile::IsExecutable(const CFileString& path)
{
    struct stat st;
    // The regular-file test matters because on a directory X_OK means permission to search it.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

int CUnixFile::DelFile(const CFileString& path)
{
    return std::remove(path.c_str()) == 0 ? 0 : -1;
}

namespace {

// Copies from into to and hands back the source's status. On failure the
// partial target has been removed and errno tells why.
bool copyContents(const CFileString& from, const CFileString& to, struct stat& srcStat)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    if (::fstat(in, &srcStat) != 0 || S_ISDIR(srcStat.st_mode)) {
        ::close(in);
        return false;
    }
    struct stat dst;
    if (::stat(to.c_str(), &dst) == 0 && dst.st_dev == srcStat.st_dev && dst.st_ino == srcStat.st_ino) {
        // Opening the target with O_TRUNC would empty the source.
        ::close(in);
        errno = EINVAL;
        return false;
    }
    // The mode applies only if the target is created, and the umask still narrows it; an existing
    // target keeps its own mode.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, srcStat.st_mode & 0777);
    if (out < 0) {
        int e = errno;
        ::close(in);
        errno = e;
        return false;
    }
    bool ok = true;
    char chunk[CUnixFile::CHUNK];
    for (;;) {
        ssize_t r = readRetry(in, chunk, sizeof chunk);
        if (r == 0)
            break;
        if (r < 0) {
            ok = false;
            break;
        }
        ssize_t done = 0;
        while (done < r) {
            ssize_t w = ::write(out, chunk + done, static_cast<size_t>(r - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    // Saved here because the fstat and close calls below may overwrite the errno of a failed read
    // or write.
    int e = errno;
    struct stat outStat;
    // Only a regular file is ours to remove; a device or FIFO named as the
    // target (say /dev/full) must stay.
    bool regular = ::fstat(out, &outStat) == 0 && S_ISREG(outStat.st_mode);
    ::close(in);
    // Some file systems report a delayed write error only at close, so this result decides success
    // too.
    if (::close(out) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        if (regular)
            ::unlink(to.c_str());
        errno = e;
    }
    return ok;
}

} // namespace

bool CUnixFile::CopyFile(const CFileString& from, const CFileString& to)
{
    struct stat st;
    return copyContents(from, to, st);
}

bool CUnixFile::MovFile(const CFileString& from, const CFileString& to)
{
    // A rename needs no copying but cannot cross file systems. Any rename failure, not just that
    // one, falls through to copy and delete.
    if (::rename(from.c_str(), to.c_str()) == 0)
        return true;
    struct stat st;
    if (!copyContents(from, to, st))
        return false;
    // A moved file keeps its mode and, where we may, its owner: a private
    // 0600 file must not become readable by others on the way.
    // chown first: it clears set-id bits that chmod then restores.
    if (::chown(to.c_str(), st.st_uid, st.st_gid) != 0) {
        // Not permitted for an unprivileged process; the mode still holds.
    }
    ::chmod(to.c_str(), st.st_mode & 07777);
    // If the source cannot be deleted the answer is false, although the complete copy stays at the
    // target.
    return DelFile(from) == 0;
}

CFileString CUnixFile::FindFile(CFileString dir, const CFileString& pattern)
{
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return CFileString();
    CFileString result;
    // The scan does not stop at a match: a later one overwrites result, so the last in readdir's
    // unspecified order is returned. No match, like a directory that cannot be opened, gives an
    // empty path.
    while (struct dirent* e = ::readdir(d)) {
        CString name(e->d_name);
        if (name.FindNoCase(pattern, 0) == CString::npos)
            continue;
        result = dir;
        result.AppendSep();
        result.append(name);
    }
    ::closedir(d);
    return result;
}

} // namespace sarn
