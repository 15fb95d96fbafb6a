// The discovery record file: native-order integers and length-prefixed
// strings. Created 0600 without following links; read only when it is a
// regular file, with every string length capped by its reader.
#include "svcdisc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tesvcdiscovery {

CArchive::CArchive(EMode mode, const std::string& path) : m_mode(mode)
{
    if (mode == STORE) {
        // O_EXCL never follows a link; whatever was at the path goes first.
        unlink(path.c_str());
        m_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } else {
        m_fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (m_fd >= 0 && (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            close(m_fd);
            m_fd = -1;
        }
    }
}

CArchive::~CArchive()
{
    if (m_fd < 0)
        return;
    if (m_mode == STORE && !m_bad) {
        size_t done = 0;
        while (done < m_out.size()) {
            ssize_t w = write(m_fd, m_out.data() + done, m_out.size() - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            done += size_t(w);
        }
        if (done < m_out.size())
            KXLog(2, "Cannot store svcdisc client information");
    }
    close(m_fd);
}

void CArchive::CheckStore()
{
    if (m_mode != STORE || !Valid())
        throw CArchiveException{};
}

void CArchive::CheckLoad()
{
    if (m_mode != LOAD || !Valid())
        throw CArchiveException{};
}

void CArchive::Write(const void* p, size_t n)
{
    m_out.append(static_cast<const char*>(p), n);
}

void CArchive::Read(void* p, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = read(m_fd, static_cast<char*>(p) + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            // the end of the file (or an error): the next read throws
            m_bad = true;
            throw CArchiveException{};
        }
        done += size_t(r);
    }
}

void CArchive::Store(const std::string& s)
{
    CheckStore();
    uint32_t n = uint32_t(s.size());
    Write(&n, 4);
    Write(s.data(), s.size());
}

void CArchive::Store(uint64_t v)
{
    CheckStore();
    Write(&v, 8);
}

void CArchive::Store(int64_t v)
{
    CheckStore();
    Write(&v, 8);
}

void CArchive::Load(std::string& s, uint32_t limit)
{
    CheckLoad();
    uint32_t n = 0;
    Read(&n, 4);
    if (n > limit) {
        m_bad = true;
        throw CArchiveException{};
    }
    s.assign(n, '\0');
    if (n)
        Read(s.data(), n);
}

void CArchive::Load(uint64_t& v)
{
    CheckLoad();
    Read(&v, 8);
}

void CArchive::Load(int64_t& v)
{
    CheckLoad();
    Read(&v, 8);
}

} // namespace tesvcdiscovery
