// Events through the real core: a pulse of a trap event reaches trap
// destinations (v2c and v1 listeners on loopback) with the event's
// community, then the listener and the handlers in order; log-only and
// undefined events send nothing.
#include <varnex/eventmanager.h>

#include <kx/tessaro.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A loopback UDP socket that plays a trap destination. It is bound in the constructor, so a
// datagram sent before Receive is called waits in the socket's buffer.
class Receiver {
public:
    Receiver()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port stays 0, which lets the system pick a free one; getsockname then reads back the
        // number that the test writes into the agent's configuration.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~Receiver() { close(m_fd); }
    uint16_t Port() const { return m_port; }
    // Waits up to waitMs milliseconds for one datagram; 0 only looks at what has already arrived.
    // A timeout or a failed recv gives an empty vector.
    std::vector<uint8_t> Receive(int waitMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        std::vector<uint8_t> data;
        if (poll(&p, 1, waitMs) == 1) {
            // Larger than any UDP payload, so recv cannot cut a datagram short.
            data.resize(65536);
            ssize_t n = recv(m_fd, data.data(), data.size(), 0);
            data.resize(n > 0 ? size_t(n) : 0);
        }
        return data;
    }

private:
    int m_fd;
    uint16_t m_port = 0;
};

// When ok is false the other fields keep these defaults.
struct Trap {
    bool ok = false;
    long version = -1;
    int command = 0;
    std::string community;
    std::string enterprise;  // v1
    long specific = -1;      // v1
    std::vector<std::pair<std::string, std::string>> binds;  // oid, value text
};

std::string OidText(const oid* ids, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += "." + std::to_string(ids[i]);
    return s;
}

Trap Parse(std::vector<uint8_t> data)
{
    Trap t;
    netsnmp_session sess;
    snmp_sess_init(&sess);
    // snmp_free_pdu releases this block together with the variables snmp_parse attaches to it, so
    // it has to come from the heap. It is freed after a failed parse too.
    auto* pdu = static_cast<netsnmp_pdu*>(calloc(1, sizeof(netsnmp_pdu)));
    if (snmp_parse(nullptr, &sess, pdu, data.data(), data.size()) == 0) {
        t.ok = true;
        t.version = pdu->version;
        t.command = pdu->command;
        t.community.assign((const char*)pdu->community, pdu->community_len);
        if (pdu->command == SNMP_MSG_TRAP) {
            t.enterprise = OidText(pdu->enterprise, pdu->enterprise_length);
            t.specific = pdu->specific_type;
        }
        for (netsnmp_variable_list* v = pdu->variables; v; v = v->next_variable) {
            // Types other than the two below leave the text empty. For an identifier val_len
            // counts bytes: 9 sub-identifiers of 8 bytes each give 72, and 72 / 8 is 9 again.
            std::string value;
            if (v->type == ASN_OCTET_STR)
                value.assign((const char*)v->val.string, v->val_len);
            else if (v->type == ASN_OBJECT_ID)
                value = OidText(v->val.objid, v->val_len / sizeof(oid));
            t.binds.emplace_back(OidText(v->name, v->name_length), value);
        }
    }
    snmp_free_pdu(pdu);
    return t;
}

// Shared by the listener and both handlers, so one comparison checks who was called and in which
// order.
std::vector<std::string> g_calls;

class Listener : public EventListener {
public:
    void Pulse(int index) override { g_calls.push_back("listener " + std::to_string(index)); }
};

void First(int index, void*, void*)
{
    g_calls.push_back("first " + std::to_string(index));
}

void Second(int index, void*, void*, const KX_VARBINDLIST_T* binds)
{
    // -1 tells a null list from an empty one, which would show 0.
    g_calls.push_back("second " + std::to_string(index) + " binds " + std::to_string(binds ? binds->count : -1));
}

KX_OBJID_T Oid(const char* text)
{
    KX_OBJID_T o;
    KXObjidInit(&o);
    KXObjidSetStr(&o, text);
    return o;
}

TEST(EventTraps, PulseSendsTrapThenListenerThenHandlers)
{
    Receiver v2, v1;
    // mkdtemp overwrites the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/varnex-trap-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // The receivers are built first because their ports go into this file. The temporary stream
    // closes at the end of the statement, so the text is written out before ReadCfg runs.
    std::ofstream(dir + "/init.cfg") << "UdpPort=-1\n"
                                     << "TrapDestination=127.0.0.1:" << v2.Port() << " public v2c\n"
                                     << "TrapDestination=127.0.0.1:" << v1.Port() << " public v1\n";
    tessaro::CMasterAgent* master = KXMasterCreate();
    ASSERT_NE(master, nullptr);
    ASSERT_TRUE(master->SetConfigDir(dir.c_str()));
    ASSERT_TRUE(master->ReadCfg());
    ASSERT_TRUE(master->Init(0));

    EventManager* em = EventManager::Instance();
    Listener listener;
    ASSERT_TRUE(em->RegisterListener(&listener));
    // Differs from the "public" of both destinations, so the received community shows which of the
    // two was used.
    ASSERT_TRUE(em->AddEvent(3, 4, "evcomm"));
    ASSERT_TRUE(em->AddEvent(5, 2, "logonly"));
    ASSERT_NE(KXEventRegister(3, First, nullptr), 0);
    ASSERT_NE(KXEventRegisterV(3, Second, nullptr), 0);

    KX_OBJID_T trapOid = Oid(".1.3.6.1.4.1.1977.0.12");
    KX_OBJID_T enterprise = Oid(".1.3.6.1.4.1.1977");
    KX_VARBINDLIST_T binds;
    KXVarBindListInit(&binds);
    ASSERT_EQ(KXVarBindListRealloc(&binds, 1), 1);
    KX_OBJID_T bindOid = Oid(".1.3.6.1.4.1.1977.99.1.0");
    KXObjidCopy(&binds.list[0].oid, &bindOid);
    KXVarBindSetOctets(&binds.list[0], KX_ASN_OCTETSTRING, "hello", 5);

    EXPECT_EQ(KXEventPulse(3, &trapOid, &enterprise, 12, &binds, nullptr), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"listener 3", "first 3", "second 3 binds 1"}));

    Trap t2 = Parse(v2.Receive(2000));
    ASSERT_TRUE(t2.ok);
    EXPECT_EQ(t2.version, SNMP_VERSION_2c);
    EXPECT_EQ(t2.command, SNMP_MSG_TRAP2);
    EXPECT_EQ(t2.community, "evcomm");  // the event's community, not the destination's
    // A v2c trap starts with the uptime and the trap's identifier, so the caller's own bind comes
    // third. The uptime is neither text nor identifier, so only its name is compared.
    ASSERT_GE(t2.binds.size(), 3u);
    EXPECT_EQ(t2.binds[0].first, ".1.3.6.1.2.1.1.3.0");
    EXPECT_EQ(t2.binds[1].first, ".1.3.6.1.6.3.1.1.4.1.0");
    EXPECT_EQ(t2.binds[1].second, ".1.3.6.1.4.1.1977.0.12");
    EXPECT_EQ(t2.binds[2].first, ".1.3.6.1.4.1.1977.99.1.0");
    EXPECT_EQ(t2.binds[2].second, "hello");

    // A v1 trap has header fields for the enterprise and the specific number, so they are checked
    // there and not among the binds.
    Trap t1 = Parse(v1.Receive(2000));
    ASSERT_TRUE(t1.ok);
    EXPECT_EQ(t1.version, SNMP_VERSION_1);
    EXPECT_EQ(t1.command, SNMP_MSG_TRAP);
    EXPECT_EQ(t1.community, "evcomm");
    EXPECT_EQ(t1.enterprise, ".1.3.6.1.4.1.1977");
    EXPECT_EQ(t1.specific, 12);

    // a log-only event and an undefined one send nothing
    g_calls.clear();
    KXEventPulse(5, &trapOid, &enterprise, 13, &binds, nullptr);
    KXEventPulse(9, &trapOid, &enterprise, 14, &binds, nullptr);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"listener 5"}));
    // Both pulses have returned by now. The 200 ms spent on the first socket also covers the
    // second, which is then checked without waiting.
    EXPECT_TRUE(v2.Receive(200).empty());
    EXPECT_TRUE(v1.Receive(0).empty());

    KXVarBindListFree(&binds);
    EventManager::Destroy();
    KXMasterDestroy(master);
    std::filesystem::remove_all(dir);
}

}  // namespace
