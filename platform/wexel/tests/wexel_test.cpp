/*
 * Exercises identifier parsing, protocol numbers, key change and the access tables. The Vacm tests
 * share the process-wide tables, so their fixture empties them after each test; group mappings are
 * cleaned for model 3 only, and a test that adds others must remove them itself.
 */
#include <wexel/snmp.h>
#include <wexel/vacm.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <gtest/gtest.h>

using snmp::ObjectId;

namespace {

// A literal that fails to parse is recorded as a failure, but the test runs on with whatever o
// holds.
ObjectId O(const char* text)
{
    ObjectId o;
    EXPECT_TRUE(o.Parse(text)) << text;
    return o;
}

TEST(ObjectId, ParseAndIndexForms)
{
    EXPECT_EQ(O(".1.3.6.1").ToString(), ".1.3.6.1");
    EXPECT_EQ(O("1.3.4294967295").ToString(), ".1.3.4294967295");
    // 4294967296 is one more than a 32-bit arc can hold. A failed parse must also leave the
    // identifier empty.
    for (const char* bad : {"", ".", "1..3", "1.3.", "1.x", "1.3.4294967296", "-1"}) {
        ObjectId o;
        EXPECT_FALSE(o.Parse(bad)) << bad;
        EXPECT_TRUE(o.Empty());
    }
    ObjectId idx;
    // The first call writes the length before the characters (2, 97, 98), the second writes the
    // character alone (99), and += adds one arc.
    idx.MakeIndex("ab", 2);
    idx.MakeIndex("c");
    idx += 7;
    EXPECT_EQ(idx.ToString(), ".2.97.98.99.7");
    // A prefix sorts before its extensions; otherwise the first differing arc decides, here 3
    // against 4, whatever the lengths.
    EXPECT_LT(O(".1.3"), O(".1.3.0"));
    EXPECT_LT(O(".1.3.6"), O(".1.4"));
    EXPECT_TRUE(O(".1.3.6.1").StartsWith(O(".1.3")));
}

TEST(Protocols, NumbersAndIdentifiersRoundTrip)
{
    for (int n : {1, 2, 3, 4, 5, 6, 7}) {
        ObjectId o = snmp::AuthProtocolOid(n);
        EXPECT_EQ(snmp::AuthProtocolNumber(o.Ids(), o.Length()), n);
    }
    // 3 is left out because it has no identifier, which the check after the loop confirms.
    for (int n : {1, 2, 4, 5, 6}) {
        ObjectId o = snmp::PrivProtocolOid(n);
        EXPECT_EQ(snmp::PrivProtocolNumber(o.Ids(), o.Length()), n);
    }
    EXPECT_TRUE(snmp::PrivProtocolOid(3).Empty());
    ObjectId bad = O(".1.3.6.1.6.3.10.1.1.9");
    EXPECT_EQ(snmp::AuthProtocolNumber(bad.Ids(), bad.Length()), 0);
}

TEST(USMAttributes, KeyChangeFollowsRfc3414)
{
    snmp::USMAttributes attr(snmp::USM_AUTH_SHA, snmp::USM_PRIV_NONE);
    // SHA keys are 20 bytes long, so the encoded change takes 40 of the 64 bytes in kc.
    std::string oldKey(20, '\x11'), newKey(20, '\x5a');
    // the manager's side of the algorithm, from the library
    oid sha[] = {1, 3, 6, 1, 6, 3, 10, 1, 1, 3};
    u_char kc[64];
    size_t kcLen = sizeof kc;
    // The encoding contains random bytes, so the test compares the recovered key and not the
    // encoded value.
    ASSERT_EQ(encode_keychange(sha, 10, (u_char*)oldKey.data(), 20, (u_char*)newKey.data(), 20, kc, &kcLen),
              SNMPERR_SUCCESS);
    std::string out;
    ASSERT_TRUE(attr.KeyChangeReceive(oldKey, std::string((char*)kc, kcLen), out));
    EXPECT_EQ(out, newKey);
    // 39 bytes are not twice the key length, so the value is refused before any decoding.
    EXPECT_FALSE(attr.KeyChangeReceive(oldKey, std::string((char*)kc, kcLen - 1), out));
    snmp::USMAttributes none(snmp::USM_AUTH_NONE, snmp::USM_PRIV_NONE);
    EXPECT_FALSE(none.KeyChangeReceive(oldKey, std::string((char*)kc, kcLen), out));
}

class Vacm : public ::testing::Test {
protected:
    void TearDown() override
    {
        std::list<vacm::AccessEntry*> a;
        access->AllEntries(a);
        // RemoveEntry builds its own key before it erases, so the strings passed may live in the
        // entry being removed.
        for (auto* e : std::vector<vacm::AccessEntry*>(a.begin(), a.end()))
            access->RemoveEntry(e->groupName, e->contextPrefix, e->securityModel, e->securityLevel);
        std::list<vacm::MibViewEntry*> v;
        views->AllEntries(v);
        std::vector<std::pair<std::string, ObjectId>> keys;
        for (auto* e : v)
            keys.emplace_back(e->viewName, e->subtree);
        for (auto& [n, s] : keys)
            views->RemoveView(n, s);
        vacm::SecurityMap* m3 = nullptr;
        groups->GetData(nullptr, nullptr, &m3);
        // RemoveTuple erases from the map m3 points to, so the loop walks a copy; erasing under a
        // loop over *m3 would invalidate its iterator.
        auto copy = *m3;
        for (auto& [name, g] : copy)
            groups->RemoveTuple(g, name, 3);
    }
    vacm::ViewCheck Check(const char* view, const char* oid)
    {
        ObjectId o = O(oid);
        return views->Check(view, o.Ids(), o.Length());
    }
    vacm::SecurityGroup* groups = vacm::VACMGetSecurityGroup();
    vacm::AccessGroup* access = vacm::VACMGetAccessGroup();
    vacm::MibViewGroup* views = vacm::VACMGetMibViewGroup();
};

TEST_F(Vacm, GroupsAreKeptPerModel)
{
    EXPECT_TRUE(groups->AddTuple("g1", "alice", 3));
    EXPECT_FALSE(groups->AddTuple("g1", "alice", 3));   // unchanged
    std::string g;
    EXPECT_TRUE(groups->GroupName(g, 3, "alice"));
    EXPECT_EQ(g, "g1");
    // Model 2 has its own map and has never heard of alice; model 4 below is out of range.
    EXPECT_FALSE(groups->GroupName(g, 2, "alice"));
    EXPECT_FALSE(groups->AddTuple("g1", "alice", 4));
    // The name exists but its group is g1, so nothing is removed and the next call still succeeds.
    EXPECT_FALSE(groups->RemoveTuple("other", "alice", 3));
    EXPECT_TRUE(groups->RemoveTuple("g1", "alice", 3));
}

TEST_F(Vacm, AccessSelectionPrefersModelThenLevel)
{
    using vacm::VACM_CONTEXT_EXACT;
    ASSERT_TRUE(access->AddEntry("g", "", 0, 1, VACM_CONTEXT_EXACT, "any", "", ""));
    ASSERT_TRUE(access->AddEntry("g", "", 3, 2, VACM_CONTEXT_EXACT, "auth", "", ""));
    ASSERT_TRUE(access->AddEntry("g", "", 3, 3, VACM_CONTEXT_EXACT, "priv", "w", ""));
    EXPECT_FALSE(access->AddEntry("g", "", 3, 3, VACM_CONTEXT_EXACT, "again", "", ""));
    EXPECT_FALSE(access->AddEntry("g", "", 3, 4, VACM_CONTEXT_EXACT, "x", "", ""));
    vacm::AccessEntry e;
    // All three entries qualify at level 3. Model 3 beats model 0, then level 3 beats level 2.
    ASSERT_TRUE(access->Select("g", "", 3, 3, &e));
    EXPECT_EQ(e.readView, "priv");
    ASSERT_TRUE(access->Select("g", "", 3, 2, &e));
    EXPECT_EQ(e.readView, "auth");
    // Level 1 is below what both model 3 entries ask for, which leaves the model 0 entry.
    ASSERT_TRUE(access->Select("g", "", 3, 1, &e));
    EXPECT_EQ(e.readView, "any");
    ASSERT_TRUE(access->Select("g", "", 2, 3, &e));
    EXPECT_EQ(e.readView, "any");
    EXPECT_FALSE(access->Select("h", "", 3, 3, &e));
    // The entries match the empty context exactly, so "ctx" finds none.
    EXPECT_FALSE(access->Select("g", "ctx", 3, 3, &e));
}

TEST_F(Vacm, ResolveViewReportsEachMissingStep)
{
    std::string view;
    // The calls build on each other: each addition supplies the piece whose absence was just
    // reported, so their order matters.
    EXPECT_EQ(vacm::ResolveView(3, "bob", 3, "", vacm::VIEW_READ, &view), vacm::ACCESS_NO_GROUP_NAME);
    groups->AddTuple("gb", "bob", 3);
    EXPECT_EQ(vacm::ResolveView(3, "bob", 3, "", vacm::VIEW_READ, &view), vacm::ACCESS_NO_ACCESS_ENTRY);
    access->AddEntry("gb", "", 3, 3, vacm::VACM_CONTEXT_EXACT, "rv", "", "");
    // The only entry asks for level 3, so a request at level 2 finds none.
    EXPECT_EQ(vacm::ResolveView(3, "bob", 2, "", vacm::VIEW_READ, &view), vacm::ACCESS_NO_ACCESS_ENTRY);
    EXPECT_EQ(vacm::ResolveView(3, "bob", 3, "", vacm::VIEW_WRITE, &view), vacm::ACCESS_NO_SUCH_VIEW);
    // The context is tested first, so this fails although bob's group and entry exist.
    EXPECT_EQ(vacm::ResolveView(3, "bob", 3, "x", vacm::VIEW_READ, &view), vacm::ACCESS_NO_SUCH_CONTEXT);
    ASSERT_EQ(vacm::ResolveView(3, "bob", 3, "", vacm::VIEW_READ, &view), vacm::ACCESS_ALLOWED);
    EXPECT_EQ(view, "rv");
}

TEST_F(Vacm, LongestFamilyDecidesAndMasksWildcard)
{
    views->AddView("v", O(".1.3.6.1.2.1"), ObjectId(), vacm::VACM_VIEW_INCLUDED);
    views->AddView("v", O(".1.3.6.1.2.1.2"), ObjectId(), vacm::VACM_VIEW_EXCLUDED);
    // ifDescr of every interface back in: the mask leaves the index open
    views->AddView("v", O(".1.3.6.1.2.1.2.2.1.2.1"), O(".1.1.1.1.1.1.1.1.1.1.0"), vacm::VACM_VIEW_INCLUDED);
    EXPECT_EQ(Check("v", ".1.3.6.1.2.1.1.1.0"), vacm::VIEW_INCLUDED);
    EXPECT_EQ(Check("v", ".1.3.6.1.2.1.2.1.0"), vacm::VIEW_NOT_IN_VIEW);
    // The masked family has 11 arcs against 7 for the exclusion, and its last mask arc is 0, so 7
    // may stand where the subtree has 1.
    EXPECT_EQ(Check("v", ".1.3.6.1.2.1.2.2.1.2.7"), vacm::VIEW_INCLUDED);
    // Here the tenth arc is 3 where the mask demands 2, so the 7-arc exclusion decides.
    EXPECT_EQ(Check("v", ".1.3.6.1.2.1.2.2.1.3.7"), vacm::VIEW_NOT_IN_VIEW);
    EXPECT_EQ(Check("v", ".1.3.6.1.2"), vacm::VIEW_NOT_IN_VIEW);   // shorter than the subtree
    EXPECT_EQ(Check("v", ".1.3.6.1.4.1"), vacm::VIEW_NOT_IN_VIEW);
    EXPECT_EQ(Check("none", ".1.3"), vacm::VIEW_NO_SUCH_VIEW);
    std::string mask;
    vacm::MibViewGroup::GetMaskStr(O(".1.1.0"), mask);
    EXPECT_EQ(mask, "110");
}

TEST_F(Vacm, NextIncludedJumpsOnlyWithoutWildcards)
{
    views->AddView("w", O(".1.3.6.1.2.1.1"), ObjectId(), vacm::VACM_VIEW_INCLUDED);
    views->AddView("w", O(".1.3.6.1.2.1.4"), ObjectId(), vacm::VACM_VIEW_INCLUDED);
    ObjectId at = O(".1.3.6.1.2.1.2.2.1.1.1"), next;
    // No family covers this identifier, so the answer is the first included subtree that sorts
    // after it.
    ASSERT_EQ(views->NextIncluded("w", at.Ids(), at.Length(), &next), vacm::NEXT_AT);
    EXPECT_EQ(next.ToString(), ".1.3.6.1.2.1.4");
    at = O(".1.3.6.1.2.1.5");
    EXPECT_EQ(views->NextIncluded("w", at.Ids(), at.Length(), &next), vacm::NEXT_NONE);
    // The 0 frees the second arc. One such family anywhere in the view is enough to switch jumping
    // off.
    views->AddView("w", O(".1.3.6.1.2.1.9"), O(".1.0"), vacm::VACM_VIEW_INCLUDED);
    at = O(".1.3.6.1.2.1.2");
    EXPECT_EQ(views->NextIncluded("w", at.Ids(), at.Length(), &next), vacm::NEXT_STEP);
}

}  // namespace
