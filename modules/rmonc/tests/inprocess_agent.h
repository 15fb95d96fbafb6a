// The real core in a test program: configuration in a temporary directory,
// no SNMP socket, the modules of init.cfg loaded from the staged tree, the
// main loop on a thread. Requests go through the core's internal routing.
#ifndef RMONC_TESTS_INPROCESS_AGENT_H
#define RMONC_TESTS_INPROCESS_AGENT_H

#include <kx/kx.h>
#include <kx/tessaro.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace rmonctest {

class Agent : public ::testing::Environment {
public:
    explicit Agent(std::vector<std::string> extraLines = {}) : extra(std::move(extraLines)) {}
    void SetUp() override
    {
        char tmpl[] = "/tmp/rmonc-module-XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream cfg(dir + "/init.cfg");
        cfg << "ReadCommunity=public\n"
            << "CommunitySources=127.0.0.0/8\n"
            << "ModuleDir=" << KX_TEST_MODULE_DIR << "\n"
            << "Modules=rmonc\n"
            << "LogLevel=1\n";
        for (const std::string& line : extra)
            cfg << line << "\n";
        cfg.close();
        master = KXMasterCreate();
        ASSERT_NE(master, nullptr);
        master->m_noSnmpPort = 1;
        ASSERT_TRUE(master->SetConfigDir(dir.c_str()));
        ASSERT_TRUE(master->ReadCfg());
        ASSERT_TRUE(master->Init(0));
        loop = std::thread([this] { master->Main(nullptr); });
    }
    void TearDown() override
    {
        if (master)
            master->Terminate();
        if (loop.joinable())
            loop.join();
        if (master)
            KXMasterDestroy(master);
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir.c_str());
    }

    std::vector<std::string> extra;
    std::string dir;
    tessaro::CMasterAgent* master = nullptr;
    std::thread loop;
};

inline int SetValue(const std::string& oid, const KX_VARBIND_T& value)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXVarBindCopy(&vb, &value);
    KXObjidSetStr(&vb.oid, oid.c_str());
    KX_SNMPERROR_T err{};
    int rc = KXMibSet(&vb, &err);
    KXVarBindFree(&vb);
    return rc;
}

// Internal SET of one INTEGER binding: the error status, 0 on success.
inline int SetInt(const std::string& oid, int value)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXVarBindSetInt(&vb, KX_ASN_INTEGER, value);
    int rc = SetValue(oid, vb);
    KXVarBindFree(&vb);
    return rc;
}

inline int SetOctets(const std::string& oid, const std::string& bytes)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXVarBindSetOctets(&vb, KX_ASN_OCTETSTRING, bytes.data(), (int)bytes.size());
    int rc = SetValue(oid, vb);
    KXVarBindFree(&vb);
    return rc;
}

// Internal GET: the binding's type into *type, integer values as the result,
// octet strings into *text.
inline uint32_t Get(const std::string& oid, int* type = nullptr, std::string* text = nullptr)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, oid.c_str());
    KXMibGet(&vb);
    if (type)
        *type = vb.value.type;
    uint32_t v = vb.value.type == KX_ASN_OCTETSTRING ? 0 : vb.value.v.u;
    if (text && vb.value.type == KX_ASN_OCTETSTRING)
        text->assign(reinterpret_cast<const char*>(vb.value.v.os.data), vb.value.v.os.len);
    KXVarBindFree(&vb);
    return v;
}

}  // namespace rmonctest

#endif
