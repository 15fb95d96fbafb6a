/* Entry lines of the state files modules keep beside init.cfg (read
 * positions of followed files and the like): the key quoted as
 * KXConsoleQuote writes it, "=", a signed decimal number, a line feed.
 * Keys often come from managers or from names on disk, so they may hold
 * any bytes; quoted, every byte reads back exactly, a key can neither end
 * its line nor pass for another key, and no line can be taken for a
 * console command (a command never starts with a quoted word).
 *
 * A file of this form begins with kStateFileHeader. Files without it are
 * in a module's older form, which the module still reads its own way. */
#ifndef KX_STATEFILE_H
#define KX_STATEFILE_H

#include <kx/kx.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace tessaro {

inline constexpr char kStateFileHeader[] = "# \"key\"=value lines, keys quoted";

// The line of one entry, line feed included.
inline std::string StateFileEntry(const std::string& key, int64_t value)
{
    const int need = KXConsoleQuote(key.data(), int(key.size()), nullptr, 0);
    std::string line(size_t(need > 0 ? need : 0) + 1, '\0');
    KXConsoleQuote(key.data(), int(key.size()), line.data(), int(line.size()));
    line.resize(line.size() - 1);
    return line + "=" + std::to_string(static_cast<long long>(value)) + "\n";
}

// One line without its line feed: false unless it is a whole entry.
inline bool ParseStateFileEntry(const std::string& line, std::string& key, int64_t& value)
{
    std::string bytes(line.size() + 1, '\0');
    int length = 0;
    const int used = KXConsoleUnquote(line.data(), int(line.size()), bytes.data(), int(bytes.size()), &length);
    if (used < 0 || size_t(used) >= line.size() || line[size_t(used)] != '=')
        return false;
    const std::string number = line.substr(size_t(used) + 1);
    if (number.empty() || !(number[0] == '-' || (number[0] >= '0' && number[0] <= '9')))
        return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(number.c_str(), &end, 10);
    if (errno != 0 || end != number.c_str() + number.size())
        return false;
    bytes.resize(size_t(length));
    key = std::move(bytes);
    value = v;
    return true;
}

} // namespace tessaro

#endif
