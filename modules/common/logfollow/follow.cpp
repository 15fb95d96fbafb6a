/*
 * Reads followed logs in pieces and checks whether a remembered offset still fits the file's
 * content. A successful PieceReader::Open must come first, as Next and ReadAt both read from its
 * descriptor. Next advances a private offset and buffer that ReadAt leaves alone, so TailMark can
 * digest bytes through a reader in the middle of its pieces. The remaining functions work from
 * paths alone.
 */
#include <logfollow/follow.h>

#include <brenic/syscall.h>
#include <kx/kx.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace logfollow {

PieceReader::~PieceReader()
{
    // Open leaves the descriptor open when fstat fails or the file is not regular; it is closed
    // here.
    if (m_fd >= 0)
        close(m_fd);
}

int PieceReader::Open(const std::string& path, uint64_t offset)
{
    m_own = false;
    // The type is known only after the open, so O_NONBLOCK keeps a FIFO without a writer from
    // hanging it, and O_NOCTTY keeps a terminal from becoming the controlling one.
    m_fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (m_fd < 0)
        return errno;
    if (fstat(m_fd, &m_st) != 0)
        return errno;
    if (!S_ISREG(m_st.st_mode))
        return EINVAL;
    // Judged on what was opened: a name that became a link after the check
    // of its row still leads nowhere the agent keeps its own files.
    if (KXIsAgentFileFd(m_fd)) {
        close(m_fd);
        // With -1 the destructor does not close the same number twice, which by then could belong
        // to another file.
        m_fd = -1;
        m_own = true;
        return EPERM;
    }
    m_offset = offset;
    return 0;
}

void PieceReader::Seek(uint64_t offset)
{
    // Buffered bytes belong to the old place, and a set m_eof would make Next return 0 without
    // reading.
    m_offset = offset;
    m_beg = m_end = 0;
    m_eof = false;
}

long PieceReader::ReadAt(uint64_t offset, char* out, size_t len) const
{
    // Short reads are continued, so a count below len means the file ended.
    size_t got = 0;
    while (got < len) {
        ssize_t r = pread(m_fd, out + got, len - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<long>(got);
}

long PieceReader::Next(char* out)
{
    // n lives outside the loop, so a piece can span two buffer fills. A line of 5000 bytes with
    // its feed comes out as 4095 and then 905 bytes; out needs room for kPieceMax and gets no
    // terminator.
    size_t n = 0;
    for (;;) {
        if (m_beg == m_end) {
            if (m_eof)
                return static_cast<long>(n);
            ssize_t r = pread(m_fd, m_buf, sizeof m_buf, static_cast<off_t>(m_offset));
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                return -errno;
            }
            if (r == 0) {
                // End of file sticks: an unfinished last line is handed out once, and later calls
                // give 0 until Seek, even if the file has grown.
                m_eof = true;
                return static_cast<long>(n);
            }
            // This is the place of the next fill, ahead of the pieces handed out by whatever is
            // still buffered.
            m_offset += static_cast<uint64_t>(r);
            m_beg = 0;
            m_end = static_cast<size_t>(r);
        }
        while (m_beg < m_end && n < kPieceMax) {
            char c = m_buf[m_beg++];
            out[n++] = c;
            if (c == '\n')
                return static_cast<long>(n);
        }
        if (n >= kPieceMax)
            return static_cast<long>(n);
    }
}

int TailMark::Digest(const PieceReader& r, uint64_t offset, uint64_t* digest)
{
    // Offset 100 digests bytes 0 to 99, offset 1000 bytes 744 to 999.
    const size_t span = offset < kSpan ? static_cast<size_t>(offset) : kSpan;
    char buf[kSpan];
    long n = r.ReadAt(offset - span, buf, span);
    if (n < 0)
        return -1;
    if (static_cast<size_t>(n) < span)
        return 1;
    // FNV-1a: any one changed byte changes the digest
    uint64_t h = 14695981039346656037ull;
    // Both steps are reversible modulo 2^64, the multiplier being odd, so a difference survives
    // the equal bytes after it.
    for (size_t i = 0; i < span; ++i) {
        h ^= static_cast<unsigned char>(buf[i]);
        h *= 1099511628211ull;
    }
    *digest = h;
    return 0;
}

void TailMark::Take(const PieceReader& r, uint64_t offset)
{
    // A failed digest leaves no mark, and Holds then answers true.
    m_set = offset > 0 && Digest(r, offset, &m_digest) == 0;
    m_offset = offset;
}

bool TailMark::Holds(const PieceReader& r, uint64_t offset) const
{
    if (!m_set || offset != m_offset)
        return true;
    uint64_t now = 0;
    const int got = Digest(r, offset, &now);
    return got < 0 || (got == 0 && now == m_digest);
}

int64_t BirthTime(const std::string& path)
{
    struct statx sx {};
    // statx can succeed without a creation time; only the returned mask tells.
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
        return 0;
    return int64_t(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
}

bool FileSystemId(const std::string& path, uint32_t* id)
{
    std::string p = path;
    for (;;) {
        brenic::brenic_statfs_t rec{};
        if (!p.empty() && brenic::Statfs(p.c_str(), &rec, 3000, UINT64_MAX) == 0) {
            *id = rec.f_fsid;
            return true;
        }
        if (p == "/")
            return false;
        size_t slash = p.rfind('/');
        // Climbs one level a round: "/a/b", "/a", "/", where the loop ends.
        p = (slash == std::string::npos || slash == 0) ? std::string("/") : p.substr(0, slash);
    }
}

std::string FindByIdentity(const std::string& path, uint64_t dev, uint64_t ino)
{
    if (ino == 0)
        return std::string();
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    DIR* d = opendir(dir.c_str());
    if (!d)
        return std::string();
    std::string found;
    while (struct dirent* e = readdir(d)) {
        // The inode number from the directory entry spares an lstat of every other name; lstat
        // then confirms device and type and turns down symbolic links.
        if (static_cast<uint64_t>(e->d_ino) != ino || base == e->d_name)
            continue;
        const std::string candidate = (dir == "/" ? "" : dir) + "/" + e->d_name;
        struct stat st {};
        if (lstat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == dev &&
            static_cast<uint64_t>(st.st_ino) == ino) {
            found = candidate;
            break;
        }
    }
    closedir(d);
    return found;
}

} // namespace logfollow
