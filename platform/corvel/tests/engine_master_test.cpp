// The master-agent object: configuration, start with modules, the main loop
// answering over loopback UDP, cold boot, termination and saved state.
#include "engine_test_util.h"

#include <kx/tessaro.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

using namespace enginetest;

namespace {

// One request over loopback UDP to the agent's port; empty on time-out.
std::vector<uint8_t> Exchange(uint16_t port, const std::vector<uint8_t>& request, int waitMs = 2000)
{
    // The socket is not bound: the first sendto gives it a free port, and the agent's reply comes
    // back to that port.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = From("127.0.0.1", port);
    sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    std::vector<uint8_t> reply;
    if (poll(&p, 1, waitMs) == 1) {
        reply.resize(65536);
        ssize_t n = recv(fd, reply.data(), reply.size(), 0);
        // A failed recv returns -1, which becomes an empty reply just like a time-out.
        reply.resize(n > 0 ? size_t(n) : 0);
    }
    close(fd);
    return reply;
}

TEST(Master, OneObjectPerProcess)
{
    tessaro::CMasterAgent* a = KXMasterCreate();
    ASSERT_NE(a, nullptr);
    // A second object is refused while the first exists; destroying the first makes room again, as
    // the end of the test shows.
    EXPECT_EQ(KXMasterCreate(), nullptr);
    const KX_MASTER_INFO_T* info = a->AgentInfo(false);
    ASSERT_NE(info, nullptr);
    for (const char* t : info->text)
        EXPECT_NE(t, nullptr);
    // Both calls return the same address, so there is one information record and not a copy for
    // each caller.
    EXPECT_EQ(info, KXGetMasterInfo(0));
    KXMasterDestroy(a);
    a = KXMasterCreate();
    EXPECT_NE(a, nullptr);
    KXMasterDestroy(a);
}

TEST(Master, PortFromTheCommandLineWinsOverInitCfg)
{
    TempDir dir;
    dir.Write("init.cfg", "UdpPort=16999\n");
    tessaro::CMasterAgent* a = KXMasterCreate();
    ASSERT_TRUE(a->SetConfigDir(dir.Path().c_str()));
    EXPECT_TRUE(a->ReadCfg());
    EXPECT_EQ(a->GetServicePort(), 16999);
    KXMasterDestroy(a);

    a = KXMasterCreate();
    // The port is set before ReadCfg, as a command line would do, and reading UdpPort=16999 must
    // not replace it.
    a->SetServicePort(17000);
    ASSERT_TRUE(a->SetConfigDir(dir.Path().c_str()));
    a->ReadCfg();
    EXPECT_EQ(a->GetServicePort(), 17000);
    EXPECT_FALSE(a->SetConfigDir("/nonexistent/dir"));
    KXMasterDestroy(a);
}

TEST(Master, AgentIdIsStable)
{
    const unsigned char* a = nullptr;
    const unsigned char* b = nullptr;
    // The return value is the length of the identifier, which is reached through the pointer.
    ASSERT_EQ(KXGetAgentId(&a), 16);
    ASSERT_EQ(KXGetAgentId(&b), 16);
    EXPECT_EQ(memcmp(a, b, 16), 0);
    KXSetMasterAddr("10.2.3.4");
    const KX_MASTER_INFO_T* info = KXGetMasterInfo(1);
    EXPECT_STREQ(info->masterAddrText, "10.2.3.4");
    EXPECT_EQ(info->masterAddr[0], 10);
    EXPECT_EQ(info->masterAddr[3], 4);
}

TEST(Master, RunsAnswersColdBootsAndSavesOnTermination)
{
    TempDir dir;
    dir.Write("init.cfg", "ReadCommunity=public\nModules=testmod\nModuleDir=" + StageModules() +
                              "\nListenAddress=127.0.0.1\n");
    // Empties the loader's directory, so that ModuleDir in init.cfg has to supply it.
    corvel::LoaderSetModuleDir("");
    tessaro::CMasterAgent* a = KXMasterCreate();
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->SetConfigDir(dir.Path().c_str()));
    ASSERT_TRUE(a->ReadCfg());
    // Must come before Init, which opens the port; the number the system chose is then read back
    // with SnmpServerPort.
    a->SetServicePort(0);   // any free port
    ASSERT_TRUE(a->Init(0));
    EXPECT_EQ(KXMasterBooted(), 1);
    uint16_t port = corvel::SnmpServerPort();
    ASSERT_NE(port, 0);
    int firstId = KXSubAgentGetNext(0);
    ASSERT_GT(firstId, 0);

    // Main does not return until Terminate is called, so it needs its own thread while this one
    // plays the manager.
    std::thread loop([a] { a->Main(nullptr); });
    std::vector<uint8_t> get =
        Request(SNMP_VERSION_2c, "public", SNMP_MSG_GET, {{".1.3.6.1.4.1.1977.99.1.1.0", Null()}});
    Reply r = Parse(Exchange(port, get));
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.vbs.size(), 1u);
    EXPECT_EQ(r.vbs[0].str, "test module");

    // The reload may happen on the loop's thread after this call returns, so the module id is
    // polled for up to 5 seconds.
    KXMasterColdBoot();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (KXSubAgentGetNext(0) == firstId && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(KXSubAgentGetNext(0), firstId);   // reloaded with a new id
    EXPECT_TRUE(Parse(Exchange(port, get)).ok);

    char where[512];
    a->Locate(where);
    EXPECT_NE(where[0], 0);

    a->Terminate();
    // Joining first means that Main has finished, so the module list and the saved file are in
    // their final state when checked.
    loop.join();
    EXPECT_LE(KXSubAgentGetNext(0), 0);   // every module closed
    EXPECT_TRUE(std::filesystem::exists(dir.File("agent.save")));
    // Silence is the expected result here, so the wait is cut from 2000 to 200 ms.
    EXPECT_TRUE(Exchange(port, get, 200).empty());
    KXMasterDestroy(a);
}

TEST(Master, InitFailsWhenThePortIsTaken)
{
    TempDir dir;
    dir.Write("init.cfg", "ListenAddress=127.0.0.1\n");
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = From("127.0.0.1", 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    // Binding to port 0 let the system choose, so the number must be read back before the agent
    // can be given the same port.
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    tessaro::CMasterAgent* a = KXMasterCreate();
    a->SetConfigDir(dir.Path().c_str());
    a->ReadCfg();
    a->SetServicePort(ntohs(sa.sin_port));
    EXPECT_FALSE(a->Init(0));
    KXMasterDestroy(a);
    // The socket stays open until after Init, since closing it sooner would free the port and let
    // Init succeed.
    close(fd);
}

}  // namespace
