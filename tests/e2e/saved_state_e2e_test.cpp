// Saved state across restarts of the real agent: rows that name rows of
// another module (log monitor rows and RMON alarms naming RMON events) come
// back active at every start, and a save that cannot be written is reported.
#include "agent_fixture.h"
#include "agent_process.h"
#include "text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

const std::string kEvent = ".1.3.6.1.2.1.16.9.1.1";
const std::string kAlarm = ".1.3.6.1.2.1.16.3.1.1";
const std::string kLogmon = ".1.3.6.1.4.1.1977.30.1.1";
const std::string kSave = ".1.3.6.1.4.1.1977.1.3.2.0";        // agentinfo's save switch
const std::string kHbInterval = ".1.3.6.1.4.1.1977.1.2.3.0";  // an integer to watch

class SavedStateE2e : public kxe2e::AgentFixture<> {
protected:
    std::string Value(const std::string& oid) const
    {
        return kxe2e::Trim(agent_->run("snmpget -v2c -c public -On -Oqv -Oe {agent} " + oid).out);
    }
    void ExpectRowsBack(int start) const
    {
        const struct {
            std::string oid;
            std::string value;
        } expected[] = {
            {kEvent + ".7.3", "1"},  {kEvent + ".7.4", "1"},     {kAlarm + ".12.1", "1"},
            {kAlarm + ".9.1", "3"},  {kAlarm + ".10.1", "4"},    {kLogmon + ".2.1", "1"},
            {kLogmon + ".10.1", "3"}, {kEvent + ".2.3", "\"up\""},
        };
        for (const auto& e : expected)
            EXPECT_EQ(Value(e.oid), e.value) << e.oid << " after start " << start << "\n" << agent_->log();
        EXPECT_EQ(agent_->log().find("not created"), std::string::npos) << agent_->log();
        EXPECT_EQ(agent_->log().find("failed and were skipped"), std::string::npos) << agent_->log();
    }
};

TEST_F(SavedStateE2e, RowsNamingEventsComeBackActiveAtEveryStart)
{
    Start("rmonc,logmonx,agentinfo");
    const std::string dir = agent_->configDir();
    agent_->writeConfigFile("watched.log", "");
    for (int e : {3, 4}) {
        const std::string i = "." + std::to_string(e);
        auto r = Set(kEvent + ".7" + i + " i 2 " + kEvent + ".2" + i + " s " + (e == 3 ? "up" : "down") + " " +
                     kEvent + ".3" + i + " i 2");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(Set(kEvent + ".7" + i + " i 1").exitCode, 0);
    }
    auto r = Set(kAlarm + ".12.1 i 2 " + kAlarm + ".2.1 i 1 " + kAlarm + ".3.1 o " + kHbInterval + " " + kAlarm +
                 ".4.1 i 1 " + kAlarm + ".6.1 i 1 " + kAlarm + ".7.1 i 100 " + kAlarm + ".8.1 i 50 " + kAlarm +
                 ".9.1 i 3 " + kAlarm + ".10.1 i 4");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(Set(kAlarm + ".12.1 i 1").exitCode, 0);
    r = Set(kLogmon + ".3.1 s " + dir + "/watched.log " + kLogmon + ".7.1 i 1 " + kLogmon + ".10.1 i 3 " + kLogmon +
            ".2.1 i 4");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(Value(kLogmon + ".2.1"), "1");

    std::string firstSave;
    for (int start = 1; start <= 2; ++start) {
        ASSERT_EQ(agent_->stop(), 0) << agent_->log();
        const std::string saved = kxe2e::ReadFile(dir + "/agent.save");
        if (start == 1)
            firstSave = saved;
        else
            EXPECT_EQ(saved, firstSave);   // nothing lost or added by a start and a save
        // the restart's log only
        agent_->writeConfigFile("agent.err", "");
        agent_->writeConfigFile("agent.out", "");
        ASSERT_TRUE(agent_->start()) << agent_->log();
        ExpectRowsBack(start);
    }
}

// The save switch answers commitFailed when the file cannot be written; a
// directory where the temporary file goes stops root as well.
TEST_F(SavedStateE2e, SaveSwitchReportsAFailedSave)
{
    Start("agentinfo");
    const std::string tmp = agent_->configDir() + "/agent.save.tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    auto r = Set(kSave + " i 1");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("commitFailed"), std::string::npos) << r.err;
    ASSERT_EQ(rmdir(tmp.c_str()), 0);
    r = Set(kSave + " i 1");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(kxe2e::ReadFile(agent_->configDir() + "/agent.save").empty());
}

// A row of each module with child rows, at the most children the module
// allows it, comes back whole from saved state and is saved whole again.
struct ChildRows {
    const char* modules;
    const char* parentLine;   // the create line of row 1
    const char* child;        // its child configurator
    int count;                // the module's maximum
    std::string (*store)(int n);
};

const ChildRows kChildRows[] = {
    {"agentinfo", "agentconfig create index=1 owner=\"o\" status=inactive", "agentconfigvar", 64,
     [](int n) { return "name=\"n" + std::to_string(n) + "\" value=\"v\""; }},
    {"rmonc,genalarm", "genalarm create index=1 owner=\"o\" status=inactive", "genalarmvb", 8773,
     [](int) { return std::string("oid=\".1.3.6.1.2.1.1.3.0\""); }},
    {"rmonc,rmon2", "usrhistory create index=1 owner=\"o\" status=inactive", "usrhistoryvar", 65535,
     [](int) { return std::string("var=\".1.3.6.1.2.1.16.18.1.1.3.1\" type=delta"); }},
    {"rmonc,svrsecurity", "svrsecurity create index=1 owner=\"o\" status=inactive", "svrsecurityParam", 65535,
     [](int n) { return "param1=" + std::to_string(n); }},
    {"lumbra", "lumbra create index=1 owner=\"o\" status=inactive countermode=manual", "lumbractr", 65536,
     [](int n) { return "name=\"c" + std::to_string(n) + "\""; }},
    {"rmonc,programmable", "program create index=1 owner=\"o\" status=inactive", "programin", 10000,
     [](int n) { return "line=\"l" + std::to_string(n) + "\""; }},
};

TEST(SavedStateChildRows, EveryModulesMaximumComesBackWhole)
{
    for (const ChildRows& c : kChildRows) {
        SCOPED_TRACE(c.child);
        const std::string parent = std::string(c.parentLine).substr(0, std::string(c.parentLine).find(' '));
        std::string saved = parent + " reset\n";
        for (int n = 1; n <= c.count; ++n)
            saved += std::string(c.child) + " store index=" + std::to_string(n) + " " + c.store(n) + "\n";
        // programmable's variables share the row's restore with its lines
        if (parent == "program")
            for (int n = 1; n <= c.count; ++n)
                saved += "programdata store index=" + std::to_string(n) + " name=\"v" + std::to_string(n) +
                         "\" value=\"x\"\n";
        saved += std::string(c.parentLine) + "\n";
        kxe2e::AgentProcess::Options options;
        options.cfgLines = {"Modules=" + std::string(c.modules), "ProgrammableAllowLoad=true", "LogLevel=3"};
        options.startTimeout = std::chrono::seconds(90);   // tens of thousands of rows on a busy host
        kxe2e::AgentProcess agent(options);
        agent.writeConfigFile("agent.save", saved);
        ASSERT_TRUE(agent.start()) << agent.log();
        ASSERT_EQ(agent.stop(std::chrono::seconds(60)), 0) << agent.log();
        for (const char* refusal : {"too many child rows", "not created"})
            EXPECT_EQ(agent.log().find(refusal), std::string::npos) << agent.log().substr(0, 2000);
        const std::string again = kxe2e::ReadFile(agent.configDir() + "/agent.save");
        EXPECT_EQ(kxe2e::Count(again, std::string("\n") + c.child + " store index="), size_t(c.count));
        EXPECT_NE(again.find("\n" + std::string(c.child) + " store index=" + std::to_string(c.count) + " "),
                  std::string::npos);
        if (parent == "program") {
            EXPECT_EQ(kxe2e::Count(again, "\nprogramdata store index="), size_t(c.count));
        }
        EXPECT_NE(again.find(parent + " create index=1 "), std::string::npos);
    }
}

}  // namespace
