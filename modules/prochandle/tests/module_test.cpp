// The process handle module driven in process through the core's request
// routing: two rows due in one pass each get only their own handles; the
// module closed while its monitor is in the middle of a scan, repeatedly,
// both at a point the test holds the scan at and at whatever point the scan
// of the real /proc has reached.
#include "scanner.h"
#include "tables.h"

#include <corvel/src/agent/engine.h>
#include <kx/module.h>

#include <gtest/gtest.h>
#include <kx_mib_client.h>
#include <kx_wait.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

extern "C" int KXSubAgentInit(int id);
extern "C" int KXSubAgentClose(void);

namespace {

namespace fs = std::filesystem;

const std::string kCtl = ".1.3.6.1.4.1.1977.49.1.1.";
const std::string kPort = ".1.3.6.1.4.1.1977.49.3.1.";

using Value = kxtest::MibValue;

int Set(const std::vector<std::pair<std::string, Value>>& binds)
{
    return kxtest::MibSet(binds);
}

// The INTEGER value of an instance, or -1 when it does not answer one.
long GetInt(const std::string& oid)
{
    kxtest::MibGot g = kxtest::MibGet(oid);
    return g.type == KX_ASN_INTEGER ? static_cast<long>(g.num) : -1;
}

// Every instance of a column as (index suffix, value of an INTEGER).
std::vector<std::pair<std::string, long>> Walk(const std::string& column)
{
    std::vector<std::pair<std::string, long>> out;
    for (const auto& [rest, value] : kxtest::MibWalk(column.substr(0, column.size() - 1)))
        out.emplace_back(rest.substr(1), static_cast<long>(value.num));
    return out;
}

// Active rows 1..n, every handle of every process, refreshed every second.
int ActivateRows(int n)
{
    std::vector<std::pair<std::string, Value>> binds;
    for (int r = 1; r <= n; ++r) {
        binds.push_back({kCtl + "7." + std::to_string(r), 1});
        binds.push_back({kCtl + "2." + std::to_string(r), 4});
    }
    return Set(binds);
}

// A fake /proc with one process whose status file is a FIFO: the monitor's
// scan stops there, reading, until the test writes the name.
class HeldScan : public ::testing::Test {
protected:
    void SetUp() override
    {
        char t[] = "/tmp/prochandle-held.XXXXXX";
        root_ = mkdtemp(t);
        fs::create_directories(root_ / "4242" / "fd");
        fs::create_directories(root_ / "net");
        // fd 3 a file, 4 a socket listening on 127.0.0.1:8080, 5 a pipe
        fs::create_symlink("/etc/hostname", root_ / "4242" / "fd" / "3");
        fs::create_symlink("socket:[777]", root_ / "4242" / "fd" / "4");
        fs::create_symlink("pipe:[55]", root_ / "4242" / "fd" / "5");
        std::ofstream(root_ / "net" / "tcp")
            << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
            << "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 777 1 "
               "0000000000000000 100 0 0 10 0\n";
        ASSERT_EQ(mkfifo((root_ / "4242" / "status").c_str(), 0600), 0);
        prochandle::PhSetProcRoot(root_.c_str());
    }
    void TearDown() override
    {
        prochandle::PhSetProcRoot(nullptr);
        fs::remove_all(root_);
    }
    // Lets the held scan go on: the process's name, then the end of the file.
    // A fresh FIFO takes the path first, so that the next scan is held anew
    // and a writer of the old one never passes for a writer of the new.
    bool Release(int writer)
    {
        const fs::path status = root_ / "4242" / "status";
        fs::remove(status);
        bool ok = mkfifo(status.c_str(), 0600) == 0;
        const char line[] = "Name:\tholder\n";
        ok = ok && writer >= 0 && write(writer, line, sizeof line - 1) == ssize_t(sizeof line - 1);
        if (writer >= 0)
            close(writer);
        return ok;
    }
    // A writer of the status FIFO once the monitor is blocked reading it; -1
    // when it never gets there.
    int WaitUntilScanning()
    {
        int fd = -1;
        kxtest::Eventually(
            [&] {
                fd = open((root_ / "4242" / "status").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return fd >= 0;
            },
            10000);
        return fd;
    }
    fs::path root_;
};

// Rows 1 and 2 start while row 3's scan is held, so the next pass serves
// both with the union of their filters; each keeps only its own handle.
TEST_F(HeldScan, TwoRowsDueInOnePassGetOnlyTheirOwnHandles)
{
    ASSERT_EQ(KXSubAgentInit(1), 1);
    ASSERT_EQ(Set({{kCtl + "2.3", 4}}), 0);   // every handle, once an hour
    int writer = WaitUntilScanning();
    ASSERT_GE(writer, 0);
    ASSERT_EQ(Set({{kCtl + "6.1", std::string("TCP:8080")},
                   {kCtl + "6.2", std::string("FILE:\"/etc/hostname\"")},
                   {kCtl + "2.1", 4},
                   {kCtl + "2.2", 4}}),
              0);
    ASSERT_TRUE(Release(writer));
    ASSERT_TRUE(Release(WaitUntilScanning()));   // the pass of rows 1 and 2
    EXPECT_TRUE(kxtest::Eventually([] { return GetInt(kCtl + "10.1") > 0 && GetInt(kCtl + "10.2") > 0; }));
    EXPECT_EQ(GetInt(kCtl + "10.1"), 1);
    EXPECT_EQ(GetInt(kCtl + "10.2"), 1);

    std::vector<std::pair<std::string, long>> types;
    for (auto& [index, type] : Walk(kPort + "4."))
        if (index[0] != '3')
            types.emplace_back(index, type);
    const std::vector<std::pair<std::string, long>> want = {{"1.8080.4242.4", 2}, {"2.100000.4242.3", 1}};
    EXPECT_EQ(types, want);
    EXPECT_EQ(KXSubAgentClose(), 1);
}

TEST_F(HeldScan, CloseWhileTheMonitorScans)
{
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(KXSubAgentInit(round + 1), 1);
        ASSERT_EQ(ActivateRows(2), 0);
        int writer = WaitUntilScanning();
        ASSERT_GE(writer, 0) << "the monitor never reached the held process";

        // Close waits for the scan, which goes on once the name arrives.
        auto closed = std::async(std::launch::async, [] { return KXSubAgentClose(); });
        EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        EXPECT_TRUE(Release(writer));
        EXPECT_EQ(closed.get(), 1);
        EXPECT_EQ(prochandle::PhMonitor::Current(), nullptr);
        EXPECT_EQ(prochandle::PhControlTable::Current(), nullptr);
        EXPECT_EQ(prochandle::PhDataTable::Current(), nullptr);
        EXPECT_EQ(prochandle::PhPortTable::Current(), nullptr);
        EXPECT_EQ(GetInt(kCtl + "7.1"), -1);
    }
}

// The real /proc: closed at varied moments after the rows start, from the
// first pass on, and once rows have been filled.
TEST(ProcHandleModule, CloseAtVariedMomentsOfRealScans)
{
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(KXSubAgentInit(round + 1), 1);
        ASSERT_EQ(ActivateRows(3), 0);
        if (round == 7) {
            EXPECT_TRUE(kxtest::Eventually([] { return GetInt(kCtl + "10.3") > 0; }, 10000));
        } else {
            // close after a varying number of turns given to the monitor
            for (int i = 0; i < round * round * 200; ++i)
                std::this_thread::yield();
        }
        EXPECT_EQ(KXSubAgentClose(), 1);
        EXPECT_EQ(prochandle::PhMonitor::Current(), nullptr);
    }
}

} // namespace
