// UTF-8 and wide-character texts, both ways.
#include "sarn/wstring.h"

#include <cstdint>

namespace sarn {

// Decodes sequence by sequence. A byte that starts no usable sequence is passed on as a character
// of its own value, and decoding resumes at the next byte, so bad input never stops the
// conversion.
std::wstring Utf8ToWide(const std::string& s)
{
    std::wstring out;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t extra = c >= 0xf0 && c < 0xf8 ? 3 : c >= 0xe0 && c < 0xf0 ? 2 : c >= 0xc2 && c < 0xe0 ? 1 : 0;
        // A sequence cut off by the end of the text fails this test, and its bytes go out singly.
        if (extra > 0 && i + extra < s.size()) {
            // Keeps the payload bits of the lead byte. E2 82 AC has two extra bytes, so the mask
            // is 0x0f: 2, then 0x82, then 0x20ac.
            uint32_t cp = c & (0x3fu >> extra);
            bool ok = true;
            for (size_t k = 1; ok && k <= extra; ++k) {
                unsigned char d = static_cast<unsigned char>(s[i + k]);
                if ((d & 0xc0) != 0x80)
                    ok = false;
                else
                    cp = (cp << 6) | (d & 0x3f);
            }
            if (ok && cp <= 0x10ffff) {
                out += static_cast<wchar_t>(cp);
                i += extra + 1;
                continue;
            }
        }
        out += static_cast<wchar_t>(c);
        ++i;
    }
    return out;
}

std::string WideToUtf8(const wchar_t* w)
{
    std::string out;
    if (!w)
        return out;
    for (const wchar_t* p = w; *p; ++p) {
        uint32_t c = static_cast<uint32_t>(*p);
        // Surrogates and values past the Unicode range have no valid UTF-8 form, so U+FFFD
        // replaces them.
        if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
            c = 0xfffd;
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xc0 | (c >> 6));
            out += char(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += char(0xe0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        } else {
            out += char(0xf0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3f));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        }
    }
    return out;
}

} // namespace sarn
