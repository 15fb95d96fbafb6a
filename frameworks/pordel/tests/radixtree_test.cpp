/*
 * Checks an ordered radix tree that maps byte keys to data objects made by a factory and owned by
 * the tree. Each Entry keeps a copy of its key, so a search can be checked twice: by the object
 * returned and by the key written back into the caller's buffer. Entry also counts its live
 * objects, and the fixture expects none after each test, so every test checks as well that the
 * tree deletes what the factory made. Trees must therefore be local to the test or deleted before
 * it ends.
 */
#include <pordel/radixtree.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Key = std::vector<unsigned char>;

// KeepEven, Never and Collect are handed to the tree as CRadixTree::WalkFn through a static_cast
// from a member of the derived class. That is valid only because all data in these trees are Entry
// objects.
struct Entry : CRadixTreeData {
    explicit Entry(const unsigned char* k, int n) : key(k, k + n) { ++alive; }
    ~Entry() override { --alive; }
    // When pruning, true keeps the entry and false deletes it; the last key byte decides.
    bool KeepEven(const unsigned char* k, int n, void*) { return (k[n - 1] % 2) == 0; }
    bool Never(const unsigned char*, int, void*) { return false; }
    // arg must point to a std::vector<Key>. Returning true lets the walk go on.
    bool Collect(const unsigned char* k, int n, void* arg)
    {
        static_cast<std::vector<Key>*>(arg)->emplace_back(k, k + n);
        return true;
    }
    Key key;
    static int alive;
};
int Entry::alive = 0;

int factoryCalls = 0;
// Only the tree calls the factory, and it takes over the object returned. The counter shows when
// an existing key is reused instead.
CRadixTree::Factory MakeFactory()
{
    return [](const unsigned char* k, int n) -> CRadixTreeData* {
        ++factoryCalls;
        return new Entry(k, n);
    };
}

Key KeyOf(const CRadixTreeData* d)
{
    return static_cast<const Entry*>(d)->key;
}

class RadixTreeTest : public ::testing::Test {
protected:
    void SetUp() override { factoryCalls = 0; }
    // Runs after the locals of the test body are destroyed, so trees declared there have already
    // released their data.
    void TearDown() override { EXPECT_EQ(Entry::alive, 0); }
    void Add(CRadixTree& t, Key k) { ASSERT_NE(t.CreateEntry(k.data(), (int)k.size()), nullptr); }
};

TEST_F(RadixTreeTest, FindFirstCases)
{
    struct Case {
        Key start;
        bool inclusive;
        bool found;
        Key expect;
    };
    const Case cases[] = {
        {{0x01, 0x09}, true, true, {0x02, 0x00}},   // no sibling above: next branch up
        {{0x01, 0x09}, false, true, {0x02, 0x00}},
        {{0x01, 0x05}, true, true, {0x01, 0x05}},
        {{0x01, 0x05}, false, true, {0x02, 0x00}},
        {{0x00, 0x00}, true, true, {0x01, 0x05}},
        {{0x00, 0x00}, false, true, {0x01, 0x05}},
        {{0x01, 0x00}, false, true, {0x01, 0x05}},
        {{0x02, 0x00}, false, false, {}},
        {{0x02, 0x01}, true, false, {}},
        {{0xff, 0xff}, true, false, {}},
    };
    CRadixTree t(MakeFactory());
    Add(t, {0x01, 0x05});
    Add(t, {0x02, 0x00});
    for (const auto& c : cases) {
        // A fresh copy for each case, since FindFirst overwrites the buffer with the key it found.
        Key buf = c.start;
        CRadixTreeData* d = t.FindFirst(buf.data(), 2, c.inclusive);
        SCOPED_TRACE(testing::PrintToString(c.start) + (c.inclusive ? " incl" : " excl"));
        ASSERT_EQ(d != nullptr, c.found);
        if (c.found) {
            EXPECT_EQ(KeyOf(d), c.expect);
            EXPECT_EQ(buf, c.expect);
        }
    }
    Key buf = {0x01, 0x09};
    ASSERT_NE(t.FindFirst(buf.data(), 2, true), nullptr);
    // The search above left 02 00 in the buffer, the last key in the tree, so there is no next
    // one.
    EXPECT_EQ(t.FindNext(buf.data(), 2), nullptr);
}

TEST_F(RadixTreeTest, OrderedSearchMatchesSortedKeys)
{
    // Random 3-byte keys: FindFirst from every possible neighbour and a full
    // FindNext walk agree with a sorted set.
    std::mt19937 rng(7);
    std::set<Key> keys;
    CRadixTree t(MakeFactory());
    for (int i = 0; i < 300; ++i) {
        // With only 4 and 8 values for the first two bytes many keys share branches, and the fixed
        // seed repeats the same keys on each run.
        Key k = {(unsigned char)(rng() % 4), (unsigned char)(rng() % 8), (unsigned char)(rng() % 256)};
        keys.insert(k);
        Add(t, k);
    }
    // Duplicate random keys collapse in the set, and CreateEntry adds nothing for a key already
    // present, so both counts agree.
    EXPECT_EQ(t.GetCount(), (int)keys.size());

    std::vector<Key> walked;
    Key buf(3, 0);
    for (CRadixTreeData* d = t.FindFirst(buf.data(), 3, true); d; d = t.FindNext(buf.data(), 3)) {
        EXPECT_EQ(KeyOf(d), buf);
        walked.push_back(buf);
    }
    EXPECT_EQ(walked, std::vector<Key>(keys.begin(), keys.end()));

    for (int i = 0; i < 500; ++i) {
        // Each of the first two ranges is one wider than for the stored keys. A first byte of 4,
        // for example, lies above all of them and must find nothing.
        Key probe = {(unsigned char)(rng() % 5), (unsigned char)(rng() % 9), (unsigned char)(rng() % 256)};
        for (bool incl : {true, false}) {
            // lower_bound gives the first key not less than the probe, which is the inclusive
            // search; upper_bound gives the first one greater, the exclusive search. Both compare
            // unsigned bytes from left to right, as the tree does.
            auto it = incl ? keys.lower_bound(probe) : keys.upper_bound(probe);
            Key b = probe;
            CRadixTreeData* d = t.FindFirst(b.data(), 3, incl);
            if (it == keys.end()) {
                EXPECT_EQ(d, nullptr);
            } else {
                ASSERT_NE(d, nullptr);
                EXPECT_EQ(b, *it);
            }
        }
    }
}

TEST_F(RadixTreeTest, CreateEntryTwiceCallsFactoryOnce)
{
    CRadixTree t(MakeFactory());
    Key k = {9, 9};
    CRadixTreeData* a = t.CreateEntry(k.data(), 2);
    CRadixTreeData* b = t.CreateEntry(k.data(), 2);
    EXPECT_EQ(a, b);
    EXPECT_EQ(factoryCalls, 1);
    EXPECT_EQ(t.GetCount(), 1);
    EXPECT_EQ(t.FindEntry(k.data(), 2), a);
    Key other = {9, 8};
    EXPECT_EQ(t.FindEntry(other.data(), 2), nullptr);
    EXPECT_EQ(t.FindEntry(k.data(), 1), nullptr);  // inner node carries no data
}

// Lengths from 1 to MAX_KEY are accepted; 0 and MAX_KEY + 1 give null for creation, and the longer
// one for searching too. A tree without a factory cannot create entries at all.
TEST_F(RadixTreeTest, KeyLengthLimits)
{
    CRadixTree t(MakeFactory());
    Key longest(CRadixTree::MAX_KEY, 0x11);
    Key tooLong(CRadixTree::MAX_KEY + 1, 0x11);
    EXPECT_NE(t.CreateEntry(longest.data(), (int)longest.size()), nullptr);
    EXPECT_EQ(t.CreateEntry(tooLong.data(), (int)tooLong.size()), nullptr);
    EXPECT_EQ(t.CreateEntry(longest.data(), 0), nullptr);
    EXPECT_EQ(t.FindFirst(tooLong.data(), (int)tooLong.size(), true), nullptr);
    Key buf(CRadixTree::MAX_KEY, 0);
    EXPECT_NE(t.FindFirst(buf.data(), (int)buf.size(), true), nullptr);
    EXPECT_EQ(buf, longest);
    CRadixTree noFactory;
    EXPECT_EQ(noFactory.CreateEntry(longest.data(), 2), nullptr);
}

TEST_F(RadixTreeTest, DoWalkInKeyOrderAndStops)
{
    CRadixTree t(MakeFactory());
    Add(t, {0x02, 0x00});
    Add(t, {0x01, 0x05});
    Add(t, {0x01, 0x04});
    std::vector<Key> seen;
    EXPECT_TRUE(t.DoWalk(static_cast<CRadixTree::WalkFn>(&Entry::Collect), &seen));
    EXPECT_EQ(seen, (std::vector<Key>{{0x01, 0x04}, {0x01, 0x05}, {0x02, 0x00}}));

    int visits = 0;
    // The callback returns true on the first visit and false on the second, so the third entry is
    // never reached and DoWalk reports the early stop as false.
    EXPECT_FALSE(t.DoWalk([&](CRadixTreeData*, const unsigned char*, int) { return ++visits < 2; }));
    EXPECT_EQ(visits, 2);
}

TEST_F(RadixTreeTest, PruneByFunction)
{
    CRadixTree t(MakeFactory());
    for (unsigned char b = 0; b < 6; ++b)
        Add(t, {0x01, b});
    Add(t, {0x07, 0x01});
    EXPECT_TRUE(t.Prune(static_cast<CRadixTree::WalkFn>(&Entry::KeepEven), nullptr));
    // Under 01 the last bytes 0 to 5 leave 0, 2 and 4; 07 01 is odd and goes as well.
    EXPECT_EQ(t.GetCount(), 3);
    std::vector<Key> seen;
    t.DoWalk(static_cast<CRadixTree::WalkFn>(&Entry::Collect), &seen);
    EXPECT_EQ(seen, (std::vector<Key>{{0x01, 0x00}, {0x01, 0x02}, {0x01, 0x04}}));

    // Prune returns false here because nothing is left, whereas the call above returned true with
    // three entries remaining.
    EXPECT_FALSE(t.Prune(static_cast<CRadixTree::WalkFn>(&Entry::Never), nullptr));
    EXPECT_EQ(t.GetCount(), 0);
    Key buf = {0, 0};
    EXPECT_EQ(t.FindFirst(buf.data(), 2, true), nullptr);
}

TEST_F(RadixTreeTest, PruneByKey)
{
    CRadixTree t(MakeFactory());
    Add(t, {0x01, 0x05});
    Add(t, {0x02, 0x00});
    Key missing = {0x01, 0x06};
    // Pruning a key that is not there changes nothing and still returns true, as entries remain.
    EXPECT_TRUE(t.Prune(missing.data(), 2));
    EXPECT_EQ(t.GetCount(), 2);
    Key k = {0x01, 0x05};
    EXPECT_TRUE(t.Prune(k.data(), 2));
    EXPECT_EQ(t.GetCount(), 1);
    EXPECT_EQ(t.FindEntry(k.data(), 2), nullptr);
    // the emptied branch 01 is gone: a search from 01 00 lands on 02 00
    Key buf = {0x01, 0x00};
    ASSERT_NE(t.FindFirst(buf.data(), 2, true), nullptr);
    EXPECT_EQ(buf, (Key{0x02, 0x00}));
    // A length of 0 gives false although 02 00 is still stored, so false alone does not prove that
    // the tree is empty.
    EXPECT_FALSE(t.Prune(k.data(), 0));
    Key last = {0x02, 0x00};
    EXPECT_FALSE(t.Prune(last.data(), 2));
    EXPECT_EQ(t.GetCount(), 0);
}

TEST_F(RadixTreeTest, FindNextAfterChangeStartsFromBuffer)
{
    CRadixTree t(MakeFactory());
    Add(t, {0x01, 0x01});
    Add(t, {0x03, 0x03});
    Key buf = {0, 0};
    ASSERT_NE(t.FindFirst(buf.data(), 2, true), nullptr);
    Add(t, {0x02, 0x02});  // shifts the children the position points at
    ASSERT_NE(t.FindNext(buf.data(), 2), nullptr);
    // The new key is found because FindNext searches again from the key in the buffer, 01 01, once
    // the tree has changed.
    EXPECT_EQ(buf, (Key{0x02, 0x02}));
    ASSERT_NE(t.FindNext(buf.data(), 2), nullptr);
    EXPECT_EQ(buf, (Key{0x03, 0x03}));
    EXPECT_EQ(t.FindNext(buf.data(), 2), nullptr);
}

TEST_F(RadixTreeTest, ResetAndArrays)
{
    CRadixTree* trees = CRadixTree::NewArray(3, MakeFactory());
    Key k = {4, 4};
    ASSERT_NE(trees[2].CreateEntry(k.data(), 2), nullptr);
    EXPECT_EQ(trees[0].GetCount(), 0);
    EXPECT_EQ(trees[2].GetCount(), 1);
    trees[2].Reset();
    EXPECT_EQ(trees[2].GetCount(), 0);
    EXPECT_EQ(trees[2].FindEntry(k.data(), 2), nullptr);
    ASSERT_NE(trees[1].CreateEntry(k.data(), 2), nullptr);
    // trees[1] still holds an entry at this point, and TearDown fails unless it is deleted with
    // the array.
    CRadixTree::DeleteArray(trees);  // deletes the data of every tree
}

}  // namespace
