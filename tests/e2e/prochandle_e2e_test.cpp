// The process handle tables of the running agent: rows made with snmpset
// list the test's own listening socket and open file, with the defaults,
// refusals and data-control behaviour managers see, and come back after a
// restart.
#include "agent_fixture.h"
#include "agent_process.h"
#include "text.h"

#include <kx_wait.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

const std::string kCtl = ".1.3.6.1.4.1.1977.49.1.1";
const std::string kData = ".1.3.6.1.4.1.1977.49.2.1";
const std::string kPort = ".1.3.6.1.4.1.1977.49.3.1";

std::string Col(const std::string& entry, int column, const std::string& index)
{
    return entry + "." + std::to_string(column) + "." + index;
}

class ProcHandleE2e : public kxe2e::AgentFixture<> {
protected:
    void SetUp() override
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener_, 1), 0);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        path_ = "/tmp/prochandle_e2e_" + std::to_string(getpid()) + "_file";
        file_ = open(path_.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(file_, 0);
    }
    void TearDown() override
    {
        close(listener_);
        close(file_);
        unlink(path_.c_str());
    }
    std::string Value(const std::string& oid) const
    {
        return kxe2e::Trim(agent_->run("snmpget -v2c -c public -On -Oqv {agent} " + oid).out);
    }
    // Waits until oid answers something other than "No Such Instance".
    std::string WaitValue(const std::string& oid) const
    {
        std::string v;
        kxtest::Eventually([&] {
            v = Value(oid);
            return !v.empty() && v.find("No Such") == std::string::npos;
        }, 15000);
        return v;
    }
    int listener_ = -1, file_ = -1;
    uint16_t port_ = 0;
    std::string path_;
};

TEST_F(ProcHandleE2e, RowsListTheHandlesOfMatchedProcesses)
{
    Start("prochandle");
    const std::string me = std::to_string(getpid());

    // A new row's defaults.
    auto r = Set(Col(kCtl, 2, "3") + " i 5");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Value(Col(kCtl, 3, "3")), "\"default\"");
    EXPECT_EQ(Value(Col(kCtl, 5, "3")), "\".*\"");
    EXPECT_EQ(Value(Col(kCtl, 6, "3")), "\"ANY:*\"");
    EXPECT_EQ(Value(Col(kCtl, 7, "3")), "3600");
    EXPECT_EQ(Value(Col(kCtl, 9, "3")), "0:0:00:00.00");
    EXPECT_EQ(Value(Col(kCtl, 10, "3")), "0");
    // An expression that does not compile is refused and the old one stays.
    r = Set(Col(kCtl, 5, "3") + " s '('");
    EXPECT_NE(r.err.find("wrongValue"), std::string::npos) << r.err;
    EXPECT_EQ(Value(Col(kCtl, 5, "3")), "\".*\"");
    // A filter with no valid entry leaves the row not ready.
    ASSERT_EQ(Set(Col(kCtl, 6, "3") + " s TCPX:22").exitCode, 0);
    EXPECT_EQ(Value(Col(kCtl, 2, "3")), "3");
    r = Set(Col(kCtl, 2, "3") + " i 1");
    EXPECT_NE(r.err.find("inconsistentValue"), std::string::npos) << r.err;

    // Row 1: this process's listening socket.
    r = Set(Col(kCtl, 6, "1") + " s TCP:" + std::to_string(port_) + " " + Col(kCtl, 7, "1") + " i 1 " +
            Col(kCtl, 2, "1") + " i 4");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string sock = "1." + std::to_string(port_) + "." + me + "." + std::to_string(listener_);
    EXPECT_EQ(WaitValue(Col(kPort, 4, sock)), "2");   // TCP socket
    EXPECT_EQ(Value(Col(kPort, 6, sock)), "\"127.0.0.1:" + std::to_string(port_) + "\"");
    EXPECT_EQ(Value(Col(kPort, 7, sock)), "\"0.0.0.0:0\"");
    EXPECT_EQ(Value(Col(kData, 3, "1.1")), me);
    EXPECT_EQ(Value(Col(kData, 5, "1.1")), std::to_string(listener_));
    EXPECT_EQ(Value(Col(kCtl, 10, "1")), "1");
    EXPECT_NE(Value(Col(kCtl, 9, "1")), "0:0:00:00.00");

    // Row 2: the open file (quoted: a dot would start a new argument) of a
    // process named by an expression.
    r = Set(Col(kCtl, 6, "2") + " s " + kxe2e::ShellQuote("FILE:\"" + path_ + "\"") + " " + Col(kCtl, 5, "2") +
            " s prochandle_e2e " + Col(kCtl, 7, "2") + " i 1 " + Col(kCtl, 2, "2") + " i 4");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string file = "2.100000." + me + "." + std::to_string(file_);
    EXPECT_EQ(WaitValue(Col(kPort, 4, file)), "1");
    EXPECT_EQ(Value(Col(kPort, 6, file)), "\"" + path_ + "\"");
    EXPECT_EQ(Value(Col(kData, 7, "2.1")), "\"\"");

    // Active: the interval is refused, data control off keeps what was found.
    r = Set(Col(kCtl, 7, "1") + " i 5");
    EXPECT_NE(r.err.find("inconsistentValue"), std::string::npos) << r.err;
    ASSERT_EQ(Set(Col(kCtl, 8, "1") + " i 2").exitCode, 0);
    close(listener_);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(Value(Col(kCtl, 10, "1")), "1");
    EXPECT_EQ(Value(Col(kPort, 4, sock)), "2");

    // Deactivating drops the rows and the counts.
    ASSERT_EQ(Set(Col(kCtl, 2, "1") + " i 2").exitCode, 0);
    EXPECT_NE(Value(Col(kPort, 4, sock)).find("No Such"), std::string::npos);
    EXPECT_EQ(Value(Col(kCtl, 10, "1")), "0");
    EXPECT_EQ(Value(Col(kCtl, 9, "1")), "0:0:00:00.00");

    // Saved and back after a restart, active again.
    ASSERT_EQ(agent_->stop(), 0) << agent_->log();
    ASSERT_TRUE(agent_->start()) << agent_->log();
    EXPECT_EQ(WaitValue(Col(kPort, 4, file)), "1");
    EXPECT_EQ(Value(Col(kCtl, 2, "1")), "2");
    EXPECT_EQ(Value(Col(kCtl, 8, "1")), "2");
    EXPECT_EQ(Value(Col(kCtl, 6, "3")), "\"TCPX:22\"");
}

} // namespace
