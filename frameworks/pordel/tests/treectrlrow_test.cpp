// Tree control rows: instance parsing into tree keys and the address-keyed
// data table.
#include "unit.h"

#include <pordel/treectrlrow.h>

#include <gtest/gtest.h>

#include <vector>

using namespace unit;

namespace {

using Bytes = std::vector<unsigned char>;

// An exact lookup needs the whole instance: each address as its length, 4, followed by four
// byte-sized sub-identifiers. The lengths are checked but don't enter the key, so ten
// sub-identifiers of a pair become eight octets.
TEST(TreeCtrlRow, ProcessOidExact)
{
    struct Case {
        std::vector<uint32_t> ids;
        TREEROW_ADDRFMT_T format;
        bool complete;
        Bytes key;
    };
    const Case cases[] = {
        {{4, 10, 0, 0, 1, 4, 10, 0, 0, 2}, TREEROW_ADDRPAIR, true, {10, 0, 0, 1, 10, 0, 0, 2}},
        {{4, 10, 0, 0, 1}, TREEROW_ADDR, true, {10, 0, 0, 1}},
        {{5, 10, 0, 0, 1, 4}, TREEROW_ADDR, false, {}},          // length sub-identifier 5
        {{4, 10, 0, 0}, TREEROW_ADDR, false, {}},                // too short
        {{4, 10, 0, 256, 1}, TREEROW_ADDR, false, {}},           // not a byte
        {{4, 10, 0, 0, 1, 3, 1, 2, 3}, TREEROW_ADDRPAIR, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.ids));
        unsigned char key[8];
        EXPECT_EQ(CTreeCtrlRow::ProcessOid(c.ids.data(), (int)c.ids.size(), key, 4, c.format, true), c.complete);
        // The key is compared only for a complete instance; for a refused one the test demands
        // nothing of the buffer.
        if (c.complete) {
            EXPECT_EQ(Bytes(key, key + c.key.size()), c.key);
        }
    }
}

// For GETNEXT any instance, even a partial or malformed one, has to yield a starting key. The
// inclusive flag tells whether an entry with exactly that key may be the answer or the search must
// go past it.
TEST(TreeCtrlRow, ProcessOidNext)
{
    struct Case {
        std::vector<uint32_t> ids;
        Bytes key;
        bool inclusive;
    };
    const unsigned char F = 0xFF;
    // Missing octets become 0 with inclusive set, so {4, 10, 0} starts at the first key under
    // 10.0. A sub-identifier too large for its place fills the rest with 0xFF and clears
    // inclusive: in {4, 10, 0, 0, 1, 9} the second length 9 exceeds 4, so the search resumes after
    // every pair that begins with 10.0.0.1.
    const Case cases[] = {
        {{}, {0, 0, 0, 0, 0, 0, 0, 0}, true},
        {{3}, {0, 0, 0, 0, 0, 0, 0, 0}, true},                     // shorter address length: all come after
        {{7}, {F, F, F, F, F, F, F, F}, false},                    // longer: all come before
        {{4, 10, 0}, {10, 0, 0, 0, 0, 0, 0, 0}, true},             // partial address
        {{4, 10, 0, 0, 1}, {10, 0, 0, 1, 0, 0, 0, 0}, true},
        {{4, 10, 0, 0, 1, 9}, {10, 0, 0, 1, F, F, F, F}, false},
        {{4, 10, 0, 0, 1, 4, 10, 0, 0, 2}, {10, 0, 0, 1, 10, 0, 0, 2}, false},
        {{4, 10, 0, 0, 1, 4, 10, 0, 0, 2, 7}, {10, 0, 0, 1, 10, 0, 0, 2}, false},
        {{4, 10, 0, 300}, {10, 0, F, F, F, F, F, F}, false},        // above a byte: past every key with 10.0
        {{4, 10, 0, 0, 1, 4, 10, 0, 0, 300}, {10, 0, 0, 1, 10, 0, 0, F}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.ids));
        unsigned char key[8];
        // Preset to the opposite of the expected answer, so the check fails if ProcessOid leaves
        // the flag unwritten.
        bool inclusive = !c.inclusive;
        EXPECT_TRUE(CTreeCtrlRow::ProcessOid(c.ids.data(), (int)c.ids.size(), key, 4, TREEROW_ADDRPAIR, false,
                                             &inclusive));
        EXPECT_EQ(Bytes(key, key + 8), c.key);
        EXPECT_EQ(inclusive, c.inclusive);
    }
    unsigned char key[CRadixTree::MAX_KEY];
    // Two addresses of 17 octets need 34, one too many, so the call fails although an empty
    // instance is otherwise accepted.
    EXPECT_FALSE(CTreeCtrlRow::ProcessOid(nullptr, 0, key, 17, TREEROW_ADDRPAIR, false));  // key over 33 octets
}

struct Conversation : CRadixTreeData {
    int value = 0;
    bool skip = false;
};

// A control row with index 3 whose data table is keyed by two 4-octet addresses. The index shows
// up in the instances below as the sub-identifier right after the column.
class PairRow : public CTreeCtrlRow {
public:
    PairRow() : CTreeCtrlRow(3, CTRLROW_ROWSTATUS, TREEROW_ADDRPAIR, 4)
    {
        // The tree gets its entries from this callback, which is what makes the casts to
        // Conversation in GetTreeDataVar and Add valid.
        GetTree()->Init([](const unsigned char*, int) { return new Conversation; });
    }
    int GetCtrlVar(KX_VARBIND_T*, const KX_QUERY_CONTEXT_T*) const override { return 0; }
    int SetCtrlVar(KX_VARBIND_T*, const KX_QUERY_CONTEXT_T*, KX_SNMPERROR_T*) override { return 0; }
    int GetTreeDataVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T*, CRadixTreeData* data) const override
    {
        auto* c = static_cast<Conversation*>(data);
        // A skipped entry still returns 1 but with endOfMibView as its type, which makes
        // GetNextData move on to the following entry.
        if (c->skip)
            KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        else
            KXVarBindSetInt(vb, KX_ASN_INTEGER, c->value);
        return 1;
    }
    void Drop() { ++m_droppedFrames; }
    void Add(Bytes key, int value, bool skip = false)
    {
        auto* c = static_cast<Conversation*>(GetTree()->CreateEntry(key.data(), (int)key.size()));
        c->value = value;
        c->skip = skip;
    }
};

TEST(TreeCtrlRow, AddressPairTable)
{
    // Entries go in out of key order: the all-zero key is added last, yet the walk below must
    // return it first. The skipped entry counts towards the table size.
    PairRow row;
    row.Add({10, 0, 0, 1, 10, 0, 0, 2}, 1);
    row.Add({10, 0, 0, 1, 10, 0, 0, 3}, 2, true);
    row.Add({10, 0, 0, 2, 1, 1, 1, 1}, 3);
    row.Add({0, 0, 0, 0, 0, 0, 0, 0}, 4);
    EXPECT_EQ(row.GetTableSize(), 4);

    const std::string obj = std::string(testprobe::kBase) + ".3.1.2";
    const std::string e1 = obj + ".3.4.10.0.0.1.4.10.0.0.2";
    const std::string e3 = obj + ".3.4.10.0.0.2.4.1.1.1.1";
    const std::string e4 = obj + ".3.4.0.0.0.0.4.0.0.0.0";
    struct Get {
        std::string oid;
        int value;
    };
    // The misses are, in order, a wrong length, another row's index, an absent address and a
    // surplus sub-identifier. -0x81 is the noSuchInstance type negated.
    const Get gets[] = {
        {e1, 1},
        {obj + ".3.5.10.0.0.1.4.10.0.0.2", -0x81},
        {obj + ".4.4.10.0.0.1.4.10.0.0.2", -0x81},
        {obj + ".3.4.10.0.0.1.4.10.0.0.9", -0x81},
        {e1 + ".1", -0x81},
    };
    for (const auto& g : gets) {
        SCOPED_TRACE(g.oid);
        Vb vb(g.oid, Int(0));
        Ctx ctx("3.1.2");
        EXPECT_EQ(row.GetData(&vb.vb, &ctx), 1);
        // Exception types start at 0x80 and are negated, so one integer comparison covers both
        // values and misses.
        EXPECT_EQ(vb.vb.value.type >= 0x80 ? -(int)vb.vb.value.type : vb.vb.value.v.i, g.value);
    }

    struct Next {
        std::string from;
        bool before;
        std::string expect;  // "" for endOfMibView
        int value;
    };
    const Next nexts[] = {
        {obj, true, e4, 4},
        {obj + ".3", false, e4, 4},
        {obj + ".2.9", false, e4, 4},  // from an earlier row
        {e4, false, e1, 1},
        {e1, false, e3, 3},            // the entry between answers endOfMibView and is skipped
        {obj + ".3.4.10.0", false, e1, 1},
        {obj + ".3.4.10.0.0.1.4.10.0.0.300", false, e3, 3},
        {obj + ".3.7", false, "", 0},
        {e3, false, "", 0},
        {obj + ".4", false, "", 0},
    };
    for (const auto& n : nexts) {
        SCOPED_TRACE(n.from);
        Vb vb(n.from, Int(0));
        Ctx ctx("3.1.2");
        ctx.ctx.before = n.before;
        EXPECT_EQ(row.GetNextData(&vb.vb, &ctx), 1);
        if (n.expect.empty()) {
            EXPECT_EQ(vb.vb.value.type, KX_ASN_ENDOFMIBVIEW);
        } else {
            // On success the binding's identifier is replaced by the full instance found, with the
            // row index and both address lengths put back.
            EXPECT_EQ(testprobe::Text(vb.vb.oid), n.expect);
            EXPECT_EQ(vb.vb.value.v.i, n.value);
        }
    }
}

TEST(TreeCtrlRow, ActivationKeepsDroppedFrames)
{
    PairRow row;
    row.Drop();
    row.Activate();
    row.Deactivate();
    // The frame dropped before activation must still be counted after a full activate and
    // deactivate cycle.
    EXPECT_EQ(row.GetDroppedFrames(), 1u);
    EXPECT_EQ(row.GetKeyLength(), 8);
}

}  // namespace
