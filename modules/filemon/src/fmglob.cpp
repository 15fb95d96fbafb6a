/*
 * Lists the entries of one directory that a wildcard pattern selects, using the C library's glob.
 * The directory is escaped and joined to the unescaped pattern, and the unescaped directory is
 * then cut off each result to leave bare names. glob_fm passes straight on to glob_unix.
 */
#include "fmglob.h"

#include <glob.h>

namespace filemon {

namespace {

std::string EscapeGlob(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // A directory "/a[1]" becomes "/a\[1\]", which glob matches as the literal name.
        if (Glob::kSpecial.find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace

uint32_t Glob::fileappend(std::string& out, const std::string& directory, const std::string& name)
{
    out = directory;
    if (!out.empty() && out.back() != '/')
        out += '/';
    const uint32_t prefix = static_cast<uint32_t>(out.size());
    out += name;
    return prefix;
}

int Glob::glob_unix(const std::string& directory, const std::string& pattern, std::vector<std::string>& names,
                    uint32_t type)
{
    names.clear();
    std::string literal;
    // For "/var/log" literal is "/var/log/" and prefix 9, so the result "/var/log/old/" yields
    // "old/".
    const uint32_t prefix = fileappend(literal, directory, "");
    std::string full;
    fileappend(full, EscapeGlob(directory), pattern);

    glob_t results{};
    const int rc = glob(full.c_str(), GLOB_MARK, nullptr, &results);
    if (rc != 0) {
        // glob may have stored partial results before it failed, so they are freed on this path
        // too.
        globfree(&results);
        return rc == GLOB_NOMATCH ? 0 : rc;
    }
    for (size_t i = 0; i < results.gl_pathc; ++i) {
        std::string path = results.gl_pathv[i];
        // Every result starts with the directory as written, since it was
        // matched literally.
        if (path.size() <= prefix || path.compare(0, prefix, literal) != 0)
            continue;
        std::string name = path.substr(prefix);
        // GLOB_MARK ends directories with "/", which tells them from other entries without a stat
        // of each.
        if (name.back() == '/') {
            name.pop_back();
            if ((type & TYPE_DIRECTORY) && !name.empty())
                names.push_back(name);
        } else if (type & TYPE_FILE) {
            names.push_back(name);
        }
    }
    globfree(&results);
    return 0;
}

int Glob::glob_fm(const std::string& directory, const std::string& pattern, std::vector<std::string>& names,
                  uint32_t type)
{
    return glob_unix(directory, pattern, names, type);
}

} // namespace filemon
