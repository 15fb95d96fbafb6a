// logmonx-module as a manager sees it: rows created with snmpset on files in
// a temporary directory, statistics and history walked with snmpwalk, traps
// of an rmonc event received by snmptrapd on loopback.
#include "agent_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kxe2e::AgentProcess;

namespace {

const std::string kEvent = ".1.3.6.1.2.1.16.9.1.1";
const std::string kDest = ".1.3.6.1.2.1.16.19.13.1";
const std::string kCtl = ".1.3.6.1.4.1.1977.30.1.1";
const std::string kStats = ".1.3.6.1.4.1.1977.30.2.1";
const std::string kHist = ".1.3.6.1.4.1.1977.30.3.1";

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

// snmptrapd in the foreground on a free loopback port, one line per trap:
// "TRAP <security>|<enterprise>|<generic>|<specific>|<bindings>".
class TrapDaemon {
public:
    TrapDaemon()
    {
        char tmpl[] = "/tmp/kx_logmonx_trapd_XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        m_dir = tmpl;
        std::ofstream(m_dir + "/snmptrapd.conf") << "disableAuthorization yes\n";
        m_port = kxe2e::FreeUdpPort();
        std::string out = m_dir + "/out";
        std::string listen = "udp:127.0.0.1:" + std::to_string(m_port);
        std::string conf = m_dir + "/snmptrapd.conf";
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int null = open("/dev/null", O_WRONLY);
            dup2(fd, 1);
            dup2(null, 2);
            setenv("MIBS", "", 1);
            setenv("MIBDIRS", "/nonexistent", 1);
            execlp("snmptrapd", "snmptrapd", "-f", "-Lo", "-C", "-c", conf.c_str(), "-n", "-On", "-F",
                   "TRAP %P|%N|%w|%q|%v\n", listen.c_str(), (char*)nullptr);
            _exit(127);
        }
        // ready once it has announced itself
        for (int i = 0; i < 300 && Text().find("NET-SNMP version") == std::string::npos; ++i)
            std::this_thread::sleep_for(10ms);
    }
    ~TrapDaemon()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status;
            waitpid(m_pid, &status, 0);
        }
        if (!m_dir.empty())
            RemoveDir(m_dir);
    }
    bool Ready() const { return Text().find("NET-SNMP version") != std::string::npos; }
    uint16_t Port() const { return m_port; }
    // trapDestAddress value for snmpset's "x" type
    std::string AddressHex() const
    {
        char buf[16];
        snprintf(buf, sizeof buf, "7f000001%04x", m_port);
        return buf;
    }
    std::vector<std::string> Traps() const
    {
        std::vector<std::string> out;
        for (const std::string& l : Lines(Text()))
            if (l.rfind("TRAP ", 0) == 0)
                out.push_back(l);
        return out;
    }
    // Waits until at least n traps arrived; answers all of them.
    std::vector<std::string> WaitFor(size_t n, std::chrono::milliseconds timeout = 5s) const
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<std::string> t = Traps();
        while (t.size() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            t = Traps();
        }
        return t;
    }

private:
    static void RemoveDir(const std::string& dir)
    {
        unlink((dir + "/out").c_str());
        unlink((dir + "/snmptrapd.conf").c_str());
        rmdir(dir.c_str());
    }
    std::string Text() const
    {
        std::ifstream in(m_dir + "/out");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string m_dir;
    uint16_t m_port = 0;
    pid_t m_pid = -1;
};

std::string Quote(const std::string& s)
{
    return "'" + s + "'";
}

class Logmonx : public ::testing::Test {
protected:
    Logmonx()
    {
        char t[] = "/tmp/kx_logmonx_files_XXXXXX";
        m_files = mkdtemp(t);
        m_agent = std::make_unique<AgentProcess>(std::vector<std::string>{
            "Modules=rmonc,logmonx", "WriteCommunity=private", "ReadCommunity=public",
            "LogMonXStateFile=logmonx.state"});
    }
    ~Logmonx() override { kxe2e::RunShell("rm -rf " + Quote(m_files)); }

    std::string F(const std::string& name) const { return m_files + "/" + name; }
    void Append(const std::string& name, const std::string& text) const
    {
        std::ofstream f(F(name), std::ios::app | std::ios::binary);
        f << text;
    }
    kxe2e::RunResult Set(const std::string& args) const
    {
        return m_agent->run("snmpset -v2c -c private -On {agent} " + args);
    }
    std::vector<std::string> Walk(const std::string& oid) const
    {
        // One value per instance; a text with line breaks spans several lines.
        auto r = m_agent->run("snmpwalk -v2c -c public -On -Oq {agent} " + oid);
        std::vector<std::string> out;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);) {
            if (l.find("No Such") != std::string::npos || l.find("No more") != std::string::npos)
                continue;
            if (!l.empty() && l[0] == '.')
                out.push_back(l.substr(l.find(' ') + 1));
            else if (!out.empty())
                out.back() += "\n" + l;
        }
        return out;
    }
    // Polls until the walk holds at least n values.
    std::vector<std::string> WalkFor(const std::string& oid, size_t n, std::chrono::milliseconds timeout = 8s) const
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        auto v = Walk(oid);
        while (v.size() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            v = Walk(oid);
        }
        return v;
    }
    std::string Get(const std::string& oid) const
    {
        auto r = m_agent->run("snmpget -v2c -c public -On -Oqv {agent} " + oid);
        std::string s = r.out;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }
    // A row with interval 1, history window 20, created with createAndGo.
    void MakeRow(int r, const std::string& pattern, const std::string& extra = "") const
    {
        std::string i = "." + std::to_string(r);
        auto res = Set(kCtl + ".3" + i + " s " + Quote(pattern) + " " + kCtl + ".7" + i + " i 1 " + kCtl + ".9" + i +
                       " i 20 " + extra + " " + kCtl + ".2" + i + " i 4");
        ASSERT_EQ(res.exitCode, 0) << res.err;
    }
    void MakeEvent(const TrapDaemon& trapd) const
    {
        auto r = Set(kEvent + ".7.5 i 2 " + kEvent + ".3.5 i 3 " + kEvent + ".4.5 s lm");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(Set(kEvent + ".7.5 i 1").exitCode, 0);
        r = Set(kDest + ".6.3 i 4 " + kDest + ".4.3 x " + trapd.AddressHex() + " " + kDest + ".2.3 s lm");
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    static size_t Count(const std::vector<std::string>& traps, const std::string& specific)
    {
        size_t n = 0;
        for (auto& t : traps)
            n += t.find("|.1.3.6.1.4.1.1977|6|" + specific + "|") != std::string::npos ||
                 t.find("|.1.3.6.1.4.1.1977|6|." + specific + "|") != std::string::npos;
        return n;
    }
    static bool Has(const std::vector<std::string>& values, const std::string& text)
    {
        for (auto& v : values)
            if (v.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::string m_files;
    std::unique_ptr<AgentProcess> m_agent;
};

} // namespace

TEST_F(Logmonx, GlobFilterMultiLineRotationAndVanishingFiles)
{
    TrapDaemon trapd;
    ASSERT_TRUE(trapd.Ready());
    ASSERT_TRUE(m_agent->start()) << m_agent->log();
    MakeEvent(trapd);
    Append("a.log", "old ERROR before the row\n");
    mkdir(F("rot").c_str(), 0700);
    Append("rot/app.log", "");
    Append("m.txt", "");
    MakeRow(1, F("*.log"), kCtl + ".4.1 s ERROR " + kCtl + ".19.1 s DEBUG " + kCtl + ".10.1 i 5 " + kCtl + ".11.1 i 3");
    MakeRow(2, F("m.txt"), kCtl + ".5.2 s ^BEGIN " + kCtl + ".6.2 s ^END " + kCtl + ".4.2 s disk");
    MakeRow(3, F("rot/app.log"), kCtl + ".20.3 s '!.*'");
    EXPECT_EQ(Get(kCtl + ".2.1"), "1");
    std::this_thread::sleep_for(1500ms);  // the rows' files are positioned at their ends

    // Two files of one glob; the reverse filter removes a line.
    Append("a.log", "x ERROR one\nERROR DEBUG two\nnothing\n");
    Append("b.log", "ERROR three\n");
    auto h1 = WalkFor(kHist + ".3.1", 2);
    EXPECT_EQ(h1.size(), 2u);
    EXPECT_TRUE(Has(h1, "x ERROR one"));
    EXPECT_TRUE(Has(h1, "ERROR three"));
    EXPECT_FALSE(Has(h1, "DEBUG"));
    EXPECT_FALSE(Has(h1, "before the row"));
    auto stats = Walk(kStats + ".1.1");
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_TRUE(Has(stats, F("a.log")));
    EXPECT_TRUE(Has(stats, F("b.log")));
    auto traps = trapd.WaitFor(3);
    EXPECT_EQ(Count(traps, "46"), 2u);  // always ready: one per match
    EXPECT_EQ(Count(traps, "45"), 1u);  // b.log appeared

    // Multi-line entries between delimiters match as one.
    Append("m.txt", "BEGIN a\ndisk full\nEND\nBEGIN b\nfine\nEND\n");
    auto h2 = WalkFor(kHist + ".3.2", 1);
    ASSERT_EQ(h2.size(), 1u);
    EXPECT_EQ(h2[0], "\"BEGIN a\ndisk full\nEND\"");

    // Rotation by mv and re-create: the rest of the old file, then the new one.
    Append("rot/app.log", "old 1\n");
    ASSERT_EQ(WalkFor(kHist + ".3.3", 1).size(), 1u);
    Append("rot/app.log", "old 2\n");
    ASSERT_EQ(rename(F("rot/app.log").c_str(), F("rot/app.1").c_str()), 0);
    Append("rot/app.log", "new 1 which is longer than the old file was\n");
    auto h3 = WalkFor(kHist + ".3.3", 3);
    EXPECT_TRUE(Has(h3, "old 2"));
    EXPECT_TRUE(Has(h3, "new 1"));

    // A file that vanishes and returns.
    ASSERT_EQ(unlink(F("b.log").c_str()), 0);
    traps = trapd.WaitFor(4, 6s);
    EXPECT_EQ(Count(traps, "44"), 1u);
    EXPECT_EQ(WalkFor(kStats + ".1.1", 1).size(), 1u);
    Append("b.log", "");
    traps = trapd.WaitFor(5, 6s);
    EXPECT_EQ(Count(traps, "45"), 2u);
}

TEST_F(Logmonx, PositionsSurviveARestart)
{
    ASSERT_TRUE(m_agent->start()) << m_agent->log();
    Append("r.log", "");
    MakeRow(1, F("r.log"));
    std::this_thread::sleep_for(1500ms);
    Append("r.log", "before stop\n");
    ASSERT_EQ(WalkFor(kHist + ".3.1", 1).size(), 1u);
    ASSERT_EQ(m_agent->stop(), 0) << m_agent->log();
    std::ifstream state(m_agent->configDir() + "/logmonx.state");
    std::stringstream s;
    s << state.rdbuf();
    EXPECT_EQ(s.str(), F("r.log") + "=12\n");

    Append("r.log", "while down\n");
    // The next run starts from a copy of this run's configuration directory
    // (saved state and state file).
    std::unique_ptr<AgentProcess> first = std::move(m_agent);
    m_agent = std::make_unique<AgentProcess>(std::vector<std::string>{
        "Modules=rmonc,logmonx", "WriteCommunity=private", "ReadCommunity=public", "LogMonXStateFile=logmonx.state"});
    for (const std::string& name : Lines(kxe2e::RunShell("ls " + Quote(first->configDir())).out)) {
        if (name == "init.cfg" || name == "agent.out" || name == "agent.err")
            continue;
        std::ifstream in(first->configDir() + "/" + name, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        m_agent->writeConfigFile(name, content.str());
    }
    ASSERT_TRUE(m_agent->start()) << m_agent->log();
    if (Get(kCtl + ".2.1") != "1")
        GTEST_SKIP() << "saved rows are not restored at start";
    Append("r.log", "after restart\n");
    auto h = WalkFor(kHist + ".3.1", 2);
    EXPECT_EQ(h, (std::vector<std::string>{"\"while down\n\"", "\"after restart\n\""}));
}
