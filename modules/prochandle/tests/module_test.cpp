// The process handle module driven in process through the core's request
// routing: closed while its monitor is in the middle of a scan, repeatedly,
// both at a point the test holds the scan at and at whatever point the scan
// of the real /proc has reached.
#include "scanner.h"
#include "tables.h"

#include <corvel/src/agent/engine.h>
#include <kx/module.h>

#include <gtest/gtest.h>
#include <kx_wait.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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

using Value = std::variant<int, std::string>;

int Set(const std::vector<std::pair<std::string, Value>>& binds)
{
    std::vector<KX_VARBIND_T> vbs(binds.size());
    for (size_t i = 0; i < binds.size(); ++i) {
        KXVarBindInit(&vbs[i]);
        KXObjidSetStr(&vbs[i].oid, binds[i].first.c_str());
        if (auto* n = std::get_if<int>(&binds[i].second))
            KXVarBindSetInt(&vbs[i], KX_ASN_INTEGER, *n);
        else {
            const std::string& s = std::get<std::string>(binds[i].second);
            KXVarBindSetOctets(&vbs[i], KX_ASN_OCTETSTRING, s.data(), static_cast<int>(s.size()));
        }
    }
    int errIndex = 0;
    int err;
    {
        corvel::DispatchGuard g(corvel::DispatchMutex());
        err = corvel::RouteSet(vbs.data(), static_cast<int>(vbs.size()), corvel::InternalRequest(), &errIndex);
    }
    for (auto& vb : vbs)
        KXVarBindFree(&vb);
    return err;
}

// The INTEGER value of an instance, or -1 when it does not answer one.
long GetInt(const std::string& oid)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, oid.c_str());
    KXMibGet(&vb);
    long v = vb.value.type == KX_ASN_INTEGER ? vb.value.v.i : -1;
    KXVarBindFree(&vb);
    return v;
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
        fs::create_symlink("/etc/hostname", root_ / "4242" / "fd" / "3");
        ASSERT_EQ(mkfifo((root_ / "4242" / "status").c_str(), 0600), 0);
        prochandle::PhSetProcRoot(root_.c_str());
    }
    void TearDown() override
    {
        prochandle::PhSetProcRoot(nullptr);
        fs::remove_all(root_);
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
        const char line[] = "Name:\tholder\n";
        EXPECT_EQ(write(writer, line, sizeof line - 1), ssize_t(sizeof line - 1));
        close(writer);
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
            std::this_thread::sleep_for(std::chrono::microseconds(round * round * 500));
        }
        EXPECT_EQ(KXSubAgentClose(), 1);
        EXPECT_EQ(prochandle::PhMonitor::Current(), nullptr);
    }
}

} // namespace
