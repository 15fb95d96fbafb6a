// Splitting shared by the narrow and wide strings.
#ifndef SARN_SRC_TEXTSPLIT_H
#define SARN_SRC_TEXTSPLIT_H

#include <string>
#include <utility>

namespace sarn::textsplit {

// Hands add each piece of s between separators. A separator right after a
// backslash belongs to its piece (the backslash is dropped); an empty last
// piece is not handed on.
template <typename Ch, typename Add>
void splitEscaped(const std::basic_string<Ch>& s, Ch sep, Add add)
{
    std::basic_string<Ch> rest(s);
    std::basic_string<Ch> pending;
    for (;;) {
        size_t p = rest.find(sep);
        if (p == std::basic_string<Ch>::npos) {
            pending += rest;
            if (!pending.empty())
                add(std::move(pending));
            return;
        }
        if (p > 0 && rest[p - 1] == Ch('\\')) {
            pending.append(rest, 0, p - 1);
            pending.push_back(sep);
        } else {
            pending.append(rest, 0, p);
            add(std::move(pending));
            pending.clear();
        }
        rest.erase(0, p + 1);
    }
}

// Hands add each run of s that holds none of the characters of white.
template <typename Ch, typename Add>
void splitWhite(const std::basic_string<Ch>& s, const Ch* white, Add add)
{
    constexpr size_t npos = std::basic_string<Ch>::npos;
    size_t pos = 0;
    for (;;) {
        size_t b = s.find_first_not_of(white, pos);
        if (b == npos)
            return;
        size_t e = s.find_first_of(white, b);
        if (e == npos) {
            add(s.substr(b));
            return;
        }
        add(s.substr(b, e - b));
        pos = e;
    }
}

} // namespace sarn::textsplit

#endif
