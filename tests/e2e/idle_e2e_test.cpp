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
    // At rest once one whole second passes with no more than the allowed
    // wake-ups: the start's own work (first samples, module threads) is over.
    using Clock = std::chrono::steady_clock;
    const pid_t pid = agent.agentPid();
    const auto settleBy = Clock::now() + std::chrono::seconds(30);
    long before = Switches(pid);
    ASSERT_GE(before, 0);
    for (auto from = Clock::now();;) {
        std::this_thread::sleep_until(from + std::chrono::seconds(1));
        const long now = Switches(pid);
        ASSERT_GE(now, 0) << agent.log();
        if (now - before <= 2)
            break;
        ASSERT_LT(Clock::now(), settleBy) << "the agent never came to rest\n" << agent.log();
        before = now;
        from = Clock::now();
    }
    // The window's length is what the clock says, not what was asked for, so
    // a late wake-up of this test on a busy machine does not count against
    // the agent.
    before = Switches(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_until(start + std::chrono::seconds(6));
    const long after = Switches(pid);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_TRUE(agent.running()) << agent.log();
    EXPECT_LE(double(after - before), 2.0 * seconds) << "context switches in " << seconds << " s";
}

}  // namespace
