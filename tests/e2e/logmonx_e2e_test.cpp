// logmonx-module as a manager sees it: rows created with snmpset on files in
// a temporary directory, statistics and history walked with snmpwalk, traps
// of an rmonc event received by snmptrapd on loopback.
#include "agent_process.h"
#include "text.h"
#include "trap_daemon.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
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
using kxe2e::Lines;
using kxe2e::ShellQuote;
using kxe2e::TrapDaemon;

namespace {

// Entry OIDs without a trailing dot. The tests append ".column.row" themselves, so kCtl + ".2.1"
// is column 2 of row 1.
const std::string kEvent = ".1.3.6.1.2.1.16.9.1.1";
const std::string kDest = ".1.3.6.1.2.1.16.19.13.1";
const std::string kCtl = ".1.3.6.1.4.1.1977.30.1.1";
const std::string kStats = ".1.3.6.1.4.1.1977.30.2.1";
const std::string kHist = ".1.3.6.1.4.1.1977.30.3.1";

// Gives each test its own directory and its own agent. The agent is only constructed here: a test
// calls start() itself before any Set, Get or Walk.
class Logmonx : public ::testing::Test {
protected:
    Logmonx()
    {
        // mkdtemp writes the final name into this array, so it has to be writable and cannot be a
        // string literal.
        char t[] = "/tmp/kx_logmonx_files_XXXXXX";
        m_files = mkdtemp(t);
        m_agent = std::make_unique<AgentProcess>(std::vector<std::string>{
            "Modules=rmonc,logmonx", "WriteCommunity=private", "ReadCommunity=public",
            "LogMonXStateFile=logmonx.state"});
    }
    ~Logmonx() override { kxe2e::RunShell("rm -rf " + ShellQuote(m_files)); }

    std::string F(const std::string& name) const { return m_files + "/" + name; }
    // The stream closes on return, so the text is in the file by then. A missing file is created,
    // and empty text does just that.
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
            // With -On an instance line starts with a dot, so any other line continues the value
            // before it. The value "while down\n" prints as two lines, the second a lone quote,
            // and is joined again here. Test texts must therefore have no line that starts with a
            // dot.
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
        // Running out of time is not an error here: the short result comes back and the caller
        // checks the size.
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
        // Everything goes in one snmpset with the status column last. extra is pasted in as it
        // stands, so callers do their own shell quoting.
        std::string i = "." + std::to_string(r);
        auto res = Set(kCtl + ".3" + i + " s " + ShellQuote(pattern) + " " + kCtl + ".7" + i + " i 1 " + kCtl + ".9" + i +
                       " i 20 " + extra + " " + kCtl + ".2" + i + " i 4");
        ASSERT_EQ(res.exitCode, 0) << res.err;
    }
    void MakeEvent(const TrapDaemon& trapd) const
    {
        // The event row is filled in while under creation (2) and then made valid (1). The
        // community "lm" ties it to the trap destination set below; the two must stay equal.
        auto r = Set(kEvent + ".7.5 i 2 " + kEvent + ".3.5 i 3 " + kEvent + ".4.5 s lm");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(Set(kEvent + ".7.5 i 1").exitCode, 0);
        r = Set(kDest + ".6.3 i 4 " + kDest + ".4.3 x " + trapd.addressHex() + " " + kDest + ".2.3 s lm");
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    static size_t Count(const std::vector<std::string>& traps, const std::string& specific)
    {
        size_t n = 0;
        // The specific number may be printed with or without a leading dot. The || yields 0 or 1,
        // so a trap counts once, and the closing bar keeps "4" from matching "44".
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
    ASSERT_TRUE(trapd.ready());
    ASSERT_TRUE(m_agent->start()) << m_agent->log();
    MakeEvent(trapd);
    Append("a.log", "old ERROR before the row\n");
    // The statistics check below wants exactly two names for row 1, so its *.log must not reach
    // into this subdirectory.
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
    // b.log first exists now, after the rows were positioned, so its first line must be read,
    // unlike the old line of a.log.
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
    // The trap list is cumulative: 3 here (two 46, one 45), 4 after the unlink, 5 once b.log is
    // back.
    auto traps = trapd.waitFor(3);
    EXPECT_EQ(Count(traps, "46"), 2u);  // always ready: one per match
    EXPECT_EQ(Count(traps, "45"), 1u);  // b.log appeared

    // Multi-line entries between delimiters match as one.
    Append("m.txt", "BEGIN a\ndisk full\nEND\nBEGIN b\nfine\nEND\n");
    auto h2 = WalkFor(kHist + ".3.2", 1);
    ASSERT_EQ(h2.size(), 1u);
    // Full equality shows that both delimiter lines belong to the entry and that no line break
    // follows END.
    EXPECT_EQ(h2[0], "\"BEGIN a\ndisk full\nEND\"");

    // Rotation by mv and re-create: the rest of the old file, then the new one.
    Append("rot/app.log", "old 1\n");
    // Waiting for "old 1" puts the reader in the middle of the file, so "old 2" can still be
    // unread when the rename comes.
    ASSERT_EQ(WalkFor(kHist + ".3.3", 1).size(), 1u);
    Append("rot/app.log", "old 2\n");
    ASSERT_EQ(rename(F("rot/app.log").c_str(), F("rot/app.1").c_str()), 0);
    // The old file held 12 bytes and this line has 44, so the size never shrinks. A reader that
    // went by size alone would go on at 12 and miss "new 1".
    Append("rot/app.log", "new 1 which is longer than the old file was\n");
    auto h3 = WalkFor(kHist + ".3.3", 3);
    EXPECT_TRUE(Has(h3, "old 2"));
    EXPECT_TRUE(Has(h3, "new 1"));

    // A file that vanishes and returns.
    ASSERT_EQ(unlink(F("b.log").c_str()), 0);
    traps = trapd.waitFor(4, 6s);
    EXPECT_EQ(Count(traps, "44"), 1u);
    EXPECT_EQ(WalkFor(kStats + ".1.1", 1).size(), 1u);
    Append("b.log", "");
    traps = trapd.waitFor(5, 6s);
    EXPECT_EQ(Count(traps, "45"), 2u);
}

// A second row follows a file whose name holds a line break, '=' text and
// '|': its line in the state file is quoted and gives back the same path.
TEST_F(Logmonx, PositionsSurviveARestart)
{
    const std::string odd = "h \"q\"\n*=0 key=1|7 \\ \xc3\xa9.log";
    // Quotes and the backslash get a backslash, the line break becomes \n and the two non-ASCII
    // bytes become upper-case \x escapes. The asterisk, '=' and '|' stay as they are.
    const std::string oddQuoted = "h \\\"q\\\"\\n*=0 key=1|7 \\\\ \\xC3\\xA9.log";
    ASSERT_TRUE(m_agent->start()) << m_agent->log();
    Append("r.log", "");
    Append(odd, "");
    MakeRow(1, F("r.log"));
    // The glob picks up the odd name, which therefore never has to pass through snmpset.
    MakeRow(2, F("h*.log"));
    std::this_thread::sleep_for(1500ms);
    Append("r.log", "before stop\n");
    Append(odd, "before stop\n");
    // Both lines must have been read before the stop, or the saved positions would not be 12.
    ASSERT_EQ(WalkFor(kHist + ".3.1", 1).size(), 1u);
    ASSERT_EQ(WalkFor(kHist + ".3.2", 1).size(), 1u);
    ASSERT_EQ(m_agent->stop(), 0) << m_agent->log();
    std::ifstream state(m_agent->configDir() + "/logmonx.state");
    std::stringstream s;
    s << state.rdbuf();
    // "before stop\n" is 12 bytes, hence both positions. The h line is expected first although its
    // row is the second.
    EXPECT_EQ(s.str(), "# \"key\"=value lines, keys quoted\n\"" + F(oddQuoted) + "\"=12\n\"" + F("r.log") + "\"=12\n");

    Append("r.log", "while down\n");
    Append(odd, "while down\n");
    // The next run starts from a copy of this run's configuration directory
    // (saved state and state file).
    std::unique_ptr<AgentProcess> first = std::move(m_agent);
    // The state file name must match the one in the constructor, or the copied file would not be
    // found.
    m_agent = std::make_unique<AgentProcess>(std::vector<std::string>{
        "Modules=rmonc,logmonx", "WriteCommunity=private", "ReadCommunity=public", "LogMonXStateFile=logmonx.state"});
    for (const std::string& name : Lines(kxe2e::RunShell("ls " + ShellQuote(first->configDir())).out)) {
        // The new agent keeps its own configuration and output files.
        if (name == "init.cfg" || name == "agent.out" || name == "agent.err")
            continue;
        std::ifstream in(first->configDir() + "/" + name, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        m_agent->writeConfigFile(name, content.str());
    }
    ASSERT_TRUE(m_agent->start()) << m_agent->log();
    // No MakeRow was called for this agent, so an active row 1 can only come from the copied
    // state.
    ASSERT_EQ(Get(kCtl + ".2.1"), "1") << m_agent->log();
    Append("r.log", "after restart\n");
    Append(odd, "after restart\n");
    auto h = WalkFor(kHist + ".3.1", 2);
    // Starting at byte 12 neither repeats "before stop" nor loses what was written while the agent
    // was down.
    EXPECT_EQ(h, (std::vector<std::string>{"\"while down\n\"", "\"after restart\n\""}));
    EXPECT_EQ(WalkFor(kHist + ".3.2", 2), h);
}
