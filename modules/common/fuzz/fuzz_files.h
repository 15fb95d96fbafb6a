// What the fuzz targets of parsers that read from disk share: one temporary
// directory per process (memory-backed where possible, removed at exit), files written into it, and an
// input cut into parts at a marker.
#ifndef KX_FUZZ_FILES_H
#define KX_FUZZ_FILES_H

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kxfuzz {

inline std::string& DirPath()
{
    static std::string dir;
    return dir;
}

inline void RemoveTree(const std::string& path)
{
    nftw(
        path.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// The process's directory; aborts when it cannot be made (a target that
// cannot write its files finds nothing).
inline const std::string& Dir()
{
    std::string& dir = DirPath();
    if (dir.empty()) {
        // memory-backed where there is one: every input writes its files
        std::string tmpl = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/kx-fuzz-XXXXXX";
        if (!mkdtemp(tmpl.data()))
            abort();
        dir = tmpl;
        atexit([] { RemoveTree(DirPath()); });
    }
    return dir;
}

// False when path cannot be written (a name an input chose may stand where
// a directory is).
inline bool TryWriteFile(const std::string& path, std::string_view bytes, bool append = false)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    close(fd);
    return done == bytes.size();
}

// Aborts when the file cannot be written: the target's own files always can.
inline void WriteFile(const std::string& path, std::string_view bytes, bool append = false)
{
    if (!TryWriteFile(path, bytes, append))
        abort();
}

// Input bytes as text.
inline std::string_view Text(const uint8_t* data, size_t size)
{
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The parts of text between markers (at most max, the last one holding the rest).
inline std::vector<std::string_view> Split(std::string_view text, std::string_view marker, size_t max = 16)
{
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < max) {
        const size_t at = text.find(marker);
        if (at == std::string_view::npos)
            break;
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + marker.size());
    }
    parts.push_back(text);
    return parts;
}

}  // namespace kxfuzz

#endif
