// Every module's control rows across a restart of the real agent: rows made
// with snmpset in each state a row can be left in (active, notInService,
// notReady; valid and underCreation for the RMON tables) are saved at
// shutdown and read back after the next start in the same state with the
// same columns. A row whose interface is gone at the next start comes back
// notReady and the log says why. The sybase rows run against the stand-in
// client libraries in a temporary $SYBASE tree.
#include "agent_process.h"
#include "kx_wait.h"
#include "standin_env.h"
#include "text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using kxe2e::StringIndex;

// The prefixes that end in a dot stop at the table entry, so a column number and an index can be
// appended directly: kEvent + "7.1" is column 7 of row 1. Constants without a trailing dot, such
// as kHb, kNoAuth and kNoPriv, are complete OIDs.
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
// This one already includes column 1 of the interface table, so kIf + "900" is the ifIndex
// instance that rows use to name interface 900 as their data source.
const std::string kIf = ".1.3.6.1.2.1.2.2.1.1.";
const std::string kHlHost = ".1.3.6.1.2.1.16.14.1.1.";
const std::string kHlMatrix = ".1.3.6.1.2.1.16.15.1.1.";
const std::string kUsm = ".1.3.6.1.6.3.15.1.2.2.1.";
const std::string kGroup = ".1.3.6.1.6.3.16.1.2.1.";
const std::string kAccess = ".1.3.6.1.6.3.16.1.4.1.";
const std::string kView = ".1.3.6.1.6.3.16.1.5.2.1.";
const std::string kPg = ".1.3.6.1.4.1.1977.2.3.1.";
const std::string kLbCtl = ".1.3.6.1.4.1.1977.22.10.11.1.";
const std::string kLbCtr = ".1.3.6.1.4.1.1977.22.10.12.1.";
const std::string kWl = ".1.3.6.1.4.1.1977.22.12.13.1.";
const std::string kSql = ".1.3.6.1.4.1.1977.22.14.3.1.1.";
const std::string kSqlLine = ".1.3.6.1.4.1.1977.22.14.3.2.1.2.";
const std::string kMda = ".1.3.6.1.4.1.1977.22.14.2.1.1.";
const std::string kNoAuth = ".1.3.6.1.6.3.10.1.1.1";
const std::string kNoPriv = ".1.3.6.1.6.3.10.1.2.1";
// Defines interface 900, replayed from cap0.pcap in the configuration directory.
// RowsOnAnInterfaceGoneComeBackNotReady searches init.cfg for exactly this text to cut it out, so
// the line must reach the file unchanged.
const std::string kCapture = "CaptureFile=900, cap0, cap0.pcap, 10.1.0.1, fast";

// Rows of a RowStatus table in its three states: "col type value" bindings
// of a row that can run, the status column, and bindings that leave a row
// notReady (empty: a bare createAndWait; "-": the table has no such state).
struct Table {
    std::string entry;
    int status;
    // Words come in threes of column, type and value, and the index is added by AddRows. A value
    // therefore cannot contain a space.
    std::string ready;          // with a leading space per binding
    std::string notReady;
    // Three elements are needed even when notReady is "-", because AddRows binds references to all
    // three; an unused third one may be an empty string. An index starts with its own dot.
    std::vector<std::string> rows = {".1", ".2", ".3"};   // indexes of the three rows
    // Sent one by one after a row's createAndWait and before row 1 is activated, for settings that
    // live in another table or have to follow the creation.
    std::vector<std::string> then = {};   // more SETs that make rows 1 and 2 ready ("{i}": the index)
};

// Puts a row's index into a "then" binding: with ".2", kPar + "2{i}.1 i 1" sets column 2 of
// instance .2.1. The index must not contain "{i}" itself or the loop would not end; "{eid}" may
// stay in it, since Sub resolves that later.
std::string At(std::string s, const std::string& idx)
{
    for (size_t at; (at = s.find("{i}")) != std::string::npos;)
        s.replace(at, 3, idx);
    return s;
}

// Builds the OID of one cell: C(kDest, 6, ".1") is kDest followed by "6.1". The index brings its
// own dot, so none is added here.
std::string C(const std::string& entry, int col, const std::string& idx)
{
    return entry + std::to_string(col) + idx;
}

struct Case {
    // Also becomes the suffix of the test's name, so it has to be unique and made of letters,
    // digits and underscores, as GoogleTest requires.
    const char* name;
    std::string modules;
    std::vector<std::string> cfg;             // more init.cfg lines
    // These run before the rows of the tables, so they can make what those rows refer to, such as
    // the events or the target parameters "p".
    std::vector<std::string> sets;            // snmpset arguments, in order ("{dir}": the configuration directory)
    std::vector<Table> tables;                // rows .1 active, .2 notInService, .3 notReady of each
    // The values are compared with snmpget's printed text, so strings carry their double quotes
    // and OIDs are numeric with a leading dot.
    std::vector<std::pair<std::string, std::string>> expect;   // more values, the same before and after
    // When this is set, the test also reads the engine ID after the first start, which "{eid}" in
    // the OIDs depends on.
    std::string user = {};                    // snmpget/snmpset arguments instead of the communities
    bool sybase = false;                      // the stand-in client libraries under $SYBASE
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// RowStatus rows 1 to 3 of a table, and what they read.
void AddRows(const Table& t, std::vector<std::string>* sets, std::vector<std::pair<std::string, std::string>>* expect)
{
    // Expands the triples for one row: " 2 s t 3 i 1" with index ".1" becomes column 2.1 as string
    // t and column 3.1 as integer 1, all for the same snmpset. A trailing group of fewer than
    // three words is dropped.
    auto bind = [&](const std::string& text, const std::string& idx) {
        std::string out;
        std::vector<std::string> w = kxe2e::Words(text);
        for (size_t i = 0; i + 2 < w.size(); i += 3)
            out += " " + t.entry + w[i] + idx + " " + w[i + 1] + " " + w[i + 2];
        return out;
    };
    const std::string &a = t.rows[0], &b = t.rows[1], &n = t.rows[2];
    // Rows a and b get identical treatment up to here: createAndWait (5) together with the columns
    // they need, then the extra SETs. A complete row waits in notInService, which is the state b
    // is left in.
    for (const std::string& idx : {a, b}) {
        sets->push_back(C(t.entry, t.status, idx) + " i 5" + bind(t.ready, idx));
        for (const std::string& more : t.then)
            sets->push_back(At(more, idx));
    }
    // Only the first row is activated. This has to come after the "then" SETs, because a row that
    // is not ready yet cannot become active.
    sets->push_back(C(t.entry, t.status, a) + " i 1");
    expect->push_back({C(t.entry, t.status, a), "1"});
    expect->push_back({C(t.entry, t.status, b), "2"});
    // Leaves before the third row is created or expected, for tables where no incomplete row can
    // be made this way.
    if (t.notReady == "-")
        return;
    // createAndWait with required columns missing, or with values that do not let the row run,
    // leaves it in notReady (3). With an empty notReady the request holds the status column alone.
    sets->push_back(C(t.entry, t.status, n) + " i 5" + bind(t.notReady, n));
    expect->push_back({C(t.entry, t.status, n), "3"});
}

// Events 1 and 2 of rmonc, valid, that rows can name.
const std::vector<std::string> kEvents = {
    kEvent + "7.1 i 2 " + kEvent + "3.1 i 1", kEvent + "7.1 i 1",
    kEvent + "7.2 i 2 " + kEvent + "3.2 i 1", kEvent + "7.2 i 1",
};

// Takes the first list by value, so appending a case's own SETs leaves kEvents unchanged for the
// next case that starts with it.
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Must stay below the constants and kEvents, which are initialised at run time in the order they
// are defined here. The RMON event and alarm tables use EntryStatus rather than RowStatus, so
// their rows are written out in sets and expect: event 1 is created with 2 and made valid with 1,
// while event 3 gets only the 2 and reads 3, underCreation.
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
     // on and off by the same event
     {{kDc, 10, " 2 o " + kGa + "27.9 3 i 1 4 i 2", " 2 o " + kGa + "27.9 3 i 1 4 i 1"}},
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
     // the notReady rows keep the default interface, which is not monitored
     {{kPd, 6, " 2 o " + kIf + "900 5 s pd", ""}, {kHlHost, 12, " 2 o " + kIf + "900 6 i 50", ""},
      {kHlMatrix, 12, " 2 o " + kIf + "900 6 i 50", ""}},
     {{kPd + "5.2", "\"pd\""}, {kHlMatrix + "6.2", "50"}}},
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
    // users cloned from admin and made ready without keys; groups, access
    // entries and view families ("{eid}": the agent's engine ID as an index)
    {"snmpv3Vacm", "snmpv3", {"V3UserSecret=admin SHA admin-auth-pass9 AES admin-priv-pass9",
                              "V3WriteUser=admin priv .1.3.6.1.6.3"},
     {},
     {{kUsm, 13, " 4 o " + kUsm + "3{eid}" + StringIndex("admin"), "",
       {"{eid}" + StringIndex("ua"), "{eid}" + StringIndex("ub"), "{eid}" + StringIndex("uc")},
       {kUsm + "8{i} o " + kNoPriv, kUsm + "5{i} o " + kNoAuth}},
      {kGroup, 5, " 3 s g1", "", {".3" + StringIndex("sa"), ".3" + StringIndex("sb"), ".3" + StringIndex("sc")}},
      {kAccess, 9, " 5 s v1 6 s v1", "-", {StringIndex("ga") + ".0.3.1", StringIndex("gb") + ".0.3.1", ""}},
      {kView, 6, " 4 i 2", "-", {StringIndex("va") + ".3.1.3.6", StringIndex("vb") + ".3.1.3.6", ""}}},
     {{kGroup + "3.3" + StringIndex("sb"), "\"g1\""}, {kAccess + "6" + StringIndex("gb") + ".0.3.1", "\"v1\""},
      {kView + "4" + StringIndex("vb") + ".3.1.3.6", "2"}, {kUsm + "5{eid}" + StringIndex("ub"), kNoAuth}},
     "-v3 -l authPriv -u admin -a SHA -A admin-auth-pass9 -x AES -X admin-priv-pass9"},
    {"programmable", "rmonc,programmable", {"ProgrammableAllowLoad=true"}, {},
     {{kPg, 19, " 3 i 1 4 s /bin/true", ""}}, {{kPg + "4.2", "\"/bin/true\""}}},
    // manual counters under the control rows
    {"lumbra", "lumbra", {}, {}, {{kLbCtl, 2, " 4 s ^beans$", "-", {".1", ".2", ".3"}, {kLbCtr + "2{i}.1 s z"}}},
     {{kLbCtl + "4.2", "\"^beans$\""}, {kLbCtr + "2.1.1", "\"z\""}, {kLbCtr + "2.2.1", "\"z\""}}},
    {"weblogic", "weblogic", {}, {}, {{kWl, 2, " 4 s Pool 6 s a 7 i 1", "-"}}, {{kWl + "6.2", "\"a\""}}},
    // a query row needs its text line; an MDA row its server
    {"sybase", "sybase", {}, {},
     {{kSql, 2, " 5 s sa 7 s SRV 8 i 3600 9 i 1", " 5 s sa", {".1", ".2", ".3"}, {".1.3.6.1.4.1.1977.22.14.3.2.1.2{i}.1 s select"}},
      {kMda, 2, " 5 s mon 7 s SRV 8 i 0", " 5 s mon"}},
     {{kSqlLine + "2.1", "\"select\""}, {kMda + "7.2", "\"SRV\""}},
     {},
     true},
};

class RestoreE2e : public ::testing::TestWithParam<Case> {
protected:
    // The agent goes first because it was launched with SYBASE pointing into home_. Members are
    // destroyed only after this body, so without the reset the tree would disappear while the
    // agent object still exists. home_ is empty in cases without sybase, and then nothing is
    // removed.
    ~RestoreE2e() override
    {
        agent_.reset();
        if (!home_.empty())
            sybtest::RemoveTree(home_);
    }
    // Fills in what is known only once an agent exists, which the static case table cannot hold.
    // It needs agent_ to be set, and eid_ too for strings with "{eid}"; an empty eid_ would
    // silently produce a wrong OID.
    std::string Sub(std::string s) const
    {
        for (size_t at; (at = s.find("{dir}")) != std::string::npos;)
            s.replace(at, 5, agent_->configDir());
        for (size_t at; (at = s.find("{eid}")) != std::string::npos;)
            s.replace(at, 5, eid_);
        return s;
    }
    // The agent's engine ID as an index: its length, then its octets.
    std::string EngineIndex() const
    {
        // The -Ox output prints the octets as pairs of hex digits between quotes. There is no
        // community fallback here, so this works only for cases that set user.
        const std::string hex =
            agent_->run("snmpget " + GetParam().user + " -On -Oqvx {agent} .1.3.6.1.6.3.10.2.1.1.0").out;
        std::vector<std::string> octets;
        for (std::string w : kxe2e::Words(hex)) {
            // The opening quote sticks to the first octet, as in "80 without its closing quote,
            // and would make that word three characters long. The word is copied in the loop so it
            // can be edited.
            std::erase(w, '"');
            // Skips whatever is not exactly two hex digits, such as the empty word left by a lone
            // quote, so stoi always gets a number it can parse.
            if (w.size() == 2 && isxdigit((unsigned char)w[0]) && isxdigit((unsigned char)w[1]))
                octets.push_back(std::to_string(std::stoi(w, nullptr, 16)));
        }
        // Octets 80 00 1F would give ".3.128.0.31". The leading dot lets "{eid}" follow a column
        // number directly.
        std::string index = "." + std::to_string(octets.size());
        for (const std::string& o : octets)
            index += "." + o;
        return index;
    }
    // -Oqv prints the value alone, -Oe prints enumerations as numbers and -On keeps OIDs numeric,
    // so the text can be compared with plain strings such as "1" or kIf + "900".
    std::string Value(const std::string& oid) const
    {
        const std::string& u = GetParam().user;
        return kxe2e::Trim(
            agent_->run("snmpget " + (u.empty() ? "-v2c -c public" : u) + " -On -Oqv -Oe {agent} " + Sub(oid)).out);
    }
    kxe2e::RunResult Set(const std::string& args) const
    {
        // The fallback community has to match the WriteCommunity line that the test puts in the
        // configuration.
        const std::string& u = GetParam().user;
        return agent_->run("snmpset " + (u.empty() ? "-v2c -c private" : u) + " -On -Oe {agent} " + Sub(args));
    }
    std::unique_ptr<kxe2e::AgentProcess> agent_;
    // eid_ is read once, after the first start, and used again after the restart. The user rows
    // are therefore found again only if the agent keeps its engine ID.
    std::string eid_, home_;
};

TEST_P(RestoreE2e, RowsComeBackInTheirStates)
{
    const Case& c = GetParam();
    std::vector<std::string> cfg = {"Modules=" + c.modules, "WriteCommunity=private"};
    cfg.insert(cfg.end(), c.cfg.begin(), c.cfg.end());
    kxe2e::AgentProcess::Options o;
    o.cfgLines = cfg;
    if (c.sybase) {
        // Stored in the fixture before anything can fail, so the destructor removes the tree even
        // when an assertion ends the test early.
        home_ = sybtest::TempDir("restore");
        sybtest::InstallLibs(home_, "OCS-15_0");
        sybtest::WriteFile(home_ + "/scenario", "login SRV sa secret\n");
        // SYBASE_OCS is removed from the inherited environment, so a value set on the test machine
        // cannot reach the agent beside the SYBASE set here.
        o.launchPrefix = {"env", "-u", "SYBASE_OCS", "SYBASE=" + home_, "STANDIN_SCENARIO=" + home_ + "/scenario",
                          "STANDIN_LOG=" + home_ + "/calls.log"};
    }
    agent_ = std::make_unique<kxe2e::AgentProcess>(o);
    // Empty files that rows and kCapture refer to by name. They need the agent object for its
    // configuration directory and are in place before it starts.
    agent_->writeConfigFile("w.log", "");
    agent_->writeConfigFile("c.cfg", "");
    agent_->writeConfigFile("cap0.pcap", "");
    ASSERT_TRUE(agent_->start()) << agent_->log();
    // Needs a running agent and has to come before the first Set, whose arguments may contain
    // "{eid}".
    if (!c.user.empty())
        eid_ = EngineIndex();
    std::vector<std::string> sets = c.sets;
    std::vector<std::pair<std::string, std::string>> expect;
    // Appends to the case's own SETs, which keeps those first. In datactrl, for example, the table
    // rows name row 9 of kGa, which c.sets creates.
    for (const Table& t : c.tables)
        AddRows(t, &sets, &expect);
    expect.insert(expect.end(), c.expect.begin(), c.expect.end());
    for (const std::string& s : sets) {
        // A failed SET ends the test, since later SETs and the expected values build on it.
        auto r = Set(s);
        ASSERT_EQ(r.exitCode, 0) << Sub(s) << ": " << r.err;
    }
    // Shows that each row really reached its state before the restart. Otherwise a wrong value
    // afterwards could not be put down to saving or restoring.
    for (const auto& [oid, value] : expect)
        ASSERT_EQ(Value(oid), Sub(value)) << oid << " before the restart";

    ASSERT_EQ(agent_->stop(), 0) << agent_->log();
    // Emptied while the agent is down, so messages of the first run are not mixed with those of
    // the restore.
    agent_->writeConfigFile("agent.err", "");
    ASSERT_TRUE(agent_->start()) << agent_->log();
    // names some rows need are resolved after the start
    for (const auto& [oid, value] : expect) {
        // The result is ignored on purpose: the comparison below reads the value again and reports
        // what was found instead of a bare timeout.
        kxtest::Eventually([&] { return Value(oid) == Sub(value); }, 5000);
        EXPECT_EQ(Value(oid), Sub(value)) << oid << " after the restart\n" << agent_->log();
    }
    // Catches saved lines that were rejected at the restore even if they concern a column that no
    // expected value covers.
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
    // source is the column that holds the data source, an ifIndex OID. The column number differs
    // between these tables, as does that of the status.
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
        // The data source goes into the same request as createAndWait; the row is activated
        // separately below, once the "then" SETs have run.
        auto r = set(C(t.entry, t.status, ".1") + " i 5 " + C(t.entry, t.source, ".1") + " o " + kIf + "900");
        ASSERT_EQ(r.exitCode, 0) << t.entry << ": " << r.err;
        for (const std::string& more : t.then)
            ASSERT_EQ(set(more).exitCode, 0) << more;
        r = set(C(t.entry, t.status, ".1") + " i 1");
        ASSERT_EQ(r.exitCode, 0) << t.entry << ": " << r.err;
    }
    const std::string init = kxe2e::ReadFile(agent.configDir() + "/init.cfg");
    std::string without = init;
    // Cuts out only the text of the line and leaves an empty one. If kCapture were not in the
    // file, erase would throw because find returns npos.
    without.erase(without.find(kCapture), kCapture.size());
    ASSERT_EQ(agent.stop(), 0) << agent.log();
    agent.writeConfigFile("init.cfg", without);
    // With the file emptied, the "is not monitored" messages looked for below have to come from
    // this start.
    agent.writeConfigFile("agent.err", "");
    ASSERT_TRUE(agent.start()) << agent.log();
    for (const auto& t : tables) {
        kxtest::Eventually([&] { return value(C(t.entry, t.status, ".1")) == "3"; }, 5000);
        EXPECT_EQ(value(C(t.entry, t.status, ".1")), "3") << t.entry << "\n" << agent.log();
        // The row keeps naming interface 900 although it is gone, which is what lets it run again
        // when the interface returns.
        EXPECT_EQ(value(C(t.entry, t.source, ".1")), kIf + "900") << t.entry;
    }
    // The log's names differ from the Modules line for one of them: svcdiscovery reports as
    // svcdisc.
    for (const char* m : {"appflow row 1", "rmon2 row 1", "svcdisc row 1", "svrsecurity row 1"})
        EXPECT_NE(agent.log().find(std::string(m) + ": interface 900 is not monitored"), std::string::npos)
            << m << "\n" << agent.log();

    // This stop saves the rows while they read notReady. That they were active before has to
    // survive this second save too, as no SET activates them again.
    ASSERT_EQ(agent.stop(), 0) << agent.log();
    agent.writeConfigFile("init.cfg", init);
    ASSERT_TRUE(agent.start()) << agent.log();
    // From 1 through 3 and back to 1, with only the configuration changed in between.
    for (const auto& t : tables)
        EXPECT_TRUE(kxtest::Eventually([&] { return value(C(t.entry, t.status, ".1")) == "1"; }, 5000))
            << t.entry << "\n" << agent.log();
}

// A host without any interface gives new RMON2 rows no data source
// (".0.0"), and saves them so: they come back notReady and the log says why.
TEST(RestoreInterfaceE2e, RowsSavedWithoutAnyInterfaceComeBackNotReady)
{
    kxe2e::AgentProcess agent({"Modules=rmonc,mib2,rmon2", "CaptureInterfaces=none"});
    // Written before the first start, so the agent restores rows that no earlier run made. The two
    // nlmax values differ, 50 and 60, so the check of hlmatrix below cannot pass with the value of
    // hlhost.
    agent.writeConfigFile("agent.save", "# saved state of the master agent\n"
                                        "# module rmon2\n"
                                        "# configurator protocoldist\n"
                                        "protocoldist reset\n"
                                        "protocoldist create index=1 status=inactive datasource=.0.0\n"
                                        "# configurator hlhost\n"
                                        "hlhost reset\n"
                                        "hlhost create index=1 status=inactive datasource=.0.0 nlmax=50\n"
                                        "# configurator hlmatrix\n"
                                        "hlmatrix reset\n"
                                        "hlmatrix create index=1 status=inactive datasource=.0.0 nlmax=60\n");
    ASSERT_TRUE(agent.start()) << agent.log();
    auto value = [&](const std::string& oid) {
        return kxe2e::Trim(agent.run("snmpget -v2c -c public -On -Oqv {agent} " + oid).out);
    };
    // The rows were saved as inactive, yet they must read 3 rather than 2, because without a data
    // source they are not complete.
    for (const std::string& status : {kPd + "6.1", kHlHost + "12.1", kHlMatrix + "12.1"})
        EXPECT_EQ(value(status), "3") << status << "\n" << agent.log();
    // The other saved columns are restored even though the row cannot run.
    EXPECT_EQ(value(kHlMatrix + "6.1"), "60");
    EXPECT_NE(agent.log().find("rmon2 row 1: no data source; the row stays notReady"), std::string::npos)
        << agent.log();
    // A missing data source is a state of the row and not a failed line, so the restore must not
    // report it as skipped.
    EXPECT_EQ(agent.log().find("failed and were skipped"), std::string::npos) << agent.log();
}

// Names each test after its case, so one module can be run alone with a filter such as
// Modules/RestoreE2e.RowsComeBackInTheirStates/rmonc.
INSTANTIATE_TEST_SUITE_P(Modules, RestoreE2e, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
