// The module in process against the test HTTP server: the poll thread
// updates the tables while this thread, as the core's request thread would,
// sets settings and control rows and walks the tables.
#include "lumbra.h"

#include "kx_http_server.h"
#include "mib_requests.h"

#include <kx/module.h>

#include <gtest/gtest.h>
#include <kx_wait.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using apptest::Count;
using apptest::SetInt;
using apptest::SetStr;
using kxtest::HttpServer;

namespace {

const std::string kBase = ".1.3.6.1.4.1.1977.22.10";

}  // namespace

TEST(LumbraPoller, RequestsWhileThePollThreadUpdates)
{
    HttpServer srv;
    srv.Route("/VavoZaraZod/PerfServlet", [](int n, const std::string&) {
        std::string d = "<R>";
        for (int c = 0; c < 5 + n % 3; ++c)
            d += "<CpdCollection name=\"c" + std::to_string(c) + "\"><CpdData name=\"v\"/><CpdLong value=\"" +
                 std::to_string(n) + "\"/><CpdData name=\"w" + std::to_string(n % 2) +
                 "\"/><CpdLong value=\"1\"/></CpdCollection>";
        return HttpServer::Document(d + "</R>");
    });
    ASSERT_EQ(KXSubAgentInit(1), 1);
    ASSERT_EQ(SetStr(kBase + ".1.0", "127.0.0.1"), 0);
    ASSERT_EQ(SetInt(kBase + ".2.0", srv.Port()), 0);
    ASSERT_TRUE(srv.WaitRequests(1, std::chrono::seconds(10)));
    for (int row = 1; row <= 2; ++row) {
        const std::string r = "." + std::to_string(row);
        ASSERT_EQ(SetInt(kBase + ".11.1.2" + r, 5), 0);
        ASSERT_EQ(SetInt(kBase + ".11.1.5" + r, row), 0);
        if (row == 1) {
            ASSERT_EQ(SetStr(kBase + ".12.1.2.1.1", "v"), 0);
        }
        ASSERT_EQ(SetInt(kBase + ".11.1.2" + r, 1), 0);
    }
    for (int i = 0; i < 40; ++i) {
        // each committed setting polls at once
        ASSERT_EQ(SetInt(kBase + ".3.0", 1 + i % 2), 0);
        Count(kBase + ".10.1");
        Count(kBase + ".13.1");
        if (i % 5 == 0) {
            ASSERT_EQ(SetInt(kBase + ".11.1.2.2", 2), 0);
            ASSERT_EQ(SetInt(kBase + ".11.1.2.2", 1), 0);
        }
        srv.WaitRequests(size_t(i + 2), std::chrono::seconds(5));
    }
    kxtest::Eventually([&] { return Count(kBase + ".13.1.2.1") >= 5; }, 10000);
    EXPECT_GE(Count(kBase + ".13.1.2.1"), 5);   // counter "v" of row 1 in every collection
    EXPECT_GE(Count(kBase + ".12.1.2.2"), 2);   // automatic names of row 2
    EXPECT_EQ(KXSubAgentClose(), 1);
}
