// sarn::COpFile and sarn::CUnixFile: a thin file over a POSIX descriptor.
//
// Nothing here throws or logs: results are booleans or counts, the state
// member and errno (GetLastErr gives its text). The destructor does not
// close; owners call Close().
#ifndef SARN_FILE_H
#define SARN_FILE_H

#include "sarn/filestring.h"

#include <cstdint>

namespace sarn {

class COpFile {
public:
    // The value is the mode number.
    enum EOpenMode {
        READ_ONLY = 0,          // read, non-blocking
        READ_WRITE = 1,
        READ_WRITE_CREATE = 2,
        READ_WRITE_TRUNCATE = 3,
        CREATE_TRUNCATE = 4,    // read and write, create, truncate
        CREATE_NEW = 5,         // read and write, create, fail if it exists
    };
    enum ESeekMethod { FROM_START = 0, FROM_CURRENT = 1, FROM_END = 2 };
    enum EState { STATE_CLOSED = 0, STATE_OK = 1, STATE_ERROR = 2, STATE_EOF = 3 };

    COpFile() = default;
    explicit COpFile(const CFileString& path) : m_path(path) {}
    virtual ~COpFile() = default;

    const CFileString& GetPath() const { return m_path; }
    int GetState() const { return m_state; }

protected:
    CFileString m_path;
    int32_t m_state = STATE_CLOSED;
};

class CUnixFile : public COpFile {
public:
    // Chunk size of the buffered reads.
    static constexpr unsigned CHUNK = 8192;

    CUnixFile() = default;
    explicit CUnixFile(const CFileString& path) : COpFile(path) {}
    ~CUnixFile() override = default;

    // Opens m_path (created files get 0666 less the umask). The descriptor
    // is close-on-exec, so programs the agent starts do not inherit it. A
    // file that is already open is closed first.
    bool Open(EOpenMode mode);
    int Close();
    bool IsOpen() const { return m_fd >= 0; }
    int GetFd() const { return m_fd; }

    // Whole-file fcntl record locks; never wait.
    bool ReadLock();
    bool WriteLock();
    bool Unlock();

    unsigned GetBuf(void* buf, unsigned n);
    unsigned GetBuf(CString& s, unsigned n);
    // One line without its '\n' ('\r' stays). A last line without newline
    // comes back with state 3; an empty line is told from the end of the
    // file by the state.
    unsigned GetLine(CString& s);
    // At most n bytes of one line into buf, followed by its '\n' when there
    // is room; no NUL is written. Returns the line's length.
    unsigned GetLine(char* buf, unsigned n);
    unsigned PutBuf(const void* buf, unsigned n);
    unsigned PutBuf(const CString& s);
    unsigned PutLine(CString s);
    unsigned PutLine(const char* text, unsigned n);

    bool Seek(int offset, ESeekMethod from);
    bool Truncate(unsigned length);
    // Sizes beyond 32 bits saturate at 0xFFFFFFFF; use GetSize64 for those.
    unsigned GetSize();
    bool GetTimes(unsigned& atime, unsigned& mtime, unsigned& ctime);
    bool GetTimestamp(unsigned& mtime);
    bool IsChanged();
    bool SetTimes(unsigned atime, unsigned mtime);
    CString GetLastErr() const;

    // 64-bit forms for files of 4 GiB and more (log files grow that large).
    // GetSize64 answers -1 on failure.
    int64_t GetSize64();
    bool Seek64(int64_t offset, ESeekMethod from);
    int64_t GetPosition64() const;   // -1 when closed or on failure
    bool Truncate64(int64_t length);

    static bool Exists(const CFileString& path);
    // A regular file that this process may execute.
    static bool IsExecutable(const CFileString& path);
    static int DelFile(const CFileString& path);
    // Copies the contents. A new target gets the source's permission bits
    // (less the umask); an existing target keeps its own. Any read, write
    // or close failure answers false and removes the partial target.
    // Copying a file onto itself is refused.
    static bool CopyFile(const CFileString& from, const CFileString& to);
    // rename, or copy and delete across file systems. The copy carries the
    // source's mode (and owner, where permitted). False when the source
    // could not be moved or could not be removed after copying.
    static bool MovFile(const CFileString& from, const CFileString& to);
    // The last entry of dir whose name contains pattern in any case, as
    // dir/name; the empty path when none matches.
    static CFileString FindFile(CFileString dir, const CFileString& pattern);

protected:
    int32_t m_fd = -1;
    int64_t m_mtime = 0;
};

} // namespace sarn

#endif
