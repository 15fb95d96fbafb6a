// The fixture base of the application-server monitors' end-to-end tests:
// one test HTTP server and one agent shared by the cases of a test program,
// with the snmpset/snmpget/snmpwalk calls those cases make. The derived
// fixture's SetUpTestSuite creates both; TearDownTestSuite here ends them.
#pragma once

#include "agent_process.h"
#include "kx_http_server.h"
#include "text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kxe2e {

class HttpModuleE2e : public ::testing::Test {
protected:
    static void TearDownTestSuite()
    {
        delete s_agent;
        s_agent = nullptr;
        delete s_server;
        s_server = nullptr;
    }

    static RunResult Set(const std::string& args)
    {
        return s_agent->run("snmpset -v2c -c private -On {agent} " + args);
    }
    static std::string Get(const std::string& oid)
    {
        return Trim(s_agent->run("snmpget -v2c -c public -On -Oqv {agent} " + oid).out);
    }
    // "suffix value" lines under oid
    static std::vector<std::string> Walk(const std::string& oid)
    {
        std::vector<std::string> out;
        for (const std::string& l : Lines(s_agent->run("snmpwalk -v2c -c public -On -Oq {agent} " + oid).out)) {
            if (l.find("No Such") != std::string::npos || l.find("No more") != std::string::npos)
                continue;
            out.push_back(l.rfind(oid + ".", 0) == 0 ? l.substr(oid.size() + 1) : l);
        }
        return out;
    }
    static bool Within(std::chrono::milliseconds limit, const std::function<bool()>& pred)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    inline static kxtest::HttpServer* s_server = nullptr;
    inline static AgentProcess* s_agent = nullptr;
};

}  // namespace kxe2e
