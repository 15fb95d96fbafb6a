// The console's quoting as kx.h describes it, for test programs linked
// against a core that does not have its console yet. Once libcorvel defines
// KXConsoleQuote, every call goes to the core's own.
#include <kx/kx.h>

#include <dlfcn.h>

#include <cstring>
#include <string>

extern "C" int KXConsoleQuote(const char* bytes, int n, char* out, int size)
{
    using quote_fn = int (*)(const char*, int, char*, int);
    static const quote_fn core = reinterpret_cast<quote_fn>(dlsym(RTLD_NEXT, "KXConsoleQuote"));
    if (core)
        return core(bytes, n, out, size);

    static const char digits[] = "0123456789abcdef";
    std::string q = "\"";
    for (int i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
        case '"': q += "\\\""; break;
        case '\\': q += "\\\\"; break;
        case '\n': q += "\\n"; break;
        case '\r': q += "\\r"; break;
        case '\t': q += "\\t"; break;
        default:
            if (c < 0x20 || c > 0x7e) {
                q += "\\x";
                q += digits[c >> 4];
                q += digits[c & 0xf];
            } else {
                q += static_cast<char>(c);
            }
        }
    }
    q += '"';
    if (out && size > 0) {
        const size_t k = q.size() < static_cast<size_t>(size) ? q.size() : static_cast<size_t>(size) - 1;
        std::memcpy(out, q.data(), k);
        out[k] = '\0';
    }
    return static_cast<int>(q.size());
}
