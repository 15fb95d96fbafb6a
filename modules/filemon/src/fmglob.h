// Names in a directory that a file-name pattern selects.
#ifndef FILEMON_GLOB_H
#define FILEMON_GLOB_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace filemon {

class Glob {
public:
    // Type bits: 1 anything but a directory, 2 directories.
    enum { TYPE_FILE = 1, TYPE_DIRECTORY = 2 };
    // The characters glob gives a meaning: escaped in a directory, a
    // wildcard in a name.
    static constexpr std::string_view kSpecial = "*?[]\\{}~";

    // out = directory, "/" unless it is empty or ends in one, then name;
    // returns the length of the part before name.
    static uint32_t fileappend(std::string& out, const std::string& directory, const std::string& name);
    // The names (relative to the directory, directories without their final
    // "/") that the pattern matches inside the directory, sorted, filtered
    // by type. The directory is taken literally: characters that glob would
    // expand in it are escaped. 0, also for no match, or glob's error.
    static int glob_unix(const std::string& directory, const std::string& pattern, std::vector<std::string>& names,
                         uint32_t type);
    static int glob_fm(const std::string& directory, const std::string& pattern, std::vector<std::string>& names,
                       uint32_t type);
};

} // namespace filemon

#endif
