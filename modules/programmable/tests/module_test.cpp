// programmable-module loaded by the real core in this program, its main loop
// on a thread: events pulsed from several threads while entries are
// created, run, aborted, deactivated and destroyed, with line events feeding
// other entries. Built to run under ThreadSanitizer and AddressSanitizer.
#include <kx/kx.h>
#include <kx/tessaro.h>
#include <varnex/events.h>

#include <gtest/gtest.h>

#include "kx_wait.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives the module through a master agent running inside the test program. Agent writes a
// configuration, starts the master and keeps its main loop on a thread, while the tests create
// rows, set their state and read results with the small SET and GET helpers, and pulse events
// directly. Runs finish on other threads, so results are polled for. The tests share one agent, so
// each uses its own row and event numbers and destroys its rows at the end.
const std::string kCtl = ".1.3.6.1.4.1.1977.2.3.1";
const std::string kEvent = ".1.3.6.1.2.1.16.9.1.1";

// GoogleTest calls SetUp once before the first test and TearDown once after the last, so all tests
// work on the same master and directory.
class Agent : public ::testing::Environment {
public:
    void SetUp() override
    {
        // mkdtemp writes the final name into its argument, which therefore has to be a writable
        // array.
        char tmpl[] = "/tmp/programmable-module-XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream cfg(dir + "/init.cfg");
        // Console kinds need a key of their own, and row 16 below is such an entry.
        cfg << "ReadCommunity=public\n"
            << "ModuleDir=" << KX_STAGE_DIR << "/modules\n"
            << "Modules=rmonc,programmable\n"
            << "ProgrammableAllowLoad=true\n"
            << "ProgrammableAllowConsole=true\n"
            << "LogLevel=1\n";
        // Flushes the text to the file; ReadCfg below opens it while this stream is still in
        // scope.
        cfg.close();
        master = KXMasterCreate();
        ASSERT_NE(master, nullptr);
        master->m_noSnmpPort = 1;
        ASSERT_TRUE(master->SetConfigDir(dir.c_str()));
        ASSERT_TRUE(master->ReadCfg());
        ASSERT_TRUE(master->Init(0));
        // Main occupies its thread until Terminate, so it starts last, once Init has succeeded.
        loop = std::thread([this] { master->Main(nullptr); });
    }
    void TearDown() override
    {
        // The order matters: Terminate lets Main return, join waits for that, and only then may
        // the master be destroyed, as the loop thread uses it until its end. The checks cover a
        // SetUp that stopped at a failed assertion, before the master or the thread existed.
        if (master)
            master->Terminate();
        if (loop.joinable())
            loop.join();
        if (master)
            KXMasterDestroy(master);
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir.c_str());
    }

    std::string dir;
    tessaro::CMasterAgent* master = nullptr;
    std::thread loop;
};

Agent* g_agent = nullptr;

// Sends one SET and returns its error status, 0 for success. It also frees the varbind, so callers
// fill it and must not use or free it afterwards.
int SetVb(const std::string& oid, KX_VARBIND_T& vb)
{
    KXObjidSetStr(&vb.oid, oid.c_str());
    KX_SNMPERROR_T err{};
    KXMibSet(&vb, &err);
    int status = err.status;
    KXVarBindFree(&vb);
    return status;
}

int SetInt(const std::string& oid, int value)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXVarBindSetInt(&vb, KX_ASN_INTEGER, value);
    return SetVb(oid, vb);
}

int SetText(const std::string& oid, const std::string& text)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXVarBindSetOctets(&vb, KX_ASN_OCTETSTRING, text.data(), int(text.size()));
    return SetVb(oid, vb);
}

int GetInt(const std::string& oid)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, oid.c_str());
    KXMibGet(&vb);
    // A missing row or another type gives -1, which equals none of the states or statuses the
    // tests wait for.
    int v = vb.value.type == KX_ASN_INTEGER ? vb.value.v.i : -1;
    KXVarBindFree(&vb);
    return v;
}

// the number of entries of a sub-table column, by GETNEXT
int CountEntries(const std::string& column)
{
    KX_OBJID_T col;
    KXObjidSetStr(&col, column.c_str());
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    // The walk moves vb.oid on with each step, so the column is kept apart in col to tell when the
    // walk leaves it. The limit of 100000 ends the loop even if rows keep being added meanwhile.
    KXObjidCopy(&vb.oid, &col);
    int n = 0;
    while (KXMibGetNext(&vb) && KXObjidIsPrefix(&col, &vb.oid) && n < 100000)
        ++n;
    KXVarBindFree(&vb);
    return n;
}

// Builds the name of one cell: Col(2, 1) is kCtl followed by .2.1, the run state of row 1.
std::string Col(int column, int index)
{
    return kCtl + "." + std::to_string(column) + "." + std::to_string(index);
}

// Makes a row of the RMON event table: status (column 7) 2 requests its creation, type (column 3)
// 1 means neither log nor trap, and status 1 makes it valid.
void MakeEvent(int index)
{
    ASSERT_EQ(SetInt(kEvent + ".7." + std::to_string(index), 2), 0);
    ASSERT_EQ(SetInt(kEvent + ".3." + std::to_string(index), 1), 0);
    ASSERT_EQ(SetInt(kEvent + ".7." + std::to_string(index), 1), 0);
}

// child processes of this program still around (zombies included)
int Children()
{
    int n = 0;
    const std::string self = std::to_string(getpid());
    DIR* d = opendir("/proc");
    // Not 0, so an unreadable /proc can't pass for having no children left.
    if (!d)
        return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        std::getline(f, stat);
        // The program name stands in parentheses and may itself hold blanks or a ")", so fields
        // are counted from the last one: state comes first, then the parent's id. A process that
        // ended since readdir gives an empty text and is skipped.
        size_t p = stat.rfind(')');
        if (p == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(p + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self)
            ++n;
    }
    closedir(d);
    return n;
}

// Creates a row with status 5 (createAndWait), fills in its columns and only then activates it
// with status 1, so that the entry is checked and started with its complete settings. A failed
// assertion leaves just this helper; the calling test goes on.
void MakeRow(int index, const std::string& app, int kind, int onEvent, int offEvent, int lineEvent,
             int completionEvent = 0)
{
    ASSERT_EQ(SetInt(Col(19, index), 5), 0);
    ASSERT_EQ(SetInt(Col(3, index), kind), 0);
    if (!app.empty()) {
        ASSERT_EQ(SetText(Col(4, index), app), 0);
    }
    ASSERT_EQ(SetInt(Col(8, index), onEvent), 0);
    ASSERT_EQ(SetInt(Col(9, index), offEvent), 0);
    ASSERT_EQ(SetInt(Col(21, index), lineEvent), 0);
    ASSERT_EQ(SetInt(Col(10, index), completionEvent), 0);
    // 3 is "always ready": the completion event can fire after every run, not just once.
    ASSERT_EQ(SetInt(Col(11, index), 3), 0);
    ASSERT_EQ(SetInt(Col(20, index), 3), 0);
    ASSERT_EQ(SetText(".1.3.6.1.4.1.1977.2.4.1.2." + std::to_string(index) + ".1", "input line"), 0);
    ASSERT_EQ(SetInt(Col(19, index), 1), 0);
}

TEST(ProgrammableModule, RunsOnSetAndFinishes)
{
    const std::string script = g_agent->dir + "/echo.sh";
    std::ofstream(script) << "#!/bin/sh\ncat\necho done\n";
    chmod(script.c_str(), 0755);
    MakeRow(1, script, 1, 0, 0, 0);
    ASSERT_EQ(SetInt(Col(2, 1), 2), 0);
    ASSERT_TRUE(kxtest::Eventually([] { return GetInt(Col(2, 1)) == 3; }, 10000));
    // One line is the input line set by MakeRow, passed through by cat; the other is "done".
    EXPECT_EQ(CountEntries(".1.3.6.1.4.1.1977.2.6.1.2.1"), 2);
    EXPECT_EQ(GetInt(Col(14, 1)), 2);
    ASSERT_EQ(SetInt(Col(19, 1), 6), 0);
}

TEST(ProgrammableModule, PulsesFromThreadsWhileEntriesChangeRunAndAbort)
{
    for (int e : {41, 42, 43, 44})
        MakeEvent(e);
    // Static because the handler is passed as a plain function and can't capture; atomic because
    // completions arrive on several threads.
    static std::atomic<int> completions{0};
    int handler = KXEventRegister(44, [](int, void*, void*) { ++completions; }, nullptr);
    ASSERT_NE(handler, 0);
    const std::string script = g_agent->dir + "/chatty.sh";
    std::ofstream(script) << "#!/bin/sh\necho one\necho two >&2\nsleep 0.05\necho three\n";
    chmod(script.c_str(), 0755);
    const std::string sleeper = g_agent->dir + "/sleeper.sh";
    // The shell waits for a background sleep of 30 seconds, longer than the 15 seconds allowed for
    // the children to vanish at the end, so a run started late is gone in time only if it was
    // killed.
    std::ofstream(sleeper) << "#!/bin/sh\nsleep 30 &\nwait\n";
    chmod(sleeper.c_str(), 0755);

    // program entries on event 41, aborted by 42, whose lines pulse 43;
    // entries on 43 (fed by those lines), and a console entry on 41
    for (int row = 10; row < 14; ++row)
        MakeRow(row, script, row % 2 ? 1 : 10, 41, 42, 43, 44);
    for (int row = 14; row < 16; ++row)
        MakeRow(row, script + " !1", 1, 43, 0, 0, 44);
    MakeRow(16, "", 5, 41, 0, 0);
    // Replaces the input line that MakeRow stored with a console command for this entry to run.
    ASSERT_EQ(SetText(".1.3.6.1.4.1.1977.2.4.1.2.16.1", "snmp get .1.3.6.1.4.1.1977.2.2.0"), 0);
    MakeRow(17, sleeper, 1, 41, 42, 0);

    std::atomic<bool> stop{false};
    std::atomic<long> step{0};   // the changes made so far: each pulser pulses once per change
    std::vector<std::thread> pulsers;
    for (int t = 0; t < 4; ++t) {
        // The counters are captured by reference, which holds because the threads are joined
        // before the test returns; t is copied since the loop changes it.
        pulsers.emplace_back([&stop, &step, t] {
            KX_VARBINDLIST_T binds;
            KXVarBindListInit(&binds);
            KXVarBindListRealloc(&binds, 1);
            KXObjidSetStr(&binds.list[0].oid, ".1.3.6.1.4.1.1977.96.2.0");
            // The blank matters: rows 14 and 15 insert this value with !1, where it has to remain
            // one argument.
            KXVarBindSetOctets(&binds.list[0], KX_ASN_OCTETSTRING, "x y", 3);
            std::mt19937 rng{unsigned(t)};
            long seen = -1;
            while (!stop) {
                // Ties the load to the progress of the main loop; free-running pulsers would flood
                // the queues. Starting from -1 lets each pulser fire once before the first change,
                // and one that falls behind continues from the latest count.
                if (step.load() == seen) {
                    std::this_thread::yield();
                    continue;
                }
                seen = step.load();
                // Picks 41, 42 or 43. Event 44 is left out, so the completions counted come from
                // runs and not from these threads.
                int event = 41 + int(rng() % 3);
                KXEventPulse(event, nullptr, nullptr, 1, &binds, nullptr);
            }
            KXVarBindListFree(&binds);
        });
    }
    // The fixed seed repeats the sequence of changes; the timing between threads still varies.
    std::mt19937 rng(7);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        int row = 10 + int(rng() % 8);
        switch (rng() % 6) {
        case 0:
            // Results of the SETs in this loop are ignored, since a row may be in any state when
            // its turn comes.
            SetInt(Col(2, row), 2);
            break;
        case 1:
            SetInt(Col(2, row), 5);
            break;
        case 2:
            // Status 2 takes the row out of service, which may hit a run in progress; status 1
            // puts it back.
            SetInt(Col(19, row), 2);
            SetInt(Col(19, row), 1);
            break;
        case 3:
            // Walks the line tables while runs may be appending to them.
            CountEntries(".1.3.6.1.4.1.1977.2.6.1.2");
            CountEntries(".1.3.6.1.4.1.1977.2.7.1.2");
            break;
        case 4:
            SetInt(Col(2, row), 1);
            SetText(".1.3.6.1.4.1.1977.2.5.1.2." + std::to_string(row) + ".2", "var");
            break;
        default:
            // Only rows 10 to 13 are made again, because this call uses their script and events;
            // rows 14 to 17 have different settings.
            if (row < 14) {
                // destroyed while it may run, and made again
                SetInt(Col(19, row), 6);
                MakeRow(row, script, 1, 41, 42, 43, 44);
            }
            break;
        }
        ++step;
    }
    stop = true;
    for (auto& t : pulsers)
        t.join();

    // runs complete: one more, undisturbed
    SetInt(Col(2, 14), 2);
    EXPECT_TRUE(kxtest::Eventually([&] { return completions.load() > 0; }, 10000));

    // every entry ends its runs; destroyed entries leave no process behind
    for (int row = 10; row < 18; ++row)
        SetInt(Col(19, row), 6);
    // Covers the whole column, so it relies on the earlier test having destroyed row 1.
    EXPECT_EQ(CountEntries(kCtl + ".19"), 0);
    // Destroying a row doesn't wait for its runner thread, which kills and reaps the child later;
    // hence the polling.
    EXPECT_TRUE(kxtest::Eventually([] { return Children() == 0; }, 15000)) << Children();
    KXEventDeregister(handler);
}

TEST(ProgrammableModule, QueuedRunsAreCapped)
{
    MakeEvent(45);
    const std::string flag = g_agent->dir + "/go", runs = g_agent->dir + "/runs";
    const std::string script = g_agent->dir + "/gate.sh";
    // Each run adds a line to the runs file and then waits for the flag file, so the test can
    // count runs and hold the first one as long as it needs.
    std::ofstream(script) << "#!/bin/sh\necho run >> " << runs << "\nwhile [ ! -e " << flag
                          << " ]; do sleep 0.01; done\n";
    chmod(script.c_str(), 0755);
    MakeRow(20, script, 1, 45, 0, 0);
    // the first pulse starts a run that waits; 100 more queue, the rest are dropped
    KXEventPulse(45, nullptr, nullptr, 1, nullptr, nullptr);
    // Waits until the first run has written its line. By then it has left the queue, so all 100
    // places are free for the pulses that follow.
    ASSERT_TRUE(kxtest::Eventually([&] {
        std::ifstream f(runs);
        std::string l;
        return bool(std::getline(f, l));
    }));
    for (int i = 0; i < 150; ++i)
        KXEventPulse(45, nullptr, nullptr, 1, nullptr, nullptr);
    EXPECT_EQ(GetInt(Col(2, 20)), 2);
    std::ofstream(flag) << "go\n";
    // Success must show only after the queue is empty, or the count below would come out short.
    // The long limit allows for 101 runs one after another.
    ASSERT_TRUE(kxtest::Eventually([] { return GetInt(Col(2, 20)) == 3; }, 60000));
    std::ifstream in(runs);
    int lines = 0;
    for (std::string l; std::getline(in, l);)
        ++lines;
    // 1 running plus kMaxQueuedRuns (100) waiting; the other 50 of the 150 pulses are dropped.
    EXPECT_EQ(lines, 101);
    ASSERT_EQ(SetInt(Col(19, 20), 6), 0);
}

// Entries whose repeated events (output lines; completion when always
// ready) turn each other on would run forever: the entry that closes the
// loop is not ready, with the error an entry turning on itself gets.
TEST(ProgrammableModule, EntriesThatTurnEachOtherOnAreRefused)
{
    for (int e = 51; e <= 56; ++e)
        MakeEvent(e);
    const std::string script = g_agent->dir + "/quiet.sh";
    std::ofstream(script) << "#!/bin/sh\ntrue\n";
    chmod(script.c_str(), 0755);
    // the activation's error
    auto entry = [&](int index, int onEvent, int lineEvent, int completion, int eventStatus) {
        EXPECT_EQ(SetInt(Col(19, index), 5), 0);
        EXPECT_EQ(SetText(Col(4, index), script), 0);
        EXPECT_EQ(SetInt(Col(8, index), onEvent), 0);
        EXPECT_EQ(SetInt(Col(21, index), lineEvent), 0);
        EXPECT_EQ(SetInt(Col(10, index), completion), 0);
        EXPECT_EQ(SetInt(Col(11, index), eventStatus), 0);
        // Returned and not asserted as in MakeRow, because some of these activations are meant to
        // be refused.
        return SetInt(Col(19, index), 1);
    };
    const struct {
        int index, onEvent, lineEvent, completion, eventStatus, error;
    } cases[] = {
        {30, 51, 51, 0, 1, KX_ERR_INCONSISTENTVALUE},   // itself, as before
        {31, 51, 52, 0, 1, 0},
        {32, 52, 51, 0, 1, KX_ERR_INCONSISTENTVALUE},   // 31 and 32 start each other
        {33, 53, 0, 54, 3, 0},
        {34, 54, 55, 0, 1, 0},
        {35, 55, 0, 53, 3, KX_ERR_INCONSISTENTVALUE},   // 33 -> 34 -> 35 -> 33
        {36, 55, 0, 53, 1, 0},                          // a completion that fires once ends the loop
        {37, 56, 0, 0, 1, 0},
    };
    // The order of the cases counts: each activation is checked against the entries already
    // active, so 32 is refused only because 31 came before it.
    for (const auto& c : cases)
        EXPECT_EQ(entry(c.index, c.onEvent, c.lineEvent, c.completion, c.eventStatus), c.error) << c.index;
    EXPECT_EQ(GetInt(Col(19, 32)), 3);   // notReady
    EXPECT_EQ(GetInt(Col(19, 31)), 1);   // the running entry stays

    // a change of either entry is seen: once 31 no longer feeds 32, 32 runs
    ASSERT_EQ(SetInt(Col(19, 31), 2), 0);
    // Now 32's lines pulse 51 and start 31, whose lines pulse 56 and start 37, which pulses
    // nothing: the chain ends.
    ASSERT_EQ(SetInt(Col(21, 31), 56), 0);
    EXPECT_EQ(SetInt(Col(19, 32), 1), 0);
    // and an entry that would close the loop again waits, not the running one
    ASSERT_EQ(SetInt(Col(21, 31), 52), 0);
    EXPECT_EQ(SetInt(Col(19, 31), 1), KX_ERR_INCONSISTENTVALUE);
    EXPECT_EQ(GetInt(Col(19, 32)), 1);
    for (int row = 30; row <= 37; ++row)
        ASSERT_EQ(SetInt(Col(19, row), 6), 0);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Set before the tests run, as they read the directory through it. GoogleTest takes ownership
    // and deletes the object.
    g_agent = new Agent();
    ::testing::AddGlobalTestEnvironment(g_agent);
    return RUN_ALL_TESTS();
}
