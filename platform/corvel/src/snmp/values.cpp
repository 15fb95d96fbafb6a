// Values of the core interface: object identifiers, octet strings, ASN.1
// values, bindings and binding lists. Every buffer comes from KXMalloc so
// that whichever side frees it uses the same allocator. None of these
// functions keep state, so they are safe from any thread as long as two
// threads do not write the same record.

#include "kx/kx.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Longest dotted text of one sub-identifier: "." and ten digits.
constexpr size_t kSubIdText = 11;

// Guards the identifier functions that copy, append, match or print: a length beyond the array
// would make them read or write past ids. An empty identifier, len 0, is valid.
bool ValidOid(const KX_OBJID_T* oid)
{
    return oid != nullptr && oid->len <= KX_MAX_OID_LEN;
}

// Writes ".n" for each sub-identifier into buf (size bytes, NUL included),
// stopping before a sub-identifier that would not fit whole, so a cut text
// never shows a wrong number. Returns the length written.
int SprintIds(char* buf, size_t size, const uint32_t* ids, int n)
{
    if (buf == nullptr || size == 0) {
        return 0;
    }
    size_t pos = 0;
    buf[0] = '\0';
    if (ids == nullptr) {
        return 0;
    }
    for (int i = 0; i < n; ++i) {
        char part[kSubIdText + 1];
        int len = snprintf(part, sizeof part, ".%u", ids[i]);
        // The extra 1 keeps room for the NUL. With size 6 and parts 1, 3, 12, the text ".1.3"
        // takes 4; ".12" would need 4 + 3 + 1 = 8, so the loop stops there.
        if (pos + static_cast<size_t>(len) + 1 > size) {
            break;
        }
        // Copies the part's NUL too, so buf is terminated after each round and the next part
        // overwrites that NUL.
        memcpy(buf + pos, part, static_cast<size_t>(len) + 1);
        pos += static_cast<size_t>(len);
    }
    return static_cast<int>(pos);
}

// Groups types by which union member holds their value. Octets is the one kind that owns a heap
// buffer, so freeing, copying and changing type all depend on this grouping.
enum class Kind { None, Number, Counter64, Octets, Objid };

// NULL, the exception types such as KX_ASN_ENDOFMIBVIEW and unknown codes give None, meaning there
// is no value to keep or release.
Kind KindOf(int type)
{
    switch (type) {
    case KX_ASN_INTEGER:
    case KX_ASN_IPADDRESS:
    case KX_ASN_COUNTER32:
    case KX_ASN_GAUGE32:
    case KX_ASN_TIMETICKS:
        return Kind::Number;
    case KX_ASN_COUNTER64:
        return Kind::Counter64;
    case KX_ASN_OCTETSTRING:
    case KX_ASN_BITSTRING:
    case KX_ASN_OPAQUE:
        return Kind::Octets;
    case KX_ASN_OBJID:
        return Kind::Objid;
    default:
        return Kind::None;
    }
}

// Fresh value of the given type: the union cleared, no buffer.
void ResetValue(KX_ASNVALUE_T* v, int type)
{
    // Overwrites an octet buffer pointer without freeing it, so a caller whose value may own a
    // buffer must release that first.
    memset(&v->v, 0, sizeof v->v);
    v->type = static_cast<uint8_t>(type);
}

// Appends text to buf at *pos, cut to fit size (NUL included).
void Put(char* buf, int size, int* pos, const char* text)
{
    // Only the NUL is left to fit, so the text is dropped; this also keeps the subtraction below
    // from going negative.
    if (*pos >= size - 1) {
        return;
    }
    // One byte stays reserved for the NUL: with size 8 and *pos 5, two more characters fit.
    size_t room = static_cast<size_t>(size - 1 - *pos);
    size_t len = strlen(text);
    if (len > room) {
        len = room;
    }
    memcpy(buf + *pos, text, len);
    *pos += static_cast<int>(len);
    buf[*pos] = '\0';
}

// Octet strings that read as text are shown as text, others as hex pairs.
bool PrintableText(const KX_OCTETSTRING_T* os)
{
    // A length without data cannot be read, so it counts as not printable and goes to the hex
    // path, which checks for the same case.
    if (os->len > 0 && os->data == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < os->len; ++i) {
        unsigned char c = os->data[i];
        // Bytes from 0x80 up pass, so UTF-8 text is shown as text. An embedded NUL fails, which
        // lets the caller print the buffer as a C string.
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// The textual flag matters for KX_ASN_OCTETSTRING alone. Types without a name here, such as the
// exceptions, return null and the caller prints no prefix.
const char* TypeName(int type, bool textual)
{
    switch (type) {
    case KX_ASN_INTEGER: return "INTEGER";
    case KX_ASN_BITSTRING: return "BITS";
    case KX_ASN_OCTETSTRING: return textual ? "STRING" : "Hex-STRING";
    case KX_ASN_NULL: return "NULL";
    case KX_ASN_OBJID: return "OID";
    case KX_ASN_IPADDRESS: return "IpAddress";
    case KX_ASN_COUNTER32: return "Counter32";
    case KX_ASN_GAUGE32: return "Gauge32";
    case KX_ASN_TIMETICKS: return "Timeticks";
    case KX_ASN_OPAQUE: return "Opaque";
    case KX_ASN_COUNTER64: return "Counter64";
    default: return nullptr;
    }
}

}  // namespace

extern "C" {

/* ---- memory ---------------------------------------------------------------- */

void* KXMalloc(size_t size)
{
    // Never null for a zero size, so a successful call is always freeable.
    return malloc(size == 0 ? 1 : size);
}

// Null is accepted, as by free; the octet string functions rely on that when a string has no
// buffer yet.
void KXFree(void* p)
{
    free(p);
}

/* ---- object identifiers ------------------------------------------------------- */

void KXObjidInit(KX_OBJID_T* oid)
{
    if (oid != nullptr) {
        oid->len = 0;
    }
}

int KXObjidSet(KX_OBJID_T* oid, const uint32_t* ids, int n)
{
    if (oid == nullptr || n < 0 || n > KX_MAX_OID_LEN || (n > 0 && ids == nullptr)) {
        return 0;
    }
    // memmove, because ids may point into the identifier being set, for example to drop its
    // leading parts.
    memmove(oid->ids, ids, static_cast<size_t>(n) * sizeof(uint32_t));
    oid->len = static_cast<uint32_t>(n);
    return 1;
}

// Parses "1.3.6" or ".1.3.6" into sub-identifiers. Returns 0 for null, "", ".", an empty part, a
// non-digit, a part over 32 bits or too many parts.
int KXObjidSetStr(KX_OBJID_T* oid, const char* dotted)
{
    if (oid == nullptr || dotted == nullptr) {
        return 0;
    }
    const char* p = dotted;
    if (*p == '.') {
        ++p;
    }
    if (*p == '\0') {
        return 0;
    }
    // Parsed into a local array first, so a text that fails halfway leaves oid as it was.
    uint32_t ids[KX_MAX_OID_LEN];
    uint32_t n = 0;
    for (;;) {
        if (*p < '0' || *p > '9') {
            return 0;  // empty part ("1..2", trailing dot) or not a digit
        }
        uint64_t value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<uint64_t>(*p - '0');
            // Tested after every digit, so value is at most UINT32_MAX before the next
            // multiplication and the 64-bit arithmetic cannot wrap. 4294967295 is accepted,
            // 4294967296 is refused.
            if (value > UINT32_MAX) {
                return 0;
            }
            ++p;
        }
        // Checked before storing, so an identifier of exactly KX_MAX_OID_LEN parts is accepted and
        // one more part is refused.
        if (n == KX_MAX_OID_LEN) {
            return 0;
        }
        ids[n++] = static_cast<uint32_t>(value);
        if (*p == '\0') {
            break;
        }
        if (*p != '.') {
            return 0;
        }
        ++p;
    }
    memcpy(oid->ids, ids, n * sizeof(uint32_t));
    oid->len = n;
    return 1;
}

int KXObjidCopy(KX_OBJID_T* dst, const KX_OBJID_T* src)
{
    if (dst == nullptr || !ValidOid(src)) {
        return 0;
    }
    // Copying onto itself is a success with nothing to do; memcpy must not be given overlapping
    // buffers. Only the parts in use are copied, so dst->ids beyond len keeps old contents.
    if (dst != src) {
        memcpy(dst->ids, src->ids, src->len * sizeof(uint32_t));
        dst->len = src->len;
    }
    return 1;
}

int KXObjidAppend(KX_OBJID_T* oid, const uint32_t* ids, int n)
{
    // ValidOid comes first so that the subtraction cannot wrap below zero. With a maximum of 128
    // and 126 parts present, two more fit and three are refused, leaving oid unchanged.
    if (!ValidOid(oid) || n < 0 || (n > 0 && ids == nullptr) ||
        static_cast<uint32_t>(n) > KX_MAX_OID_LEN - oid->len) {
        return 0;
    }
    // memmove, because ids may be part of the same identifier and overlap the tail being written.
    memmove(oid->ids + oid->len, ids, static_cast<size_t>(n) * sizeof(uint32_t));
    oid->len += static_cast<uint32_t>(n);
    return 1;
}

int KXObjidCompare(const KX_OBJID_T* a, const KX_OBJID_T* b)
{
    // An oversized length is clamped instead of refused, since the result has no value for an
    // error; the loop then stays inside the arrays.
    uint32_t la = a->len > KX_MAX_OID_LEN ? KX_MAX_OID_LEN : a->len;
    uint32_t lb = b->len > KX_MAX_OID_LEN ? KX_MAX_OID_LEN : b->len;
    uint32_t n = la < lb ? la : lb;
    for (uint32_t i = 0; i < n; ++i) {
        if (a->ids[i] != b->ids[i]) {
            return a->ids[i] < b->ids[i] ? -1 : 1;
        }
    }
    return la == lb ? 0 : (la < lb ? -1 : 1);
}

// Compares the first n parts only; 0 means both have at least n parts and these agree. For 1.3 and
// 1.3.6, n = 2 gives 0 but n = 3 gives -1. A negative n counts as 0 and so matches.
int KXObjidCompareN(const KX_OBJID_T* a, const KX_OBJID_T* b, int n)
{
    if (n < 0) {
        n = 0;
    }
    uint32_t want = static_cast<uint32_t>(n);
    uint32_t la = a->len > KX_MAX_OID_LEN ? KX_MAX_OID_LEN : a->len;
    uint32_t lb = b->len > KX_MAX_OID_LEN ? KX_MAX_OID_LEN : b->len;
    uint32_t m = want;
    if (la < m) m = la;
    if (lb < m) m = lb;
    for (uint32_t i = 0; i < m; ++i) {
        if (a->ids[i] != b->ids[i]) {
            return a->ids[i] < b->ids[i] ? -1 : 1;
        }
    }
    // Equal as far as both go: an identifier shorter than n never matches.
    if (la < want) {
        return -1;
    }
    if (lb < want) {
        return 1;
    }
    return 0;
}

// An identifier is a prefix of itself, and an empty prefix matches every valid identifier. Invalid
// arguments answer 0, the same as no match.
int KXObjidIsPrefix(const KX_OBJID_T* prefix, const KX_OBJID_T* oid)
{
    if (!ValidOid(prefix) || !ValidOid(oid) || prefix->len > oid->len) {
        return 0;
    }
    // memcmp serves for equality only; its sign would depend on byte order, which is why the
    // ordering functions compare number by number.
    return memcmp(prefix->ids, oid->ids, prefix->len * sizeof(uint32_t)) == 0 ? 1 : 0;
}

int KXObjidSprint(char* buf, size_t size, const KX_OBJID_T* oid)
{
    if (!ValidOid(oid)) {
        // The buffer is emptied even for an invalid identifier, so the caller can print it without
        // looking at the result.
        if (buf != nullptr && size > 0) {
            buf[0] = '\0';
        }
        return 0;
    }
    return SprintIds(buf, size, oid->ids, static_cast<int>(oid->len));
}

int KXObjidSprintf(char* buf, const KX_OBJID_T* oid)
{
    // 1408 bytes hold every identifier but one of 128 ten-digit parts, which
    // loses its last part rather than overrun the caller's buffer.
    return KXObjidSprint(buf, kSubIdText * KX_MAX_OID_LEN, oid);
}

// buf must hold 11 * n + 1 bytes, the worst case, so nothing is cut: two parts need 23. A negative
// n writes just the NUL.
int KXObjidSprintfN(char* buf, const uint32_t* ids, int n)
{
    if (n < 0) {
        n = 0;
    }
    return SprintIds(buf, kSubIdText * static_cast<size_t>(n) + 1, ids, n);
}

// Narrows sub-identifiers to bytes and stops at the first one over 255 or when out is full.
// Returns the number converted, so a result below n tells the caller that not all went in: 1, 300,
// 5 gives 1.
int KXObjidToUChar(const uint32_t* ids, int n, unsigned char* out, int max)
{
    if (ids == nullptr || out == nullptr) {
        return 0;
    }
    int i = 0;
    for (; i < n && i < max; ++i) {
        if (ids[i] > 255) {
            break;
        }
        out[i] = static_cast<unsigned char>(ids[i]);
    }
    return i;
}

/* ---- octet strings ------------------------------------------------------------ */

void KXOctetStringInit(KX_OCTETSTRING_T* os)
{
    if (os != nullptr) {
        os->data = nullptr;
        os->len = 0;
    }
}

// Replaces the contents with a copy of n bytes. os must have been initialised, because its old
// buffer is freed; on failure it keeps the old contents.
int KXOctetStringSetN(KX_OCTETSTRING_T* os, const void* bytes, int n)
{
    if (os == nullptr || n < 0 || (n > 0 && bytes == nullptr)) {
        return 0;
    }
    // The new buffer is filled before the old one goes: bytes may point into it.
    auto* data = static_cast<unsigned char*>(KXMalloc(static_cast<size_t>(n) + 1));
    if (data == nullptr) {
        return 0;
    }
    if (n > 0) {
        memcpy(data, bytes, static_cast<size_t>(n));
    }
    // The terminator lies outside len. KXOctetStringToCStr depends on it to hand out the buffer as
    // a C string.
    data[n] = '\0';
    KXFree(os->data);
    os->data = data;
    os->len = static_cast<uint32_t>(n);
    return 1;
}

int KXOctetStringSet(KX_OCTETSTRING_T* os, const char* text)
{
    if (text == nullptr) {
        // Null text sets an empty string, which still gets a buffer of one byte holding the NUL.
        text = "";
    }
    size_t len = strlen(text);
    if (len > INT_MAX) {
        return 0;
    }
    return KXOctetStringSetN(os, text, static_cast<int>(len));
}

int KXOctetStringCopy(KX_OCTETSTRING_T* dst, const KX_OCTETSTRING_T* src)
{
    // The length goes on as an int, so one above INT_MAX is refused before the cast could turn it
    // negative.
    if (dst == nullptr || src == nullptr || src->len > INT_MAX) {
        return 0;
    }
    if (dst == src) {
        return 1;
    }
    return KXOctetStringSetN(dst, src->data, static_cast<int>(src->len));
}

// Releases the contents, not the record itself. Clearing the fields makes a second call harmless
// and leaves the string ready for reuse.
void KXOctetStringFree(KX_OCTETSTRING_T* os)
{
    if (os != nullptr) {
        KXFree(os->data);
        os->data = nullptr;
        os->len = 0;
    }
}

// Compares bytes as unsigned over the common length, then by length: "ab" < "abc" < "b". Neither
// pointer may be null.
int KXOctetStringCompare(const KX_OCTETSTRING_T* a, const KX_OCTETSTRING_T* b)
{
    uint32_t n = a->len < b->len ? a->len : b->len;
    // An empty string may have null data, which must not reach memcmp.
    if (n > 0) {
        int c = memcmp(a->data, b->data, n);
        if (c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    return a->len == b->len ? 0 : (a->len < b->len ? -1 : 1);
}

int KXOctetStringSprintHexN(char* buf, int size, const KX_OCTETSTRING_T* os)
{
    if (buf == nullptr || size <= 0) {
        return 0;
    }
    buf[0] = '\0';
    if (os == nullptr || (os->len > 0 && os->data == nullptr)) {
        return 0;
    }
    static const char kHex[] = "0123456789ABCDEF";
    int pos = 0;
    for (uint32_t i = 0; i < os->len; ++i) {
        // The first byte takes two characters, later ones three with the space. Bytes 01 AB FF
        // need 9 including the NUL; with size 8 the result is "01 AB" and 5 is returned.
        int need = i == 0 ? 2 : 3;
        if (pos + need + 1 > size) {
            break;  // only whole pairs
        }
        if (i > 0) {
            buf[pos++] = ' ';
        }
        buf[pos++] = kHex[os->data[i] >> 4];
        buf[pos++] = kHex[os->data[i] & 0x0f];
    }
    buf[pos] = '\0';
    return pos;
}

// The pointer leads into the string's own buffer and is good only until that string is set or
// freed. The caller must not free it.
const char* KXOctetStringToCStr(const KX_OCTETSTRING_T* os)
{
    if (os == nullptr || os->data == nullptr) {
        return "";
    }
    return reinterpret_cast<const char*>(os->data);
}

int KXDisplayStringCheck(const KX_OCTETSTRING_T* os)
{
    // NVT ASCII: printable characters, CR only as CR LF or CR NUL, nothing
    // else below 0x20, no DEL and nothing above 0x7f. The length limit of a
    // column is the record's to check.
    if (os == nullptr) {
        return 0;
    }
    if (os->len > 0 && os->data == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; i < os->len; ++i) {
        unsigned char c = os->data[i];
        if (c == '\r') {
            if (i + 1 >= os->len || (os->data[i + 1] != '\n' && os->data[i + 1] != '\0')) {
                return 0;
            }
            // Skips the second half of the pair; a NUL or LF met by itself would fail the range
            // test below.
            ++i;
            continue;
        }
        if (c < 0x20 || c > 0x7e) {
            return 0;
        }
    }
    return 1;
}

/* ---- values and bindings ----------------------------------------------------- */

void KXAsnValueInit(KX_ASNVALUE_T* v)
{
    if (v != nullptr) {
        ResetValue(v, KX_ASN_NULL);
    }
}

// The type decides whether there is a buffer to free, so v must have been initialised. It ends as
// KX_ASN_NULL, so freeing it twice does no harm.
void KXAsnValueFree(KX_ASNVALUE_T* v)
{
    if (v == nullptr) {
        return;
    }
    if (KindOf(v->type) == Kind::Octets) {
        KXFree(v->v.os.data);
    }
    ResetValue(v, KX_ASN_NULL);
}

int KXAsnValueCopy(KX_ASNVALUE_T* dst, const KX_ASNVALUE_T* src)
{
    if (dst == nullptr || src == nullptr) {
        return 0;
    }
    if (dst == src) {
        return 1;
    }
    switch (KindOf(src->type)) {
    case Kind::Octets: {
        // The new buffer is made before dst is released, so running out of memory leaves dst with
        // its old value.
        KX_OCTETSTRING_T copy;
        KXOctetStringInit(&copy);
        if (!KXOctetStringCopy(&copy, &src->v.os)) {
            return 0;
        }
        KXAsnValueFree(dst);
        dst->type = src->type;
        dst->v.os = copy;
        return 1;
    }
    case Kind::Objid:
        // Checked before dst is freed, so a refused source does not cost the caller the old value.
        if (!ValidOid(&src->v.oid)) {
            return 0;
        }
        KXAsnValueFree(dst);
        dst->type = src->type;
        KXObjidCopy(&dst->v.oid, &src->v.oid);
        return 1;
    default:
        KXAsnValueFree(dst);
        dst->type = src->type;
        dst->v.c64 = src->v.c64;  // covers every 32-bit member as well
        return 1;
    }
}

// Bit 0 of flags puts the type name in front, as in "Gauge32: 5". Returns the length actually
// written, not the length needed, so the result alone does not show that text was cut.
int KXAsnValueSprintX(const KX_ASNVALUE_T* v, char* buf, int size, int flags)
{
    if (buf == nullptr || size <= 0) {
        return 0;
    }
    buf[0] = '\0';
    if (v == nullptr) {
        return 0;
    }
    int pos = 0;
    char tmp[64];
    bool textual = KindOf(v->type) == Kind::Octets && v->type == KX_ASN_OCTETSTRING &&
                   PrintableText(&v->v.os);
    const char* name = TypeName(v->type, textual);
    // NULL gets no prefix, as it would read "NULL: NULL".
    if ((flags & 1) && name != nullptr && v->type != KX_ASN_NULL) {
        Put(buf, size, &pos, name);
        Put(buf, size, &pos, ": ");
    }
    switch (v->type) {
    case KX_ASN_INTEGER:
        snprintf(tmp, sizeof tmp, "%d", v->v.i);
        Put(buf, size, &pos, tmp);
        break;
    case KX_ASN_COUNTER32:
    case KX_ASN_GAUGE32:
    case KX_ASN_TIMETICKS:
        snprintf(tmp, sizeof tmp, "%u", v->v.u);
        Put(buf, size, &pos, tmp);
        break;
    case KX_ASN_IPADDRESS: {
        // Bytes are printed in memory order, which matches KXVarBindSetOctets storing the four
        // octets unswapped; the output is the same on either byte order.
        const auto* b = reinterpret_cast<const unsigned char*>(&v->v.ip);
        snprintf(tmp, sizeof tmp, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        Put(buf, size, &pos, tmp);
        break;
    }
    case KX_ASN_COUNTER64: {
        // The cast must come before the shift, since the half is 32 bits wide. High 1 and low 0
        // print as 4294967296.
        unsigned long long c = (static_cast<unsigned long long>(v->v.c64.high) << 32) | v->v.c64.low;
        snprintf(tmp, sizeof tmp, "%llu", c);
        Put(buf, size, &pos, tmp);
        break;
    }
    case KX_ASN_OCTETSTRING:
    case KX_ASN_BITSTRING:
    case KX_ASN_OPAQUE:
        if (textual) {
            // Text stops at an embedded NUL; PrintableText refused those.
            Put(buf, size, &pos, KXOctetStringToCStr(&v->v.os));
        } else {
            // Put never moves pos beyond size - 1, so at least one byte remains for the NUL here
            // and in the identifier case.
            pos += KXOctetStringSprintHexN(buf + pos, size - pos, &v->v.os);
        }
        break;
    case KX_ASN_OBJID:
        pos += KXObjidSprint(buf + pos, static_cast<size_t>(size - pos), &v->v.oid);
        break;
    case KX_ASN_NULL:
        Put(buf, size, &pos, "NULL");
        break;
    case KX_ASN_NOSUCHOBJECT:
        Put(buf, size, &pos, "No Such Object available on this agent at this OID");
        break;
    case KX_ASN_NOSUCHINSTANCE:
        Put(buf, size, &pos, "No Such Instance currently exists at this OID");
        break;
    case KX_ASN_ENDOFMIBVIEW:
        Put(buf, size, &pos, "No more variables left in this MIB View");
        break;
    default:
        snprintf(tmp, sizeof tmp, "unknown type 0x%02x", v->type);
        Put(buf, size, &pos, tmp);
        break;
    }
    return pos;
}

int KXAsnValueSprint(const KX_ASNVALUE_T* v, char* buf, int size)
{
    return KXAsnValueSprintX(v, buf, size, 0);
}

// For raw memory: it sets the fields without freeing anything. A binding already in use goes
// through KXVarBindFree first, or its octet buffer leaks.
void KXVarBindInit(KX_VARBIND_T* vb)
{
    if (vb != nullptr) {
        KXObjidInit(&vb->oid);
        KXAsnValueInit(&vb->value);
    }
}

// Frees what the binding holds, not the binding itself, and leaves it as KXVarBindInit would, so
// it can be filled again.
void KXVarBindFree(KX_VARBIND_T* vb)
{
    if (vb != nullptr) {
        KXAsnValueFree(&vb->value);
        KXObjidInit(&vb->oid);
    }
}

int KXVarBindCopy(KX_VARBIND_T* dst, const KX_VARBIND_T* src)
{
    if (dst == nullptr || src == nullptr || !ValidOid(&src->oid)) {
        return 0;
    }
    if (dst == src) {
        return 1;
    }
    // The value goes first because it can still fail; the identifier was checked above and cannot.
    // A failed copy therefore leaves dst whole.
    if (!KXAsnValueCopy(&dst->value, &src->value)) {
        return 0;
    }
    KXObjidCopy(&dst->oid, &src->oid);
    return 1;
}

// Changes the type and keeps the value where both types store it alike: Counter32 to Gauge32 keeps
// the number, OCTET STRING to Opaque keeps the buffer. Otherwise the old value is released and the
// new one starts as zero or empty.
void KXVarBindSetType(KX_VARBIND_T* vb, int type)
{
    if (vb == nullptr) {
        return;
    }
    Kind from = KindOf(vb->value.type);
    Kind to = KindOf(type);
    // None is excluded so that a change between NULL and an exception type also goes through the
    // reset.
    if (from == to && to != Kind::None) {
        vb->value.type = static_cast<uint8_t>(type);  // same kind: the value stays
        return;
    }
    if (from == Kind::Octets) {
        KXFree(vb->value.v.os.data);
    }
    ResetValue(&vb->value, type);
}

void KXVarBindSetInt(KX_VARBIND_T* vb, int type, int32_t value)
{
    if (vb == nullptr) {
        return;
    }
    KXVarBindSetType(vb, type);
    // A type of another kind gets only the type change; writing the number there could overwrite a
    // pointer or a length.
    if (KindOf(type) == Kind::Number) {
        vb->value.v.i = value;
    }
}

void KXVarBindSetUInt(KX_VARBIND_T* vb, int type, uint32_t value)
{
    if (vb == nullptr) {
        return;
    }
    KXVarBindSetType(vb, type);
    if (KindOf(type) == Kind::Number) {
        vb->value.v.u = value;
    } else if (KindOf(type) == Kind::Counter64) {
        // A 32-bit number fits the low half; the high half is cleared because SetType keeps an
        // earlier Counter64 value.
        vb->value.v.c64.high = 0;
        vb->value.v.c64.low = value;
    }
}

void KXVarBindSetCounter64(KX_VARBIND_T* vb, uint64_t value)
{
    if (vb == nullptr) {
        return;
    }
    KXVarBindSetType(vb, KX_ASN_COUNTER64);
    // Splits the value into halves: 4294967301 is stored as high 1, low 5.
    vb->value.v.c64.high = static_cast<uint32_t>(value >> 32);
    vb->value.v.c64.low = static_cast<uint32_t>(value);
}

// Takes the octet string types, plus IpAddress with exactly four bytes in network order. Other
// types are refused and the binding stays as it was.
int KXVarBindSetOctets(KX_VARBIND_T* vb, int type, const void* bytes, int n)
{
    if (vb == nullptr || n < 0 || (n > 0 && bytes == nullptr)) {
        return 0;
    }
    if (type == KX_ASN_IPADDRESS) {
        if (n != 4) {
            return 0;
        }
        uint32_t ip;
        // Read out before the type changes, because bytes may point into the value that SetType
        // clears.
        memcpy(&ip, bytes, 4);
        KXVarBindSetType(vb, type);
        vb->value.v.ip = ip;
        return 1;
    }
    if (KindOf(type) != Kind::Octets) {
        return 0;
    }
    // Copied before the old value is freed: bytes may lie in the binding's own buffer, and a
    // failed allocation must leave the binding intact.
    KX_OCTETSTRING_T copy;
    KXOctetStringInit(&copy);
    if (!KXOctetStringSetN(&copy, bytes, n)) {
        return 0;
    }
    KXAsnValueFree(&vb->value);
    vb->value.type = static_cast<uint8_t>(type);
    vb->value.v.os = copy;
    return 1;
}

int KXVarBindSetObjid(KX_VARBIND_T* vb, const KX_OBJID_T* value)
{
    if (vb == nullptr || !ValidOid(value)) {
        return 0;
    }
    KX_OBJID_T copy;
    KXObjidCopy(&copy, value);  // value may be the binding's own
    KXVarBindSetType(vb, KX_ASN_OBJID);
    KXObjidCopy(&vb->value.v.oid, &copy);
    return 1;
}

void KXVarBindListInit(KX_VARBINDLIST_T* vbl)
{
    if (vbl != nullptr) {
        vbl->list = nullptr;
        vbl->count = 0;
    }
}

// Resizes the list to count bindings. Going from 5 to 2 frees bindings 2 to 4; going from 3 to 5
// adds empty ones at 3 and 4. The array may move, so pointers to its bindings are stale
// afterwards.
int KXVarBindListRealloc(KX_VARBINDLIST_T* vbl, int count)
{
    if (vbl == nullptr || count < 0 || vbl->count < 0) {
        return 0;
    }
    if (count == 0) {
        KXVarBindListFree(vbl);
        return 1;
    }
    // Without an array there are no old bindings, whatever count says, so all slots get
    // initialised.
    int old = vbl->list == nullptr ? 0 : vbl->count;
    // The dropped bindings must release their buffers while the array still reaches them; realloc
    // would only discard the pointers.
    for (int i = count; i < old; ++i) {
        KXVarBindFree(&vbl->list[i]);
    }
    if (count < old) {
        vbl->count = count;  // the larger array stays valid if shrinking fails
    }
    // KXMalloc is malloc, so realloc keeps the array freeable by KXFree.
    void* grown = realloc(vbl->list, static_cast<size_t>(count) * sizeof(KX_VARBIND_T));
    if (grown == nullptr) {
        // A failed shrink is still a success, as the surplus bindings are gone and count is
        // already lowered. A failed growth leaves the old array and count in place.
        return count < old ? 1 : 0;
    }
    vbl->list = static_cast<KX_VARBIND_T*>(grown);
    // realloc leaves the added part undefined, and setting or freeing such a binding would act on
    // a garbage type and pointer.
    for (int i = old; i < count; ++i) {
        KXVarBindInit(&vbl->list[i]);
    }
    vbl->count = count;
    return 1;
}

// Makes a deep copy, in which octet strings get buffers of their own. dst must have been
// initialised, as its old contents are freed.
int KXVarBindListCopy(KX_VARBINDLIST_T* dst, const KX_VARBINDLIST_T* src)
{
    if (dst == nullptr || src == nullptr || src->count < 0 ||
        (src->count > 0 && src->list == nullptr)) {
        return 0;
    }
    if (dst == src) {
        return 1;
    }
    // Built aside and handed over only when complete, so a failure halfway leaves dst untouched.
    KX_VARBINDLIST_T copy;
    KXVarBindListInit(&copy);
    if (src->count > 0) {
        if (!KXVarBindListRealloc(&copy, src->count)) {
            return 0;
        }
        for (int i = 0; i < src->count; ++i) {
            if (!KXVarBindCopy(&copy.list[i], &src->list[i])) {
                // Works on a half-filled list because Realloc initialised every binding, so those
                // not yet copied hold nothing to free.
                KXVarBindListFree(&copy);
                return 0;
            }
        }
    }
    KXVarBindListFree(dst);
    *dst = copy;
    return 1;
}

// Frees the bindings before the array that holds them. The list record itself stays the caller's
// and is left empty, ready for reuse or a second call.
void KXVarBindListFree(KX_VARBINDLIST_T* vbl)
{
    if (vbl == nullptr) {
        return;
    }
    if (vbl->list != nullptr) {
        for (int i = 0; i < vbl->count; ++i) {
            KXVarBindFree(&vbl->list[i]);
        }
        KXFree(vbl->list);
    }
    vbl->list = nullptr;
    vbl->count = 0;
}

}  // extern "C"
