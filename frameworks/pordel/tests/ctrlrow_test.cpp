// Control rows: the RowStatus and EntryStatus state machines, the base
// columns and their undo.
#include "unit.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace unit;
using testprobe::counters;
using testprobe::TestRow;

namespace {

// lets the uptime move past 0, so activation times can be told apart
void LetTimePass()
{
    uint32_t start = KXGetSysUpTime();
    // The unsigned difference keeps the wait correct even if the uptime counter wraps meanwhile.
    while (KXGetSysUpTime() - start < 3)
        usleep(5000);
}

// a row put straight into a state
struct Row : TestRow {
    // Writes the fields directly, so no state machine runs and no activation is counted. One
    // bucket is what makes the test row ready, none makes it unready.
    Row(CTRLROW_STATUSTYPE_T kind, int status, bool committed, bool ready) : TestRow(5, kind)
    {
        m_status = status;
        m_committed = committed;
        m_buckets = ready ? 1 : 0;
    }
};

TEST(CtrlRow, Construction)
{
    TestRow row(5, CTRLROW_ROWSTATUS);
    EXPECT_EQ(row.GetIndex(), 5);
    // Both kinds start at 3, which reads as notReady for RowStatus and as underCreation for
    // EntryStatus.
    EXPECT_EQ(row.GetStatus(), 3);
    EXPECT_EQ(row.GetDataControl(), 1);
    EXPECT_EQ(row.GetCreateTime(), 0u);
    EXPECT_EQ(row.GetDroppedFrames(), 0u);
    EXPECT_EQ(std::string((const char*)row.GetOwner().data, row.GetOwner().len), "default owner");
    EXPECT_EQ(testprobe::Text(row.GetDataSource()), testprobe::DefaultDataSource());
    EXPECT_FALSE(row.IsCommitted() || row.IsDestroyPending() || row.IsCreatedByAgent());
    EXPECT_EQ(row.DataSourceValid(55), testprobe::DefaultDataSourceMonitored());
    TestRow entry(6, CTRLROW_ENTRYSTATUS);
    EXPECT_EQ(entry.GetStatus(), 3);
}

TEST(CtrlRow, RowStatusCheckPhases)
{
    // Each case puts a fresh row into a state and runs one phase on its own. The expected numbers
    // are SNMP error codes: 10 for a value that can never be set, 12 for one that does not suit
    // the row's present state, 5 for a general failure.
    struct Case {
        int status;
        bool committed;
        bool ready;
        int value;
        int phase;
        int expect;
    };
    const int R = KX_PHASE_RESERVE, C = KX_PHASE_CONSISTENT;
    // Reserve judges the value against the status and the committed flag, while readiness counts
    // at the consistent phase. There an unready row in state 3 refuses 1, 2 and 4 but takes 5,
    // since createAndWait may leave a row incomplete. The last case shows that a row already in
    // state 2 may be asked to go active without being ready.
    const Case cases[] = {
        // reserve
        {3, false, false, 1, R, 0},
        {3, false, false, 2, R, 0},
        {3, false, false, 3, R, 10},   // notReady cannot be requested
        {3, false, false, 4, R, 0},
        {3, false, false, 5, R, 0},
        {3, false, false, 6, R, 0},
        {3, false, false, 7, R, 10},
        {3, false, false, 0, R, 10},
        {2, true, true, 4, R, 12},     // createAndGo on a committed row
        {2, true, true, 5, R, 12},
        {1, true, true, 5, R, 12},
        {1, false, true, 4, R, 12},    // active
        {1, true, true, 2, R, 0},
        {4, false, true, 1, R, 5},     // a row in no valid state
        // consistent
        {3, false, false, 1, C, 12},
        {3, false, false, 2, C, 12},
        {3, false, false, 4, C, 12},
        {3, false, false, 5, C, 0},
        {3, false, true, 1, C, 0},
        {2, true, false, 1, C, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << c.status << " committed " << c.committed << " ready "
                                        << c.ready << " value " << c.value << " phase " << c.phase);
        Row row(CTRLROW_ROWSTATUS, c.status, c.committed, c.ready);
        EXPECT_EQ(row.SetRowStatus(c.value, c.phase), c.expect);
    }
}

TEST(CtrlRow, RowStatusCommit)
{
    // Commit is called without the earlier phases, so these cases show only what the transition
    // itself does to the status and the hooks.
    struct Case {
        int status;
        bool ready;
        int value;
        int after;
        int activations;
        int deactivations;
        bool destroyPending;
    };
    // Activation hooks run on a real change only: active to active counts nothing, and 3 to 2
    // counts no deactivation. createAndWait ends in 2 when the row is ready and in 3 when it is
    // not.
    const Case cases[] = {
        {2, true, 1, 1, 1, 0, false},
        {1, true, 1, 1, 0, 0, false},  // already active
        {1, true, 2, 2, 0, 1, false},
        {3, true, 2, 2, 0, 0, false},
        {3, true, 4, 1, 1, 0, false},
        {3, true, 5, 2, 0, 0, false},
        {3, false, 5, 3, 0, 0, false},
        {2, true, 6, 2, 0, 0, true},   // destroy only marks the row
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << c.status << " value " << c.value);
        // The counters are shared by all rows, so each case has to start them from zero.
        counters.Reset();
        Row row(CTRLROW_ROWSTATUS, c.status, false, c.ready);
        EXPECT_EQ(row.SetRowStatus(c.value, KX_PHASE_COMMIT), 0);
        EXPECT_EQ(row.GetStatus(), c.after);
        EXPECT_EQ(counters.activations, c.activations);
        EXPECT_EQ(counters.deactivations, c.deactivations);
        // A destroy leaves the status at 2 and does not commit the row, hence the committed flag
        // is expected to be the opposite of the pending flag.
        EXPECT_EQ(row.IsDestroyPending(), c.destroyPending);
        EXPECT_EQ(row.IsCommitted(), !c.destroyPending);
    }
}

TEST(CtrlRow, EntryStatusPhases)
{
    struct Case {
        int status;
        bool committed;
        bool ready;
        int value;
        int phase;
        int expect;
        int after;  // status after a commit
    };
    const int R = KX_PHASE_RESERVE, C = KX_PHASE_CONSISTENT, M = KX_PHASE_COMMIT;
    // In EntryStatus 1 is valid, 2 createRequest, 3 underCreation and 4 invalid. State 2 exists
    // only as a request, so a row found in it gives 5 whatever is asked. After a commit both
    // createRequest and invalid leave the row at 3.
    const Case cases[] = {
        {1, true, true, 2, R, 12, 0},  // createRequest on a valid row
        {3, true, true, 2, R, 12, 0},
        {3, false, true, 2, R, 0, 0},
        {3, false, true, 1, R, 0, 0},
        {3, false, true, 3, R, 0, 0},
        {3, false, true, 4, R, 0, 0},
        {3, false, true, 5, R, 10, 0},
        {2, false, true, 1, R, 5, 0},
        {3, false, false, 1, C, 12, 0},
        {3, false, true, 1, C, 0, 0},
        {1, true, false, 1, C, 0, 0},
        {3, false, true, 1, M, 0, 1},
        {3, false, true, 2, M, 0, 3},
        {1, true, true, 3, M, 0, 3},
        {3, false, true, 4, M, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << c.status << " value " << c.value << " phase " << c.phase);
        Row row(CTRLROW_ENTRYSTATUS, c.status, c.committed, c.ready);
        EXPECT_EQ(row.SetEntryStatus(c.value, c.phase), c.expect);
        // The after column means something only for commit cases; the others carry 0 there.
        if (c.phase == M) {
            EXPECT_EQ(row.GetStatus(), c.after);
        }
    }
}

TEST(CtrlRow, UpdateStatusFollowsReadiness)
{
    counters.Reset();
    Row row(CTRLROW_ROWSTATUS, 3, true, true);
    // A committed row moves between 2 and 3 with its readiness alone, and no SET is involved.
    row.UpdateStatus();
    EXPECT_EQ(row.GetStatus(), 2);
    row.m_buckets = 0;
    row.UpdateStatus();
    EXPECT_EQ(row.GetStatus(), 3);
    row.m_buckets = 1;
    // Without the wait the activation could be stamped 0, the same value as a row that was never
    // active.
    LetTimePass();
    row.Activate();
    EXPECT_NE(row.GetCreateTime(), 0u);
    row.m_buckets = 0;
    Vb vb;
    // The active row lost its buckets, so this read both answers 3 and deactivates it, which the
    // counter below confirms.
    ASSERT_TRUE(row.GetBaseCtrlVar(&vb.vb, CTRLROW_STATUS));  // reading brings it up to date
    EXPECT_EQ(vb.vb.value.v.i, 3);
    EXPECT_EQ(counters.deactivations, 1);

    Row entry(CTRLROW_ENTRYSTATUS, 1, true, false);
    entry.UpdateStatus();
    EXPECT_EQ(entry.GetStatus(), 3);
}

TEST(CtrlRow, BaseColumnChecks)
{
    struct Case {
        const char* what;
        int rowStatus;
        CTRLROW_BASEVAR_T which;
        Value value;
        int permission;
        int expect;
    };
    // The data source may change only while the row is not active, whereas data control may change
    // at any time. Leaving the removal permission at 0 turns a destroy into 17 before anything is
    // touched.
    const Case cases[] = {
        {"data source of an active row", 1, CTRLROW_DATASOURCE, Id(".1.3.6.1.2.1.2.2.1.1.2"), 5, 12},
        {"data source of an inactive row", 2, CTRLROW_DATASOURCE, Id(".1.3.6.1.2.1.2.2.1.1.2"), 5, 0},
        {"data control 3", 2, CTRLROW_DATACONTROL, Int(3), 5, 10},
        {"data control 2", 1, CTRLROW_DATACONTROL, Int(2), 5, 0},
        {"owner with a control character", 2, CTRLROW_OWNER, Str("bad\x01owner"), 5, 10},
        {"owner with a bare carriage return", 2, CTRLROW_OWNER, Str("a\rb"), 5, 10},
        {"owner text", 2, CTRLROW_OWNER, Str("monitor"), 5, 0},
        {"destroy without removal permission", 2, CTRLROW_STATUS, Int(6), 0, 17},
        {"destroy with removal permission", 2, CTRLROW_STATUS, Int(6), 5, 0},
        {"status of the wrong type", 2, CTRLROW_STATUS, Str("x"), 5, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Row row(CTRLROW_ROWSTATUS, c.rowStatus, true, true);
        Vb vb("", c.value);
        Ctx ctx("2.1.7", KX_PHASE_RESERVE, 1, c.permission);
        // Starting at 99 shows that the call writes the status itself, also on success: a column
        // that left it alone would fail the cases expecting 0.
        KX_SNMPERROR_T err{99, 0};
        ASSERT_TRUE(row.SetBaseCtrlVar(&vb.vb, &ctx, c.which, &err));
        EXPECT_EQ(err.status, c.expect);
    }
    Row entry(CTRLROW_ENTRYSTATUS, 1, true, true);
    // 4 is invalid in EntryStatus and removes the row, so it needs the same permission as destroy
    // does.
    Vb invalid("", Int(4));
    Ctx ctx("2.1.7", KX_PHASE_RESERVE, 1, 0);
    KX_SNMPERROR_T err{};
    ASSERT_TRUE(entry.SetBaseCtrlVar(&invalid.vb, &ctx, CTRLROW_STATUS, &err));
    EXPECT_EQ(err.status, 17);

    // A false return means the column cannot be set here at all, unlike true with an error in err.
    Row row(CTRLROW_ROWSTATUS, 2, true, true);
    for (CTRLROW_BASEVAR_T which : {CTRLROW_INDEX, CTRLROW_CREATETIME, CTRLROW_DROPPEDFRAMES})
        EXPECT_FALSE(row.SetBaseCtrlVar(&invalid.vb, &ctx, which, &err));
}

TEST(CtrlRow, DataControlSwitchesAnActiveRow)
{
    counters.Reset();
    Row row(CTRLROW_ROWSTATUS, 2, true, true);
    row.Activate();
    // A new row has data control 1, so activation switches data collection on as well.
    EXPECT_EQ(counters.dataOn, 1);
    Vb off("", Int(2));
    Ctx commit("2.1.3", KX_PHASE_COMMIT, 7);
    KX_SNMPERROR_T err{};
    // The commit takes effect at once on an active row: collection stops while the row itself
    // stays active.
    row.SetBaseCtrlVar(&off.vb, &commit, CTRLROW_DATACONTROL, &err);
    EXPECT_EQ(row.GetDataControl(), 2);
    EXPECT_EQ(counters.dataOff, 1);
    row.Deactivate();  // data control off: no second switch-off
    EXPECT_EQ(counters.dataOff, 1);
}

TEST(CtrlRow, UndoRestoresTheRequestsChanges)
{
    counters.Reset();
    Row row(CTRLROW_ROWSTATUS, 2, true, true);
    // The request id ties the phases together; an undo acts only on changes saved under the same
    // id.
    const uint64_t id = 77;
    KX_SNMPERROR_T err{};
    // reserve of owner, data source and status, then their commits
    Vb owner("", Str("new owner"));
    Vb source("", Id(".1.3.6.1.2.1.2.2.1.1.3"));
    Vb status("", Int(1));
    // Each phase runs over all three columns before the next one starts, as in a real SET. The
    // status comes last, so the new data source is in place before the row activates and locks it.
    for (KX_SETPHASE_T phase : {KX_PHASE_RESERVE, KX_PHASE_CONSISTENT, KX_PHASE_COMMIT}) {
        Ctx c("2.1.7", phase, id);
        row.SetBaseCtrlVar(&owner.vb, &c, CTRLROW_OWNER, &err);
        row.SetBaseCtrlVar(&source.vb, &c, CTRLROW_DATASOURCE, &err);
        row.SetBaseCtrlVar(&status.vb, &c, CTRLROW_STATUS, &err);
        ASSERT_EQ(err.status, 0);
    }
    EXPECT_TRUE(row.IsActive());
    EXPECT_EQ(counters.activations, 1);
    // a later binding failed: undo, latest first, whatever the old values say
    Vb junk("", Int(0));
    Ctx undo("2.1.7", KX_PHASE_UNDO, id);
    // The undo carries an integer 0 for columns that hold a string or an OID, so it would fail if
    // the undo path checked or used the value sent.
    row.SetBaseCtrlVar(&junk.vb, &undo, CTRLROW_STATUS, &err);
    row.SetBaseCtrlVar(&junk.vb, &undo, CTRLROW_DATASOURCE, &err);
    row.SetBaseCtrlVar(&junk.vb, &undo, CTRLROW_OWNER, &err);
    EXPECT_EQ(err.status, 0);
    EXPECT_EQ(row.GetStatus(), 2);
    EXPECT_EQ(counters.deactivations, 1);
    // The row had never been active before the request, so its creation time goes back to 0 and
    // not to an earlier stamp.
    EXPECT_EQ(row.GetCreateTime(), 0u);
    EXPECT_EQ(testprobe::Text(row.GetDataSource()), testprobe::DefaultDataSource());
    EXPECT_EQ(std::string((const char*)row.GetOwner().data, row.GetOwner().len), "default owner");

    // an undo of another request leaves the row alone
    Ctx other("2.1.7", KX_PHASE_UNDO, id + 1);
    // The id is 78 here and not 77, so nothing saved matches and the status stays 2.
    row.SetBaseCtrlVar(&junk.vb, &other, CTRLROW_STATUS, &err);
    EXPECT_EQ(row.GetStatus(), 2);
}

TEST(CtrlRow, UndoReactivatesADeactivatedRow)
{
    counters.Reset();
    Row row(CTRLROW_ROWSTATUS, 2, true, true);
    LetTimePass();
    row.Activate();
    uint32_t created = row.GetCreateTime();
    // The second wait makes a new stamp differ from the first, so the creation time check below
    // can tell a restored time from a fresh one.
    LetTimePass();
    KX_SNMPERROR_T err{};
    Vb off("", Int(2));
    for (KX_SETPHASE_T phase : {KX_PHASE_RESERVE, KX_PHASE_CONSISTENT, KX_PHASE_COMMIT}) {
        Ctx c("2.1.7", phase, 90);
        row.SetBaseCtrlVar(&off.vb, &c, CTRLROW_STATUS, &err);
    }
    EXPECT_EQ(row.GetStatus(), 2);
    Ctx undo("2.1.7", KX_PHASE_UNDO, 90);
    row.SetBaseCtrlVar(&off.vb, &undo, CTRLROW_STATUS, &err);
    EXPECT_TRUE(row.IsActive());
    EXPECT_EQ(row.GetCreateTime(), created);
    // One activation comes from the test and one from the undo, which runs the real activation
    // hook and does not just write the old status back.
    EXPECT_EQ(counters.activations, 2);
    EXPECT_EQ(counters.deactivations, 1);
}

}  // namespace
