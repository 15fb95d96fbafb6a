/*
 * Stateless helpers that take tool output apart and build shell words and table indexes; only
 * ReadFile reaches outside its arguments.
 */
#include "text.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace kxe2e {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // No empty field follows a final separator: "a,,b," split at commas gives "a", "" and "b".
    for (std::string item; std::getline(in, item, sep);)
        out.push_back(item);
    return out;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

std::string Trim(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    // A kept character exists, so the second search cannot fail: for " ab " b is 1, the last is 2
    // and the length 2.
    return text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
}

size_t Count(const std::string& text, const std::string& what) {
    // An empty pattern matches everywhere and would never advance pos, so the loop would not end.
    if (what.empty())
        return 0;
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size())
        ++n;
    return n;
}

std::string ShellQuote(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote
        // added and the word reopened.
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

std::string StringIndex(const std::string& text) {
    std::string s = "." + std::to_string(text.size());
    // Unsigned, so bytes above 127 do not come out negative; "ab" gives ".2.97.98".
    for (unsigned char c : text)
        s += "." + std::to_string(c);
    return s;
}

} // namespace kxe2e
