// The module in process against the test HTTP server: the poll thread
// parses into the name tables and updates the data table while this
// thread, as the core's request thread would, sets settings and control
// rows and walks the tables.
#include "weblogic.h"

#include "kx_http_server.h"
#include "mib_requests.h"

#include <kx/module.h>

#include <gtest/gtest.h>
#include <kx_wait.h>

#include <chrono>
#include <string>
#include <thread>

using apptest::Count;
using apptest::SetInt;
using apptest::SetStr;
using kxtest::HttpServer;

namespace {

const std::string kBase = ".1.3.6.1.4.1.1977.22.12";

}  // namespace

TEST(WeblogicPoller, RequestsWhileThePollThreadUpdates)
{
    HttpServer srv;
    srv.Route("/PerfApp/PerfServlet", [](int n, const std::string&) {
        std::string d = "<R>";
        // instances come and go, new names keep arriving
        for (int i = 0; i < 4 + n % 3; ++i)
            d += "<MBEAN NAME=\"i" + std::to_string(i) + "\" TYPE=\"T" + std::to_string(i % 2) +
                 "\"><MBEANATTR NAME=\"x\" VALUE=\"" + std::to_string(n * 10) + "\"/><MBEANATTR NAME=\"y" +
                 std::to_string(n % 4) + "\" VALUE=\"7\"/></MBEAN>";
        return HttpServer::Document(d + "</R>");
    });
    ASSERT_EQ(KXSubAgentInit(1), 1);
    ASSERT_EQ(SetStr(kBase + ".1.0", "127.0.0.1"), 0);
    ASSERT_EQ(SetInt(kBase + ".2.0", srv.Port()), 0);
    for (int row = 1; row <= 5; ++row) {
        const std::string r = "." + std::to_string(row);
        ASSERT_EQ(SetInt(kBase + ".13.1.2" + r, 5), 0);
        ASSERT_EQ(SetStr(kBase + ".13.1.4" + r, "T0"), 0);
        ASSERT_EQ(SetStr(kBase + ".13.1.6" + r, "x"), 0);
        ASSERT_EQ(SetStr(kBase + ".13.1.8" + r, "y1"), 0);
        ASSERT_EQ(SetInt(kBase + ".13.1.7" + r, row), 0);
        ASSERT_EQ(SetInt(kBase + ".13.1.2" + r, 1), 0);
    }
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(SetInt(kBase + ".3.0", 1 + i % 2), 0);
        Count(kBase + ".11.1");
        Count(kBase + ".14.1");
        if (i % 5 == 0) {
            ASSERT_EQ(SetInt(kBase + ".13.1.2.3", 2), 0);
            ASSERT_EQ(SetStr(kBase + ".13.1.4.3", i % 10 ? "T0" : "T1"), 0);
            ASSERT_EQ(SetInt(kBase + ".13.1.2.3", 1), 0);
        }
        srv.WaitRequests(size_t(i + 2), std::chrono::seconds(5));
    }
    kxtest::Eventually([&] { return Count(kBase + ".14.1.1.1") >= 2; }, 10000);
    EXPECT_GE(Count(kBase + ".14.1.1.1"), 2);   // raw x of the T0 instances
    EXPECT_EQ(KXSubAgentClose(), 1);
}
