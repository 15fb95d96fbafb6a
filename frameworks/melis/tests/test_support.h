// Helpers that query the test module through the core's internal requests.
#ifndef MELIS_TEST_SUPPORT_H
#define MELIS_TEST_SUPPORT_H

#include "test_groups.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace mt {

// ---- bindings --------------------------------------------------------------------

class Vb {
public:
    // With no identifier the binding stays as KXVarBindInit left it. Text that does not parse
    // fails the test without ending it.
    explicit Vb(const std::string& oid = "")
    {
        KXVarBindInit(&vb);
        if (!oid.empty()) {
            EXPECT_TRUE(KXObjidSetStr(&vb.oid, oid.c_str())) << oid;
        }
    }
    ~Vb() { KXVarBindFree(&vb); }
    // The destructor frees what the binding holds, so a copy would free it a second time.
    Vb(const Vb&) = delete;
    Vb& operator=(const Vb&) = delete;

    int Type() const { return vb.value.type; }
    std::string Oid() const
    {
        char buf[1500];
        KXObjidSprint(buf, sizeof buf, &vb.oid);
        return buf;
    }
    // Only for a binding that holds an octet string; other types use other members of the value.
    std::string Str() const
    {
        return std::string(reinterpret_cast<const char*>(vb.value.v.os.data), vb.value.v.os.len);
    }

    KX_VARBIND_T vb;
};

inline int GetType(const std::string& oid)
{
    Vb b(oid);
    // The result is not checked, unlike in GetInt and GetStr, so this also serves for instances
    // that are expected to be missing.
    KXMibGet(&b.vb);
    return b.Type();
}

inline int GetInt(const std::string& oid)
{
    Vb b(oid);
    EXPECT_EQ(KXMibGet(&b.vb), 1) << oid;
    return b.vb.value.v.i;
}

inline std::string GetStr(const std::string& oid)
{
    Vb b(oid);
    EXPECT_EQ(KXMibGet(&b.vb), 1) << oid;
    return b.Str();
}

// GETNEXT from oid: the next instance's identifier, or "" at the end.
inline std::string Next(const std::string& oid)
{
    Vb b(oid);
    if (!KXMibGetNext(&b.vb))
        return "";
    return b.Oid();
}

// Every instance under prefix, in order.
inline std::vector<std::string> Walk(const std::string& prefix)
{
    std::vector<std::string> out;
    std::string at = prefix;
    for (;;) {
        std::string n = Next(at);
        // The dot after the prefix keeps a neighbour out: a walk of .1.2 stops at .1.20.
        if (n.empty() || n.compare(0, prefix.size() + 1, prefix + ".") != 0)
            return out;
        // Stored without the prefix but with the leading dot: .1.2.5.0 under .1.2 becomes ".5.0".
        out.push_back(n.substr(prefix.size()));
        at = n;
    }
}

// Returns what KXMibSet answers. The error details go to a local that is dropped, here and in the
// other setters.
inline int SetInt(const std::string& oid, int value, int type = KX_ASN_INTEGER)
{
    Vb b(oid);
    KXVarBindSetInt(&b.vb, type, value);
    KX_SNMPERROR_T err{0, 0};
    return KXMibSet(&b.vb, &err);
}

inline int SetUInt(const std::string& oid, uint32_t value, int type)
{
    Vb b(oid);
    KXVarBindSetUInt(&b.vb, type, value);
    KX_SNMPERROR_T err{0, 0};
    return KXMibSet(&b.vb, &err);
}

inline int SetStr(const std::string& oid, const std::string& value)
{
    Vb b(oid);
    // The length is passed, so a value with NUL bytes is sent whole.
    KXVarBindSetOctets(&b.vb, KX_ASN_OCTETSTRING, value.data(), static_cast<int>(value.size()));
    KX_SNMPERROR_T err{0, 0};
    return KXMibSet(&b.vb, &err);
}

inline int SetOid(const std::string& oid, const std::string& value)
{
    Vb b(oid);
    KX_OBJID_T v;
    KXObjidInit(&v);
    // A bad value fails the test, but the request is still sent.
    EXPECT_TRUE(KXObjidSetStr(&v, value.c_str()));
    KXVarBindSetObjid(&b.vb, &v);
    KX_SNMPERROR_T err{0, 0};
    return KXMibSet(&b.vb, &err);
}

// The argument brings its own leading dot: ".1.1.0" gives .1.3.6.1.4.1.1977.99.1.1.0.
inline std::string S(const char* rel)
{
    return std::string(kBase) + rel;
}

} // namespace mt

#endif
