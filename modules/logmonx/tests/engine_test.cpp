/*
 * Tests the log monitor from its pattern and state-file helpers up to the threaded engine, on real
 * files in temporary directories. Recorder takes the place of a control row: its callback stores
 * the reports under a lock, and the tests query them by kind and path. MakeInfo() turns a Row of
 * settings into the client description that the loggers and the engine take. LoggerTest drives a
 * logger by hand, one Update() per pass, so it needs no waiting. The Engine tests run real threads
 * and use Pass() to let a full pass follow a change. The engine is a single shared instance, so
 * every Init() needs its Destroy().
 */
#include "client.h"
#include "engine.h"
#include "logger.h"

#include <kx/statefile.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace log_monitor;

namespace {

// Holds its own copies of path and text, so a report can be examined after the callback has
// returned.
struct Event {
    int kind;
    std::string path;
    std::string text;
    uint64_t position;
};

struct Recorder {
    std::mutex m;
    std::vector<Event> events;
    // Static because the engine takes a plain function pointer; the recorder comes back as owner.
    // The lock is needed as monitor threads call this while the test reads.
    static void Cb(const match_info_t& i, void* owner)
    {
        auto* r = static_cast<Recorder*>(owner);
        std::lock_guard<std::mutex> g(r->m);
        // A match carries its text with a length and is copied by that length. For the other kinds
        // the error text is stored, with null turned into an empty text.
        r->events.push_back({i.kind, i.path, i.kind == KIND_MATCH ? std::string(i.text, i.textLen)
                                                                  : (i.errorText ? i.errorText : ""),
                             i.position});
    }
    // Without a path, the matches of all files are returned in the order of their arrival.
    std::vector<std::string> Matches(const std::string& path = "")
    {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> out;
        for (auto& e : events)
            if (e.kind == KIND_MATCH && (path.empty() || e.path == path))
                out.push_back(e.text);
        return out;
    }
    int Count(int kind, const std::string& path = "")
    {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (auto& e : events)
            n += e.kind == kind && (path.empty() || e.path == path);
        return n;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(m);
        events.clear();
    }
};

class TempDir {
public:
    TempDir()
    {
        // mkdtemp() replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char t[] = "/tmp/logmonx.XXXXXX";
        dir = mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string operator/(const std::string& n) const { return dir + "/" + n; }
    std::string dir;
};

// How often text occurs in the captured output.
size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Moves on by the length of the text found, so hits do not overlap: "aa" occurs twice in
    // "aaaa". The text must not be empty, or the position would never advance.
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

void Append(const std::string& path, const std::string& text)
{
    // Creates a missing file, so appending nothing makes an empty one. The stream closes on
    // return, which puts the text in the file before the next pass looks.
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f << text;
}

// The defaults for the filter, the delimiters and the mode are those of a new control row.
struct Row {
    std::string filter = ".*", begin = "^.+", end = "\r?\n$", reverse, rolled, brackets;
    int mode = 1;
};

ClientInfo MakeInfo(const std::string& pattern, Recorder* owner, const Row& row = Row())
{
    ClientInfo i;
    i.pattern = pattern;
    i.filter = CompilePattern(row.filter);
    // These four forms begin an entry at any ordinary line, so no pattern is compiled and begin
    // stays unset.
    if (row.begin != "^.+" && row.begin != "^" && row.begin != "^.*" && row.begin != "^.")
        i.begin = CompilePattern(row.begin);
    // Three cases: a line-end pattern keeps the line end in the entry, "$" ends the entry at the
    // line without keeping it, and anything else is compiled as a real end delimiter.
    if (row.end == "\r?\n$" || row.end == "\r?\n")
        i.keepTerminator = true;
    else if (row.end != "$")
        i.end = CompilePattern(row.end);
    if (!row.reverse.empty())
        i.reverse = CompilePattern(row.reverse);
    i.mode = row.mode;
    i.rolled = row.rolled;
    i.brackets = row.brackets;
    i.callback = &Recorder::Cb;
    i.owner = owner;
    i.interval = 1;
    i.level = 3;
    // Copies of this ClientInfo share the one link, while another call makes a new link even for
    // the same owner. A client that is removed and added again therefore starts with a fresh one.
    i.link = std::make_shared<ClientLink>(i.callback, owner, nullptr);
    return i;
}

class LoggerTest : public ::testing::Test {
protected:
    // A logger is built on the engine instance and reread requests pass through it, so the engine
    // must exist before Make() is called.
    void SetUp() override { CLogMonitorEngine::Init("", nullptr); }
    // Runs after the test body, when the loggers local to it are already destroyed.
    void TearDown() override { CLogMonitorEngine::Destroy(); }

    // The client is added before Init(), and Init() takes files already present at their current
    // end. Tests for new text therefore append after this call.
    std::unique_ptr<CMultiLine> Make(const std::string& pattern, const Row& row = Row(), Recorder* r = nullptr)
    {
        auto l = std::make_unique<CMultiLine>(CLogMonitorEngine::Instance(), pattern, row.rolled);
        l->AddClient(std::make_unique<CMonitorClient>(MakeInfo(pattern, r ? r : &rec, row)));
        l->Init();
        return l;
    }
    TempDir tmp;
    Recorder rec;
};

} // namespace

// ---- pure helpers ------------------------------------------------------------------------

TEST(Brackets, ParseTable)
{
    struct {
        const char* in;
        const char* open;
        // A single comma separates the parts and a doubled one stands for a comma: "a,,b,c" opens
        // with "a,b" and closes with "c". Of three parts, the first and the last are used.
        const char* close;
    } cases[] = {{"[,]", "[", "]"}, {"<<,>>", "<<", ">>"}, {"a,,b,c", "a,b", "c"},
                 {"", "", ""},      {"x,y,z", "x", "z"},    {",", "", ""}};
    for (auto& c : cases) {
        std::string o, cl;
        ParseBrackets(c.in, o, cl);
        EXPECT_EQ(o, c.open) << c.in;
        EXPECT_EQ(cl, c.close) << c.in;
    }
    std::string o, cl;
    // Each side is cut to 255 characters on its own, so 600 on the left do not use up room on the
    // right.
    ParseBrackets(std::string(600, 'a') + "," + std::string(600, 'b'), o, cl);
    EXPECT_EQ(o.size(), 255u);
    EXPECT_EQ(cl.size(), 255u);
}

// The two numbers after the buffer size are the start and length of the match: 2 and 2 pick "cd"
// out of "abcdef". A buffer of 6 bytes yields at most 5 characters.
TEST(Brackets, InsertAroundMatchAndCut)
{
    char buf[64];
    size_t n = InsertBrackets("abcdef", 6, buf, sizeof buf, 2, 2, "<", ">");
    EXPECT_EQ(std::string(buf, n), "ab<cd>ef");
    n = InsertBrackets("abcdef", 6, buf, sizeof buf, 4, 2, "[", "]");
    EXPECT_EQ(std::string(buf, n), "abcd[ef]");  // closing bracket at the very end
    n = InsertBrackets("abcdef", 6, buf, 6, 0, 1, "<<", ">>");
    EXPECT_EQ(std::string(buf, n), "<<abc");  // no room left for the closing text
    EXPECT_EQ(n, 5u);
}

// A trailing ".*" is dropped so that brackets later enclose only "ERROR" and not the rest of the
// line. The match starts at 3, and the answer 6 is one more than the five characters of the word.
// Bad syntax gives null.
TEST(Patterns, CompileStripsWildcardsAndRefusesBadSyntax)
{
    EXPECT_NE(CompilePattern(".*"), nullptr);
    EXPECT_NE(CompilePattern("ERROR.*"), nullptr);
    EXPECT_EQ(CompilePattern("(unclosed"), nullptr);
    auto p = CompilePattern("ERROR.*");
    int start = -1;
    EXPECT_EQ(mavMatch(p->Get(), "xx ERROR yy", 11, MAV_LINES, nullptr, &start), 6);  // "ERROR" alone
    EXPECT_EQ(start, 3);
}

// The stem ends at the last dot: "/v/app.log" and "/v/app.1" share "/v/app", but "/v/app.log.1"
// has the stem "/v/app.log". In a rolled-file pattern "!" stands for that stem, so "!.1" leads
// from app.log to app.1.
TEST(RolledFile, StemAndSearch)
{
    EXPECT_TRUE(SameStem("/v/app.log", "/v/app.1"));
    EXPECT_FALSE(SameStem("/v/app.log", "/v/app.log.1"));
    EXPECT_TRUE(SameStem("noext", "noext"));
    TempDir t;
    Append(t / "app.log", "x\n");
    Append(t / "app.1", "y\n");
    Append(t / "app.log.1", "z\n");
    mkdir((t / "app.dir").c_str(), 0700);
    EXPECT_EQ(FindRolledFile(t / "app.log", "!.1"), t / "app.1");
    EXPECT_EQ(FindRolledFile(t / "app.log", ""), "");
    EXPECT_EQ(FindRolledFile("noslash", "!.*"), "");
    // "!.*" searches app.*: app.1 sorts first and shares the stem.
    EXPECT_EQ(FindRolledFile(t / "app.log", "!.*"), t / "app.1");
    // app.* matches app.log too. Even when that file's own device and inode are passed, the answer
    // has to be the rolled file.
    struct stat st {};
    stat((t / "app.log").c_str(), &st);
    EXPECT_EQ(FindRolledFile(t / "app.log", "!.*", st.st_dev, st.st_ino), t / "app.1");
}

// What follows the last '=' must be a number to its end, so "/a=12x" fails, and the path may not
// be empty. 8589934592 does not fit 32 bits and checks that positions are read in 64.
TEST(StateFile, LineParsing)
{
    struct {
        const char* line;
        bool ok;
        const char* path;
        int64_t pos;
    } cases[] = {{"/a/b=10", true, "/a/b", 10},
                 {"a|7=10", true, "a", 10},
                 {"/x=y=5", true, "/x=y", 5},  // split at the last '='
                 {"/big=8589934592", true, "/big", 8589934592LL},
                 {"noequals", false, "", 0},
                 {"/a=", false, "", 0},
                 {"/a=12x", false, "", 0},
                 {"=5", false, "", 0}};
    for (auto& c : cases) {
        std::string p;
        int64_t v = 0;
        EXPECT_EQ(CLogMonitorEngine::ParseStateLine(c.line, p, v), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(p, c.path);
            EXPECT_EQ(v, c.pos);
        }
    }
}

// Names on disk may hold any byte: each comes back as the same path, and
// none ends its line early or stands for another path.
TEST(StateFile, HostilePathsReadBackExactlyAndOlderFilesLoad)
{
    TempDir t;
    const std::string state = t / "state";
    // Several names would be misread if written plainly: "/a|7" would be cut to "/a", and the line
    // feed in the third would start a second line giving "/a" the position 5.
    const std::map<std::string, int64_t> out = {
        {"/a|7", 1},
        {"/x=y", 2},
        {"/x\n/a=5", 3},
        {"/cr\r", 4},
        {"/\"q\" b\\", 5},
        {"/\xc3\xa9t\xc3\xa9", 6},
        {"snmp set .1.3.6.1.6.3.16.1.2.1.5.3.4.101.118.105.108 i 4", 7},
        {"/" + std::string(4095, '\xff'), 8589934592LL},
    };
    // The file is written by one engine and read by the next, so the positions can come only from
    // disk.
    CLogMonitorEngine::Init(state, nullptr);
    CLogMonitorEngine::Instance()->UpdateStateFile(out);
    CLogMonitorEngine::Destroy();
    std::ifstream in(state, std::ios::binary);
    size_t count = 0;
    // The first line is the header and each further line starts with a quoted path. One line per
    // path plus the header shows that no line feed got through unescaped.
    for (std::string l; std::getline(in, l); ++count)
        EXPECT_EQ(l[0], count == 0 ? '#' : '"') << l.substr(0, 40);
    EXPECT_EQ(count, out.size() + 1);

    CLogMonitorEngine::Init(state, nullptr);
    auto* e = CLogMonitorEngine::Instance();
    for (auto& [path, pos] : out) {
        int64_t v = 0;
        EXPECT_TRUE(e->GetOldPosition(path, v)) << path.substr(0, 40);
        EXPECT_EQ(v, pos);
    }
    int64_t v = 0;
    // Neither shortened name may exist: they would appear if '|', '=' or a line feed in a longer
    // path were taken as syntax.
    EXPECT_FALSE(e->GetOldPosition("/a", v));
    EXPECT_FALSE(e->GetOldPosition("/x", v));
    CLogMonitorEngine::Destroy();

    // a file of the older form: split at the last '=', cut at '|'
    std::ofstream(state, std::ios::trunc) << "a|7=10\n/x=y=5\n\"/q\"=3\n";
    CLogMonitorEngine::Init(state, nullptr);
    e = CLogMonitorEngine::Instance();
    // Without the header line, quotes have no meaning of their own: the third path keeps both of
    // its quote characters.
    for (auto& [path, pos] : std::map<std::string, int64_t>{{"a", 10}, {"/x=y", 5}, {"\"/q\"", 3}}) {
        EXPECT_TRUE(e->GetOldPosition(path, v)) << path;
        EXPECT_EQ(v, pos);
    }
    CLogMonitorEngine::Destroy();
}

// A state file that cannot be written (a directory in its place makes the
// rename fail, for root too) is reported once, not at every change of a
// position, and again only after a write has succeeded in between.
TEST(StateFile, AFailedWriteIsLoggedOnceUntilOneSucceeds)
{
    TempDir t;
    const std::string state = t / "state";
    const std::string failed = "State file " + state + " could not be written: Is a directory";
    CLogMonitorEngine::Init(state, nullptr);
    auto* e = CLogMonitorEngine::Instance();
    // Made after Init(), so that the directory stands in the way of writing only.
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    testing::internal::CaptureStderr();
    // The four updates fail, fail, succeed and fail. The second failure is silent and the success
    // resets this, which makes two failure messages and one "written again".
    e->UpdateStateFile({{"/a", 1}});
    e->UpdateStateFile({{"/a", 2}});
    ASSERT_EQ(rmdir(state.c_str()), 0);
    e->UpdateStateFile({{"/a", 3}});
    const bool written = std::ifstream(state).good();
    ASSERT_EQ(unlink(state.c_str()), 0);
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    e->UpdateStateFile({{"/a", 4}});
    // Taken before Destroy(), so that messages from shutting down are not counted.
    const std::string err = testing::internal::GetCapturedStderr();
    CLogMonitorEngine::Destroy();
    EXPECT_TRUE(written);
    EXPECT_EQ(Occurrences(err, failed), 2u) << err;
    EXPECT_EQ(Occurrences(err, "State file " + state + " is written again"), 1u) << err;
}

// ---- loggers on real files ----------------------------------------------------------------

TEST_F(LoggerTest, FilesPresentAtStartAreFollowedFromTheirEnd)
{
    // Present before Make(), so this line lies behind the starting position and must not be
    // reported. Only the text appended afterwards may appear.
    Append(tmp / "a.log", "old line\n");
    auto l = Make(tmp.dir + "/*.log");
    l->Update(1);
    EXPECT_TRUE(rec.Matches().empty());
    Append(tmp / "a.log", "new line\n");
    l->Update(2);
    EXPECT_EQ(rec.Matches(), std::vector<std::string>{"new line\n"});
}

// A file that turns up after Init() is read from its first byte, unlike one that was there from
// the start. Only b.log ends up in Files(), although a directory matches the pattern as well.
TEST_F(LoggerTest, NewFileIsReadWholeThenReportedCreated)
{
    auto l = Make(tmp.dir + "/*.log");
    Append(tmp / "b.log", "one\ntwo\n");
    Append(tmp / "dir.log", "");
    unlink((tmp / "dir.log").c_str());
    mkdir((tmp / "dir.log").c_str(), 0700);  // directories are ignored
    l->Update(1);
    EXPECT_EQ(rec.Matches(), (std::vector<std::string>{"one\n", "two\n"}));
    ASSERT_FALSE(rec.events.empty());
    EXPECT_EQ(rec.Count(KIND_CREATED), 1);
    EXPECT_EQ(l->Files().size(), 1u);
}

// Two clients share one logger with opposite settings. The first drops "ERROR and DEBUG" because
// of its reverse filter. The second reports lines without DEBUG, so it gets the first and third
// lines, and without brackets, because in exclude mode there is no matched part to enclose.
TEST_F(LoggerTest, FilterReverseFilterAndExcludeMode)
{
    Row inc;
    inc.filter = "ERROR.*";
    inc.reverse = "DEBUG";
    inc.brackets = "[,]";
    Recorder ex;
    Row exc;
    exc.filter = "DEBUG";
    exc.mode = 2;
    exc.brackets = "[,]";
    auto l = Make(tmp / "f.log", inc);
    auto info = MakeInfo(tmp / "f.log", &ex, exc);
    l->AddClient(std::make_unique<CMonitorClient>(info));
    Append(tmp / "f.log", "");
    l->Update(1);
    Append(tmp / "f.log", "a ERROR b\nERROR and DEBUG\nplain\nDEBUG only\n");
    l->Update(2);
    EXPECT_EQ(rec.Matches(), std::vector<std::string>{"a [ERROR] b\n"});
    EXPECT_EQ(ex.Matches(), (std::vector<std::string>{"a ERROR b\n", "plain\n"}));
}

// An entry runs from the start of the begin match to the end of the end match, so "xx " and "
// tail" are left out. The filter looks at the whole entry: the one about "ERROR two" has no "disk"
// and is dropped. Lines between entries are ignored.
TEST_F(LoggerTest, MultiLineEntriesBetweenDelimiters)
{
    Row r;
    r.begin = "ERROR";
    r.end = "^END";
    r.filter = "disk";
    r.brackets = "<<,>>";
    Append(tmp / "m.log", "");
    auto l = Make(tmp / "m.log", r);
    Append(tmp / "m.log",
           "noise\nERROR one\nthe disk is full\nEND here\nafter\nERROR two\nall fine\nEND\n"
           "xx ERROR three\ndisk again\nEND tail\n");
    l->Update(1);
    EXPECT_EQ(rec.Matches(), (std::vector<std::string>{"ERROR one\nthe <<disk>> is full\nEND",
                                                        "ERROR three\n<<disk>> again\nEND"}));
}

// Both loggers read the same two lines. With "$" the line end is removed, "\r\n" as well as "\n";
// the default pattern keeps it as it stands in the file.
TEST_F(LoggerTest, EndDelimiterForms)
{
    Row dollar;
    dollar.end = "$";
    Recorder r2;
    Append(tmp / "e.log", "");
    auto l = Make(tmp / "e.log", dollar);
    auto l2 = Make(tmp / "e.log", Row(), &r2);
    Append(tmp / "e.log", "one\r\ntwo\n");
    l->Update(1);
    l2->Update(1);
    EXPECT_EQ(rec.Matches(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(r2.Matches(), (std::vector<std::string>{"one\r\n", "two\n"}));
}

TEST_F(LoggerTest, LongEntriesArePiecedAndCapped)
{
    Row r;
    r.begin = "^BEGIN";
    r.end = "^STOP";
    Append(tmp / "l.log", "");
    auto l = Make(tmp / "l.log", r);
    std::string body = "BEGIN\n";
    for (int i = 0; i < 40; ++i)
        body += "line " + std::to_string(i) + "\n";
    body += "STOP\n";
    Append(tmp / "l.log", body);
    Append(tmp / "l.log", std::string(5000, 'x') + "\n");
    l->Update(1);
    auto m = rec.Matches();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_NE(m[0].find("line 30\n"), std::string::npos);
    EXPECT_EQ(m[0].find("line 31\n"), std::string::npos);  // 32 pieces kept

    Recorder r2;
    // Created after the x line was written, so this logger starts behind it and sees only the y
    // line: 5000 characters and the line feed make 5001.
    auto l2 = Make(tmp / "l.log", Row(), &r2);
    Append(tmp / "l.log", std::string(5000, 'y') + "\n");
    l2->Update(2);
    auto m2 = r2.Matches();
    // The line arrives as a 4095-byte piece (an entry with no line end that
    // the next piece, the rest of the line, continues) and ends at its line feed.
    ASSERT_EQ(m2.size(), 1u);
    EXPECT_EQ(m2[0].size(), 5001u);
}

// After the first pass the position is 21 (7 + 14 bytes), and the new file has 47 bytes, so its
// size does not show the change. The rest of the old file has to come first, under the name app.1,
// then the new file from its start.
TEST_F(LoggerTest, RotationByRenameReadsTheRestOfTheOldFile)
{
    Row r;
    r.rolled = "!.*";
    Append(tmp / "app.log", "before\n");
    auto l = Make(tmp / "app.log", r);
    Append(tmp / "app.log", "tail of old 1\n");
    l->Update(1);
    Append(tmp / "app.log", "tail of old 2\n");
    rename((tmp / "app.log").c_str(), (tmp / "app.1").c_str());
    // The new file is already longer than the old position: only the inode
    // tells it is a different file.
    Append(tmp / "app.log", "new file first line that is long enough\nsecond\n");
    l->Update(2);
    EXPECT_EQ(rec.Matches(), (std::vector<std::string>{"tail of old 1\n", "tail of old 2\n",
                                                        "new file first line that is long enough\n", "second\n"}));
    EXPECT_EQ(rec.Matches(tmp / "app.1"), std::vector<std::string>{"tail of old 2\n"});
}

// The pass happens while app.log does not exist. It must both find the unread text in app.1 and
// report app.log missing, once. The file created later counts as new and is read from the start.
TEST_F(LoggerTest, RotatedAwayBeforeRecreateStillReadsTheRest)
{
    Row r;
    r.rolled = "!.*";
    Append(tmp / "app.log", "");
    auto l = Make(tmp / "app.log", r);
    Append(tmp / "app.log", "last words\n");
    rename((tmp / "app.log").c_str(), (tmp / "app.1").c_str());
    l->Update(1);
    EXPECT_EQ(rec.Matches(tmp / "app.1"), std::vector<std::string>{"last words\n"});
    EXPECT_EQ(rec.Count(KIND_MISSING, tmp / "app.log"), 1);
    Append(tmp / "app.log", "reborn\n");
    l->Update(2);
    EXPECT_EQ(rec.Matches(tmp / "app.log"), std::vector<std::string>{"reborn\n"});
    EXPECT_EQ(rec.Count(KIND_CREATED, tmp / "app.log"), 1);
}

// The position is 21 when the file is cut to 6 bytes. A size below the position shows that the old
// offset no longer holds, so reading starts at 0.
TEST_F(LoggerTest, TruncationRereadsFromStart)
{
    Append(tmp / "t.log", "aaaaaaaaaaaaaaaaaaaa\n");
    auto l = Make(tmp / "t.log");
    truncate((tmp / "t.log").c_str(), 0);
    Append(tmp / "t.log", "short\n");
    l->Update(1);
    EXPECT_EQ(rec.Matches(), std::vector<std::string>{"short\n"});
}

// copytruncate: the same inode, written past the old offset again before
// the next pass; read from its start, every line whole.
TEST_F(LoggerTest, TruncatedInPlaceAndGrownPastTheOffsetRereadsFromStart)
{
    Append(tmp / "t.log", "one\ntwo\n");
    auto l = Make(tmp / "t.log");
    // Truncating keeps the inode, and the new 28 bytes exceed the old position 8. Neither the
    // inode nor the size tells the change, and going on at 8 would report a line cut in the
    // middle.
    std::ofstream(tmp / "t.log", std::ios::trunc) << "first after the copy\nsecond\n";
    l->Update(1);
    EXPECT_EQ(rec.Matches(), (std::vector<std::string>{"first after the copy\n", "second\n"}));
    // growth alone goes on where it stood
    Append(tmp / "t.log", "third\n");
    l->Update(2);
    EXPECT_EQ(rec.Matches(), (std::vector<std::string>{"first after the copy\n", "second\n", "third\n"}));
}

// A state is reported when it begins and not on every pass: two passes without the file give one
// missing report. The vanished file also leaves Files(), which is why its return counts as a
// creation and is read whole.
TEST_F(LoggerTest, VanishAndReturnAndOnceOnlyErrors)
{
    Append(tmp / "v.log", "x\n");
    auto l = Make(tmp / "v.log");
    unlink((tmp / "v.log").c_str());
    l->Update(1);
    l->Update(2);
    EXPECT_EQ(rec.Count(KIND_MISSING), 1);
    EXPECT_TRUE(l->Files().empty());
    Append(tmp / "v.log", "back\n");
    l->Update(3);
    EXPECT_EQ(rec.Count(KIND_CREATED), 1);
    EXPECT_EQ(rec.Matches(), std::vector<std::string>{"back\n"});

    // A modification time set back: one error, no reading until it catches up.
    Append(tmp / "v.log", "later\n");
    // Sets the modification time far back, to 1000 seconds after the epoch. The second pass
    // repeats neither the error nor the match, so the matches stay at "back" alone.
    struct timeval tv[2] = {{1000, 0}, {1000, 0}};
    utimes((tmp / "v.log").c_str(), tv);
    l->Update(4);
    l->Update(5);
    EXPECT_EQ(rec.Count(KIND_ERROR), 1);
    EXPECT_EQ(rec.Matches().size(), 1u);
}

TEST_F(LoggerTest, RecreatedFileIsReadFromItsStart)
{
    Append(tmp / "n.log", "x\n");
    auto l = Make(tmp / "n.log");
    // Deleted and created again between two passes, larger than the old
    // position and possibly with the old inode number.
    unlink((tmp / "n.log").c_str());
    Append(tmp / "n.log", "a longer first line\n");
    // The creation time is what tells the new file from the old one when the inode number is used
    // again. A file system that does not record it cannot show the difference, so the test is
    // skipped there.
    struct statx sx {};
    if (statx(AT_FDCWD, (tmp / "n.log").c_str(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
        GTEST_SKIP() << "no creation times on this file system";
    l->Update(1);
    EXPECT_EQ(rec.Matches(), std::vector<std::string>{"a longer first line\n"});
}

// Opening a FIFO for reading blocks until a writer comes, which would stall every file of that
// monitor thread. The path exists, so it stays in Files() and gives an error, not a missing
// report.
TEST_F(LoggerTest, FifoInPlaceOfTheFileIsNotOpened)
{
    Append(tmp / "p.log", "x\n");
    auto l = Make(tmp / "p.log");
    unlink((tmp / "p.log").c_str());
    ASSERT_EQ(mkfifo((tmp / "p.log").c_str(), 0600), 0);
    l->Update(1);  // must not block
    l->Update(2);
    EXPECT_EQ(rec.Count(KIND_ERROR), 1);
    EXPECT_EQ(l->Files().size(), 1u);
    // A successful read ends the error, so its return is reported again.
    unlink((tmp / "p.log").c_str());
    Append(tmp / "p.log", "regular again\n");
    l->Update(3);
    EXPECT_EQ(rec.Matches(), std::vector<std::string>{"regular again\n"});
    unlink((tmp / "p.log").c_str());
    ASSERT_EQ(mkfifo((tmp / "p.log").c_str(), 0600), 0);
    l->Update(4);
    EXPECT_EQ(rec.Count(KIND_ERROR), 2);
}

// ftruncate() makes a sparse file, so 5 GiB take up almost no disk space. The logger starts at
// that end, and the appended "\nbeyond\n" moves the position on by 8 bytes; a 32-bit offset
// anywhere would spoil the sum.
TEST_F(LoggerTest, PositionsBeyondFourGiB)
{
    const std::string p = tmp / "big.log";
    int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The cast comes before the shift, because 5 << 30 does not fit an int.
    const off_t big = off_t(5) << 30;
    if (ftruncate(fd, big) != 0) {
        close(fd);
        GTEST_SKIP() << "no sparse files here";
    }
    close(fd);
    auto l = Make(p);
    Append(p, "\nbeyond\n");
    l->Update(1);
    EXPECT_EQ(rec.Matches(), (std::vector<std::string>{"\n", "beyond\n"}));
    std::map<std::string, int64_t> pos;
    l->Serialize(pos);
    EXPECT_EQ(pos[p], int64_t(big) + 8);
}

// The file has 60 bytes. A negative request counts back from the end, so -12 starts at 48 and
// gives line8 and line9, while 54 is an offset from the start and gives line9. Zero and an offset
// past the end read nothing. The other client must not see the reread lines.
TEST_F(LoggerTest, RereadRequestsForOneClient)
{
    Recorder other;
    std::string body;
    for (int i = 0; i < 10; ++i)
        body += "line" + std::to_string(i) + "\n";  // 6 bytes each
    Append(tmp / "r.log", body);
    auto l = Make(tmp / "r.log");
    l->AddClient(std::make_unique<CMonitorClient>(MakeInfo(tmp / "r.log", &other)));
    auto* e = CLogMonitorEngine::Instance();
    e->SetNewPosition(tmp / "r.log", &rec, -12);
    l->Update(1);
    EXPECT_EQ(rec.Matches(), (std::vector<std::string>{"line8\n", "line9\n"}));
    EXPECT_TRUE(other.Matches().empty());
    rec.Clear();
    e->SetNewPosition(tmp / "r.log", &rec, 54);
    l->Update(2);
    EXPECT_EQ(rec.Matches(), std::vector<std::string>{"line9\n"});
    rec.Clear();
    for (int64_t v : {int64_t(0), int64_t(2000)}) {
        e->SetNewPosition(tmp / "r.log", &rec, v);
        l->Update(3);
        EXPECT_TRUE(rec.Matches().empty()) << v;
    }
    int64_t v;
    // A request is used up by the pass that handles it, including one that led to no reading.
    // Otherwise it would be repeated on each pass.
    EXPECT_FALSE(e->PeekNewPosition(tmp / "r.log", &rec, v));
}

// ---- engine with threads ------------------------------------------------------------------

namespace {

// Checks every 5 milliseconds and once more after the deadline, so a condition met during the last
// sleep still counts. The steady clock keeps a change of the system time from altering the wait.
bool WaitFor(const std::function<bool()>& cond, int ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Read by the engine through Booted(). It is set before a client is added, because it decides
// whether that client catches up from the saved position.
bool g_booted = false;
bool Booted() { return g_booted; }

// Runs one full pass of the interval's thread after the call.
void Pass(int interval)
{
    auto* e = CLogMonitorEngine::Instance();
    uint64_t before = e->Passes(interval);
    // Two passes: the one running when kicked may have read before the call.
    ASSERT_TRUE(WaitFor([&] {
        // Kicks again on each check, since one kick may be spent on a pass that is already
        // running. The function has to stay void, as ASSERT_TRUE returns without a value.
        e->KickAll();
        return e->Passes(interval) >= before + 2;
    }));
}

} // namespace

TEST(Engine, ThreadsPerIntervalStateFileAndCatchUp)
{
    TempDir t;
    const std::string state = t / "state";
    // The '=' in the name makes the state file depend on the quoted form of the path.
    const std::string log = t / "x=1.log";
    Append(log, "first\n");
    {
        g_booted = true;
        CLogMonitorEngine::Init(state, &Booted);
        Recorder a, b;
        auto* e = CLogMonitorEngine::Instance();
        EXPECT_FALSE(e->Add(MakeInfo("", &a)));
        // A pattern made up only of separators names no file and is refused, like one with no
        // text.
        EXPECT_FALSE(e->Add(MakeInfo("||", &a)));
        auto ia = MakeInfo(t.dir + "/*.log", &a);
        auto ib = MakeInfo(t.dir + "/*.log", &b);
        // Threads go by interval: the same pattern at intervals 1 and 2 needs two of them.
        ib.interval = 2;
        EXPECT_TRUE(e->Add(ia));
        EXPECT_TRUE(e->Add(ib));
        EXPECT_EQ(e->ThreadCount(), 2u);
        Pass(1);
        Append(log, "second\n");
        Pass(1);
        EXPECT_EQ(a.Matches(), std::vector<std::string>{"second\n"});
        EXPECT_TRUE(e->RemoveMonitor(t.dir + "/*.log", 1, &a));
        EXPECT_FALSE(e->RemoveMonitor(t.dir + "/*.log", 1, &a));
        // The thread ends on its own some time after its last client has gone, so the count has to
        // be waited for.
        EXPECT_TRUE(WaitFor([&] { return e->ThreadCount() == 1; }));
        Append(log, "not for a\n");
        Pass(2);
        EXPECT_EQ(a.Matches().size(), 1u);  // detached: nothing more reaches it
        CLogMonitorEngine::Destroy();
    }
    std::ifstream in(state);
    std::stringstream ss;
    ss << in.rdbuf();
    // 23 is the end of "first\n", "second\n" and "not for a\n" (6 + 7 + 10). The last line counts
    // because client b was still following the file when the engine went down.
    EXPECT_EQ(ss.str(), std::string(tessaro::kStateFileHeader) + "\n\"" + log + "\"=23\n");
    // The state is written under a temporary name and then renamed, and nothing of that may be
    // left behind.
    EXPECT_NE(access((state + ".tmp").c_str(), F_OK), 0);

    // Written while the agent was down: a client added before boot catches up
    // once; one added after boot does not.
    Append(log, "while down\n");
    g_booted = false;
    CLogMonitorEngine::Init(state, &Booted);
    auto* e = CLogMonitorEngine::Instance();
    Recorder early, late;
    EXPECT_TRUE(e->Add(MakeInfo(log, &early)));
    Pass(1);
    g_booted = true;
    // A different interval gives the late client its own thread and logger, so its start at the
    // end of the file cannot come from sharing the early client's position.
    auto il = MakeInfo(log, &late);
    il.interval = 3;
    EXPECT_TRUE(e->Add(il));
    Pass(3);
    Pass(1);
    EXPECT_EQ(early.Matches(), std::vector<std::string>{"while down\n"});
    EXPECT_TRUE(late.Matches().empty());
    CLogMonitorEngine::Destroy();
}

// Clients are added and removed while a writer keeps the threads busy. It has no expectations on
// the matches: what counts is that no thread touches a recorder after RemoveMonitor(), because
// each one is destroyed at the end of its round.
TEST(Engine, ClientsComeAndGoWhileThreadsRead)
{
    TempDir t;
    CLogMonitorEngine::Init("", nullptr);
    auto* e = CLogMonitorEngine::Instance();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        int i = 0;
        while (!stop) {
            Append(t / "s.log", "ERROR " + std::to_string(i++) + "\n");
            e->KickAll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int round = 0; round < 200; ++round) {
        auto r = std::make_unique<Recorder>();
        Row row;
        row.filter = round % 2 ? "ERROR" : "[0-9]+";
        auto info = MakeInfo(t / "s.log", r.get(), row);
        // Going through three intervals makes threads start and end as well, not only clients
        // change within one thread.
        info.interval = 1 + round % 3;
        e->Add(info);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        e->RemoveMonitor(t / "s.log", info.interval, r.get());
        // The row and its patterns go now; no thread may touch them again.
    }
    // The writer calls KickAll() on the engine, so it has to finish before Destroy().
    stop = true;
    writer.join();
    CLogMonitorEngine::Destroy();
}

// The saved position 12 is the end of "seen before\n", so the early client has "while down" to
// catch up on. The late client joins the same logger after boot and must neither get that line nor
// move the shared position. One thread at the end shows that no second logger thread was needed.
TEST(Engine, CatchUpOfOneClientLeavesTheSharedLoggerAlone)
{
    TempDir t;
    const std::string state = t / "state";
    const std::string log = t / "c.log";
    Append(log, "seen before\n");
    {
        std::ofstream(state) << log << "=12\n";
    }
    Append(log, "while down\n");
    g_booted = false;
    CLogMonitorEngine::Init(state, &Booted);
    auto* e = CLogMonitorEngine::Instance();
    Recorder early, late;
    EXPECT_TRUE(e->Add(MakeInfo(log, &early)));
    Pass(1);
    g_booted = true;
    EXPECT_TRUE(e->Add(MakeInfo(log, &late)));  // same interval and pattern: the same logger
    Pass(1);
    EXPECT_GE(late.Count(KIND_NOTHING), 1);  // told about the file at once
    Append(log, "fresh\n");
    Pass(1);
    EXPECT_EQ(early.Matches(), (std::vector<std::string>{"while down\n", "fresh\n"}));
    EXPECT_EQ(late.Matches(), std::vector<std::string>{"fresh\n"});
    EXPECT_EQ(e->ThreadCount(), 1u);
    CLogMonitorEngine::Destroy();
}

TEST(Engine, StopAndStartBetweenTwoPassesKeepsFollowing)
{
    TempDir t;
    const std::string log = t / "d.log";
    Append(log, "");
    CLogMonitorEngine::Init("", nullptr);
    auto* e = CLogMonitorEngine::Instance();
    Recorder r;
    // Without a second client at this interval, removing the only one could end the thread, and
    // the case of a stop and start between two passes of one thread would not be reached.
    Recorder other;  // keeps the thread alive
    EXPECT_TRUE(e->Add(MakeInfo(t / "other.log", &other)));
    EXPECT_TRUE(e->Add(MakeInfo(log, &r)));
    Pass(1);
    EXPECT_TRUE(e->RemoveMonitor(log, 1, &r));
    // Same pattern, interval and owner as the client just removed, but with a new link. The
    // removal must not take this new client with it.
    EXPECT_TRUE(e->Add(MakeInfo(log, &r)));
    Pass(1);
    Append(log, "still followed\n");
    Pass(1);
    EXPECT_EQ(r.Matches(), std::vector<std::string>{"still followed\n"});
    CLogMonitorEngine::Destroy();
}
