// Debian's FreeTDS client library installed under the Open Client names:
// loading, context start and stop, a refused connect, conversions.
#include "dbi.h"
#include "job.h"
#include "loader.h"
#include "standin_env.h"

#include <kx_skip.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>
#include <mutex>

using namespace sybtest;

namespace {

const char* const kFreeTds = "/usr/lib/x86_64-linux-gnu/libct.so.4";

class FreeTdsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        KX_REQUIRE(access(kFreeTds, R_OK) == 0, "freetds-dev (libct4) from scripts/install-deps.sh --tests");
        home = TempDir("freetds");
        LibSet libs;
        libs.cs = libs.ct = libs.stub = kFreeTds;
        lib = InstallLibs(home, "OCS-15_0", libs);
        // A port bound but not listening: connects to it are refused.
        closedFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(closedFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(closedFd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        WriteFile(home + "/freetds.conf", "[CLOSED]\n\thost = 127.0.0.1\n\tport = " +
                                              std::to_string(ntohs(a.sin_port)) + "\n\ttds version = 5.0\n");
        setenv("FREETDSCONF", (home + "/freetds.conf").c_str(), 1);
        ::testing::internal::CaptureStderr();
        loaded = sybase::InitializeOCSLibraries(home.c_str());
        loadLog = ::testing::internal::GetCapturedStderr();
    }
    static void TearDownTestSuite()
    {
        if (closedFd >= 0)
            close(closedFd);
        RemoveTree(home);
    }
    void SetUp() override
    {
        ASSERT_TRUE(loaded) << loadLog;
        globalDBContext = new sybaseDBI::Context();
        ASSERT_TRUE(globalDBContext->Init());
    }
    void TearDown() override
    {
        delete globalDBContext;
        globalDBContext = nullptr;
    }
    // A bound value as the library would have written it.
    static sybaseDBI::DBObject Value(CS_INT type, const void* data, size_t size)
    {
        CS_DATAFMT fmt;
        memset(&fmt, 0, sizeof fmt);
        fmt.datatype = type;
        fmt.maxlength = (CS_INT)size;
        sybaseDBI::DBObject o;
        sybaseDBI::DBObject::BuildDBO(o, fmt);
        memcpy(o.DataPtr(), data, size);
        return o;
    }

    static std::string home, lib, loadLog;
    static bool loaded;
    static int closedFd;
};
std::string FreeTdsTest::home, FreeTdsTest::lib, FreeTdsTest::loadLog;
bool FreeTdsTest::loaded = false;
int FreeTdsTest::closedFd = -1;

TEST_F(FreeTdsTest, LoadsUnderTheFiveNames)
{
    EXPECT_EQ(sybase::LoadedOCSDirectory(), lib);
    EXPECT_NE(loadLog.find("[SYBASE] Attempting to load 5 symbols from " + lib + "/libsybcs_r.so"), std::string::npos);
    EXPECT_NE(loadLog.find("[SYBASE] Attempting to load 19 symbols from " + lib + "/libsybct_r.so"), std::string::npos);
    EXPECT_EQ(loadLog.find("Cannot resolve"), std::string::npos) << loadLog;
}

// Every test starts and stops the context once more (a module reload does
// the same); the library's global context must survive each stop.
TEST_F(FreeTdsTest, ContextStartsAndStops)
{
    EXPECT_TRUE(globalDBContext->Init());
    CS_CONTEXT* first = globalDBContext->Handle();
    for (int i = 0; i < 3; ++i) {
        globalDBContext->Destroy();
        EXPECT_EQ(globalDBContext->Handle(), nullptr);
        EXPECT_TRUE(globalDBContext->Init());
        EXPECT_EQ(globalDBContext->Handle(), first);
    }
    sybaseDBI::Connection* c = globalDBContext->CreateConnection("CLOSED", "sa", "pw");
    EXPECT_NE(c, nullptr);
    delete c;
}

TEST_F(FreeTdsTest, RefusedConnectIsClientMessage20009)
{
    sybaseDBI::Connection* c = globalDBContext->CreateConnection("CLOSED", "sa", "pw");
    ASSERT_NE(c, nullptr);
    char server[] = "CLOSED";
    EXPECT_NE(sybase::Ct<ct_connect_t>(sybase::CT_CONNECT)(c->Handle(), server, (CS_INT)strlen(server)),
              CS_SUCCEED);
    EXPECT_EQ(c->LastError(), 20009);
    EXPECT_FALSE(c->Connect());
    EXPECT_FALSE(c->IsConnected());
    delete c;
}

struct Outcome {
    std::mutex mu;
    int status = 0;
    static void Callback(sybase::SQLQueryJob*, void* user, bool, int status)
    {
        auto* o = static_cast<Outcome*>(user);
        std::lock_guard<std::mutex> l(o->mu);
        o->status = status;
    }
};

TEST_F(FreeTdsTest, RefusedConnectReachesTheJobAsStatusTwo)
{
    globalConnectionPool = new sybaseDBI::ConnectionPool(*globalDBContext, 20);
    globalThreadPool = new brenic::ThreadPool(nullptr);
    sybase::SQLQueryJob job;
    Outcome o;
    job.SetCallback(&Outcome::Callback, &o);
    job.SetLogin("CLOSED", "sa", "pw");
    job.AddSQL("a", "select 1");
    ASSERT_TRUE(globalThreadPool->Submit(&job));
    ASSERT_TRUE(job.Wait(60000));
    {
        std::lock_guard<std::mutex> l(o.mu);
        EXPECT_EQ(o.status, 2);
    }
    EXPECT_EQ(globalConnectionPool->BusyCount(), 0u);
    EXPECT_EQ(globalConnectionPool->FreeCount(), 1u);
    delete globalThreadPool;
    globalThreadPool = nullptr;
    delete globalConnectionPool;
    globalConnectionPool = nullptr;
}

TEST_F(FreeTdsTest, IntegerConversions)
{
    const int32_t i = -42;
    EXPECT_EQ(static_cast<std::string>(Value(CS_INT_TYPE, &i, sizeof i)), "-42");
    EXPECT_EQ(static_cast<int>(Value(CS_INT_TYPE, &i, sizeof i)), -42);
    const CS_MONEY4 m{125000};  // 12.5
    EXPECT_EQ(static_cast<int>(Value(CS_MONEY4_TYPE, &m, sizeof m)), 12);
    const int64_t big = 5000000000LL;
    EXPECT_EQ(static_cast<int>(Value(CS_BIGINT_TYPE, &big, sizeof big)), INT_MAX);
    const int64_t small = -5000000000LL;
    EXPECT_EQ(static_cast<int>(Value(CS_BIGINT_TYPE, &small, sizeof small)), INT_MIN);
    const double f = 7.9;
    EXPECT_EQ(static_cast<int>(Value(CS_FLOAT_TYPE, &f, sizeof f)), 7);
}

TEST_F(FreeTdsTest, DatetimeConversions)
{
    // 2009-07-08 10:20:30.500: days since 1900-01-01, 300ths of a second
    const CS_DATETIME dt{40000, ((10 * 60 + 20) * 60 + 30) * 300 + 150};
    sybaseDBI::DBObject o = Value(CS_DATETIME_TYPE, &dt, sizeof dt);
    KX_DATETIME_T out{};
    ASSERT_TRUE(o.DateTime(out, *globalDBContext));
    EXPECT_EQ(out.year, 2009);
    EXPECT_EQ(out.month, 7);
    EXPECT_EQ(out.day, 8);
    EXPECT_EQ(out.hour, 10);
    EXPECT_EQ(out.minute, 20);
    EXPECT_EQ(out.second, 30);
    EXPECT_EQ(out.decisecond, 5);
    EXPECT_EQ(static_cast<std::string>(o), "Jul  8 2009 10:20AM");

    const CS_DATETIME4 sdt{40000, 10 * 60 + 20};
    KX_DATETIME_T s{};
    ASSERT_TRUE(Value(CS_DATETIME4_TYPE, &sdt, sizeof sdt).DateTime(s, *globalDBContext));
    EXPECT_EQ(s.day, 8);
    EXPECT_EQ(s.hour, 10);
    EXPECT_EQ(s.minute, 20);
}

}  // namespace
