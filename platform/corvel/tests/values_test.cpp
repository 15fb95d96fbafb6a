// Object identifiers, octet strings, values, bindings and binding lists.

#include "kx/kx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Initialised before parsing, so a failed parse still returns a defined OID. It uses EXPECT
// because the ASSERT macros work only in functions returning void.
KX_OBJID_T Oid(const char* text)
{
    KX_OBJID_T o;
    KXObjidInit(&o);
    EXPECT_TRUE(KXObjidSetStr(&o, text)) << text;
    return o;
}

std::string Text(const KX_OBJID_T& o)
{
    // Larger than the 1408-byte bound checked for KXObjidSprintf below, so the comparisons see
    // uncut text.
    char buf[1500];
    KXObjidSprint(buf, sizeof buf, &o);
    return buf;
}

TEST(Objid, ParsesDottedText)
{
    // The leading dot is optional, a single part is enough, and 4294967295 is the largest value a
    // 32-bit part can hold.
    struct Case {
        const char* text;
        std::vector<uint32_t> ids;
    } cases[] = {
        {"1.3.6.1", {1, 3, 6, 1}},
        {".1.3.6.1.4.1.1977", {1, 3, 6, 1, 4, 1, 1977}},
        {"0", {0}},
        {"4294967295.0", {4294967295u, 0}},
    };
    for (const auto& c : cases) {
        KX_OBJID_T o = Oid(c.text);
        // Must stop the test on a mismatch, since the memcmp below trusts this length. The factor
        // 4 there is the size of one part in bytes.
        ASSERT_EQ(o.len, c.ids.size()) << c.text;
        EXPECT_EQ(0, memcmp(o.ids, c.ids.data(), c.ids.size() * 4)) << c.text;
    }
}

TEST(Objid, RefusesBadTextAndKeepsTheOldValue)
{
    // 4294967296 is one past the 32-bit range, and the twenty nines exceed even 64 bits, which
    // catches a parser whose sum wraps around. The space and sign cases catch one built on
    // strtoul, which accepts both.
    const char* bad[] = {"", ".", "1..2", "1.x", "4294967296", "99999999999999999999", "1.",
                         "..1", " 1", "1 ", "-1", "1.2.3a", "1,2", "+1"};
    for (const char* text : bad) {
        // A fresh value for each text, so one wrongly accepted string cannot affect the next
        // check. The parser must not touch the target until the whole text has proved valid.
        KX_OBJID_T o = Oid("1.2.3");
        EXPECT_EQ(0, KXObjidSetStr(&o, text)) << text;
        EXPECT_EQ(".1.2.3", Text(o)) << text;
    }
    KX_OBJID_T o;
    EXPECT_EQ(0, KXObjidSetStr(&o, nullptr));
}

TEST(Objid, LengthLimitHoldsEverywhere)
{
    std::string text = "1";
    // Builds exactly KX_MAX_OID_LEN parts, the longest OID that must be accepted; one more ".1"
    // has to be refused without changing the length.
    for (int i = 1; i < KX_MAX_OID_LEN; ++i) text += ".1";
    KX_OBJID_T o;
    KXObjidInit(&o);
    ASSERT_TRUE(KXObjidSetStr(&o, text.c_str()));
    EXPECT_EQ(o.len, (uint32_t)KX_MAX_OID_LEN);
    EXPECT_FALSE(KXObjidSetStr(&o, (text + ".1").c_str()));
    EXPECT_EQ(o.len, (uint32_t)KX_MAX_OID_LEN);

    uint32_t one = 7;
    EXPECT_FALSE(KXObjidAppend(&o, &one, 1));
    EXPECT_EQ(o.len, (uint32_t)KX_MAX_OID_LEN);

    // Holds one part more than the limit, so the refused count is still backed by real elements.
    std::vector<uint32_t> many(KX_MAX_OID_LEN + 1, 2);
    EXPECT_FALSE(KXObjidSet(&o, many.data(), KX_MAX_OID_LEN + 1));
    EXPECT_FALSE(KXObjidSet(&o, many.data(), -1));
    EXPECT_TRUE(KXObjidSet(&o, many.data(), 3));
    // 3 + (KX_MAX_OID_LEN - 3) fills the OID exactly, so this append must still succeed.
    EXPECT_TRUE(KXObjidAppend(&o, many.data(), KX_MAX_OID_LEN - 3));
    EXPECT_FALSE(KXObjidAppend(&o, many.data(), -1));

    KX_OBJID_T corrupt;
    // The parts are left unset: the copy has to refuse on the length alone, before reading them.
    corrupt.len = 5000;
    EXPECT_FALSE(KXObjidCopy(&o, &corrupt));
}

TEST(Objid, OrdersUnsignedWithPrefixesFirst)
{
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"1.3.6", "1.3.6", 0},     {"1.3", "1.3.6", -1},       {"1.3.6.1", "1.3.6", 1},
        {"1.3.7", "1.3.6.9", 1},   {"1.4294967295", "1.2", 1}, {"1.2", "1.10", -1},
    };
    for (const auto& c : cases) {
        KX_OBJID_T a = Oid(c.a), b = Oid(c.b);
        int r = KXObjidCompare(&a, &b);
        // Reduced to its sign, so the test does not depend on the size of the result.
        EXPECT_EQ(c.sign, r > 0 ? 1 : (r < 0 ? -1 : 0)) << c.a << " vs " << c.b;
        // Sorting first is not enough to be a prefix: 1.2 comes before 1.10 but the second parts
        // differ. The length test also keeps KXObjidCompareN from being asked for more parts than
        // b has.
        EXPECT_EQ(KXObjidIsPrefix(&a, &b), c.sign <= 0 && a.len <= b.len &&
                                               KXObjidCompareN(&a, &b, (int)a.len) == 0)
            << c.a << " prefix of " << c.b;
    }
    KX_OBJID_T a = Oid("1.3.6.1.2"), b = Oid("1.3.6.9"), s = Oid("1.3");
    // Both start with 1.3.6, so three parts match; the fourth is 1 against 9.
    EXPECT_EQ(0, KXObjidCompareN(&a, &b, 3));
    EXPECT_NE(0, KXObjidCompareN(&a, &b, 4));
    EXPECT_NE(0, KXObjidCompareN(&s, &s, 3));  // both must hold n parts
    EXPECT_TRUE(KXObjidIsPrefix(&s, &a));
    EXPECT_FALSE(KXObjidIsPrefix(&a, &s));
}

TEST(Objid, PrintsWholePartsOnly)
{
    KX_OBJID_T o = Oid("1.3.6.1.4.1.1977");
    // Exactly the 17 characters of the full text plus the terminator. With one byte less the whole
    // last part must go, because a cut such as ".197" would name a different OID.
    char buf[18];
    EXPECT_EQ(17, KXObjidSprint(buf, 18, &o));
    EXPECT_STREQ(".1.3.6.1.4.1.1977", buf);
    EXPECT_EQ(12, KXObjidSprint(buf, 17, &o));  // ".1977" would not end in 17 bytes
    EXPECT_STREQ(".1.3.6.1.4.1", buf);
    // One byte has room for the terminator alone.
    EXPECT_EQ(0, KXObjidSprint(buf, 1, &o));
    EXPECT_STREQ("", buf);
    KX_OBJID_T empty;
    KXObjidInit(&empty);
    EXPECT_EQ(0, KXObjidSprint(buf, sizeof buf, &empty));

    char n[64];
    uint32_t ids[] = {1, 4294967295u};
    // Two characters for ".1" and eleven for ".4294967295".
    EXPECT_EQ(13, KXObjidSprintfN(n, ids, 2));
    EXPECT_STREQ(".1.4294967295", n);
}

TEST(Objid, SprintfNeverPassesItsDocumentedBuffer)
{
    KX_OBJID_T o;
    // Ten digits is the longest a 32-bit part can print, so this is the longest text an OID can
    // need.
    std::vector<uint32_t> big(KX_MAX_OID_LEN, 4000000000u);
    KXObjidSet(&o, big.data(), KX_MAX_OID_LEN);
    // The 16 bytes past 1408 are a guard zone: a write beyond the bound would replace a 'Z'.
    std::vector<char> buf(1408 + 16, 'Z');
    int n = KXObjidSprintf(buf.data(), &o);
    EXPECT_LT(n, 1408);
    EXPECT_EQ((size_t)n, strlen(buf.data()));
    for (size_t i = 1408; i < buf.size(); ++i) ASSERT_EQ('Z', buf[i]);

    big.assign(KX_MAX_OID_LEN, 7);
    KXObjidSet(&o, big.data(), KX_MAX_OID_LEN);
    // One dot and one digit per part. An OID of full length that fits must be printed whole, so
    // the bound may not cut too early.
    EXPECT_EQ(2 * KX_MAX_OID_LEN, KXObjidSprintf(buf.data(), &o));
}

TEST(Objid, ToUCharStopsAtLargePartsAndMax)
{
    uint32_t ids[] = {10, 255, 256, 1};
    unsigned char out[4] = {};
    // 10 and 255 fit in a byte and 256 does not. Conversion stops there instead of skipping it, so
    // the final 1 is not copied.
    EXPECT_EQ(2, KXObjidToUChar(ids, 4, out, 4));
    EXPECT_EQ(255, out[1]);
    EXPECT_EQ(1, KXObjidToUChar(ids, 4, out, 1));
}

TEST(OctetString, KeepsBinaryBytesAndATerminator)
{
    KX_OCTETSTRING_T os;
    KXOctetStringInit(&os);
    // An initialised string with no bytes still reads as "" and not as a null pointer.
    EXPECT_STREQ("", KXOctetStringToCStr(&os));
    const char bytes[] = {'a', '\0', 'b'};
    ASSERT_TRUE(KXOctetStringSetN(&os, bytes, 3));
    EXPECT_EQ(3u, os.len);
    EXPECT_EQ(0, memcmp(os.data, bytes, 3));
    // The terminator lies outside len, so C functions can read the buffer although the length
    // stays 3. They see just "a", because the second byte is NUL.
    EXPECT_EQ('\0', os.data[3]);
    EXPECT_STREQ("a", KXOctetStringToCStr(&os));

    EXPECT_FALSE(KXOctetStringSetN(&os, bytes, -1));
    EXPECT_FALSE(KXOctetStringSetN(&os, nullptr, 2));
    // The refused calls above must leave the old content in place.
    EXPECT_EQ(3u, os.len);

    // From its own buffer: the old bytes are read before they are released.
    ASSERT_TRUE(KXOctetStringSetN(&os, os.data + 2, 1));
    EXPECT_STREQ("b", KXOctetStringToCStr(&os));

    ASSERT_TRUE(KXOctetStringSet(&os, ""));
    EXPECT_EQ(0u, os.len);
    // An empty string that has been set owns a buffer, which tells it apart from a freed one,
    // whose pointer is null.
    ASSERT_NE(nullptr, os.data);
    KXOctetStringFree(&os);
    EXPECT_EQ(nullptr, os.data);
    EXPECT_EQ(0u, os.len);
}

TEST(OctetString, HugeStringsAndDeepCopies)
{
    // 16 MiB, far beyond a 16-bit length. The NUL at 12345 would cut short a copy that relied on
    // strlen.
    std::string big(16 << 20, 'x');
    big[12345] = '\0';
    KX_OCTETSTRING_T a, b;
    KXOctetStringInit(&a);
    KXOctetStringInit(&b);
    ASSERT_TRUE(KXOctetStringSetN(&a, big.data(), (int)big.size()));
    ASSERT_TRUE(KXOctetStringCopy(&b, &a));
    EXPECT_NE(a.data, b.data);
    EXPECT_EQ(0, KXOctetStringCompare(&a, &b));
    // The change lies behind the NUL, so a comparison that stopped there would wrongly report
    // equality.
    b.data[20000] = 'y';
    EXPECT_LT(KXOctetStringCompare(&a, &b), 0);
    // Copying onto itself must not release the bytes it is about to read.
    EXPECT_TRUE(KXOctetStringCopy(&a, &a));
    KXOctetStringFree(&a);
    KXOctetStringFree(&b);
}

TEST(OctetString, ComparesBytesThenLength)
{
    // When one string runs out first it sorts first, so "ab" precedes "abc". The byte 0x80 counts
    // as 128 and follows 'a' at 97; as a signed char it would be -128 and come before it.
    struct Case {
        std::string a, b;
        int sign;
    } cases[] = {
        {"abc", "abc", 0}, {"ab", "abc", -1}, {"abd", "abc", 1},
        {std::string("\x80", 1), "a", 1},  // unsigned bytes
        {"", "", 0},       {"", "a", -1},
    };
    for (const auto& c : cases) {
        KX_OCTETSTRING_T a, b;
        KXOctetStringInit(&a);
        KXOctetStringInit(&b);
        KXOctetStringSetN(&a, c.a.data(), (int)c.a.size());
        KXOctetStringSetN(&b, c.b.data(), (int)c.b.size());
        int r = KXOctetStringCompare(&a, &b);
        EXPECT_EQ(c.sign, r > 0 ? 1 : (r < 0 ? -1 : 0)) << c.a << " vs " << c.b;
        KXOctetStringFree(&a);
        KXOctetStringFree(&b);
    }
}

TEST(OctetString, HexPairsCutWhole)
{
    KX_OCTETSTRING_T os;
    KXOctetStringInit(&os);
    const unsigned char mac[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    KXOctetStringSetN(&os, mac, 6);
    // Six bytes need 12 digits, 5 spaces and a terminator: 18.
    char buf[18];
    EXPECT_EQ(17, KXOctetStringSprintHexN(buf, 18, &os));
    EXPECT_STREQ("00 1A 2B 3C 4D 5E", buf);
    // A third pair would need 8 characters plus the terminator, one more than there is, so the
    // output ends after two pairs with no trailing space.
    EXPECT_EQ(5, KXOctetStringSprintHexN(buf, 8, &os));
    EXPECT_STREQ("00 1A", buf);
    EXPECT_EQ(0, KXOctetStringSprintHexN(buf, 2, &os));
    EXPECT_STREQ("", buf);
    KXOctetStringFree(&os);
}

TEST(OctetString, DisplayStringCheck)
{
    // CR is accepted when LF or NUL follows it, and LF or NUL is refused without that CR. Tab,
    // bell, DEL and bytes above 0x7f are refused as well. Cases with a NUL give their length,
    // since a plain literal would end there.
    struct Case {
        std::string bytes;
        int ok;
    } cases[] = {
        {"", 1},
        {"Server room 2, rack 4 ~!@#$%^&*()", 1},
        {"line one\r\nline two", 1},
        {std::string("a\r\0b", 4), 1},
        {"a\rb", 0},
        {"ends in CR\r", 0},
        {"bare\nLF", 0},
        {"tab\there", 0},
        {std::string("nul\0", 4), 0},
        {"bell\a", 0},
        {"del\x7f", 0},
        {"caf\xc3\xa9", 0},
    };
    for (const auto& c : cases) {
        KX_OCTETSTRING_T os;
        KXOctetStringInit(&os);
        KXOctetStringSetN(&os, c.bytes.data(), (int)c.bytes.size());
        EXPECT_EQ(c.ok, KXDisplayStringCheck(&os)) << c.bytes;
        KXOctetStringFree(&os);
    }
}

TEST(VarBind, ChangingKindReleasesTheOldValue)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    EXPECT_EQ(KX_ASN_NULL, vb.value.type);
    ASSERT_TRUE(KXVarBindSetOctets(&vb, KX_ASN_OCTETSTRING, "abc", 3));
    // Both types keep their bytes in v.os, so this changes the label without touching the buffer.
    KXVarBindSetType(&vb, KX_ASN_OPAQUE);  // same kind: bytes stay
    EXPECT_EQ(3u, vb.value.v.os.len);
    EXPECT_STREQ("abc", KXOctetStringToCStr(&vb.value.v.os));

    KXVarBindSetInt(&vb, KX_ASN_INTEGER, -5);
    EXPECT_EQ(KX_ASN_INTEGER, vb.value.type);
    EXPECT_EQ(-5, vb.value.v.i);
    KXVarBindSetType(&vb, KX_ASN_OCTETSTRING);  // a number never becomes a pointer
    EXPECT_EQ(nullptr, vb.value.v.os.data);
    EXPECT_EQ(0u, vb.value.v.os.len);

    KXVarBindSetInt(&vb, KX_ASN_OCTETSTRING, 7);  // value of the wrong kind ignored
    EXPECT_EQ(nullptr, vb.value.v.os.data);

    KXVarBindSetCounter64(&vb, 0x123456789abcdefull);
    // The 64-bit number splits into 0x01234567 and 0x89abcdef.
    EXPECT_EQ(0x1234567u, vb.value.v.c64.high);
    EXPECT_EQ(0x89abcdefu, vb.value.v.c64.low);

    const unsigned char ip[] = {127, 0, 0, 1};
    ASSERT_TRUE(KXVarBindSetOctets(&vb, KX_ASN_IPADDRESS, ip, 4));
    // The address is kept in the byte order given, so it can be compared as raw memory.
    EXPECT_EQ(0, memcmp(&vb.value.v.ip, ip, 4));
    // An address takes exactly four bytes. The next two calls fail for a type that holds no octets
    // and for a negative length.
    EXPECT_FALSE(KXVarBindSetOctets(&vb, KX_ASN_IPADDRESS, ip, 3));
    EXPECT_FALSE(KXVarBindSetOctets(&vb, KX_ASN_INTEGER, ip, 4));
    EXPECT_FALSE(KXVarBindSetOctets(&vb, KX_ASN_OCTETSTRING, ip, -1));

    KXVarBindSetType(&vb, KX_ASN_NOSUCHINSTANCE);
    EXPECT_EQ(KX_ASN_NOSUCHINSTANCE, vb.value.type);
    KXVarBindFree(&vb);
    // Freeing also resets the type and the OID, so the binding is back in its initialised state.
    EXPECT_EQ(KX_ASN_NULL, vb.value.type);
    EXPECT_EQ(0u, vb.oid.len);
}

TEST(VarBind, CopiesAreDeepAndSelfAssignmentIsSafe)
{
    KX_VARBIND_T a, b;
    KXVarBindInit(&a);
    KXVarBindInit(&b);
    a.oid = Oid("1.3.6.1.2.1.1.5.0");
    KXVarBindSetOctets(&a, KX_ASN_OCTETSTRING, "host", 4);
    // Gives the target a buffer of its own, so the copy has to replace a live value.
    KXVarBindSetOctets(&b, KX_ASN_OCTETSTRING, "old", 3);
    ASSERT_TRUE(KXVarBindCopy(&b, &a));
    // Changing the source after the copy shows that the two bindings do not share a buffer.
    a.value.v.os.data[0] = 'H';
    EXPECT_STREQ("host", KXOctetStringToCStr(&b.value.v.os));
    EXPECT_EQ(0, KXObjidCompare(&a.oid, &b.oid));
    EXPECT_TRUE(KXVarBindCopy(&a, &a));
    EXPECT_STREQ("Host", KXOctetStringToCStr(&a.value.v.os));

    KX_OBJID_T target = Oid("1.3.6.1.6.3.1.1.5.1");
    ASSERT_TRUE(KXVarBindSetObjid(&a, &target));
    EXPECT_EQ(KX_ASN_OBJID, a.value.type);
    // The source lies inside the binding being set, so its parts must survive the change of value.
    ASSERT_TRUE(KXVarBindSetObjid(&a, &a.value.v.oid));
    EXPECT_EQ(".1.3.6.1.6.3.1.1.5.1", Text(a.value.v.oid));
    KXVarBindFree(&a);
    KXVarBindFree(&b);
}

TEST(AsnValue, PrintsEveryType)
{
    // The plain text is expected from KXAsnValueSprint and the named one from KXAsnValueSprintX
    // with its last argument 1. NULL, the missing-instance marker and unknown types have no
    // prefix, so both texts are equal. Lambdas without captures convert to the function pointer.
    struct Case {
        const char* plain;
        const char* named;
        void (*set)(KX_VARBIND_T*);
    } cases[] = {
        {"-42", "INTEGER: -42", [](KX_VARBIND_T* v) { KXVarBindSetInt(v, KX_ASN_INTEGER, -42); }},
        {"4294967295", "Counter32: 4294967295",
         [](KX_VARBIND_T* v) { KXVarBindSetUInt(v, KX_ASN_COUNTER32, 4294967295u); }},
        {"7", "Gauge32: 7", [](KX_VARBIND_T* v) { KXVarBindSetUInt(v, KX_ASN_GAUGE32, 7); }},
        {"100", "Timeticks: 100", [](KX_VARBIND_T* v) { KXVarBindSetUInt(v, KX_ASN_TIMETICKS, 100); }},
        {"18446744073709551615", "Counter64: 18446744073709551615",
         [](KX_VARBIND_T* v) { KXVarBindSetCounter64(v, ~0ull); }},
        {"10.1.2.3", "IpAddress: 10.1.2.3",
         [](KX_VARBIND_T* v) { KXVarBindSetOctets(v, KX_ASN_IPADDRESS, "\x0a\x01\x02\x03", 4); }},
        {"hello world", "STRING: hello world",
         [](KX_VARBIND_T* v) { KXVarBindSetOctets(v, KX_ASN_OCTETSTRING, "hello world", 11); }},
        {"00 FF 41", "Hex-STRING: 00 FF 41",
         [](KX_VARBIND_T* v) { KXVarBindSetOctets(v, KX_ASN_OCTETSTRING, "\x00\xff\x41", 3); }},
        {"80", "BITS: 80", [](KX_VARBIND_T* v) { KXVarBindSetOctets(v, KX_ASN_BITSTRING, "\x80", 1); }},
        {".1.3.6.1", "OID: .1.3.6.1",
         [](KX_VARBIND_T* v) {
             KX_OBJID_T o = Oid("1.3.6.1");
             // The local OID is gone by the time the value is printed, so the binding must hold
             // its own copy.
             KXVarBindSetObjid(v, &o);
         }},
        {"NULL", "NULL", [](KX_VARBIND_T*) {}},
        {"No Such Instance currently exists at this OID", "No Such Instance currently exists at this OID",
         [](KX_VARBIND_T* v) { KXVarBindSetType(v, KX_ASN_NOSUCHINSTANCE); }},
        {"unknown type 0x99", "unknown type 0x99", [](KX_VARBIND_T* v) { KXVarBindSetType(v, 0x99); }},
    };
    for (const auto& c : cases) {
        KX_VARBIND_T vb;
        KXVarBindInit(&vb);
        c.set(&vb);
        char buf[255];
        // The returned length leaves out the terminator, as strlen does.
        EXPECT_EQ((int)strlen(c.plain), KXAsnValueSprint(&vb.value, buf, sizeof buf));
        EXPECT_STREQ(c.plain, buf);
        EXPECT_EQ((int)strlen(c.named), KXAsnValueSprintX(&vb.value, buf, sizeof buf, 1));
        EXPECT_STREQ(c.named, buf);
        KXVarBindFree(&vb);
    }
}

TEST(AsnValue, PrintingIsCutToTheBuffer)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    std::string big(1000, 'a');
    KXVarBindSetOctets(&vb, KX_ASN_OCTETSTRING, big.data(), (int)big.size());
    char buf[32];
    memset(buf, 'Z', sizeof buf);
    // Ten bytes hold the 8 characters of "STRING: ", one 'a' and the terminator. buf[10] is the
    // first byte outside the stated size and must keep its 'Z'.
    EXPECT_EQ(9, KXAsnValueSprintX(&vb.value, buf, 10, 1));
    EXPECT_STREQ("STRING: a", buf);
    EXPECT_EQ('Z', buf[10]);
    // With size 0 there is no room even for a terminator.
    EXPECT_EQ(0, KXAsnValueSprint(&vb.value, buf, 0));
    KXVarBindFree(&vb);
}

TEST(VarBindList, GrowsShrinksAndCopiesDeeply)
{
    KX_VARBINDLIST_T l;
    KXVarBindListInit(&l);
    ASSERT_TRUE(KXVarBindListRealloc(&l, 2));
    KXVarBindSetOctets(&l.list[0], KX_ASN_OCTETSTRING, "first", 5);
    KXVarBindSetInt(&l.list[1], KX_ASN_INTEGER, 2);
    // Growing may move the array, so the old entries must keep their values, and new ones such as
    // 49 must start as NULL with an empty OID.
    ASSERT_TRUE(KXVarBindListRealloc(&l, 50));
    EXPECT_EQ(50, l.count);
    EXPECT_STREQ("first", KXOctetStringToCStr(&l.list[0].value.v.os));
    EXPECT_EQ(KX_ASN_NULL, l.list[49].value.type);
    EXPECT_EQ(0u, l.list[49].oid.len);
    // Gives an entry that is about to be cut off a buffer, which the shrink has to release; a loss
    // would show up under a leak checker, not in the checks here.
    KXVarBindSetOctets(&l.list[49], KX_ASN_OCTETSTRING, "dropped", 7);
    ASSERT_TRUE(KXVarBindListRealloc(&l, 1));
    EXPECT_EQ(1, l.count);
    EXPECT_FALSE(KXVarBindListRealloc(&l, -1));
    EXPECT_EQ(1, l.count);

    KX_VARBINDLIST_T c;
    KXVarBindListInit(&c);
    ASSERT_TRUE(KXVarBindListRealloc(&c, 3));  // replaced by the copy
    ASSERT_TRUE(KXVarBindListCopy(&c, &l));
    EXPECT_EQ(1, c.count);
    l.list[0].value.v.os.data[0] = 'F';
    EXPECT_STREQ("first", KXOctetStringToCStr(&c.list[0].value.v.os));

    // A count of 4 with no array behind it: the copy must refuse and leave the target as it was.
    KX_VARBINDLIST_T bogus = {nullptr, 4};
    EXPECT_FALSE(KXVarBindListCopy(&c, &bogus));
    EXPECT_EQ(1, c.count);

    KXVarBindListFree(&l);
    EXPECT_EQ(nullptr, l.list);
    EXPECT_EQ(0, l.count);
    KXVarBindListFree(&l);  // twice is harmless
    // Resizing to 0 releases the array, so c needs no separate free.
    ASSERT_TRUE(KXVarBindListRealloc(&c, 0));
    EXPECT_EQ(nullptr, c.list);
}

TEST(Memory, ZeroSizeAllocationIsFreeable)
{
    void* p = KXMalloc(0);
    // Unlike malloc(0), which may return null, this must give a real pointer, so callers can treat
    // null as failure.
    EXPECT_NE(nullptr, p);
    KXFree(p);
    KXFree(nullptr);
}

}  // namespace
