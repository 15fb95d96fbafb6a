// SNMPv3 messages through the request path in process: the request fuzzer's
// v3 seeds (made for the engine and users configured here) are answered,
// and hostile variants of them (cut short, any octet changed) neither crash
// the engine nor reach a module.
#include "engine_test_util.h"
#include "snmp/request.h"

#include <kx/userstore.h>
#include <wexel/vacm.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <iterator>
#include <set>

using namespace enginetest;

namespace {

// The seeds were made with this engine identifier and these users, so a change here makes their
// digests fail. The identifier appears again as 13 raw bytes in the user store test, and the three
// users in its table of expected protocols.
const char kConfig[] =
    "ReadCommunity=public\n"
    "EngineID=800007b9050102030405060708\n"
    "V3UserSecret=fuzzsha SHA fuzz-auth-pass AES fuzz-priv-pass\n"
    "V3UserSecret=fuzzmd5 MD5 fuzz-auth-pass DES fuzz-priv-pass\n"
    "V3UserSecret=fuzzsha512 SHA-512 fuzz-auth-pass\n"
    "V3WriteUser=fuzzsha priv\n"
    "V3ReadUser=fuzzmd5 priv\n"
    "V3ReadUser=fuzzsha512 auth\n";

// A file that cannot be opened gives an empty vector, which is why callers check for emptiness
// before they use a seed.
std::vector<uint8_t> Seed(const std::string& name)
{
    std::ifstream in(std::string(KX_FUZZ_CORPUS) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool Answer(const std::vector<uint8_t>& msg, std::vector<uint8_t>* reply)
{
    // Cleared first, so that an answer left from the call before cannot pass for a new one.
    reply->clear();
    return corvel::SnmpHandleDatagram(msg.data(), msg.size(), From("127.0.0.1"), reply);
}

// Engine and module are started once for the whole suite, so the tests share users and running
// counters. They compare differences in the statistics instead of fixed values.
class V3 : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        // The configuration has to be in place first: the access rules are read from it, and the
        // engine takes its identifier and users from it. The module is loaded last.
        UseConfig(*dir_, kConfig);
        corvel::AccessSet(corvel::AccessFromConfig());
        ASSERT_TRUE(corvel::V3Start());
        corvel::LoaderSetModuleDir(StageModules());
        id_ = KXSubAgentLoad("testmod", 0);
        ASSERT_GT(id_, 0);
    }
    static void TearDownTestSuite()
    {
        // The module is unloaded before its fixture directory object goes away.
        KXSubAgentUnload(id_, 0);
        delete dir_;
    }
    static uint32_t Stat(int which) { return KXSnmpGetStatistics()[which]; }

    static TempDir* dir_;
    static int id_;
};
TempDir* V3::dir_ = nullptr;
int V3::id_ = 0;

TEST_F(V3, SeedsAreAnsweredAndDispatched)
{
    struct Case {
        const char* seed;
        // The counter shows how far a request got, not just that something was answered. Discovery
        // moves a USM error counter because its answer is a report, and the refused user still
        // counts as a GET since the refusal comes after parsing.
        int counter;   // statistics word that the request moves
    } cases[] = {
        {"v3-discovery", KX_STAT_USM_FIRST + 3},   // usmStatsUnknownEngineIDs: a report
        {"v3-get-sha-aes", KX_STAT_IN_GET_REQUESTS},
        {"v3-getnext-md5-des", KX_STAT_IN_GET_NEXTS},
        {"v3-bulk-sha512-authnopriv", KX_STAT_OUT_GET_RESPONSES},
        {"v3-set-sha-aes", KX_STAT_IN_SET_REQUESTS},
        {"v3-get-noauth-user", KX_STAT_IN_GET_REQUESTS},   // answered authorizationError
    };
    std::vector<uint8_t> reply;
    for (const Case& c : cases) {
        std::vector<uint8_t> msg = Seed(c.seed);
        ASSERT_FALSE(msg.empty()) << c.seed;
        uint32_t before = Stat(c.counter);
        EXPECT_TRUE(Answer(msg, &reply)) << c.seed;
        EXPECT_FALSE(reply.empty()) << c.seed;
        // Exactly one more: a message handled twice would fail here as well.
        EXPECT_EQ(Stat(c.counter), before + 1) << c.seed;
    }
}

TEST_F(V3, HostileVariantsNeverReachAModule)
{
    std::vector<uint8_t> reply;
    for (const char* name : {"v3-get-sha-aes", "v3-set-sha-aes", "v3-getnext-md5-des"}) {
        std::vector<uint8_t> msg = Seed(name);
        ASSERT_FALSE(msg.empty()) << name;
        // The sum of the three request counters stands for requests that got past authentication;
        // it must not move for a damaged message.
        uint32_t dispatched = Stat(KX_STAT_IN_GET_REQUESTS) + Stat(KX_STAT_IN_SET_REQUESTS) +
                              Stat(KX_STAT_IN_GET_NEXTS);
        // Takes each proper prefix, from the empty message up to one octet short of the whole.
        for (size_t n = 0; n < msg.size(); ++n) {
            std::vector<uint8_t> cut(msg.begin(), msg.begin() + long(n));
            Answer(cut, &reply);
        }
        for (size_t i = 0; i < msg.size(); ++i) {
            // The lowest bit, the highest bit and all bits of each octet, so a message of n octets
            // gives 3 * n variants.
            for (uint8_t flip : {0x01, 0x80, 0xff}) {
                std::vector<uint8_t> bad = msg;
                bad[i] ^= flip;
                Answer(bad, &reply);
            }
        }
        // every octet is covered by the digest: nothing changed got through
        EXPECT_EQ(Stat(KX_STAT_IN_GET_REQUESTS) + Stat(KX_STAT_IN_SET_REQUESTS) + Stat(KX_STAT_IN_GET_NEXTS),
                  dispatched)
            << name;
        // Comes after the counter check, because this genuine request is dispatched and would
        // raise the sum.
        EXPECT_TRUE(Answer(msg, &reply)) << name;   // the engine still answers
    }
    // Shows that some variants got as far as the digest check and were refused there, not all of
    // them by the parser.
    EXPECT_GT(Stat(KX_STAT_USM_FIRST + 4), 0u);   // usmStatsWrongDigests
}

TEST_F(V3, MessagesWhoseOuterLengthIsNotTheDatagramAreDropped)
{
    std::vector<uint8_t> longer = Seed("get-v2c");
    ASSERT_FALSE(longer.empty());
    // The outer sequence still states the old length, so it now ends one octet before the datagram
    // does.
    longer.push_back(0x00);
    struct Case {
        const char* what;
        std::vector<uint8_t> msg;
    } cases[] = {
        // v3 parameters that reach past the datagram behind a short outer length
        {"regress-v3-outer-length", Seed("regress-v3-outer-length")},
        {"v2c get with a trailing octet", longer},
    };
    std::vector<uint8_t> reply;
    for (const Case& c : cases) {
        ASSERT_FALSE(c.msg.empty()) << c.what;
        const uint32_t before = Stat(KX_STAT_IN_ASN_PARSE_ERRS);
        EXPECT_FALSE(Answer(c.msg, &reply)) << c.what;
        EXPECT_TRUE(reply.empty()) << c.what;
        // The message is dropped without a reply, but it must be counted once as a parse error.
        EXPECT_EQ(Stat(KX_STAT_IN_ASN_PARSE_ERRS), before + 1) << c.what;
    }
}

TEST_F(V3, UserStoreListsTheEngineUsersAfterTheDefaultUser)
{
    tessaro::UserStore* store = KXGetUserStore();
    ASSERT_NE(store, nullptr);
    // Null asks for the first entry; passing an entry back gives the one after it, and null marks
    // the end.
    snmp::Target* first = store->FindNextUser(nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first->GetAttributes(), nullptr);
    EXPECT_EQ(first->GetAttributes()->GetUserName(), "");   // the default user
    const unsigned char* id = nullptr;
    uint32_t len = KXGetEngineId(&id);
    ASSERT_NE(id, nullptr);
    std::string engine(reinterpret_cast<const char*>(id), len);
    // The length 13 is given explicitly because the second byte is zero and would end a plain C
    // string.
    EXPECT_EQ(engine, std::string("\x80\x00\x07\xb9\x05\x01\x02\x03\x04\x05\x06\x07\x08", 13));
    EXPECT_EQ(KXGetEngineBoots(), 1u);

    struct Want {
        int auth, priv;
        size_t authKey, privKey;
    };
    // The order is authentication protocol, privacy protocol and the two key sizes. Keys have the
    // digest's size, 20 for SHA, 16 for MD5 and 64 for SHA-512. DES also shows 16, half key and
    // half pre-IV; fuzzsha512 has no privacy and so an empty key.
    std::map<std::string, Want> want = {{"fuzzsha", {3, 4, 20, 16}},
                                        {"fuzzmd5", {2, 2, 16, 16}},
                                        {"fuzzsha512", {7, 1, 64, 0}}};
    std::map<std::string, snmp::Target*> seen;
    for (snmp::Target* t = store->FindNextUser(first); t; t = store->FindNextUser(t)) {
        const snmp::USMAttributes* a = t->GetAttributes();
        ASSERT_NE(a, nullptr);
        seen[a->GetUserName()] = t;
        auto it = want.find(a->GetUserName());
        ASSERT_NE(it, want.end()) << a->GetUserName();
        EXPECT_EQ(a->GetAuthProto(), it->second.auth) << a->GetUserName();
        EXPECT_EQ(a->GetPrivProto(), it->second.priv) << a->GetUserName();
        EXPECT_EQ(a->GetEnabled(), 1);
        EXPECT_EQ(a->GetStorageType(), 4);   // made from init.cfg
        EXPECT_EQ(t->GetEngineId(), engine);
        EXPECT_EQ(t->GetAuthKey().size(), it->second.authKey) << a->GetUserName();
        EXPECT_EQ(t->GetPrivKey().size(), it->second.privKey) << a->GetUserName();
    }
    // The loop only finds unexpected names; comparing the sizes also finds a configured user that
    // is missing.
    EXPECT_EQ(seen.size(), want.size());
    EXPECT_EQ(store->FindUser(engine, "fuzzmd5"), seen["fuzzmd5"]);
    EXPECT_EQ(store->FindUser(engine, "nobody"), nullptr);
    EXPECT_EQ(store->FindUser("\x80\x00\x07\xb9\x05other", "fuzzmd5"), nullptr);
    // An empty name leads to the default user, the same entry that opened the walk.
    EXPECT_EQ(store->FindUser(engine, ""), first);
}

// ---- GETNEXT within a view -----------------------------------------------------------

// A small tree under kTree, answered by one record; GETNEXT within each view
// must give what a walk of the tree checking every object would.
const char kTree[] = ".1.3.6.1.4.1.9999.7";
// Vectors compare arc by arc with a shorter prefix first, which is the order of object
// identifiers. Walking the set therefore gives the GETNEXT order directly.
std::set<std::vector<uint32_t>> g_tree;

std::vector<uint32_t> Ids(const KX_OBJID_T& o)
{
    return std::vector<uint32_t>(o.ids, o.ids + o.len);
}

std::vector<uint32_t> TreeOid(const std::string& suffix)
{
    KX_OBJID_T o = Oid((std::string(kTree) + suffix).c_str());
    return Ids(o);
}

// Returns 1 in both cases: an absent object is reported through the value's type, not through the
// return value.
int TreeGet(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T*)
{
    if (g_tree.count(Ids(vb->oid)))
        KXVarBindSetInt(vb, KX_ASN_INTEGER, 1);
    else
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
    return 1;
}

int TreeGetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    // upper_bound looks strictly past the given identifier, so a walk from .2.1.3 moves on to
    // .2.2.1 and does not repeat itself. With before set, the answer is the first object of the
    // tree.
    auto it = ctx->before ? g_tree.begin() : g_tree.upper_bound(Ids(vb->oid));
    if (it == g_tree.end()) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    KXObjidSet(&vb->oid, it->data(), int(it->size()));
    KXVarBindSetInt(vb, KX_ASN_INTEGER, 1);
    return 1;
}

// The name is relative to the base given at registration: .1.3.6.1.4.1.9999 and .7 together make
// kTree.
KX_MIBVAR_T g_treeRec[] = {
    {(char*)".7", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0, 0, 0, TreeGet, TreeGetNext, nullptr, nullptr},
};

TEST(V3Views, GetNextFindsTheNextObjectInTheView)
{
    // The tree is global, so it is emptied before filling. It includes the arc 4294967295, the
    // largest there is, where a step to the next sibling by adding one would overflow.
    g_tree.clear();
    for (const char* s : {".1.1.0", ".1.2.0", ".1.3.0", ".2.1.1", ".2.1.2", ".2.1.3", ".2.2.1", ".2.2.2", ".2.3.1",
                          ".2.3.2", ".3.0", ".4.1.5", ".4.1.6", ".4.2.5", ".4.2.6", ".4.4294967295.1", ".5.0",
                          ".5.1.1", ".6.0"})
        g_tree.insert(TreeOid(s));
    int handle = KXMibModuleRegister_cpp(".1.3.6.1.4.1.9999", g_treeRec, 1, nullptr, "tree", "view walk");
    ASSERT_GT(handle, 0);

    struct Family {
        bool included;
        const char* subtree;   // below kTree
        // A 0 lets the arc at that place be anything. kTree has 8 arcs, so in mask-in the zero is
        // the tenth digit and frees the middle arc of .2.0.1: the family covers .2.1.1, .2.2.1 and
        // .2.3.1.
        const char* mask;      // "" or one digit per sub-identifier
    };
    struct View {
        const char* name;
        std::vector<Family> families;
    } views[] = {
        // a family, an excluded subtree inside it, another family after it
        {"fam-after", {{true, ".2", ""}, {false, ".2.1", ""}, {true, ".4", ""}}},
        {"nested", {{true, "", ""}, {false, ".2", ""}, {true, ".2.2", ""}, {false, ".2.2.1", ""}}},
        {"islands", {{false, ".3", ""}, {true, ".1", ""}, {true, ".5", ""}, {false, ".5.1", ""}}},
        {"last-arc", {{true, "", ""}, {false, ".4.4294967295", ""}}},
        {"instances", {{true, "", ""}, {false, ".1.2.0", ""}, {false, ".6.0", ""}}},
        {"mask-in", {{true, ".2.0.1", "11111111101"}, {false, ".2.2", ""}}},
        {"mask-out", {{true, "", ""}, {false, ".0.1", "1111111101"}}},
        {"all-out", {{false, "", ""}}},
    };
    // This group is shared and families add up under a view's name, so each case has a name of its
    // own.
    auto* group = vacm::VACMGetMibViewGroup();
    for (const View& v : views) {
        for (const Family& f : v.families) {
            snmp::ObjectId subtree, mask;
            ASSERT_TRUE(subtree.Parse(std::string(kTree) + f.subtree));
            for (const char* m = f.mask; *m; ++m)
                mask += uint32_t(*m - '0');
            ASSERT_TRUE(group->AddView(v.name, subtree, mask,
                                       f.included ? vacm::VACM_VIEW_INCLUDED : vacm::VACM_VIEW_EXCLUDED));
        }
    }

    // Starts from each object and also from places that are none: inner nodes, the gap at .4.3 and
    // a point before the tree.
    std::vector<std::vector<uint32_t>> starts(g_tree.begin(), g_tree.end());
    for (const char* s : {"", ".2", ".2.1", ".2.2", ".4.3", ".4.4294967295"})
        starts.push_back(TreeOid(s));
    starts.push_back({1, 3, 6, 1, 4, 1, 9999});   // before the tree
    corvel::RequestContext ctx;
    for (const View& v : views) {
        ctx.view = v.name;
        for (const std::vector<uint32_t>& start : starts) {
            // The expected answer is found the slow way: the first object after the start that
            // Check includes, or "end" if there is none.
            std::string expected = "end";
            for (const std::vector<uint32_t>& o : g_tree) {
                if (o > start && group->Check(v.name, o.data(), o.size()) == vacm::VIEW_INCLUDED) {
                    KX_OBJID_T e;
                    KXObjidSet(&e, o.data(), int(o.size()));
                    expected = OidText(e);
                    break;
                }
            }
            KX_VARBIND_T vb;
            KXVarBindInit(&vb);
            KXObjidSet(&vb.oid, start.data(), int(start.size()));
            // Kept for the failure message, because NextInView overwrites the identifier with what
            // it found.
            std::string from = OidText(vb.oid);
            bool found = corvel::NextInView(ctx, &vb, corvel::InternalRequest());
            std::string got = found ? OidText(vb.oid) : "end";
            if (!found) {
                EXPECT_EQ(vb.value.type, KX_ASN_ENDOFMIBVIEW);
            }
            EXPECT_EQ(got, expected) << v.name << " from " << from;
            KXVarBindFree(&vb);
        }
    }
    KXMibModuleDeregister(handle);
}

}  // namespace

