// The log monitor MIB driven in-process through the core's request routing,
// on files in a temporary directory.
#include "engine.h"
#include "module.h"
#include "tables.h"

#include <corvel/src/agent/engine.h>
#include <varnex/eventmanager.h>
#include <kx_mib_client.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

// Drives the module as a management client would: rows are written with Set and read back with Get
// and Walk, while the engine's monitors read real files in a temporary directory. The fixture
// starts the module and registers OnPulse for event 5, which copies the event bindings into
// g_pulses for the tests to compare. A typical test makes a row, waits with Passes until the
// monitors have taken up their positions, appends text, waits again and then checks. Without the
// first wait it would be open which text was there before monitoring began.
const std::string kCtl = ".1.3.6.1.4.1.1977.30.1.1.";
const std::string kStats = ".1.3.6.1.4.1.1977.30.2.1.";
const std::string kHist = ".1.3.6.1.4.1.1977.30.3.1.";

class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array.
        char t[] = "/tmp/logmonx-mib.XXXXXX";
        dir = mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string operator/(const std::string& n) const { return dir + "/" + n; }
    std::string dir;
};

// Empty text still creates the file, which the tests use to have it present before monitoring
// starts. The stream closes on return, so the text is in the file before a following Passes looks
// for it.
void Append(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f << text;
}

using Value = kxtest::MibValue;

// The bindings travel as one request: a refused one fails the whole set, and 0 means success.
int Set(const std::vector<std::pair<std::string, Value>>& binds)
{
    return kxtest::MibSet(binds);
}

// Col(kCtl, 2, "1") gives .1.3.6.1.4.1.1977.30.1.1.2.1; the entry constant has to bring its
// trailing dot.
std::string Col(const std::string& entry, int col, const std::string& index)
{
    return entry + std::to_string(col) + "." + index;
}

using Got = kxtest::MibGot;

Got Get(const std::string& oid)
{
    return kxtest::MibGet(oid);
}

// Every instance under a column: (index suffix, value).
std::vector<std::pair<std::string, Got>> Walk(const std::string& column)
{
    // The column arrives with a trailing dot, as in kStats + "1.", which is cut off here; the
    // suffixes that come back begin with a dot.
    return kxtest::MibWalk(column.substr(0, column.size() - 1));
}

// Waits n times until the pass counter has moved by two. One step would not do: a pass already
// under way may have read the file before the caller's append, while the second begins after it.
// With no monitor threads there is no counter to wait for, so a fixed 50 ms is used.
void Passes(int n = 2)
{
    auto* e = log_monitor::CLogMonitorEngine::Instance();
    if (e->ThreadCount() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return;
    }
    for (int i = 0; i < n; ++i) {
        uint64_t before = e->Passes(1);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Gives up after five seconds without failing, so a stalled monitor shows in the caller's
        // checks. The repeated kicks keep the wait from depending on the row's interval.
        while (e->Passes(1) < before + 2 && std::chrono::steady_clock::now() < end) {
            e->KickAll();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

struct Pulse {
    int index;
    std::vector<std::string> oids;
    std::vector<std::string> texts;
};
std::mutex g_pulseMutex;
std::vector<Pulse> g_pulses;

// Null bindings give a pulse with empty lists. Octet strings are taken by length, so zero bytes
// inside them survive; other types are read as an integer. The pulse is built first and the lock
// held for the append alone.
void OnPulse(int index, void*, void*, const KX_VARBINDLIST_T* binds)
{
    Pulse p{index, {}, {}};
    for (int i = 0; binds && i < binds->count; ++i) {
        char buf[4096];
        KXObjidSprint(buf, sizeof buf, &binds->list[i].oid);
        p.oids.push_back(buf);
        const KX_ASNVALUE_T& v = binds->list[i].value;
        p.texts.push_back(v.type == KX_ASN_OCTETSTRING
                              ? std::string(reinterpret_cast<const char*>(v.v.os.data), v.v.os.len)
                              : std::to_string(v.v.i));
    }
    std::lock_guard<std::mutex> g(g_pulseMutex);
    g_pulses.push_back(p);
}

// Returns a copy, so a test can compare it while further events arrive.
std::vector<Pulse> Pulses()
{
    std::lock_guard<std::mutex> g(g_pulseMutex);
    return g_pulses;
}

// The answer of the callback given to Start. SetRules turns it off to act as an agent still
// loading its saved rows, and has to turn it on again because the tests share it.
bool g_booted = true;
bool Booted() { return g_booted; }

class LogmonxMib : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(logmonx::Start("", &Booted));
        auto* em = EventManager::Instance();
        // A row naming an event that does not exist is refused, so event 5 is added before a test
        // makes its row.
        em->AddEvent(5, 2, "");
        m_handler = em->RegisterHandler(5, &OnPulse, nullptr);
        std::lock_guard<std::mutex> g(g_pulseMutex);
        // The list is global; without this the previous test's events would enter the counts.
        g_pulses.clear();
    }
    void TearDown() override
    {
        EventManager::Instance()->DeregisterHandler(m_handler);
        EventManager::Instance()->RemoveEvent(5);
        logmonx::Stop();
    }
    // A row on the pattern with interval 1 and the extra columns, created and activated.
    int MakeRow(int r, const std::string& pattern, std::vector<std::pair<int, Value>> extra = {})
    {
        std::vector<std::pair<std::string, Value>> binds;
        binds.push_back({Col(kCtl, 3, std::to_string(r)), pattern});
        binds.push_back({Col(kCtl, 7, std::to_string(r)), 1});
        for (auto& e : extra)
            binds.push_back({Col(kCtl, e.first, std::to_string(r)), e.second});
        binds.push_back({Col(kCtl, 2, std::to_string(r)), 4});
        return Set(binds);
    }
    // Destroyed after TearDown has stopped the module, so the files outlive the monitoring.
    TempDir tmp;
    int m_handler = 0;
};

std::string PathIndex(int r, const std::string& path)
{
    std::string s = std::to_string(r) + "." + std::to_string(path.size());
    for (unsigned char c : path)
        s += "." + std::to_string(c);
    return s;
}

} // namespace

TEST_F(LogmonxMib, RowWithGlobAndFilterReportsTwoFiles)
{
    Append(tmp / "a.log", "old ERROR\n");
    ASSERT_EQ(MakeRow(1, tmp.dir + "/*.log",
                      {{4, std::string("ERROR")}, {19, std::string("DEBUG")}, {9, 3}, {21, std::string("[,]")}}),
              0);
    EXPECT_EQ(Get(Col(kCtl, 2, "1")).num, 1);
    Passes();
    // One match for a.log: the first line counts, the second is dropped by the DEBUG exclusion and
    // the third has no ERROR. The "old ERROR" line predates monitoring and is not counted either.
    Append(tmp / "a.log", "x ERROR 1\nERROR DEBUG\nnothing\n");
    // Created after activation, so it is read from its start; its 11 bytes, newline included, are
    // what column 5 shows.
    Append(tmp / "b.log", "ERROR in b\n");
    Passes();
    auto paths = Walk(kStats + "1.");
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].second.text, tmp / "a.log");
    EXPECT_EQ(paths[0].first, "." + PathIndex(1, tmp / "a.log"));
    EXPECT_EQ(Get(Col(kStats, 3, PathIndex(1, tmp / "a.log"))).num, 1);
    EXPECT_EQ(Get(Col(kStats, 3, PathIndex(1, tmp / "b.log"))).num, 1);
    EXPECT_EQ(Get(Col(kStats, 5, PathIndex(1, tmp / "b.log"))).num, 11);
    auto hist = Walk(kHist + "3.");
    ASSERT_EQ(hist.size(), 2u);
    std::vector<std::string> texts{hist[0].second.text, hist[1].second.text};
    // The entries of two files may come in either order, so they are sorted first; "[" sorts
    // before "x".
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"[ERROR] in b\n", "x [ERROR] 1\n"}));
}

TEST_F(LogmonxMib, SetRules)
{
    ASSERT_EQ(Set({{Col(kCtl, 2, "2"), 5}}), 0);  // createAndWait
    EXPECT_EQ(Get(Col(kCtl, 2, "2")).num, 3);      // notReady without a file pattern
    EXPECT_EQ(Set({{Col(kCtl, 4, "2"), std::string("(bad")}}), KX_ERR_WRONGVALUE);
    EXPECT_EQ(Get(Col(kCtl, 4, "2")).text, ".*");
    EXPECT_EQ(Get(Col(kCtl, 5, "2")).text, "^.+");
    EXPECT_EQ(Get(Col(kCtl, 6, "2")).text, "\r?\n$");
    EXPECT_EQ(Get(Col(kCtl, 15, "2")).text, "default owner");
    EXPECT_EQ(Set({{Col(kCtl, 10, "2"), 9}}), KX_ERR_INCONSISTENTVALUE);  // no such event
    // While the agent starts, saved rows come back before the saved events.
    g_booted = false;
    EXPECT_EQ(Set({{Col(kCtl, 10, "2"), 9}}), 0);
    g_booted = true;
    EXPECT_EQ(Set({{Col(kCtl, 10, "2"), 5}}), 0);
    EXPECT_EQ(Set({{Col(kCtl, 3, "2"), tmp / "x.log"}, {Col(kCtl, 2, "2"), 1}}), 0);
    // An active row refuses a new filter yet accepts a new event state in column 11. The same
    // filter is accepted below once the row is set to notInService (2).
    EXPECT_EQ(Set({{Col(kCtl, 4, "2"), std::string("ERROR")}}), KX_ERR_INCONSISTENTVALUE);
    EXPECT_EQ(Get(Col(kCtl, 4, "2")).text, ".*");
    EXPECT_EQ(Set({{Col(kCtl, 11, "2"), 3}}), 0);
    // A failing later binding undoes data control without touching monitoring.
    EXPECT_NE(Set({{Col(kCtl, 18, "2"), 2}, {Col(kCtl, 4, "2"), std::string("x")}}), 0);
    EXPECT_EQ(Get(Col(kCtl, 18, "2")).num, 1);
    EXPECT_EQ(Set({{Col(kCtl, 2, "2"), 2}}), 0);
    EXPECT_EQ(Set({{Col(kCtl, 4, "2"), std::string("ERROR")}}), 0);
    EXPECT_EQ(Set({{Col(kCtl, 2, "2"), 1}}), 0);
    EXPECT_EQ(Get(Col(kCtl, 4, "2")).text, "ERROR");
    // A pattern that expands to nothing cannot be monitored: activation fails.
    setenv("LOGMONX_TEST_EMPTY", "", 1);
    EXPECT_NE(Set({{Col(kCtl, 3, "3"), std::string("${LOGMONX_TEST_EMPTY}")}, {Col(kCtl, 2, "3"), 4}}), 0);
    EXPECT_NE(Get(Col(kCtl, 2, "3")).num, 1);
}

TEST_F(LogmonxMib, EventsMultiLineAndDataControl)
{
    Append(tmp / "m.log", "");
    ASSERT_EQ(MakeRow(1, tmp / "m.log",
                      {{5, std::string("^BEGIN")}, {6, std::string("^END")}, {4, std::string("disk")}, {10, 5},
                       {11, 1}, {14, std::string("my row")}}),
              0);
    Passes();
    // Records a and c contain "disk", so the match count reaches 2, but the first event moves
    // column 11 from 1 to 2 and the second match raises none.
    Append(tmp / "m.log", "BEGIN a\ndisk full\nEND\nBEGIN b\nfine\nEND\nBEGIN c\ndisk\nEND\n");
    Passes();
    auto p = Pulses();
    ASSERT_EQ(p.size(), 1u);  // ready: one event, then fired
    ASSERT_EQ(p[0].oids.size(), 4u);
    EXPECT_EQ(p[0].texts[0], tmp / "m.log");
    EXPECT_EQ(p[0].texts[1], "BEGIN a\ndisk full\nEND");
    EXPECT_EQ(p[0].oids[2], ".1.3.6.1.4.1.1977.30.3.1.4.1.1.1");
    EXPECT_EQ(p[0].texts[3], "my row");
    EXPECT_EQ(Get(Col(kCtl, 11, "1")).num, 2);
    EXPECT_EQ(Get(Col(kStats, 3, PathIndex(1, tmp / "m.log"))).num, 2);

    // Always ready: one event per match. Data control off: nothing read.
    ASSERT_EQ(Set({{Col(kCtl, 11, "1"), 3}, {Col(kCtl, 18, "1"), 2}}), 0);
    Append(tmp / "m.log", "BEGIN d\ndisk\nEND\n");
    Passes();
    EXPECT_EQ(Pulses().size(), 1u);
    EXPECT_EQ(Get(Col(kStats, 3, PathIndex(1, tmp / "m.log"))).num, 2);
    ASSERT_EQ(Set({{Col(kCtl, 18, "1"), 1}}), 0);
    // Lets monitoring resume before e and f are written. Record d, written while data control was
    // off, is not made up for: one earlier event plus e and f is 3, where reading d would have
    // given 4.
    Passes();
    Append(tmp / "m.log", "BEGIN e\ndisk\nEND\nBEGIN f\ndisk\nEND\n");
    Passes();
    EXPECT_EQ(Pulses().size(), 3u);

    // Vanish and return: missing and created events; the statistics row goes.
    unlink((tmp / "m.log").c_str());
    Passes();
    EXPECT_TRUE(Walk(kStats + "1.").empty());
    // An empty file is enough for the created event. Together with the missing one it takes the
    // total from 3 to 5, and both carry two bindings instead of four.
    Append(tmp / "m.log", "");
    Passes();
    p = Pulses();
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[3].oids.size(), 2u);
    EXPECT_EQ(p[4].oids.size(), 2u);
    EXPECT_EQ(Get(Col(kStats, 2, PathIndex(1, tmp / "m.log"))).num, 2);  // a new statistics index
}

TEST_F(LogmonxMib, HistoryWindowAndReread)
{
    Append(tmp / "h.log", "");
    ASSERT_EQ(MakeRow(7, tmp / "h.log", {{9, 3}, {8, 3}}), 0);
    Passes();
    Append(tmp / "h.log", "one\ntwo\nthree\nfour\n");
    Passes();
    auto h = Walk(kHist + "3.");
    ASSERT_EQ(h.size(), 3u);
    // Four matches with room for three: entry 1 is gone, and 2 to 4 keep their numbers.
    EXPECT_EQ(h[0].first, ".7.1.2");
    EXPECT_EQ(h[2].first, ".7.1.4");
    EXPECT_EQ(h[2].second.text, "fou");  // display limit 3
    const std::string idx = PathIndex(7, tmp / "h.log");
    // 4 + 4 + 6 + 5 bytes, newlines included.
    EXPECT_EQ(Get(Col(kStats, 9, idx)).num, 19);
    // Nine bytes back from 19 is offset 10, inside "three\n" at 8 to 13. Two line ends follow it,
    // so the match count goes from 4 to 6.
    ASSERT_EQ(Set({{Col(kStats, 9, idx), -9}}), 0);
    Passes();
    EXPECT_EQ(Get(Col(kStats, 3, idx)).num, 6);  // three and four again
    EXPECT_EQ(Set({{Col(kStats, 9, PathIndex(8, tmp / "h.log")), 0}}), KX_ERR_NOCREATION);
    EXPECT_EQ(Set({{Col(kStats, 3, idx), 0}}), KX_ERR_NOTWRITABLE);
}

TEST_F(LogmonxMib, PatternChangesWhileMonitorsRun)
{
    std::atomic<bool> stop{false};
    // Appends and kicks from a second thread, so that passes overlap the row changes below.
    std::thread writer([&] {
        int i = 0;
        while (!stop) {
            Append(tmp / "s.log", "ERROR " + std::to_string(i++) + "\n");
            log_monitor::CLogMonitorEngine::Instance()->KickAll();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    ASSERT_EQ(MakeRow(1, tmp / "s.log", {{9, 5}, {10, 5}, {11, 3}}), 0);
    for (int i = 0; i < 150; ++i) {
        std::string f = i % 2 ? "ERROR [0-9]" : "[0-9]+";
        Set({{Col(kCtl, 4, "1"), f}});  // refused while active
        Set({{Col(kCtl, 2, "1"), 2}});
        Set({{Col(kCtl, 4, "1"), f}, {Col(kCtl, 19, "1"), std::string(i % 3 ? "7" : "")}});
        Set({{Col(kCtl, 2, "1"), 1}});
        // True for 0, 25, 50, 75, 100 and 125: six times the row is destroyed and made anew while
        // the writer goes on.
        if (i % 25 == 0)
            Set({{Col(kCtl, 2, "1"), 6}}), MakeRow(1, tmp / "s.log", {{9, 5}});
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop = true;
    // The thread uses stop by reference and the fixture's directory, so it has to end before the
    // test returns.
    writer.join();
    EXPECT_EQ(Get(Col(kCtl, 2, "1")).num, 1);
}

TEST_F(LogmonxMib, EventThatVanishedLeavesTheRowReady)
{
    Append(tmp / "g.log", "");
    ASSERT_EQ(MakeRow(4, tmp / "g.log", {{10, 5}}), 0);
    Passes();
    // Removed after the row has accepted it, so the event is found missing at match time: the
    // match still counts, but no pulse arrives and column 11 stays at 1.
    EventManager::Instance()->RemoveEvent(5);
    Append(tmp / "g.log", "line\n");
    Passes();
    EXPECT_EQ(Get(Col(kStats, 3, PathIndex(4, tmp / "g.log"))).num, 1);
    EXPECT_TRUE(Pulses().empty());
    EXPECT_EQ(Get(Col(kCtl, 11, "4")).num, 1);
    EXPECT_EQ(Get(Col(kCtl, 12, "4")).num, 0);
}

TEST_F(LogmonxMib, SavedRowsNameTheirColumnsByKeyword)
{
    ASSERT_EQ(MakeRow(2, tmp / "s.log", {{4, std::string("ERROR \"x\"")}, {11, 3}, {17, 2}}), 0);
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    logmonx::Save(out);
    // Closing the stream brings text and size up to date; the buffer is then the caller's to free.
    fclose(out);
    std::string saved(text, size);
    free(text);
    EXPECT_NE(saved.find("logmonx"), std::string::npos) << saved;
    EXPECT_NE(saved.find(tmp / "s.log"), std::string::npos) << saved;
    // A quote inside a value is saved with a backslash before it.
    EXPECT_NE(saved.find("ERROR \\\"x\\\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("alwaysready"), std::string::npos) << saved;
    EXPECT_NE(saved.find("exclude"), std::string::npos) << saved;
}
