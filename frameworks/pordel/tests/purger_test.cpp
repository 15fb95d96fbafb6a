// The idle-row purger with the core's timers and configuration replaced in
// the test program, so time-outs fire when the test says.
#include "unit.h"

#include <pordel/ctrltablepurger.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <map>
#include <string>

using namespace unit;
using testprobe::counters;
using testprobe::TestGroup;

namespace {

// The arguments of one KXTimerAddDebug call. Nothing runs on its own: a timer expires only when a
// test passes its id to Fire.
struct Timer {
    KX_TIMER_FN cb;
    uint32_t period;
    void* user;
    std::string component;
    std::string file;
    int line;
};
std::map<uint32_t, Timer> g_timers;
// Ids start at 101 and are never reused, so a restarted time-out can be told from the old one by
// its id.
uint32_t g_nextTimer = 100;
std::map<std::string, std::string> g_ini;
std::vector<std::wstring> g_errors;

}  // namespace

extern "C" {

// This and the next three functions take the place of the core's own at link time, so the purger's
// calls end up in the maps above.
uint32_t KXTimerAddDebug(KX_TIMER_FN cb, uint32_t period, void* user, const char* component, const char* file,
                         int line)
{
    uint32_t id = ++g_nextTimer;
    g_timers[id] = Timer{cb, period, user, component, file, line};
    return id;
}

void KXTimerRemove(uint32_t id)
{
    g_timers.erase(id);
}

// The pointer refers to the string inside g_ini and stays valid until that entry is changed or
// erased. For an unknown key *out is left alone.
int KXGetIniString(const char* key, const char** out)
{
    auto it = g_ini.find(key);
    if (it == g_ini.end())
        return 0;
    *out = it->second.c_str();
    return 1;
}

// Keeps the format string unexpanded and ignores the arguments, so tests compare against the
// format itself.
void KXError(int, const wchar_t* fmt, ...)
{
    g_errors.push_back(fmt);
}

}  // extern "C"

namespace {

// the purger's timers (not the table's own one-tick timer)
std::vector<uint32_t> PurgeTimers()
{
    // The map is sorted by id, so the result is in order of creation, oldest first.
    std::vector<uint32_t> ids;
    for (const auto& [id, t] : g_timers)
        if (t.file == "ctrltablepurger")
            ids.push_back(id);
    return ids;
}

// Works on a copy because the callback may call KXTimerRemove on its own id, which would destroy
// the map entry during the call. A result of -1 ends the timer; erasing an id that is already gone
// does no harm.
void Fire(uint32_t id)
{
    auto it = g_timers.find(id);
    ASSERT_NE(it, g_timers.end());
    Timer t = it->second;
    if (t.cb(id, 0, t.user) == -1)
        g_timers.erase(id);
}

class PurgerTest : public ::testing::Test {
protected:
    // The members below are constructed before SetUp runs, so this also drops anything recorded
    // while the group was being built. group must stay declared before table, which is initialised
    // from it.
    void SetUp() override
    {
        g_timers.clear();
        g_ini.clear();
        g_errors.clear();
        counters.Reset();
    }
    TestGroup group{CTRLROW_ROWSTATUS};
    CCtrlTable* table = group.GetTable();
};

TEST_F(PurgerTest, InactiveRowRemovedAfterTimeout)
{
    g_ini["ControlRowTimeout"] = "30";
    ASSERT_EQ(Request(table, {{"2.1.8", 4, Int(2)}, {"2.1.7", 4, Int(5)}}), 0);
    auto ids = PurgeTimers();
    ASSERT_EQ(ids.size(), 1u);
    const Timer& t = g_timers[ids[0]];
    // The period is in hundredths of a second: 30 seconds become 3000.
    EXPECT_EQ(t.period, 3000u);
    EXPECT_EQ(t.component, "COMPONENT");
    EXPECT_EQ(t.line, 132);
    EXPECT_TRUE(group.GetTable()->GetPurger()->IsTimed(4));

    // a later commit that leaves it inactive starts the time-out afresh
    ASSERT_EQ(Request(table, {{"2.1.6", 4, Str("me")}}), 0);
    auto again = PurgeTimers();
    ASSERT_EQ(again.size(), 1u);
    // One timer with a new id means that the old one was removed and not merely left running
    // beside its successor.
    EXPECT_NE(again[0], ids[0]);

    Fire(again[0]);
    EXPECT_EQ(table->FindRow(4), nullptr);
    EXPECT_TRUE(PurgeTimers().empty());
    EXPECT_TRUE(g_errors.empty());
}

// createAndGo (4) makes the row active within the request, so no timer is ever added for it.
TEST_F(PurgerTest, ActiveRowsAreNeverTimed)
{
    g_ini["ControlRowTimeout"] = "30";
    ASSERT_EQ(Request(table, {{"2.1.8", 4, Int(2)}, {"2.1.7", 4, Int(4)}}), 0);
    EXPECT_TRUE(PurgeTimers().empty());
    // deactivating it by a committed SET starts its timer
    ASSERT_EQ(Request(table, {{"2.1.7", 4, Int(2)}}), 0);
    ASSERT_EQ(PurgeTimers().size(), 1u);
    // activation by SET cancels it
    ASSERT_EQ(Request(table, {{"2.1.7", 4, Int(1)}}), 0);
    EXPECT_TRUE(PurgeTimers().empty());
}

TEST_F(PurgerTest, RowActivatedOtherwiseSurvivesItsTimer)
{
    g_ini["ControlRowTimeout"] = "30";
    ASSERT_EQ(Request(table, {{"2.1.8", 4, Int(2)}, {"2.1.7", 4, Int(5)}}), 0);
    auto ids = PurgeTimers();
    ASSERT_EQ(ids.size(), 1u);
    // Because the table does not see this activation, the timer stays armed. The callback has to
    // look at the row's state when it fires, keep an active row and forget its timer.
    table->FindRow(4)->Activate();  // by the module, not through the table
    Fire(ids[0]);
    ASSERT_NE(table->FindRow(4), nullptr);
    EXPECT_TRUE(table->FindRow(4)->IsActive());
    EXPECT_FALSE(table->GetPurger()->IsTimed(4));
}

TEST_F(PurgerTest, TimeoutValues)
{
    struct Case {
        const char* value;  // null: key not set
        int timers;
        int warnings;
        uint32_t period;
    };
    // Unset, zero and malformed values turn purging off silently, while a negative one also warns.
    // Surrounding blanks are accepted, so " 7 " gives 700, and a value too large for the period is
    // capped at 0x7FFFFFFF. Two timers means one for each row.
    const Case cases[] = {
        {nullptr, 0, 0, 0},
        {"0", 0, 0, 0},
        {"abc", 0, 0, 0},
        {"12x", 0, 0, 0},
        {"-5", 0, 1, 0},
        {" 7 ", 2, 0, 700},
        {"99999999999", 2, 0, 0x7FFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        g_timers.clear();
        g_errors.clear();
        g_ini.clear();
        if (c.value)
            g_ini["ControlRowTimeout"] = c.value;
        // A new group for each case gives a new table, which matters because the warning is
        // limited to one per table.
        TestGroup g(CTRLROW_ROWSTATUS);
        // two rows: the warning is written once per table
        ASSERT_EQ(Request(g.GetTable(), {{"2.1.8", 1, Int(1)}, {"2.1.7", 1, Int(5)}}), 0);
        ASSERT_EQ(Request(g.GetTable(), {{"2.1.8", 2, Int(1)}, {"2.1.7", 2, Int(5)}}), 0);
        auto ids = PurgeTimers();
        EXPECT_EQ((int)ids.size(), c.timers);
        if (!ids.empty()) {
            EXPECT_EQ(g_timers[ids[0]].period, c.period);
        }
        EXPECT_EQ((int)g_errors.size(), c.warnings);
        if (c.warnings) {
            EXPECT_EQ(g_errors[0], L"ControlRowTimeout value is invalid - inactive control rows will not be removed");
        }
    }
}

// A timer must go with its row whichever way the row goes: by DeleteRow, by a destroy SET, or with
// the whole table at the end of the inner block.
TEST_F(PurgerTest, RemovedRowsAndTablesTakeTheirTimers)
{
    g_ini["ControlRowTimeout"] = "30";
    {
        TestGroup g(CTRLROW_ROWSTATUS);
        CCtrlTable* t = g.GetTable();
        for (int i = 1; i <= 3; ++i)
            ASSERT_EQ(Request(t, {{"2.1.8", i, Int(1)}, {"2.1.7", i, Int(5)}}), 0);
        EXPECT_EQ(PurgeTimers().size(), 3u);
        EXPECT_TRUE(t->DeleteRow(1));
        EXPECT_EQ(PurgeTimers().size(), 2u);
        ASSERT_EQ(Request(t, {{"2.1.7", 2, Int(6)}}), 0);  // destroyed by SET
        EXPECT_EQ(PurgeTimers().size(), 1u);
        // a new row of a purged index is not hit by an old timer
        ASSERT_EQ(Request(t, {{"2.1.8", 1, Int(1)}, {"2.1.7", 1, Int(4)}}), 0);
        EXPECT_FALSE(t->GetPurger()->IsTimed(1));
    }
    EXPECT_TRUE(PurgeTimers().empty());
    EXPECT_TRUE(g_timers.empty());  // the table's own timer too
}

}  // namespace
