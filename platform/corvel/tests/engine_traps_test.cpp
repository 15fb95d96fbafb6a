// The trap table and the trap sender: ownership and refusals of the table,
// destinations from init.cfg, the SNMPv1 and SNMPv2c forms on the wire, and
// their encoding byte for byte against the library's.
#include "engine_test_util.h"

#include "agent/trap_encode.h"

#include <kx/traptable.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <climits>
#include <functional>
#include <sys/socket.h>

using namespace enginetest;
using tessaro::TrapParams;
using tessaro::TrapTarget;

namespace {

// A UDP receiver on the loopback address that plays the trap destination. It owns its socket, and
// the tests write its port into the configuration.
class Sink {
public:
    Sink()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        // Port 0 lets the system choose a free port; getsockname then reads back which one it was.
        sockaddr_in a = From("127.0.0.1", 0);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~Sink() { close(m_fd); }
    uint16_t Port() const { return m_port; }
    // Parsed next trap; !ok on time-out.
    Reply Next(int waitMs = 1000)
    {
        // The wait is bounded, so a trap that never comes gives a Reply whose ok is false instead
        // of a hanging test. Tests that expect silence pass a shorter time.
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1)
            return Reply{};
        // Larger than the biggest UDP payload over IPv4 (65507 bytes), so recv does not cut a trap
        // short.
        std::vector<uint8_t> buf(65536);
        ssize_t n = recv(m_fd, buf.data(), buf.size(), 0);
        // A failed recv returns -1 and becomes an empty message.
        buf.resize(n > 0 ? size_t(n) : 0);
        // The raw bytes are kept for tests that parse the trap again with the library, to see
        // SNMPv1 header fields such as the enterprise.
        m_last = buf;
        return Parse(buf);
    }
    std::vector<uint8_t> m_last;

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Entries the table accepts come from new and are not deleted here, because the table takes them
// over. Refused ones live on the stack: a refusal leaves ownership with the caller.
TEST(TrapTable, OwnsWhatItTakesAndRefusesClashes)
{
    tessaro::TrapTable t;
    auto* a = new TrapTarget(5u);
    EXPECT_TRUE(t.AddTarget(a));
    TrapTarget same(5u);
    EXPECT_FALSE(t.AddTarget(&same));            // index taken
    TrapTarget nameless((uint32_t)0);
    EXPECT_FALSE(t.AddTarget(&nameless));        // neither name nor index
    EXPECT_FALSE(t.AddTarget(nullptr));
    auto* named = new TrapTarget(std::string("mgr"));
    // The params entry p1 does not exist yet. The target is accepted all the same, and its
    // m_params stays null until an entry of that name is added.
    named->m_paramsName = "p1";
    EXPECT_TRUE(t.AddTarget(named));
    TrapTarget dupName(std::string("mgr"));
    EXPECT_FALSE(t.AddTarget(&dupName));

    EXPECT_EQ(named->m_params, nullptr);
    auto* p = new TrapParams("p1");
    p->m_mpModel = tessaro::TRAP_MP_SNMPV2C;
    EXPECT_TRUE(t.AddParams(p));
    EXPECT_EQ(named->m_params, p);               // follows the name
    // The version comes from the linked params: the SNMPv2c model gives 2. Once the entry is
    // removed below, the target falls back to 1.
    EXPECT_EQ(named->Version(), 2);
    TrapParams empty("");
    EXPECT_FALSE(t.AddParams(&empty));

    EXPECT_EQ(t.FindTarget(5u), a);
    EXPECT_EQ(t.FindTarget("mgr"), named);
    EXPECT_EQ(t.FindTarget(0u), nullptr);
    // Index 5 is taken and the target mgr was given a name only, so 1 is still free.
    EXPECT_EQ(t.FreeIndex(), 1u);
    std::vector<const TrapTarget*> list;
    EXPECT_TRUE(t.ListTargets(list));
    EXPECT_EQ(list.size(), 2u);

    EXPECT_TRUE(t.RemoveParams("p1"));
    // Removing the params also clears the pointer in targets that used them, so none is left
    // pointing at a removed entry.
    EXPECT_EQ(named->m_params, nullptr);
    EXPECT_EQ(named->Version(), 1);
    EXPECT_TRUE(t.RemoveTarget(5u));
    EXPECT_FALSE(t.RemoveTarget(5u));
    EXPECT_TRUE(t.RemoveTarget("mgr"));
    // The vector still holds the two entries from the first call; that it ends up empty shows that
    // ListTargets replaces the contents. An empty table is no failure either.
    EXPECT_TRUE(t.ListTargets(list));
    EXPECT_TRUE(list.empty());
}

// Each test starts with two live destinations in the shared trap table: m_v1 receives the SNMPv1
// form with community c1, m_v2 the SNMPv2c form with community c2.
class Traps : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Five lines, of which two are usable. The others are refused for an address octet of 300,
        // for port 0 and for the unknown version v9, hence the count of 2 expected from loading.
        UseConfig(m_dir, "TrapDestination=127.0.0.1:" + std::to_string(m_v1.Port()) +
                             " c1 v1\nTrapDestination=127.0.0.1:" + std::to_string(m_v2.Port()) +
                             " c2 v2c\nTrapDestination=300.1.1.1:162 x v1\n"
                             "TrapDestination=127.0.0.1:0 x v1\nTrapDestination=127.0.0.1 x v9\n");
        ASSERT_EQ(corvel::TrapsLoadConfigured(), 2);
        // The switch belongs to the process, not to the fixture, so it is set for each test.
        KXSetTraps(1);
    }
    void TearDown() override
    {
        // Loading an empty configuration takes the two destinations out of the shared table before
        // the sinks close their ports.
        UseConfig(m_dir, "");
        corvel::TrapsLoadConfigured();
    }

    TempDir m_dir;
    Sink m_v1, m_v2;
};

TEST_F(Traps, ConfiguredDestinationsAreInTheTable)
{
    tessaro::TrapTable* t = KXSnmpGetTrapTable();
    // The list holds pointers to the table's own entries, so the lock is kept while they are read.
    t->Lock();
    std::vector<TrapTarget*> list;
    t->ListTargets(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->m_community, "c1");
    EXPECT_EQ(list[0]->Version(), 1);
    EXPECT_EQ(list[1]->Version(), 2);
    // The owner text tells entries made from the configuration file apart from others.
    EXPECT_EQ(list[1]->m_owner, "init.cfg");
    EXPECT_NE(list[0]->m_index, 0u);
    t->Unlock();
}

TEST_F(Traps, EnterpriseTrapInBothForms)
{
    KX_OBJID_T enterprise = Oid(".1.3.6.1.4.1.1977");
    KX_VARBINDLIST_T binds;
    KXVarBindListInit(&binds);
    // The list needs room for both entries before they are filled in.
    KXVarBindListRealloc(&binds, 2);
    binds.list[0].oid = Oid(".1.3.6.1.4.1.1977.1.1.0");
    KXVarBindSetOctets(&binds.list[0], KX_ASN_OCTETSTRING, "hello", 5);
    binds.list[1].oid = Oid(".1.3.6.1.4.1.1977.1.2.0");
    KXVarBindSetCounter64(&binds.list[1], 7);   // SNMPv1 leaves it out
    // The statistics run on across tests, so only the difference is checked: one trap counted per
    // destination.
    uint32_t traps = KXSnmpGetStatistics()[KX_STAT_OUT_TRAPS];
    // Generic 6 means enterprise specific, with 22 as the specific number. The result is the
    // number of destinations sent to.
    EXPECT_EQ(KXSendTrap(nullptr, &enterprise, 6, 22, &binds, nullptr), 2);
    EXPECT_EQ(KXSnmpGetStatistics()[KX_STAT_OUT_TRAPS], traps + 2);

    Reply v1 = m_v1.Next();
    ASSERT_TRUE(v1.ok);
    EXPECT_EQ(v1.command, SNMP_MSG_TRAP);
    // Two bindings went in and one comes out, since SNMPv1 has no Counter64 type.
    ASSERT_EQ(v1.vbs.size(), 1u);
    EXPECT_EQ(v1.vbs[0].str, "hello");

    Reply v2 = m_v2.Next();
    ASSERT_TRUE(v2.ok);
    EXPECT_EQ(v2.command, SNMP_MSG_TRAP2);
    // Uptime and the trap's identifier come first, then the two bindings of the caller, then the
    // enterprise: 2 + 2 + 1. The Counter64 is therefore at index 3.
    ASSERT_EQ(v2.vbs.size(), 5u);
    EXPECT_EQ(v2.vbs[0].oid, ".1.3.6.1.2.1.1.3.0");
    EXPECT_EQ(v2.vbs[1].str, ".1.3.6.1.4.1.1977.0.22");   // enterprise.0.specific
    EXPECT_EQ(v2.vbs[3].num, 7);
    EXPECT_EQ(v2.vbs[4].oid, ".1.3.6.1.6.3.1.1.4.3.0");
    EXPECT_EQ(v2.vbs[4].str, ".1.3.6.1.4.1.1977");
    KXVarBindListFree(&binds);
}

TEST_F(Traps, TrapIdentifierAloneGivesTheV1Enterprise)
{
    // Parse the v1 trap's enterprise and specific number with the library.
    KX_OBJID_T trapOid = Oid(".1.3.6.1.4.1.1977.0.58");
    // The specific number passed is 0, yet 58 must arrive: it is taken from the end of the
    // identifier, and the enterprise is the part before .0.58. The last argument replaces the
    // configured community c1.
    EXPECT_EQ(KXSendTrap(&trapOid, nullptr, 6, 0, nullptr, "other"), 2);
    // Next has to run first, because it fills the m_last that is parsed below.
    ASSERT_TRUE(m_v1.Next().ok);
    netsnmp_session sess;
    snmp_sess_init(&sess);
    // Allocated with calloc because snmp_free_pdu releases the structure with free; the zeroes
    // leave its pointers null.
    auto* pdu = static_cast<netsnmp_pdu*>(calloc(1, sizeof(netsnmp_pdu)));
    ASSERT_EQ(snmp_parse(nullptr, &sess, pdu, m_v1.m_last.data(), m_v1.m_last.size()), 0);
    EXPECT_EQ(NetOidText(pdu->enterprise, pdu->enterprise_length), ".1.3.6.1.4.1.1977");
    EXPECT_EQ(pdu->trap_type, 6);
    EXPECT_EQ(pdu->specific_type, 58);
    EXPECT_EQ(std::string((const char*)pdu->community, pdu->community_len), "other");
    snmp_free_pdu(pdu);
    Reply v2 = m_v2.Next();
    ASSERT_TRUE(v2.ok);
    EXPECT_EQ(v2.vbs[1].str, ".1.3.6.1.4.1.1977.0.58");
}

TEST_F(Traps, SwitchedOffOrUnusableTargetsGetNothing)
{
    KX_OBJID_T trapOid = Oid(".1.3.6.1.6.3.1.1.5.1");   // coldStart
    KXSetTraps(0);
    EXPECT_EQ(KXGetTraps(), 0);
    EXPECT_EQ(KXSendTrap(&trapOid, nullptr, 0, 0, nullptr, nullptr), 0);
    // Nothing is expected, so a short wait will do.
    EXPECT_FALSE(m_v1.Next(100).ok);
    KXSetTraps(1);

    tessaro::TrapTable* t = KXSnmpGetTrapTable();
    t->Lock();
    std::vector<TrapTarget*> list;
    t->ListTargets(list);
    // Two different reasons for sending nothing: the first target is disabled, the second uses
    // params with the SNMPv3 model. Together they bring the count to 0.
    list[0]->m_enabled = false;
    auto* p = new TrapParams("v3");
    p->m_mpModel = tessaro::TRAP_MP_SNMPV3;
    t->AddParams(p);
    list[1]->m_paramsName = "v3";
    // The lock is released before sending. The pointers in list stay usable afterwards because no
    // target is removed in between.
    t->Unlock();
    EXPECT_EQ(KXSendTrap(&trapOid, nullptr, 0, 0, nullptr, nullptr), 0);
    t->Lock();
    list[0]->m_enabled = true;
    // The second target still names v3, but with that entry gone it is no longer held to SNMPv3
    // and is sent to again, so the next trap counts 2.
    t->RemoveParams("v3");
    t->Unlock();
    EXPECT_EQ(KXSendTrap(&trapOid, nullptr, 0, 0, nullptr, nullptr), 2);
    netsnmp_session sess;
    snmp_sess_init(&sess);
    // The earlier sends reached no destination, so the first datagram waiting here belongs to the
    // last send.
    ASSERT_TRUE(m_v1.Next().ok);
    auto* pdu = static_cast<netsnmp_pdu*>(calloc(1, sizeof(netsnmp_pdu)));
    // The identifier ends in 1 and SNMPv1 numbers its generic traps from 0, so coldStart arrives
    // as generic 0.
    ASSERT_EQ(snmp_parse(nullptr, &sess, pdu, m_v1.m_last.data(), m_v1.m_last.size()), 0);
    EXPECT_EQ(pdu->trap_type, 0);   // the generic coldStart of SNMPv1
    snmp_free_pdu(pdu);
}

// Bindings named zeroDotZero without a value: 7 bytes each on the wire.
KX_VARBINDLIST_T NullBindings(int count)
{
    // The 7 bytes are 2 for the sequence header, 3 for the identifier (tag, length and one octet
    // for both arcs) and 2 for the null value.
    KX_VARBINDLIST_T binds;
    KXVarBindListInit(&binds);
    KXVarBindListRealloc(&binds, count);
    for (int i = 0; i < count; ++i)
        binds.list[i].oid = Oid(".0.0");
    // The struct is returned by value with its allocated list; the caller releases it with
    // KXVarBindListFree.
    return binds;
}

// A trap costs time in proportion to its bindings: as many as one datagram
// carries arrive whole, and a list far beyond any datagram is dropped at
// once instead of holding the core thread for seconds.
TEST_F(Traps, ManyBindingsCostTimeInProportion)
{
    KX_OBJID_T trapOid = Oid(".1.3.6.1.4.1.1977.0.34");
    // 9000 bindings of 7 bytes make 63000 bytes, which leaves about 2500 of the 65507 for the
    // headers and the leading SNMPv2c bindings.
    KX_VARBINDLIST_T fits = NullBindings(9000);
    EXPECT_EQ(KXSendTrap(&trapOid, nullptr, 6, 0, &fits, nullptr), 2);
    Reply v1 = m_v1.Next();
    Reply v2 = m_v2.Next();
    ASSERT_TRUE(v1.ok && v2.ok);
    EXPECT_EQ(v1.vbs.size(), 9000u);
    // No enterprise was passed, so no binding for it follows and the last one of the caller is at
    // index 9001.
    ASSERT_EQ(v2.vbs.size(), 9002u);   // after uptime and the trap's identifier
    EXPECT_EQ(v2.vbs[9001].oid, ".0.0");
    KXVarBindListFree(&fits);

    // 65545 times 7 is 458815 bytes, about seven times what a datagram holds.
    KX_VARBINDLIST_T huge = NullBindings(65545);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KXSendTrap(&trapOid, nullptr, 6, 0, &huge, nullptr), 0);   // no datagram holds it
    // The bound is generous for slow machines, yet still catches work that grows with the square
    // of the count.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    KXVarBindListFree(&huge);
}

// The library's message for the same trap: its PDU filled the way the
// trap sender always mapped the agent's values.
std::vector<uint8_t> LibraryMessage(const corvel::TrapWire& t, const KX_VARBINDLIST_T& binds)
{
    const bool v1 = t.version == 1;
    netsnmp_pdu* pdu = snmp_pdu_create(v1 ? SNMP_MSG_TRAP : SNMP_MSG_TRAP2);
    pdu->version = v1 ? SNMP_VERSION_1 : SNMP_VERSION_2c;
    pdu->flags &= ~UCD_MSG_FLAG_EXPECT_RESPONSE;
    // The PDU owns its community and enterprise, so it gets allocated copies and not pointers into
    // t.
    pdu->community = (u_char*)strdup(t.community.c_str());
    pdu->community_len = t.community.size();
    pdu->reqid = t.reqid;
    // SNMPv1 keeps enterprise, trap numbers, uptime and agent address in the PDU header. SNMPv2c
    // has no such fields and carries uptime and the trap's identifier as the first two bindings,
    // in that order.
    if (v1) {
        pdu->enterprise = snmp_duplicate_objid(t.enterprise, t.enterpriseLen);
        pdu->enterprise_length = t.enterpriseLen;
        pdu->trap_type = t.generic;
        pdu->specific_type = t.specific;
        pdu->time = t.uptime;
        memcpy(pdu->agent_addr, t.agentAddr, 4);
    } else {
        const oid up[] = {1, 3, 6, 1, 2, 1, 1, 3, 0}, trapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
        unsigned long ticks = t.uptime;
        snmp_pdu_add_variable(pdu, up, OID_LENGTH(up), ASN_TIMETICKS, &ticks, sizeof ticks);
        // The library takes the size of an identifier value in bytes, while names are measured in
        // arcs; hence the factor sizeof(oid).
        snmp_pdu_add_variable(pdu, trapOid, OID_LENGTH(trapOid), ASN_OBJECT_ID, t.trapOid, t.trapOidLen * sizeof(oid));
    }
    for (int i = 0; i < binds.count; ++i) {
        const KX_VARBIND_T& vb = binds.list[i];
        std::vector<oid> name(vb.oid.ids, vb.oid.ids + vb.oid.len);
        const KX_ASNVALUE_T& a = vb.value;
        // The library reads integers as long and unsigned long, so the 32-bit values are widened
        // first and the size of the wide type is passed.
        long n = a.v.i;
        unsigned long u = a.v.u;
        counter64 c{a.v.c64.high, a.v.c64.low};
        // The length is taken only from a value that is an identifier; the other kinds give an
        // empty vector that goes unused.
        std::vector<oid> value(a.v.oid.ids, a.v.oid.ids + (a.type == KX_ASN_OBJID ? a.v.oid.len : 0));
        switch (a.type) {
        case KX_ASN_INTEGER: snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_INTEGER, &n, sizeof n); break;
        case KX_ASN_COUNTER32:
        case KX_ASN_GAUGE32:
        // The type is passed through unchanged, which relies on these three constants being equal
        // to the library's own.
        case KX_ASN_TIMETICKS: snmp_pdu_add_variable(pdu, name.data(), name.size(), a.type, &u, sizeof u); break;
        case KX_ASN_IPADDRESS: snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_IPADDRESS, &a.v.ip, 4); break;
        case KX_ASN_COUNTER64:
            // SNMPv1 cannot carry this type, so the binding is left out altogether and not sent as
            // null.
            if (!v1)
                snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_COUNTER64, &c, sizeof c);
            break;
        case KX_ASN_OCTETSTRING:
        case KX_ASN_OPAQUE:
            snmp_pdu_add_variable(pdu, name.data(), name.size(), a.type == KX_ASN_OPAQUE ? ASN_OPAQUE : ASN_OCTET_STR,
                                  a.v.os.data, a.v.os.len);
            break;
        case KX_ASN_OBJID:
            snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OBJECT_ID, value.data(), value.size() * sizeof(oid));
            break;
        // Values never set, and the noSuchObject and endOfMibView markers, go out as null.
        default: snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_NULL, nullptr, 0); break;
        }
    }
    // The enterprise binding follows those of the caller; its place matters because the messages
    // are compared byte for byte.
    if (!v1 && t.withEnterprise) {
        const oid ent[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 3, 0};
        snmp_pdu_add_variable(pdu, ent, OID_LENGTH(ent), ASN_OBJECT_ID, t.enterprise, t.enterpriseLen * sizeof(oid));
    }
    return EncodePdu(pdu, 2048);
}

// Every value kind at the edges of its encoding, in both forms, is written
// byte for byte as the library writes it; a bad identifier or a message
// beyond one datagram gives nothing, as the library refuses it.
TEST(TrapEncoding, SameBytesAsTheLibrary)
{
    InitLib();
    KX_VARBINDLIST_T binds;
    KXVarBindListInit(&binds);
    // 300 characters need a length field in the long form with two length octets.
    std::string longText(300, 'x');
    struct Set {
        std::string oid;
        std::function<void(KX_VARBIND_T*)> set;
    };
    // The numbers sit where the encoding changes size. 127 fits one octet, while 128 takes two (00
    // 80) to stay positive, and -129 also needs two (ff 7f). Unsigned values with the top bit set,
    // such as 0x80 and 0xffffffff, get a leading zero octet.
    const std::vector<Set> values = {
        {".1.3.6.1.4.1.1977.1.1.0", [](KX_VARBIND_T* v) { KXVarBindSetInt(v, KX_ASN_INTEGER, 0); }},
        {".1.3.6.1.4.1.1977.1.2.0", [](KX_VARBIND_T* v) { KXVarBindSetInt(v, KX_ASN_INTEGER, -1); }},
        {".1.3.6.1.4.1.1977.1.3.0", [](KX_VARBIND_T* v) { KXVarBindSetInt(v, KX_ASN_INTEGER, 127); }},
        {".1.3.6.1.4.1.1977.1.4.0", [](KX_VARBIND_T* v) { KXVarBindSetInt(v, KX_ASN_INTEGER, 128); }},
        {".1.3.6.1.4.1.1977.1.5.0", [](KX_VARBIND_T* v) { KXVarBindSetInt(v, KX_ASN_INTEGER, -129); }},
        {".1.3.6.1.4.1.1977.1.6.0", [](KX_VARBIND_T* v) { KXVarBindSetInt(v, KX_ASN_INTEGER, INT_MAX); }},
        {".1.3.6.1.4.1.1977.1.7.0", [](KX_VARBIND_T* v) { KXVarBindSetInt(v, KX_ASN_INTEGER, INT_MIN); }},
        {".1.3.6.1.2.1.2.2.1.10.1", [](KX_VARBIND_T* v) { KXVarBindSetUInt(v, KX_ASN_COUNTER32, 0); }},
        {".1.3.6.1.2.1.2.2.1.10.2", [](KX_VARBIND_T* v) { KXVarBindSetUInt(v, KX_ASN_COUNTER32, 0x80); }},
        {".1.3.6.1.2.1.2.2.1.5.1", [](KX_VARBIND_T* v) { KXVarBindSetUInt(v, KX_ASN_GAUGE32, 0xffffffffu); }},
        {".1.3.6.1.2.1.1.3.0", [](KX_VARBIND_T* v) { KXVarBindSetUInt(v, KX_ASN_TIMETICKS, 0x7fffff); }},
        {".1.3.6.1.2.1.4.20.1.1.127.0.0.1", [](KX_VARBIND_T* v) {
             KXVarBindSetType(v, KX_ASN_IPADDRESS);
             // Stored in network order, so the four bytes in memory are 127, 0, 0, 1 on either
             // kind of machine.
             v->value.v.ip = htonl(0x7f000001);
         }},
        {".1.3.6.1.2.1.31.1.1.1.6.1", [](KX_VARBIND_T* v) { KXVarBindSetCounter64(v, 0); }},
        {".1.3.6.1.2.1.31.1.1.1.6.2", [](KX_VARBIND_T* v) { KXVarBindSetCounter64(v, 0x8000000000000000ull); }},
        {".1.3.6.1.2.1.1.5.0", [](KX_VARBIND_T* v) { KXVarBindSetOctets(v, KX_ASN_OCTETSTRING, "", 0); }},
        {".1.3.6.1.2.1.1.1.0", [&](KX_VARBIND_T* v) {
             KXVarBindSetOctets(v, KX_ASN_OCTETSTRING, longText.data(), int(longText.size()));
         }},
        {".1.3.6.1.4.1.1977.1.8.0", [](KX_VARBIND_T* v) { KXVarBindSetOctets(v, KX_ASN_OPAQUE, "\x9f\x78", 2); }},
        {".1.3.6.1.2.1.1.2.0", [](KX_VARBIND_T* v) {
             // Arcs are written in groups of 7 bits: 128 and 16383 take two octets, 16384 takes
             // three and 4294967295 takes five.
             KX_OBJID_T o = Oid(".1.3.6.1.4.1.4294967295.128.16383.16384");
             KXVarBindSetObjid(v, &o);
         }},
        {".1.3.6.1.2.1.1.9.1.2.1", [](KX_VARBIND_T* v) {
             // The first two arcs share one number, 2 * 40 + 999 = 1079, which no longer fits a
             // single octet and is written as 88 37.
             KX_OBJID_T o = Oid(".2.999.3");
             KXVarBindSetObjid(v, &o);
         }},
        {".0.0", [](KX_VARBIND_T*) {}},
        {".1", [](KX_VARBIND_T* v) {
             // An identifier with a single arc has no second one to join with the first, as the
             // usual encoding does.
             KX_OBJID_T o = Oid(".2");
             KXVarBindSetObjid(v, &o);
         }},
        {"", [](KX_VARBIND_T* v) {
             // An identifier without arcs, both as the name and as the value; the value is put in
             // place directly after its type has been set.
             KX_OBJID_T o;
             KXObjidInit(&o);
             KXVarBindSetType(v, KX_ASN_OBJID);
             v->value.v.oid = o;
         }},
        {".1.3.6.1.4.1.1977.1.9.0", [](KX_VARBIND_T* v) { KXVarBindSetType(v, KX_ASN_NOSUCHOBJECT); }},
        {".1.3.6.1.4.1.1977.1.10.0", [](KX_VARBIND_T* v) { KXVarBindSetType(v, KX_ASN_ENDOFMIBVIEW); }},
    };
    KXVarBindListRealloc(&binds, int(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        binds.list[i].oid = Oid(values[i].oid.c_str());
        values[i].set(&binds.list[i]);
    }
    const std::vector<oid> trapOid = ParseOid(".1.3.6.1.4.1.1977.0.34");
    const std::vector<oid> enterprise = ParseOid(".1.3.6.1.4.1.1977");
    for (int version : {1, 2}) {
        // The flag switches more than the enterprise binding: each pass also takes another set of
        // header values, so four messages cover both ends of several fields.
        for (bool withEnterprise : {false, true}) {
            corvel::TrapWire t;
            t.version = version;
            // 200 characters push the community's length past 127 and into the long form, while
            // "public" stays in the short one.
            t.community = withEnterprise ? "public" : std::string(200, 'c');
            t.trapOid = trapOid.data();
            t.trapOidLen = trapOid.size();
            t.enterprise = enterprise.data();
            t.enterpriseLen = enterprise.size();
            t.withEnterprise = withEnterprise;
            t.generic = withEnterprise ? 6 : 0;
            t.specific = withEnterprise ? 34 : 0;
            const uint8_t addr[4] = {10, 0, 0, 200};
            memcpy(t.agentAddr, addr, 4);
            // 0x80000000 has the top bit set and needs a leading zero octet; 5 fits a single
            // octet.
            t.uptime = withEnterprise ? 0x80000000u : 5;
            t.reqid = withEnterprise ? 0x7fffffff : 1;
            const std::vector<uint8_t> ours = corvel::EncodeCommunityTrap(t, &binds);
            // Checked before the comparison, because two empty results would count as equal.
            ASSERT_FALSE(ours.empty()) << version;
            EXPECT_EQ(ours, LibraryMessage(t, binds)) << "version " << version << " enterprise " << withEnterprise;
        }
    }
    // identifiers the library cannot encode, and no datagram's worth
    corvel::TrapWire t;
    t.trapOid = trapOid.data();
    t.trapOidLen = trapOid.size();
    // The first arc of an identifier can only be 0, 1 or 2, so .3.1 has no encoding.
    binds.list[0].oid = Oid(".3.1");
    EXPECT_TRUE(corvel::EncodeCommunityTrap(t, &binds).empty());
    EXPECT_TRUE(LibraryMessage(t, binds).empty());
    KXVarBindListFree(&binds);
    // 65507 / 7 gives 9358 bindings, or 65506 bytes. That alone would fit, but the one byte left
    // cannot hold the headers around them.
    KX_VARBINDLIST_T many = NullBindings(65507 / 7);
    EXPECT_TRUE(corvel::EncodeCommunityTrap(t, &many).empty());
    KXVarBindListFree(&many);
}

}  // namespace
