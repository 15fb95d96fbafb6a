// Configurator values: index and number texts, key=value tokens, and the
// conversion between console texts and binding values both ways.
#include "console/configurator.h"

#include <sarn/password.h>

namespace corvel {
namespace cfg {

// Joins the arcs with dots and no leading dot, so {1, 3, 6} becomes "1.3.6". An empty index gives
// empty text, which ParseIndex refuses to read back.
std::string IndexText(const Index& idx)
{
    std::string s;
    for (size_t i = 0; i < idx.size(); ++i) {
        if (i)
            s += '.';
        s += std::to_string(idx[i]);
    }
    return s;
}

// Clears *out first and fills it arc by arc, so after a false return it may hold the arcs read
// before the bad one. Use it only on true.
bool ParseIndex(const std::string& text, Index* out)
{
    out->clear();
    if (text.empty() || text.size() > 1400)
        return false;
    if (!ParseDottedArcs(text, 0, [out](uint32_t arc) {
            out->push_back(arc);
            return true;
        }))
        return false;
    // ParseDottedArcs sets no limit on the number of arcs, so it is checked here. Sixty-four arcs
    // of ten digits with their dots take 703 characters, well inside the length accepted above.
    return out->size() <= 64;
}

// Accepts the int32 range when isSigned and the uint32 range otherwise, and leaves *out alone on
// failure. A plus sign is taken in both cases. A minus without isSigned is not skipped as a sign,
// so "-5" fails the digit check.
bool ParseNumber(const std::string& text, bool isSigned, long long* out)
{
    if (text.empty() || text.size() > 20 || text.find('\0') != std::string::npos)
        return false;
    size_t i = (text[0] == '-' && isSigned) || text[0] == '+' ? 1 : 0;
    if (i >= text.size())
        return false;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9')
            return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would make
    // a good number fail. Twenty nines pass the length and digit checks and are caught only by
    // errno.
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno || *end)
        return false;
    if (isSigned ? (v < INT32_MIN || v > INT32_MAX) : (v < 0 || v > UINT32_MAX))
        return false;
    *out = v;
    return true;
}

// key=value, key="quoted", key=x"AB CD"
bool ParseKeyValue(const Token& tok, KeyValue* kv)
{
    // The key and its '=' must stand in an unquoted first part. A token that is quoted as a whole,
    // such as "a=b", is therefore not a key=value pair.
    if (tok.parts.empty() || tok.parts[0].quoted)
        return false;
    const std::string& first = tok.parts[0].text;
    size_t eq = first.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    kv->key = first.substr(0, eq);
    if (kv->key.find('\0') != std::string::npos)
        return false;
    std::string head = first.substr(eq + 1);
    kv->hex = false;
    kv->encoded = false;
    // The prefix counts only when it is the whole unquoted head and exactly one quoted part
    // follows. So key=pw and key="pw" both give the plain text pw, while key=pw"..." marks the
    // quoted part as encoded. The x form below works the same way.
    if (head == "pw" && tok.parts.size() == 2 && tok.parts[1].quoted) {
        kv->encoded = true;
        kv->text = tok.parts[1].text;
        return true;
    }
    if (head == "x" && tok.parts.size() == 2 && tok.parts[1].quoted) {
        kv->hex = true;
        kv->text = tok.parts[1].text;
        return true;
    }
    // Quoted and unquoted parts run together into one value: name=ab"c d" gives "abc d".
    kv->text = head;
    for (size_t i = 1; i < tok.parts.size(); ++i)
        kv->text += tok.parts[i].text;
    return true;
}

bool IsUnsignedType(int t)
{
    return t == KX_ASN_COUNTER32 || t == KX_ASN_GAUGE32 || t == KX_ASN_TIMETICKS;
}

// Only the first character is tested, so "3x" passes as well as "3.1". A true result does not mean
// that ParseIndex will accept the word.
bool IsIndexWord(const Token& tok)
{
    if (!tok.IsWord())
        return false;
    std::string t = tok.Text();
    return !t.empty() && t[0] >= '0' && t[0] <= '9';
}

// Builds the value in a temporary binding and copies it over only on success, so *out keeps its
// old value when the text is refused. The copy has to come before KXVarBindFree, which runs on
// both paths.
bool Configurator::Convert(const Column& c, const KeyValue& kv, Value* out, std::string* error) const
{
    int type = TypeOf(c);
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    bool ok = ConvertTo(c, type, kv, &vb, error);
    if (ok)
        KXAsnValueCopy(&out->v(), &vb.value);
    KXVarBindFree(&vb);
    return ok;
}

// Picks the conversion by column type. Encoded passwords are settled first, then hex is refused
// for types that hold no octets, so the numeric, address and identifier branches only ever see
// plain text. On false *error holds the message.
bool Configurator::ConvertTo(const Column& c, int type, const KeyValue& kv, KX_VARBIND_T* vb, std::string* error)
{
    const std::string& text = kv.text;
    if (kv.encoded) {
        if (type != KX_ASN_OCTETSTRING && type != KX_ASN_OPAQUE) {
            *error = "an encoded password fits only octet-string columns";
            return false;
        }
        unsigned char plain[1024];
        int n = KXPasswordDecrypt(text.c_str(), int(text.size()), plain, int(sizeof plain));
        if (n < 0) {
            *error = "not an encoded password";
            return false;
        }
        KXVarBindSetOctets(vb, type, plain, n);
        memset(plain, 0, sizeof plain);
        return true;
    }
    if (kv.hex && type != KX_ASN_OCTETSTRING && type != KX_ASN_OPAQUE && type != KX_ASN_BITSTRING) {
        *error = "a hex value fits only octet-string columns";
        return false;
    }
    if (type == KX_ASN_OCTETSTRING || type == KX_ASN_OPAQUE || type == KX_ASN_BITSTRING) {
        std::string bytes;
        // Hex is tested before the column's format, so x"..." gives the raw bytes even for an
        // angle or address column. SavedText relies on this when a stored value does not fit its
        // format.
        if (kv.hex) {
            if (!ConsoleParseHex(text, &bytes)) {
                *error = "bad hex value";
                return false;
            }
        } else if (c.format == FORMAT_ANGLE) {
            if (!ParseAngle(text, &bytes)) {
                *error = "not an angle ([+-]DDDMMSS[.hh])";
                return false;
            }
        } else if (c.format == FORMAT_ADDRESS_PORT) {
            if (!ParseAddressPort(text, &bytes)) {
                *error = "not an address and port (a.b.c.d:port)";
                return false;
            }
        } else {
            bytes = text;
        }
        if (bytes.size() > 65535) {
            *error = "value too long";
            return false;
        }
        KXVarBindSetOctets(vb, type, bytes.data(), int(bytes.size()));
        return true;
    }
    if (text.find('\0') != std::string::npos) {
        *error = "value holds a NUL byte";
        return false;
    }
    if (type == KX_ASN_OBJID) {
        KX_OBJID_T o;
        KXObjidInit(&o);
        // Empty text stands for an identifier of no arcs, which SavedText writes as a pair of
        // quotes. ConsoleParseOid refuses empty text, so it must not be called for it.
        if (!text.empty()) {
            Token t;
            t.parts.push_back(TokenPart{text, false});
            if (!ConsoleParseOid(t, &o)) {
                *error = "not an object identifier";
                return false;
            }
        }
        KXVarBindSetObjid(vb, &o);
        return true;
    }
    if (type == KX_ASN_IPADDRESS) {
        in_addr a;
        if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
            *error = "not an IPv4 address";
            return false;
        }
        KXVarBindSetUInt(vb, KX_ASN_IPADDRESS, a.s_addr);
        return true;
    }
    if (type == KX_ASN_INTEGER) {
        // Labels are tried before numbers, so a label made of digits wins over its numeric
        // reading. The names in c.second are accepted here too, but SavedText writes only those in
        // c.labels, or else the number.
        for (auto& l : c.labels)
            if (l.second == text) {
                KXVarBindSetInt(vb, KX_ASN_INTEGER, l.first);
                return true;
            }
        for (auto& l : c.second)
            if (l.second == text) {
                KXVarBindSetInt(vb, KX_ASN_INTEGER, l.first);
                return true;
            }
        long long n = 0;
        if (!ParseNumber(text, true, &n)) {
            *error = c.labels.empty() ? "not a number" : "not a number or a label of this keyword";
            return false;
        }
        // ParseNumber has already held n to the int32 range, so the cast loses nothing.
        KXVarBindSetInt(vb, KX_ASN_INTEGER, int32_t(n));
        return true;
    }
    if (IsUnsignedType(type)) {
        long long n = 0;
        if (!ParseNumber(text, false, &n)) {
            *error = "not an unsigned number";
            return false;
        }
        KXVarBindSetUInt(vb, type, uint32_t(n));
        return true;
    }
    *error = "the column's type has no console form";
    return false;
}

// Packs the text into five bytes: sign, degrees, minutes, seconds and hundredths. "+1234530.25"
// gives '+', 123, 45, 30, 25, and "+1234530" gives the same with 0 hundredths.
bool Configurator::ParseAngle(const std::string& t, std::string* bytes)
{
    if ((t.size() != 8 && t.size() != 11) || (t[0] != '+' && t[0] != '-'))
        return false;
    for (size_t i = 1; i < 8; ++i)
        if (t[i] < '0' || t[i] > '9')
            return false;
    int deg = (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
    int min = (t[4] - '0') * 10 + (t[5] - '0');
    int sec = (t[6] - '0') * 10 + (t[7] - '0');
    // Degrees have to fit one byte, which three digits can exceed. Minutes and seconds may be
    // anything up to 99, the same limit SavedText uses to decide whether a value can be written as
    // an angle.
    if (deg > 255)
        return false;
    *bytes = std::string(1, t[0]);
    *bytes += char(deg);
    *bytes += char(min);
    *bytes += char(sec);
    if (t.size() == 11) {
        // The fraction is checked after the first four bytes are stored, so a bad one returns
        // false with *bytes partly filled. ConvertTo does not use the bytes in that case.
        if (t[8] != '.' || t[9] < '0' || t[9] > '9' || t[10] < '0' || t[10] > '9')
            return false;
        *bytes += char((t[9] - '0') * 10 + (t[10] - '0'));
    } else {
        *bytes += char(0);
    }
    return true;
}

bool Configurator::ParseAddressPort(const std::string& t, std::string* bytes)
{
    size_t colon = t.rfind(':');
    if (colon == std::string::npos)
        return false;
    in_addr a;
    if (inet_pton(AF_INET, t.substr(0, colon).c_str(), &a) != 1)
        return false;
    long long port = 0;
    if (!ParseNumber(t.substr(colon + 1), false, &port) || port > 65535)
        return false;
    bytes->assign(reinterpret_cast<const char*>(&a.s_addr), 4);
    *bytes += char(port >> 8);
    *bytes += char(port & 0xff);
    return true;
}

// The text after "key=" in a saved line; empty when the value has no
// console form.
std::string Configurator::SavedText(const Column& c, const KX_ASNVALUE_T& v)
{
    char buf[64];
    switch (v.type) {
    case KX_ASN_INTEGER:
        for (auto& l : c.labels)
            if (l.first == v.v.i)
                return l.second;
        return std::to_string(v.v.i);
    case KX_ASN_COUNTER32:
    case KX_ASN_GAUGE32:
    case KX_ASN_TIMETICKS:
        return std::to_string(v.v.u);
    case KX_ASN_IPADDRESS: {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&v.v.ip);
        snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        return buf;
    }
    case KX_ASN_OBJID:
        // An empty result would mean that there is no console form and the keyword would be left
        // out, so an identifier without arcs is written as a pair of quotes.
        return v.v.oid.len == 0 ? std::string("\"\"") : ConsoleOidText(v.v.oid);
    case KX_ASN_OCTETSTRING:
    case KX_ASN_OPAQUE:
    case KX_ASN_BITSTRING: {
        std::string bytes = Bytes(v);
        const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data());
        // The angle form is used only if ParseAngle can read it back: five bytes, a sign, and
        // two-digit minutes, seconds and hundredths. Anything else, such as a string of another
        // length, falls through to hex.
        if (c.format == FORMAT_ANGLE && bytes.size() == 5 && (b[0] == '+' || b[0] == '-') &&
            b[2] <= 99 && b[3] <= 99 && b[4] <= 99) {
            snprintf(buf, sizeof buf, "%c%03u%02u%02u.%02u", b[0], b[1], b[2], b[3], b[4]);
            return buf;
        }
        if (c.format == FORMAT_ADDRESS_PORT && bytes.size() == 6) {
            snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], unsigned(b[4]) << 8 | b[5]);
            return buf;
        }
        // Quoted text is only for columns without a format. In a formatted column ConvertTo would
        // send it through that format's parser, while hex goes past the parser and restores the
        // exact bytes.
        if (c.format == 0 && ConsoleIsCleanText(bytes))
            return ConsoleQuote(bytes);
        return "x\"" + ConsoleHex(bytes) + "\"";
    }
    default:
        return std::string();
    }
}

// "key=value ..." of the saved columns of one row
std::string Configurator::SavedColumns(const Index& idx)
{
    // Each pair starts with a blank, so callers append the result directly to "create index=..."
    // or "store index=..." and a row with nothing to save adds nothing.
    std::string s;
    for (const Column& c : m_columns) {
        if (!c.saved || !Writable(c))
            continue;
        std::string text = SaveText(c, idx);
        if (text.empty())
            continue;
        s += ' ' + c.keyword + '=' + text;
    }
    return s;
}

std::string Configurator::SaveText(const Column& c, const Index& idx)
{
    const bool password = IsPassword(c);
    Value v;
    if (!Get(c.col, idx, &v, true))
        return std::string();
    // A string shorter than any SET may give is a new row's default (an
    // unset file name): a replayed row has it without the line naming it.
    KX_OBJID_T o = m_entry;
    uint32_t col = uint32_t(c.col);
    // The column's registration is looked up under the entry identifier with the column number
    // appended. With a minLength of 1, an empty string is left out below.
    KXObjidAppend(&o, &col, 1);
    const KX_MIBVAR_T* rec = KXMibGetReg(o.ids, int(o.len));
    if (rec && (v.v().type == KX_ASN_OCTETSTRING || v.v().type == KX_ASN_OPAQUE) && v.v().v.os.len < rec->minLength)
        return std::string();
    if (!password)
        return SavedText(c, v.v());
    // An empty password is the default: nothing to restore.
    if (v.v().type != KX_ASN_OCTETSTRING && v.v().type != KX_ASN_OPAQUE)
        return std::string();
    if (v.v().v.os.len == 0 || !v.v().v.os.data)
        return std::string();
    char enc[4096];
    int n = KXPasswordEncrypt(reinterpret_cast<const char*>(v.v().v.os.data), int(v.v().v.os.len), enc,
                              sizeof enc);
    // The clear password is wiped as soon as the encoding attempt is over and before its result is
    // checked, so the failure path wipes it too.
    memset(v.v().v.os.data, 0, v.v().v.os.len);
    // A password that cannot be encoded is logged and left out, and the rest of the row is still
    // saved.
    if (n < 0) {
        KXLog(2, "Configurator %s: a password of column %d cannot be encoded; it is not saved",
              m_name.c_str(), c.col);
        return std::string();
    }
    // Writes the pw"..." form that ParseKeyValue marks as encoded and ConvertTo decrypts.
    return "pw" + ConsoleQuote(std::string(enc, size_t(n)));
}

}  // namespace cfg
}  // namespace corvel
