// The user table and the VACM tables in the real core, in process: users
// cloned, re-keyed, enabled and removed through SETs as a manager sends
// them, the refusals, undo of a failed request, the users file, and the
// VACM rows over the library the core decides access with.
#include "snmpv3.h"
#include "usm_table.h"
#include "vacm_tables.h"

#include "agent/config_store.h"
#include "agent/engine.h"
#include "snmp/user_store.h"

#include <kx/kx.h>
#include <kx/userstore.h>
#include <melis/group.h>
#include <wexel/vacm.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Sends SETs under a chosen principal through the core's request path and checks three places for
// the result: the rows, the core's user store or the VACM library, and the users file on disk.
// Setup fixes the engine identifier and makes two users from init.cfg, admin and md5des, the first
// with write access. Index helpers build the instance names, and Clone takes a new user through
// creation, new keys and activation. The suite shares one module, store and directory, so names
// differ from test to test, and Tick moves the clock when rows must follow a change made
// underneath them.
const std::string kEngine("\x80\x00\x07\xb9\x03\x01\x02\x03\x04\x05", 10);   // a zero octet inside
const char kUserEntry[] = ".1.3.6.1.6.3.15.1.2.2.1";
const char kGroupEntry[] = ".1.3.6.1.6.3.16.1.2.1";
const char kAccessEntry[] = ".1.3.6.1.6.3.16.1.4.1";
const char kViewEntry[] = ".1.3.6.1.6.3.16.1.5.2.1";

// Moves by 200 in Tick and not otherwise, so a test can change the library without the tables
// seeing it.
uint32_t g_now = 1000;
uint32_t Now()
{
    return g_now;
}

// The length goes first, then one sub-identifier per octet: "bob" becomes .3.98.111.98.
std::string TextIndex(const std::string& s)
{
    std::string out = "." + std::to_string(s.size());
    for (unsigned char c : s)
        out += "." + std::to_string(c);
    return out;
}

// The engine identifier comes before the name, each with its length. For column 13 of "bob" the
// entry is followed by .13.10.128.0.7.185.3.1.2.3.4.5.3.98.111.98.
std::string UserOid(int column, const std::string& name, const std::string& engine = kEngine)
{
    return std::string(kUserEntry) + "." + std::to_string(column) + TextIndex(engine) + TextIndex(name);
}

std::string GroupOid(int column, int model, const std::string& name)
{
    return std::string(kGroupEntry) + "." + std::to_string(column) + "." + std::to_string(model) + TextIndex(name);
}

// The .0. in the middle is an empty context prefix, a length with nothing after it. Group "g1"
// with model 3 and level 3 ends in .2.103.49.0.3.3.
std::string AccessOid(int column, const std::string& group, int model, int level)
{
    return std::string(kAccessEntry) + "." + std::to_string(column) + TextIndex(group) + ".0." +
           std::to_string(model) + "." + std::to_string(level);
}

// The subtree carries its own length: view "vm" with .1.3.6 ends in .2.118.109.3.1.3.6. The
// subtree text begins with a dot, so it is appended as it is.
std::string ViewOid(int column, const std::string& view, const std::string& subtree)
{
    snmp::ObjectId s;
    s.Parse(subtree);
    return std::string(kViewEntry) + "." + std::to_string(column) + TextIndex(view) + "." +
           std::to_string(s.Length()) + subtree;
}

// One binding of a SET: 'i' INTEGER, 's' octets, 'o' object identifier.
struct B {
    std::string oid;
    char type;
    std::string value;
    int number = 0;
};
B Int(const std::string& oid, int v)
{
    return {oid, 'i', "", v};
}
B Str(const std::string& oid, const std::string& v)
{
    return {oid, 's', v};
}
B Oid(const std::string& oid, const std::string& v)
{
    return {oid, 'o', v};
}

// A SET as a principal would send it: the error status, and the failed
// binding in *index.
int SetAs(const std::vector<B>& bs, const char* name = "", int model = 0, int* index = nullptr)
{
    std::vector<KX_VARBIND_T> vbs(bs.size());
    for (size_t i = 0; i < bs.size(); ++i) {
        KX_VARBIND_T* vb = &vbs[i];
        KXVarBindInit(vb);
        EXPECT_TRUE(KXObjidSetStr(&vb->oid, bs[i].oid.c_str())) << bs[i].oid;
        if (bs[i].type == 'i') {
            KXVarBindSetInt(vb, KX_ASN_INTEGER, bs[i].number);
        } else if (bs[i].type == 's') {
            KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, bs[i].value.data(), int(bs[i].value.size()));
        } else {
            KX_OBJID_T o;
            EXPECT_TRUE(KXObjidSetStr(&o, bs[i].value.c_str())) << bs[i].value;
            KXVarBindSetObjid(vb, &o);
        }
    }
    corvel::RequestInfo ri;
    ri.requestId = corvel::NextRequestId();
    ri.requestTime = KXGetSysUpTime();
    ri.removePermission = KX_REMOVE_PERMITTED;
    // Name and model say who sends the request. The user table needs both: the own key column is
    // open just to the user itself under model 3, and own changes are put off until the response
    // is out.
    ri.securityName = name;
    ri.securityModel = model;
    int at = 0;
    int rc = corvel::RouteSet(vbs.data(), int(vbs.size()), ri, &at);
    for (KX_VARBIND_T& vb : vbs)
        KXVarBindFree(&vb);
    // Counts from 1, so 3 means the third binding.
    if (index)
        *index = at;
    return rc;
}

int Set1(const B& b)
{
    return SetAs({b});
}

struct Value {
    int type = 0;
    int i = 0;
    std::string text;
};

// Object identifiers come back as dotted text and octets as they are. For other types, a missing
// instance included, the integer member is read, so tests of absence look at type.
Value Get(const std::string& oid)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, oid.c_str());
    KXMibGet(&vb);
    Value v;
    v.type = vb.value.type;
    if (v.type == KX_ASN_OCTETSTRING)
        v.text.assign(reinterpret_cast<const char*>(vb.value.v.os.data), vb.value.v.os.len);
    else if (v.type == KX_ASN_OBJID)
        for (uint32_t k = 0; k < vb.value.v.oid.len; ++k)
            v.text += "." + std::to_string(vb.value.v.oid.ids[k]);
    else
        v.i = vb.value.v.i;
    KXVarBindFree(&vb);
    return v;
}

tessaro::UserStore* Store()
{
    return KXGetUserStore();
}

// Null when the user does not exist. The pointer is the store's own, so callers look the user up
// again after a SET that may remove it.
snmp::Target* User(const std::string& name, const std::string& engine = kEngine)
{
    return Store()->FindUser(engine, name);
}

// The RFC 3414 KeyChange value that turns old into fresh (SHA-1 users).
std::string KeyChange(const std::string& old, const std::string& fresh)
{
    // A key change is a random part and a delta, each as long as the key: a 20-octet SHA-1 key
    // gives 40 octets, a 16-octet AES key gives 32.
    std::vector<u_char> kc(2 * old.size());
    size_t len = kc.size();
    // The encoder takes pointers to changeable data, so it works on copies.
    std::string o = old, n = fresh;
    EXPECT_EQ(encode_keychange(usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol),
                               reinterpret_cast<u_char*>(o.data()), o.size(), reinterpret_cast<u_char*>(n.data()),
                               n.size(), kc.data(), &len),
              SNMPERR_SUCCESS);
    return std::string(reinterpret_cast<char*>(kc.data()), len);
}

std::string Key(size_t n, char fill)
{
    return std::string(n, fill);
}

// A file that cannot be opened reads as an empty text.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class UsmVacm : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/snmpv3-usm-XXXXXX";
        dir_ = mkdtemp(tmpl);
        // These lines must be on disk before ConfigLoad. The two users cover both protocol pairs
        // that the tests compare, and the write grant of admin is the source of the readOnly group
        // row seen later.
        std::ofstream(dir_ + "/init.cfg") << "EngineID=80:00:07:b9:03:01:02:03:04:05\n"
                                             "V3UserSecret=admin SHA admin-auth-pass9 AES admin-priv-pass9\n"
                                             "V3UserSecret=md5des MD5 md5-des-auth-9 DES md5-des-priv-9\n"
                                             "V3WriteUser=admin priv .1.3.6.1.6.3\n";
        melis::SetUptimeSource(Now);
        ASSERT_TRUE(corvel::ConfigSetDir(dir_.c_str()));
        ASSERT_TRUE(corvel::ConfigLoad());
        ASSERT_TRUE(corvel::V3Start());
        module_ = snmpv3::CreateModule();
        ASSERT_NE(module_, nullptr);
    }
    static void TearDownTestSuite()
    {
        delete module_;
        melis::SetUptimeSource(nullptr);
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // The next access refreshes the tables.
    static void Tick() { g_now += 200; }

    // A user cloned from admin and, with rekey, given keys of its own.
    static void Clone(const std::string& name, bool rekey, bool activate)
    {
        // Creation and clone go in one request: the row waits with status 5, and the user in the
        // core appears with admin's protocols and keys.
        ASSERT_EQ(SetAs({Int(UserOid(13, name), 5), Oid(UserOid(4, name), UserOid(3, "admin"))}), 0) << name;
        if (rekey) {
            snmp::Target* u = User(name);
            ASSERT_NE(u, nullptr);
            // Each key change is computed from the key the user has at that moment, here the one
            // copied from admin; a value built from another key would decode to the wrong result.
            ASSERT_EQ(Set1(Str(UserOid(6, name), KeyChange(u->GetAuthKey(), Key(u->GetAuthKey().size(), 'a')))), 0);
            ASSERT_EQ(Set1(Str(UserOid(9, name), KeyChange(u->GetPrivKey(), Key(u->GetPrivKey().size(), 'p')))), 0);
        }
        if (activate) {
            // Reached with rekey set, since a clone that still has its source's keys stays
            // notReady and cannot be activated.
            ASSERT_EQ(Set1(Int(UserOid(13, name), 1)), 0);
        }
    }

    static std::string dir_;
    static melis::CMelisModule* module_;
};
std::string UsmVacm::dir_;
melis::CMelisModule* UsmVacm::module_ = nullptr;

TEST_F(UsmVacm, UsersOfInitCfgArePermanentAndTheDefaultUserNeverShows)
{
    EXPECT_EQ(Get(UserOid(13, "admin")).i, 1);
    // Storage 4 is permanent: such a user can be changed but not destroyed.
    EXPECT_EQ(Get(UserOid(12, "admin")).i, 4);
    // The last number is the protocol: 2 under .10.1.1 is MD5, 2 under .10.1.2 is DES and 4 there
    // is AES.
    EXPECT_EQ(Get(UserOid(5, "md5des")).text, ".1.3.6.1.6.3.10.1.1.2");
    EXPECT_EQ(Get(UserOid(8, "md5des")).text, ".1.3.6.1.6.3.10.1.2.2");
    EXPECT_EQ(Get(UserOid(8, "admin")).text, ".1.3.6.1.6.3.10.1.2.4");
    // Reading the clone column gives the null identifier, and reading a key change column gives an
    // empty text and not a key.
    EXPECT_EQ(Get(UserOid(4, "admin")).text, ".0.0");
    EXPECT_EQ(Get(UserOid(7, "admin")).text, "");
    // every name in the table has one; the store's first user has none
    ASSERT_NE(Store()->FindNextUser(nullptr), nullptr);
    EXPECT_TRUE(Store()->FindNextUser(nullptr)->GetAttributes()->GetUserName().empty());
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, (std::string(kUserEntry) + ".3").c_str());
    int rows = 0;
    // The entry has 11 sub-identifiers, so ids[11] is the column. The walk ends when GETNEXT
    // leaves column 3, the user names.
    while (KXMibGetNext(&vb) && vb.oid.len > 12 && vb.oid.ids[11] == 3) {
        EXPECT_GT(vb.value.v.os.len, 0u);
        ++rows;
    }
    KXVarBindFree(&vb);
    // At least admin and md5des; other tests of the suite may have left more.
    EXPECT_GE(rows, 2);
    // permanent: changed, never deleted
    EXPECT_EQ(Set1(Int(UserOid(13, "admin"), 6)), KX_ERR_INCONSISTENTVALUE);
    EXPECT_NE(User("admin"), nullptr);
}

TEST_F(UsmVacm, AUserIsClonedRekeyedActivatedAndDestroyed)
{
    ASSERT_EQ(SetAs({Int(UserOid(13, "bob"), 5), Oid(UserOid(4, "bob"), UserOid(3, "admin"))}), 0);
    snmp::Target* bob = User("bob");
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->GetAttributes()->GetEnabled(), 0);   // a clone starts disabled
    EXPECT_EQ(bob->GetAuthKey(), User("admin")->GetAuthKey());
    EXPECT_EQ(bob->GetPrivKey(), User("admin")->GetPrivKey());
    EXPECT_EQ(Get(UserOid(13, "bob")).i, 3);            // notReady until re-keyed
    EXPECT_EQ(Set1(Oid(UserOid(4, "bob"), UserOid(3, "md5des"))), 0);   // cloned already: nothing
    // Still SHA as copied from admin, so the second clone, which named an MD5 user, was answered
    // without an error but changed nothing.
    EXPECT_EQ(Get(UserOid(5, "bob")).text, ".1.3.6.1.6.3.10.1.1.3");

    const std::string oldAuth = bob->GetAuthKey(), oldPriv = bob->GetPrivKey();
    const std::string newAuth = Key(oldAuth.size(), 'A'), newPriv = Key(oldPriv.size(), 'P');
    ASSERT_EQ(Set1(Str(UserOid(6, "bob"), KeyChange(oldAuth, newAuth))), 0);
    EXPECT_EQ(User("bob")->GetAuthKey(), newAuth);   // another user's key: at once
    // One new key is not enough: a user with privacy stays notReady (3) until both have been
    // changed. After the second it reads notInService (2) and may be activated.
    EXPECT_EQ(Get(UserOid(13, "bob")).i, 3);
    ASSERT_EQ(Set1(Str(UserOid(9, "bob"), KeyChange(oldPriv, newPriv))), 0);
    EXPECT_EQ(User("bob")->GetPrivKey(), newPriv);
    EXPECT_EQ(Get(UserOid(13, "bob")).i, 2);
    ASSERT_EQ(Set1(Int(UserOid(13, "bob"), 1)), 0);
    EXPECT_EQ(User("bob")->GetAttributes()->GetEnabled(), 1);

    // kept in the users file: localized keys, no passphrase, root only
    std::string file = ReadFile(dir_ + "/usm.users");
    // 626f62 is "bob" in hexadecimal. The numbers of auth and priv are the last sub-identifiers of
    // the protocols, 3 for SHA and 4 for AES.
    EXPECT_NE(file.find("name=626f62 auth=3 priv=4 authkey=" + corvel::V3Hex(newAuth)), std::string::npos) << file;
    EXPECT_EQ(file.find("admin-auth-pass9"), std::string::npos);
    EXPECT_EQ(file.find("name=61646d696e"), std::string::npos);   // admin is as init.cfg made it
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/usm.users").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(Set1(Str(UserOid(11, "bob"), "pub-bob")), 0);
    EXPECT_NE(ReadFile(dir_ + "/usm.users").find("public=" + corvel::V3Hex("pub-bob")), std::string::npos);
    // Taking the row out of service disables the user in the core and in the file, so a restart
    // does not bring it back enabled.
    ASSERT_EQ(Set1(Int(UserOid(13, "bob"), 2)), 0);
    EXPECT_EQ(User("bob")->GetAttributes()->GetEnabled(), 0);
    EXPECT_NE(ReadFile(dir_ + "/usm.users").find("enabled=0"), std::string::npos);
    ASSERT_EQ(Set1(Int(UserOid(13, "bob"), 1)), 0);
    ASSERT_EQ(Set1(Int(UserOid(13, "bob"), 6)), 0);
    EXPECT_EQ(User("bob"), nullptr);
    // Past a refresh the row must still be gone; a user left in the store would show again here.
    Tick();
    EXPECT_EQ(Get(UserOid(13, "bob")).type, KX_ASN_NOSUCHINSTANCE);
    EXPECT_EQ(ReadFile(dir_ + "/usm.users").find("name=626f62"), std::string::npos);
}

TEST_F(UsmVacm, RefusalsOfTheUserTable)
{
    // Carl and dan stand for two unfinished states: carl is cloned but still has admin's keys, dan
    // has a row and no user behind it yet.
    Clone("carl", false, false);   // cloned, keys of admin: notReady
    ASSERT_EQ(Set1(Int(UserOid(13, "dan"), 5)), 0);   // not cloned
    // Long enough for an engine identifier but not this engine's, so the row index is accepted and
    // it is the clone that fails.
    const std::string other("\x80\x00\x00\x00\x01\x02", 6);
    // Each case is one request, its sender and the status expected. Carl has a 20-octet SHA key,
    // so a key change must be 40 octets and 39 gives wrongLength. Without a clone there is no old
    // key to apply a change to, hence inconsistentName for dan. An engine identifier needs at
    // least 5 octets, so one of 4 is refused as an index.
    struct Case {
        const char* what;
        std::vector<B> set;
        const char* name;
        int model;
        int status;
    } cases[] = {
        {"clone naming another column", {Int(UserOid(13, "eve"), 5), Oid(UserOid(4, "eve"), UserOid(4, "admin"))}, "", 0,
         KX_ERR_INCONSISTENTNAME},
        {"clone naming no row", {Int(UserOid(13, "eve"), 5), Oid(UserOid(4, "eve"), UserOid(3, "ghost"))}, "", 0,
         KX_ERR_INCONSISTENTNAME},
        {"clone naming a row not active", {Int(UserOid(13, "eve"), 5), Oid(UserOid(4, "eve"), UserOid(3, "carl"))}, "",
         0, KX_ERR_INCONSISTENTNAME},
        {"clone value too short", {Int(UserOid(13, "eve"), 5), Oid(UserOid(4, "eve"), ".1.3.6")}, "", 0,
         KX_ERR_INCONSISTENTNAME},
        {"clone into another engine", {Int(UserOid(13, "eve", other), 5), Oid(UserOid(4, "eve", other), UserOid(3, "admin"))},
         "", 0, KX_ERR_INCONSISTENTVALUE},
        {"createAndGo with a clone that needs new keys",
         {Int(UserOid(13, "eve"), 4), Oid(UserOid(4, "eve"), UserOid(3, "admin"))}, "", 0, KX_ERR_INCONSISTENTVALUE},
        {"key change before the clone", {Str(UserOid(6, "dan"), std::string(40, 'x'))}, "", 0, KX_ERR_INCONSISTENTNAME},
        {"key change of the wrong length", {Str(UserOid(6, "carl"), std::string(39, 'x'))}, "", 0, KX_ERR_WRONGLENGTH},
        {"unknown authentication protocol", {Oid(UserOid(5, "dan"), ".1.3.6.1.6.3.10.1.1.99")}, "", 0,
         KX_ERR_WRONGVALUE},
        {"unknown privacy protocol", {Oid(UserOid(8, "dan"), ".1.3.6.1.6.3.10.1.2.3")}, "", 0, KX_ERR_WRONGVALUE},
        {"MD5 user to SHA", {Oid(UserOid(5, "md5des"), ".1.3.6.1.6.3.10.1.1.3")}, "", 0, KX_ERR_INCONSISTENTVALUE},
        {"no authentication while privacy is on", {Oid(UserOid(5, "md5des"), ".1.3.6.1.6.3.10.1.1.1")}, "", 0,
         KX_ERR_INCONSISTENTVALUE},
        {"DES user to AES", {Oid(UserOid(8, "md5des"), ".1.3.6.1.6.3.10.1.2.4")}, "", 0, KX_ERR_INCONSISTENTVALUE},
        {"cloned user to another protocol", {Oid(UserOid(5, "carl"), ".1.3.6.1.6.3.10.1.1.5")}, "", 0,
         KX_ERR_INCONSISTENTVALUE},
        {"own key change by another user", {Str(UserOid(7, "carl"), std::string(40, 'x'))}, "admin", 3,
         KX_ERR_NOACCESS},
        {"own key change over another model", {Str(UserOid(7, "carl"), std::string(40, 'x'))}, "carl", 2,
         KX_ERR_NOACCESS},
        {"engine identifier of 4 octets", {Int(UserOid(13, "eve", std::string("\x80\x00\x00\x01", 4)), 5)}, "", 0,
         KX_ERR_NOCREATION},
        {"an octet above 255", {Int(std::string(kUserEntry) + ".13.5.1.2.3.4.300.1.65", 5)}, "", 0, KX_ERR_NOCREATION},
        {"a line feed in the name", {Int(UserOid(13, "ev\ne"), 5)}, "", 0, KX_ERR_NOCREATION},
        {"destroy of a user of init.cfg", {Int(UserOid(13, "md5des"), 6)}, "", 0, KX_ERR_INCONSISTENTVALUE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SetAs(c.set, c.name, c.model), c.status) << c.what;
        // A refused request must leave no trace: neither a user in the store, under this engine or
        // the other, nor a row for eve.
        EXPECT_EQ(User("eve"), nullptr) << c.what;
        EXPECT_EQ(User("eve", other), nullptr) << c.what;
        EXPECT_EQ(Get(UserOid(13, "eve")).type, KX_ASN_NOSUCHINSTANCE) << c.what;
    }
    EXPECT_EQ(User("carl")->GetAuthKey(), User("admin")->GetAuthKey());
    EXPECT_EQ(Get(UserOid(5, "md5des")).text, ".1.3.6.1.6.3.10.1.1.2");
    // allowed: none for a user without privacy, the current protocol again
    Clone("noauth", false, false);
    // Both protocols go to none in one request. Authentication alone would be refused, as in the
    // case above, because privacy was still on.
    EXPECT_EQ(SetAs({Oid(UserOid(8, "noauth"), ".1.3.6.1.6.3.10.1.2.1"), Oid(UserOid(5, "noauth"), ".1.3.6.1.6.3.10.1.1.1")}),
              0);
    EXPECT_EQ(User("noauth")->GetAttributes()->GetAuthProto(), 1);
    EXPECT_EQ(User("noauth")->GetAuthKey(), "");
    // With no keys left there is nothing to change first, so the clone is notInService at once and
    // not notReady.
    EXPECT_EQ(Get(UserOid(13, "noauth")).i, 2);   // ready without keys
}

TEST_F(UsmVacm, AFailedRequestLeavesTheOldKeys)
{
    Clone("gail", true, true);
    const std::string auth = User("gail")->GetAuthKey();
    // a principal mapped to a group behind the table's back: the SET that
    // maps it to another group fails at commit, after the key change
    Get(GroupOid(3, 3, "zed"));
    // The GET just before lets the table refresh while the library has no entry for zed. The clock
    // then stands still, so the table does not learn of this tuple and the clash comes up at
    // commit, not earlier.
    vacm::VACMGetSecurityGroup()->AddTuple("other", "zed", 3);
    int at = 0;
    EXPECT_EQ(SetAs({Str(UserOid(6, "gail"), KeyChange(auth, Key(auth.size(), 'N'))), Str(GroupOid(3, 3, "zed"), "g9"),
                     Int(GroupOid(5, 3, "zed"), 4)},
                    "admin", 3, &at),
              KX_ERR_COMMITFAILED);
    // The third binding is the row status: activation is the step that adds the entry to the
    // library. By then the key change in the first binding has been committed and has to be
    // undone.
    EXPECT_EQ(at, 3);
    EXPECT_EQ(User("gail")->GetAuthKey(), auth);
    // The undone key must be out of the users file as well, or the next start would load it.
    EXPECT_EQ(ReadFile(dir_ + "/usm.users").find(corvel::V3Hex(Key(auth.size(), 'N'))), std::string::npos);

    // own changes wait for the response, and a failed request drops them
    const std::string mine = Key(auth.size(), 'M');
    // Gail changes her own key here, so the change is only put aside during the request. The
    // failure of the group row has to drop it, which the apply call below proves by changing
    // nothing.
    EXPECT_EQ(SetAs({Str(UserOid(7, "gail"), KeyChange(auth, mine)), Str(GroupOid(3, 3, "zed"), "g9"),
                     Int(GroupOid(5, 3, "zed"), 4)},
                    "gail", 3),
              KX_ERR_COMMITFAILED);
    corvel::UsersApplyDeferred();
    EXPECT_EQ(User("gail")->GetAuthKey(), auth);
    // The same change without the failing row is accepted, and the key stays the old one until the
    // deferred changes are applied.
    ASSERT_EQ(SetAs({Str(UserOid(7, "gail"), KeyChange(auth, mine))}, "gail", 3), 0);
    EXPECT_EQ(User("gail")->GetAuthKey(), auth);   // the response still goes under this one
    corvel::UsersApplyDeferred();
    EXPECT_EQ(User("gail")->GetAuthKey(), mine);
    // the usmUserAuthKeyChange column sent by the user itself waits too
    const std::string again = Key(auth.size(), 'Q');
    // Computed from the key applied just before; the column for changes by others is treated as an
    // own change when the sender is the user itself.
    ASSERT_EQ(SetAs({Str(UserOid(6, "gail"), KeyChange(mine, again))}, "gail", 3), 0);
    EXPECT_EQ(User("gail")->GetAuthKey(), mine);
    corvel::UsersApplyDeferred();
    EXPECT_EQ(User("gail")->GetAuthKey(), again);
    // The library is shared by the suite, and no row owns this tuple, so it is removed by hand.
    vacm::VACMGetSecurityGroup()->RemoveTuple("other", "zed", 3);
}

TEST_F(UsmVacm, AChangeThatCannotBeSavedIsNotMade)
{
    Clone("hank", true, true);
    const std::string auth = User("hank")->GetAuthKey();
    const std::string blocker = dir_ + "/usm.users.tmp";
    // A directory under the name of the temporary file makes the save fail, even for root, whom
    // file permissions would not stop.
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    // An existing user keeps the old key when the new one cannot be written. A clone in the same
    // state fails earlier, with inconsistentValue, and leaves no user behind.
    EXPECT_EQ(Set1(Str(UserOid(6, "hank"), KeyChange(auth, Key(auth.size(), 'Z')))), KX_ERR_COMMITFAILED);
    EXPECT_EQ(User("hank")->GetAuthKey(), auth);
    EXPECT_EQ(SetAs({Int(UserOid(13, "ivy"), 5), Oid(UserOid(4, "ivy"), UserOid(3, "admin"))}),
              KX_ERR_INCONSISTENTVALUE);
    EXPECT_EQ(User("ivy"), nullptr);
    EXPECT_EQ(Set1(Int(UserOid(13, "hank"), 2)), KX_ERR_COMMITFAILED);
    // Store and row must agree after the failure: the user is still enabled and the status column
    // still reads 1.
    EXPECT_EQ(User("hank")->GetAttributes()->GetEnabled(), 1);
    EXPECT_EQ(Get(UserOid(13, "hank")).i, 1);
    ASSERT_EQ(rmdir(blocker.c_str()), 0);
    // The very change refused before passes once the directory is gone, so the failures left
    // nothing behind that blocks it.
    EXPECT_EQ(Set1(Str(UserOid(6, "hank"), KeyChange(auth, Key(auth.size(), 'Z')))), 0);
}

TEST_F(UsmVacm, TheUsersFileTakesOnlyWellFormedUsers)
{
    const std::string eid = corvel::V3Hex(kEngine);
    // Sixteen octets, the key length of both MD5 and DES users, written as 32 hexadecimal digits.
    const std::string md5 = corvel::V3Hex(Key(16, 'k'));
    // Makes one user record for this engine; the name is put in as hexadecimal, as the file keeps
    // it.
    auto line = [&](const std::string& name, const std::string& rest) {
        return "user engine=" + eid + " name=" + corvel::V3Hex(name) + " " + rest + "\n";
    };
    // The fields of a well-formed record. A dash stands for an empty value, here for the public
    // text.
    std::string good = "auth=2 priv=2 authkey=" + md5 + " privkey=" + md5 + " enabled=1 public=-";
    // One good record among broken ones: a key two digits, so one octet, too short; privacy
    // without authentication; digits that are not hexadecimal; an enabled value of 7; an engine
    // identifier of two octets; a name that is a zero octet; a second record for the same user;
    // and lines far longer than a record. Loading has to pass over the bad ones and still take
    // "filed".
    std::string text = "# hand-made\n\n" + line("filed", good) +
                       line("dup", good + " auth=3") +                                             // field twice
                       line("short", "auth=2 priv=2 authkey=" + md5.substr(2) + " privkey=" + md5 + " enabled=1 public=-") +
                       line("privonly", "auth=1 priv=2 authkey=- privkey=" + md5 + " enabled=1 public=-") +
                       line("badhex", "auth=2 priv=2 authkey=zz privkey=" + md5 + " enabled=1 public=-") +
                       line("enabled", "auth=2 priv=2 authkey=" + md5 + " privkey=" + md5 + " enabled=7 public=-") +
                       "user engine=0102 name=" + corvel::V3Hex("tiny") + " " + good + "\n" +
                       "user engine=" + eid + " name=00 " + good + "\n" +
                       line("filed", good) +                                                       // again
                       "config engine=" + eid + " name=" + corvel::V3Hex("ghost") + " " + good + " base=00\n" +
                       "gibberish\n" + std::string(6000, 'u') + "\n" + line("long", good + " " + std::string(5000, 'x'));
    {
        // The inner block closes the stream, so the text is on disk before UsersLoad reads it.
        std::ofstream(dir_ + "/usm.users") << text;
    }
    corvel::UsersLoad();
    ASSERT_NE(User("filed"), nullptr);
    EXPECT_EQ(User("filed")->GetAttributes()->GetAuthProto(), 2);
    EXPECT_EQ(User("filed")->GetAttributes()->GetEnabled(), 1);
    EXPECT_EQ(User("filed")->GetAuthKey(), Key(16, 'k'));
    for (const char* bad : {"dup", "short", "privonly", "badhex", "enabled", "ghost", "long"})
        EXPECT_EQ(User(bad), nullptr) << bad;
    Tick();
    EXPECT_EQ(Get(UserOid(13, "filed")).i, 1);
    // A user from the file is nonVolatile (3), not permanent like those of init.cfg, so the
    // destroy below is allowed.
    EXPECT_EQ(Get(UserOid(12, "filed")).i, 3);
    ASSERT_EQ(Set1(Int(UserOid(13, "filed"), 6)), 0);
}

// ---- VACM -------------------------------------------------------------------------------------

TEST_F(UsmVacm, TheContextTableHasTheDefaultContextOnly)
{
    // The instance is a single 0: the length of an empty context name.
    Value v = Get(".1.3.6.1.6.3.16.1.1.1.1.0");
    EXPECT_EQ(v.type, KX_ASN_OCTETSTRING);
    EXPECT_EQ(v.text, "");
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, ".1.3.6.1.6.3.16.1.1.1.1.0");
    ASSERT_TRUE(KXMibGetNext(&vb));
    // The ninth sub-identifier is 1 within the context table. The next object after the default
    // context must lie past it.
    EXPECT_FALSE(vb.oid.len > 9 && vb.oid.ids[8] == 1) << "a second context";
    KXVarBindFree(&vb);
}

TEST_F(UsmVacm, SecurityToGroupRowsMapPrincipals)
{
    auto* groups = vacm::VACMGetSecurityGroup();
    std::string g;
    // The model is part of the index, so "dave" under model 3 and under model 2 are two rows with
    // groups of their own.
    ASSERT_EQ(SetAs({Str(GroupOid(3, 3, "dave"), "g1"), Int(GroupOid(5, 3, "dave"), 4)}), 0);
    ASSERT_TRUE(groups->GroupName(g, 3, "dave"));
    EXPECT_EQ(g, "g1");
    ASSERT_EQ(SetAs({Str(GroupOid(3, 2, "dave"), "g2"), Int(GroupOid(5, 2, "dave"), 4)}), 0);
    ASSERT_TRUE(groups->GroupName(g, 2, "dave"));
    EXPECT_EQ(g, "g2");
    // moving an active row's principal acts at once
    ASSERT_EQ(Set1(Str(GroupOid(3, 3, "dave"), "g3")), 0);
    ASSERT_TRUE(groups->GroupName(g, 3, "dave"));
    EXPECT_EQ(g, "g3");
    EXPECT_EQ(Set1(Str(GroupOid(3, 3, "dave"), "")), KX_ERR_WRONGLENGTH);
    ASSERT_EQ(Set1(Int(GroupOid(5, 2, "dave"), 6)), 0);
    EXPECT_FALSE(groups->GroupName(g, 2, "dave"));
    // Destroying the model 2 row takes away its own tuple and leaves the one of model 3.
    EXPECT_TRUE(groups->GroupName(g, 3, "dave"));
    // init.cfg's grants are readOnly
    EXPECT_EQ(Get(GroupOid(4, 3, "admin")).i, 5);
    EXPECT_EQ(Set1(Str(GroupOid(3, 3, "admin"), "g1")), KX_ERR_NOTWRITABLE);
    EXPECT_EQ(Set1(Int(GroupOid(5, 3, "admin"), 6)), KX_ERR_NOTWRITABLE);
    ASSERT_TRUE(groups->GroupName(g, 3, "admin"));
    EXPECT_EQ(g, "admin");
    // Model 4 is not accepted, a name cannot be empty, and in .3.2.100 the length says two octets
    // while one follows.
    for (const char* bad : {".4.4.100.97.118.101", ".3.0", ".3.2.100"})
        EXPECT_EQ(Set1(Str(std::string(kGroupEntry) + ".3" + bad, "g1")), KX_ERR_NOCREATION) << bad;
}

TEST_F(UsmVacm, AccessRowsReplaceTheirEntry)
{
    auto* access = vacm::VACMGetAccessGroup();
    EXPECT_EQ(Set1(Str(AccessOid(5, "g1", 0, 3), "v1")), KX_ERR_NOCREATION);   // model "any"
    // Level 4 lies outside the range 1 to 3, noAuthNoPriv to authPriv.
    EXPECT_EQ(Set1(Str(AccessOid(5, "g1", 3, 4), "v1")), KX_ERR_NOCREATION);
    // Columns 5 and 6 are the read and write views. The notify view is not sent, so the entry gets
    // an empty one.
    ASSERT_EQ(SetAs({Str(AccessOid(5, "g1", 3, 3), "v1"), Str(AccessOid(6, "g1", 3, 3), "v1"),
                     Int(AccessOid(9, "g1", 3, 3), 4)}),
              0);
    const vacm::AccessEntry* e = access->Find("g1", "", 3, 3);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->readView, "v1");
    EXPECT_EQ(e->notifyView, "");
    ASSERT_EQ(SetAs({Str(AccessOid(5, "g1", 3, 3), "v2"), Int(AccessOid(4, "g1", 3, 3), 2)}), 0);
    // Found again, because the change of an active row puts a new entry in place of the one that e
    // pointed to.
    e = access->Find("g1", "", 3, 3);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->readView, "v2");
    EXPECT_EQ(e->contextMatch, vacm::VACM_CONTEXT_PREFIX);
    EXPECT_EQ(Get(AccessOid(5, "g1", 3, 3)).text, "v2");
    // a change made in the library shows at the next refresh
    access->RemoveEntry("g1", "", 3, 3);
    // Remove and add stand for a change made by another part of the program. The row is active and
    // differs from the entry, so the refresh takes over v7 and the exact match and does not write
    // v2 back.
    access->AddEntry("g1", "", 3, 3, vacm::VACM_CONTEXT_EXACT, "v7", "v1", "");
    Tick();
    EXPECT_EQ(Get(AccessOid(5, "g1", 3, 3)).text, "v7");
    EXPECT_EQ(Get(AccessOid(4, "g1", 3, 3)).i, 1);
    ASSERT_EQ(Set1(Int(AccessOid(9, "g1", 3, 3), 6)), 0);
    EXPECT_EQ(access->Find("g1", "", 3, 3), nullptr);
}

TEST_F(UsmVacm, ViewMasksAreTextsOrBitStrings)
{
    auto* views = vacm::VACMGetMibViewGroup();
    snmp::ObjectId subtree;
    subtree.Parse(".1.3.6");
    ASSERT_EQ(SetAs({Str(ViewOid(3, "vm", ".1.3.6"), "110"), Int(ViewOid(6, "vm", ".1.3.6"), 4)}), 0);
    const vacm::MibViewEntry* e = views->Find("vm", subtree);
    ASSERT_NE(e, nullptr);
    // One character per sub-identifier of the subtree: 1 must match, 0 matches whatever is there.
    EXPECT_EQ(e->mask, (snmp::ObjectId{1, 1, 0}));
    EXPECT_EQ(Get(ViewOid(3, "vm", ".1.3.6")).text, "110");
    // The cases run in order on one row, so a refused mask shows the value before it. Octet 0xa0
    // is 10100000; the subtree has three positions, so 101 is taken, and the trailing 1, which
    // means the same as no mask, is dropped: "10". For 0xff 0xff the three ones all drop out and
    // the text is empty, while 0x00 keeps its zeros: "000".
    struct Case {
        std::string mask;
        int status;
        std::string text;   // what GET answers after it
    } cases[] = {
        {"2", KX_ERR_INCONSISTENTVALUE, "110"},
        {"1a0", KX_ERR_INCONSISTENTVALUE, "110"},
        {std::string("\xa0", 1), 0, "10"},           // bits 101: a trailing 1 is no mask
        {std::string("\xff\xff", 2), 0, ""},          // every position counts
        {std::string("\x00", 1), 0, "000"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Set1(Str(ViewOid(3, "vm", ".1.3.6"), c.mask)), c.status) << c.text;
        EXPECT_EQ(Get(ViewOid(3, "vm", ".1.3.6")).text, c.text);
        std::string lib;
        // The library's entry is checked besides the row, since it is the one that decides access.
        vacm::MibViewGroup::GetMaskStr(views->Find("vm", subtree)->mask, lib);
        EXPECT_EQ(lib, c.text);
    }
    ASSERT_EQ(Set1(Int(ViewOid(4, "vm", ".1.3.6"), 2)), 0);
    EXPECT_EQ(views->Find("vm", subtree)->type, vacm::VACM_VIEW_EXCLUDED);
    // a family added in the library shows its mask as text
    snmp::ObjectId other;
    other.Parse(".1.3.6.1.4");
    // Added behind the table's back, so the row appears only after the Tick. It reads as
    // nonVolatile (3), unlike the readOnly rows of init.cfg.
    ASSERT_TRUE(views->AddView("vm", other, snmp::ObjectId{1, 0, 1}, vacm::VACM_VIEW_INCLUDED));
    Tick();
    EXPECT_EQ(Get(ViewOid(3, "vm", ".1.3.6.1.4")).text, "101");
    EXPECT_EQ(Get(ViewOid(5, "vm", ".1.3.6.1.4")).i, 3);
    ASSERT_EQ(Set1(Int(ViewOid(6, "vm", ".1.3.6"), 6)), 0);
    EXPECT_EQ(views->Find("vm", subtree), nullptr);
    // The subtree length says 5, but two sub-identifiers follow, so the index is incomplete.
    EXPECT_EQ(Set1(Str(std::string(kViewEntry) + ".3.2.118.109.5.1.3", "1")), KX_ERR_NOCREATION);
}

TEST_F(UsmVacm, SavedStateHoldsOnlyRowsMadeOverSnmp)
{
    // Three kinds of row: two with the default storage, which must be saved, and one set to
    // volatile (2), which must not.
    ASSERT_EQ(SetAs({Str(GroupOid(3, 3, "sara"), "gs"), Int(GroupOid(5, 3, "sara"), 4)}), 0);
    ASSERT_EQ(SetAs({Str(ViewOid(3, "vs", ".1.3.6.1.2.1.1"), "1111111"), Int(ViewOid(6, "vs", ".1.3.6.1.2.1.1"), 4)}), 0);
    ASSERT_EQ(SetAs({Str(GroupOid(3, 3, "tmp"), "gs"), Int(GroupOid(4, 3, "tmp"), 2), Int(GroupOid(5, 3, "tmp"), 4)}), 0);
    // Olga is cloned, so her user lives in the core and in its users file. Nina has a row without
    // a user, which the core knows nothing of, so the module has to save it.
    Clone("olga", true, false);
    ASSERT_EQ(Set1(Int(UserOid(13, "nina"), 5)), 0);
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    module_->SaveState(f);
    fclose(f);
    std::string saved(buf, len);
    free(buf);
    EXPECT_NE(saved.find("snmp set " + GroupOid(3, 3, "sara") + " s \"gs\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("snmp set " + GroupOid(5, 3, "sara") + " i 1"), std::string::npos) << saved;
    EXPECT_NE(saved.find(" s \"1111111\""), std::string::npos) << saved;
    EXPECT_EQ(saved.find("tmp"), std::string::npos) << saved;           // volatile
    EXPECT_EQ(saved.find("cfg"), std::string::npos) << saved;           // init.cfg's views
    // users are the core's; a row not cloned yet has none and is the table's
    EXPECT_EQ(saved.find(UserOid(12, "olga")), std::string::npos) << saved;
    EXPECT_EQ(saved.find(UserOid(12, "admin")), std::string::npos) << saved;
    EXPECT_NE(saved.find("snmp set " + UserOid(12, "nina") + " i 3"), std::string::npos) << saved;
    // the access decision reads the library: a new grant acts on the next request
    ASSERT_EQ(SetAs({Str(AccessOid(5, "gs", 3, 3), "vs"), Int(AccessOid(9, "gs", 3, 3), 4)}), 0);
    std::string view;
    EXPECT_EQ(vacm::ResolveView(3, "sara", 3, "", vacm::VIEW_READ, &view), vacm::ACCESS_ALLOWED);
    EXPECT_EQ(view, "vs");
    ASSERT_EQ(Set1(Int(GroupOid(5, 3, "sara"), 6)), 0);
    // The access entry of "gs" is still there, but with her group row destroyed the decision ends
    // at the first step.
    EXPECT_EQ(vacm::ResolveView(3, "sara", 3, "", vacm::VIEW_READ, &view), vacm::ACCESS_NO_GROUP_NAME);
}

}  // namespace
