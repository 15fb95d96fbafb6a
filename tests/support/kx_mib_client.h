// Requests through the core's internal routing, for module tests that run the
// real core in their own process: multi-binding SETs, GETs and column walks,
// each under the dispatch lock as the SNMP server takes it.
#ifndef KX_TESTS_MIB_CLIENT_H
#define KX_TESTS_MIB_CLIENT_H

#include <corvel/src/agent/engine.h>
#include <kx/kx.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kxtest {

using MibValue = std::variant<int, std::string>;

// One SET request of every binding (INTEGER or OCTET STRING): the error
// status, 0 on success.
inline int MibSet(const std::vector<std::pair<std::string, MibValue>>& binds)
{
    std::vector<KX_VARBIND_T> vbs(binds.size());
    for (size_t i = 0; i < binds.size(); ++i) {
        KXVarBindInit(&vbs[i]);
        KXObjidSetStr(&vbs[i].oid, binds[i].first.c_str());
        if (auto* n = std::get_if<int>(&binds[i].second)) {
            KXVarBindSetInt(&vbs[i], KX_ASN_INTEGER, *n);
        } else {
            const std::string& s = std::get<std::string>(binds[i].second);
            KXVarBindSetOctets(&vbs[i], KX_ASN_OCTETSTRING, s.data(), static_cast<int>(s.size()));
        }
    }
    int errIndex = 0;
    int err;
    {
        corvel::DispatchGuard g(corvel::DispatchMutex());
        err = corvel::RouteSet(vbs.data(), static_cast<int>(vbs.size()), corvel::InternalRequest(), &errIndex);
    }
    for (auto& vb : vbs)
        KXVarBindFree(&vb);
    return err;
}

// A value as the tests compare it: its type, a number, or its octets.
struct MibGot {
    int type = 0;
    int64_t num = 0;
    std::string text;
};

inline MibGot MibGotFrom(const KX_VARBIND_T& vb)
{
    MibGot g;
    g.type = vb.value.type;
    if (vb.value.type == KX_ASN_OCTETSTRING)
        g.text.assign(reinterpret_cast<const char*>(vb.value.v.os.data), vb.value.v.os.len);
    else if (vb.value.type == KX_ASN_INTEGER)
        g.num = vb.value.v.i;
    else if (vb.value.type == KX_ASN_COUNTER64)
        g.num = (static_cast<int64_t>(vb.value.v.c64.high) << 32) | vb.value.v.c64.low;
    else
        g.num = vb.value.v.u;
    return g;
}

inline MibGot MibGet(const std::string& oid)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, oid.c_str());
    {
        corvel::DispatchGuard g(corvel::DispatchMutex());
        KXMibGet(&vb);
    }
    MibGot got = MibGotFrom(vb);
    KXVarBindFree(&vb);
    return got;
}

// Every instance below root (an OID without a trailing dot), at most limit:
// (the rest of its OID after root, value).
inline std::vector<std::pair<std::string, MibGot>> MibWalk(const std::string& root, size_t limit = 1000)
{
    std::vector<std::pair<std::string, MibGot>> out;
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, root.c_str());
    KX_OBJID_T prefix = vb.oid;
    for (;;) {
        int more;
        {
            corvel::DispatchGuard g(corvel::DispatchMutex());
            more = KXMibGetNext(&vb);
        }
        if (!more || !KXObjidIsPrefix(&prefix, &vb.oid) || out.size() >= limit)
            break;
        char buf[4096];
        KXObjidSprint(buf, sizeof buf, &vb.oid);
        out.emplace_back(std::string(buf).substr(root.size()), MibGotFrom(vb));
    }
    KXVarBindFree(&vb);
    return out;
}

} // namespace kxtest

#endif
