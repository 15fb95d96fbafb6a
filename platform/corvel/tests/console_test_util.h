// Helpers for the console's in-process tests: a configuration directory
// with the configurator test plug-in loaded, and console lines run with
// their output collected.
#ifndef CORVEL_CONSOLE_TEST_UTIL_H
#define CORVEL_CONSOLE_TEST_UTIL_H

#include "console/console.h"
#include "engine_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace consoletest {

struct Result {
    bool ok = false;
    std::string out;
};

inline Result Exec(const std::string& line, corvel::RunOptions opts = corvel::RunOptions())
{
    // the lock keeps other threads' commands out of this one's output
    corvel::DispatchGuard g(corvel::DispatchMutex());
    corvel::CollectOutput collect;
    Result r;
    {
        corvel::OutputScope scope(&collect);
        r.ok = corvel::ConsoleRunLine(line, opts);
    }
    r.out = collect.text;
    return r;
}

// The value part of "snmp get" output ("INTEGER: 5"), or the error text.
inline std::string Get(const std::string& oid)
{
    Result r = Exec("snmp get " + oid);
    size_t eq = r.out.find(" = ");
    std::string v = eq == std::string::npos ? r.out : r.out.substr(eq + 3);
    if (!v.empty() && v.back() == '\n')
        v.pop_back();
    return v;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The configurator test plug-in loaded in a fresh configuration directory.
class WithCfgmod : public ::testing::Test {
protected:
    void SetUp() override
    {
        enginetest::UseConfig(m_dir, InitCfg());
        corvel::LoaderSetModuleDir(enginetest::StageModules());
        ASSERT_GT(KXSubAgentLoad("cfgmod", 0), 0);
    }
    void TearDown() override
    {
        corvel::LoaderUnloadAll();
        corvel::LoopResetStop();
    }
    virtual std::string InitCfg() { return ""; }
    // Unloads every module and loads cfgmod again: empty tables.
    void Reload()
    {
        corvel::LoaderUnloadAll();
        ASSERT_GT(KXSubAgentLoad("cfgmod", 0), 0);
    }
    std::string Walk(const std::string& oid)
    {
        return Exec("snmp walk " + oid).out;
    }
    enginetest::TempDir m_dir;
};

}  // namespace consoletest

#endif
