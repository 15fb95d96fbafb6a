// Small text helpers for end-to-end tests: tool output split into lines or
// words, files read whole, shell quoting.
#ifndef KX_E2E_TEXT_H
#define KX_E2E_TEXT_H

#include <cstddef>
#include <string>
#include <vector>

namespace kxe2e {

// The whole file; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// The non-empty lines of text.
std::vector<std::string> Lines(const std::string& text);
// Every field between separators, empty ones included.
std::vector<std::string> Split(const std::string& text, char sep);
// The words of a line, split at white space.
std::vector<std::string> Words(const std::string& line);
// text without leading and trailing blanks, tabs and line ends.
std::string Trim(const std::string& text);
// How often what occurs in text, without overlaps.
size_t Count(const std::string& text, const std::string& what);
// text as one single-quoted word for sh.
std::string ShellQuote(const std::string& text);
// A string as a table index: ".<length>" then ".<octet>" for each byte.
std::string StringIndex(const std::string& text);

} // namespace kxe2e

#endif
