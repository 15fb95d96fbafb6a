// Control tables and groups called directly: row creation and removal by
// SET with undo, GETNEXT over rows and data tables, row ids, packet routing,
// the group's scalars.
#include "unit.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>

using namespace unit;
using testprobe::counters;
using testprobe::TestGroup;
using testprobe::TestRow;

namespace {

TestRow* RowOf(CCtrlTable* t, int index)
{
    // A missing row stays a null pointer through the cast, so callers can test the result.
    return static_cast<TestRow*>(t->FindRow(index));
}

// Gives each test a fresh RowStatus group and clears the shared hook counters. The table pointer
// is taken from the group, so group must stay declared before it.
class CtrlTableTest : public ::testing::Test {
protected:
    void SetUp() override { counters.Reset(); }
    TestGroup group{CTRLROW_ROWSTATUS};
    CCtrlTable* table = group.GetTable();

    // a committed row in notInService (ready) or active
    TestRow* Make(int index, bool active, int buckets = 3)
    {
        // createAndGo is refused on a row without buckets, so the same request sets them. With
        // createAndWait the buckets are what puts the new row into 2 and not 3.
        EXPECT_EQ(Request(table, {{"2.1.8", index, Int(buckets)}, {"2.1.7", index, Int(active ? 4 : 5)}}), 0);
        return RowOf(table, index);
    }
};

TEST_F(CtrlTableTest, SetCreatesMissingRowThroughReadCreateColumn)
{
    // The request writes only data control. The other columns must come from the row's defaults,
    // and without buckets the row stays at 3.
    EXPECT_EQ(Request(table, {{"2.1.3", 5, Int(1)}}), 0);
    TestRow* row = RowOf(table, 5);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(GetInt(table, "2.1.7", 5), 3);  // notReady
    EXPECT_EQ(GetStr(table, "2.1.6", 5), "default owner");
    EXPECT_EQ(GetStr(table, "2.1.2", 5), testprobe::DefaultDataSource());
    EXPECT_TRUE(row->IsCommitted());
    EXPECT_FALSE(row->IsCreatedByAgent());
}

TEST_F(CtrlTableTest, RowsAreNotCreatedOutsideReserveOrReadCreate)
{
    struct Case {
        const char* what;
        const char* column;
        int64_t index;
        KX_SETPHASE_T phase;
        int expectErr;
        int expectAnswer;
    };
    // The value sent is always 5, createAndWait, which would create a row if the column, index and
    // phase allowed it. Error 11 with answer 0 means that there is no such instance to create. A
    // later phase without its reserve is answered but fails with 5, and an undo with nothing to
    // undo succeeds quietly.
    const Case cases[] = {
        {"read-only column", "2.1.1", 5, KX_PHASE_RESERVE, 11, 0},
        {"index 0", "2.1.7", 0, KX_PHASE_RESERVE, 11, 0},
        {"index 2^31", "2.1.7", 2147483648LL, KX_PHASE_RESERVE, 11, 0},
        {"commit without reserve", "2.1.7", 5, KX_PHASE_COMMIT, 5, 1},
        {"consistent without reserve", "2.1.7", 5, KX_PHASE_CONSISTENT, 5, 1},
        {"undo of nothing", "2.1.7", 5, KX_PHASE_UNDO, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The index is kept in 64 bits because 2147483648 does not fit into an int and has to
        // reach the OID unchanged.
        Vb vb(std::string(testprobe::kBase) + "." + c.column + "." + std::to_string(c.index), Int(5));
        Ctx ctx(c.column, c.phase, 3);
        KX_SNMPERROR_T err{0, 0};
        EXPECT_EQ(table->Set(&vb.vb, &ctx, &err), c.expectAnswer);
        EXPECT_EQ(err.status, c.expectErr);
        // Whatever the error was, no half-made row may be left in the table.
        EXPECT_EQ(table->GetRowCount(), 0);
    }
    // an instance that is not exactly one index
    Vb deep(Inst("2.1.7", 5) + ".1", Int(5));
    Ctx ctx("2.1.7", KX_PHASE_RESERVE, 3);
    KX_SNMPERROR_T err{0, 0};
    // The name goes one sub-identifier past the index, so it names no row even though 5 would be a
    // valid index.
    EXPECT_EQ(table->Set(&deep.vb, &ctx, &err), 0);
    EXPECT_EQ(err.status, 11);
}

TEST_F(CtrlTableTest, FailedRequestRemovesTheRowsItCreated)
{
    // Receives the position of the failing binding, counted from 1.
    int at = 0;
    // the third binding fails at reserve
    EXPECT_EQ(Request(table, {{"2.1.8", 4, Int(3)}, {"2.1.7", 4, Int(4)}, {"2.1.6", 4, Str("\x01")}}, 5, &at), 10);
    EXPECT_EQ(at, 3);
    EXPECT_EQ(table->FindRow(4), nullptr);
    // a failure at commit: the row was already activated
    EXPECT_EQ(Request(table, {{"2.1.8", 6, Int(3)}, {"2.1.7", 6, Int(4)}, {"2.1.9", 6, Int(1)}}, 5, &at), 14);
    // Column 2.1.9 passes the first phases and fails at commit with 14. By then the status binding
    // has activated row 6, so the undo has to deactivate the row before removing it.
    EXPECT_EQ(at, 3);
    EXPECT_EQ(table->FindRow(6), nullptr);
    // Both counts belong to row 6 alone: the first request failed at reserve, before any commit.
    EXPECT_EQ(counters.activations, 1);
    EXPECT_EQ(counters.deactivations, 1);
    // a row whose own reserve fails is not kept either
    EXPECT_EQ(Request(table, {{"2.1.8", 7, Int(11)}}), 10);
    EXPECT_EQ(table->GetRowCount(), 0);
}

TEST_F(CtrlTableTest, FailedRequestRestoresExistingRow)
{
    TestRow* row = Make(3, false);
    counters.Reset();
    int at = 0;
    EXPECT_EQ(Request(table, {{"2.1.7", 3, Int(1)}, {"2.1.6", 3, Str("changed")}, {"2.1.9", 3, Int(1)}}, 5, &at), 14);
    EXPECT_EQ(at, 3);
    // The same object must survive: undo puts the old values back into an existing row and does
    // not replace it.
    EXPECT_EQ(RowOf(table, 3), row);
    EXPECT_EQ(GetInt(table, "2.1.7", 3), 2);
    EXPECT_EQ(GetStr(table, "2.1.6", 3), "default owner");
    // Going active was committed before the third binding failed, so the undo shows up as one
    // matching deactivation.
    EXPECT_EQ(counters.activations, 1);
    EXPECT_EQ(counters.deactivations, 1);
}

TEST_F(CtrlTableTest, DestroyNeedsPermissionAndCanBeUndone)
{
    // Row 3 is the one to destroy; row 8 supplies a binding that fails at commit after the destroy
    // has been committed.
    Make(3, true);
    Make(8, false);
    EXPECT_EQ(Request(table, {{"2.1.7", 3, Int(6)}}, 0), 17);
    ASSERT_NE(table->FindRow(3), nullptr);

    // destroy, then a later binding of the request fails: the row is back, active
    counters.Reset();
    EXPECT_EQ(Request(table, {{"2.1.7", 3, Int(6)}, {"2.1.9", 8, Int(1)}}), 14);
    TestRow* row = RowOf(table, 3);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->IsActive());
    EXPECT_FALSE(row->IsDestroyPending());
    EXPECT_EQ(counters.deactivations, 1);
    EXPECT_EQ(counters.activations, 1);
    // Nothing was deleted in between: the destroyed row is kept until its request can no longer be
    // undone.
    EXPECT_EQ(counters.destroyed, 0);

    // a destroy that succeeds: gone at once, deleted when the next request comes
    EXPECT_EQ(Request(table, {{"2.1.7", 3, Int(6)}}), 0);
    EXPECT_EQ(table->FindRow(3), nullptr);
    // GetInt gives an exception as its negative type, here noSuchInstance.
    EXPECT_EQ(GetInt(table, "2.1.7", 3), -0x81);
    EXPECT_EQ(Request(table, {{"2.1.8", 8, Int(2)}}), 0);
    // The request on row 8 carries another change altogether; its arrival is enough to delete row
    // 3 for good.
    EXPECT_EQ(counters.destroyed, 1);
}

TEST_F(CtrlTableTest, EntryStatusTable)
{
    // The fixture's group uses RowStatus, so this test builds its own with the other kind.
    TestGroup entries(CTRLROW_ENTRYSTATUS);
    CCtrlTable* t = entries.GetTable();
    EXPECT_EQ(Request(t, {{"2.1.7", 2, Int(2)}}), 0);  // createRequest
    EXPECT_EQ(GetInt(t, "2.1.7", 2), 3);             // underCreation
    EXPECT_EQ(Request(t, {{"2.1.7", 2, Int(1)}}), 12);  // not ready
    // Setting a bucket in the same request makes the entry ready, so the change to valid that was
    // refused just above now passes.
    EXPECT_EQ(Request(t, {{"2.1.8", 2, Int(1)}, {"2.1.7", 2, Int(1)}}), 0);
    EXPECT_EQ(GetInt(t, "2.1.7", 2), 1);
    EXPECT_EQ(Request(t, {{"2.1.7", 2, Int(2)}}), 12);  // createRequest on a valid row
    EXPECT_EQ(Request(t, {{"2.1.7", 2, Int(4)}}, 0), 17);
    EXPECT_EQ(Request(t, {{"2.1.7", 2, Int(4)}}), 0);
    EXPECT_EQ(t->FindRow(2), nullptr);
}

// A status that names a state of an existing row never creates one: only
// createAndGo/createAndWait (RowStatus) or createRequest (EntryStatus) do,
// and destroy/invalid of a missing row leaves nothing. Indexes outside
// 1..65535 are not created at all.
TEST_F(CtrlTableTest, OnlyCreatingValuesMakeRows)
{
    TestGroup entries(CTRLROW_ENTRYSTATUS);
    CCtrlTable* rows = table;
    CCtrlTable* ents = entries.GetTable();
    struct Case {
        const char* what;
        CCtrlTable* t;
        std::vector<Binding> binds;
        int expect;
        bool rowAfter;
    };
    // The cases share the two tables and run in order. Row 5 must stay missing through the refused
    // values, so createAndGo, which really makes it, comes after them. Rows 5, 6 and 7 and entry 6
    // then remain for the checks after the loop.
    const Case cases[] = {
        {"active", rows, {{"2.1.7", 5, Int(1)}}, 12, false},
        {"notInService", rows, {{"2.1.7", 5, Int(2)}}, 12, false},
        {"a column, then active", rows, {{"2.1.8", 5, Int(3)}, {"2.1.7", 5, Int(1)}}, 12, false},
        {"a column, then notInService", rows, {{"2.1.8", 5, Int(3)}, {"2.1.7", 5, Int(2)}}, 12, false},
        {"notReady", rows, {{"2.1.7", 5, Int(3)}}, 10, false},
        {"destroy", rows, {{"2.1.7", 5, Int(6)}}, 0, false},
        {"createAndGo", rows, {{"2.1.8", 5, Int(3)}, {"2.1.7", 5, Int(4)}}, 0, true},
        {"createAndWait", rows, {{"2.1.7", 6, Int(5)}}, 0, true},
        {"a column alone", rows, {{"2.1.8", 7, Int(3)}}, 0, true},
        {"index 65535", rows, {{"2.1.7", 65535, Int(5)}}, 0, true},
        {"index 65536", rows, {{"2.1.7", 65536, Int(5)}}, 11, false},
        {"index 65536 by a column", rows, {{"2.1.8", 65536, Int(3)}}, 11, false},
        {"valid", ents, {{"2.1.7", 5, Int(1)}}, 12, false},
        {"underCreation", ents, {{"2.1.7", 5, Int(3)}}, 12, false},
        {"a column, then valid", ents, {{"2.1.8", 5, Int(3)}, {"2.1.7", 5, Int(1)}}, 12, false},
        {"invalid", ents, {{"2.1.7", 5, Int(4)}}, 0, false},
        {"createRequest", ents, {{"2.1.7", 6, Int(2)}}, 0, true},
        {"entry index 100000", ents, {{"2.1.7", 100000, Int(2)}}, 11, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All bindings of a case name the same row, so the first one gives the index to look up.
        const int index = c.binds.front().row;
        EXPECT_EQ(Request(c.t, c.binds), c.expect);
        EXPECT_EQ(c.t->FindRow(index) != nullptr, c.rowAfter);
    }
    // the rows exist now: the states of existing rows are taken
    EXPECT_EQ(Request(rows, {{"2.1.7", 7, Int(1)}}), 0);
    // Row 7 already has three buckets from the case that set only a column, so it was ready to go
    // active.
    EXPECT_EQ(GetInt(rows, "2.1.7", 7), 1);
    // Row 6 came from createAndWait without buckets, so it needs them in this request before it
    // can be notInService.
    EXPECT_EQ(Request(rows, {{"2.1.8", 6, Int(2)}, {"2.1.7", 6, Int(2)}}), 0);
    EXPECT_EQ(GetInt(rows, "2.1.7", 6), 2);
    EXPECT_EQ(Request(ents, {{"2.1.8", 6, Int(1)}, {"2.1.7", 6, Int(1)}}), 0);
    EXPECT_EQ(GetInt(ents, "2.1.7", 6), 1);
}

TEST_F(CtrlTableTest, GetNextOverRows)
{
    Make(2, false);
    Make(7, false);
    Make(9, false)->m_hidden = true;  // its status answers noSuchInstance
    struct Case {
        std::string from;
        bool before;
        std::string expect;  // "" for endOfMibView
    };
    const std::string col = std::string(testprobe::kBase) + ".2.1.7";
    // Starting inside missing row 3, however deep, leads to row 7. An index beyond the int range
    // must count as past the last row and not wrap to a negative one.
    const Case cases[] = {
        {col, false, col + ".2"},
        {std::string(testprobe::kBase) + ".2", true, col + ".2"},
        {col + ".2", false, col + ".7"},
        {col + ".3.9.9", false, col + ".7"},
        {col + ".7", false, ""},  // row 9 is skipped
        {col + ".2147483648", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        Vb vb(c.from, Int(0));
        Ctx ctx("2.1.7");
        // Marks a name that lies before the column, so the walk starts at the first row and does
        // not read the name as an instance.
        ctx.ctx.before = c.before;
        EXPECT_EQ(table->GetNext(&vb.vb, &ctx), 1);
        if (c.expect.empty()) {
            EXPECT_EQ(vb.vb.value.type, KX_ASN_ENDOFMIBVIEW);
        } else {
            EXPECT_EQ(testprobe::Text(vb.vb.oid), c.expect);
            EXPECT_EQ(vb.vb.value.type, KX_ASN_INTEGER);
        }
    }
}

TEST_F(CtrlTableTest, DataTables)
{
    Make(7, true, 3);  // entries 1 and 3 (2 is hidden)
    Make(9, true, 1);
    const std::string col = std::string(testprobe::kBase) + ".3.1.2";
    // The expected values are row * 100 + entry, so 703 is entry 3 of row 7 and shows which row
    // answered.
    struct Case {
        std::string from;
        bool before;
        std::string expect;
        int value;  // 0 with expect "": endOfMibView
    };
    // The largest sub-identifier, 4294967295, must move on to row 9; adding one to it would wrap
    // to 0 and start row 7 again.
    const Case cases[] = {
        {col, true, col + ".7.1", 701},
        {col, false, col + ".7.1", 701},
        {col + ".7", false, col + ".7.1", 701},
        {col + ".7.1", false, col + ".7.3", 703},
        {col + ".7.3", false, col + ".9.1", 901},  // on to the next row's first entry
        {col + ".8.5", false, col + ".9.1", 901},
        {col + ".7.4294967295", false, col + ".9.1", 901},
        {col + ".9.1", false, "", 0},
        {col + ".10", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        Vb vb(c.from, Int(0));
        Ctx ctx("3.1.2");
        ctx.ctx.before = c.before;
        EXPECT_EQ(table->GetNextData(&vb.vb, &ctx), 1);
        if (c.expect.empty()) {
            EXPECT_EQ(vb.vb.value.type, KX_ASN_ENDOFMIBVIEW);
            // A failed walk may have tried several rows, yet the name has to come back exactly as
            // it was sent.
            EXPECT_EQ(testprobe::Text(vb.vb.oid), c.from);  // the length it had
        } else {
            EXPECT_EQ(testprobe::Text(vb.vb.oid), c.expect);
            EXPECT_EQ(vb.vb.value.v.i, c.value);
        }
    }
    struct Get {
        std::string oid;
        int value;  // -0x81: noSuchInstance
    };
    // These names miss in different ways: an entry past the last, a hidden one, entry 0, a missing
    // row, a name one part too long and one too short.
    const Get gets[] = {
        {col + ".7.3", 703}, {col + ".7.4", -0x81}, {col + ".7.2", -0x81}, {col + ".7.0", -0x81},
        {col + ".8.1", -0x81}, {col + ".7.1.0", -0x81}, {col + ".7", -0x81},
    };
    for (const auto& g : gets) {
        SCOPED_TRACE(g.oid);
        Vb vb(g.oid, Int(0));
        Ctx ctx("3.1.2");
        EXPECT_EQ(table->GetData(&vb.vb, &ctx), 1);
        // Exception types start at 0x80, so turning them negative lets one number stand for either
        // a value or an exception.
        EXPECT_EQ(vb.vb.value.type >= 0x80 ? -(int)vb.vb.value.type : vb.vb.value.v.i, g.value);
    }
}

TEST_F(CtrlTableTest, NextId)
{
    struct Case {
        std::vector<int> rows;
        int expect;
    };
    // The id expected is the first free one after the lowest row: rows 3 and 4 give 5, not 1, and
    // rows 1, 2 and 4 give 3. If the run reaches INT_MAX there is no next number and the answer
    // goes back to 1.
    const Case cases[] = {
        {{}, 1}, {{1, 2, 4}, 3}, {{1, 2}, 3}, {{3, 4}, 5}, {{INT_MAX}, 1}, {{1, INT_MAX - 1, INT_MAX}, 2},
    };
    for (const auto& c : cases) {
        // A new group for each case keeps earlier rows from filling the gaps.
        TestGroup g(CTRLROW_ROWSTATUS);
        for (int i : c.rows)
            ASSERT_NE(g.GetTable()->AddRow(i), nullptr);
        EXPECT_EQ(g.GetTable()->GetNextId(), c.expect) << testing::PrintToString(c.rows);
    }
}

TEST_F(CtrlTableTest, RowHelpers)
{
    EXPECT_NE(table->AddRow(4), nullptr);
    // A second row with the same index is refused and the first one stays.
    EXPECT_EQ(table->AddRow(4), nullptr);
    CCtrlRow* autoRow = table->AddAutoRow(6);
    ASSERT_NE(autoRow, nullptr);
    EXPECT_TRUE(autoRow->IsCreatedByAgent());
    EXPECT_TRUE(autoRow->IsCommitted());
    EXPECT_EQ(table->FirstRow()->GetIndex(), 4);
    // The flag says whether the given index itself may be the answer; without it the search begins
    // after 4.
    EXPECT_EQ(table->FindNextRow(4, true)->GetIndex(), 4);
    EXPECT_EQ(table->FindNextRow(4, false)->GetIndex(), 6);
    EXPECT_EQ(table->FindNextRow(6, false), nullptr);
    auto isSix = [](CCtrlRow* r, void*) { return r->GetIndex() == 6; };
    EXPECT_EQ(table->FindRowCB(nullptr, isSix), autoRow);
    // The row needs a bucket to be ready, so that it is truly active when DeleteRow has to
    // deactivate it.
    static_cast<TestRow*>(autoRow)->m_buckets = 1;
    autoRow->Activate();
    EXPECT_TRUE(table->DeleteRow(6));  // deactivated first
    EXPECT_EQ(counters.deactivations, 1);
    EXPECT_FALSE(table->DeleteRow(6));
    table->Clear();
    EXPECT_EQ(table->GetRowCount(), 0);
}

TEST_F(CtrlTableTest, PacketsReachActiveRowsOfTheirInterface)
{
    TestRow* watching2 = Make(1, false);
    // The data source of an active row cannot change, so the row is made inactive and the source
    // is set before the status.
    ASSERT_EQ(Request(table, {{"2.1.2", 1, Id(".1.3.6.1.2.1.2.2.1.1.2")}, {"2.1.7", 1, Int(1)}}), 0);
    TestRow* anyIf = Make(2, false);
    ASSERT_EQ(Request(table, {{"2.1.2", 2, Id(".0.0")}, {"2.1.7", 2, Int(1)}}), 0);
    TestRow* inactive = Make(3, false);
    ASSERT_EQ(Request(table, {{"2.1.2", 3, Id(".1.3.6.1.2.1.2.2.1.1.2")}}), 0);

    KX_NETIF_IF_T nif{};
    nif.ifIndex = 2;
    KX_PACKET_T pkt{};
    pkt.netif = &nif;
    table->ProcessPkt(&pkt, nullptr);
    nif.ifIndex = 5;
    table->ProcessPkt(&pkt, nullptr);
    // Three packets go out in all: from interface 2, from interface 5 and from none.
    pkt.netif = nullptr;  // interface 0
    table->ProcessPkt(&pkt, nullptr);
    EXPECT_EQ(watching2->m_packets, 1);
    // The row with source .0.0 counts one packet of the three, so that source does not match every
    // interface.
    EXPECT_EQ(anyIf->m_packets, 1);
    // This row watches interface 2 as the first one does, so only its status keeps the packet
    // away.
    EXPECT_EQ(inactive->m_packets, 0);
}

TEST_F(CtrlTableTest, GroupScalars)
{
    Make(1, false);
    Make(2, true);
    struct Case {
        std::string oid;
        int expect;  // negative: exception type
    };
    const std::string base = testprobe::kBase;
    // A scalar has the single instance 0. Another instance, a longer name and the bare object all
    // give noSuchInstance.
    const Case gets[] = {
        {base + ".98.0", 1}, {base + ".1.0", 7}, {base + ".1.1", -0x81}, {base + ".1.0.0", -0x81}, {base + ".1", -0x81},
    };
    for (const auto& g : gets) {
        SCOPED_TRACE(g.oid);
        // The context must name the object being asked for, so the suffix is taken from the OID of
        // the case.
        const char* suffix = g.oid.compare(base.size(), 3, ".98") == 0 ? "98" : "1";
        Vb vb(g.oid, Int(0));
        Ctx ctx(suffix);
        EXPECT_EQ(group.GetScalar(&vb.vb, &ctx), 1);
        EXPECT_EQ(vb.vb.value.type >= 0x80 ? -(int)vb.vb.value.type : vb.vb.value.v.i, g.expect);
    }
    // GETNEXT: from before or from the bare object to object.0, from object.0 past it
    {
        Vb vb(base + ".1", Int(0));
        Ctx ctx("1");
        EXPECT_EQ(group.GetNextScalar(&vb.vb, &ctx), 1);
        EXPECT_EQ(testprobe::Text(vb.vb.oid), base + ".1.0");
        EXPECT_EQ(vb.vb.value.v.i, 7);
        // The varbind now holds object.0 from the call before, and nothing follows that within
        // this scalar.
        EXPECT_EQ(group.GetNextScalar(&vb.vb, &ctx), 1);
        EXPECT_EQ(vb.vb.value.type, KX_ASN_ENDOFMIBVIEW);
        Vb early(base, Int(0));
        ctx.ctx.before = 1;
        EXPECT_EQ(group.GetNextScalar(&early.vb, &ctx), 1);
        EXPECT_EQ(testprobe::Text(early.vb.oid), base + ".1.0");
    }
    // SET reaches only object.0
    for (const std::string& target : {base + ".1.7", base + ".1"}) {
        Vb vb(target, Int(9));
        Ctx ctx("1", KX_PHASE_RESERVE);
        KX_SNMPERROR_T err{0, 0};
        // The call counts as answered, so the refusal shows only in the error status.
        EXPECT_EQ(group.SetScalar(&vb.vb, &ctx, &err), 1);
        EXPECT_EQ(err.status, 11) << target;
    }
    {
        Vb vb(base + ".1.0", Int(9));
        Ctx ctx("1", KX_PHASE_COMMIT);
        KX_SNMPERROR_T err{0, 0};
        EXPECT_EQ(group.SetScalar(&vb.vb, &ctx, &err), 1);
        EXPECT_EQ(group.m_scalar, 9);
    }
    // writing 2 into scalar 98 flushes every row's history at commit
    for (KX_SETPHASE_T phase : {KX_PHASE_RESERVE, KX_PHASE_CONSISTENT, KX_PHASE_COMMIT}) {
        Vb vb(base + ".98.0", Int(2));
        Ctx ctx("98", phase);
        KX_SNMPERROR_T err{0, 0};
        EXPECT_EQ(group.SetScalar(&vb.vb, &ctx, &err), 1);
    }
    // Two rows are flushed once each. A flush in every phase would have given 6.
    EXPECT_EQ(counters.flushes, 2);
    // a group without scalar hooks leaves object.0 unknown
    CMibGroup plain;
    Vb vb(base + ".1.0", Int(0));
    Ctx ctx("1");
    // 0 means that the name was not handled, in contrast to an answer of 1 that carries an
    // exception.
    EXPECT_EQ(plain.GetScalar(&vb.vb, &ctx), 0);
}

TEST_F(CtrlTableTest, SaveStateWritesEveryRowInOrder)
{
    // The rows are added in falling order so that the output shows the table's own sorting.
    table->AddRow(9);
    table->AddRow(2);
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    group.SaveState(out);
    // The buffer pointer and size are certain only after a flush or close, so the stream is closed
    // before text is read. The buffer then belongs to the test, which has to free it.
    fclose(out);
    EXPECT_STREQ(text, "row 2\nrow 9\n");
    free(text);
}

}  // namespace
