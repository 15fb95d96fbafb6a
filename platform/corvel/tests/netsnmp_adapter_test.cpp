// The Net-SNMP adapters through the core's routing, with find-variable
// functions and write methods that answer whatever a test sets up: every
// value type, lengths a careless plug-in gives, walks that do not advance,
// and the mapping of a SET's phases onto the write-method actions.
#include "agent/engine.h"

#include <kx/kx.h>
#include <kx/netsnmp_adapter.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using netsnmp::oid;

// What the scalar's find-variable function answers.
struct Answer {
    const void* value = nullptr;
    size_t len = 0;
    int type = -1;   // when not -1, the type the function leaves in the variable
};
Answer g_answer;

bool IsInstance(const netsnmp::variable* vp, const oid* name, size_t len)
{
    return len == size_t(vp->namelen) + 1 && std::memcmp(name, vp->name, vp->namelen * sizeof(oid)) == 0 &&
           name[vp->namelen] == 0;
}

netsnmp::WriteMethod Write;

// A scalar at <name>.0 answering g_answer, writable through Write.
unsigned char* FindScalar(netsnmp::variable* vp, oid* name, size_t* length, int exact, size_t* var_len,
                          netsnmp::WriteMethod** write)
{
    if (exact && !IsInstance(vp, name, *length))
        return nullptr;
    if (!exact) {
        // the instance when the request sorts before it
        oid inst[netsnmp::MAX_OID_LEN];
        std::memcpy(inst, vp->name, vp->namelen * sizeof(oid));
        inst[vp->namelen] = 0;
        size_t n = vp->namelen + 1;
        size_t m = std::min(n, *length);
        int cmp = 0;
        for (size_t i = 0; i < m && cmp == 0; ++i)
            cmp = name[i] < inst[i] ? -1 : name[i] > inst[i] ? 1 : 0;
        if (cmp > 0 || (cmp == 0 && *length >= n))
            return nullptr;
        std::memcpy(name, inst, n * sizeof(oid));
        *length = n;
    }
    if (g_answer.type != -1)
        vp->type = char(g_answer.type);
    *var_len = g_answer.len;
    *write = vp->magic == 2 ? Write : nullptr;
    // the write method tells bindings apart by statP
    static unsigned char slots[8];
    return g_answer.value ? const_cast<unsigned char*>(static_cast<const unsigned char*>(g_answer.value))
                          : (vp->magic == 2 ? &slots[0] : nullptr);
}

// ---- write methods ----
std::vector<std::string> g_actions;   // "<magic>:<action>"
int g_failMagic = -1, g_failAction = -1, g_failRc = 0;
std::vector<std::vector<unsigned char>> g_seen;   // the value bytes of each RESERVE1
std::vector<int> g_seenTypes;

int Write(int action, unsigned char* var_val, unsigned char type, size_t len, unsigned char*, oid* name,
          size_t name_len)
{
    int magic = int(name[name_len - 2]);
    g_actions.push_back(std::to_string(magic) + ":" + std::to_string(action));
    if (action == 0) {
        g_seen.emplace_back(var_val, var_val + len);
        g_seenTypes.push_back(type);
    }
    return magic == g_failMagic && action == g_failAction ? g_failRc : 0;
}

class NetSnmpAdapter : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_answer = Answer{};
        g_actions.clear();
        g_seen.clear();
        g_seenTypes.clear();
        g_failMagic = g_failAction = -1;
        // .1.3.6.1.3.90.<n>: 1 read-only, 2 and 3 writable (magic 2 via name)
        for (int i = 0; i < 3; ++i) {
            auto& v = vars_[i];
            std::memset(&v, 0, sizeof v);
            v.magic = 1;
            v.type = KX_ASN_INTEGER;
            v.acl = i == 0 ? 1 : 2;
            v.findVar = FindScalar;
            const oid name[] = {1, 3, 6, 1, 3, 90, oid(i + 1)};
            v.namelen = 7;
            std::memcpy(v.name, name, sizeof name);
            texts_[i] = ".1.3.6.1.3.90." + std::to_string(i + 1);
            recs_[i] = KX_MIBVAR_T{};
            recs_[i].oid = texts_[i].data();
            recs_[i].type = KX_ASN_INTEGER;
            recs_[i].access = i == 0 ? KX_ACCESS_READ_ONLY : KX_ACCESS_READ_WRITE;
            recs_[i].get = netsnmp::GetCallback;
            recs_[i].getNext = netsnmp::GetNextCallback;
            recs_[i].set = netsnmp::SetCallback;
            recs_[i].userData = &v;
        }
        vars_[1].magic = vars_[2].magic = 2;
        handle_ = KXMibModuleRegister_cpp(nullptr, recs_, 3, nullptr, "nstest", "test");
        ASSERT_GT(handle_, 0);
    }
    void TearDown() override { KXMibModuleDeregister(handle_); }

    KX_VARBIND_T Get(const char* text)
    {
        KX_VARBIND_T vb;
        KXVarBindInit(&vb);
        KXObjidSetStr(&vb.oid, text);
        corvel::RouteGet(&vb, corvel::InternalRequest());
        return vb;
    }

    netsnmp::variable vars_[3];
    std::string texts_[3];
    KX_MIBVAR_T recs_[3];
    int handle_ = 0;
};

TEST_F(NetSnmpAdapter, ValuesOfEveryTypeAndUnusableOnesAnswerNoSuchInstance)
{
    const long minus7 = -7;
    const long wide = 0x100000005L;
    const int32_t i32 = -3;
    const uint16_t u16 = 300;
    const unsigned char ip8[8] = {10, 1, 2, 3, 9, 9, 9, 9};
    const oid ids[] = {1, 3, 6, 1, 4};
    const oid badIds[] = {1, 0x100000000UL};
    const unsigned long c64[2] = {2, 5};
    static std::vector<char> big(70000, 'a');
    struct Case {
        int type;
        const void* value;
        size_t len;
        int wantType;
        std::string want;   // KXAsnValueSprint of the answer
    } cases[] = {
        {KX_ASN_INTEGER, &minus7, sizeof minus7, KX_ASN_INTEGER, "-7"},
        {KX_ASN_INTEGER, &i32, 4, KX_ASN_INTEGER, "-3"},
        {KX_ASN_INTEGER, &wide, 8, KX_ASN_INTEGER, "5"},          // truncated to 32 bits
        {KX_ASN_INTEGER, &i32, 3, KX_ASN_NOSUCHINSTANCE, ""},
        {KX_ASN_INTEGER, &i32, size_t(1) << 40, KX_ASN_NOSUCHINSTANCE, ""},
        {KX_ASN_GAUGE32, &u16, 2, KX_ASN_GAUGE32, "300"},
        {KX_ASN_COUNTER32, &wide, 8, KX_ASN_COUNTER32, "5"},
        {KX_ASN_IPADDRESS, ip8, 4, KX_ASN_IPADDRESS, "10.1.2.3"},
        {KX_ASN_IPADDRESS, ip8, 8, KX_ASN_IPADDRESS, "10.1.2.3"},
        {KX_ASN_IPADDRESS, ip8, 3, KX_ASN_NOSUCHINSTANCE, ""},
        {KX_ASN_OCTETSTRING, "abc", 3, KX_ASN_OCTETSTRING, "abc"},
        {KX_ASN_OCTETSTRING, "abc", 0, KX_ASN_OCTETSTRING, ""},
        {KX_ASN_OCTETSTRING, big.data(), big.size(), KX_ASN_NOSUCHINSTANCE, ""},
        {KX_ASN_OCTETSTRING, "abc", ~size_t(0), KX_ASN_NOSUCHINSTANCE, ""},
        {KX_ASN_OBJID, ids, sizeof ids, KX_ASN_OBJID, ".1.3.6.1.4"},
        {KX_ASN_OBJID, ids, sizeof ids - 3, KX_ASN_NOSUCHINSTANCE, ""},
        {KX_ASN_OBJID, badIds, sizeof badIds, KX_ASN_NOSUCHINSTANCE, ""},
        {KX_ASN_OBJID, ids, 129 * sizeof(oid), KX_ASN_NOSUCHINSTANCE, ""},
        {KX_ASN_COUNTER64, c64, sizeof c64, KX_ASN_COUNTER64, "8589934597"},
        {KX_ASN_COUNTER64, c64, 8, KX_ASN_NOSUCHINSTANCE, ""},
        {0x99, &minus7, 8, KX_ASN_NOSUCHINSTANCE, ""},
        {KX_ASN_INTEGER, nullptr, 8, KX_ASN_NOSUCHINSTANCE, ""},   // no such instance
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " length " + std::to_string(c.len));
        g_answer = Answer{c.value, c.len, c.type};
        KX_VARBIND_T vb = Get(".1.3.6.1.3.90.1.0");
        EXPECT_EQ(vb.value.type, c.wantType);
        if (c.wantType == c.type) {
            char text[256];
            KXAsnValueSprint(&vb.value, text, sizeof text);
            EXPECT_EQ(std::string(text), c.want);
        }
        KXVarBindFree(&vb);
    }
    // the find-variable function never saw the registered variable itself
    EXPECT_EQ(vars_[0].type, KX_ASN_INTEGER);
}

// A variable whose instances a careless plug-in answers.
enum class Walk { JunkThenGood, Stuck, TooLong, Huge };
Walk g_walk;
unsigned char* FindWalk(netsnmp::variable* vp, oid* name, size_t* length, int exact, size_t* var_len,
                        netsnmp::WriteMethod**)
{
    static long value = 11;
    if (exact)
        return nullptr;
    size_t n = vp->namelen;
    bool fromJunk = *length == n + 1 && name[n] == 1;
    std::memcpy(name, vp->name, n * sizeof(oid));
    switch (g_walk) {
    case Walk::JunkThenGood:
        // instance 1 has an unusable value, instance 2 a good one
        name[n] = fromJunk ? 2 : 1;
        *length = n + 1;
        *var_len = fromJunk ? sizeof value : 5;
        return reinterpret_cast<unsigned char*>(&value);
    case Walk::Stuck:
        // answers the variable's own name, before the request
        *length = n;
        *var_len = sizeof value;
        return reinterpret_cast<unsigned char*>(&value);
    case Walk::TooLong:
        *length = 500;
        *var_len = sizeof value;
        return reinterpret_cast<unsigned char*>(&value);
    case Walk::Huge:
        // always the same unusable instance
        name[n] = 1;
        *length = n + 1;
        *var_len = 3;
        return reinterpret_cast<unsigned char*>(&value);
    }
    return nullptr;
}

TEST_F(NetSnmpAdapter, GetNextSkipsUnusableInstancesAndNeverLoops)
{
    vars_[0].findVar = FindWalk;
    struct Case {
        Walk walk;
        const char* from;
        std::string want;   // the answer's identifier
    } cases[] = {
        {Walk::JunkThenGood, ".1.3.6.1.3.90.1", ".1.3.6.1.3.90.1.2"},
        {Walk::JunkThenGood, ".1.3.6.1.3.89", ".1.3.6.1.3.90.1.2"},   // before the object
        {Walk::Stuck, ".1.3.6.1.3.90.1", ".1.3.6.1.3.90.2.0"},
        {Walk::TooLong, ".1.3.6.1.3.90.1", ".1.3.6.1.3.90.2.0"},
        {Walk::Huge, ".1.3.6.1.3.90.1", ".1.3.6.1.3.90.2.0"},
    };
    g_answer = Answer{"x", 1, KX_ASN_OCTETSTRING};   // what the next variable answers
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        g_walk = c.walk;
        KX_VARBIND_T vb;
        KXVarBindInit(&vb);
        KXObjidSetStr(&vb.oid, c.from);
        ASSERT_TRUE(corvel::RouteGetNext(&vb, corvel::InternalRequest()));
        char text[256];
        KXObjidSprint(text, sizeof text, &vb.oid);
        EXPECT_EQ(std::string(text), c.want);
        KXVarBindFree(&vb);
    }
}

int SetRequest(std::vector<std::pair<const char*, int32_t>> bindings, int* errIndex)
{
    std::vector<KX_VARBIND_T> vbs(bindings.size());
    for (size_t i = 0; i < bindings.size(); ++i) {
        KXVarBindInit(&vbs[i]);
        KXObjidSetStr(&vbs[i].oid, bindings[i].first);
        KXVarBindSetInt(&vbs[i], KX_ASN_INTEGER, bindings[i].second);
    }
    int status = corvel::RouteSet(vbs.data(), int(vbs.size()), corvel::InternalRequest(), errIndex);
    for (auto& vb : vbs)
        KXVarBindFree(&vb);
    return status;
}

std::string Actions()
{
    std::string s;
    for (auto& a : g_actions)
        s += a + " ";
    return s;
}

TEST_F(NetSnmpAdapter, SetPhasesMapOntoWriteActions)
{
    // magic is the last sub-identifier before .0: bindings 2 and 3
    const long seven = 7;
    g_answer = Answer{&seven, sizeof seven, -1};
    struct Case {
        int failMagic, failAction, failRc;
        int wantStatus, wantIndex;
        std::string want;
    } cases[] = {
        {-1, -1, 0, KX_ERR_NOERROR, 0, "2:0 2:1 3:0 3:1 2:2 3:2 2:3 3:3 "},
        // RESERVE1 or RESERVE2 refused: every reserved binding is freed
        {3, 0, KX_ERR_WRONGVALUE, KX_ERR_WRONGVALUE, 2, "2:0 2:1 3:0 3:4 2:4 "},
        {2, 1, KX_ERR_RESOURCEUNAVAILABLE, KX_ERR_RESOURCEUNAVAILABLE, 1, "2:0 2:1 2:4 "},
        // ACTION refused: undone, the later binding only freed
        {2, 2, KX_ERR_INCONSISTENTVALUE, KX_ERR_INCONSISTENTVALUE, 1,
         "2:0 2:1 3:0 3:1 2:2 3:4 2:5 "},
        // v1 codes and nonsense become SNMPv2 statuses
        {2, 0, KX_ERR_READONLY, KX_ERR_NOTWRITABLE, 1, "2:0 2:4 "},
        {2, 0, 99, KX_ERR_GENERR, 1, "2:0 2:4 "},
        // COMMIT failed: the committed binding cannot be undone
        {3, 3, KX_ERR_GENERR, KX_ERR_UNDOFAILED, 2, "2:0 2:1 3:0 3:1 2:2 3:2 2:3 3:3 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        g_actions.clear();
        g_failMagic = c.failMagic;
        g_failAction = c.failAction;
        g_failRc = c.failRc;
        int index = -1;
        // the same object twice: its bindings keep their own state
        EXPECT_EQ(SetRequest({{".1.3.6.1.3.90.2.0", 5}, {".1.3.6.1.3.90.3.0", 6}}, &index), c.wantStatus);
        EXPECT_EQ(index, c.wantIndex);
        EXPECT_EQ(Actions(), c.want);
    }
    // values reach the write method as Net-SNMP hands them: a long
    ASSERT_FALSE(g_seen.empty());
    ASSERT_EQ(g_seen[0].size(), sizeof(long));
    long got;
    std::memcpy(&got, g_seen[0].data(), sizeof got);
    EXPECT_EQ(got, 5);
    EXPECT_EQ(g_seenTypes[0], KX_ASN_INTEGER);

    // no write method: not writable, or no creation when the instance is missing
    g_answer = Answer{};
    vars_[2].magic = 1;
    int index = 0;
    EXPECT_EQ(SetRequest({{".1.3.6.1.3.90.3.0", 1}}, &index), KX_ERR_NOCREATION);
    g_answer = Answer{&seven, sizeof seven, -1};
    EXPECT_EQ(SetRequest({{".1.3.6.1.3.90.3.0", 1}}, &index), KX_ERR_NOTWRITABLE);
}

TEST_F(NetSnmpAdapter, DuplicateBindingsKeepTheirOwnState)
{
    const long seven = 7;
    g_answer = Answer{&seven, sizeof seven, -1};
    g_failMagic = 2;
    g_failAction = 2;
    g_failRc = KX_ERR_WRONGVALUE;
    int index = 0;
    EXPECT_EQ(SetRequest({{".1.3.6.1.3.90.2.0", 1}, {".1.3.6.1.3.90.2.0", 2}}, &index), KX_ERR_WRONGVALUE);
    // the first binding's ACTION fails: it is undone, the second freed
    EXPECT_EQ(Actions(), "2:0 2:1 2:0 2:1 2:2 2:4 2:5 ");
    // nothing of it is left for the next request
    g_failMagic = -1;
    g_actions.clear();
    EXPECT_EQ(SetRequest({{".1.3.6.1.3.90.2.0", 3}}, &index), KX_ERR_NOERROR);
    EXPECT_EQ(Actions(), "2:0 2:1 2:2 2:3 ");
}

}  // namespace
