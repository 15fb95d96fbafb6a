// Every module's control rows across a restart of the real agent: rows made
// with snmpset in each state a row can be left in (active, notInService,
// notReady; valid and underCreation for the RMON tables) are saved at
// shutdown and read back after the next start in the same state with the
// same columns. A row whose interface is gone at the next start comes back
// notReady and the log says why.
#include "agent_process.h"
#include "kx_wait.h"
#include "text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using kxe2e::StringIndex;

const std::string kEvent = ".1.3.6.1.2.1.16.9.1.1.";
const std::string kAlarm = ".1.3.6.1.2.1.16.3.1.1.";
const std::string kDest = ".1.3.6.1.2.1.16.19.13.1.";
const std::string kHb = ".1.3.6.1.4.1.1977.1.2.3.0";   // agentinfo's heartbeat interval
const std::string kDc = ".1.3.6.1.4.1.1977.1.4.1.";
const std::string kGa = ".1.3.6.1.4.1.1977.25.1.1.";
const std::string kFm = ".1.3.6.1.4.1.1977.48.1.1.";
const std::string kLm = ".1.3.6.1.4.1.1977.30.1.1.";
const std::string kSl = ".1.3.6.1.4.1.1977.9.4.1.1.";
const std::string kAv = ".1.3.6.1.4.1.1977.6.1.1.";
const std::string kAf = ".1.3.6.1.4.1.1977.7.1.1.";
const std::string kSd = ".1.3.6.1.4.1.1977.21.1.1.";
const std::string kSs = ".1.3.6.1.4.1.1977.24.1.1.";
const std::string kPar = ".1.3.6.1.4.1.1977.24.3.1.";
const std::string kPd = ".1.3.6.1.2.1.16.12.1.1.";
const std::string kPh = ".1.3.6.1.4.1.1977.49.1.1.";
const std::string kCfg = ".1.3.6.1.4.1.1977.1.9.1.";
const std::string kTAddr = ".1.3.6.1.6.3.12.1.2.1.";
const std::string kTParams = ".1.3.6.1.6.3.12.1.3.1.";
const std::string kNotify = ".1.3.6.1.6.3.13.1.1.1.";
const std::string kIf = ".1.3.6.1.2.1.2.2.1.1.";
const std::string kCapture = "CaptureFile=900, cap0, cap0.pcap, 10.1.0.1, fast";

// Rows of a RowStatus table in its three states: "col type value" bindings
// of a row that can run, the status column, and bindings that leave a row
// notReady (empty: a bare createAndWait; "-": the table has no such state).
struct Table {
    std::string entry;
    int status;
    std::string ready;          // with a leading space per binding
    std::string notReady;
    std::vector<std::string> rows = {".1", ".2", ".3"};   // indexes of the three rows
    std::vector<std::string> then = {};   // more SETs that make rows 1 and 2 ready ("{i}": the index)
};

std::string At(std::string s, const std::string& idx)
{
    for (size_t at; (at = s.find("{i}")) != std::string::npos;)
        s.replace(at, 3, idx);
    return s;
}

std::string C(const std::string& entry, int col, const std::string& idx)
{
    return entry + std::to_string(col) + idx;
}

struct Case {
    const char* name;
    std::string modules;
    std::vector<std::string> cfg;             // more init.cfg lines
    std::vector<std::string> sets;            // snmpset arguments, in order ("{dir}": the configuration directory)
    std::vector<Table> tables;                // rows .1 active, .2 notInService, .3 notReady of each
    std::vector<std::pair<std::string, std::string>> expect;   // more values, the same before and after
    std::string user = {};                    // snmpget/snmpset arguments instead of the communities
};

// RowStatus rows 1 to 3 of a table, and what they read.
void AddRows(const Table& t, std::vector<std::string>* sets, std::vector<std::pair<std::string, std::string>>* expect)
{
    auto bind = [&](const std::string& text, const std::string& idx) {
        std::string out;
        std::vector<std::string> w = kxe2e::Words(text);
        for (size_t i = 0; i + 2 < w.size(); i += 3)
            out += " " + t.entry + w[i] + idx + " " + w[i + 1] + " " + w[i + 2];
        return out;
    };
    const std::string &a = t.rows[0], &b = t.rows[1], &n = t.rows[2];
    for (const std::string& idx : {a, b}) {
        sets->push_back(C(t.entry, t.status, idx) + " i 5" + bind(t.ready, idx));
        for (const std::string& more : t.then)
            sets->push_back(At(more, idx));
    }
    sets->push_back(C(t.entry, t.status, a) + " i 1");
    expect->push_back({C(t.entry, t.status, a), "1"});
    expect->push_back({C(t.entry, t.status, b), "2"});
    if (t.notReady == "-")
        return;
    sets->push_back(C(t.entry, t.status, n) + " i 5" + bind(t.notReady, n));
    expect->push_back({C(t.entry, t.status, n), "3"});
}

// Events 1 and 2 of rmonc, valid, that rows can name.
const std::vector<std::string> kEvents = {
    kEvent + "7.1 i 2 " + kEvent + "3.1 i 1", kEvent + "7.1 i 1",
    kEvent + "7.2 i 2 " + kEvent + "3.2 i 1", kEvent + "7.2 i 1",
};

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Case kCases[] = {
    {"rmonc", "rmonc,agentinfo", {},
     With(kEvents,
          {kEvent + "7.3 i 2 " + kEvent + "2.3 s waiting",
           kAlarm + "12.1 i 2 " + kAlarm + "2.1 i 5 " + kAlarm + "3.1 o " + kHb + " " + kAlarm + "4.1 i 1 " +
               kAlarm + "7.1 i 100 " + kAlarm + "8.1 i 50 " + kAlarm + "9.1 i 1 " + kAlarm + "10.1 i 2",
           kAlarm + "12.1 i 1", kAlarm + "12.3 i 2 " + kAlarm + "2.3 i 7"}),
     {{kDest, 6, " 4 x 7f000001a2a2 2 s rc", "-"}},
     {{kEvent + "7.1", "1"}, {kEvent + "7.3", "3"}, {kEvent + "2.3", "\"waiting\""}, {kAlarm + "12.1", "1"},
      {kAlarm + "9.1", "1"}, {kAlarm + "12.3", "3"}, {kAlarm + "2.3", "7"}}},
    {"datactrl", "rmonc,agentinfo,genalarm,datactrl", {},
     With(kEvents, {kGa + "2.9 i 5 " + kGa + "4.9 s " + kHb + " " + kGa + "6.9 i 1"}),
     {{kDc, 10, " 2 o " + kGa + "27.9 3 i 1 4 i 2", "-"}},
     {{kDc + "2.1", kGa + "27.9"}, {kDc + "4.2", "2"}}},
    {"genalarm", "rmonc,agentinfo,genalarm", {}, {}, {{kGa, 2, " 4 s " + kHb + " 6 i 1 10 i 10 11 i 5", ""}},
     {{kGa + "4.2", "\"" + kHb + "\""}, {kGa + "10.1", "10"}}},
    {"filemon", "rmonc,filemon", {}, {}, {{kFm, 2, " 5 s {dir} 8 i 1 9 i 1", " 9 i 1"}}, {{kFm + "9.2", "1"}}},
    {"logmonx", "rmonc,logmonx", {}, {}, {{kLm, 2, " 3 s {dir}/w.log 7 i 1 9 i 20", " 7 i 1"}},
     {{kLm + "3.1", "\"{dir}/w.log\""}, {kLm + "9.2", "20"}}},
    {"sysres", "rmonc,sysres", {}, {}, {{kSl, 12, " 2 s {dir}/w.log 4 i 1", "-"}},
     {{kSl + "2.2", "\"{dir}/w.log\""}}},
    // the third row keeps the default destination
    {"availability", "rmonc,availability", {}, {}, {{kAv, 16, " 2 a 127.0.0.1 3 i 9 4 i 1 5 i 30000", " 3 i 9"}},
     {{kAv + "2.2", "127.0.0.1"}, {kAv + "2.3", "0.0.0.0"}, {kAv + "3.3", "9"}}},
    {"appflow", "rmonc,appflow", {"CaptureInterfaces=none", kCapture}, {},
     {{kAf, 20, " 2 o " + kIf + "900 4 s 10.1.0.2", " 2 o " + kIf + "900 5 i 90 6 i 80"}},
     {{kAf + "4.2", "\"10.1.0.2\""}, {kAf + "5.3", "90"}}},
    {"svcdiscovery", "rmonc,agentinfo,svcdiscovery", {"CaptureInterfaces=none", kCapture}, {},
     {{kSd, 2, " 5 o " + kIf + "900 4 s sd", " 5 o " + kIf + "900 10 i 90 11 i 80"}}, {{kSd + "4.2", "\"sd\""}}},
    {"svrsecurity", "rmonc,agentinfo,svrsecurity", {"CaptureInterfaces=none", kCapture}, {},
     {{kSs, 2, " 3 o " + kIf + "900 6 s ss", "", {".1", ".2", ".3"}, {kSs + "14{i} i 1", kPar + "2{i}.1 i 1"}}},
     {{kSs + "6.2", "\"ss\""}, {kPar + "2.2.1", "1"}}},
    {"rmon2", "rmonc,mib2,rmon2", {"CaptureInterfaces=none", kCapture}, {},
     {{kPd, 6, " 2 o " + kIf + "900 5 s pd", ""}}, {{kPd + "5.2", "\"pd\""}}},
    {"prochandle", "prochandle", {}, {}, {{kPh, 2, " 6 s TCP:22 7 i 1", " 6 s TCPX:22"}}, {{kPh + "7.2", "1"}}},
    {"agentinfo", "rmonc,agentinfo", {}, {}, {{kCfg, 2, " 5 s c.cfg 6 i 1", ""}}, {{kCfg + "5.2", "\"c.cfg\""}}},
    {"snmpv3", "snmpv3", {"V3UserSecret=admin SHA admin-auth-pass9 AES admin-priv-pass9",
                          "V3WriteUser=admin priv .1.3.6.1.6.3"},
     {kTParams + "2" + StringIndex("p") + " i 3 " + kTParams + "3" + StringIndex("p") + " i 3 " + kTParams + "4" +
      StringIndex("p") + " s u " + kTParams + "5" + StringIndex("p") + " i 1 " + kTParams + "7" + StringIndex("p") +
      " i 4"},
     {{kTAddr, 9, " 2 o .1.3.6.1.6.1.1 3 x 7f000001a2a2 7 s p", " 7 s p",
       {StringIndex("a"), StringIndex("b"), StringIndex("c")}},
      {kNotify, 5, " 2 s t 3 i 1", "-", {StringIndex("a"), StringIndex("b"), StringIndex("c")}}},
     {{kTAddr + "7" + StringIndex("b"), "\"p\""}},
     "-v3 -l authPriv -u admin -a SHA -A admin-auth-pass9 -x AES -X admin-priv-pass9"},
};

class RestoreE2e : public ::testing::TestWithParam<Case> {
protected:
    std::string Sub(std::string s) const
    {
        for (size_t at; (at = s.find("{dir}")) != std::string::npos;)
            s.replace(at, 5, agent_->configDir());
        return s;
    }
    std::string Value(const std::string& oid) const
    {
        const std::string& u = GetParam().user;
        return kxe2e::Trim(
            agent_->run("snmpget " + (u.empty() ? "-v2c -c public" : u) + " -On -Oqv -Oe {agent} " + Sub(oid)).out);
    }
    kxe2e::RunResult Set(const std::string& args) const
    {
        const std::string& u = GetParam().user;
        return agent_->run("snmpset " + (u.empty() ? "-v2c -c private" : u) + " -On -Oe {agent} " + Sub(args));
    }
    std::unique_ptr<kxe2e::AgentProcess> agent_;
};

TEST_P(RestoreE2e, RowsComeBackInTheirStates)
{
    const Case& c = GetParam();
    std::vector<std::string> cfg = {"Modules=" + c.modules, "WriteCommunity=private"};
    cfg.insert(cfg.end(), c.cfg.begin(), c.cfg.end());
    agent_ = std::make_unique<kxe2e::AgentProcess>(cfg);
    agent_->writeConfigFile("w.log", "");
    agent_->writeConfigFile("c.cfg", "");
    agent_->writeConfigFile("cap0.pcap", "");
    ASSERT_TRUE(agent_->start()) << agent_->log();
    std::vector<std::string> sets = c.sets;
    std::vector<std::pair<std::string, std::string>> expect;
    for (const Table& t : c.tables)
        AddRows(t, &sets, &expect);
    expect.insert(expect.end(), c.expect.begin(), c.expect.end());
    for (const std::string& s : sets) {
        auto r = Set(s);
        ASSERT_EQ(r.exitCode, 0) << Sub(s) << ": " << r.err;
    }
    for (const auto& [oid, value] : expect)
        ASSERT_EQ(Value(oid), Sub(value)) << oid << " before the restart";

    ASSERT_EQ(agent_->stop(), 0) << agent_->log();
    agent_->writeConfigFile("agent.err", "");
    ASSERT_TRUE(agent_->start()) << agent_->log();
    // names some rows need are resolved after the start
    for (const auto& [oid, value] : expect) {
        kxtest::Eventually([&] { return Value(oid) == Sub(value); }, 5000);
        EXPECT_EQ(Value(oid), Sub(value)) << oid << " after the restart\n" << agent_->log();
    }
    EXPECT_EQ(agent_->log().find("failed and were skipped"), std::string::npos) << agent_->log();
}

// Rows on an interface that is not monitored at the next start (its
// CaptureFile line removed) come back notReady and the log says why; with
// the line back, the rows that were active run again.
TEST(RestoreInterfaceE2e, RowsOnAnInterfaceGoneComeBackNotReady)
{
    const std::vector<std::string> cfg = {"Modules=rmonc,agentinfo,mib2,appflow,rmon2,svcdiscovery,svrsecurity",
                                          "WriteCommunity=private", "CaptureInterfaces=none", kCapture};
    kxe2e::AgentProcess agent(cfg);
    agent.writeConfigFile("cap0.pcap", "");
    ASSERT_TRUE(agent.start()) << agent.log();
    auto set = [&](const std::string& args) {
        return agent.run("snmpset -v2c -c private -On -Oe {agent} " + args);
    };
    auto value = [&](const std::string& oid) {
        return kxe2e::Trim(agent.run("snmpget -v2c -c public -On -Oqv -Oe {agent} " + oid).out);
    };
    const struct {
        std::string entry;
        int status, source;
        std::vector<std::string> then;   // what a table needs before it is ready
    } tables[] = {
        {kAf, 20, 2, {}},
        {kPd, 6, 2, {}},
        {kSd, 2, 5, {}},
        {kSs, 2, 3, {kSs + "14.1 i 1", kPar + "2.1.1 i 1"}},
    };
    for (const auto& t : tables) {
        auto r = set(C(t.entry, t.status, ".1") + " i 5 " + C(t.entry, t.source, ".1") + " o " + kIf + "900");
        ASSERT_EQ(r.exitCode, 0) << t.entry << ": " << r.err;
        for (const std::string& more : t.then)
            ASSERT_EQ(set(more).exitCode, 0) << more;
        r = set(C(t.entry, t.status, ".1") + " i 1");
        ASSERT_EQ(r.exitCode, 0) << t.entry << ": " << r.err;
    }
    const std::string init = kxe2e::ReadFile(agent.configDir() + "/init.cfg");
    std::string without = init;
    without.erase(without.find(kCapture), kCapture.size());
    ASSERT_EQ(agent.stop(), 0) << agent.log();
    agent.writeConfigFile("init.cfg", without);
    agent.writeConfigFile("agent.err", "");
    ASSERT_TRUE(agent.start()) << agent.log();
    for (const auto& t : tables) {
        kxtest::Eventually([&] { return value(C(t.entry, t.status, ".1")) == "3"; }, 5000);
        EXPECT_EQ(value(C(t.entry, t.status, ".1")), "3") << t.entry << "\n" << agent.log();
        EXPECT_EQ(value(C(t.entry, t.source, ".1")), kIf + "900") << t.entry;
    }
    for (const char* m : {"appflow row 1", "rmon2 row 1", "svcdisc row 1", "svrsecurity row 1"})
        EXPECT_NE(agent.log().find(std::string(m) + ": interface 900 is not monitored"), std::string::npos)
            << m << "\n" << agent.log();

    ASSERT_EQ(agent.stop(), 0) << agent.log();
    agent.writeConfigFile("init.cfg", init);
    ASSERT_TRUE(agent.start()) << agent.log();
    for (const auto& t : tables)
        EXPECT_TRUE(kxtest::Eventually([&] { return value(C(t.entry, t.status, ".1")) == "1"; }, 5000))
            << t.entry << "\n" << agent.log();
}

INSTANTIATE_TEST_SUITE_P(Modules, RestoreE2e, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
