// weblogic-module as a manager sees it: the agent polls the test HTTP
// server's servlet, whose document changes with every request; control rows
// made with snmpset compute the five formulas, read with snmpget and
// snmpwalk. The cases share one agent and run in order.
#include "http_module_e2e.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kxe2e::AgentProcess;
using kxtest::HttpReply;
using kxtest::HttpServer;

namespace {

// Objects are addressed by their numeric OIDs. The four table prefixes end in .1, the entry, so
// callers append a column and then the index, as in kCtl + ".2.8" for column 2 of control row 8.
const std::string kBase = ".1.3.6.1.4.1.1977.22.12";
const std::string kTypes = kBase + ".10.1";
const std::string kInst = kBase + ".12.1";
const std::string kCtl = kBase + ".13.1";
const std::string kData = kBase + ".14.1";
const std::string kServlet = "/PerfApp/PerfServlet";

// Switches that the cases flip between polls. The servlet handler reads them while it builds a
// reply, so a change shows from the next request on.
std::atomic<bool> g_withTwo{true};
std::atomic<bool> g_broken{false};

// Request n: used grows by 600, size by 100, down falls by 6.
std::string Document(int n)
{
    auto attr = [](const std::string& name, long long v) {
        return "<MBEANATTR NAME=\"" + name + "\" VALUE=\"" + std::to_string(v) + "\"/>";
    };
    // The constants are chosen for the checks: a of b is 30 of 120, 25 percent, and big is 2^32 +
    // 1, so its low 32 bits are 1 and a cut-off value cannot pass for the whole. The growing
    // values are only compared as differences, so the number of the first request does not matter.
    std::string d = "<?xml version=\"1.0\"?><PERF><MBEAN NAME=\"one\" TYPE=\"Pool\">" + attr("used", 600LL * n) +
                    attr("size", 100LL * n) + attr("a", 30) + attr("b", 120) + attr("big", 4294967297LL) +
                    attr("down", 1000 - 6LL * n) + "</MBEAN>";
    if (g_withTwo)
        d += "<MBEAN NAME=\"two\" TYPE=\"Pool\">" + attr("a", 60) + attr("b", 120) + "</MBEAN>";
    d += "<ERROR MESSAGE=\"weblogic says careful\" LEVEL=\"WARNING\"/></PERF>";
    return d;
}

class WeblogicE2e : public kxe2e::HttpModuleE2e {
protected:
    static void SetUpTestSuite()
    {
        s_server = new HttpServer();
        s_server->Route(kServlet, [](int n, const std::string&) {
            // PERF and MBEAN are never closed, so the parse can only end in an error. If the
            // half-read document were applied all the same, a would show 1 instead of 30.
            if (g_broken)
                return HttpServer::Document("<PERF><MBEAN NAME=\"one\" TYPE=\"Pool\"><MBEANATTR NAME=\"a\" VALUE=\"1\"/>");
            return HttpServer::Document(Document(n));
        });
        // The configuration names no server address. The agent learns it from the SET in the first
        // case, which the later cases therefore depend on.
        s_agent = new AgentProcess(std::vector<std::string>{"Modules=weblogic", "WriteCommunity=private",
                                                            "WeblogicURLPort=443"});
        ASSERT_TRUE(s_agent->start()) << s_agent->log();
    }
    // A settings SET polls at once; returns when that poll's request came.
    static void PollNow(int interval)
    {
        // Counted before the SET, so a request that comes in before the wait begins still counts.
        // The request's arrival does not mean the tables are updated, which is why callers wait
        // for new values with Within. They alternate 3599 and 3600, so each SET changes the
        // setting.
        const size_t n = s_server->RequestCount();
        ASSERT_EQ(Set(kBase + ".3.0 i " + std::to_string(interval)).exitCode, 0);
        ASSERT_TRUE(s_server->WaitRequests(n + 1, 10s));
    }
    static void Row(int index, const std::string& attr1, int formula, const std::string& attr2 = "",
                    const std::string& inst = "")
    {
        const std::string i = "." + std::to_string(index);
        // Column 2 is the row status: 5 (createAndWait) makes the row without starting it, and the
        // 1 (active) sent below starts it once its columns are filled. The optional columns 8 and
        // 5 are left out of the SET when empty.
        std::string args = kCtl + ".2" + i + " i 5 " + kCtl + ".4" + i + " s Pool " + kCtl + ".6" + i + " s " + attr1 +
                           " " + kCtl + ".7" + i + " i " + std::to_string(formula);
        if (!attr2.empty())
            args += " " + kCtl + ".8" + i + " s " + attr2;
        if (!inst.empty())
            args += " " + kCtl + ".5" + i + " s " + inst;
        ASSERT_EQ(Set(args).exitCode, 0);
        ASSERT_EQ(Set(kCtl + ".2" + i + " i 1").exitCode, 0);
    }
    static std::string Value(int row, int inst, int column = 1)
    {
        // The index is control row, type, instance. The type is fixed at 1 because Pool is the
        // only type in the document, so Value(6, 1, 2) reads column 2 at .6.1.1.
        return Get(kData + "." + std::to_string(column) + "." + std::to_string(row) + ".1." + std::to_string(inst));
    }
};

}  // namespace

TEST_F(WeblogicE2e, ServletPathWithCredentialsAndUrlPort)
{
    const size_t n = s_server->RequestCount();
    ASSERT_EQ(Set(kBase + ".4.0 s \"we blo\" " + kBase + ".5.0 s 'p&w' " + kBase + ".1.0 s 127.0.0.1 " + kBase +
                  ".2.0 i " + std::to_string(s_server->Port()) + " " + kBase + ".3.0 i 3600")
                  .exitCode,
              0);
    ASSERT_TRUE(s_server->WaitRequests(n + 1, 10s)) << s_agent->log();
    // The old count n is the index of the new request. The space and the ampersand must arrive
    // escaped, or the password would end at its p; urlport comes from the configuration, not from
    // the SET.
    EXPECT_EQ(s_server->Requests()[n], "GET " + kServlet + "?username=we%20blo&password=p%26w&urlport=443 HTTP/1.0");
    EXPECT_EQ(Get(kBase + ".5.0"), "\"\"");
    ASSERT_TRUE(Within(10s, [] { return Walk(kTypes) == std::vector<std::string>{"2.1 \"Pool\""}; }));
    EXPECT_EQ(Walk(kInst), (std::vector<std::string>{"2.1.1 \"one\"", "2.1.2 \"two\""}));
    // the servlet's ERROR element, a warning, is logged at level 2
    EXPECT_TRUE(s_agent->waitForLog("[2] weblogic says careful"));
}

TEST_F(WeblogicE2e, FormulasOverDocumentSequences)
{
    Row(1, "a", 1);                   // raw
    Row(2, "used", 2);                // delta
    Row(3, "a", 3, "b");              // percentage
    Row(4, "used", 4, "size");        // deltaratio
    Row(5, "used", 5);                // rate
    Row(6, "big", 1);                 // raw over 32 bits
    Row(7, "down", 2);                // a falling delta
    Row(8, "a", 1, "", "^tw");        // instances by expression
    // first poll with the rows: delta rows exist but are hidden
    const auto t0 = std::chrono::steady_clock::now();
    PollNow(3599);
    ASSERT_TRUE(Within(5s, [] { return Value(1, 1) == "30"; }));
    EXPECT_EQ(Value(3, 1), "25");
    // Column 1 holds 32 bits: 4294967297 - 4294967296 = 1. Column 2 has the whole value.
    EXPECT_EQ(Value(6, 1), "1");
    EXPECT_EQ(Value(6, 1, 2), "4294967297");
    EXPECT_EQ(Value(8, 2), "60");
    // The expression ^tw matches only "two", so row 8 has nothing for instance 1.
    EXPECT_EQ(Walk(kData + ".1.8.1.1").size(), 0u);
    for (int r : {2, 4, 5, 7})
        EXPECT_EQ(Walk(kData + ".1." + std::to_string(r)).size(), 0u) << r;
    std::this_thread::sleep_for(1s);   // a rate over a second at least
    PollNow(3600);
    // Measured from before the first poll until after the second request came, so it is no shorter
    // than the gap between them. That makes 600 / elapsed a lower bound for the rate: with 1.3
    // seconds and the 0.2 of slack, at least 400. The sleep of a second gives the upper bound of
    // 600.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(Within(5s, [] { return Value(2, 1) == "600"; }));
    // Growth of used over growth of size: 600 / 100.
    EXPECT_EQ(Value(4, 1), "6");
    EXPECT_EQ(Value(7, 1), "-6");
    EXPECT_EQ(Value(7, 1, 2), "0");   // a Counter64 never goes below 0
    // per second over the time that passed between the two polls
    const int rate = std::stoi(Value(5, 1));
    EXPECT_GT(rate, 0);
    EXPECT_LE(rate, 600);
    EXPECT_GE(rate, int(600 / (elapsed + 0.2)));
    const std::string last = Get(kCtl + ".9.1");
    EXPECT_NE(last, "0");
}

TEST_F(WeblogicE2e, VanishedInstanceLosesItsRowAndBadRepliesKeepTables)
{
    // Relies on the rows made by the case before.
    EXPECT_EQ(Value(1, 2), "60");
    g_withTwo = false;
    PollNow(3599);
    ASSERT_TRUE(Within(5s, [] { return Walk(kData + ".1.1").size() == 1; }));
    EXPECT_EQ(Walk(kData + ".1.8").size(), 0u);
    // the name tables keep the instance
    EXPECT_EQ(Walk(kInst).size(), 2u);

    const std::vector<std::string> before = Walk(kData);
    g_broken = true;
    PollNow(3600);
    EXPECT_EQ(Walk(kData), before);
    g_broken = false;
    // an HTML page in place of the document
    s_server->Override([](int, const std::string&) { return HttpServer::NotFound(); });
    PollNow(3599);
    EXPECT_EQ(Walk(kData), before);
    s_server->Override(nullptr);
    PollNow(3600);
    // Raw values are the same in every document, so the change has to come from the rows that
    // compare two samples.
    ASSERT_TRUE(Within(5s, [&] { return Walk(kData) != before; }));
}

TEST_F(WeblogicE2e, ExpressionThatDoesNotCompileIsWrongValue)
{
    // 2 is notInService. The row is left that way, and the restart case expects to find it so.
    ASSERT_EQ(Set(kCtl + ".2.8 i 2").exitCode, 0);
    auto r = Set(kCtl + ".5.8 s \"((\"");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("wrongValue"), std::string::npos) << r.err;
    EXPECT_EQ(Get(kCtl + ".5.8"), "\"^tw\"");
}

TEST_F(WeblogicE2e, SettingsAndRowsSurviveARestartWithoutThePasswordText)
{
    ASSERT_EQ(Set(kBase + ".5.0 s Wk4-hidden").exitCode, 0);
    ASSERT_EQ(s_agent->stop(), 0);
    const std::string saved = kxe2e::ReadFile(s_agent->configDir() + "/agent.save");
    EXPECT_NE(saved.find("weblogicglobal password=pw\""), std::string::npos) << saved;
    // Both halves of the password are searched for separately, so a partly readable copy is caught
    // too.
    EXPECT_EQ(saved.find("Wk4"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("hidden"), std::string::npos) << saved;
    const size_t n = s_server->RequestCount();
    ASSERT_TRUE(s_agent->start()) << s_agent->log();
    EXPECT_EQ(Get(kBase + ".5.0"), "\"\"");
    EXPECT_EQ(Get(kCtl + ".7.5"), "5");
    EXPECT_EQ(Get(kCtl + ".2.8"), "2");
    EXPECT_EQ(Get(kCtl + ".6.6"), "\"big\"");
    // The password reads back as empty, so the request itself is the proof that it was restored.
    // Only requests after n count, those made since the restart.
    EXPECT_TRUE(Within(15s, [n] {
        auto all = s_server->Requests();
        for (size_t i = n; i < all.size(); ++i)
            if (all[i].find("&password=Wk4-hidden&urlport=443") != std::string::npos)
                return true;
        return false;
    }));
    ASSERT_TRUE(Within(10s, [] { return Value(6, 1, 2) == "4294967297"; }));
}
