// A GoogleTest fixture around one agent: started with a list of modules and
// write community "private", queried with snmpget and snmpset (numeric OIDs,
// enumerations as numbers).
//
//   class MyE2e : public kxe2e::AgentFixture<> {};
//   TEST_F(MyE2e, Answers) { Start("testmod"); auto r = Get(oid); ... }
//
// Base is the GoogleTest class to derive from (TestWithParam<T> for
// parameterized tests).
#ifndef KX_E2E_AGENT_FIXTURE_H
#define KX_E2E_AGENT_FIXTURE_H

#include "agent_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kxe2e {

template <class Base = ::testing::Test>
class AgentFixture : public Base {
protected:
    // modules: the value of "Modules=" ("agentreg,testmod").
    void Start(const std::string& modules)
    {
        agent_ = std::make_unique<AgentProcess>(
            std::vector<std::string>{"Modules=" + modules, "WriteCommunity=private"});
        ASSERT_TRUE(agent_->start()) << agent_->log();
    }
    RunResult Get(const std::string& oids) const
    {
        return agent_->run("snmpget -v2c -c public -On -Oe {agent} " + oids);
    }
    RunResult Set(const std::string& args) const
    {
        return agent_->run("snmpset -v2c -c private -On -Oe {agent} " + args);
    }

    std::unique_ptr<AgentProcess> agent_;
};

} // namespace kxe2e

#endif
