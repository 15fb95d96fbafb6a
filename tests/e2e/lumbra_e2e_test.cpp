// lumbra-module as a manager sees it: the agent polls the test HTTP server's
// servlets; settings, control and counter rows are made with snmpset and
// the four tables read with snmpwalk. The cases share one agent and run in
// order: later ones use the settings and rows the earlier ones made.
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

const std::string kBase = ".1.3.6.1.4.1.1977.22.10";
const std::string kColl = kBase + ".10.1";
const std::string kCtl = kBase + ".11.1";
const std::string kCtr = kBase + ".12.1";
const std::string kData = kBase + ".13.1";
const std::string kServlet0 = "/VavoZaraZod/PerfServlet";
const std::string kServlet1 = "/lumPerfTool/servlet/perfservlet";

std::string Document(int z, int heap)
{
    return "<?xml version=\"1.0\"?><PerfRoot>"
           "<CpdCollection name=\"beans\"><CpdData name=\"x/y/z\"/><CpdLong value=\"" +
           std::to_string(z) +
           "\"/><CpdData name=\"calls\"/><CpdStat total=\"10\" number=\"4\"/></CpdCollection>"
           "<Node name=\"alpha\"><Server name=\"beta\"><Stat name=\"gamma\">"
           "<CountStatistic name=\"z\" count=\"" +
           std::to_string(heap) +
           "\"/><BoundedRangeStatistic name=\"load\" value=\"2.5\"/></Stat></Server></Node></PerfRoot>";
}

class LumbraE2e : public kxe2e::HttpModuleE2e {
protected:
    static void SetUpTestSuite()
    {
        s_server = new HttpServer();
        s_z = 12;
        s_server->Route(kServlet1, [](int, const std::string&) { return HttpServer::Document(Document(s_z, 7)); });
        s_agent = new AgentProcess(std::vector<std::string>{"Modules=lumbra", "WriteCommunity=private",
                                                            "LumbraRefreshInterval=3", "LumbraRMIPort=1099",
                                                            "LumbraRMIHost=rmi host"});
        ASSERT_TRUE(s_agent->start()) << s_agent->log();
    }
    // Request lines of the server that came after the first n.
    static std::vector<std::string> RequestsAfter(size_t n)
    {
        auto all = s_server->Requests();
        return std::vector<std::string>(all.begin() + long(std::min(n, all.size())), all.end());
    }

    static std::atomic<int> s_z;
};

std::atomic<int> LumbraE2e::s_z{12};

}  // namespace

TEST_F(LumbraE2e, ServletsQueryStringsAndRefresh)
{
    ASSERT_EQ(Set(kBase + ".4.0 x \"61 20 62 E9\" " + kBase + ".5.0 s pw").exitCode, 0);
    const size_t before = s_server->RequestCount();
    ASSERT_EQ(Set(kBase + ".1.0 s 127.0.0.1 " + kBase + ".2.0 i " + std::to_string(s_server->Port()) + " " + kBase +
                  ".3.0 i 1")
                  .exitCode,
              0);
    // servlet 0 answers 404, so servlet 1 is asked; later polls stay with it
    ASSERT_TRUE(s_server->WaitRequests(before + 9, 20s));
    auto req = RequestsAfter(before);
    const std::string q0 = "?username=a%20b%e9&password=pw&rmiPort=1099&rmiHost=rmi%20host&";
    const std::string q1 = "?Username=a%20b%e9&Password=pw&Port=1099&Host=rmi%20host&";
    ASSERT_EQ(req[0].rfind("GET " + kServlet0 + q0, 0), 0u) << req[0];
    ASSERT_EQ(req[1].rfind("GET " + kServlet1 + q1, 0), 0u) << req[1];
    std::vector<size_t> refreshed;
    for (size_t i = 1; i < req.size(); ++i) {
        ASSERT_EQ(req[i].rfind("GET " + kServlet1 + q1, 0), 0u) << req[i];
        const std::string tail = req[i].substr(4 + kServlet1.size() + q1.size());
        if (tail == "refreshConfig=true HTTP/1.0")
            refreshed.push_back(i);
        else
            EXPECT_EQ(tail, " HTTP/1.0");   // the query ends with "&"
    }
    // every third poll asks the servlet to refresh
    ASSERT_GE(refreshed.size(), 2u);
    for (size_t k = 1; k < refreshed.size(); ++k)
        EXPECT_EQ(refreshed[k] - refreshed[k - 1], 3u);

    // the password reads empty
    EXPECT_EQ(Get(kBase + ".5.0"), "\"\"");
    EXPECT_EQ(Get(kBase + ".2.0"), std::to_string(s_server->Port()));
}

TEST_F(LumbraE2e, TablesWithManualAndAutomaticCounters)
{
    ASSERT_TRUE(Within(10s, [] { return Walk(kColl).size() == 2; }));
    EXPECT_EQ(Walk(kColl), (std::vector<std::string>{"2.1 \"alpha,beta,gamma\"", "2.2 \"beans\""}));

    // row 1: automatic counters from every collection
    ASSERT_EQ(Set(kCtl + ".2.1 i 5").exitCode, 0);
    ASSERT_EQ(Set(kCtl + ".5.1 i 2").exitCode, 0);
    EXPECT_EQ(Walk(kCtr), (std::vector<std::string>{"2.1.1 \"load\"", "2.1.2 \"z\"", "2.1.3 \"calls\""}));
    ASSERT_EQ(Set(kCtl + ".2.1 i 1").exitCode, 0);
    // row 2: one counter named by hand, only the "beans" collection
    ASSERT_EQ(Set(kCtl + ".2.2 i 5 " + kCtl + ".4.2 s ^beans$").exitCode, 0);
    ASSERT_EQ(Set(kCtr + ".2.2.1 s z").exitCode, 0);
    ASSERT_EQ(Set(kCtl + ".2.2 i 1").exitCode, 0);
    // a counter row under an active control row is refused
    EXPECT_NE(Set(kCtr + ".2.2.2 s calls").exitCode, 0);

    const std::vector<std::string> expected = {
        "1.1.1.1 2", "1.1.2.1 1", "1.1.2.2 1", "1.1.3.2 3", "1.2.1.2 1",
        "2.1.1.1 250", "2.1.2.1 7", "2.1.2.2 12", "2.1.3.2 2", "2.2.1.2 12"};
    ASSERT_TRUE(Within(10s, [&] { return Walk(kData) == expected; })) << kxe2e::Trim(s_agent->run(
        "snmpwalk -v2c -c public -On {agent} " + kData).out);
    EXPECT_EQ(Get(kCtl + ".3.1"), "\"default owner\"");

    // a new value per poll
    s_z = 13;
    ASSERT_TRUE(Within(10s, [] { return Get(kData + ".2.2.1.2") == "13"; }));
}

TEST_F(LumbraE2e, NotInServiceRemovesDataAndEmptyNameRemovesCounter)
{
    ASSERT_EQ(Set(kCtl + ".2.2 i 2").exitCode, 0);
    for (const std::string& l : Walk(kData))
        EXPECT_NE(l.find(".2."), 1u) << l;   // no data row of control row 2
    EXPECT_EQ(Walk(kData + ".2.2").size(), 0u);
    ASSERT_EQ(Set(kCtr + ".2.2.1 s \"\"").exitCode, 0);
    EXPECT_EQ(Walk(kCtr + ".2.2").size(), 0u);
    // counter numbers stop where saved state stops bringing rows back
    EXPECT_NE(Set(kCtr + ".2.2.65537 s x").exitCode, 0);
    ASSERT_EQ(Set(kCtr + ".2.2.65536 s x").exitCode, 0);
    ASSERT_EQ(Set(kCtr + ".2.2.65536 s \"\"").exitCode, 0);
    EXPECT_EQ(Walk(kCtr + ".2.2").size(), 0u);
    // an expression that does not compile: wrongValue, the old one stays
    auto r = Set(kCtl + ".4.2 s \"((\"");
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("wrongValue"), std::string::npos) << r.err;
    EXPECT_EQ(Get(kCtl + ".4.2"), "\"^beans$\"");
}

TEST_F(LumbraE2e, BadRepliesLeaveTablesAndPollerRunning)
{
    ASSERT_EQ(Set(kBase + ".3.0 i 1").exitCode, 0);
    const std::string good = Get(kData + ".2.1.2.2");
    ASSERT_EQ(good, "13");
    auto reply = [](HttpReply r) {
        s_server->Route(kServlet1, [r](int, const std::string&) { return r; });
    };
    HttpReply malformed = HttpServer::Document("<PerfRoot><CpdCollection name=\"beans\"><CpdData name=\"z\"/>"
                                               "<CpdLong value=\"99\"/><CpdLong value=\"1\"></PerfRoot>");
    HttpReply html = HttpServer::NotFound();
    HttpReply raw;
    raw.raw = true;
    raw.body = "SSH-2.0-OpenSSH_9.2\r\n";
    for (const HttpReply& r : {malformed, html, raw}) {
        reply(r);
        const size_t n = s_server->RequestCount();
        ASSERT_TRUE(s_server->WaitRequests(n + 4, 15s));
        EXPECT_EQ(Get(kData + ".2.1.2.2"), good);
        EXPECT_EQ(Walk(kColl).size(), 2u);
    }
    // a document that starts and never ends: one slow poll (a full wait)
    HttpReply stalled = HttpServer::Document(Document(97, 7));
    stalled.pieceBytes = 150;
    stalled.pieceDelayMs = 60000;
    reply(stalled);
    const size_t n = s_server->RequestCount();
    ASSERT_TRUE(s_server->WaitRequests(n + 2, 40s));
    EXPECT_EQ(Get(kData + ".2.1.2.2"), good);
    // the poller goes on; a header block longer than a chunk, arriving in
    // pieces, is skipped whole
    HttpReply hugeHeader = HttpServer::Document(Document(98, 7));
    hugeHeader.extraHeader = "X-Pad: " + std::string(5000, 'p') + "\r\n";
    hugeHeader.pieceBytes = 1000;
    reply(hugeHeader);
    ASSERT_TRUE(Within(20s, [] { return Get(kData + ".2.1.2.2") == "98"; }));
    s_z = 14;
    s_server->Route(kServlet1, [](int, const std::string&) { return HttpServer::Document(Document(s_z, 7)); });
    ASSERT_TRUE(Within(40s, [] { return Get(kData + ".2.1.2.2") == "14"; }));
}

TEST_F(LumbraE2e, CommittedSettingPollsAtOnce)
{
    const size_t n = s_server->RequestCount();
    ASSERT_EQ(Set(kBase + ".3.0 i 3600").exitCode, 0);
    ASSERT_TRUE(s_server->WaitRequests(n + 1, 10s));
    // until the polls already under way are over: nothing else comes for an hour
    for (size_t c = 0; c != s_server->RequestCount();) {
        c = s_server->RequestCount();
        s_server->WaitRequests(c + 1, 1500ms);
    }
    const size_t m = s_server->RequestCount();
    ASSERT_EQ(Set(kBase + ".3.0 i 3599").exitCode, 0);
    EXPECT_TRUE(s_server->WaitRequests(m + 1, 5s));
    EXPECT_EQ(Get(kBase + ".3.0"), "3599");
}

TEST_F(LumbraE2e, NewServerAddressRestartsCollectionNumbers)
{
    HttpServer other(0x7f000002);   // 127.0.0.2
    other.Route(kServlet0, [](int, const std::string&) {
        return HttpServer::Document("<R><CpdCollection name=\"only\"><CpdData name=\"c\"/><CpdLong value=\"5\"/>"
                                    "</CpdCollection></R>");
    });
    ASSERT_EQ(Set(kBase + ".1.0 s 127.0.0.2 " + kBase + ".2.0 i " + std::to_string(other.Port())).exitCode, 0);
    ASSERT_TRUE(Within(10s, [] { return Walk(kColl) == std::vector<std::string>{"2.1 \"only\""}; }))
        << kxe2e::Trim(s_agent->run("snmpwalk -v2c -c public -On {agent} " + kColl).out);
    // control and counter rows stay; data rows start over
    EXPECT_EQ(Walk(kCtr + ".2.1").size(), 3u);
    // back to the first server for the restart below
    ASSERT_EQ(Set(kBase + ".1.0 s 127.0.0.1 " + kBase + ".2.0 i " + std::to_string(s_server->Port())).exitCode, 0);
    ASSERT_TRUE(Within(10s, [] { return Walk(kColl).size() == 2; }));
}

TEST_F(LumbraE2e, SettingsAndRowsSurviveARestartWithoutThePasswordText)
{
    ASSERT_EQ(Set(kBase + ".5.0 s Zq7-secret").exitCode, 0);
    ASSERT_EQ(s_agent->stop(), 0);
    const std::string saved = kxe2e::ReadFile(s_agent->configDir() + "/agent.save");
    EXPECT_NE(saved.find("lumbraglobal password=pw\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find("Zq7"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("secret"), std::string::npos) << saved;

    const size_t n = s_server->RequestCount();
    ASSERT_TRUE(s_agent->start()) << s_agent->log();
    EXPECT_EQ(Get(kBase + ".1.0"), "\"127.0.0.1\"");
    EXPECT_EQ(Get(kBase + ".5.0"), "\"\"");
    EXPECT_EQ(Get(kCtl + ".2.1"), "1") << saved << s_agent->log();
    EXPECT_EQ(Walk(kCtr + ".2.1").size(), 3u);
    EXPECT_EQ(Get(kCtl + ".5.1"), "2");
    EXPECT_EQ(Get(kCtl + ".4.2"), "\"^beans$\"");
    EXPECT_EQ(Get(kCtl + ".2.2"), "2");
    // the restored password is what the poller sends
    // (the replay sets the settings one by one; a poll may come before the password)
    EXPECT_TRUE(Within(15s, [n] {
        for (const std::string& r : RequestsAfter(n))
            if (r.find("assword=Zq7-secret&") != std::string::npos)
                return true;
        return false;
    }));
    ASSERT_TRUE(Within(10s, [] { return Get(kData + ".2.1.1.1") == "250"; }));
}
