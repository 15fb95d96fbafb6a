// The eight groups in process, registered with the real core and asked
// through its internal GET, GETNEXT and SET, over a copy of fixture /proc
// files (the interface list is the host's own).
#include "agent/config_store.h"
#include "agent/engine.h"
#include "groups.h"
#include "procnet.h"

#include <kx/kx.h>
#include <kx/module.h>
#include <kx/traprouter.h>

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

using namespace temib2;
namespace fs = std::filesystem;

namespace {

// The tests ask registered objects by OID through Vb, which owns one varbind, and compare the
// answers with numbers laid down in the fixture files. The Mib2 fixture gives a test its own
// temporary proc tree and configuration, and the test calls Start() itself, so it can still change
// either one first. Questions go through the core's GET, GETNEXT and SET, or straight to a group's
// callback with a context from Ctx when the request time matters. The proc root, the loaded
// configuration, the statistics words and the groups' m_this pointers are shared by the whole
// process, so changes must be undone before the next test runs.
struct Vb {
    KX_VARBIND_T vb;
    // EXPECT is used because a googletest ASSERT returns from the function and cannot stand in a
    // constructor. A bad OID therefore marks the test failed, but the test runs on with this
    // varbind.
    explicit Vb(const std::string& oid)
    {
        KXVarBindInit(&vb);
        EXPECT_TRUE(KXObjidSetStr(&vb.oid, oid.c_str())) << oid;
    }
    ~Vb() { KXVarBindFree(&vb); }
    // The destructor frees what the varbind holds, so a memberwise copy would free the same
    // storage twice. Loops over several Vb objects go over pointers for this reason.
    Vb(const Vb&) = delete;
    Vb& operator=(const Vb&) = delete;
    // None of these readers looks at the type before it takes a member of the value, so a test
    // checks type() first or relies on the syntax it knows the object to have.
    int type() const { return vb.value.type; }
    int32_t i() const { return vb.value.v.i; }
    uint32_t u() const { return vb.value.v.u; }
    std::string str() const
    {
        // The length comes from the varbind and not from a terminator, so octets of zero survive,
        // as in the hardware address 02 fc 00 00 00 05.
        return std::string(reinterpret_cast<const char*>(vb.value.v.os.data), vb.value.v.os.len);
    }
    std::string ip() const
    {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&vb.value.v.ip);
        return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
               "." + std::to_string(b[3]);
    }
    std::string oid() const
    {
        // A 32-bit sub-identifier has at most ten digits and takes one dot, hence 11 characters
        // for each, with two more to cover the terminator.
        char buf[KX_MAX_OID_LEN * 11 + 2];
        KXObjidSprint(buf, sizeof buf, &vb.oid);
        return buf;
    }
};

// A file that cannot be opened gives an empty string, the same as an empty file, so callers
// compare the text and don't rely on an error.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int LoIndex()
{
    // if_nametoindex answers 0 when there is no such interface; the tests that build instances
    // from this index need a host with a loopback named lo.
    return int(if_nametoindex("lo"));
}

class Mib2 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/mib2-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        fs::create_directories(m_dir + "/cfg");
        // Tests overwrite and delete files below proc, so they work on a copy and the fixtures in
        // the source tree stay as they are for the next test.
        fs::copy(std::string(KX_SOURCE_DIR) + "/modules/mib2/tests/fixtures/proc", m_dir + "/proc",
                 fs::copy_options::recursive);
        // The root has to be set before Start(), because the groups read their files while they
        // start: the at table already holds its rows when Start() returns.
        SetProcRoot(m_dir + "/proc");
        Config("SysObjId=.1.3.6.1.4.1.1977.2\n");
    }
    void TearDown() override
    {
        // Some tests never start the module or expect the start to fail; m_started is true only
        // after KXSubAgentInit returned 1, so only a running module is closed.
        if (m_started)
            KXSubAgentClose();
        // The root is process-wide, so it is put back before the directory it points to is
        // deleted.
        SetProcRoot("/proc");
        fs::remove_all(m_dir);
    }
    // Replaces the whole configuration file, so a caller that wants to keep SysObjId has to repeat
    // that line in its text.
    void Config(const std::string& text)
    {
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file before ConfigLoad runs.
        std::ofstream(m_dir + "/cfg/init.cfg") << text;
        corvel::ConfigSetDir((m_dir + "/cfg").c_str());
        corvel::ConfigLoad();
    }
    void Start()
    {
        // A failed ASSERT leaves this helper before m_started is set, so TearDown does not try to
        // close a module that did not come up.
        ASSERT_EQ(KXSubAgentInit(1), 1);
        m_started = true;
    }
    void WriteProc(const std::string& rel, const std::string& text)
    {
        // The file is replaced, not extended: sections and columns missing from the text are gone
        // for the next refresh, which the refresh tests build on.
        std::ofstream(m_dir + "/proc/" + rel, std::ios::trunc) << text;
    }
    // A query context for calling a group's callback directly, at a chosen
    // request time.
    KX_QUERY_CONTEXT_T Ctx(KX_MIBVAR_T* rec, KX_OBJID_T* reg, uint32_t when)
    {
        // The returned context keeps a pointer to reg, so the caller owns that object and must
        // keep it alive, and unchanged, for as long as the context is in use.
        KXObjidInit(reg);
        KXObjidSetStr(reg, rec->oid);
        KX_QUERY_CONTEXT_T ctx{};
        ctx.requestTime = when;
        ctx.regOid = reg;
        ctx.record = rec;
        return ctx;
    }
    // Identifiers of a GETNEXT walk below a prefix.
    std::vector<std::string> Walk(const std::string& prefix)
    {
        std::vector<std::string> out;
        Vb v(prefix);
        // The prefix is copied before the loop because each GETNEXT overwrites the OID in v.
        KX_OBJID_T root = v.vb.oid;
        // Each answer is the question for the next step. The first OID outside the prefix ends the
        // walk and is not recorded, and the cap of 10000 stops a walk that keeps returning
        // instances without end.
        while (KXMibGetNext(&v.vb) && KXObjidIsPrefix(&root, &v.vb.oid) && out.size() < 10000)
            out.push_back(v.oid());
        return out;
    }

    std::string m_dir;
    bool m_started = false;
};

// ---- the whole module ------------------------------------------------------------------

TEST_F(Mib2, WalkIsOrderedAndCoversEveryGroup)
{
    Start();
    std::vector<std::string> all;
    Vb v(".1.3.6.1.2.1");
    KX_OBJID_T prev = v.vb.oid;
    std::set<uint32_t> groups;
    KX_OBJID_T root = v.vb.oid;
    while (KXMibGetNext(&v.vb) && KXObjidIsPrefix(&root, &v.vb.oid)) {
        // Strictly greater, so an instance returned twice fails here just like one out of order; a
        // manager's walk would loop on either.
        ASSERT_GT(KXObjidCompare(&v.vb.oid, &prev), 0) << v.oid();
        prev = v.vb.oid;
        // The prefix 1.3.6.1.2.1 fills ids[0] to ids[5], so ids[6] is the group number:
        // .1.3.6.1.2.1.7.1.0 puts 7 in the set.
        groups.insert(v.vb.oid.ids[6]);
        all.push_back(v.oid());
        ASSERT_LT(all.size(), 100000u);
    }
    // Comparing whole sets catches a group that is missing as well as one that should not be
    // there, such as 8 or 10.
    EXPECT_EQ(groups, (std::set<uint32_t>{1, 2, 3, 4, 5, 6, 7, 11}));
    // snmp.7 and snmp.23 are not defined, so not registered
    Vb s7(".1.3.6.1.2.1.11.7.0"), s23(".1.3.6.1.2.1.11.23.0");
    EXPECT_EQ(KXMibGet(&s7.vb), 0);
    EXPECT_EQ(s7.type(), KX_ASN_NOSUCHOBJECT);
    EXPECT_EQ(KXMibGet(&s23.vb), 0);
}

TEST_F(Mib2, FailedStartLeavesNothingRegistered)
{
    // Another registration holding udpInDatagrams makes the udp group fail.
    static KX_MIBVAR_T taken[] = {Var(".1.3.6.1.2.1.7.1", KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 1,
                                      nullptr, nullptr)};
    // The conflicting object must be registered before KXSubAgentInit is called, since the clash
    // between the two registrations is what makes the start fail.
    int h = KXMibModuleRegister_cpp(nullptr, taken, 1, nullptr, "taken", "");
    ASSERT_GT(h, 0);
    EXPECT_EQ(KXSubAgentInit(1), 0);
    // The blocking registration is removed before the second start, which would otherwise meet the
    // same conflict.
    KXMibModuleDeregister(h);
    uint32_t sysDescr[] = {1, 3, 6, 1, 2, 1, 1, 1, 0};
    uint32_t ifNumber[] = {1, 3, 6, 1, 2, 1, 2, 1, 0};
    // sysDescr and ifNumber belong to groups that had no conflict of their own, so finding neither
    // shows that the failure of one group takes the others back too.
    EXPECT_EQ(KXMibGetReg(sysDescr, 9), nullptr);
    EXPECT_EQ(KXMibGetReg(ifNumber, 9), nullptr);
    EXPECT_EQ(CSystemGrp::m_this, nullptr);
    Start();   // and it starts cleanly afterwards
}

TEST_F(Mib2, InformationRecord)
{
    // No Start() here: the record is available without the module being initialised.
    const KX_SUBAGENT_INFO_T* info = KXSubAgentInfo();
    EXPECT_STREQ(info->description, "MIB-2");
    EXPECT_STREQ(info->vendor, "Zelkor Corporation");
    EXPECT_STREQ(info->build, "78");
    EXPECT_STREQ(info->buildDate, "May 17 2013");
}

// ---- system ---------------------------------------------------------------------------------

TEST_F(Mib2, SystemObjects)
{
    Start();
    Vb oid(".1.3.6.1.2.1.1.2.0");
    ASSERT_EQ(KXMibGet(&oid.vb), 1);
    ASSERT_EQ(oid.type(), KX_ASN_OBJID);
    KX_OBJID_T want;
    KXObjidInit(&want);
    // This is the value SetUp wrote into the configuration as SysObjId.
    KXObjidSetStr(&want, ".1.3.6.1.4.1.1977.2");
    EXPECT_EQ(KXObjidCompare(&oid.vb.value.v.oid, &want), 0);

    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    Vb descr(".1.3.6.1.2.1.1.1.0");
    ASSERT_EQ(KXMibGet(&descr.vb), 1);
    EXPECT_EQ(descr.str(), std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine);

    const KX_MASTER_INFO_T* info = KXGetMasterInfo(1);
    // Both the info pointer and the host name in it may be null; in that case an empty sysName is
    // expected.
    std::string host = info && info->hostName ? info->hostName : "";
    Vb name(".1.3.6.1.2.1.1.5.0"), contact(".1.3.6.1.2.1.1.4.0"), services(".1.3.6.1.2.1.1.7.0");
    KXMibGet(&name.vb);
    KXMibGet(&contact.vb);
    KXMibGet(&services.vb);
    EXPECT_EQ(name.str(), host);
    EXPECT_EQ(contact.str(), "(undefined)");
    // the fixture /proc runs zebra: the internet layer counts on a host
    // with more than two interfaces
    EXPECT_EQ(services.i(), KXNetifGetNumIfs() > 2 ? 76 : 72);
    Vb up(".1.3.6.1.2.1.1.3.0");
    KXMibGet(&up.vb);
    EXPECT_EQ(up.type(), KX_ASN_TIMETICKS);
}

TEST_F(Mib2, SystemObjectIdAbsentAndDescriptionOverridden)
{
    // This text has no SysObjId line, so the object is still answered with status 1 and type
    // OBJID, but its identifier has length 0.
    Config("SysDescrOverrideValue=Rack 7 router\n");
    Start();
    Vb oid(".1.3.6.1.2.1.1.2.0"), descr(".1.3.6.1.2.1.1.1.0");
    ASSERT_EQ(KXMibGet(&oid.vb), 1);
    EXPECT_EQ(oid.type(), KX_ASN_OBJID);
    EXPECT_EQ(oid.vb.value.v.oid.len, 0u);
    KXMibGet(&descr.vb);
    EXPECT_EQ(descr.str(), "Rack 7 router");
}

TEST_F(Mib2, SystemSetChecksDisplayStrings)
{
    Start();
    // The rows run in order against one started module. They show that a bell character is refused
    // while a CR LF pair is taken, that 256 octets are one more than a DisplayString may have, and
    // that an empty string is valid. The read-only sysDescr answers notWritable, and instance 1 of
    // a scalar answers noCreation.
    struct Case {
        const char* oid;
        std::string value;
        int status;
    } cases[] = {
        {".1.3.6.1.2.1.1.6.0", "Room 1, \"east\" rack", 0},
        {".1.3.6.1.2.1.1.6.0", std::string("bell\x07"), KX_ERR_WRONGVALUE},
        {".1.3.6.1.2.1.1.4.0", "ops\r\non call", 0},
        {".1.3.6.1.2.1.1.4.0", std::string(256, 'a'), KX_ERR_WRONGLENGTH},
        {".1.3.6.1.2.1.1.5.0", "", 0},
        {".1.3.6.1.2.1.1.1.0", "x", KX_ERR_NOTWRITABLE},
        {".1.3.6.1.2.1.1.5.1", "x", KX_ERR_NOCREATION},
    };
    for (const Case& c : cases) {
        Vb v(c.oid);
        KXVarBindSetOctets(&v.vb, KX_ASN_OCTETSTRING, c.value.data(), int(c.value.size()));
        KX_SNMPERROR_T err{};
        EXPECT_EQ(KXMibSet(&v.vb, &err), c.status) << c.oid << " " << c.value;
    }
    // The refused SETs came after accepted ones to the same objects, so these values also show
    // that a refusal leaves the earlier text in place: the bell string did not replace the
    // location, nor the long one the contact.
    EXPECT_EQ(CSystemGrp::m_this->m_location, "Room 1, \"east\" rack");
    EXPECT_EQ(CSystemGrp::m_this->m_contact, "ops\r\non call");
    EXPECT_EQ(CSystemGrp::m_this->m_name, "");
}

// The saved lines are console input: run through the console they give
// back the same three values, whatever quotes and line breaks they hold.
TEST_F(Mib2, SavedLinesRestoreTheValues)
{
    Start();
    CSystemGrp* g = CSystemGrp::m_this;
    struct Value {
        const char* oid;
        std::string text;
    } values[] = {
        {".1.3.6.1.2.1.1.4.0", "a \"quoted\" \\ name\r\nline two"},
        {".1.3.6.1.2.1.1.5.0", "node-1"},
        {".1.3.6.1.2.1.1.6.0", "$(HOME) x;y #z"},
    };
    for (const Value& v : values) {
        Vb vb(v.oid);
        KXVarBindSetOctets(&vb.vb, KX_ASN_OCTETSTRING, v.text.data(), int(v.text.size()));
        KX_SNMPERROR_T err{};
        ASSERT_EQ(KXMibSet(&vb.vb, &err), 0) << v.oid;
    }
    std::string path = m_dir + "/save.txt";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // A call without a file answers 0 and is made before the real one.
    EXPECT_EQ(KXSubAgentSave(0, nullptr), 0);
    KXSubAgentSave(0, f);
    // The text sits in the stdio buffer until the file is closed, so closing has to come before
    // ReadAll.
    fclose(f);
    std::string text = ReadAll(path);
    // The heading is 2 + 14 + 2 = 18 characters long, which is also where the search for the first
    // saved line begins.
    ASSERT_EQ(text.compare(0, 18, "#\n# MIB2 states\n#\n"), 0);
    std::vector<std::string> lines;
    size_t pos = 18;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    // The contact holds a CR LF, yet there is one line for each object; the break must therefore
    // be written in an escaped form, or the text would split into more lines than this.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("snmp set .1.3.6.1.2.1.1.4.0 s \"", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("snmp set .1.3.6.1.2.1.1.5.0 s \"", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("snmp set .1.3.6.1.2.1.1.6.0 s \"", 0), 0u) << lines[2];

    std::string contact = g->m_contact, name = g->m_name, location = g->m_location;
    // The members are overwritten directly, without a SET, so that the comparison below can only
    // succeed if the console lines really wrote the values back.
    g->m_contact = g->m_name = g->m_location = "changed";
    for (const std::string& line : lines)
        EXPECT_EQ(KXConsoleExecute(line.c_str()), 1) << line;
    EXPECT_EQ(g->m_contact, contact);
    EXPECT_EQ(g->m_name, name);
    EXPECT_EQ(g->m_location, location);
}

// Only what a manager set is saved: an unset sysName follows the host name
// at the next start instead of being pinned to this one.
TEST_F(Mib2, OnlyObjectsAManagerSetAreSaved)
{
    Start();
    // Opens the file with "w" on each call, so the result is what is saved now and holds nothing
    // from an earlier call.
    auto saved = [&] {
        std::string path = m_dir + "/save.txt";
        FILE* f = fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        KXSubAgentSave(0, f);
        fclose(f);
        return ReadAll(path);
    };
    EXPECT_EQ(saved(), "#\n# MIB2 states\n#\n");

    // A request that fails leaves nothing set.
    KX_VARBIND_T both[2];
    // One request carries a valid location followed by a contact with a bell character. The
    // location would be accepted alone, so it shows whether the request is taken as a whole or not
    // at all.
    const char* oids[2] = {".1.3.6.1.2.1.1.6.0", ".1.3.6.1.2.1.1.4.0"};
    const char* texts[2] = {"rack 4", "bell\x07"};
    for (int k = 0; k < 2; ++k) {
        KXVarBindInit(&both[k]);
        ASSERT_TRUE(KXObjidSetStr(&both[k].oid, oids[k]));
        KXVarBindSetOctets(&both[k], KX_ASN_OCTETSTRING, texts[k], int(strlen(texts[k])));
    }
    int errIndex = 0;
    EXPECT_EQ(corvel::RouteSet(both, 2, corvel::InternalRequest(), &errIndex), KX_ERR_WRONGVALUE);
    for (KX_VARBIND_T& vb : both)
        KXVarBindFree(&vb);
    EXPECT_EQ(saved(), "#\n# MIB2 states\n#\n");

    Vb loc(".1.3.6.1.2.1.1.6.0");
    KXVarBindSetOctets(&loc.vb, KX_ASN_OCTETSTRING, "rack 4", 6);
    KX_SNMPERROR_T err{};
    ASSERT_EQ(KXMibSet(&loc.vb, &err), 0);
    EXPECT_EQ(saved(), "#\n# MIB2 states\n#\nsnmp set .1.3.6.1.2.1.1.6.0 s \"rack 4\"\n");
    // 5 is the sub-identifier of sysName in the system group; setting the location must not mark
    // its neighbours as set.
    EXPECT_FALSE(CSystemGrp::m_this->IsSet(5));
}

// ---- snmp --------------------------------------------------------------------------------------

TEST_F(Mib2, SnmpCountersComeFromTheStatisticsWords)
{
    Start();
    // This points at the live counters of the core, so the words are copied first and put back at
    // the end for the tests that follow.
    uint32_t* stats = corvel::Statistics();
    std::vector<uint32_t> saved(stats, stats + KX_STAT_COUNT);
    // Each word holds 1000 plus its own index, so an answer names the word it was read from:
    // snmp.6 must give 1007, and reading a neighbouring word would show at once.
    for (int w = 0; w < KX_STAT_COUNT; ++w)
        stats[w] = 1000u + uint32_t(w);
    // The object number and the word index often differ, as in snmp.1 from word 2 and snmp.32 from
    // word 31, so the mapping cannot be replaced by using the object number as index.
    struct Case {
        int object;
        uint32_t word;
    } cases[] = {{1, 2}, {6, 7}, {8, 8}, {22, 22}, {24, 24}, {29, 29}, {31, 30}, {32, 31}};
    for (const Case& c : cases) {
        Vb v(".1.3.6.1.2.1.11." + std::to_string(c.object) + ".0");
        ASSERT_EQ(KXMibGet(&v.vb), 1) << c.object;
        EXPECT_EQ(v.type(), KX_ASN_COUNTER32);
        EXPECT_EQ(v.u(), 1000u + c.word) << c.object;
    }
    std::copy(saved.begin(), saved.end(), stats);
}

TEST_F(Mib2, AuthenticationTrapSwitch)
{
    Start();
    tessaro::TrapRouter* router = KXSnmpGetTrapRouter();
    ASSERT_NE(router, nullptr);
    // Puts the switch in a known position first; for this object 1 stands for enabled and 2 for
    // disabled.
    router->SetAuthenTraps(false);
    Vb get(".1.3.6.1.2.1.11.30.0");
    KXMibGet(&get.vb);
    EXPECT_EQ(get.i(), 2);
    Vb set(".1.3.6.1.2.1.11.30.0");
    KXVarBindSetInt(&set.vb, KX_ASN_INTEGER, 1);
    KX_SNMPERROR_T err{};
    EXPECT_EQ(KXMibSet(&set.vb, &err), 0);
    EXPECT_TRUE(router->GetAuthenTraps());
    // Neither 1 nor 2, so the SET is refused, and the router must keep the enabled state that the
    // SET before it gave.
    KXVarBindSetInt(&set.vb, KX_ASN_INTEGER, 3);
    EXPECT_EQ(KXMibSet(&set.vb, &err), KX_ERR_WRONGVALUE);
    EXPECT_TRUE(router->GetAuthenTraps());
    KXVarBindSetInt(&set.vb, KX_ASN_INTEGER, 2);
    EXPECT_EQ(KXMibSet(&set.vb, &err), 0);
    EXPECT_FALSE(router->GetAuthenTraps());
}

// ---- interfaces ----------------------------------------------------------------------------------

TEST_F(Mib2, InterfaceRowsFollowTheKernelNumbering)
{
    Start();
    std::vector<uint32_t> kernel;
    struct if_nameindex* names = if_nameindex();
    ASSERT_NE(names, nullptr);
    // The array from if_nameindex ends with an entry whose index is 0, and it is released with its
    // own function after the loop.
    for (struct if_nameindex* n = names; n->if_index; ++n)
        kernel.push_back(n->if_index);
    if_freenameindex(names);
    // The kernel promises no order, while a walk returns rows by rising ifIndex, so the list is
    // sorted before the two are compared.
    std::sort(kernel.begin(), kernel.end());

    std::vector<uint32_t> rows;
    for (const std::string& oid : Walk(".1.3.6.1.2.1.2.2.1.1"))
        rows.push_back(uint32_t(std::stoul(oid.substr(oid.rfind('.') + 1))));
    EXPECT_EQ(rows, kernel);
    Vb n(".1.3.6.1.2.1.2.1.0");
    KXMibGet(&n.vb);
    EXPECT_EQ(n.i(), int(kernel.size()));
}

// Rows follow the core's list at each refresh: an interface listed after
// start gets its row (a configured capture file is listed like a kernel
// interface), ifNumber counts it, atTable names it by the same ifIndex, and
// it leaves every table when the list drops it.
TEST_F(Mib2, InterfaceRowsFollowTheCoresListAfterStart)
{
    Start();
    WriteProc("net/arp", "IP address HW type Flags HW address Mask Device\n"
                         "10.9.9.9 0x1 0x2 02:00:00:00:00:01 * kxlater\n");
    // Each group has its own registration OID, and both live outside the lambdas because the
    // contexts point to them.
    KX_OBJID_T ifReg, atReg;
    uint32_t t = KXGetSysUpTime();
    auto ifNumber = [&] {
        // Moving the time on by 600 ticks makes a refresh due. The other two lambdas use the same
        // t without moving it, so after each Config() ifNumber() has to be called first.
        KX_QUERY_CONTEXT_T ctx = Ctx(&CInterfacesGrp::m_vars[0], &ifReg, t += 600);
        Vb v(".1.3.6.1.2.1.2.1.0");
        EXPECT_EQ(CInterfacesGrp::Get(&v.vb, &ctx), 1);
        return v.i();
    };
    auto descr = [&](const std::string& idx) {
        KX_QUERY_CONTEXT_T ctx = Ctx(&CInterfacesGrp::m_vars[2], &ifReg, t);
        Vb v(".1.3.6.1.2.1.2.2.1.2." + idx);
        CInterfacesGrp::Get(&v.vb, &ctx);
        // A missing instance comes back with another type, and the type check turns it into
        // "(none)" instead of reading a string that is not there.
        return v.type() == KX_ASN_OCTETSTRING ? v.str() : "(none)";
    };
    auto atIndexes = [&] {
        KX_QUERY_CONTEXT_T ctx = Ctx(&CAtGrp::m_vars[0], &atReg, t);
        std::vector<int> out;
        Vb v(".1.3.6.1.2.1.3.1.1.1");
        // before is 1 for the first call, where v still names the column itself, and 0 once v
        // holds an instance that the next call must step past.
        ctx.before = 1;
        while (CAtGrp::GetNext(&v.vb, &ctx) == 1 && v.type() == KX_ASN_INTEGER) {
            out.push_back(v.i());
            ctx.before = 0;
        }
        return out;
    };
    const int before = ifNumber();
    EXPECT_EQ(before, int(CInterfacesGrp::m_this->Rows().size()));
    EXPECT_EQ(descr("901"), "(none)");
    // The ARP file already names kxlater, but no listed interface has that name yet, so its entry
    // gives no row.
    EXPECT_EQ(atIndexes(), std::vector<int>{});

    // The first field becomes the ifIndex and the second the interface name, which is also what
    // ties the waiting ARP entry to the new row.
    Config("SysObjId=.1.3.6.1.4.1.1977.2\nCaptureFile=901, kxlater, none.pcap, 192.0.2.1, fast\n");
    EXPECT_EQ(ifNumber(), before + 1);
    EXPECT_EQ(descr("901"), "kxlater");
    EXPECT_EQ(atIndexes(), std::vector<int>{901});

    Config("SysObjId=.1.3.6.1.4.1.1977.2\n");
    EXPECT_EQ(ifNumber(), before);
    EXPECT_EQ(descr("901"), "(none)");
    EXPECT_EQ(atIndexes(), std::vector<int>{});
}

// RFC 1213 counters from the kernel's fields: unicast = packets less
// multicast, errors = the kernel's error totals (fifo, frame and carrier
// errors are already inside them; collisions are not errors).
TEST_F(Mib2, InterfaceCountersAndLoopback)
{
    Start();
    std::string lo = "." + std::to_string(LoIndex());
    struct Case {
        int column;
        uint32_t value;
    } cases[] = {
        {5, 0},       // ifSpeed of softwareLoopback
        {10, 1000},   // ifInOctets: 4294968296 cut to 32 bits
        {11, 900},    // ifInUcastPkts: 1000 packets, 100 multicast
        {12, 100},    // ifInNUcastPkts
        {13, 3},      // ifInDiscards
        {14, 7},      // ifInErrors: the kernel's receive errs
        {15, 0},      // ifInUnknownProtos
        {16, 5000},   // ifOutOctets
        {17, 900},    // ifOutUcastPkts
        {18, 0},      // ifOutNUcastPkts
        {19, 4},      // ifOutDiscards
        {20, 8},      // ifOutErrors: the kernel's transmit errs
    };
    for (const Case& c : cases) {
        Vb v(".1.3.6.1.2.1.2.2.1." + std::to_string(c.column) + lo);
        ASSERT_EQ(KXMibGet(&v.vb), 1) << c.column;
        EXPECT_EQ(v.u(), c.value) << "column " << c.column;
    }
    Vb type(".1.3.6.1.2.1.2.2.1.3" + lo), oper(".1.3.6.1.2.1.2.2.1.8" + lo),
        descr(".1.3.6.1.2.1.2.2.1.2" + lo), spec(".1.3.6.1.2.1.2.2.1.22" + lo);
    KXMibGet(&type.vb);
    KXMibGet(&oper.vb);
    KXMibGet(&descr.vb);
    KXMibGet(&spec.vb);
    EXPECT_EQ(type.i(), 24);
    EXPECT_EQ(oper.i(), 1);
    EXPECT_EQ(descr.str(), "lo");
    EXPECT_EQ(spec.type(), KX_ASN_OBJID);
    EXPECT_EQ(spec.vb.value.v.oid.len, 2u);   // zeroDotZero
    // Both sub-identifiers are zero exactly when their bitwise OR is zero.
    EXPECT_EQ(spec.vb.value.v.oid.ids[0] | spec.vb.value.v.oid.ids[1], 0u);
    // instances that are not one whole ifIndex
    for (const char* bad : {".1.3.6.1.2.1.2.2.1.2", ".1.3.6.1.2.1.2.2.1.2.999999",
                            ".1.3.6.1.2.1.2.2.1.2.1.0"}) {
        // In turn the instance is empty, names no interface, or has one sub-identifier too many.
        // The column itself exists, so the answer is noSuchInstance and not the noSuchObject that
        // an unregistered object gets.
        Vb v(bad);
        EXPECT_EQ(KXMibGet(&v.vb), 0) << bad;
        EXPECT_EQ(v.type(), KX_ASN_NOSUCHINSTANCE) << bad;
    }
}

// ---- at ----------------------------------------------------------------------------------------------

TEST_F(Mib2, AddressTranslationTable)
{
    Start();
    std::string lo = std::to_string(LoIndex());
    // the device the core does not list (nosuch0) is left out; rows sorted
    // by ifIndex and address
    std::vector<std::string> walk = Walk(".1.3.6.1.2.1.3.1.1.3");
    EXPECT_EQ(walk, (std::vector<std::string>{".1.3.6.1.2.1.3.1.1.3." + lo + ".10.0.0.5",
                                              ".1.3.6.1.2.1.3.1.1.3." + lo + ".10.0.0.7",
                                              ".1.3.6.1.2.1.3.1.1.3." + lo + ".10.0.1.1"}));
    // GETNEXT of an instance cut short answers the first row that begins with it
    Vb next(".1.3.6.1.2.1.3.1.1.2." + lo + ".10.0");
    ASSERT_EQ(KXMibGetNext(&next.vb), 1);
    EXPECT_EQ(next.oid(), ".1.3.6.1.2.1.3.1.1.2." + lo + ".10.0.0.5");
    EXPECT_EQ(next.str(), std::string("\x02\xfc\x00\x00\x00\x05", 6));
    Vb after(".1.3.6.1.2.1.3.1.1.2." + lo + ".10.0.0.7.0");
    ASSERT_EQ(KXMibGetNext(&after.vb), 1);
    EXPECT_EQ(after.oid(), ".1.3.6.1.2.1.3.1.1.2." + lo + ".10.0.1.1");
    Vb get(".1.3.6.1.2.1.3.1.1.1." + lo + ".10.0.0.7");
    ASSERT_EQ(KXMibGet(&get.vb), 1);
    EXPECT_EQ(get.i(), LoIndex());
}

// Refreshed at most every 500 ticks, by the request time.
TEST_F(Mib2, AddressTranslationRefreshInterval)
{
    Start();
    CAtGrp* g = CAtGrp::m_this;
    ASSERT_EQ(g->Rows().size(), 3u);
    WriteProc("net/arp", "IP address HW type Flags HW address Mask Device\n"
                         "10.9.9.9 0x1 0x2 02:00:00:00:00:01 * lo\n");
    KX_OBJID_T reg;
    KX_QUERY_CONTEXT_T ctx = Ctx(&CAtGrp::m_vars[0], &reg, 600);
    Vb v(".1.3.6.1.2.1.3.1.1.1");
    ctx.before = 1;
    CAtGrp::GetNext(&v.vb, &ctx);   // 600 ticks after the start: refreshed
    EXPECT_EQ(g->Rows().size(), 1u);
    // Only the heading is left, so reading this file would give no rows; the one row still found
    // at time 1000 shows that the file was not read.
    WriteProc("net/arp", "IP address HW type Flags HW address Mask Device\n");
    ctx.requestTime = 1000;         // 400 ticks later: the same table
    CAtGrp::GetNext(&v.vb, &ctx);
    EXPECT_EQ(g->Rows().size(), 1u);
    fs::remove(m_dir + "/proc/net/arp");
    // 2000 is 1400 ticks after the refresh at 600, so a new reading is due, and it is the missing
    // file that keeps the old row.
    ctx.requestTime = 2000;         // unreadable: the last rows stay
    CAtGrp::GetNext(&v.vb, &ctx);
    EXPECT_EQ(g->Rows().size(), 1u);
}

// ---- ip ------------------------------------------------------------------------------------------------

TEST_F(Mib2, IpScalarsByColumnName)
{
    Start();
    // The counters in the fixture are 300 plus the object number, so a wrong column shows in the
    // value: ip.12 must give 312.
    struct Case {
        int object;
        int type;
        uint32_t value;
    } cases[] = {
        {1, KX_ASN_INTEGER, 1},      {2, KX_ASN_INTEGER, 64},     {3, KX_ASN_COUNTER32, 303},
        {12, KX_ASN_COUNTER32, 312}, {13, KX_ASN_INTEGER, 30},    {19, KX_ASN_COUNTER32, 319},
        {23, KX_ASN_COUNTER32, 0},
    };
    for (const Case& c : cases) {
        Vb v(".1.3.6.1.2.1.4." + std::to_string(c.object) + ".0");
        ASSERT_EQ(KXMibGet(&v.vb), 1) << c.object;
        EXPECT_EQ(v.type(), c.type) << c.object;
        EXPECT_EQ(v.u(), c.value) << c.object;
    }
}

TEST_F(Mib2, RouteTable)
{
    Start();
    // the default route sorts first; two routes to 10.0.0.0 are both kept
    // but a walk shows that index once; the route over nosuch0 is left out
    const std::vector<IP_ROUTEENTRY_T>& rows = CIpGrp::m_this->RouteRows();
    ASSERT_EQ(rows.size(), 5u);
    std::vector<std::string> dests = Walk(".1.3.6.1.2.1.4.21.1.1");
    EXPECT_EQ(dests, (std::vector<std::string>{
                         ".1.3.6.1.2.1.4.21.1.1.0.0.0.0", ".1.3.6.1.2.1.4.21.1.1.10.0.0.0",
                         ".1.3.6.1.2.1.4.21.1.1.10.0.1.0", ".1.3.6.1.2.1.4.21.1.1.10.0.254.0"}));
    // The type follows from the route flags. RTF_UP with RTF_GATEWAY, as in 0003 and 0013, gives
    // indirect, RTF_UP alone gives direct, and a route that is not up is invalid whatever else is
    // set.
    struct Case {
        const char* dest;
        int type;   // 4 indirect, 3 direct, 2 invalid
        const char* nextHop;
        int metric1;
    } cases[] = {
        {"0.0.0.0", 4, "10.0.0.1", 0},     // flags 0003
        {"10.0.0.0", 3, "0.0.0.0", 0},     // flags 0001: the first of the two routes
        {"10.0.1.0", 4, "10.0.0.2", 5},    // flags 0013
        {"10.0.254.0", 2, "0.0.0.0", 0},   // no RTF_UP
    };
    for (const Case& c : cases) {
        std::string inst = std::string(".") + c.dest;
        Vb type(".1.3.6.1.2.1.4.21.1.8" + inst), hop(".1.3.6.1.2.1.4.21.1.7" + inst),
            metric(".1.3.6.1.2.1.4.21.1.3" + inst), ifx(".1.3.6.1.2.1.4.21.1.2" + inst),
            m2(".1.3.6.1.2.1.4.21.1.4" + inst), proto(".1.3.6.1.2.1.4.21.1.9" + inst);
        for (Vb* v : {&type, &hop, &metric, &ifx, &m2, &proto})
            ASSERT_EQ(KXMibGet(&v->vb), 1) << c.dest;
        EXPECT_EQ(type.i(), c.type) << c.dest;
        EXPECT_EQ(hop.ip(), c.nextHop) << c.dest;
        EXPECT_EQ(metric.i(), c.metric1) << c.dest;
        EXPECT_EQ(ifx.i(), LoIndex());
        // -1 is the MIB's value for a metric that is not used.
        EXPECT_EQ(m2.i(), -1);
        EXPECT_EQ(proto.i(), 2);
    }
    // no SET of the route table is taken
    Vb set(".1.3.6.1.2.1.4.21.1.8.10.0.0.0");
    // 2 means invalid, the value by which a manager would ask for a route to be removed, so this
    // is the SET that must not get through.
    KXVarBindSetInt(&set.vb, KX_ASN_INTEGER, 2);
    KX_SNMPERROR_T err{};
    EXPECT_EQ(KXMibSet(&set.vb, &err), KX_ERR_NOTWRITABLE);
    Vb proto(".1.3.6.1.2.1.4.21.1.9.10.0.0.0");
    KXVarBindSetInt(&proto.vb, KX_ASN_INTEGER, 2);
    EXPECT_EQ(KXMibSet(&proto.vb, &err), KX_ERR_NOTWRITABLE);
}

// The host's own addresses, one row per interface that has an IPv4 one.
TEST_F(Mib2, AddressTableFromTheInterfaces)
{
    Start();
    std::map<std::string, uint32_t> first;   // name -> first IPv4 address
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    // getifaddrs lists one element for each address, so an interface can appear several times and
    // only its first IPv4 address is kept. An element may also have no address at all, hence the
    // null check before the family is read.
    for (ifaddrs* a = list; a; a = a->ifa_next)
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && !first.count(a->ifa_name))
            first[a->ifa_name] = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    freeifaddrs(list);
    const std::vector<IP_ADDRENTRY_T>& rows = CIpGrp::m_this->AddrRows();
    EXPECT_EQ(rows.size(), first.size());
    Vb lo(".1.3.6.1.2.1.4.20.1.2.127.0.0.1"), mask(".1.3.6.1.2.1.4.20.1.3.127.0.0.1");
    // The loopback rows are checked only when the host gives lo an IPv4 address.
    if (first.count("lo")) {
        ASSERT_EQ(KXMibGet(&lo.vb), 1);
        EXPECT_EQ(lo.i(), LoIndex());
        KXMibGet(&mask.vb);
        EXPECT_EQ(mask.ip(), "255.0.0.0");
    }
    // The table is indexed by all four octets; with three of them GET finds nothing.
    Vb bad(".1.3.6.1.2.1.4.20.1.2.127.0.0");
    EXPECT_EQ(KXMibGet(&bad.vb), 0);
}

TEST_F(Mib2, NetToMediaTypes)
{
    Start();
    std::string lo = "." + std::to_string(LoIndex());
    Vb perm(".1.3.6.1.2.1.4.22.1.4" + lo + ".10.0.1.1"), dyn(".1.3.6.1.2.1.4.22.1.4" + lo + ".10.0.0.5");
    ASSERT_EQ(KXMibGet(&perm.vb), 1);
    ASSERT_EQ(KXMibGet(&dyn.vb), 1);
    EXPECT_EQ(perm.i(), 4);   // ATF_PERM
    EXPECT_EQ(dyn.i(), 3);
    // The same three ARP entries that make up the at table; the one for nosuch0 is missing here
    // too.
    EXPECT_EQ(CIpGrp::m_this->MediaRows().size(), 3u);
}

// ---- icmp ----------------------------------------------------------------------------------------------

// On the current kernel's layout (InCsumErrors third, rate-limit columns
// after OutErrors) every counter is its own column.
TEST_F(Mib2, IcmpCountersByName)
{
    Start();
    // The fixture gives icmp.n the value 100 + n and InCsumErrors the value 999, so reading
    // columns by position would answer 999 for icmp.3 instead of 103.
    for (int n = 1; n <= 26; ++n) {
        Vb v(".1.3.6.1.2.1.5." + std::to_string(n) + ".0");
        ASSERT_EQ(KXMibGet(&v.vb), 1) << n;
        EXPECT_EQ(v.type(), KX_ASN_COUNTER32);
        EXPECT_EQ(v.u(), 100u + uint32_t(n)) << "icmp." << n;
    }
}

TEST_F(Mib2, IcmpRefreshInterval)
{
    Start();
    WriteProc("net/snmp", "Icmp: InMsgs\nIcmp: 55\n");
    KX_OBJID_T reg;
    KX_QUERY_CONTEXT_T ctx = Ctx(&CIcmpGrp::m_vars[0], &reg, 400);
    Vb v(".1.3.6.1.2.1.5.1.0");
    CIcmpGrp::Get(&v.vb, &ctx);
    EXPECT_EQ(v.u(), 101u);   // within 500 ticks of the refresh at start
    // One tick past the interval, so this request reads the new file, and InMsgs changes from 101
    // to 55.
    ctx.requestTime = 501;
    CIcmpGrp::Get(&v.vb, &ctx);
    EXPECT_EQ(v.u(), 55u);
    Vb other(".1.3.6.1.2.1.5.2.0");
    // Ctx writes the new registration OID into the same reg that ctx points to, so ctx must not be
    // used after this.
    KX_QUERY_CONTEXT_T ctx2 = Ctx(&CIcmpGrp::m_vars[1], &reg, 502);
    CIcmpGrp::Get(&other.vb, &ctx2);
    EXPECT_EQ(other.u(), 102u);   // a column the file no longer has keeps its value
}

// ---- tcp ---------------------------------------------------------------------------------------------

TEST_F(Mib2, TcpScalars)
{
    Start();
    struct Case {
        int object;
        int type;
        int64_t value;
    } cases[] = {
        {1, KX_ASN_INTEGER, 4},   // the kernel's 0
        {2, KX_ASN_INTEGER, 200},    {3, KX_ASN_INTEGER, 120000}, {4, KX_ASN_INTEGER, -1},
        {5, KX_ASN_COUNTER32, 1005}, {9, KX_ASN_GAUGE32, 9},      {12, KX_ASN_COUNTER32, 1012},
        {14, KX_ASN_COUNTER32, 1014}, {15, KX_ASN_COUNTER32, 1015},
    };
    for (const Case& c : cases) {
        Vb v(".1.3.6.1.2.1.6." + std::to_string(c.object) + ".0");
        ASSERT_EQ(KXMibGet(&v.vb), 1) << c.object;
        EXPECT_EQ(v.type(), c.type) << c.object;
        // tcpMaxConn is -1, so integers are compared as signed values; read through u() it would
        // be 4294967295.
        if (c.type == KX_ASN_INTEGER) {
            EXPECT_EQ(v.i(), c.value) << c.object;
        } else {
            EXPECT_EQ(v.u(), uint32_t(c.value)) << c.object;
        }
    }
    // within 500 ticks the same value, whatever the kernel says now
    WriteProc("net/snmp", "Tcp: CurrEstab\nTcp: 77\n");
    Vb again(".1.3.6.1.2.1.6.9.0");
    // This request goes through the core, so its time is not chosen by the test: the old value
    // holds as long as fewer than 500 ticks have passed since the last refresh.
    KXMibGet(&again.vb);
    EXPECT_EQ(again.u(), 9u);
}

TEST_F(Mib2, TcpConnectionTable)
{
    Start();
    std::map<std::string, int> states;
    for (const std::string& oid : Walk(".1.3.6.1.2.1.6.13.1.1")) {
        Vb v(oid);
        ASSERT_EQ(KXMibGet(&v.vb), 1);
        // The prefix taken off includes the final dot, which leaves the ten index numbers as the
        // key: local address and port, then remote address and port.
        states[oid.substr(strlen(".1.3.6.1.2.1.6.13.1.1."))] = v.i();
    }
    // The kernel and the MIB number the states differently: LISTEN goes from 10 to 2, CLOSING from
    // 11 to 10 and TIME_WAIT from 6 to 11, while CLOSE_WAIT is 8 in both.
    std::map<std::string, int> want = {
        {"0.0.0.0.22.0.0.0.0.0", 2},               // listener on every address
        {"0.0.0.0.25.0.0.0.0.0", 2},               // dual-stack listener on ::
        {"10.0.0.1.80.10.0.0.2.54321", 5},         // ::ffff:10.0.0.1 to ::ffff:10.0.0.2
        {"127.0.0.1.8080.127.0.0.1.50000", 5},
        {"127.0.0.1.8081.127.0.0.1.50001", 6},     // FIN_WAIT1
        {"127.0.0.1.8082.127.0.0.1.50002", 8},     // CLOSE_WAIT
        {"127.0.0.1.8083.127.0.0.1.50003", 10},    // CLOSING
        {"127.0.0.1.8084.127.0.0.1.50004", 11},    // TIME_WAIT
    };
    EXPECT_EQ(states, want);
    // GET needs all ten sub-identifiers
    Vb part(".1.3.6.1.2.1.6.13.1.3.0.0.0.0.22");
    EXPECT_EQ(KXMibGet(&part.vb), 0);
    // GETNEXT from an instance cut inside the local port
    Vb next(".1.3.6.1.2.1.6.13.1.3.127.0.0.1.8081");
    ASSERT_EQ(KXMibGetNext(&next.vb), 1);
    EXPECT_EQ(next.oid(), ".1.3.6.1.2.1.6.13.1.3.127.0.0.1.8081.127.0.0.1.50001");
    EXPECT_EQ(next.i(), 8081);
    // tcpConnState takes no SET, not even deleteTCB
    Vb set(".1.3.6.1.2.1.6.13.1.1.127.0.0.1.8080.127.0.0.1.50000");
    KXVarBindSetInt(&set.vb, KX_ASN_INTEGER, 12);
    KX_SNMPERROR_T err{};
    EXPECT_EQ(KXMibSet(&set.vb, &err), KX_ERR_NOTWRITABLE);
}

// ---- udp -------------------------------------------------------------------------------------------

TEST_F(Mib2, UdpTableFromBothFiles)
{
    Start();
    std::vector<std::string> walk = Walk(".1.3.6.1.2.1.7.5.1.2");
    EXPECT_EQ(walk, (std::vector<std::string>{
                        ".1.3.6.1.2.1.7.5.1.2.0.0.0.0.514", ".1.3.6.1.2.1.7.5.1.2.0.0.0.0.5353",
                        ".1.3.6.1.2.1.7.5.1.2.127.0.0.1.53", ".1.3.6.1.2.1.7.5.1.2.127.0.0.1.548"}));
    for (int n = 1; n <= 4; ++n) {
        Vb v(".1.3.6.1.2.1.7." + std::to_string(n) + ".0");
        ASSERT_EQ(KXMibGet(&v.vb), 1);
        EXPECT_EQ(v.u(), 2000u + uint32_t(n));
    }
    // past the last row the walk goes on to the next object
    Vb last(".1.3.6.1.2.1.7.5.1.2.127.0.0.1.548");
    ASSERT_EQ(KXMibGetNext(&last.vb), 1);
    // Nothing is registered between the udp group and the snmp group, so the next object is the
    // first one of snmp.
    EXPECT_EQ(last.oid(), ".1.3.6.1.2.1.11.1.0");
    // an unreadable file empties the table at its next refresh
    fs::remove(m_dir + "/proc/net/udp");
    fs::remove(m_dir + "/proc/net/udp6");
    // Called directly, so no refresh interval has to pass. Unlike the at table, which keeps its
    // last rows, this one is emptied when its files cannot be read.
    CUdpGrp::m_this->UpdateTable();
    EXPECT_TRUE(CUdpGrp::m_this->Rows().empty());
}

}  // namespace
