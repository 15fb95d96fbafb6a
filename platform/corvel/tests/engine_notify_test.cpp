// The notify table and the trap sender's named targets: tag selection
// (RFC 3413), SNMPv2c traps and informs with their retries and
// acknowledgements, the switch that stops everything, and the sender used
// from threads while the tables change.
#include "engine_test_util.h"

#include <kx/tessaro.h>
#include <kx/traptable.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace enginetest;
using tessaro::NotifyData;
using tessaro::TrapParams;
using tessaro::TrapTarget;

namespace {

// A loopback receiver that can answer an inform.
class Receiver {
public:
    // Binds to port 0 and reads the chosen port back, so several receivers can exist at once
    // without fixed numbers.
    Receiver()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = From("127.0.0.1", 0);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~Receiver() { close(m_fd); }
    uint16_t Port() const { return m_port; }

    // The next datagram parsed (command 0 on time-out), with its community.
    Reply Next(int waitMs, std::string* community = nullptr, bool acknowledge = false)
    {
        // With waitMs 0, poll only looks at what has already arrived, which Drain and the
        // loop-driven tests rely on.
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1)
            return Reply{};
        std::vector<uint8_t> buf(65536);
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        buf.resize(n > 0 ? size_t(n) : 0);
        netsnmp_session sess;
        snmp_sess_init(&sess);
        auto* pdu = static_cast<netsnmp_pdu*>(calloc(1, sizeof(netsnmp_pdu)));
        // snmp_parse takes a writable buffer, so it gets a copy and buf stays unchanged for the
        // Parse call at the end.
        std::vector<uint8_t> copy = buf;
        if (snmp_parse(nullptr, &sess, pdu, copy.data(), copy.size()) == 0) {
            if (community)
                community->assign(reinterpret_cast<char*>(pdu->community), pdu->community_len);
            // The received PDU itself is turned into the response, which keeps its request id and
            // so lets the sender match it to the waiting inform.
            if (acknowledge && pdu->command == SNMP_MSG_INFORM) {
                pdu->command = SNMP_MSG_RESPONSE;
                pdu->errstat = 0;
                pdu->errindex = 0;
                pdu->flags &= ~UCD_MSG_FLAG_EXPECT_RESPONSE;
                // The buffer comes from malloc because snmp_build takes the address of the pointer
                // and may reallocate it.
                u_char* out = static_cast<u_char*>(malloc(4096));
                size_t len = 4096, off = 0;
                // The message is built backwards from the end of the buffer, so it occupies the
                // last off bytes: with len 4096 and off 100 it starts at 3996.
                if (snmp_build(&out, &len, &off, &sess, pdu) == 0)
                    sendto(m_fd, out + len - off, off, 0, reinterpret_cast<sockaddr*>(&from), fl);
                free(out);
            }
        }
        snmp_free_pdu(pdu);
        return Parse(buf);
    }
    // Datagrams waiting now.
    int Drain()
    {
        // Each call to Next takes one datagram off the socket; counting stops at the first
        // time-out or datagram that does not parse.
        int n = 0;
        while (Next(0).ok)
            ++n;
        return n;
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

TEST(NotifyTable, OwnsEveryRecordAndKeepsNamesUnique)
{
    tessaro::NotifyTable t;
    // The record is created with the name "x" but added as "b", to show that the table renames it.
    EXPECT_TRUE(t.Add("b", new NotifyData("x", "tag", tessaro::NOTIFY_INFORM, 1)));
    EXPECT_EQ(t.Find("b")->m_name, "b");   // the name it was added under
    EXPECT_TRUE(t.Add("a", new NotifyData("a", "", tessaro::NOTIFY_TRAP)));
    EXPECT_FALSE(t.Add("a", new NotifyData("a", "other", tessaro::NOTIFY_TRAP)));   // freed by the table
    EXPECT_FALSE(t.Add("", new NotifyData()));
    EXPECT_FALSE(t.Add("c", nullptr));
    NotifyData* b = t.Find("b");
    EXPECT_FALSE(t.Add("d", b));   // already held: not freed, not added twice
    EXPECT_EQ(t.Find("d"), nullptr);
    std::vector<NotifyData*> list;
    EXPECT_TRUE(t.List(list));
    ASSERT_EQ(list.size(), 2u);
    // The list is ordered by name, not by insertion: "b" went in first, yet "a" leads.
    EXPECT_EQ(list[0]->m_name, "a");
    EXPECT_EQ(list[1], b);
    EXPECT_EQ(t.Snapshot()[1].m_tag, "tag");
    EXPECT_FALSE(t.Remove("zz", 0));
    EXPECT_TRUE(t.Remove("a", 0));
    EXPECT_EQ(t.Find("a"), nullptr);
    // Both calls must give the same process-wide table, unlike the local one used above.
    EXPECT_EQ(KXGetNotifyTable(), KXGetNotifyTable());
}

class NamedTargets : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseConfig(m_dir, "TrapDestination=127.0.0.1:" + std::to_string(m_dest.Port()) + " destcomm v2c\n");
        ASSERT_EQ(corvel::TrapsLoadConfigured(), 1);
        KXSetTraps(1);
        tessaro::TrapTable* t = KXSnmpGetTrapTable();
        // The sender reads these tables from other threads, so parameters and targets are added
        // under one lock and appear together.
        t->Lock();
        auto* p = new TrapParams("pv2");
        p->m_mpModel = tessaro::TRAP_MP_SNMPV2C;
        p->m_securityModel = 2;
        p->m_securityName = "secname";
        ASSERT_TRUE(t->AddParams(p));
        AddTarget("a", m_a.Port(), {"x", "y"});
        AddTarget("b", m_b.Port(), {"z"});
        // The TCP target is aimed at b's port, so a datagram wrongly sent for it would show up at
        // m_b. Its transport is changed before the lock is released, so no sender sees it as UDP.
        TrapTarget* tcp = AddTarget("tcp", m_b.Port(), {"y"});
        tcp->m_transport = tessaro::TRAP_TRANSPORT_TCP;
        t->Unlock();
    }
    void TearDown() override
    {
        tessaro::TrapTable* t = KXSnmpGetTrapTable();
        t->Lock();
        for (const char* n : {"a", "b", "tcp"})
            t->RemoveTarget(n);
        t->RemoveParams("pv2");
        t->Unlock();
        std::vector<NotifyData*> list;
        KXGetNotifyTable()->List(list);
        // The names are copied out first, because Remove frees the records that the list points
        // to.
        std::vector<std::string> names;
        for (NotifyData* d : list)
            names.push_back(d->m_name);
        for (const std::string& n : names)
            KXGetNotifyTable()->Remove(n, 0);
        // A test may have switched traps off; the setting outlives the fixture, so it is turned on
        // again.
        KXSetTraps(1);
        // Informs still waiting are given up to 3 seconds to finish, so that they do not carry
        // over into the next test.
        RunLoopUntil([] { return corvel::TrapsPendingInforms() == 0; }, 3000);
        // Loading an empty configuration drops the destination whose receiver is about to close.
        UseConfig(m_dir, "");
        corvel::TrapsLoadConfigured();
    }
    // The table takes over the new target, and the returned pointer is for changes under the lock.
    // With a retry count of 2 and 50 ms between copies, an unanswered inform goes out three times.
    // The caller holds the table lock.
    TrapTarget* AddTarget(const std::string& name, uint16_t port, std::vector<std::string> tags)
    {
        auto* t = new TrapTarget(name);
        t->m_address = zeb::IpAddr(0x7f000001u);
        t->m_port = port;
        t->m_tags = std::move(tags);
        t->m_paramsName = "pv2";
        t->m_timeout = 5;   // 50 ms
        t->m_retryCount = 2;
        EXPECT_TRUE(KXSnmpGetTrapTable()->AddTarget(t));
        return t;
    }
    static void Notify(const std::string& name, const std::string& tag, uint32_t type)
    {
        ASSERT_TRUE(KXGetNotifyTable()->Add(name, new NotifyData(name, tag, type, 1)));
    }
    // Returns how many targets were sent to, the configured destination included. "eventcomm" is
    // the community that destination receives, while named targets use the security name of their
    // parameters.
    static int Send()
    {
        KX_OBJID_T trapOid = Oid(".1.3.6.1.4.1.1977.0.9");
        return KXSendTrap(&trapOid, nullptr, 6, 0, nullptr, "eventcomm");
    }

    TempDir m_dir;
    Receiver m_dest, m_a, m_b;
};

TEST_F(NamedTargets, OnlyNotifyTagsSelectNamedTargets)
{
    // no notify entry: only the destination keyed by index
    EXPECT_EQ(Send(), 1);
    std::string community;
    EXPECT_EQ(m_dest.Next(1000, &community).command, SNMP_MSG_TRAP2);
    EXPECT_EQ(community, "eventcomm");
    EXPECT_FALSE(m_a.Next(50).ok);

    // an empty tag and a tag no target lists select nothing
    Notify("empty", "", tessaro::NOTIFY_TRAP);
    Notify("none", "q", tessaro::NOTIFY_TRAP);
    EXPECT_EQ(Send(), 1);
    // Takes this trap off the socket, so that the next read there does not find an old one.
    ASSERT_TRUE(m_dest.Next(1000).ok);

    // "y" selects a (and the TCP target, which gets nothing), twice over: one trap
    Notify("n1", "y", tessaro::NOTIFY_TRAP);
    Notify("n2", "x", tessaro::NOTIFY_TRAP);
    // Two and not three: the configured destination plus a, which is reached through both "y" and
    // "x" but counted and sent to once.
    EXPECT_EQ(Send(), 2);
    ASSERT_TRUE(m_dest.Next(1000).ok);
    Reply r = m_a.Next(1000, &community);
    EXPECT_EQ(r.command, SNMP_MSG_TRAP2);
    EXPECT_EQ(r.version, SNMP_VERSION_2c);
    EXPECT_EQ(community, "secname");
    ASSERT_GE(r.vbs.size(), 2u);
    // The first binding of an SNMPv2 notification is sysUpTime.0 and the second is snmpTrapOID.0,
    // which holds the trap's OID.
    EXPECT_EQ(r.vbs[1].str, ".1.3.6.1.4.1.1977.0.9");
    EXPECT_FALSE(m_a.Next(50).ok);
    EXPECT_FALSE(m_b.Next(50).ok);

    // parameters of a model other than SNMPv2c or SNMPv3 send nothing
    KXSnmpGetTrapTable()->Lock();
    KXSnmpGetTrapTable()->FindParams("pv2")->m_mpModel = tessaro::TRAP_MP_SNMPV1;
    KXSnmpGetTrapTable()->Unlock();
    EXPECT_EQ(Send(), 1);
    EXPECT_FALSE(m_a.Next(50).ok);
}

TEST_F(NamedTargets, InformsAreRetriedUntilAcknowledged)
{
    Notify("n1", "z", tessaro::NOTIFY_INFORM);   // b never answers
    Notify("n2", "x", tessaro::NOTIFY_INFORM);   // a answers the second copy
    // The configured destination, a and b make 3; retries are not part of this count.
    EXPECT_EQ(Send(), 3);
    // The first copy is read without an answer, which forces a retry.
    EXPECT_EQ(m_a.Next(1000).command, SNMP_MSG_INFORM);
    std::string community;
    Reply second;
    // Retries are sent while the loop runs, so the predicate reads with no wait and lets the loop
    // go on between looks.
    ASSERT_TRUE(RunLoopUntil([&] { return (second = m_a.Next(0, &community, true)).ok; }, 2000));
    EXPECT_EQ(second.command, SNMP_MSG_INFORM);
    EXPECT_EQ(community, "secname");
    ASSERT_TRUE(RunLoopUntil([] { return corvel::TrapsPendingInforms() == 0; }, 5000));
    EXPECT_EQ(m_a.Drain(), 0);   // nothing after the acknowledgement
    EXPECT_EQ(m_b.Drain(), 3);   // retry count + 1
}

TEST_F(NamedTargets, SwitchingTrapsOffStopsPendingInforms)
{
    Notify("n1", "z", tessaro::NOTIFY_INFORM);
    KXSnmpGetTrapTable()->Lock();
    // 200 retries 50 ms apart would last about 10 seconds, so the informs can only be gone within
    // the 2 seconds below because of the switch.
    KXSnmpGetTrapTable()->FindTarget("b")->m_retryCount = 200;
    KXSnmpGetTrapTable()->Unlock();
    EXPECT_EQ(Send(), 2);
    // Reads the first copy, so that the Drain at the end counts only what was sent after it.
    ASSERT_TRUE(m_b.Next(1000).ok);
    KXSetTraps(0);
    EXPECT_EQ(Send(), 0);
    ASSERT_TRUE(RunLoopUntil([] { return corvel::TrapsPendingInforms() == 0; }, 2000));
    EXPECT_EQ(m_b.Drain(), 0);
}

// Module threads send while the core's thread changes targets and notify
// entries under their locks.
TEST_F(NamedTargets, SendersAndChangesRunTogether)
{
    Notify("n1", "y", tessaro::NOTIFY_TRAP);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i)
        senders.emplace_back([&] {
            while (!stop)
                sent += Send();
        });
    tessaro::TrapTable* t = KXSnmpGetTrapTable();
    // the changes go on until the senders have been running among them
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Runs at least 200 rounds, then goes on until 50 sends are counted or the 10 seconds are
    // over, so slow thread starts do not leave the changes without competition.
    for (int i = 0; i < 200 || (sent.load() < 50 && std::chrono::steady_clock::now() < deadline); ++i) {
        t->Lock();
        // Removing and adding under one lock means that no sender finds the table without b, and
        // the old record is not freed while it is being read.
        t->RemoveTarget("b");
        AddTarget("b", m_b.Port(), {"y"});
        t->Unlock();
        KXGetNotifyTable()->Remove("n2", 0);
        Notify("n2", i % 2 ? "z" : "x", tessaro::NOTIFY_TRAP);
    }
    // The senders must be joined before the fixture takes down the tables and sockets they use.
    stop = true;
    for (std::thread& s : senders)
        s.join();
    EXPECT_GE(sent.load(), 50);
}

}  // namespace
