// Pieces shared by the log followers of logmonx and sysres: a reader that
// opens without blocking, reads regular files only and hands out pieces that
// end at a line feed, the creation time that tells a new file reusing an
// inode number from the old one, and the file-system id of a path or of its
// nearest existing ancestor.
#ifndef LOGFOLLOW_FOLLOW_H
#define LOGFOLLOW_FOLLOW_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace logfollow {

// Longest piece handed out.
constexpr size_t kPieceMax = 4095;

// Reads a file in pieces: up to and including the next line feed, at most
// kPieceMax bytes. A FIFO or device put in place of a log is refused, not
// waited on, and so is one of the agent's own files, whatever link, hard
// link or mount leads to it.
class PieceReader {
public:
    PieceReader() = default;
    ~PieceReader();
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;

    // 0 or an errno value (EINVAL for anything but a regular file, EPERM
    // for one of the agent's own files, with OwnFile() true). Stat() then
    // describes the file that was opened.
    int Open(const std::string& path, uint64_t offset);
    bool OwnFile() const { return m_own; }
    // Length of the next piece (0 at end of file), or -errno.
    long Next(char* out);
    // Moves the next read to offset.
    void Seek(uint64_t offset);
    // Up to len bytes at offset, leaving the pieces' place alone; the count
    // read or -errno.
    long ReadAt(uint64_t offset, char* out, size_t len) const;
    const struct stat& Stat() const { return m_st; }

private:
    int m_fd = -1;
    bool m_own = false;
    struct stat m_st {};
    uint64_t m_offset = 0;
    char m_buf[65536];
    size_t m_beg = 0, m_end = 0;
    bool m_eof = false;
};

// The bytes just before a followed offset, kept as a digest. A file
// truncated in place (copytruncate) and written past the old offset again
// before the next look keeps its inode and a size beyond the offset: only
// the bytes before the offset tell it from a file that merely grew.
class TailMark {
public:
    // Bytes digested; enough to hold a log line's time stamp and more.
    static constexpr size_t kSpan = 256;

    // Remembers the bytes before offset in the reader's file.
    void Take(const PieceReader& r, uint64_t offset);
    // False when the bytes before the remembered offset are no longer what
    // they were (or the file now ends before it). True when they are, when
    // nothing is remembered for this offset, or on a read error, which is no
    // sign of a rewrite.
    bool Holds(const PieceReader& r, uint64_t offset) const;
    void Clear() { m_set = false; }

private:
    // 0 and the bytes' digest, 1 when the file ends before offset, -1 on a
    // read error.
    static int Digest(const PieceReader& r, uint64_t offset, uint64_t* digest);

    uint64_t m_offset = 0;
    uint64_t m_digest = 0;
    bool m_set = false;
};

// Creation time in nanoseconds, 0 when the file system keeps none.
int64_t BirthTime(const std::string& path);

// The file-system id of path, or of its nearest ancestor that answers a
// time-limited statfs; false when not even "/" answers.
bool FileSystemId(const std::string& path, uint32_t* id);

// A regular file in the directory of path, other than path itself, that is
// the file with the given device and inode (a copy moved away by rotation);
// empty when there is none.
std::string FindByIdentity(const std::string& path, uint64_t dev, uint64_t ino);

} // namespace logfollow

#endif
