// The file monitoring MIB driven in-process through the core's request
// routing, on files in a temporary directory. Runs are triggered by pulsing
// a trigger event, so each step waits for exactly the run it started.
#include "module.h"
#include "remote.h"
#include "tables.h"

#include <corvel/src/agent/engine.h>
#include <kx_mib_client.h>
#include <kx_wait.h>
#include <varnex/eventmanager.h>
#include <varnex/events.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

using namespace filemon;

namespace {

// Both prefixes end in a dot, so a column number can be appended directly.
const std::string kCtl = ".1.3.6.1.4.1.1977.48.1.1.";
const std::string kData = ".1.3.6.1.4.1.1977.48.2.1.";
constexpr int kOwnEvent = 5;
// Rows name this event as -7 in column 9, where a negative value means a trigger event instead of
// an interval.
constexpr int kTrigger = 7;

class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a pointer to a literal.
        char t[] = "/tmp/filemon-mib.XXXXXX";
        dir = mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string operator/(const std::string& n) const { return dir + "/" + n; }
    std::string dir;
};

void Append(const std::string& path, const std::string& text)
{
    // Creates the file if needed. The stream closes on return, so the bytes are in the file before
    // a test triggers the next run.
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f << text;
}

using Value = kxtest::MibValue;

int Set(const std::vector<std::pair<std::string, Value>>& binds)
{
    return kxtest::MibSet(binds);
}

std::string Col(const std::string& entry, int col, const std::string& index)
{
    // Column 5 of row 1 under kCtl becomes .1.3.6.1.4.1.1977.48.1.1.5.1.
    return entry + std::to_string(col) + "." + index;
}

using Got = kxtest::MibGot;

Got Get(const std::string& oid)
{
    return kxtest::MibGet(oid);
}

// The index suffixes of every instance of a data-table column.
std::vector<std::string> Instances(int column)
{
    std::vector<std::string> out;
    // The walk returns the rest of each OID with its leading dot, which substr(1) drops so that
    // the result compares directly with PathIndex.
    for (const auto& [rest, value] : kxtest::MibWalk(kData + std::to_string(column), 101))
        out.push_back(rest.substr(1));
    return out;
}

std::string PathIndex(int r, const std::string& path)
{
    // Builds the index the tests expect: row, byte count, then one number per byte, so row 1 with
    // /ab gives 1.3.47.97.98. Of a path longer than 115 bytes the last 115 are used, since the end
    // tells the files of one directory apart.
    const size_t n = path.size() < 115 ? path.size() : 115;
    std::string s = std::to_string(r) + "." + std::to_string(n);
    // The cast matters for bytes above 127, which would come out negative where char is signed.
    for (size_t i = path.size() - n; i < path.size(); ++i)
        s += "." + std::to_string(static_cast<unsigned char>(path[i]));
    return s;
}

// One received event, with the OID and the value of each variable at the same position in both
// vectors.
struct Pulse {
    std::vector<std::string> oids;
    std::vector<std::string> texts;
};
std::mutex g_pulseMutex;
std::vector<Pulse> g_pulses;

// Event handler that turns the variables into text, so tests compare strings whatever the type. It
// builds the record first and takes the lock just to store it.
void OnPulse(int, void*, void*, const KX_VARBINDLIST_T* binds)
{
    Pulse p;
    // The null check is part of the loop condition, so an event without variables is still
    // recorded, with empty lists.
    for (int i = 0; binds && i < binds->count; ++i) {
        char buf[4096];
        KXObjidSprint(buf, sizeof buf, &binds->list[i].oid);
        p.oids.push_back(buf);
        const KX_ASNVALUE_T& v = binds->list[i].value;
        // Octet strings are copied by length, since they need not end in a zero byte.
        if (v.type == KX_ASN_OCTETSTRING)
            p.texts.push_back(std::string(reinterpret_cast<const char*>(v.v.os.data), v.v.os.len));
        else if (v.type == KX_ASN_COUNTER64)
            p.texts.push_back(std::to_string((static_cast<uint64_t>(v.v.c64.high) << 32) | v.v.c64.low));
        else
            p.texts.push_back(std::to_string(v.v.i));
    }
    std::lock_guard<std::mutex> g(g_pulseMutex);
    g_pulses.push_back(p);
}

// Returns a copy, so a test can index it while the handler adds more.
std::vector<Pulse> Pulses()
{
    std::lock_guard<std::mutex> g(g_pulseMutex);
    return g_pulses;
}

// Atomic because the boot check may be asked from another thread while a test changes the flag.
std::atomic<bool> g_booted{true};
bool Booted()
{
    return g_booted.load();
}

// Lets a test switch the file system type that FakeStatfs reports between two reads.
std::atomic<uint64_t> g_fsType{0xEF53};
int FakeStatfs(const char*, brenic::brenic_statfs_t* rec, int, uint64_t)
{
    *rec = brenic::brenic_statfs_t();
    rec->f_type = g_fsType.load();
    return 0;
}

// Holds the directory check of runs on pool threads while g_hold is set: a
// monitoring job stuck in the kernel.
std::mutex g_holdMutex;
// Used in both directions: a held job announces itself through g_held, and the test announces the
// release through g_hold.
std::condition_variable g_holdCv;
bool g_hold = false;
int g_held = 0;
std::thread::id g_testThread;
int HoldingStatfs(const char*, brenic::brenic_statfs_t* rec, int, uint64_t)
{
    *rec = brenic::brenic_statfs_t();
    rec->f_type = 0xEF53;
    // The test thread passes straight through; if it were held too, nobody would be left to clear
    // g_hold.
    if (std::this_thread::get_id() != g_testThread) {
        std::unique_lock<std::mutex> l(g_holdMutex);
        if (g_hold) {
            ++g_held;
            g_holdCv.notify_all();
            // wait gives up the mutex while it sleeps, so the test can take it to read g_held and
            // clear g_hold.
            g_holdCv.wait(l, [] { return !g_hold; });
        }
    }
    return 0;
}

class FilemonMib : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetBootedCheck(&Booted);
        g_booted = true;
        // Static, so a short wait set by an earlier test would otherwise carry over into this one.
        FmControlTable::s_closeWaitMs = 5000;
        ASSERT_TRUE(Start());
        auto* em = EventManager::Instance();
        em->AddEvent(kOwnEvent, 2, "");
        em->AddEvent(kTrigger, 1, "");
        m_handler = em->RegisterHandler(kOwnEvent, &OnPulse, nullptr);
        // Pulses recorded by an earlier test would upset the exact counts that the tests check.
        std::lock_guard<std::mutex> g(g_pulseMutex);
        g_pulses.clear();
    }
    void TearDown() override
    {
        // Comes first, so that monitoring is told to end before the handler and the events it uses
        // are removed.
        Stop();
        EventManager::Instance()->DeregisterHandler(m_handler);
        EventManager::Instance()->RemoveEvent(kOwnEvent);
        EventManager::Instance()->RemoveEvent(kTrigger);
        // The hook is not tied to one test, so a fake left in place would reach the next one.
        SetStatfsForTest(nullptr);
        KXSetIniVar("FmDataTableEnable", "");
        KXSetIniVar("MonitorRemoteFS", "");
    }
    // A row on the directory run by pulses of the trigger event, watching
    // attribute with the extra columns, created and activated.
    int MakeRow(int r, const std::string& dir, int attribute, std::vector<std::pair<int, Value>> extra = {},
                int watchers = 1)
    {
        const std::string i = std::to_string(r);
        std::vector<std::pair<std::string, Value>> binds{
            {Col(kCtl, 5, i), dir}, {Col(kCtl, 8, i), attribute}, {Col(kCtl, 9, i), -kTrigger},
            {Col(kCtl, 10, i), kOwnEvent}};
        // The extra columns follow the defaults in the same request, so a test can name a default
        // column again, as {10, 0} does for the event.
        for (auto& e : extra)
            binds.push_back({Col(kCtl, e.first, i), e.second});
        // Row status 4 is createAndGo, which creates and activates the row in one request; it is
        // placed after the columns it depends on.
        binds.push_back({Col(kCtl, 2, i), 4});
        const int err = Set(binds);
        if (err == 0) {
            // Waits for the first run and its reports, so that files changed after MakeRow are
            // compared with known values.
            EXPECT_TRUE(WaitRuns(r, 1, static_cast<uint64_t>(watchers)));
        }
        return err;
    }
    // Gives null for a row that does not exist. The pointer owns nothing, so it must not be used
    // after the row has gone.
    static RowShared* Shared(int r)
    {
        auto* row = dynamic_cast<FmControlRow*>(FmControlTable::_instance->FindRow(r));
        return row ? row->Shared().get() : nullptr;
    }
    // Until row r has ended n runs and its watchers have reported at least
    // states values since then.
    static bool WaitRuns(int r, uint64_t n, uint64_t states = 0)
    {
        RowShared* s = Shared(r);
        return s && kxtest::Eventually([&] {
                   std::lock_guard<std::mutex> g(s->mutex);
                   return s->runs >= n && s->states >= states;
               });
    }
    // One more run of row r whose watchers each report a value.
    bool RunOnce(int r, int watchers = 1)
    {
        // Not checked for null, so the row has to exist when this is called.
        RowShared* s = Shared(r);
        uint64_t runs, states;
        {
            // The counters are read before the pulse. Starting from 1 run and 3 reports with three
            // watchers, success needs at least 2 runs and 6 reports.
            std::lock_guard<std::mutex> g(s->mutex);
            runs = s->runs;
            states = s->states;
        }
        KX_VARBINDLIST_T vbl;
        KXVarBindListInit(&vbl);
        KX_OBJID_T trap, ent;
        KXObjidSetStr(&trap, ".1.3.6.1.4.1.1977.0.12");
        KXObjidSetStr(&ent, ".1.3.6.1.4.1.1977");
        // A trigger that finds the previous run (or a watcher) still busy is
        // skipped: pulse again until a run with every watcher's report ended.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Each pulse gets 300 ms to show its result before the next one, for ten seconds in all.
        // An extra run sends no size event of its own, because the file has not changed again.
        while (std::chrono::steady_clock::now() < deadline) {
            KXEventPulse(kTrigger, &trap, &ent, 12, &vbl, nullptr);
            if (kxtest::Eventually(
                    [&] {
                        std::lock_guard<std::mutex> g(s->mutex);
                        return s->runs > runs && s->states >= states + static_cast<uint64_t>(watchers);
                    },
                    300))
                return true;
        }
        return false;
    }
    // The tests read 0 here after data control is switched off and another value once it is on
    // again.
    static uint64_t Generation(int r)
    {
        RowShared* s = Shared(r);
        std::lock_guard<std::mutex> g(s->mutex);
        return s->generation;
    }
    TempDir tmp;
    int m_handler = 0;
};

} // namespace

TEST_F(FilemonMib, ChangeSendsOneEventUntilRearmedOnTheActiveRow)
{
    // Two bytes, so the first run is expected to store the size 2.
    Append(tmp / "a", "12");
    ASSERT_EQ(MakeRow(1, tmp.dir, 1, {{4, std::string("watch a")}, {16, 4}}), 0);
    EXPECT_EQ(Get(Col(kCtl, 2, "1")).num, 1);
    EXPECT_EQ(Get(Col(kCtl, 20, "1")).num, 1);
    const std::string idx = PathIndex(1, tmp / "a");
    EXPECT_EQ(Get(Col(kData, 4, idx)).num, 2);
    EXPECT_EQ(Get(Col(kData, 2, idx)).num, 1);
    EXPECT_EQ(Get(Col(kData, 3, idx)).num, 1);
    // The first run reports a value but has nothing to compare it with, so no event is sent.
    EXPECT_TRUE(Pulses().empty());

    // Event times are uptime ticks; start once the uptime has left 0.
    ASSERT_TRUE(kxtest::Eventually([] { return KXGetSysUpTime() > 0; }));
    const int64_t before = KXGetSysUpTime();
    Append(tmp / "a", "345");
    ASSERT_TRUE(RunOnce(1));
    // The event reaches the handler separately from the end of the run, so its arrival is waited
    // for.
    ASSERT_TRUE(kxtest::Eventually([] { return Pulses().size() == 1; }));
    const Pulse p = Pulses()[0];
    // The variables come in a fixed order: watched directory, file path, column 4, attribute,
    // column 16 and the new value.
    ASSERT_EQ(p.oids.size(), 6u);
    EXPECT_EQ(p.oids[0], kCtl + "5.1");
    EXPECT_EQ(p.texts[0], tmp.dir);
    EXPECT_EQ(p.oids[1], kData + "1." + idx);
    EXPECT_EQ(p.texts[1], tmp / "a");
    EXPECT_EQ(p.oids[2], kCtl + "4.1");
    EXPECT_EQ(p.texts[2], "watch a");
    EXPECT_EQ(p.oids[3], kCtl + "8.1");
    EXPECT_EQ(p.texts[3], "1");
    EXPECT_EQ(p.oids[4], kCtl + "16.1");
    EXPECT_EQ(p.texts[4], "4");
    EXPECT_EQ(p.oids[5], kData + "4." + idx);
    // Two bytes and three more: the event carries the new size, not the difference.
    EXPECT_EQ(p.texts[5], "5");
    // Column 11 has gone from 1, ready, to 2, fired; this holds back the events in the next step.
    EXPECT_EQ(Get(Col(kCtl, 11, "1")).num, 2);
    EXPECT_EQ(Get(Col(kCtl, 21, "1")).num, 1);
    EXPECT_GE(Get(Col(kCtl, 18, "1")).num, before);
    EXPECT_EQ(Get(Col(kData, 12, idx)).num, 1);
    EXPECT_GE(Get(Col(kData, 13, idx)).num, before);
    EXPECT_EQ(Get(Col(kData, 4, idx)).num, 5);

    // Fired: further changes send nothing and count nothing.
    Append(tmp / "a", "6");
    ASSERT_TRUE(RunOnce(1));
    EXPECT_EQ(Pulses().size(), 1u);
    EXPECT_EQ(Get(Col(kCtl, 21, "1")).num, 1);
    EXPECT_EQ(Get(Col(kData, 12, idx)).num, 1);
    // The value still follows the file while the row is fired; just the sending and counting stop.
    EXPECT_EQ(Get(Col(kData, 4, idx)).num, 6);

    // Re-armed on the active row, which stays active with its data.
    EXPECT_EQ(Set({{Col(kCtl, 11, "1"), 1}}), 0);
    EXPECT_EQ(Get(Col(kCtl, 2, "1")).num, 1);
    Append(tmp / "a", "7");
    ASSERT_TRUE(RunOnce(1));
    ASSERT_TRUE(kxtest::Eventually([] { return Pulses().size() == 2; }));
    EXPECT_EQ(Get(Col(kCtl, 21, "1")).num, 2);
    EXPECT_EQ(Get(Col(kData, 12, idx)).num, 2);

    // Always ready: one event per change.
    EXPECT_EQ(Set({{Col(kCtl, 11, "1"), 3}}), 0);
    // Each append gets its own run, since two appends seen by one run would be a single change.
    // With the two events before, this makes four.
    for (int i = 0; i < 2; ++i) {
        Append(tmp / "a", "8");
        ASSERT_TRUE(RunOnce(1));
    }
    ASSERT_TRUE(kxtest::Eventually([] { return Pulses().size() == 4; }));
    // Unlike 1, the value 3 is not turned into fired by sending.
    EXPECT_EQ(Get(Col(kCtl, 11, "1")).num, 3);
    EXPECT_EQ(Get(Col(kCtl, 21, "1")).num, 4);

    // Any other column of an active row is refused.
    EXPECT_EQ(Set({{Col(kCtl, 5, "1"), std::string("/")}}), KX_ERR_INCONSISTENTVALUE);
    EXPECT_EQ(Set({{Col(kCtl, 8, "1"), 2}}), KX_ERR_INCONSISTENTVALUE);
}

TEST_F(FilemonMib, WithoutAnExistingEventNothingCountsAsSent)
{
    Append(tmp / "a", "1");
    // The 0 replaces the default event of MakeRow, so a change has nothing to send.
    ASSERT_EQ(MakeRow(1, tmp.dir, 1, {{10, 0}}), 0);
    Append(tmp / "a", "2");
    ASSERT_TRUE(RunOnce(1));
    // The change was seen, as the size 2 below shows, yet the row stays ready and its event count
    // and time stay 0.
    EXPECT_EQ(Get(Col(kCtl, 11, "1")).num, 1);
    EXPECT_EQ(Get(Col(kCtl, 21, "1")).num, 0);
    EXPECT_EQ(Get(Col(kCtl, 18, "1")).num, 0);
    EXPECT_EQ(Get(Col(kData, 12, PathIndex(1, tmp / "a"))).num, 0);
    EXPECT_EQ(Get(Col(kData, 4, PathIndex(1, tmp / "a"))).num, 2);
}

TEST_F(FilemonMib, BadInputIsRefused)
{
    auto c = [](int col) { return Col(kCtl, col, "2"); };
    // Row status 5 is createAndWait: the row exists but does not run, so its columns can still be
    // changed.
    ASSERT_EQ(Set({{c(2), 5}, {c(5), tmp.dir}}), 0);
    EXPECT_EQ(Get(c(2)).num, 2);  // notInService: ready with the defaults
    const struct {
        std::vector<std::pair<std::string, Value>> binds;
        int error;
    } cases[] = {
        {{{c(12), std::string("(unclosed")}}, KX_ERR_WRONGVALUE},
        {{{c(10), 99}}, KX_ERR_INCONSISTENTVALUE},
        {{{c(9), -99}}, KX_ERR_INCONSISTENTVALUE},
        {{{c(9), -kOwnEvent}, {c(10), kOwnEvent}}, KX_ERR_INCONSISTENTVALUE},  // triggered by its own event
        {{{c(9), 21474837}}, KX_ERR_WRONGVALUE},
        {{{c(8), 16}}, KX_ERR_WRONGVALUE},
        {{{c(2), 3}}, KX_ERR_WRONGVALUE},
    };
    for (auto& k : cases)
        EXPECT_EQ(Set(k.binds), k.error) << k.binds[0].first;
    // The refused requests left nothing behind: filter, event and interval still hold their
    // defaults, also after the request that set two columns together.
    EXPECT_EQ(Get(c(12)).text, ".*");
    EXPECT_EQ(Get(c(10)).num, 0);
    EXPECT_EQ(Get(c(9)).num, 300);
    // The largest interval accepted is 21474836; one more was refused above.
    EXPECT_EQ(Set({{c(9), 21474836}, {c(12), std::string("^a.*\\.log$")}}), 0);

    // Rows that can never run stay notReady.
    const struct {
        int column, value;
        std::vector<std::pair<int, int>> extra;
    } unready[] = {{8, 8, {}}, {8, 10, {{7, 1}}}, {8, 12, {{7, 1}}}};
    for (auto& u : unready) {
        std::vector<std::pair<std::string, Value>> binds{{c(u.column), u.value}};
        for (auto& e : u.extra)
            binds.push_back({c(e.first), e.second});
        ASSERT_EQ(Set(binds), 0);
        EXPECT_EQ(Get(c(2)).num, 3) << u.value;
        // Activating a row that is notReady is an error and does not start it.
        EXPECT_EQ(Set({{c(2), 1}}), KX_ERR_INCONSISTENTVALUE) << u.value;
    }
    // Attribute 12 was notReady with column 7 at 1; with 2 the same attribute makes the row ready.
    EXPECT_EQ(Set({{c(8), 12}, {c(7), 2}}), 0);
    EXPECT_EQ(Get(c(2)).num, 2);
    EXPECT_EQ(Set({{c(5), std::string()}}), 0);
    EXPECT_EQ(Get(c(2)).num, 3);
}

TEST_F(FilemonMib, EventChecksWaitUntilTheAgentHasBooted)
{
    // A saved row is replayed before the events it names are back.
    g_booted = false;
    auto c = [](int col) { return Col(kCtl, col, "3"); };
    // Neither event 40 nor 41 exists. Once booted such numbers are refused, as 99 and -99 are in
    // BadInputIsRefused.
    ASSERT_EQ(Set({{c(2), 5}, {c(5), tmp.dir}, {c(9), -40}, {c(10), 41}}), 0);
    EXPECT_EQ(Get(c(9)).num, -40);
    EXPECT_EQ(Get(c(10)).num, 41);
    // Its activation waits for the trigger event.
    EXPECT_NE(Set({{c(2), 1}}), 0);
    EXPECT_NE(Get(c(2)).num, 1);
    EventManager::Instance()->AddEvent(40, 1, "");
    // Adding the trigger event is enough; event 41 still does not exist.
    EXPECT_EQ(Set({{c(2), 1}}), 0);
    EXPECT_EQ(Get(c(2)).num, 1);
    g_booted = true;
    // Nothing pulses event 40, so this run comes from the activation itself.
    EXPECT_TRUE(WaitRuns(3, 1));
    // Row status 6 destroys the row, so it goes before the event that triggers it.
    Set({{c(2), 6}});
    EventManager::Instance()->RemoveEvent(40);
}

TEST_F(FilemonMib, LongPathsFollowOneIndexRule)
{
    std::string dir = tmp.dir + "/" + std::string(120, 'd');
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // Fills the path up to exactly 200 bytes, whatever the length of the temporary directory's
    // name.
    const std::string path = dir + "/" + std::string(200 - dir.size() - 1, 'f');
    ASSERT_EQ(path.size(), 200u);
    Append(path, "1");
    ASSERT_EQ(MakeRow(1, dir, 1, {{11, 3}}), 0);
    Append(path, "2");
    ASSERT_TRUE(RunOnce(1));
    ASSERT_TRUE(kxtest::Eventually([] { return Pulses().size() == 1; }));
    const std::string idx = PathIndex(1, path);
    const Pulse p = Pulses()[0];
    EXPECT_EQ(p.oids[1], kData + "1." + idx);
    EXPECT_EQ(p.texts[1], path);  // the whole path
    EXPECT_EQ(p.oids[5], kData + "4." + idx);
    // One data row holds both the value and the event count.
    EXPECT_EQ(Instances(2), std::vector<std::string>{idx});
    EXPECT_EQ(Get(Col(kData, 4, idx)).num, 2);
    EXPECT_EQ(Get(Col(kData, 12, idx)).num, 1);
    // Row, length and 115 byte values make 117 numbers, joined by 116 dots.
    EXPECT_EQ(std::count(idx.begin(), idx.end(), '.'), 116);
}

TEST_F(FilemonMib, LimitFilterDataControlAndReactivation)
{
    for (const char* n : {"a1", "a2", "b1", "b2", "b3"})
        Append(tmp / n, "x");
    // Column 15 caps the row at three watchers although the directory holds five files.
    ASSERT_EQ(MakeRow(1, tmp.dir, 1, {{15, 3}}, 3), 0);
    EXPECT_EQ(Get(Col(kCtl, 20, "1")).num, 3);
    EXPECT_EQ(Instances(2).size(), 3u);
    // Column 13 set to 2 turns the filter round: ^a now leaves out a1 and a2, and the three b
    // files remain.
    ASSERT_EQ(MakeRow(2, tmp.dir, 1, {{12, std::string("^a")}, {13, 2}}, 3), 0);
    EXPECT_EQ(Get(Col(kCtl, 20, "2")).num, 3);
    // Three data rows of row 1 and three of row 2, as the walk covers both.
    EXPECT_EQ(Instances(2).size(), 6u);
    for (const char* n : {"b1", "b2", "b3"})
        EXPECT_EQ(Get(Col(kData, 4, PathIndex(2, tmp / n))).num, 1) << n;

    // Data control off stops the row's monitor at once; on starts a new one.
    EXPECT_EQ(Set({{Col(kCtl, 14, "2"), 2}}), 0);
    // Read directly after the request without waiting, because the stop has to take effect within
    // it.
    EXPECT_EQ(Generation(2), 0u);
    EXPECT_EQ(Get(Col(kCtl, 2, "2")).num, 1);
    EXPECT_EQ(Set({{Col(kCtl, 14, "2"), 1}}), 0);
    EXPECT_NE(Generation(2), 0u);
    ASSERT_TRUE(RunOnce(2, 3));
    // The stopped monitor is deleted once it is idle.
    EXPECT_TRUE(kxtest::Eventually([] { return FmControlTable::_instance->ReapRetired() == 0; }));

    // Deactivation removes the row's data; reactivation counts from 0.
    Append(tmp / "b1", "y");
    ASSERT_TRUE(RunOnce(2, 3));
    EXPECT_EQ(Set({{Col(kCtl, 2, "2"), 2}}), 0);
    // The three that remain belong to row 1, which was not touched.
    EXPECT_EQ(Instances(2).size(), 3u);
    EXPECT_EQ(Get(Col(kCtl, 20, "2")).num, 0);
    EXPECT_EQ(Get(Col(kCtl, 21, "2")).num, 0);
    EXPECT_EQ(Set({{Col(kCtl, 2, "2"), 1}}), 0);
    // The first run after activation reports every path's value.
    EXPECT_TRUE(kxtest::Eventually([] { return Instances(2).size() == 6; }));
    // The change to b1 before the deactivation no longer counts, as the data row was made anew.
    EXPECT_EQ(Get(Col(kData, 12, PathIndex(2, tmp / "b1"))).num, 0);
}

TEST_F(FilemonMib, RemoteFileSystemsNeedTheFlag)
{
    const struct {
        uint64_t type;
        bool remote;
    } types[] = {{0x6969, true},     {0x517B, true},     {0xFF534D42, true}, {0xFE534D42, true},
                 {0x00C36400, true}, {0x5346414F, true}, {0x6B414653, true}, {0x01021997, true},
                 {0x73757245, true}, {0xEF53, false},    {0x01021994, false}, {0x9123683E, false}};
    for (auto& t : types)
        EXPECT_EQ(IsRemoteFsType(t.type), t.remote) << std::hex << t.type;

    SetStatfsForTest(&FakeStatfs);
    auto c = [](int col) { return Col(kCtl, col, "4"); };
    ASSERT_EQ(Set({{c(2), 5}, {c(5), tmp.dir}}), 0);
    g_fsType = 0x6969;
    // No request comes between these reads: the status follows the file system type each time it
    // is read.
    EXPECT_EQ(Get(c(2)).num, 3);
    g_fsType = 0xFF534D42;
    EXPECT_EQ(Get(c(2)).num, 3);
    g_fsType = 0xEF53;
    EXPECT_EQ(Get(c(2)).num, 2);

    // The control row is created again after the restart; with the setting on, the type that gave
    // notReady before now gives notInService.
    Stop();
    KXSetIniVar("MonitorRemoteFS", "on");
    ASSERT_TRUE(Start());
    ASSERT_EQ(Set({{c(2), 5}, {c(5), tmp.dir}}), 0);
    g_fsType = 0x6969;
    EXPECT_EQ(Get(c(2)).num, 2);
}

TEST_F(FilemonMib, DataTableOffStillSendsEvents)
{
    Stop();
    KXSetIniVar("FmDataTableEnable", "off");
    ASSERT_TRUE(Start());
    Append(tmp / "a", "1");
    ASSERT_EQ(MakeRow(1, tmp.dir, 1, {{11, 3}}), 0);
    Append(tmp / "a", "2");
    ASSERT_TRUE(RunOnce(1));
    ASSERT_TRUE(kxtest::Eventually([] { return Pulses().size() == 1; }));
    // With the table off no data rows exist, but the event has been sent and the control row
    // counts it.
    EXPECT_TRUE(Instances(2).empty());
    EXPECT_EQ(Get(Col(kCtl, 21, "1")).num, 1);
}

TEST_F(FilemonMib, FifoAndDeviceLinksNeitherBlockRunsNorClose)
{
    // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero has no end,
    // so reading either like a plain file would hang the run.
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", (tmp / "zero").c_str()), 0);
    Append(tmp / "file", "abc");
    // Waits for three reports, so the FIFO and the link must each have reported a value as well.
    ASSERT_EQ(MakeRow(1, tmp.dir, 4, {{17, 1}}, 3), 0);
    ASSERT_TRUE(RunOnce(1, 3));
    EXPECT_EQ(Get(Col(kData, 10, PathIndex(1, tmp / "fifo"))).text, "");
    // Twenty bytes in hex, each followed by a space; a byte below 16 has one digit, as the 6 after
    // 47 shows.
    EXPECT_EQ(Get(Col(kData, 10, PathIndex(1, tmp / "file"))).text,
              "a9 99 3e 36 47 6 81 6a ba 3e 25 71 78 50 c2 6c 9c d0 d8 9d ");
    FmControlTable::s_closeWaitMs = 1000;
    const auto t0 = std::chrono::steady_clock::now();
    Stop();
    // Stop came back before its full wait of 1000 ms, so it did not sit out the time for a stuck
    // job.
    EXPECT_LT(kxtest::MsSince(t0), 1000);
    // Started again so that the Stop in TearDown finds a running module.
    ASSERT_TRUE(Start());
}

TEST_F(FilemonMib, CloseLeavesAStuckJobToEndInTheBackground)
{
    // Set before the hook goes in, because the hook compares against it from other threads.
    g_testThread = std::this_thread::get_id();
    SetStatfsForTest(&HoldingStatfs);
    Append(tmp / "a", "1");
    // The first run has to finish, so holding is switched on afterwards.
    ASSERT_EQ(MakeRow(1, tmp.dir, 1), 0);
    {
        std::lock_guard<std::mutex> l(g_holdMutex);
        g_hold = true;
        g_held = 0;
    }
    KX_VARBINDLIST_T vbl;
    KXVarBindListInit(&vbl);
    KX_OBJID_T trap, ent;
    KXObjidSetStr(&trap, ".1.3.6.1.4.1.1977.0.12");
    KXObjidSetStr(&ent, ".1.3.6.1.4.1.1977");
    // Pulsed directly, because RunOnce would wait for the end of a run that cannot end yet.
    KXEventPulse(kTrigger, &trap, &ent, 12, &vbl, nullptr);
    {
        std::unique_lock<std::mutex> l(g_holdMutex);
        // Stop must find the job already inside the held call; without this wait the run might not
        // have started.
        ASSERT_TRUE(g_holdCv.wait_for(l, std::chrono::seconds(5), [] { return g_held > 0; }));
    }
    FmControlTable::s_closeWaitMs = 100;
    const auto t0 = std::chrono::steady_clock::now();
    Stop();
    // Shows that Stop gave up after its short wait, as the job is still held at this point.
    EXPECT_LT(kxtest::MsSince(t0), 2000);
    EXPECT_EQ(FmControlTable::s_left.load(), 1u);
    {
        std::lock_guard<std::mutex> l(g_holdMutex);
        g_hold = false;
    }
    // Changing g_hold does not wake the sleeping job by itself; this does, and the job then checks
    // the flag again.
    g_holdCv.notify_all();
    // Waits for the job to end, so that it does not run on into TearDown and the next test.
    EXPECT_TRUE(kxtest::Eventually([] { return FmControlTable::s_left.load() == 0; }));
    ASSERT_TRUE(Start());
}
