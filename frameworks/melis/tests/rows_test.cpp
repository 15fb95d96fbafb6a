// Keys and the table's own row operations (no requests): order, wildcard
// lookups, adding, removing, filtering, shifting and binding lists.
#include "test_support.h"

#include <initializer_list>

using namespace mt;
using melis::IMelisTable;

namespace {

// Builds both keys without wildcard arguments and compares them with the key's own operator<. An
// empty list gives a key of length 0.
bool Less(std::initializer_list<uint32_t> a, std::initializer_list<uint32_t> b)
{
    return IMelisTable::CKey(a.begin(), static_cast<int>(a.size())) <
           IMelisTable::CKey(b.begin(), static_cast<int>(b.size()));
}

// Copies the indexes in iteration order, so comparing the result checks both which rows are left
// and how they are sorted.
std::vector<std::vector<uint32_t>> Indexes(const IMelisTable& t)
{
    std::vector<std::vector<uint32_t>> out;
    for (const melis::IMelisRow* r : t)
        out.emplace_back(r->GetVIndex(), r->GetVIndex() + r->GetIndexLen());
    return out;
}

// The row counts its removal in the table's own counter, which tests compare with the rows they
// expect to have gone. The table owns the row once AddRow succeeds, so the returned pointer is
// good only while the row stays there.
DataRow* Add(DataTable& t, uint32_t a, uint32_t b, int value = 0)
{
    auto* r = new DataRow(value, &t.removals);
    EXPECT_TRUE(t.AddRow(r, a, b));
    return r;
}

} // namespace

TEST(Key, OrderIsUnsignedAndPrefixFirst)
{
    // In each pair a sorts strictly before b. {1} comes before {4294967295}, which a signed
    // comparison would read as -1 and put first.
    struct Case {
        std::initializer_list<uint32_t> a, b;
    } cases[] = {
        {{1, 2}, {1, 2, 0}},
        {{1, 2, 0}, {1, 3}},
        {{1, 3}, {2}},
        {{1}, {4294967295u}},
        {{1, 4294967295u}, {2, 0}},
        {{}, {0}},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(Less(c.a, c.b));
        EXPECT_FALSE(Less(c.b, c.a));
    }
    EXPECT_FALSE(Less({1, 2}, {1, 2}));
    // A negative length counts as 0.
    const uint32_t one = 1;
    EXPECT_EQ(IMelisTable::CKey(&one, -3).Len(), 0);
}

TEST(Key, WildcardPositionsAreSkipped)
{
    const uint32_t pattern[] = {5, 0};
    const uint32_t row[] = {5, 7};
    const uint32_t other[] = {6, 7};
    // The last two arguments turn wildcards on and make 0 the wildcard number, so {5, 0} needs a 5
    // in first place and takes anything in second.
    IMelisTable::CKey wild(pattern, 2, true, 0);
    EXPECT_TRUE(wild.Matches(IMelisTable::CKey(row, 2)));
    EXPECT_FALSE(wild.Matches(IMelisTable::CKey(other, 2)));
    // A wildcard stands for one number, not for a missing one: a key of length 1 does not match a
    // pattern of length 2.
    EXPECT_FALSE(wild.Matches(IMelisTable::CKey(row, 1)));
    EXPECT_FALSE(IMelisTable::CKey(pattern, 2).Matches(IMelisTable::CKey(row, 2)));
}

TEST(Rows, AddRowRefusals)
{
    DataTable t;
    // A refused row still belongs to the test, so the same object is offered again until
    // AddRow(row, 1, 2) takes it.
    auto* row = new DataRow();
    const uint32_t three[] = {1, 2, 3};
    EXPECT_FALSE(t.AddRow(nullptr, three, 2));
    EXPECT_FALSE(t.AddRow(row, three, 3));   // the index is two long
    EXPECT_FALSE(t.AddRow(row, three, 0));
    EXPECT_FALSE(t.AddRow(row, 1, 2, 3));
    EXPECT_TRUE(t.AddRow(row, 1, 2));
    EXPECT_EQ(row->GetTable(), &t);

    auto* dup = new DataRow();
    EXPECT_FALSE(t.AddRow(dup, 1, 2));   // stays the caller's
    // The refused duplicate must not point at the table, since the test deletes it itself.
    EXPECT_EQ(dup->GetTable(), nullptr);
    delete dup;
    EXPECT_EQ(t.size(), 1u);
}

TEST(Rows, WildcardLookupsAreTheModulesOnly)
{
    DataTable t(true, true);
    DataRow* r57 = Add(t, 5, 7);
    DataRow* r60 = Add(t, 6, 0);
    EXPECT_EQ(t.FindRow(5, 0), r57);       // wildcard
    EXPECT_EQ(t.FindRow(6, 0), r60);       // the exact index first
    EXPECT_EQ(t.FindRow(0, 7), r57);
    EXPECT_EQ(t.FindRow(5, 8), nullptr);
    // A hit gives an iterator to the row pointer. A miss gives end(), which is compared and not
    // dereferenced.
    EXPECT_EQ(*t.FindRowIt(5u, 0u), r57);
    EXPECT_TRUE(t.FindRowIt(9u, 0u) == t.end());

    // Without the wildcard flag, 0 is just a number.
    DataTable exact;
    Add(exact, 5, 7);
    EXPECT_EQ(exact.FindRow(5, 0), nullptr);
}

TEST(Rows, FindRowItWithPrefix)
{
    DataTable t(true, true);
    Add(t, 2, 9);
    DataRow* r31 = Add(t, 3, 1);
    Add(t, 3, 2);
    const uint32_t three = 3, four = 4, zero[] = {0};
    // Both (3, 1) and (3, 2) have the prefix; the first in index order is the answer.
    EXPECT_EQ(*t.FindRowIt(&three, 1, true), r31);
    EXPECT_TRUE(t.FindRowIt(&four, 1, true) == t.end());
    EXPECT_EQ(*t.FindRowIt(zero, 1, true), *t.begin());   // wildcard first position
}

TEST(Rows, RemovePrefixClearAndHiddenRows)
{
    DataTable t;
    Add(t, 3, 1);
    Add(t, 3, 2);
    Add(t, 4, 1);
    // One call removes one row, the first with the prefix: (3, 1) goes and (3, 2) stays.
    EXPECT_TRUE(t.RemoveRowWithPrefix(3));
    EXPECT_EQ(Indexes(t), (std::vector<std::vector<uint32_t>>{{3, 2}, {4, 1}}));
    EXPECT_FALSE(t.RemoveRowWithPrefix(5));
    EXPECT_TRUE(t.RemoveRow(4, 1));
    EXPECT_FALSE(t.RemoveRow(4, 1));
    EXPECT_EQ(t.removals, 2);

    DataRow* hidden = Add(t, 7, 7);
    hidden->AddFlags(melis::IMelisRow::FLAG_HIDDEN);
    EXPECT_EQ(t.FindRow(7, 7), hidden);   // hidden only from GET and GETNEXT

    t.ClearTable();
    EXPECT_EQ(t.size(), 0u);
    // Two removals from before plus (3, 2) and the hidden row: clearing runs OnRemoval for each
    // row it drops.
    EXPECT_EQ(t.removals, 4);
}

TEST(Rows, FilterAndFilterRows)
{
    DataTable t;
    Add(t, 1, 1, 5);
    Add(t, 2, 1, 1);
    Add(t, 2, 2, 9);
    Add(t, 2, 3, 2);
    Add(t, 3, 1, 1);
    int threshold = 3;
    // OnFilter answers 2 (remove) for a value below the threshold and 1 (keep) otherwise. Under 2
    // the values 1 and 2 are below 3, while 9 stays; (3, 1) also holds 1 but lies outside the
    // prefix.
    t.Filter(&threshold, 2);   // only rows under 2: (2,1) and (2,3) go
    EXPECT_EQ(Indexes(t), (std::vector<std::vector<uint32_t>>{{1, 1}, {2, 2}, {3, 1}}));
    t.Filter(&threshold, 0);   // every row: (3,1) goes
    EXPECT_EQ(Indexes(t), (std::vector<std::vector<uint32_t>>{{1, 1}, {2, 2}}));
    Add(t, 4, 4, 4);
    t.FilterRows(&DataRow::IsOdd, nullptr);   // 5 and 9 go
    EXPECT_EQ(Indexes(t), (std::vector<std::vector<uint32_t>>{{4, 4}}));
}

TEST(Rows, ShiftDownPushesAHistoryOnePlace)
{
    DataTable t;
    Add(t, 1, 1, 10);
    Add(t, 1, 2, 20);
    Add(t, 2, 1, 99);
    const uint32_t prefix = 1;
    auto* fresh = new DataRow(30);
    // The rows under prefix 1 hold 10 and 20. The new 30 takes (1, 1), 10 moves to (1, 2), and 20
    // has no place left, so its row is returned to the caller, who then owns it. The row under 2
    // is not touched.
    melis::IMelisRow* out = t.ShiftDown(&prefix, 1, fresh);
    ASSERT_NE(out, fresh);
    EXPECT_EQ(static_cast<DataRow*>(out)->value, 20);   // pushed off the end
    EXPECT_EQ(out->GetTable(), nullptr);
    EXPECT_EQ(out->GetVIndex(), nullptr);
    EXPECT_EQ(t.removals, 1);
    delete out;
    EXPECT_EQ(static_cast<DataRow*>(t.FindRow(1, 1))->value, 30);
    EXPECT_EQ(static_cast<DataRow*>(t.FindRow(1, 2))->value, 10);
    EXPECT_EQ(static_cast<DataRow*>(t.FindRow(2, 1))->value, 99);

    // No row with the prefix: the row comes back without an index.
    const uint32_t none = 7;
    auto* lone = new DataRow(1);
    // Getting the same pointer back means nothing was shifted, and the caller still has to delete
    // the row.
    EXPECT_EQ(t.ShiftDown(&none, 1, lone), lone);
    EXPECT_EQ(lone->GetTable(), nullptr);
    delete lone;
    EXPECT_EQ(t.size(), 3u);
}

TEST(Rows, StorageTypeChecks)
{
    DataRow r;
    EXPECT_EQ(r.GetStorageType(), melis::ST_NONVOLATILE);
    // A nonvolatile row may become volatile (2) but not permanent (4).
    EXPECT_TRUE(r.CheckStorageType(2));
    EXPECT_FALSE(r.CheckStorageType(4));
    // InitStorageType sets the type directly, even to the permanent that the check above refuses
    // for a change.
    r.InitStorageType(melis::ST_PERMANENT);
    EXPECT_FALSE(r.CheckStorageType(3));
}

TEST(Rows, RefreshPeriod)
{
    struct Counting : DataRow {
        void Refresh() override { ++n; }
        int n = 0;
    };
    // Static, so the lambda below can read it without a capture.
    static uint32_t now = 1000;
    melis::SetUptimeSource([] { return now; });
    struct Periodic : melis::IMelisRow {
        Periodic() : IMelisRow(50) {}
        void Get(int, KX_ASNVALUE_T*) const override {}
        void Refresh() override { ++n; }
        int n = 0;
    } p;
    // The first call refreshes at 1000. At 1050 exactly 50 have passed and the row is not due yet;
    // at 1051 it is.
    p.MaybeRefresh();
    now = 1050;
    p.MaybeRefresh();
    EXPECT_EQ(p.n, 1);
    now = 1051;
    p.MaybeRefresh();
    EXPECT_EQ(p.n, 2);

    // DataRow gives its base no period, so each call refreshes.
    Counting every;
    every.MaybeRefresh();
    every.MaybeRefresh();
    EXPECT_EQ(every.n, 2);
    // Takes the test clock away again, so that later tests do not run on its fixed time.
    melis::SetUptimeSource(nullptr);
}
