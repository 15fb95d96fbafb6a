// Requests straight into the module's groups, as the core's request thread
// makes them, for the application-server monitors' in-process tests.
#pragma once

#include <kx/kx.h>
#include <corvel/src/agent/engine.h>

#include <string>

namespace apptest {

// What the agent's loop does once a request is done: the settings group
// hands a request's columns to the poller from a timer that runs then.
inline void AfterRequest()
{
    for (int pass = 0; pass < 2; ++pass)
        corvel::LoopRunOnce(20);
}

// The SET's error status, 0 on success.
inline int SetInt(const std::string& oid, int v)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, oid.c_str());
    KXVarBindSetInt(&vb, KX_ASN_INTEGER, v);
    KX_SNMPERROR_T err{};
    int rc = KXMibSet(&vb, &err);
    KXVarBindFree(&vb);
    AfterRequest();
    return rc;
}

inline int SetStr(const std::string& oid, const std::string& v)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, oid.c_str());
    KXVarBindSetOctets(&vb, KX_ASN_OCTETSTRING, v.data(), int(v.size()));
    KX_SNMPERROR_T err{};
    int rc = KXMibSet(&vb, &err);
    KXVarBindFree(&vb);
    AfterRequest();
    return rc;
}

// Instances under prefix.
inline int Count(const std::string& prefix)
{
    KX_OBJID_T base;
    KXObjidSetStr(&base, prefix.c_str());
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    vb.oid = base;
    int n = 0;
    while (KXMibGetNext(&vb) && KXObjidIsPrefix(&base, &vb.oid))
        ++n;
    KXVarBindFree(&vb);
    return n;
}

}  // namespace apptest
