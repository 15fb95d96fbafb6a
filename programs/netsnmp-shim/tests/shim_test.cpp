/*
 * Drives the shim through a C plug-in fixture and through hand-made tables, with the core's
 * functions replaced by stubs that record log lines and deregistered handles. The first test
 * follows two plug-ins from registration through handles to withdrawal and leaves the shim's list
 * empty. The remaining tests check refused tables, request matching, name ordering and the silent
 * debug calls. Registrations and the recorded calls are global, so a test that leaves something
 * behind affects the ones after it.
 */
#include <netsnmp-shim/shim.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cwchar>
#include <string>
#include <vector>

extern "C" {
int fixture_register_demo(void);
int fixture_register_deep(void);
int fixture_unregister_demo(void);
void* fixture_find_function(void);
}

// The core's side, replaced in the test program: the adapters the records
// point at, and the log and deregistration calls the shim makes.
namespace netsnmp {
// The tests compare only the addresses of these three callbacks with those in the records; none of
// them is called.
int GetCallback(KX_VARBIND_T*, KX_QUERY_CONTEXT_T*)
{
    return 1;
}
int GetNextCallback(KX_VARBIND_T*, KX_QUERY_CONTEXT_T*)
{
    return 1;
}
int SetCallback(KX_VARBIND_T*, KX_QUERY_CONTEXT_T*, KX_SNMPERROR_T*)
{
    return 1;
}
}  // namespace netsnmp

namespace {
std::vector<std::string> g_logs;
std::vector<int> g_deregistered;
}  // namespace

extern "C" {
void KXError(int, const wchar_t* fmt, ...)
{
    wchar_t buf[512];
    va_list ap;
    va_start(ap, fmt);
    vswprintf(buf, 512, fmt, ap);
    va_end(ap);
    std::string narrow;
    // Narrowing one character at a time is enough for the ASCII messages compared here.
    for (const wchar_t* p = buf; *p; ++p)
        narrow += (char)*p;
    g_logs.push_back(narrow);
}
void KXMibModuleDeregister(int handle)
{
    g_deregistered.push_back(handle);
}
}

namespace {

using netsnmp::oid;

// A non-null start value for write_method, so that header_generic's reset to null can be seen.
int SomeWrite(int, unsigned char*, unsigned char, size_t, unsigned char*, oid*, size_t)
{
    return 0;
}

// The part of a record that differs between variables, with magic read through the user data.
struct Built {
    std::string text;
    int type;
    int access;
    int magic;
};

// Flattens the last registration for comparison and checks on the way what all records share: the
// three callbacks, and the zeros left by the shim's zeroed array.
std::vector<Built> LastRecords()
{
    std::vector<Built> out;
    KX_MIBVAR_T* r = getLastPluginRegInfo();
    for (int i = 0; i < getLastPluginVarCount(); ++i) {
        auto* v = static_cast<netsnmp::variable*>(r[i].userData);
        out.push_back({r[i].oid, r[i].type, r[i].access, v->magic});
        EXPECT_EQ(r[i].get, &netsnmp::GetCallback);
        EXPECT_EQ(r[i].getNext, &netsnmp::GetNextCallback);
        EXPECT_EQ(r[i].set, &netsnmp::SetCallback);
        EXPECT_EQ(r[i].minValue, 0);
        EXPECT_EQ(r[i].maxLength, 0u);
    }
    return out;
}

bool operator==(const Built& a, const Built& b)
{
    return a.text == b.text && a.type == b.type && a.access == b.access && a.magic == b.magic;
}

// GoogleTest finds this by argument lookup and prints readable records when a comparison fails.
void PrintTo(const Built& b, std::ostream* os)
{
    *os << b.text << " type " << b.type << " access " << b.access << " magic " << b.magic;
}

// Tests share the process-wide registrations, so they run as one story.
TEST(NetsnmpShim, RegisterKeepsAndWithdraws)
{
    // Holds only while nothing is registered, so no earlier test may leave a registration behind.
    ASSERT_EQ(getLastPluginRegInfo(), nullptr);
    EXPECT_STREQ(getLastPluginName(), "");

    ASSERT_EQ(fixture_register_demo(), 0);
    EXPECT_STREQ(getLastPluginName(), "demo");
    // Three of the fixture's seven variables remain, in table order. Access 3 and 4 are what the
    // shim maps read-only and read-write to.
    const std::vector<Built> demo = {
        {".1.3.6.1.3.5.4.1", 0x02, 3, 1},
        {".1.3.6.1.3.5.4.2", 0x04, 4, 2},
        {".1.3.6.1.3.5.4294967295.7", 0x42, 3, 5},
    };
    EXPECT_EQ(LastRecords(), demo);
    bool logged = false;
    for (const auto& l : g_logs)
        logged |= l.rfind("[NETSNMP] Registering MIB object .1.3.6.1.3.5.4.1 (magic 1) user@", 0) == 0;
    EXPECT_TRUE(logged);

    // the user data is the plug-in's variable with its full name, ready
    // for its own find-variable function
    KX_MIBVAR_T* demoRecords = getLastPluginRegInfo();
    auto* v = static_cast<netsnmp::variable*>(demoRecords[0].userData);
    EXPECT_EQ((void*)v->findVar, fixture_find_function());
    EXPECT_EQ(v->acl, 1);
    ASSERT_EQ(v->namelen, 8);
    oid name[netsnmp::MAX_OID_LEN] = {1, 3, 6, 1, 3, 5, 4, 1};
    size_t len = 8, varLen = 0;
    netsnmp::WriteMethod* wm = nullptr;
    // A GETNEXT from the variable's own name moves to its instance: .0 is appended, the length
    // goes from 8 to 9, and magic 1 gives the value 10.
    unsigned char* value = v->findVar(v, name, &len, 0, &varLen, &wm);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*reinterpret_cast<long*>(value), 10);
    EXPECT_EQ(len, 9u);
    EXPECT_EQ(name[8], 0u);

    // a second plug-in becomes the last registration; the first stays
    ASSERT_EQ(fixture_register_deep(), 0);
    EXPECT_STREQ(getLastPluginName(), "deep");
    const std::vector<Built> deep = {
        {".1.3.6.1.3.6.9.1.2", 0x43, 3, 8},
        {".1.3.6.1.3.6.9.1.2.3", 0x40, 4, 9},
    };
    EXPECT_EQ(LastRecords(), deep);
    KX_MIBVAR_T* deepRecords = getLastPluginRegInfo();
    EXPECT_EQ(netsnmpSetPluginHandle(deepRecords, 42), 1);
    // The demo records are no longer the last ones, so this passes only if the lookup covers all
    // kept registrations.
    EXPECT_EQ(netsnmpSetPluginHandle(demoRecords, 41), 1);
    KX_MIBVAR_T stranger{};
    EXPECT_EQ(netsnmpSetPluginHandle(&stranger, 43), 0);

    // Withdraws the older registration first: only handle 41 reaches the core, and "deep" stays
    // the last one.
    EXPECT_EQ(fixture_unregister_demo(), 0);
    EXPECT_EQ(g_deregistered, std::vector<int>{41});
    EXPECT_STREQ(getLastPluginName(), "deep");
    // The base is gone after the first withdrawal, so a repeat finds nothing and must not
    // deregister again.
    EXPECT_EQ(fixture_unregister_demo(), -1);
    oid deepBase[] = {1, 3, 6, 1, 3, 6};
    EXPECT_EQ(unregister_mib(deepBase, 6), 0);
    EXPECT_EQ(g_deregistered, (std::vector<int>{41, 42}));
    EXPECT_EQ(getLastPluginRegInfo(), nullptr);
    EXPECT_EQ(getLastPluginVarCount(), 0);
}

TEST(NetsnmpShim, HostileTablesAreRefused)
{
    // A variable that would register on its own, so a refusal comes from the argument each case
    // spoils.
    netsnmp::variable one{};
    one.acl = 1;
    one.namelen = 1;
    one.name[0] = 1;
    one.findVar = reinterpret_cast<netsnmp::FindVarMethod*>(fixture_find_function());
    oid base[] = {1, 3, 6};
    // 0x100000000 is 4294967296, the first value that no longer fits 32 bits.
    oid huge[] = {1, 0x100000000UL};
    std::vector<oid> tooLong(netsnmp::MAX_OID_LEN + 1, 1);
    struct Case {
        const char* what;
        const netsnmp::variable* vars;
        size_t size;
        size_t count;
        const oid* base;
        size_t baseLen;
    };
    // All but one case fail on the table or base checks. "name beyond the record" passes those and
    // fails since its only variable is skipped, which leaves no records.
    const Case cases[] = {
        {"no table", nullptr, sizeof one, 1, base, 3},
        {"no variables", &one, sizeof one, 0, base, 3},
        {"record smaller than the header", &one, 16, 1, base, 3},
        {"name beyond the record", &one, 24, 1, base, 3},
        {"base above 32 bits", &one, sizeof one, 1, huge, 2},
        {"base too long", &one, sizeof one, 1, tooLong.data(), tooLong.size()},
        {"base missing", &one, sizeof one, 1, nullptr, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(register_mib("bad", c.vars, c.size, c.count, c.base, c.baseLen), -2);
    }
    // A refused call must not become the last registration.
    EXPECT_STRNE(getLastPluginName(), "bad");
}

TEST(NetsnmpShim, HeaderGeneric)
{
    netsnmp::variable v{};
    v.namelen = 3;
    v.name[0] = 1;
    v.name[1] = 3;
    v.name[2] = 7;
    struct Case {
        std::vector<oid> request;
        int exact;
        int answer;
    };
    // The variable is .1.3.7, so its instance is .1.3.7.0. GETNEXT succeeds from anything that
    // sorts before it, such as .1.3.6.9.9; GET accepts nothing but the instance.
    const Case cases[] = {
        {{1, 3, 7}, 0, 0},        // GETNEXT from the name: the instance
        {{1, 3, 7, 0}, 0, -1},    // from the instance: past it
        {{1, 3}, 0, 0},
        {{1, 3, 6, 9, 9}, 0, 0},
        {{1, 3, 8}, 0, -1},
        {{1, 3, 7, 0}, 1, 0},     // GET of the instance
        {{1, 3, 7}, 1, -1},
        {{1, 3, 7, 0, 0}, 1, -1},
        {{1, 3, 7, 1}, 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.request) + (c.exact ? " exact" : " next"));
        oid name[netsnmp::MAX_OID_LEN] = {};
        std::copy(c.request.begin(), c.request.end(), name);
        size_t len = c.request.size();
        size_t varLen = 0;
        netsnmp::WriteMethod* wm = SomeWrite;
        ASSERT_EQ(header_generic(&v, name, &len, c.exact, &varLen, &wm), c.answer);
        if (c.answer == 0) {
            EXPECT_EQ(std::vector<oid>(name, name + len), (std::vector<oid>{1, 3, 7, 0}));
            EXPECT_EQ(varLen, 8u);
            EXPECT_EQ(wm, nullptr);
        } else {
            // A failed match must leave the caller's length as it was.
            EXPECT_EQ(len, c.request.size());
        }
    }
    v.namelen = netsnmp::MAX_OID_LEN;  // no room for the instance
    oid name[netsnmp::MAX_OID_LEN] = {};
    size_t len = 1;
    EXPECT_EQ(header_generic(&v, name, &len, 0, nullptr, nullptr), -1);
}

TEST(NetsnmpShim, OidCompare)
{
    struct Case {
        std::vector<oid> a, b;
        int answer;
    };
    // Covers a prefix, a difference that outweighs length, equality, empty names, and values that
    // a signed or 32-bit comparison would put in the wrong order.
    const Case cases[] = {
        {{1, 3, 6}, {1, 3, 6, 1}, -1},
        {{1, 3, 7}, {1, 3, 6, 1}, 1},
        {{1, 3, 6}, {1, 3, 6}, 0},
        {{}, {}, 0},
        {{}, {0}, -1},
        {{0xFFFFFFFFFFFFFFFFUL}, {1}, 1},  // unsigned 64-bit comparison
        {{1, 0x80000000UL}, {1, 5}, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(snmp_oid_compare(c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.answer)
            << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
}

// The void calls have no result to check; it is enough that they return.
TEST(NetsnmpShim, DebugAndLogDoNothing)
{
    EXPECT_EQ(snmp_get_do_debugging(), 0);
    EXPECT_EQ(snmp_log(3, "x %d", 1), 0);
    debugmsg("t", "x");
    debugmsgtoken("t", "x");
    snmp_set_detail("x");
}

}  // namespace
