// The shipped agent at rest: with every module of the shipped init.cfg and
// no rows, its threads together wake no more than twice a second, so an
// idle host does not pay for work that does not exist.
#include "agent_process.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Voluntary and involuntary context switches of all the process's threads.
long Switches(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    if (!d)
        return -1;
    long total = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream status(tasks + "/" + e->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.find("ctxt_switches:") == std::string::npos)
                continue;
            std::istringstream fields(line.substr(line.find(':') + 1));
            long n = 0;
            fields >> n;
            total += n;
        }
    }
    closedir(d);
    return total;
}

TEST(IdleAgent, ShippedModulesWakeAtMostTwiceASecond)
{
    const std::string modules = kxe2e::ShippedModulesLine();
    ASSERT_FALSE(modules.empty()) << "no Modules= line in the staged init.cfg";
    kxe2e::AgentProcess agent(std::vector<std::string>{modules});
    ASSERT_TRUE(agent.start()) << agent.log();
    // the start's own work (first samples, module threads starting) settles
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long before = Switches(agent.agentPid());
    ASSERT_GE(before, 0);
    const int seconds = 6;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long after = Switches(agent.agentPid());
    ASSERT_TRUE(agent.running()) << agent.log();
    EXPECT_LE(after - before, 2L * seconds) << "context switches in " << seconds << " s";
}

}  // namespace
