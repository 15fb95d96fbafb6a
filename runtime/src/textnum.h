// Text-to-number conversion shared by the narrow and wide strings.
#ifndef SARN_SRC_TEXTNUM_H
#define SARN_SRC_TEXTNUM_H

#include <string>
#include <type_traits>

namespace sarn::textnum {

template <typename Ch>
int digitValue(Ch c, int base)
{
    if (c >= Ch('0') && c <= Ch('9'))
        return static_cast<int>(c - Ch('0'));
    if (base == 16) {
        if (c >= Ch('a') && c <= Ch('f'))
            return static_cast<int>(c - Ch('a')) + 10;
        if (c >= Ch('A') && c <= Ch('F'))
            return static_cast<int>(c - Ch('A')) + 10;
    }
    return -1;
}

// Accumulates the digits of s from position i into a value no larger than
// limit. Each step is checked before it is taken, so an overflow can never
// slip through as a wrapped value; store sees every intermediate value.
template <typename U, typename Str, typename Store>
bool accumulate(const Str& s, size_t i, int base, U limit, Store store)
{
    U acc = 0;
    for (; i < s.size(); ++i) {
        int d = digitValue(s[i], base);
        if (d < 0)
            return false;
        if (acc > (limit - static_cast<U>(d)) / static_cast<U>(base))
            return false;
        acc = acc * static_cast<U>(base) + static_cast<U>(d);
        store(acc);
    }
    return true;
}

// Optional leading '-', then digits; the magnitude is limited to max, so
// the most negative value of the width is refused as well.
template <typename S, typename Str>
bool toSigned(const Str& s, S& v, int base, S max)
{
    using U = std::make_unsigned_t<S>;
    using Ch = typename Str::value_type;
    v = 0;
    bool neg = !s.empty() && s[0] == Ch('-');
    bool ok = accumulate<U>(s, neg ? 1 : 0, base, static_cast<U>(max),
                            [&v](U a) { v = static_cast<S>(a); });
    if (ok && neg)
        v = -v;
    return ok;
}

template <typename U, typename Str>
bool toUnsigned(const Str& s, U& v, int base, U max)
{
    v = 0;
    return accumulate<U>(s, 0, base, max, [&v](U a) { v = a; });
}

} // namespace sarn::textnum

#endif
