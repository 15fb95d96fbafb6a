/*
 * Converts object identifiers to and from dotted text, appends strings to them as table indexes,
 * and maps USM protocol numbers to identifiers and back. Parse and Set replace the content while
 * MakeIndex appends, so an index is built by successive calls on one object. Both directions of
 * the protocol mapping use the same constant arrays, so a known number survives the round trip.
 */
#include <wexel/snmp.h>

#include <cstdlib>
#include <cstring>

namespace snmp {

void ObjectId::Set(const uint32_t* ids, size_t count)
{
    // A null pointer gives an empty identifier whatever the count. ids must not point into this
    // object's own vector.
    m_ids.assign(ids, ids + (ids ? count : 0));
}

bool ObjectId::Parse(const std::string& dotted)
{
    m_ids.clear();
    size_t i = 0;
    if (i < dotted.size() && dotted[i] == '.')
        ++i;
    if (i >= dotted.size())
        return false;
    while (i < dotted.size()) {
        uint64_t v = 0;
        size_t start = i;
        while (i < dotted.size() && dotted[i] >= '0' && dotted[i] <= '9') {
            v = v * 10 + uint64_t(dotted[i] - '0');
            // Checked after each digit, so v cannot wrap: 4294967295 passes, 4294967296 fails. The
            // second test refuses a twelfth digit, which bounds runs of leading zeros.
            if (v > UINT32_MAX || i - start > 10) {
                m_ids.clear();
                return false;
            }
            ++i;
        }
        // No digits means an empty part, as in "1..3", or a foreign character; a 129th
        // sub-identifier is refused as well.
        if (i == start || m_ids.size() >= 128) {
            m_ids.clear();
            return false;
        }
        m_ids.push_back(uint32_t(v));
        if (i < dotted.size()) {
            // A dot must be followed by another part, so "1.3." fails.
            if (dotted[i] != '.' || i + 1 == dotted.size()) {
                m_ids.clear();
                return false;
            }
            ++i;
        }
    }
    return true;
}

std::string ObjectId::ToString() const
{
    std::string s;
    for (uint32_t id : m_ids) {
        s += '.';
        s += std::to_string(id);
    }
    return s;
}

void ObjectId::MakeIndex(const std::string& text)
{
    // unsigned char keeps octets above 127 at 128 to 255 instead of sign-extending them.
    for (unsigned char c : text)
        m_ids.push_back(c);
}

void ObjectId::MakeIndex(const std::string& text, size_t length)
{
    // The stored length is the clamped one, so it matches the octets that follow: "abc" with
    // length 5 gives 3, 97, 98, 99.
    size_t n = length < text.size() ? length : text.size();
    m_ids.push_back(uint32_t(n));
    for (size_t i = 0; i < n; ++i)
        m_ids.push_back(static_cast<unsigned char>(text[i]));
}

bool ObjectId::StartsWith(const uint32_t* prefix, size_t n) const
{
    return n <= m_ids.size() && (n == 0 || memcmp(m_ids.data(), prefix, n * sizeof(uint32_t)) == 0);
}

int ObjectId::Compare(const uint32_t* a, size_t na, const uint32_t* b, size_t nb)
{
    size_t n = na < nb ? na : nb;
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return na == nb ? 0 : na < nb ? -1 : 1;
}

namespace {
const uint32_t kAuthBase[] = {1, 3, 6, 1, 6, 3, 10, 1, 1};
const uint32_t kPrivBase[] = {1, 3, 6, 1, 6, 3, 10, 1, 2};
// AES-192 and AES-256 keep the identifiers their first users gave them.
const uint32_t kAes192[] = {1, 3, 6, 1, 4, 1, 14832, 1, 3};
const uint32_t kAes256[] = {1, 3, 6, 1, 4, 1, 14832, 1, 4};

bool Is(const uint32_t* ids, size_t n, const uint32_t* base, size_t nb)
{
    // The length is compared first, so memcmp never reads past ids.
    return n == nb && memcmp(ids, base, nb * sizeof(uint32_t)) == 0;
}
}  // namespace

ObjectId AuthProtocolOid(int number)
{
    if (number < USM_AUTH_NONE || number > USM_AUTH_SHA512)
        return {};
    ObjectId o(kAuthBase, 9);
    o += uint32_t(number);
    return o;
}

ObjectId PrivProtocolOid(int number)
{
    // A switch rather than a range, since 3 is unused and the two longer AES variants have
    // identifiers outside kPrivBase.
    switch (number) {
    case USM_PRIV_NONE:
    case USM_PRIV_DES:
    case USM_PRIV_AES: {
        ObjectId o(kPrivBase, 9);
        o += uint32_t(number);
        return o;
    }
    case USM_PRIV_AES192:
        return ObjectId(kAes192, 9);
    case USM_PRIV_AES256:
        return ObjectId(kAes256, 9);
    default:
        return {};
    }
}

int AuthProtocolNumber(const uint32_t* ids, size_t n)
{
    // n == 10 comes first, as it makes ids[9] readable.
    if (n == 10 && Is(ids, 9, kAuthBase, 9) && ids[9] >= USM_AUTH_NONE && ids[9] <= USM_AUTH_SHA512)
        return int(ids[9]);
    return 0;
}

int PrivProtocolNumber(const uint32_t* ids, size_t n)
{
    if (n == 10 && Is(ids, 9, kPrivBase, 9) &&
        (ids[9] == USM_PRIV_NONE || ids[9] == USM_PRIV_DES || ids[9] == USM_PRIV_AES))
        return int(ids[9]);
    if (Is(ids, n, kAes192, 9))
        return USM_PRIV_AES192;
    if (Is(ids, n, kAes256, 9))
        return USM_PRIV_AES256;
    return 0;
}

}  // namespace snmp
