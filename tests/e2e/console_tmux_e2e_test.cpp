// agent-console on a real terminal: an interactive session inside tmux
// (a tmux server of its own) that runs a command, edits a line with the
// cursor keys and backspace, walks the history and quits.
#include "agent_process.h"
#include "text.h"
#include "kx_skip.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>

using namespace std::chrono_literals;
using kxe2e::AgentProcess;

namespace {

const std::string kInterval = ".1.3.6.1.4.1.1977.98.1.3.0";

class Tmux {
public:
    Tmux() : m_socket("kxcon" + std::to_string(getpid())) {}
    ~Tmux() { Cmd("kill-server"); }

    kxe2e::RunResult Cmd(const std::string& args) const
    {
        return kxe2e::RunShell("tmux -L " + m_socket + " " + args + " 2>&1", 10s);
    }
    bool Start(const std::string& command) const
    {
        return Cmd("new-session -d -s console -x 150 -y 40 '" + command + "'").exitCode == 0;
    }
    void Keys(const std::string& keys) const { Cmd("send-keys -t console " + keys); }
    void Type(const std::string& text) const { Cmd("send-keys -t console -l '" + text + "'"); }
    std::string Screen() const { return Cmd("capture-pane -p -t console").out; }
    bool Alive() const { return Cmd("has-session -t console").exitCode == 0; }
    // Waits until the screen shows text `count` times.
    bool WaitFor(const std::string& text, size_t count = 1, std::chrono::milliseconds timeout = 8s) const
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (kxe2e::Count(Screen(), text) >= count)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

private:
    std::string m_socket;
};

TEST(ConsoleTmuxE2e, EditsLinesWalksHistoryAndQuits)
{
    KX_REQUIRE(kxe2e::RunShell("command -v tmux").exitCode == 0, "tmux");
    AgentProcess agent({"Modules=cfgmod"});
    ASSERT_TRUE(agent.start()) << agent.log();
    Tmux tmux;
    ASSERT_TRUE(tmux.Start(kxe2e::StageDir() + "/bin/agent-console -p " + std::to_string(agent.port())));
    // capture-pane drops trailing blanks
    ASSERT_TRUE(tmux.WaitFor("Agent>")) << tmux.Screen();

    tmux.Type("snmp get " + kInterval);
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitFor("INTEGER: 10")) << tmux.Screen();

    // "hllo": three steps left, insert the missing letter
    tmux.Type("cfgmod echo hllo");
    tmux.Keys("Left Left Left");
    tmux.Type("e");
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitFor("echo: hello")) << tmux.Screen();

    // backspace removes the last letter
    tmux.Type("cfgmod echo abcx");
    tmux.Keys("BSpace Enter");
    ASSERT_TRUE(tmux.WaitFor("echo: abc\n")) << tmux.Screen();

    // three entries back is the first command
    tmux.Keys("Up Up Up Enter");
    ASSERT_TRUE(tmux.WaitFor("INTEGER: 10", 2)) << tmux.Screen();

    tmux.Type("quit");
    tmux.Keys("Enter");
    auto end = std::chrono::steady_clock::now() + 5s;
    while (tmux.Alive() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(tmux.Alive());
    // the console is free again for the next operator
    kxe2e::RunResult r = kxe2e::RunArgv(
        {kxe2e::StageDir() + "/bin/agent-console", "-p", std::to_string(agent.port()), "-c", "snmp get " + kInterval});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

}  // namespace
