/*
 * Validates and converts text that comes from requests, the console and init.cfg. The functions
 * share no state and work on their arguments alone. Results go out by return value or through a
 * pointer that is written only on success, so a caller keeps its old value when a check fails. The
 * index functions mirror each other: what the encoder builds, the decoder accepts.
 */
#include "checks.h"

#include <kx/kx.h>
#include <sarn/string.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace teagentmib {

const char kMaskedValue[] = KX_MASKED_SECRET;

bool ConfigFileNameValid(const unsigned char* name, size_t len)
{
    if (!name || len == 0 || len > 127 || name[0] == '.')
        return false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = name[i];
        if (c < 0x21 || c > 0x7E || c == '/' || c == '\\')
            return false;
        // Two dots in a row are refused at any position, while single dots inside the name or at
        // its end pass.
        if (c == '.' && i + 1 < len && name[i + 1] == '.')
            return false;
    }
    return true;
}

bool NarrowAuthority(std::string* into, const char* add)
{
    // "nobody" is final: once a row has reached it, no later requester can widen it again.
    if (!add || !*add || *into == "nobody")
        return false;
    std::vector<std::string> have, added;
    const size_t before = sarn::CString(*into).ParseTokens(have, ',');
    sarn::CString(add).ParseTokens(added, ',');
    for (const std::string& item : added)
        if (std::find(have.begin(), have.end(), item) == have.end())
            have.push_back(item);
    // Nothing new was added, so *into keeps its text and the caller learns that it has nothing to
    // record.
    if (have.size() == before)
        return false;
    // Eight names are still kept; a ninth different one replaces the whole list with "nobody".
    if (have.size() > 8) {
        *into = "nobody";
        return true;
    }
    std::string joined;
    for (const std::string& item : have)
        joined += (joined.empty() ? "" : ",") + item;
    *into = joined;
    return true;
}

std::string IniDisplayValue(const char* key, const char* value)
{
    std::string v = value ? value : "";
    if (!key)
        return v;
    // Address prefixes, no secret, though the name holds "Community".
    if (strcmp(key, "CommunitySources") == 0)
        return v;
    if (KXIniKeyIsSecret(key))
        return kMaskedValue;
    if (strcmp(key, "TrapDestination") == 0) {
        // "address:port community [version]": the community is the second word.
        size_t b = v.find_first_not_of(" \t");
        // For "host:162 name v1" b goes from 0 to 8, then to 9 where the second word starts, and e
        // is 13; the result is "host:162 ", the mask and " v1". A line without a second word is
        // returned as it is.
        b = b == std::string::npos ? v.size() : v.find_first_of(" \t", b);
        if (b == std::string::npos)
            return v;
        b = v.find_first_not_of(" \t", b);
        if (b == std::string::npos)
            return v;
        size_t e = v.find_first_of(" \t", b);
        return v.substr(0, b) + kMaskedValue + (e == std::string::npos ? "" : v.substr(e));
    }
    return v;
}

std::vector<uint32_t> IniNameToIndex(const char* name)
{
    std::vector<uint32_t> ids;
    size_t len = name ? strlen(name) : 0;
    // The length takes one sub-identifier itself, hence the len + 1.
    if (len == 0 || len + 1 > KX_MAX_OID_LEN)
        return ids;
    ids.reserve(len + 1);
    ids.push_back((uint32_t)len);
    // "ab" becomes 2, 97, 98. The unsigned cast keeps bytes above 127 from turning into huge
    // sub-identifiers.
    for (size_t i = 0; i < len; ++i)
        ids.push_back((unsigned char)name[i]);
    return ids;
}

bool IniIndexToName(const uint32_t* ids, int count, std::string* name)
{
    if (!ids || count < 2 || ids[0] != (uint32_t)(count - 1))
        return false;
    std::string n;
    for (int i = 1; i < count; ++i) {
        // A 0 would put a terminator inside the name, and a value above 255 would lose bits in the
        // cast to char.
        if (ids[i] == 0 || ids[i] > 255)
            return false;
        n += (char)ids[i];
    }
    if (name)
        *name = n;
    return true;
}

bool ParseUniqueId(const char* text, std::vector<unsigned char>* out)
{
    std::vector<unsigned char> bytes;
    const char* p = text ? text : "";
    for (;;) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (!*p)
            break;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t')
            ++p;
        size_t n = (size_t)(p - start);
        // Two digits at most keep v within a byte: "ff" gives 15 * 16 + 15 = 255.
        if (n > 2)
            return false;
        unsigned v = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!isxdigit((unsigned char)start[i]))
                return false;
            char c = (char)tolower((unsigned char)start[i]);
            v = v * 16 + (unsigned)(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        bytes.push_back((unsigned char)v);
    }
    // Null, empty and blank-only text all end here without a token.
    if (bytes.empty())
        return false;
    if (out)
        *out = std::move(bytes);
    return true;
}

std::string UniqueIdText(const unsigned char* bytes, size_t len)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < len; ++i) {
        snprintf(buf, sizeof buf, i ? " %02x" : "%02x", bytes[i]);
        s += buf;
    }
    return s;
}

bool NarrowArgument(const wchar_t* arg, size_t max, std::string* out)
{
    std::string s;
    for (const wchar_t* p = arg ? arg : L""; *p; ++p) {
        uint32_t c = (uint32_t)*p;
        if (c > 0x10FFFF)
            c = '?';
        if (c < 0x80) {
            s += (char)c;
        } else if (c < 0x800) {
            s += (char)(0xC0 | (c >> 6));
            s += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += (char)(0xE0 | (c >> 12));
            s += (char)(0x80 | ((c >> 6) & 0x3F));
            s += (char)(0x80 | (c & 0x3F));
        } else {
            s += (char)(0xF0 | (c >> 18));
            s += (char)(0x80 | ((c >> 12) & 0x3F));
            s += (char)(0x80 | ((c >> 6) & 0x3F));
            s += (char)(0x80 | (c & 0x3F));
        }
        // The limit counts encoded bytes, not characters, so a two-byte character uses up two of
        // max.
        if (s.size() > max)
            return false;
    }
    *out = std::move(s);
    return true;
}

} // namespace teagentmib
