/*
 * Turns the alarm table's texts into forms that can be compared quickly, and expands references in
 * descriptions. A sampled-variable text is first checked by PatternSyntaxOk, then compiled into a
 * prefix, a template and a mask, against which Matches tests identifiers. Compile relies on that
 * check having passed. ParseDotted reads the plain numbers for both the patterns and the binding
 * specifications. The parsers that fill an out argument write it only on success, so a refused
 * text leaves the caller's old value in place.
 */
#include "pattern.h"

#include <cctype>

namespace genAlarm {

namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

// The empty text and a lone dot both succeed with an empty list. A null out only checks the text.
bool ParseDotted(const std::string& text, Ids* out)
{
    Ids ids;
    size_t i = 0;
    const size_t n = text.size();
    if (i < n && text[i] == '.')
        ++i;
    while (i < n) {
        if (!IsDigit(text[i]))
            return false;
        uint64_t v = 0;
        while (i < n && IsDigit(text[i])) {
            v = v * 10 + uint64_t(text[i] - '0');
            // Testing after each digit keeps v below 2^32 before the next multiplication, so the
            // 64-bit value cannot wrap however long the number is.
            if (v > 0xFFFFFFFFull)
                return false;
            ++i;
        }
        ids.push_back(static_cast<uint32_t>(v));
        if (i < n) {
            if (text[i] != '.')
                return false;
            ++i;  // a trailing dot ends the text
        }
    }
    if (out)
        *out = std::move(ids);
    return true;
}

bool PatternSyntaxOk(const std::string& text)
{
    if (text.empty())
        return true;
    const size_t n = text.size();
    if (n < 2 || text[0] != '.' || text[1] == '?' || text[1] == '*' || text[n - 1] == '.')
        return false;
    // The final star is left out of the scan, so a star anywhere else fails the character test
    // below.
    const size_t end = text[n - 1] == '*' ? n - 1 : n;
    for (size_t i = 1; i < end; ++i) {
        const char c = text[i];
        if (!IsDigit(c) && c != '.' && c != '?')
            return false;
        // an empty component cannot name a sub-identifier
        if (c == '.' && text[i - 1] == '.')
            return false;
        // This test and the next make '?' stand for a whole component: ".1.3?" fails here and
        // ".1.?3" fails below.
        if (c == '?' && text[i - 1] != '.')
            return false;
        if (IsDigit(c) && text[i - 1] == '?')
            return false;
    }
    // A final star after a number (".1.3*") compiles like ".1.3.*". After a
    // '?' it would be dropped with it from the compiled template, which then
    // asks for a 0 where the text means any sub-identifier: refused.
    if (end < n && text[end - 1] == '?')
        return false;
    // every fixed number must fit a sub-identifier
    uint64_t v = 0;
    for (size_t i = 1; i < end; ++i) {
        if (IsDigit(text[i])) {
            v = v * 10 + uint64_t(text[i] - '0');
            if (v > 0xFFFFFFFFull)
                return false;
        } else {
            // A dot or '?' ends the number, so the limit applies to each component by itself.
            v = 0;
        }
    }
    return true;
}

bool CompiledPattern::Compile(const std::string& text)
{
    *this = CompiledPattern();
    if (text.empty())
        return true;
    const size_t n = text.size();
    trailingStar = text[n - 1] == '*';
    wildcard = text.find_first_of("?*") != std::string::npos;
    // Without a wildcard the prefix is the whole identifier; length, template and mask stay empty.
    if (!wildcard)
        return ParseDotted(text, &prefix);

    // Cuts the last two characters when there is a final star. ".1.3.*" leaves ".1.3" and ".1.3*"
    // leaves ".1."; both hold two dots, so both get length 2.
    const size_t scanEnd = trailingStar && n >= 2 ? n - 2 : n;
    int dots = 0;
    for (size_t i = 0; i < scanEnd; ++i)
        dots += text[i] == '.';
    // Each component has one dot before it, so the dots count the components.
    length = dots;
    tmpl.assign(size_t(length), 0);
    mask.assign(size_t(length), 0);

    size_t cut = text.find('?');
    if (cut == std::string::npos)
        cut = text.find('*');
    // The prefix is read from the full text up to the first wildcard, not from the shortened scan.
    // For ".1.3*" it is therefore {1, 3}.
    if (!ParseDotted(text.substr(0, cut), &prefix) || int(prefix.size()) > length)
        return false;
    size_t b = 0;
    for (; b < prefix.size(); ++b)
        tmpl[b] = prefix[b];

    size_t i = cut;
    // With a star as the only wildcard, cut already lies past scanEnd and the loop does not run.
    while (i < scanEnd) {
        const char c = text[i];
        if (c == '?') {
            if (b >= size_t(length))
                return false;
            // The template keeps its 0 here; the mask tells Matches to ignore it.
            mask[b++] = 1;
            ++i;
        } else if (c == '.' && i + 1 < scanEnd && IsDigit(text[i + 1])) {
            // Takes a whole run of fixed numbers up to the next '?'. In ".1.?.5.6.?" the run is
            // ".5.6.", whose trailing dot ParseDotted accepts, and it fills positions 2 and 3.
            size_t stop = text.find('?', i);
            if (stop == std::string::npos || stop > scanEnd)
                stop = scanEnd;
            Ids seg;
            if (!ParseDotted(text.substr(i, stop - i), &seg) || b + seg.size() > size_t(length))
                return false;
            for (uint32_t id : seg)
                tmpl[b++] = id;
            i = stop;
        } else {
            ++i;
        }
    }
    return true;
}

bool CompiledPattern::Matches(const uint32_t* x, int n) const
{
    // The count is tested first, so the loop never reads past the n elements of x.
    if (trailingStar ? n < length : n != length)
        return false;
    for (int i = 0; i < length; ++i)
        if (!mask[size_t(i)] && x[i] != tmpl[size_t(i)])
            return false;
    return true;
}

bool ParseVarBindSpec(const std::string& text, bool patternHasWildcard, VarBindSpec* out)
{
    VarBindSpec spec;
    if (text.empty())
        return false;
    if (text.size() == 1) {
        if (text != "!")
            return false;
        spec.value = true;
        *out = spec;
        return true;
    }
    if (text.front() != '.' || text.back() == '.')
        return false;
    const size_t star = text.find('*');
    // Without a star, star is npos and head is the whole text.
    const std::string head = text.substr(0, star);
    for (char c : head)
        if (!IsDigit(c) && c != '.')
            return false;
    if (!ParseDotted(head, &spec.oid))
        return false;
    if (star != std::string::npos) {
        // The suffix is what the wildcards matched, so a pattern without one has none to append.
        if (!patternHasWildcard)
            return false;
        spec.suffix = true;
        if (star + 2 < text.size() && text[star + 1] == '[' && IsDigit(text[star + 2])) {
            uint64_t k = 0;
            for (size_t i = star + 2; i < text.size() && IsDigit(text[i]); ++i) {
                k = k * 10 + uint64_t(text[i] - '0');
                // Keeps k within int, which the cast below needs.
                if (k > 0x7FFFFFFF)
                    return false;
            }
            spec.position = int(k);
        }
    }
    *out = spec;
    return true;
}

// Makes one pass from left to right and does not scan inserted values again, so a '$' inside a
// value stays as it is.
std::string ExpandReferences(const std::string& text, int entries, const std::function<std::string(int)>& valueText)
{
    std::string out;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c != '$') {
            out += c;
            ++i;
            continue;
        }
        // Tested before the digits, so "$$1" gives "$1" and not the first value.
        if (i + 1 < n && text[i + 1] == '$') {
            out += '$';
            i += 2;
            continue;
        }
        size_t j = i + 1;
        uint64_t num = 0;
        bool big = false;
        while (j < n && IsDigit(text[j])) {
            num = num * 10 + uint64_t(text[j] - '0');
            // Sets a flag instead of stopping, because all digits must be consumed to be copied
            // back whole. The flag stays set even if num wraps on a very long number.
            if (num > 1000000)
                big = true;
            ++j;
        }
        if (j > i + 1 && !big && num >= 1 && num <= uint64_t(entries)) {
            out += valueText(int(num));
        } else {
            // Copies the '$' and its digits unchanged; with no digits j is i + 1 and just the '$'
            // is copied.
            out.append(text, i, j - i);
        }
        i = j;
    }
    return out;
}

}  // namespace genAlarm
