// The core's interface list against the kernel's own view, its stable
// records, and the trap router's authentication traps.
#include "engine_test_util.h"

#include <kx/traprouter.h>

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <thread>

using namespace enginetest;

namespace {

// The kernel's array ends with an entry whose index is 0. The map sorts by index, the order the
// core's list is compared in. If the call fails, the map stays empty.
std::map<uint32_t, std::string> KernelInterfaces()
{
    std::map<uint32_t, std::string> out;
    struct if_nameindex* names = if_nameindex();
    for (struct if_nameindex* n = names; names && n->if_index; ++n)
        out[n->if_index] = n->if_name;
    if (names)
        if_freenameindex(names);
    return out;
}

// The callback returns 1 to go on. It captures nothing, so that it converts to a plain function
// pointer, and reaches the vector through the user pointer. The vector holds the core's own record
// pointers, which lets tests compare identity.
std::vector<KX_NETIF_IF_T*> Listed()
{
    std::vector<KX_NETIF_IF_T*> out;
    KXNetifForEachIf(
        [](KX_NETIF_IF_T* nif, void* user) {
            static_cast<std::vector<KX_NETIF_IF_T*>*>(user)->push_back(nif);
            return 1;
        },
        &out);
    return out;
}

TEST(Netif, ListIsTheKernelsWithItsNumbering)
{
    std::map<uint32_t, std::string> kernel = KernelInterfaces();
    ASSERT_FALSE(kernel.empty());
    std::vector<KX_NETIF_IF_T*> listed = Listed();
    // The loop below moves the map iterator once per listed record, so the sizes must agree first
    // or it could run past the end.
    ASSERT_EQ(listed.size(), kernel.size());
    EXPECT_EQ(KXNetifGetNumIfs(), int(kernel.size()));
    auto it = kernel.begin();
    // The socket carries no traffic; it is only the handle that the interface ioctls need.
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    for (KX_NETIF_IF_T* nif : listed) {
        EXPECT_EQ(nif->ifIndex, it->first);
        EXPECT_EQ(std::string(nif->name), it->second);
        EXPECT_EQ(KXNetifGetIfInfo(int(nif->ifIndex)), nif);
        ifreq req{};
        snprintf(req.ifr_name, sizeof req.ifr_name, "%s", nif->name);
        ASSERT_EQ(ioctl(sock, SIOCGIFMTU, &req), 0);
        EXPECT_EQ(nif->mtu, uint32_t(req.ifr_mtu)) << nif->name;
        // MTU and flags share a union in ifreq, so each must be read before the next ioctl
        // overwrites it. The name lies outside that union and stays valid for both calls.
        ASSERT_EQ(ioctl(sock, SIOCGIFFLAGS, &req), 0);
        EXPECT_EQ(nif->adminStatus, (req.ifr_flags & IFF_UP) ? 1 : 2) << nif->name;
        ++it;
    }
    close(sock);
    // Zero, a negative number and 1073741824 stand for indexes that no interface has.
    for (int bad : {0, -1, 1 << 30})
        EXPECT_EQ(KXNetifGetIfInfo(bad), nullptr) << bad;
}

TEST(Netif, LoopbackRecord)
{
    unsigned lo = if_nametoindex("lo");
    if (lo == 0)
        GTEST_SKIP() << "no loopback interface";
    KX_NETIF_IF_T* nif = KXNetifGetIfInfo(int(lo));
    ASSERT_NE(nif, nullptr);
    EXPECT_STREQ(nif->name, "lo");
    EXPECT_EQ(nif->type, 24);
    EXPECT_EQ(nif->adminStatus, 1);
    EXPECT_EQ(nif->operStatus, 1);
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    bool hasV4 = false;
    // getifaddrs gives one entry per address, so lo can appear several times, and an entry may
    // have no address at all. The null check must come before the family is read.
    for (ifaddrs* a = list; a; a = a->ifa_next)
        hasV4 = hasV4 || (a->ifa_addr && a->ifa_addr->sa_family == AF_INET &&
                          std::string(a->ifa_name) == "lo");
    freeifaddrs(list);
    // The address is checked only when the kernel itself reports an IPv4 address on lo.
    if (hasV4) {
        ASSERT_EQ(nif->ipAddr.len, 4u);
        EXPECT_EQ(nif->ipAddr.data[0], 127);
    }
}

TEST(Netif, EachStopsWhenAskedAndRecordsStay)
{
    std::vector<KX_NETIF_IF_T*> before = Listed();
    int calls = 0;
    // Returning 0 ends the walk, and the record that was being visited still counts, so the result
    // is 1 and not 0.
    int visited = KXNetifForEachIf(
        [](KX_NETIF_IF_T*, void* user) {
            ++*static_cast<int*>(user);
            return 0;
        },
        &calls);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(visited, 1);
    EXPECT_EQ(KXNetifForEachIf(nullptr, nullptr), 0);
    KXNetifRefreshIpInfo();
    EXPECT_EQ(Listed(), before);   // the same records, not copies
    // The default interface has to be one of the listed records, so looking up its index must give
    // the same pointer.
    KX_NETIF_IF_T* def = KXNetifGetDefaultIf();
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(KXNetifGetIfInfo(int(def->ifIndex)), def);
}

// Module threads may walk the list while another forces rescans.
TEST(Netif, ConcurrentReaders)
{
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    // The count is taken once, before the readers start, so the test relies on the machine's
    // interfaces staying the same while it runs.
    int expected = KXNetifGetNumIfs();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Readers count mismatches in an atomic instead of asserting, and the total is checked
        // once after the joins.
        threads.emplace_back([&] {
            while (!stop.load()) {
                std::vector<KX_NETIF_IF_T*> l = Listed();
                if (int(l.size()) != expected)
                    ++bad;
                for (KX_NETIF_IF_T* nif : l)
                    if (KXNetifGetIfInfo(int(nif->ifIndex)) != nif)
                        ++bad;
            }
        });
    }
    for (int i = 0; i < 50; ++i)
        KXNetifRefreshIpInfo();
    // The readers loop until this is set, so it must come before the joins or they would not
    // return.
    stop = true;
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

// ---- the trap router -------------------------------------------------------------------------

class AuthTraps : public ::testing::Test {
protected:
    // Binding to port 0 lets the kernel pick a free port. getsockname then writes the chosen one
    // back into the same address, and Configure names it as the trap destination.
    void SetUp() override
    {
        m_sink = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = From("127.0.0.1", 0);
        bind(m_sink, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_sink, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    void TearDown() override
    {
        // The destination is taken out of the configuration and the traps reloaded before the
        // socket closes, so later tests do not send to this port.
        UseConfig(m_dir, "");
        corvel::TrapsLoadConfigured();
        close(m_sink);
    }
    // Loads the community that makes "guess" a wrong one and a single v2c destination, which is
    // why one loaded destination is expected. The extra text is appended as further lines and must
    // end with its own newline if more are to follow.
    void Configure(const std::string& extra)
    {
        UseConfig(m_dir, "ReadCommunity=public\nTrapDestination=127.0.0.1:" +
                             std::to_string(m_port) + " traps v2c\n" + extra);
        corvel::AccessSet(corvel::AccessFromConfig());
        ASSERT_EQ(corvel::TrapsLoadConfigured(), 1);
    }
    // A GET with a community the agent does not know.
    void BadRequest()
    {
        std::vector<uint8_t> req = Request(SNMP_VERSION_2c, "guess", SNMP_MSG_GET,
                                           {{".1.3.6.1.2.1.1.3.0", Null()}});
        std::vector<uint8_t> reply;
        EXPECT_FALSE(corvel::SnmpHandleDatagram(req.data(), req.size(), From("127.0.0.1"), &reply));
    }
    // Waits at most waitMs. A timeout gives a default Reply, which the tests read as not ok; a
    // failed receive leaves an empty buffer for Parse.
    Reply NextTrap(int waitMs)
    {
        pollfd p{m_sink, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1)
            return Reply{};
        std::vector<uint8_t> buf(65536);
        ssize_t n = recv(m_sink, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? size_t(n) : 0);
        return Parse(buf);
    }

    TempDir m_dir;
    int m_sink = -1;
    uint16_t m_port = 0;
};

TEST_F(AuthTraps, FollowTheConfigurationUntilSet)
{
    tessaro::TrapRouter* router = KXSnmpGetTrapRouter();
    ASSERT_NE(router, nullptr);
    Configure("");
    EXPECT_FALSE(router->GetAuthenTraps());   // off unless configured
    Configure("EnableAuthenTraps=yes\n");
    EXPECT_TRUE(router->GetAuthenTraps());
    router->SetAuthenTraps(false);
    EXPECT_FALSE(router->GetAuthenTraps());   // a SET wins over the file
    router->SetAuthenTraps(true);
    Configure("EnableAuthenTraps=no\n");
    EXPECT_TRUE(router->GetAuthenTraps());
}

TEST_F(AuthTraps, BadCommunitySendsAuthenticationFailure)
{
    Configure("");
    tessaro::TrapRouter* router = KXSnmpGetTrapRouter();
    // A value set on the router wins over the file and outlasts the fixture, so an earlier test
    // may have left it on. Configure alone would not turn it off.
    router->SetAuthenTraps(false);
    BadRequest();
    // Showing that no trap comes costs the full wait, so it is short. The 2000 ms further down is
    // only an upper limit, since poll returns as soon as a trap arrives.
    EXPECT_FALSE(NextTrap(200).ok);

    router->SetAuthenTraps(true);
    // The counters run on across tests, so only the difference is compared.
    uint32_t badNames = KXSnmpGetStatistics()[KX_STAT_IN_BAD_COMMUNITY_NAMES];
    BadRequest();
    Reply trap = NextTrap(2000);
    ASSERT_TRUE(trap.ok);
    EXPECT_EQ(trap.command, SNMP_MSG_TRAP2);
    ASSERT_GE(trap.vbs.size(), 2u);
    // A v2c trap starts with sysUpTime.0, so the second binding is snmpTrapOID.0. Its value is the
    // identifier of authenticationFailure.
    EXPECT_EQ(trap.vbs[1].oid, ".1.3.6.1.6.3.1.1.4.1.0");
    EXPECT_EQ(trap.vbs[1].str, ".1.3.6.1.6.3.1.1.5.5");
    EXPECT_EQ(KXSnmpGetStatistics()[KX_STAT_IN_BAD_COMMUNITY_NAMES], badNames + 1);
    router->SetAuthenTraps(false);
}

// Responses the agent receives count their error status.
TEST(SnmpStatistics, ReceivedErrorStatusesAreCounted)
{
    TempDir dir;
    UseConfig(dir, "ReadCommunity=public\n");
    corvel::AccessSet(corvel::AccessFromConfig());
    const uint32_t* stats = KXSnmpGetStatistics();
    // stats points at the live counters, so the starting values are copied before the datagram is
    // handled.
    uint32_t before = stats[KX_STAT_IN_GEN_ERRS];
    uint32_t responses = stats[KX_STAT_IN_GET_RESPONSES];
    InitLib();
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_RESPONSE);
    pdu->version = SNMP_VERSION_2c;
    // snmp_free_pdu frees the community, so it must come from the heap; a literal would break
    // there.
    pdu->community = (u_char*)strdup("public");
    pdu->community_len = 6;
    pdu->errstat = SNMP_ERR_GENERR;
    pdu->errindex = 1;
    oid name[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
    snmp_pdu_add_variable(pdu, name, 9, ASN_NULL, nullptr, 0);
    netsnmp_session sess;
    snmp_sess_init(&sess);
    size_t len = 4096, offset = 0;
    u_char* buf = (u_char*)malloc(len);
    ASSERT_EQ(snmp_build(&buf, &len, &offset, &sess, pdu), 0);
    // The library builds the message from the end of the buffer towards the front, and offset is
    // the number of octets used. With len 4096 and offset 40 the message starts at 4056. The build
    // may also enlarge the buffer, which is why it comes from malloc and len is read again here.
    std::vector<uint8_t> msg(buf + len - offset, buf + len);
    free(buf);
    snmp_free_pdu(pdu);
    std::vector<uint8_t> reply;
    // A response gets no answer, hence false, but it must still be counted.
    EXPECT_FALSE(corvel::SnmpHandleDatagram(msg.data(), msg.size(), From("127.0.0.1"), &reply));
    EXPECT_EQ(stats[KX_STAT_IN_GET_RESPONSES], responses + 1);
    EXPECT_EQ(stats[KX_STAT_IN_GEN_ERRS], before + 1);
}

}  // namespace
