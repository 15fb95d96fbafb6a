// Control tables through the real core: the RowStatus machine, exact-key
// SETs, undo of whole requests, and the idle time-out.
#include "test_support.h"

#include "agent/engine.h"   // the core's timer pass
#include "kx_core_set.h"    // whole-request SETs through the core

#include <chrono>
#include <memory>
#include <thread>

using namespace mt;

namespace {

class Control : public ::testing::Test {
protected:
    void SetUp() override
    {
        melis::timeoutinterval = 0;
        tm = std::make_unique<TestModule>();
        ASSERT_TRUE(tm->module.Register());
    }
    void TearDown() override
    {
        tm.reset();
        melis::timeoutinterval = 0;
    }

    CtlRow* Row(uint32_t a, uint32_t b) { return static_cast<CtlRow*>(tm->ctl->FindRow(a, b)); }
    int Status(const char* index) { return GetInt(S(".3.1.8") + index); }

    // A premade row: name set (ready) and status as given.
    CtlRow* Make(uint32_t a, uint32_t b, int status)
    {
        const std::string idx = "." + std::to_string(a) + "." + std::to_string(b);
        EXPECT_EQ(SetInt(S(".3.1.8") + idx, melis::RS_CREATEANDWAIT), 0);
        EXPECT_EQ(SetStr(S(".3.1.2") + idx, "ready"), 0);
        if (status == melis::RS_ACTIVE) {
            EXPECT_EQ(SetInt(S(".3.1.8") + idx, melis::RS_ACTIVE), 0);
        }
        return Row(a, b);
    }

    std::unique_ptr<TestModule> tm;
};

using kxtest::Binding;
using kxtest::SetRequest;

void PumpTimersAfter(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    corvel::TimersRunDue();
}

} // namespace

TEST_F(Control, RowStatusMachine)
{
    const std::string st = S(".3.1.8.1.1"), name = S(".3.1.2.1.1"), param = S(".3.1.3.1.1");
    Hooks& h = tm->ctl->hooks;
    struct Step {
        std::string oid;
        int value;    // -1: the name "a"
        int status;
        int rowStatus;   // 0: no row
    } steps[] = {
        {st, melis::RS_CREATEANDGO, KX_ERR_INCONSISTENTVALUE, 0},   // not ready
        {st, melis::RS_ACTIVE, KX_ERR_INCONSISTENTVALUE, 0},        // new row, not ready
        {st, melis::RS_CREATEANDWAIT, 0, melis::RS_NOTREADY},
        {st, melis::RS_CREATEANDWAIT, KX_ERR_INCONSISTENTVALUE, melis::RS_NOTREADY},
        {name, -1, 0, melis::RS_NOTINSERVICE},
        {st, melis::RS_NOTREADY, KX_ERR_WRONGVALUE, melis::RS_NOTINSERVICE},
        {st, melis::RS_ACTIVE, 0, melis::RS_ACTIVE},
        {st, melis::RS_ACTIVE, 0, melis::RS_ACTIVE},                // no second OnActivate
        {st, melis::RS_CREATEANDGO, KX_ERR_INCONSISTENTVALUE, melis::RS_ACTIVE},
        {param, 5, KX_ERR_INCONSISTENTVALUE, melis::RS_ACTIVE},    // columns of an active row
        {st, melis::RS_NOTINSERVICE, 0, melis::RS_NOTINSERVICE},
        {param, 777, 0, melis::RS_NOTINSERVICE},                    // busy
        {st, melis::RS_DESTROY, KX_ERR_INCONSISTENTVALUE, melis::RS_NOTINSERVICE},
        {param, 0, 0, melis::RS_NOTINSERVICE},
        {st, melis::RS_DESTROY, 0, 0},
    };
    for (const Step& s : steps) {
        const int status = s.value == -1 ? SetStr(s.oid, "a") : SetInt(s.oid, s.value);
        EXPECT_EQ(status, s.status) << s.oid << " = " << s.value;
        if (s.rowStatus == 0) {
            EXPECT_EQ(GetType(st), KX_ASN_NOSUCHINSTANCE) << s.oid << " = " << s.value;
        } else {
            EXPECT_EQ(GetInt(st), s.rowStatus) << s.oid << " = " << s.value;
        }
    }
    EXPECT_EQ(h.activations, 1);
    EXPECT_EQ(h.deactivations, 1);
}

TEST_F(Control, CreateAndGoInOneRequest)
{
    int at = 0;
    EXPECT_EQ(SetRequest({{S(".3.1.2.4.4"), 0, "go"}, {S(".3.1.8.4.4"), melis::RS_CREATEANDGO, nullptr}}, &at), 0);
    EXPECT_EQ(Status(".4.4"), melis::RS_ACTIVE);
    EXPECT_EQ(tm->ctl->hooks.activations, 1);

    // OnActivate fails: commitFailed, and the row the request made is gone.
    EXPECT_EQ(SetRequest({{S(".3.1.2.5.5"), 0, "x"},
                          {S(".3.1.3.5.5"), 666, nullptr},
                          {S(".3.1.8.5.5"), melis::RS_CREATEANDGO, nullptr}},
                         &at),
              KX_ERR_COMMITFAILED);
    EXPECT_EQ(at, 3);
    EXPECT_EQ(Row(5, 5), nullptr);
    EXPECT_EQ(tm->ctl->hooks.activations, 2);
}

TEST_F(Control, ActivationFailureOfAnExistingRow)
{
    CtlRow* r = Make(6, 6, melis::RS_NOTINSERVICE);
    ASSERT_EQ(SetInt(S(".3.1.3.6.6"), 666), 0);
    EXPECT_EQ(SetInt(S(".3.1.8.6.6"), melis::RS_ACTIVE), KX_ERR_COMMITFAILED);
    EXPECT_EQ(r->GetStatus(), melis::RS_NOTINSERVICE);
    EXPECT_FALSE(r->Activate());   // the module's own activation: notReady
    EXPECT_EQ(r->GetStatus(), melis::RS_NOTINSERVICE);   // recomputed: it is ready
}

TEST_F(Control, RequestsUseExactIndexes)
{
    CtlRow* r57 = Make(5, 7, melis::RS_ACTIVE);
    EXPECT_EQ(tm->ctl->FindRow(5, 0), r57);   // the module's wildcard lookup
    EXPECT_EQ(GetType(S(".3.1.8.5.0")), KX_ASN_NOSUCHINSTANCE);
    // A SET of 5.0 creates its own row and never touches 5.7.
    EXPECT_EQ(SetInt(S(".3.1.8.5.0"), melis::RS_CREATEANDWAIT), 0);
    EXPECT_EQ(tm->ctl->size(), 2u);
    EXPECT_EQ(SetInt(S(".3.1.8.5.0"), melis::RS_DESTROY), 0);
    EXPECT_EQ(Row(5, 7), r57);
    EXPECT_EQ(r57->GetStatus(), melis::RS_ACTIVE);
    EXPECT_EQ(tm->ctl->size(), 1u);
}

TEST_F(Control, BasicControlTableIndexes)
{
    const std::string st = S(".4.1.8");
    EXPECT_EQ(SetInt(st + ".0", melis::RS_CREATEANDWAIT), KX_ERR_NOCREATION);
    EXPECT_EQ(SetInt(st + ".1.1", melis::RS_CREATEANDWAIT), KX_ERR_NOCREATION);
    EXPECT_EQ(SetInt(st + ".9", melis::RS_CREATEANDWAIT), 0);
    auto* r = static_cast<BasicCtlRow*>(tm->basic->FindRow(9));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->GetIndex(), 9u);
    EXPECT_EQ(Walk(st), (std::vector<std::string>{".9"}));
}

// A status naming a state of an existing row (active, notInService) never
// makes a row, even when an earlier binding of the request made it ready.
TEST_F(Control, OnlyCreatingStatusesMakeRows)
{
    struct Case {
        int status;
        int expect;
        int rowStatus;   // 0: no row after the request
    } cases[] = {
        {melis::RS_ACTIVE, KX_ERR_INCONSISTENTVALUE, 0},
        {melis::RS_NOTINSERVICE, KX_ERR_INCONSISTENTVALUE, 0},
        {melis::RS_DESTROY, 0, 0},
        {melis::RS_CREATEANDGO, 0, melis::RS_ACTIVE},
        {melis::RS_CREATEANDWAIT, 0, melis::RS_NOTINSERVICE},
    };
    uint32_t b = 0;
    for (const Case& c : cases) {
        const std::string idx = ".7." + std::to_string(++b);
        int at = 0;
        EXPECT_EQ(SetRequest({{S(".3.1.2") + idx, 0, "ready"}, {S(".3.1.8") + idx, c.status, nullptr}}, &at),
                  c.expect)
            << c.status;
        if (c.rowStatus == 0)
            EXPECT_EQ(Row(7, b), nullptr) << c.status;
        else
            EXPECT_EQ(Status(idx.c_str()), c.rowStatus) << c.status;
    }
    EXPECT_EQ(tm->ctl->hooks.activations, 1);
    // the row exists now: its states are taken
    EXPECT_EQ(SetInt(S(".3.1.8.7.5"), melis::RS_ACTIVE), 0);
    EXPECT_EQ(SetInt(S(".3.1.8.7.4"), melis::RS_NOTINSERVICE), 0);
}

// A basic control table whose index column is declared 1..65535 creates
// rows only there; one without bounds takes any non-zero index.
TEST_F(Control, BasicControlTableIndexWithinDeclaredBounds)
{
    static const var_t vars[] = {
        {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 1, 65535},
        {2, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
        {8, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},
        {0, 0, 0, 0, 0},
    };
    struct Bounded : melis::IMelisBasicControlTable {
        Bounded() : IMelisBasicControlTable(vars, 8, 0, -100, false) {}
        melis::IMelisRow* CreateRow() override { return new BasicCtlRow(&hooks); }
        Hooks hooks;
    };
    melis::CMelisModule m(".1.3.6.1.4.1.1977.93", "bounded", "bounded");
    m.Add("1.1", new Bounded());
    ASSERT_TRUE(m.Register());
    const std::string bounded = ".1.3.6.1.4.1.1977.93.1.1.8.";
    const std::string open = S(".4.1.8.");
    struct Case {
        std::string oid;
        int expect;
    } cases[] = {
        {bounded + "0", KX_ERR_NOCREATION},          {bounded + "1", 0},
        {bounded + "65535", 0},                      {bounded + "65536", KX_ERR_NOCREATION},
        {bounded + "4294967295", KX_ERR_NOCREATION}, {open + "65536", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SetInt(c.oid, melis::RS_CREATEANDWAIT), c.expect) << c.oid;
        EXPECT_EQ(GetType(c.oid) == KX_ASN_INTEGER, c.expect == 0) << c.oid;
    }
    EXPECT_EQ(SetStr(".1.3.6.1.4.1.1977.93.1.1.2.70000", "x"), KX_ERR_NOCREATION);
}

TEST_F(Control, UndoOfAFailedRequest)
{
    const std::string fail = S(".1.4.0");   // its commit fails
    Hooks& h = tm->ctl->hooks;
    int at = 0;

    // A row created and activated by the request is removed, its activation
    // undone.
    EXPECT_EQ(SetRequest({{S(".3.1.2.2.2"), 0, "n"},
                          {S(".3.1.8.2.2"), melis::RS_CREATEANDGO, nullptr},
                          {fail, 1, nullptr}},
                         &at),
              KX_ERR_COMMITFAILED);
    EXPECT_EQ(at, 3);
    EXPECT_EQ(Row(2, 2), nullptr);
    EXPECT_EQ(h.activations, 1);
    EXPECT_EQ(h.deactivations, 1);

    // Status and values of existing rows come back.
    CtlRow* idle = Make(3, 3, melis::RS_NOTINSERVICE);
    CtlRow* live = Make(4, 4, melis::RS_ACTIVE);
    ASSERT_EQ(SetInt(S(".3.1.3.3.3"), 5), 0);
    const int acts = h.activations, deacts = h.deactivations;
    EXPECT_NE(SetRequest({{S(".3.1.3.3.3"), 9, nullptr},
                          {S(".3.1.7.3.3"), melis::ST_VOLATILE, nullptr},
                          {S(".3.1.8.3.3"), melis::RS_ACTIVE, nullptr},
                          {S(".3.1.8.4.4"), melis::RS_NOTINSERVICE, nullptr},
                          {fail, 1, nullptr}},
                         &at),
              0);
    EXPECT_EQ(idle->param, 5);
    EXPECT_EQ(idle->GetStorageType(), melis::ST_NONVOLATILE);
    EXPECT_EQ(idle->GetStatus(), melis::RS_NOTINSERVICE);
    EXPECT_EQ(live->GetStatus(), melis::RS_ACTIVE);
    // 3.3 went up and down again, 4.4 down and up again.
    EXPECT_EQ(h.activations, acts + 2);
    EXPECT_EQ(h.deactivations, deacts + 2);

    // A failure before commit changes nothing at all.
    EXPECT_EQ(SetRequest({{S(".3.1.8.3.3"), melis::RS_ACTIVE, nullptr}, {S(".1.1.0"), 99, nullptr}}, &at),
              KX_ERR_WRONGVALUE);
    EXPECT_EQ(h.activations, acts + 2);
    EXPECT_EQ(idle->GetStatus(), melis::RS_NOTINSERVICE);
}

// A row the request destroyed is kept until the request is over: its undo
// brings the row back, active again, instead of failing.
TEST_F(Control, UndoBringsBackARowTheRequestDestroyed)
{
    Hooks& h = tm->ctl->hooks;
    CtlRow* live = Make(4, 4, melis::RS_ACTIVE);
    CtlRow* idle = Make(3, 3, melis::RS_NOTINSERVICE);
    ASSERT_EQ(SetInt(S(".3.1.3.4.4"), 0), KX_ERR_INCONSISTENTVALUE);   // active: columns are fixed
    const int acts = h.activations, deacts = h.deactivations, removals = h.removals;
    int at = 0;
    struct Case {
        std::vector<Binding> request;
        int status;
        int at;
    } cases[] = {
        // destroy, then a createAndGo whose activation fails at commit
        {{{S(".3.1.8.4.4"), melis::RS_DESTROY, nullptr},
          {S(".3.1.8.3.3"), melis::RS_DESTROY, nullptr},
          {S(".3.1.2.5.5"), 0, "x"},
          {S(".3.1.3.5.5"), 666, nullptr},
          {S(".3.1.8.5.5"), melis::RS_CREATEANDGO, nullptr}},
         KX_ERR_COMMITFAILED,
         5},
        // a later binding of the same row after its destroy, then a failure
        {{{S(".3.1.8.4.4"), melis::RS_DESTROY, nullptr}, {S(".3.1.7.4.4"), melis::ST_VOLATILE, nullptr},
          {S(".1.4.0"), 1, nullptr}},
         KX_ERR_COMMITFAILED,
         3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SetRequest(c.request, &at), c.status);
        EXPECT_EQ(at, c.at);
        EXPECT_EQ(Row(4, 4), live);
        EXPECT_EQ(Row(3, 3), idle);
        EXPECT_EQ(Row(5, 5), nullptr);
        EXPECT_EQ(Status(".4.4"), melis::RS_ACTIVE);
        EXPECT_EQ(Status(".3.3"), melis::RS_NOTINSERVICE);
        EXPECT_EQ(live->GetStorageType(), melis::ST_NONVOLATILE);
    }
    // Each request stopped 4.4 and started it again; only the row 5.5 the
    // request made was removed.
    EXPECT_EQ(h.deactivations, deacts + 2);
    EXPECT_EQ(h.activations, acts + 3);   // and one failed activation of 5.5
    EXPECT_EQ(h.removals, removals + 1);

    // A destroy that stands removes the row once the request is over.
    EXPECT_EQ(SetInt(S(".3.1.8.4.4"), melis::RS_DESTROY), 0);
    EXPECT_EQ(GetType(S(".3.1.8.4.4")), KX_ASN_NOSUCHINSTANCE);
    PumpTimersAfter(30);
    EXPECT_EQ(h.removals, removals + 2);
    EXPECT_EQ(h.deactivations, deacts + 3);
}

TEST(ControlTimeout, ReadFromInitCfg)
{
    struct Case {
        const char* text;
        uint32_t expect;
    } cases[] = {
        {"60", 6000},
        {"-5", 6000},         // not an unsigned number: not set, unchanged
        {"12abc", 6000},
        {"42949673", 0},      // times 100 does not fit: never
        {"42949672", 4294967200u},
        {"0", 0},
    };
    melis::timeoutinterval = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(KXSetIniVar("ControlRowTimeout", c.text));
        CtlTable t;
        EXPECT_EQ(melis::timeoutinterval, c.expect) << c.text;
    }
    KXSetIniVar("ControlRowTimeout", "");
    melis::timeoutinterval = 0;
}

TEST_F(Control, IdleRowsGoActiveRowsStay)
{
    melis::timeoutinterval = 3;   // 30 ms
    ASSERT_EQ(SetInt(S(".3.1.8.1.1"), melis::RS_CREATEANDWAIT), 0);
    ASSERT_TRUE(Row(1, 1)->HasIdleTimer());
    // Activated by SET before the time-out: no timer any more.
    Make(2, 2, melis::RS_ACTIVE);
    EXPECT_FALSE(Row(2, 2)->HasIdleTimer());
    // Activated by the module itself.
    CtlRow* own = Make(3, 3, melis::RS_NOTINSERVICE);
    ASSERT_TRUE(own->HasIdleTimer());
    ASSERT_TRUE(own->Activate());
    EXPECT_FALSE(own->HasIdleTimer());

    PumpTimersAfter(100);
    EXPECT_EQ(Row(1, 1), nullptr);
    EXPECT_NE(Row(2, 2), nullptr);
    EXPECT_EQ(Row(3, 3), own);

    // The timer's callback never removes an active row.
    EXPECT_EQ(melis::TimeoutCallback(0, 0, own), -1);
    EXPECT_EQ(Row(3, 3), own);

    // Deactivated by SET: idle again, and removed one time-out later.
    ASSERT_EQ(SetInt(S(".3.1.8.2.2"), melis::RS_NOTINSERVICE), 0);
    EXPECT_TRUE(Row(2, 2)->HasIdleTimer());
    PumpTimersAfter(100);
    EXPECT_EQ(Row(2, 2), nullptr);
    EXPECT_EQ(tm->ctl->hooks.removals, 2);
}

TEST(PeriodicRefresh, TimerAndCommittedSet)
{
    melis::CMelisModule m(".1.3.6.1.4.1.1977.95", "periodic", "periodic");
    auto* s = new Scalars(2);   // every 20 ms
    m.Add("1", s);
    ASSERT_TRUE(m.Register());
    const std::string v = ".1.3.6.1.4.1.1977.95.1.1.0";
    GetInt(v);
    EXPECT_EQ(s->refreshes, 0);   // accesses do not refresh a periodic group
    PumpTimersAfter(50);
    EXPECT_GE(s->refreshes, 1);
    const int before = s->refreshes;
    ASSERT_EQ(SetInt(v, 8), 0);
    GetInt(v);
    EXPECT_EQ(s->refreshes, before + 1);
    GetInt(v);
    EXPECT_EQ(s->refreshes, before + 1);
}
