// filemon-module as a manager sees it: control rows created with snmpset on
// files in a temporary directory, the data table read with snmpget and
// snmpwalk, traps .0.56 of an rmonc event (log and trap) received by
// snmptrapd on loopback. Trigger events are pulsed through agentinfo's event
// scalar. A row watching the relative update time sends a trap on every run
// of its monitor; counting those gives the tests a clock of runs to wait on
// instead of fixed sleeps.
#include "agent_process.h"
#include "text.h"
#include "trap_daemon.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kxe2e::AgentProcess;
using kxe2e::ShellQuote;
using kxe2e::TrapDaemon;

namespace {

const std::string kEvent = ".1.3.6.1.2.1.16.9.1.1";
const std::string kDest = ".1.3.6.1.2.1.16.19.13.1";
const std::string kDestX = ".1.3.6.1.4.1.1977.1.8.1";
const std::string kCtl = ".1.3.6.1.4.1.1977.48.1.1";
const std::string kData = ".1.3.6.1.4.1.1977.48.2.1";
const std::string kPulse = ".1.3.6.1.4.1.1977.1.3.3.0";
constexpr int kClockRow = 13;

void Write(const std::string& path, const std::string& text, bool append = false)
{
    std::ofstream f(path, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
    f << text;
}

std::string PathIndex(int r, const std::string& path)
{
    const size_t n = path.size() < 115 ? path.size() : 115;
    std::string s = std::to_string(r) + "." + std::to_string(n);
    for (size_t i = path.size() - n; i < path.size(); ++i)
        s += "." + std::to_string(static_cast<unsigned char>(path[i]));
    return s;
}

// The control row a trap .0.56 came from (its first binding names the
// row's directory column), or 0.
int RowOf(const std::string& trap)
{
    const std::string key = kCtl + ".5.";
    size_t p = trap.find(key);
    return p == std::string::npos ? 0 : std::atoi(trap.c_str() + p + key.size());
}

std::string Sha1Text(const std::string& path)
{
    std::string hex = kxe2e::RunShell("sha1sum " + ShellQuote(path)).out.substr(0, 40);
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        char piece[4];
        std::snprintf(piece, sizeof piece, "%x ", static_cast<unsigned>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        out += piece;
    }
    return out;
}

class Filemon : public ::testing::Test {
protected:
    Filemon()
    {
        char t[] = "/tmp/kx_filemon_files_XXXXXX";
        m_files = mkdtemp(t);
    }
    ~Filemon() override { kxe2e::RunShell("rm -rf " + ShellQuote(m_files)); }

    void StartAgent(std::vector<std::string> extra = {})
    {
        std::vector<std::string> cfg{"Modules=rmonc,agentinfo,filemon", "WriteCommunity=private",
                                     "ReadCommunity=public"};
        cfg.insert(cfg.end(), extra.begin(), extra.end());
        m_agent = std::make_unique<AgentProcess>(cfg);
        ASSERT_TRUE(m_agent->start()) << m_agent->log();
        // Event 5 logs and sends traps to snmptrapd; event 9 only triggers.
        auto r = Set(kEvent + ".7.5 i 2 " + kEvent + ".3.5 i 4 " + kEvent + ".4.5 s fm");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(Set(kEvent + ".7.5 i 1").exitCode, 0);
        ASSERT_EQ(Set(kEvent + ".7.9 i 2 " + kEvent + ".3.9 i 1").exitCode, 0);
        ASSERT_EQ(Set(kEvent + ".7.9 i 1").exitCode, 0);
        r = Set(kDest + ".6.3 i 4 " + kDest + ".4.3 x " + m_trapd.addressHex() + " " + kDest + ".2.3 s fm");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // SNMPv2c traps: an SNMPv1 trap cannot carry the Counter64 values.
        ASSERT_EQ(Set(kDestX + ".2.3 i 2").exitCode, 0);
        ASSERT_EQ(Set(kDestX + ".7.3 i 2").exitCode, 0);
        ASSERT_EQ(Set(kDestX + ".2.3 i 1").exitCode, 0);
    }

    std::string F(const std::string& name) const { return m_files + "/" + name; }
    // Replaces the file's contents in one step (a new file renamed over it),
    // so no run sees half of it.
    void Rewrite(const std::string& path, const std::string& text) const
    {
        Write(F("rewrite.tmp"), text);
        ASSERT_EQ(rename(F("rewrite.tmp").c_str(), path.c_str()), 0);
    }
    std::string Dir(int r) const { return F("c" + std::to_string(r)); }

    kxe2e::RunResult Set(const std::string& args) const
    {
        return m_agent->run("snmpset -v2c -c private -On {agent} " + args);
    }
    std::string Get(const std::string& oid) const
    {
        auto r = m_agent->run("snmpget -v2c -c public -On -Oqv {agent} " + oid);
        return kxe2e::Trim(r.out);
    }
    std::vector<std::string> Walk(const std::string& oid) const
    {
        auto r = m_agent->run("snmpwalk -v2c -c public -On -Oq {agent} " + oid);
        std::vector<std::string> out;
        for (const std::string& l : kxe2e::Lines(r.out))
            if (l.rfind(oid + ".", 0) == 0)
                out.push_back(l);
        return out;
    }
    // A row on its own directory (created first), running every second,
    // sending event 5 for every change unless extra says otherwise.
    void MakeRow(int r, int attribute, const std::string& extra = "", int fileType = 1) const
    {
        mkdir(Dir(r).c_str(), 0755);
        const std::string i = "." + std::to_string(r);
        auto res = Set(kCtl + ".5" + i + " s " + ShellQuote(Dir(r)) + " " + kCtl + ".8" + i + " i " +
                       std::to_string(attribute) + " " + kCtl + ".7" + i + " i " + std::to_string(fileType) + " " +
                       kCtl + ".9" + i + " i 1 " + kCtl + ".10" + i + " i 5 " + kCtl + ".11" + i + " i 3 " + extra +
                       " " + kCtl + ".2" + i + " i 4");
        ASSERT_EQ(res.exitCode, 0) << r << ": " << res.err;
    }
    // Until every listed row's monitor has ended a run that matched paths.
    bool WaitFirstRuns(const std::vector<int>& rows) const
    {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        for (int r : rows) {
            while (Get(kCtl + ".20." + std::to_string(r)) == "0") {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                std::this_thread::sleep_for(50ms);
            }
        }
        return true;
    }
    std::map<int, int> TrapsByRow() const
    {
        std::map<int, int> n;
        for (const std::string& t : m_trapd.traps())
            ++n[RowOf(t)];
        return n;
    }
    std::vector<std::string> TrapsOf(int r) const
    {
        std::vector<std::string> out;
        for (const std::string& t : m_trapd.traps())
            if (RowOf(t) == r)
                out.push_back(t);
        return out;
    }
    // Until row r has sent n traps.
    bool WaitTraps(int r, int n, std::chrono::milliseconds timeout = 10s) const
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (static_cast<int>(TrapsOf(r).size()) < n) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    // Until the clock row has run twice more: every row running each second
    // has then run at least once since the call.
    bool WaitRuns() const
    {
        return WaitTraps(kClockRow, static_cast<int>(TrapsOf(kClockRow).size()) + 3);
    }

    TrapDaemon m_trapd;
    std::string m_files;
    std::unique_ptr<AgentProcess> m_agent;
};

struct Case {
    int row;
    int attribute;
    int fileType;
    const char* what;
};

} // namespace

TEST_F(Filemon, EveryAttributeTrapsOncePerChangeAndShowsItsValue)
{
    ASSERT_TRUE(m_trapd.ready());
    StartAgent();
    const Case cases[] = {
        {1, 1, 1, "append"},           {2, 2, 1, "append"},          {3, 3, 1, "truncate"},
        {4, 4, 1, "rewrite"},          {5, 5, 1, "touch -a"},        {6, 6, 1, "touch -m"},
        {7, 7, 1, "chmod"},            {9, 9, 1, "chmod"},           {10, 10, 2, "add entry"},
        {11, 11, 2, "remove entry"},   {12, 12, 2, "add entry"},     {kClockRow, 13, 1, "every run"},
        {14, 14, 1, "create"},         {15, 15, 1, "delete"},        {16, 14, 1, "delete, re-create"},
    };
    for (const Case& c : cases) {
        mkdir(Dir(c.row).c_str(), 0755);
        if (c.fileType == 2) {
            mkdir((Dir(c.row) + "/d").c_str(), 0755);
            Write(Dir(c.row) + "/d/x", "1");
        } else {
            Write(Dir(c.row) + "/f", "12345");
            chmod((Dir(c.row) + "/f").c_str(), 0644);
        }
    }
    Write(Dir(4) + "/same", "hello");
    for (const Case& c : cases)
        MakeRow(c.row, c.attribute, "", c.fileType);
    std::vector<int> rows;
    for (const Case& c : cases)
        rows.push_back(c.row);
    ASSERT_TRUE(WaitFirstRuns(rows));
    ASSERT_TRUE(WaitTraps(kClockRow, 1));

    // One change per row.
    Write(Dir(1) + "/f", "678", true);
    Write(Dir(2) + "/f", "6", true);
    ASSERT_EQ(truncate((Dir(3) + "/f").c_str(), 2), 0);
    Rewrite(Dir(4) + "/same", "hello");  // the same bytes: no change
    Rewrite(Dir(4) + "/f", "54321");
    struct timespec keep = {0, UTIME_OMIT}, past = {1000000000, 0};
    struct timespec atime[2] = {past, keep}, mtime[2] = {keep, past};
    ASSERT_EQ(utimensat(AT_FDCWD, (Dir(5) + "/f").c_str(), atime, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, (Dir(6) + "/f").c_str(), mtime, 0), 0);
    chmod((Dir(7) + "/f").c_str(), 0600);
    chmod((Dir(9) + "/f").c_str(), 0600);
    Write(Dir(10) + "/d/y", "1");
    unlink((Dir(11) + "/d/x").c_str());
    Write(Dir(12) + "/d/z", "1");
    Write(Dir(14) + "/g", "1");
    unlink((Dir(15) + "/f").c_str());
    unlink((Dir(16) + "/f").c_str());
    for (const Case& c : cases) {
        if (c.row != 16) {
            EXPECT_TRUE(WaitTraps(c.row, 1)) << c.what << ", attribute " << c.attribute;
        }
    }
    ASSERT_TRUE(WaitRuns());
    EXPECT_TRUE(TrapsOf(16).empty());
    Write(Dir(15) + "/f", "back");  // a watched path that returns is not a deletion
    Write(Dir(16) + "/f", "back");  // but a creation
    ASSERT_TRUE(WaitTraps(16, 1));
    ASSERT_TRUE(WaitRuns());

    auto counts = TrapsByRow();
    for (const Case& c : cases) {
        if (c.row != kClockRow) {
            EXPECT_EQ(counts[c.row], 1) << c.what << ", attribute " << c.attribute;
        }
    }
    EXPECT_EQ(counts[0], 0);  // nothing but this module's traps
    // Six bindings of the module's objects, the whole path in the second.
    for (const std::string& t : TrapsOf(1)) {
        EXPECT_NE(t.find("TRAP2, SNMP v2c, community fm|"), std::string::npos) << t;
        EXPECT_NE(t.find(".1.3.6.1.6.3.1.1.4.1.0 = OID: .1.3.6.1.4.1.1977.0.56"), std::string::npos) << t;
        EXPECT_EQ(kxe2e::Count(t, ".1.3.6.1.4.1.1977.48."), 6u) << t;
        EXPECT_NE(t.find(kData + ".1." + PathIndex(1, Dir(1) + "/f") + " = STRING: \"" + Dir(1) + "/f\""),
                  std::string::npos)
            << t;
        EXPECT_NE(t.find(kData + ".4." + PathIndex(1, Dir(1) + "/f") + " = Counter64: 8"), std::string::npos) << t;
    }
    EXPECT_NE(TrapsOf(4)[0].find(Dir(4) + "/f"), std::string::npos);

    // The data table shows each value.
    auto data = [&](int column, int r, const std::string& path) {
        return Get(kData + "." + std::to_string(column) + "." + PathIndex(r, path));
    };
    EXPECT_EQ(data(4, 1, Dir(1) + "/f"), "8");
    EXPECT_EQ(data(4, 2, Dir(2) + "/f"), "6");
    EXPECT_EQ(data(4, 3, Dir(3) + "/f"), "2");
    EXPECT_EQ(data(10, 4, Dir(4) + "/f"), "\"" + Sha1Text(Dir(4) + "/f") + "\"");
    EXPECT_EQ(data(10, 4, Dir(4) + "/same"), "\"" + Sha1Text(Dir(4) + "/same") + "\"");
    EXPECT_NE(data(5, 5, Dir(5) + "/f").find("07 D1 09 0"), std::string::npos);  // 2001-09-0x
    EXPECT_NE(data(6, 6, Dir(6) + "/f").find("07 D1 09 0"), std::string::npos);
    EXPECT_EQ(data(12, 5, Dir(5) + "/f"), "1");
    const struct passwd* pw = getpwuid(geteuid());
    const struct group* gr = getgrgid(getegid());
    ASSERT_TRUE(pw && gr);
    EXPECT_EQ(data(11, 9, Dir(9) + "/f"),
              "\"---rw------- USER=\\\"" + std::string(pw->pw_name) + "\\\" GROUP=\\\"" + gr->gr_name + "\\\"\"");
    EXPECT_EQ(data(15, 10, Dir(10) + "/d"), "\"" + Dir(10) + "/d/y\"");
    EXPECT_EQ(data(14, 11, Dir(11) + "/d"), "\"" + Dir(11) + "/d/x\"");
    EXPECT_EQ(data(9, 12, Dir(12) + "/d"), "2");
    EXPECT_EQ(data(3, 12, Dir(12) + "/d"), "2");  // a directory
    EXPECT_EQ(data(15, 14, Dir(14) + "/g"), "\"" + Dir(14) + "/g\"");
    EXPECT_EQ(data(14, 15, Dir(15) + "/f"), "\"" + Dir(15) + "/f\"");
    const std::string rel = data(16, kClockRow, Dir(kClockRow) + "/f");
    EXPECT_GE(std::atoi(rel.c_str()), 50) << rel;
    EXPECT_GE(std::atoi(Get(kCtl + ".21.1").c_str()), 1);
    EXPECT_EQ(Get(kCtl + ".11.1"), "3");
}

TEST_F(Filemon, TriggersLimitsFiltersLongPathsAndBadInput)
{
    ASSERT_TRUE(m_trapd.ready());
    StartAgent();
    mkdir(Dir(kClockRow).c_str(), 0755);
    Write(Dir(kClockRow) + "/f", "1");
    MakeRow(kClockRow, 13);

    // eventready: one trap until column 11 is set back to 1 on the active row.
    mkdir(Dir(20).c_str(), 0755);
    Write(Dir(20) + "/f", "1");
    MakeRow(20, 1, kCtl + ".11.20 i 1");
    // Interval 0: one run at activation only.
    mkdir(Dir(21).c_str(), 0755);
    Write(Dir(21) + "/f", "1");
    MakeRow(21, 1, kCtl + ".9.21 i 0");
    // Interval -9: a run on each pulse of event 9.
    mkdir(Dir(22).c_str(), 0755);
    Write(Dir(22) + "/f", "1");
    MakeRow(22, 1, kCtl + ".9.22 i -9");
    // Five files, at most three watched; an exclude filter.
    mkdir(Dir(23).c_str(), 0755);
    for (const char* n : {"a1", "a2", "b1", "b2", "b3"})
        Write(Dir(23) + "/" + n, "1");
    MakeRow(23, 1, kCtl + ".15.23 i 3");
    mkdir(Dir(24).c_str(), 0755);
    for (const char* n : {"a1", "a2", "b1", "b2", "b3"})
        Write(Dir(24) + "/" + n, "1");
    MakeRow(24, 1, kCtl + ".12.24 s ^a " + kCtl + ".13.24 i 2");
    // A path of 200 octets.
    const std::string longDir = Dir(25) + "/" + std::string(100, 'd');
    mkdir(Dir(25).c_str(), 0755);
    mkdir(longDir.c_str(), 0755);
    const std::string longPath = longDir + "/" + std::string(200 - longDir.size() - 1, 'f');
    ASSERT_EQ(longPath.size(), 200u);
    Write(longPath, "1");
    auto res = Set(kCtl + ".5.25 s " + ShellQuote(longDir) + " " + kCtl + ".9.25 i 1 " + kCtl + ".10.25 i 5 " + kCtl +
                   ".11.25 i 3 " + kCtl + ".2.25 i 4");
    ASSERT_EQ(res.exitCode, 0) << res.err;
    // A FIFO and a link to /dev/zero, followed, watched for contents.
    mkdir(Dir(26).c_str(), 0755);
    ASSERT_EQ(mkfifo((Dir(26) + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", (Dir(26) + "/zero").c_str()), 0);
    MakeRow(26, 4, kCtl + ".17.26 i 1");
    ASSERT_TRUE(WaitFirstRuns({kClockRow, 20, 21, 22, 23, 24, 25, 26}));

    Write(Dir(20) + "/f", "2", true);
    Write(Dir(21) + "/f", "2", true);
    Write(Dir(22) + "/f", "2", true);
    Write(longPath, "2", true);
    ASSERT_TRUE(WaitTraps(20, 1));
    ASSERT_TRUE(WaitTraps(25, 1));
    ASSERT_TRUE(WaitRuns());
    Write(Dir(20) + "/f", "3", true);
    ASSERT_TRUE(WaitRuns());
    EXPECT_EQ(TrapsOf(20).size(), 1u);
    EXPECT_EQ(Get(kCtl + ".11.20"), "2");
    EXPECT_EQ(Get(kCtl + ".21.20"), "1");
    EXPECT_EQ(TrapsOf(21).size(), 0u);
    EXPECT_EQ(TrapsOf(22).size(), 0u);
    ASSERT_EQ(Set(kCtl + ".11.20 i 1").exitCode, 0);
    EXPECT_EQ(Get(kCtl + ".2.20"), "1");
    Write(Dir(20) + "/f", "4", true);
    ASSERT_TRUE(WaitTraps(20, 2));
    EXPECT_EQ(Get(kCtl + ".21.20"), "2");

    ASSERT_EQ(Set(kPulse + " i 9").exitCode, 0);
    ASSERT_TRUE(WaitTraps(22, 1));
    ASSERT_TRUE(WaitRuns());
    EXPECT_EQ(TrapsOf(22).size(), 1u);
    EXPECT_EQ(TrapsOf(21).size(), 0u);

    EXPECT_EQ(Get(kCtl + ".20.23"), "3");
    EXPECT_EQ(Walk(kData + ".2").size(), 3u + 3u + 1u + 1u + 1u + 1u + 1u + 2u);
    for (const char* n : {"b1", "b2", "b3"})
        EXPECT_EQ(Get(kData + ".4." + PathIndex(24, Dir(24) + "/" + n)), "1") << n;
    EXPECT_EQ(Get(kData + ".4." + PathIndex(24, Dir(24) + "/a1")).find("No Such"), 0u);

    // The long path: one data row and the trap's identifiers, all with its last 115 octets.
    const std::string idx = PathIndex(25, longPath);
    EXPECT_EQ(Get(kData + ".4." + idx), "2");
    EXPECT_EQ(Get(kData + ".12." + idx), "1");
    const std::string t = TrapsOf(25).at(0);
    EXPECT_NE(t.find(kData + ".1." + idx + " = STRING: \"" + longPath + "\""), std::string::npos) << t;
    EXPECT_NE(t.find(kData + ".4." + idx + " = Counter64: 2"), std::string::npos) << t;

    // FIFOs and devices leave runs going.
    EXPECT_EQ(Get(kCtl + ".20.26"), "2");
    EXPECT_EQ(Get(kData + ".3." + PathIndex(26, Dir(26) + "/fifo")), "1");

    // Bad input.
    const std::string n = ".30";
    ASSERT_EQ(Set(kCtl + ".2" + n + " i 5 " + kCtl + ".5" + n + " s " + ShellQuote(m_files)).exitCode, 0);
    const struct {
        std::string args;
        const char* error;
    } bad[] = {
        {kCtl + ".12" + n + " s '(a'", "wrongValue"},
        {kCtl + ".10" + n + " i 77", "inconsistentValue"},
        {kCtl + ".9" + n + " i -77", "inconsistentValue"},
        {kCtl + ".9" + n + " i -5 " + kCtl + ".10" + n + " i 5", "inconsistentValue"},
        {kCtl + ".9" + n + " i 30000000", "wrongValue"},
        {kCtl + ".5.20 s /", "inconsistentValue"},
        {kCtl + ".8.20 i 2", "inconsistentValue"},
    };
    for (auto& b : bad) {
        auto r = Set(b.args);
        EXPECT_NE(r.exitCode, 0) << b.args;
        EXPECT_NE(r.err.find(b.error), std::string::npos) << b.args << ": " << r.err;
    }
    ASSERT_EQ(Set(kCtl + ".8" + n + " i 8").exitCode, 0);
    EXPECT_EQ(Get(kCtl + ".2" + n), "3");
    EXPECT_NE(Set(kCtl + ".2" + n + " i 1").exitCode, 0);

    // Closing is prompt with the FIFO and the device watched.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(m_agent->stop(), 0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count(),
              3000);
    EXPECT_EQ(m_agent->log().find("did not finish"), std::string::npos);
}

TEST_F(Filemon, ReactivationRestartAndDataTableOff)
{
    ASSERT_TRUE(m_trapd.ready());
    StartAgent();
    mkdir(Dir(1).c_str(), 0755);
    Write(Dir(1) + "/f", "1");
    MakeRow(1, 1, kCtl + ".4.1 s 'first row'");
    ASSERT_TRUE(WaitFirstRuns({1}));
    Write(Dir(1) + "/f", "2", true);
    ASSERT_TRUE(WaitTraps(1, 1));
    const std::string idx = PathIndex(1, Dir(1) + "/f");
    ASSERT_EQ(Get(kData + ".12." + idx), "1");

    // Deactivated: its data rows go; reactivated: back, counting from 0.
    ASSERT_EQ(Set(kCtl + ".2.1 i 2").exitCode, 0);
    EXPECT_TRUE(Walk(kData + ".2").empty());
    EXPECT_EQ(Get(kCtl + ".21.1"), "0");
    ASSERT_EQ(Set(kCtl + ".2.1 i 1").exitCode, 0);
    ASSERT_TRUE(WaitFirstRuns({1}));
    EXPECT_EQ(Get(kData + ".4." + idx), "2");
    EXPECT_EQ(Get(kData + ".12." + idx), "0");

    // A row run by pulses of event 9.
    mkdir(Dir(3).c_str(), 0755);
    Write(Dir(3) + "/f", "1");
    MakeRow(3, 1, kCtl + ".9.3 i -9");
    ASSERT_TRUE(WaitFirstRuns({3}));

    // The rows, the events they name and the trap destination come back
    // after a restart, whatever order the saved state holds them in.
    ASSERT_EQ(m_agent->stop(), 0) << m_agent->log();
    ASSERT_TRUE(m_agent->start()) << m_agent->log();
    EXPECT_NE(m_agent->log().find("Saved state restored from"), std::string::npos);
    EXPECT_EQ(m_agent->log().find("failed and were skipped"), std::string::npos) << m_agent->log();
    EXPECT_EQ(Get(kCtl + ".2.1"), "1");
    EXPECT_EQ(Get(kCtl + ".4.1"), "\"first row\"");
    EXPECT_EQ(Get(kCtl + ".10.1"), "5");
    EXPECT_EQ(Get(kCtl + ".2.3"), "1");
    EXPECT_EQ(Get(kCtl + ".9.3"), "-9");
    ASSERT_TRUE(WaitFirstRuns({1, 3}));
    Write(Dir(1) + "/f", "3", true);
    ASSERT_TRUE(WaitTraps(1, 2));
    Write(Dir(3) + "/f", "2", true);
    ASSERT_EQ(Set(kPulse + " i 9").exitCode, 0);
    ASSERT_TRUE(WaitTraps(3, 1));

    // With the data table off, traps are still sent and the table stays empty.
    m_agent->stop();
    m_agent.reset();
    StartAgent({"FmDataTableEnable=off"});
    mkdir(Dir(2).c_str(), 0755);
    Write(Dir(2) + "/f", "1");
    MakeRow(2, 1);
    ASSERT_TRUE(WaitFirstRuns({2}));
    Write(Dir(2) + "/f", "2", true);
    ASSERT_TRUE(WaitTraps(2, 1));
    EXPECT_TRUE(Walk(kData).empty());
}
