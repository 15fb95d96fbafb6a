/*
 * Reads, replaces and removes files given as a directory and a plain name. Each operation checks
 * the name, opens the directory and then works relative to that descriptor, so the directory
 * cannot change between the steps of one call. WriteLinesFile only joins its lines and leaves the
 * replacement of the file to WriteTextFile. Failures come back as false, except in RemoveFile,
 * which reports nothing.
 */
#include "config_files.h"

#include "line_table.h"

#include <kx/kx.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace programmable {

namespace {

constexpr size_t kMaxFileBytes = 16u << 20;

// Sole owner of a descriptor. A failed open may be stored as a negative value, and copying is
// disabled because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

int OpenDir(const std::string& dir)
{
    // SafeConfigDir returns "" when it has no directory to offer; refusing it here makes the file
    // operations fail.
    if (dir.empty())
        return -1;
    return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A short write continues from done, but a result of 0 counts as failure, since retrying
        // it could loop forever.
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

}  // namespace

bool ValidFileName(const std::string& name)
{
    if (name.empty() || name.size() > 255 || name == "." || name == "..")
        return false;
    // As unsigned char, bytes from 0x80 up pass; as signed values they would be negative and fall
    // below 0x20.
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

bool RowFileName(const std::string& name)
{
    return ValidFileName(name) && !KXIsAgentFile(name.c_str());
}

void RegisterOwnFiles()
{
    // InName, OutName and WriteTextFile's temporary names
    for (const char* pattern : {"in[0-9]*.txt", "out[0-9]*.txt", ".*.tmp[0-9]*"})
        KXRegisterAgentFile(pattern);
}

std::string SafeConfigDir()
{
    const char* dir = KXGetConfigDir();
    if (!dir || !*dir)
        return std::string();
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::string();
    return dir;
}

bool ReadLinesFile(const std::string& dir, const std::string& name, std::vector<std::string>* lines)
{
    if (!ValidFileName(name))
        return false;
    Fd d(OpenDir(dir));
    if (d.get() < 0)
        return false;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the fstat check then
    // refuses whatever is not a regular file.
    Fd f(openat(d.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (f.get() < 0 || fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = read(f.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        text.append(buf, size_t(n));
        // Reaching the limit is not an error: the text read so far is parsed and the rest is
        // ignored.
        if (text.size() >= kMaxFileBytes)
            break;
    }
    *lines = CSubTable::ParseFileText(text);
    return true;
}

bool WriteTextFile(const std::string& dir, const std::string& name, const std::string& text)
{
    if (!ValidFileName(name))
        return false;
    Fd d(OpenDir(dir));
    if (d.get() < 0)
        return false;
    static std::atomic<unsigned> serial{0};
    // The process id and serial keep concurrent writers apart. Cutting the name to 200 bytes
    // leaves room for the additions within the 255 bytes a name may have.
    std::string tmp = "." + name.substr(0, 200) + ".tmp" + std::to_string(getpid()) + "." + std::to_string(++serial);
    int fd = openat(d.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, text);
    // close comes first in the expression so that it runs even after a failed write; its own error
    // also prevents the rename, leaving the old file in place.
    ok = close(fd) == 0 && ok;
    ok = ok && renameat(d.get(), tmp.c_str(), d.get(), name.c_str()) == 0;
    if (!ok)
        unlinkat(d.get(), tmp.c_str(), 0);
    return ok;
}

bool WriteLinesFile(const std::string& dir, const std::string& name, const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& l : lines) {
        text += l;
        text += '\n';
    }
    return WriteTextFile(dir, name, text);
}

void RemoveFile(const std::string& dir, const std::string& name)
{
    if (!ValidFileName(name))
        return;
    Fd d(OpenDir(dir));
    if (d.get() >= 0)
        unlinkat(d.get(), name.c_str(), 0);
}

}  // namespace programmable
