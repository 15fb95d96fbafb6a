// Registration with the real core and the requests it routes to scalar
// groups and tables: records, instance rules, refresh policy, row creation.
#include "test_support.h"

#include <memory>

using namespace mt;

namespace {

// The clock the module reads in these tests; moving it by hand makes refresh timing exact, with no
// sleeping.
uint32_t g_now = 0;
uint32_t FakeNow()
{
    return g_now;
}

class Requests : public ::testing::Test {
protected:
    // The clock is swapped before the module exists, and TearDown destroys the module before it
    // puts the default source back, so the module lives wholly under the fake time.
    void SetUp() override
    {
        melis::SetUptimeSource(FakeNow);
        g_now = 1000;
        tm = std::make_unique<TestModule>();
        ASSERT_TRUE(tm->module.Register());
    }
    void TearDown() override
    {
        tm.reset();
        melis::SetUptimeSource(nullptr);
    }
    std::unique_ptr<TestModule> tm;
};

// Compares the whole text, and record names are relative to the module's base, so callers pass
// ".2.1.3" and not the full name. The pointer leads into the module's own records and is null when
// no name matches.
const KX_MIBVAR_T* Record(const melis::CMelisModule& m, const char* oid)
{
    for (int i = 0; i < m.GetRecordCount(); ++i)
        if (std::strcmp(m.GetRecords()[i].oid, oid) == 0)
            return &m.GetRecords()[i];
    return nullptr;
}

} // namespace

TEST(Registration, RecordsFromColumnLists)
{
    // The all-zero entry ends the list. The first entry also has column 0 but carries a type, so
    // it must be skipped without ending the list. The array is static because the local struct
    // below could not name an automatic one.
    static const var_t vars[] = {
        {0, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},   // skipped
        {3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, KX_PASSWORD_MARKER, 255},
        {5, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, -5, 70},
        {6, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 2, 8},
        {0, 0, 0, 0, 0},
    };
    melis::CMelisModule m(".1.3.6.1.4.1.1977.98", "regtest", "registration");
    auto* top = new Scalars();
    auto* table = new DataTable();
    struct Plain : melis::IMelisScalarGroup {
        Plain() : IMelisScalarGroup(vars, 0, false) {}
        void Get(int, KX_ASNVALUE_T*) const override {}
    };
    auto* plain = new Plain();
    // An empty sub-identifier puts the group directly on the base, which is why its records are
    // called ".3", ".5" and ".6" with no group part.
    m.Add("", plain);
    m.Add("2.1", table);
    m.Add("7", top);
    ASSERT_TRUE(m.Register());
    // Three usable columns from Plain, three from the table and four from the scalars; counting
    // the skipped entry would give 11.
    EXPECT_EQ(m.GetRecordCount(), 3 + 3 + 4);

    // For a password column the lower bound is a marker and no length: it stays in minValue while
    // the minimum length becomes 0. The upper bound 255 is still taken as the maximum length.
    const KX_MIBVAR_T* pw = Record(m, ".3");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->minValue, KX_PASSWORD_MARKER);
    EXPECT_EQ(pw->minLength, 0u);
    EXPECT_EQ(pw->maxLength, 255u);
    EXPECT_EQ(pw->maxValue, 0);
    const KX_MIBVAR_T* i5 = Record(m, ".5");
    ASSERT_NE(i5, nullptr);
    EXPECT_EQ(i5->minValue, -5);
    EXPECT_EQ(i5->maxValue, 70);
    EXPECT_EQ(i5->access, KX_ACCESS_READ_CREATE);
    EXPECT_EQ(i5->userData, plain);
    EXPECT_EQ(i5->get, melis::CommonGetCallback);
    EXPECT_EQ(i5->set, melis::CommonSetCallback);
    // The two bounds of a string column go to the length fields, and the value range stays zero;
    // for the integer column above they are the value range itself.
    const KX_MIBVAR_T* s6 = Record(m, ".6");
    ASSERT_NE(s6, nullptr);
    EXPECT_EQ(s6->minLength, 2u);
    EXPECT_EQ(s6->maxLength, 8u);
    EXPECT_EQ(s6->minValue, 0);
    EXPECT_EQ(Record(m, ".0"), nullptr);
    EXPECT_NE(Record(m, ".2.1.3"), nullptr);
    EXPECT_NE(Record(m, ".7.4"), nullptr);

    // Offsets: the base has 8 parts, "2.1" two more, then the column.
    EXPECT_EQ(plain->GetIndexOffset(), 9);
    EXPECT_EQ(table->GetIndexOffset(), 11);
    EXPECT_STREQ(table->GetRegInfo(), ".1.3.6.1.4.1.1977.98.2.1");
    EXPECT_STREQ(plain->GetRegInfo(), ".1.3.6.1.4.1.1977.98");
    EXPECT_EQ(table->GetModule(), &m);
}

TEST(Registration, AddDeregistersAndRegisterRebuilds)
{
    melis::CMelisModule m(kBase, "melistest", "again");
    auto* s = new Scalars();
    m.Add("1", s);
    ASSERT_TRUE(m.Register());
    EXPECT_EQ(GetInt(S(".1.1.0")), 5);
    ASSERT_TRUE(m.Register());   // the same records again
    EXPECT_EQ(GetInt(S(".1.1.0")), 5);

    // Adding a group to a registered module takes the whole module out of the core, so even the
    // old scalar answers noSuchObject until Register is called again.
    m.Add("2.1", new DataTable());
    EXPECT_FALSE(m.IsRegistered());
    EXPECT_EQ(GetType(S(".1.1.0")), KX_ASN_NOSUCHOBJECT);
    ASSERT_TRUE(m.Register());
    EXPECT_EQ(GetInt(S(".1.1.0")), 5);
}

TEST(Registration, FailuresAnswerFalse)
{
    // A group whose Init answers false makes Register fail as a whole, and the module must not
    // count as registered afterwards.
    struct Refusing : Scalars {
        bool Init() override { return false; }
    };
    melis::CMelisModule refused(kBase, "melistest", "refused");
    refused.Add("1", new Refusing());
    EXPECT_FALSE(refused.Register());
    EXPECT_FALSE(refused.IsRegistered());

    // The core refuses a second registration of the same objects.
    melis::CMelisModule first(kBase, "first", "first");
    first.Add("1", new Scalars());
    ASSERT_TRUE(first.Register());
    melis::CMelisModule second(kBase, "second", "second");
    second.Add("1", new Scalars());
    EXPECT_FALSE(second.Register());
}

TEST(Registration, LongGroupTextHasNoFixedLimit)
{
    std::string sub = "5";
    for (int i = 0; i < 40; ++i)
        sub += ".1234567";   // over 300 characters with the base
    melis::CMelisModule m(kBase, "long", "long group text");
    auto* s = new Scalars();
    m.Add(sub.c_str(), s);
    ASSERT_TRUE(m.Register());
    EXPECT_EQ(GetInt(std::string(kBase) + "." + sub + ".1.0"), 5);
    // Eight parts of the base, 41 of the group ("5" and forty more) and one for the column put the
    // index at offset 50.
    EXPECT_EQ(s->GetIndexOffset(), 8 + 41 + 1);
}

TEST_F(Requests, ScalarInstances)
{
    EXPECT_EQ(GetInt(S(".1.1.0")), 5);
    EXPECT_EQ(GetStr(S(".1.2.0")), "hello");
    EXPECT_EQ(GetType(S(".1.1.0.1")), KX_ASN_NOSUCHINSTANCE);
    EXPECT_EQ(GetType(S(".1.1.1")), KX_ASN_NOSUCHINSTANCE);
    EXPECT_EQ(GetType(S(".1.1")), KX_ASN_NOSUCHINSTANCE);

    EXPECT_EQ(Next(S(".1.1")), S(".1.1.0"));
    EXPECT_EQ(Next(S(".1")), S(".1.1.0"));
    EXPECT_EQ(Next(S(".1.1.0")), S(".1.2.0"));
    EXPECT_EQ(Walk(S(".1")), (std::vector<std::string>{".1.0", ".2.0", ".3.0", ".4.0"}));
}

TEST_F(Requests, ScalarSet)
{
    // The cases share one group and run in order: 42 is stored first, and since the later writes
    // to .1.1.0 are refused it must still be there after the loop.
    struct Case {
        const char* oid;
        int value;
        int status;
    } cases[] = {
        {".1.1.0", 42, KX_ERR_NOERROR},
        {".1.1.0", 99, KX_ERR_WRONGVALUE},        // Assign refuses
        {".1.1.0", 101, KX_ERR_WRONGVALUE},       // over the column's maximum (core check)
        {".1.1.7", 1, KX_ERR_NOCREATION},         // only .0 exists
        {".1.1.0.0", 1, KX_ERR_NOCREATION},
        {".1.1", 1, KX_ERR_NOCREATION},
        {".1.3.0", 1, KX_ERR_NOTWRITABLE},
        {".1.4.0", 1, KX_ERR_COMMITFAILED},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SetInt(S(c.oid), c.value), c.status) << c.oid << " " << c.value;
    EXPECT_EQ(tm->scalars->value, 42);
    // The write to column 4 gets past the reserve and fails at commit, so the 0 here shows that
    // the undo step ran.
    EXPECT_EQ(tm->scalars->failer, 0);   // undone
    EXPECT_EQ(SetStr(S(".1.2.0"), "new text"), 0);
    EXPECT_EQ(GetStr(S(".1.2.0")), "new text");
}

TEST_F(Requests, ScalarSetPhaseOutOfRange)
{
    Vb b(S(".1.1.0"));
    KXVarBindSetInt(&b.vb, KX_ASN_INTEGER, 1);
    KX_QUERY_CONTEXT_T ctx{};
    // Calls the callback directly with a hand-built context. The object and the value 1 are both
    // valid, which leaves the phase as the one thing that can cause genErr.
    ctx.phase = static_cast<KX_SETPHASE_T>(7);
    const uint32_t ids[] = {1, 3, 6, 1, 4, 1, 1977, 99, 1, 1, 0};
    ctx.record = KXMibGetReg(ids, 11);
    ASSERT_NE(ctx.record, nullptr);
    KX_SNMPERROR_T err{0, 0};
    EXPECT_EQ(melis::CommonSetCallback(&b.vb, &ctx, &err), 1);
    EXPECT_EQ(err.status, KX_ERR_GENERR);
}

TEST_F(Requests, LazyRefreshPolicy)
{
    melis::CMelisModule m(".1.3.6.1.4.1.1977.97", "lazy", "lazy");
    // A negative period refreshes on access, once more than its absolute value has passed since
    // the last refresh. After the first one at 1000, time 4000 is exactly 3000 later and does
    // nothing, while 4001 refreshes; likewise 7001 and 7002.
    auto* s = new Scalars(-3000);
    m.Add("1", s);
    ASSERT_TRUE(m.Register());
    const std::string v = ".1.3.6.1.4.1.1977.97.1.1.0";

    struct Step {
        uint32_t now;
        int refreshes;
    } steps[] = {{1000, 1}, {2000, 1}, {4000, 1}, {4001, 2}, {7001, 2}, {7002, 3}};
    for (const Step& st : steps) {
        g_now = st.now;
        GetInt(v);
        EXPECT_EQ(s->refreshes, st.refreshes) << "at " << st.now;
    }
    // A committed SET makes the next access refresh.
    ASSERT_EQ(SetInt(v, 7), 0);
    // Sampled after the SET, so a refresh made by the SET itself would not be counted. The clock
    // stands still here, so the one extra refresh comes from the commit and not from elapsed time.
    const int after = s->refreshes;
    GetInt(v);
    EXPECT_EQ(s->refreshes, after + 1);
    GetInt(v);
    EXPECT_EQ(s->refreshes, after + 1);
    // The difference is unsigned: the clock wrapping still counts forward.
    g_now = 0xFFFFFFF0u;
    GetInt(v);
    // From 0xFFFFFFF0 to 3000 the unsigned difference is 16 + 3000 = 3016, just over the period,
    // so this access refreshes as well. A signed difference would be negative and skip it.
    g_now = 3000;
    GetInt(v);
    EXPECT_EQ(s->refreshes, after + 3);
}

TEST_F(Requests, ZeroPeriodRefreshesEveryLaterTick)
{
    melis::CMelisModule m(".1.3.6.1.4.1.1977.97", "zero", "zero");
    auto* s = new Scalars(0);
    m.Add("1", s);
    ASSERT_TRUE(m.Register());
    const std::string v = ".1.3.6.1.4.1.1977.97.1.1.0";
    // The first access refreshes, and the second falls in the same tick, where a difference of 0
    // is not more than the period 0.
    GetInt(v);
    GetInt(v);
    EXPECT_EQ(s->refreshes, 1);
    ++g_now;
    GetInt(v);
    EXPECT_EQ(s->refreshes, 2);
}

TEST_F(Requests, TableWalkAndInstances)
{
    DataTable& t = *tm->data;
    // Returns the row so that a caller can set flags on it after it has been added.
    auto add = [&](uint32_t a, uint32_t b, int v) {
        auto* r = new DataRow(v);
        r->name = "r" + std::to_string(v);
        EXPECT_TRUE(t.AddRow(r, a, b));
        return r;
    };
    // Rows go in out of order. 4294967295 must sort after 2 and before the rows under index 2.1,
    // which holds only if index parts compare as unsigned numbers.
    add(2, 1, 21);
    add(1, 4294967295u, 19);
    add(1, 2, 12);
    add(3, 3, 33)->AddFlags(melis::IMelisRow::FLAG_HIDDEN);

    EXPECT_EQ(Walk(S(".2.1.2")), (std::vector<std::string>{".1.2", ".1.4294967295", ".2.1"}));
    // 2.1 is the last visible row, so the search passes over the hidden 3.3 and starts the next
    // column at its first row.
    EXPECT_EQ(Next(S(".2.1.2.2.1")), S(".2.1.3.1.2"));   // on to the next column
    EXPECT_EQ(Next(S(".2.1.2.1")), S(".2.1.2.1.2"));     // a partial index
    EXPECT_EQ(GetInt(S(".2.1.2.1.4294967295")), 19);
    EXPECT_EQ(GetStr(S(".2.1.3.2.1")), "r21");
    EXPECT_EQ(GetInt(S(".2.1.4.2.1")), melis::ST_NONVOLATILE);
    // In turn: a hidden row, an index one part short, an index one part too long, no index at all,
    // and a row that does not exist.
    for (const char* missing : {".2.1.2.3.3", ".2.1.2.1", ".2.1.2.1.2.0", ".2.1.2", ".2.1.2.9.9"})
        EXPECT_EQ(GetType(S(missing)), KX_ASN_NOSUCHINSTANCE) << missing;
    // The hidden row can still be set.
    EXPECT_EQ(SetInt(S(".2.1.2.3.3"), 34), 0);
    EXPECT_EQ(static_cast<DataRow*>(t.FindRow(3, 3))->value, 34);
}

TEST_F(Requests, TableSetAndRowCreation)
{
    DataTable& t = *tm->data;
    struct Case {
        const char* oid;
        int value;   // -1: the string "x"
        int status;
        size_t rows;
    } cases[] = {
        {".2.1.3.1.1", -1, KX_ERR_NOCREATION, 0},            // read-write column: no creation
        {".2.1.2.1", 5, KX_ERR_NOCREATION, 0},               // index too short
        {".2.1.2.1.1.1", 5, KX_ERR_NOCREATION, 0},           // index too long
        {".2.1.2.1.1", 99, KX_ERR_WRONGVALUE, 0},            // created, reserve fails: removed
        {".2.1.2.1.1", 11, KX_ERR_NOERROR, 1},               // created
        {".2.1.2.1.1", 12, KX_ERR_NOERROR, 1},
        {".2.1.4.1.1", 2, KX_ERR_NOERROR, 1},                // StorageType volatile
        {".2.1.4.1.1", 4, KX_ERR_INCONSISTENTVALUE, 1},      // permanent is not settable
        {".2.1.4.2.2", 3, KX_ERR_NOERROR, 2},                // StorageType creates too
    };
    for (const Case& c : cases) {
        const int status = c.value == -1 ? SetStr(S(c.oid), "x") : SetInt(S(c.oid), c.value);
        EXPECT_EQ(status, c.status) << c.oid << " " << c.value;
        EXPECT_EQ(t.size(), c.rows) << c.oid << " " << c.value;
    }
    EXPECT_EQ(GetInt(S(".2.1.2.1.1")), 12);
    EXPECT_EQ(GetInt(S(".2.1.4.1.1")), melis::ST_VOLATILE);
    EXPECT_EQ(SetStr(S(".2.1.3.1.1"), "named"), 0);
    EXPECT_EQ(GetStr(S(".2.1.3.1.1")), "named");
}

TEST(Tables, DefaultCreateRowIsResourceUnavailable)
{
    melis::CMelisModule m(".1.3.6.1.4.1.1977.96", "nocreate", "nocreate");
    auto* t = new DataTable(false);
    m.Add("1", t);
    ASSERT_TRUE(m.Register());
    // The column allows creation and the index is complete, so the request gets as far as asking
    // for a row. Having none to give is resourceUnavailable, not noCreation.
    EXPECT_EQ(SetInt(".1.3.6.1.4.1.1977.96.1.2.1.1", 5), KX_ERR_RESOURCEUNAVAILABLE);
    EXPECT_EQ(t->size(), 0u);
}

TEST_F(Requests, AppendVblBuildsInstanceBindings)
{
    auto* r = new DataRow(7);
    r->name = "seven";
    ASSERT_TRUE(tm->data->AddRow(r, 4, 5));
    KX_VARBINDLIST_T vbl;
    KXVarBindListInit(&vbl);
    // The column list ends at the first 0, so this call names no column, succeeds and adds
    // nothing.
    EXPECT_TRUE(r->AppendVbl(&vbl, 0));
    EXPECT_EQ(vbl.count, 0);
    ASSERT_TRUE(r->AppendVbl(&vbl, 2, 3, 0));
    ASSERT_EQ(vbl.count, 2);
    char text[200];
    KXObjidSprint(text, sizeof text, &vbl.list[0].oid);
    // The name is the group's registration, then the column, then the row's own index: .2.1, 2 and
    // 4.5.
    EXPECT_EQ(text, S(".2.1.2.4.5"));
    EXPECT_EQ(vbl.list[0].value.type, KX_ASN_INTEGER);
    EXPECT_EQ(vbl.list[0].value.v.i, 7);
    EXPECT_EQ(Str(&vbl.list[1].value), "seven");
    // Column 2 is appended before 42 fails, so the count goes from 2 to 3. A false answer does not
    // roll the list back, and the caller still has to free it.
    EXPECT_FALSE(r->AppendVbl(&vbl, 2, 42, 0));   // 42 is no column
    EXPECT_EQ(vbl.count, 3);
    KXVarBindListFree(&vbl);
}
