/*
 * Turns filter text into a binding number, a start position, a count and a direction, then applies
 * these to an identifier. ParseFilter reads two numbers and a last word through ReadInt, which
 * advances a shared position. ExtractIds uses only the parsed fields, and direction 0 makes it
 * return nothing.
 */
#include "filter.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace dcfilter {

namespace {

// A decimal int at text[*pos] (blanks and a sign allowed before it, as
// scanf's %d reads it); false when there is none or it overflows.
bool ReadInt(const std::string& text, size_t* pos, long* out)
{
    const char* begin = text.c_str() + *pos;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(begin, &end, 10);
    // On failure *pos and *out stay untouched; the INT_MIN and INT_MAX tests matter where long is
    // wider than int.
    if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *out = v;
    *pos += size_t(end - begin);
    return true;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

bool ParseFilter(const std::string& text, VarbindFilter* out)
{
    VarbindFilter f;
    // The struct defaults to direction 2, so a text that fails early must start from 0 to count as
    // invalid.
    f.direction = 0;
    size_t pos = 0;
    long varbind = 0, start = 0;
    bool ok = ReadInt(text, &pos, &varbind) && pos < text.size() && text[pos++] == ',' &&
              ReadInt(text, &pos, &start) && pos < text.size() && text[pos++] == ',';
    if (ok) {
        while (pos < text.size() && IsBlank(text[pos]))
            ++pos;
        size_t end = pos;
        while (end < text.size() && !IsBlank(text[end]))
            ++end;
        const std::string word = text.substr(pos, end - pos);
        f.varbind = int(varbind);
        f.start = int(start);
        if (word == "-") {
            f.count = 0;
            f.direction = 1;
        } else if (word == "+") {
            f.count = 0;
            f.direction = 2;
        } else if (!word.empty() && word.size() <= 64) {
            size_t wpos = 0;
            long n = 0;
            // The whole word must be the number: "2x" stops at wpos 1 of 2, so direction stays 0.
            if (ReadInt(word, &wpos, &n) && wpos == word.size() && n != 0) {
                f.count = int(n);
                f.direction = n < 0 ? 1 : 2;
            }
        }
    }
    if (out)
        *out = f;
    return f.Valid();
}

std::vector<uint32_t> ExtractIds(const VarbindFilter& f, const uint32_t* ids, int n)
{
    std::vector<uint32_t> out;
    if (f.direction == 0 || f.start > n || !ids)
        return out;
    if (f.count < 0)
        return std::vector<uint32_t>(ids, ids + n);
    if (f.count == 0 && f.direction == 1)
        return std::vector<uint32_t>(ids, ids + f.start);
    // '+' and positive counts start at a position counted from 1
    if (f.start < 1)
        return out;
    int last = n;
    // Comparing with what remains avoids overflow in start + count. With n 14, "1,13,5" has 2
    // left, so last stays 14.
    if (f.count > 0 && f.count < n - (f.start - 1))
        last = f.start - 1 + f.count;
    return std::vector<uint32_t>(ids + (f.start - 1), ids + last);
}

}  // namespace dcfilter
