// The log monitor of sysres: the file source on real files in a temporary
// directory, srLogData, the state file, and the control table driven through
// the core's request routing while update threads, writers and requests run
// at once.
#include "logmon.h"

#include <corvel/src/agent/config_store.h>
#include <corvel/src/agent/engine.h>
#include <kx/statefile.h>
#include <varnex/eventmanager.h>

#include "kx_skip.h"
#include "kx_wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

using namespace te_sysres;

namespace {

// Owns a new directory under /tmp for as long as the object lives and removes the whole tree in
// its destructor. operator/ only joins the strings and creates nothing, so a test can name a file
// that doesn't exist yet.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a pointer to a literal.
        char t[] = "/tmp/sysres-logmon.XXXXXX";
        dir = mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string operator/(const std::string& n) const { return dir + "/" + n; }
    std::string dir;
};

// How often text occurs in the captured output.
size_t Occurrences(const std::string& text, const std::string& what)
{
    // The search goes on after the end of each hit, so overlapping hits count once. what must not
    // be empty: an empty string is found at the same place again and the loop would not end.
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

// The stream is closed on return, so the text is in the file before the next Update looks. Binary
// mode and operator<< on a std::string let NUL bytes through, and the file keeps its inode.
void Append(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f << text;
}

// Truncates in place: an existing file keeps its inode and looks to a follower like a
// copytruncate. To get a new file under the same name, a test has to unlink or rename the old one
// first.
void Write(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::trunc | std::ios::binary);
    f << text;
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Recorder : LineSink {
    struct Item {
        char kind;   // 'S' store, 'R' replace
        uint32_t line;
        std::string text;
    };
    std::vector<Item> items;
    int restarts = 0;
    void Store(uint32_t line, const std::string& text) override { items.push_back({'S', line, text}); }
    void Replace(uint32_t line, const std::string& text) override { items.push_back({'R', line, text}); }
    void Restart() override { ++restarts; }
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> t;
        for (auto& i : items)
            t.push_back(std::string(1, i.kind) + std::to_string(i.line) + ":" + i.text);
        return t;
    }
};

// Lets all lines through in mode 1, so that only the file handling decides what reaches the sink.
FilterPtr All()
{
    return CompileFilter(".*");
}

} // namespace

// ---- the file source -------------------------------------------------------------------------

TEST(LogFile, LinesAreNumberedEmptyOnesSkippedAndNulEndsTheText)
{
    TempDir t;
    Write(t / "a", "");
    CLogFile f(t / "a", 0);
    Recorder r;
    auto all = All();
    EXPECT_EQ(f.Update(all.get(), 1, &r), LOG_READ);
    // The literal has 9 characters; length 10 takes in its terminating NUL as well. That byte is
    // an unfinished line after the last newline: it has no text, so nothing is stored for it, but
    // it counts in the position.
    Append(t / "a", std::string("a\n\nb\nx\0y\n", 10));
    EXPECT_EQ(f.Update(all.get(), 1, &r), LOG_READ);
    EXPECT_EQ(r.Texts(), (std::vector<std::string>{"S1:a", "S2:b", "S3:x"}));
    EXPECT_EQ(f.GetCurrentPosition(), 10);
}

TEST(LogFile, FilterModesSelectMatchingOrOtherLines)
{
    TempDir t;
    Write(t / "a", "");
    auto filter = CompileFilter("ERR");
    // Mode 1 stores the lines that match, mode 2 the others. The second round finds the lines of
    // the first already in the file, but start 0 means the end of the file, so again just the two
    // new lines are looked at.
    for (int mode : {1, 2}) {
        CLogFile f(t / "a", 0);
        Recorder r;
        f.Update(filter.get(), mode, &r);
        Append(t / "a", "ok 1\nERR 2\n");
        f.Update(filter.get(), mode, &r);
        ASSERT_EQ(r.items.size(), 1u);
        EXPECT_EQ(r.items[0].text, mode == 1 ? "ERR 2" : "ok 1");
    }
}

TEST(LogFile, StartPositions)
{
    TempDir t;
    std::string ten;
    for (int i = 0; i < 10; ++i)
        ten += "line " + std::to_string(i) + "\n";   // 7 bytes each
    Write(t / "a", ten);
    // A positive start is a 1-based offset: 8 gives position 7, 70 gives 69. Zero is the end, and
    // a negative start counts back from there: 70 - 14 = 56. A start outside the file, such as
    // -100 or 500, falls back to the end. With the third argument true, 500 gives 0 instead: the
    // file is shorter than the position, so it is read from its beginning.
    struct Case {
        int64_t start;
        bool state;
        int64_t position;
    } cases[] = {{0, false, 70}, {1, false, 0}, {8, false, 7}, {-14, false, 56}, {-100, false, 70},
                 {500, false, 70}, {71, false, 70}, {70, false, 69}, {500, true, 0}};
    for (const Case& c : cases) {
        CLogFile f(t / "a", c.start, c.state);
        EXPECT_EQ(f.GetCurrentPosition(), c.position) << c.start;
    }
    // lines before the start are counted, off the core thread, by the first update
    CLogFile f(t / "a", 0);
    Recorder r;
    auto all = All();
    f.Update(all.get(), 1, &r);
    // The ten lines that were there are counted but not passed to the sink, so the next one is
    // number 11.
    EXPECT_EQ(f.LineNumber(), 10u);
    Append(t / "a", "eleven\n");
    f.Update(all.get(), 1, &r);
    EXPECT_EQ(r.Texts(), (std::vector<std::string>{"S11:eleven"}));
}

TEST(LogFile, MissingFileIsReadWholeOnceCreated)
{
    TempDir t;
    auto all = All();
    for (int64_t start : {0, -3, 3}) {
        // The round before has left its file behind; the source has to be made while the name
        // leads nowhere.
        unlink((t / "n").c_str());
        CLogFile f(t / "n", start);
        Recorder r;
        EXPECT_EQ(f.Update(all.get(), 1, &r), LOG_NEVER_OPENED);
        Write(t / "n", "ab\ncd\n");
        EXPECT_EQ(f.Update(all.get(), 1, &r), LOG_READ);
        if (start == 3)
            EXPECT_EQ(r.Texts(), (std::vector<std::string>{"S1:cd"})) << start;
        else
            EXPECT_EQ(r.Texts(), (std::vector<std::string>{"S1:ab", "S2:cd"})) << start;
    }
}

// A file "a" followed from its empty start, every line kept, read once.
class FollowedFile : public ::testing::Test {
protected:
    // The Update at the end opens the file while it is empty. What a test appends or replaces
    // afterwards is thus a change to a file the source already follows.
    FollowedFile()
    {
        Write(t / "a", "");
        f = std::make_unique<CLogFile>(t / "a", 0);
        Update();
    }
    // Returns the state code of the source, LOG_READ or LOG_MISSING in these tests; the lines go
    // to r.
    int Update() { return f->Update(all.get(), 1, &r); }

    // Members are destroyed in reverse order: f goes first, while the filter, the recorder and the
    // directory it works with are still there.
    TempDir t;
    FilterPtr all = All();
    Recorder r;
    std::unique_ptr<CLogFile> f;
};

TEST_F(FollowedFile, TruncationRemovalAndReplacement)
{
    // Eight bytes are read here. The two bytes written next leave the file shorter than that
    // offset, which shows the truncation.
    Append(t / "a", "one\ntwo\n");
    Update();
    // truncation: the row's lines go and numbering restarts
    Write(t / "a", "x\n");
    Update();
    EXPECT_EQ(r.restarts, 1);
    EXPECT_EQ(r.items.back().text, "x");
    EXPECT_EQ(r.items.back().line, 1u);
    // removal: state 2, position 0; a new file is read from its start
    unlink((t / "a").c_str());
    EXPECT_EQ(Update(), LOG_MISSING);
    EXPECT_EQ(f->GetCurrentPosition(), 0);
    // A second look at the missing file gives the same state again.
    EXPECT_EQ(Update(), LOG_MISSING);
    Write(t / "a", "back\n");
    EXPECT_EQ(Update(), LOG_READ);
    EXPECT_EQ(r.items.back().text, "back");
    // rotation by rename: the rest of the moved file is read first, and a new
    // file longer than the old offset is still read from its start
    Append(t / "a", "tail of the old file\n");
    // The rename keeps the inode, so the source can still read the line appended just before from
    // the file it had open, though the name now leads elsewhere.
    ASSERT_EQ(rename((t / "a").c_str(), (t / "a.1").c_str()), 0);
    Write(t / "a", "rotated and much longer than before\n");
    // The next Update has to deliver two lines with one Restart between them. Counts taken here
    // keep the earlier truncation and its lines out of the checks.
    const int restarts = r.restarts;
    const size_t before = r.items.size();
    Update();
    EXPECT_EQ(r.restarts, restarts + 1);
    ASSERT_EQ(r.items.size(), before + 2);
    EXPECT_EQ(r.items[before].text, "tail of the old file");
    EXPECT_EQ(r.items[before].line, 3u);   // "back" was 2: a vanished file keeps the numbering
    EXPECT_EQ(r.items.back().text, "rotated and much longer than before");
    EXPECT_EQ(r.items.back().line, 1u);
    // moved away and not re-created yet: its rest is read, then it is missing
    Append(t / "a", "last words\n");
    ASSERT_EQ(rename((t / "a").c_str(), (t / "a.2").c_str()), 0);
    // The state tells where the name stands at the end of the pass; the rest of the moved file has
    // reached the sink all the same.
    EXPECT_EQ(Update(), LOG_MISSING);
    EXPECT_EQ(r.items.back().text, "last words");
    EXPECT_EQ(r.items.back().line, 2u);
}

// copytruncate: the file keeps its inode and is written past the old offset
// again before the next look; it is read from its start, every line whole.
TEST_F(FollowedFile, TruncatedInPlaceAndGrownPastTheOffsetIsReadFromItsStart)
{
    Append(t / "a", "one\ntwo\n");
    Update();
    // The new text is 28 bytes long and the old offset is 8, so by size alone the file seems to
    // have grown. Reading on from 8 would begin in the middle of a word, with "ter the copy".
    Write(t / "a", "first after the copy\nsecond\n");
    Update();
    EXPECT_EQ(r.restarts, 1);
    EXPECT_EQ(r.Texts(), (std::vector<std::string>{"S1:one", "S2:two", "S1:first after the copy", "S2:second"}));
    // growth alone goes on where it stood
    Append(t / "a", "third\n");
    Update();
    EXPECT_EQ(r.restarts, 1);
    EXPECT_EQ(r.Texts().back(), "S3:third");
}

TEST_F(FollowedFile, UnfinishedLineIsCompletedUnderItsNumber)
{
    Append(t / "a", "abc");
    Update();
    Append(t / "a", "def\nnext\n");
    Update();
    // The completed line comes through Replace under the number it had, so a sink must be able to
    // change its last line. The number moves on only with "next".
    EXPECT_EQ(r.Texts(), (std::vector<std::string>{"S1:abc", "R1:abcdef", "S2:next"}));
}

TEST(LogFile, LongLinesAreCutAndNotBufferedWhole)
{
    TempDir t;
    auto all = All();
    Write(t / "a", "");
    CLogFile f(t / "a", 0);
    Recorder r;
    f.Update(all.get(), 1, &r);
    Append(t / "a", std::string(300, 'x') + "\n" + std::string(200000, 'y') + "\nz\n");
    f.Update(all.get(), 1, &r);
    ASSERT_EQ(r.items.size(), 3u);
    EXPECT_EQ(r.items[0].text.size(), 300u);
    EXPECT_EQ(r.items[1].text.size(), kMaxLine);
    EXPECT_EQ(r.items[2].text, "z");
    EXPECT_EQ(r.items[2].line, 3u);
}

TEST(LogFile, OffsetsBeyondFourGigabytes)
{
    TempDir t;
    auto all = All();
    {
        int fd = open((t / "big").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // ftruncate extends the file with a hole, so 5 GiB take up next to no disk space.
        ASSERT_EQ(ftruncate(fd, 5LL << 30), 0);
        close(fd);
    }
    // no line counting through 5 GiB of holes here
    ASSERT_EQ(KXSetIniVar("LogMonLineCount", "off"), 1);
    CLogFile f(t / "big", 0);
    // The setting is off only while the source is made. It belongs to the process, so it goes back
    // on at once for the tests that follow.
    KXSetIniVar("LogMonLineCount", "on");
    Recorder r;
    // 5 GiB is 5368709120, above 2^32 = 4294967296. An offset cut to 32 bits would come out as
    // 1073741824.
    EXPECT_EQ(f.GetCurrentPosition(), 5LL << 30);
    Append(t / "big", "far\n");
    f.Update(all.get(), 1, &r);
    // An offset that had wrapped would disagree with the file size and could pass for a
    // truncation.
    EXPECT_EQ(r.restarts, 0);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].text, "far");
    EXPECT_EQ(f.GetCurrentPosition(), (5LL << 30) + 4);
}

TEST(LogFile, StoppedSourceReadsNothingUntilRestarted)
{
    TempDir t;
    auto all = All();
    Write(t / "a", "");
    CLogFile f(t / "a", 0);
    Recorder r;
    f.Update(all.get(), 1, &r);
    f.Stop();
    Append(t / "a", "while stopped\n");
    f.Update(all.get(), 1, &r);
    EXPECT_TRUE(r.items.empty());
    // The stopped source leaves its position alone, so the line written in the meantime is not
    // lost.
    EXPECT_EQ(f.GetCurrentPosition(), 0);
    // This lets the source read again. It has nothing to do with Restart of the sink, which
    // announces that the numbering begins anew.
    f.Restart();
    f.Update(all.get(), 1, &r);
    EXPECT_EQ(r.Texts(), (std::vector<std::string>{"S1:while stopped"}));
}

// A stop that arrives during a read (here: from the sink, after the second
// line) ends it there; once restarted, the source goes on with the next line.
TEST(LogFile, StopDuringAReadEndsItWhereItStood)
{
    TempDir t;
    auto all = All();
    Write(t / "a", "");
    CLogFile f(t / "a", 0);
    // Calls Stop from inside Update, on the thread that is reading, so the source must allow that
    // call from its sink. The line is recorded first and the size compared with exactly 2, so the
    // stop comes once and lines three and four pass after the restart.
    struct Stopper : Recorder {
        CLogFile* file = nullptr;
        void Store(uint32_t line, const std::string& text) override
        {
            Recorder::Store(line, text);
            if (items.size() == 2)
                file->Stop();
        }
    } r;
    r.file = &f;
    f.Update(all.get(), 1, &r);
    Append(t / "a", "one\ntwo\nthree\nfour\n");
    f.Update(all.get(), 1, &r);
    EXPECT_EQ(r.Texts(), (std::vector<std::string>{"S1:one", "S2:two"}));
    // "one\ntwo\n" is 8 bytes: the position stands behind the last line delivered, not at the end
    // of what may have been read from the file.
    EXPECT_EQ(f.GetCurrentPosition(), 8);
    f.Update(all.get(), 1, &r);
    EXPECT_EQ(r.items.size(), 2u);
    f.Restart();
    f.Update(all.get(), 1, &r);
    EXPECT_EQ(r.Texts(), (std::vector<std::string>{"S1:one", "S2:two", "S3:three", "S4:four"}));
}

TEST(LogFile, NonRegularFilesAreRefusedWithoutBlocking)
{
    TempDir t;
    // Opening a FIFO for reading normally waits for a writer. There is none here, so a source that
    // opened it that way would hang the test.
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
    auto all = All();
    CLogFile f(t / "fifo", 0);
    Recorder r;
    EXPECT_EQ(f.Update(all.get(), 1, &r), LOG_NEVER_OPENED);
    EXPECT_TRUE(r.items.empty());
}

// ---- helpers ---------------------------------------------------------------------------------

// A followed name that comes to lead to one of the agent's own files (a
// link, a hard link) is not read, and reading resumes when it leads to a
// file of its own again.
TEST(LogFile, OwnFilesAreNeverRead)
{
    // conf plays the agent's configuration directory and t an unrelated one, so the followed path
    // itself gives no hint of what it leads to.
    TempDir conf, t;
    Write(conf / "init.cfg", "WriteCommunity=secret\n");
    // Directory and configuration are set before the first source is made, so that init.cfg counts
    // as one of the agent's own files by then.
    ASSERT_TRUE(corvel::ConfigSetDir(conf.dir.c_str()));
    corvel::ConfigLoad();
    Write(t / "a", "one\n");
    CLogFile f(t / "a", 1);
    Recorder r;
    auto all = All();
    f.Update(all.get(), 1, &r);
    ASSERT_EQ(r.Texts(), std::vector<std::string>{"S1:one"});
    // A symbolic link could be found out by resolving the path. A hard link is a second name of
    // equal standing, so there the file itself has to be compared.
    for (bool hard : {false, true}) {
        // Removes the followed name only: the target of the link stays, and the second round links
        // to it again.
        ASSERT_EQ(unlink((t / "a").c_str()), 0);
        ASSERT_EQ(hard ? link((conf / "init.cfg").c_str(), (t / "a").c_str())
                       : symlink((conf / "init.cfg").c_str(), (t / "a").c_str()),
                  0);
        // Two passes, since the first one sees the name change and the second finds it unchanged;
        // neither may deliver a line.
        f.Update(all.get(), 1, &r);
        f.Update(all.get(), 1, &r);
        EXPECT_EQ(r.Texts(), std::vector<std::string>{"S1:one"}) << hard;
        // A refused file is not taken for a rotation, so the sink keeps what it has.
        EXPECT_EQ(r.restarts, 0);
    }
    // a source made on an own file reads nothing of it either
    CLogFile own(conf / "init.cfg", 1);
    Recorder none;
    own.Update(all.get(), 1, &none);
    EXPECT_TRUE(none.items.empty());

    ASSERT_EQ(unlink((t / "a").c_str()), 0);
    Write(t / "a", "two\n");
    f.Update(all.get(), 1, &r);
    // The name leads to a new file, so the numbering starts at 1 again.
    EXPECT_EQ(r.Texts(), (std::vector<std::string>{"S1:one", "S1:two"}));
}

TEST(LogMonHelpers, PathsAndPeriods)
{
    // Refused are "=" and control characters, 0x7f included; "=" and line breaks have a meaning of
    // their own in the state file. Spaces, bytes from 0x80 up and the empty path are accepted. The
    // length is passed separately, so a NUL inside the path is seen and doesn't end the check.
    struct {
        std::string path;
        bool ok;
    } paths[] = {{"/var/log/messages", true}, {"", true},         {"/a b/c", true},  {"/a=b", false},
                 {"/a\nb", false},            {"/a\rb", false},   {"/a\tb", false}, {std::string("/a\0b", 4), false},
                 {"/a\x7f", false},           {"/\xc3\xa9t\xc3\xa9", true}};
    for (auto& c : paths)
        EXPECT_EQ(PathAcceptable(reinterpret_cast<const unsigned char*>(c.path.data()), c.path.size()), c.ok)
            << c.path;
    // Seconds become hundredths. 21474836 s give 2147483600, which still fits a signed 32-bit
    // value; one second more would give 2147483700 and is limited to kMaxPeriod. Zero is treated
    // as one second.
    EXPECT_EQ(PeriodTicks(1), 100u);
    EXPECT_EQ(PeriodTicks(60), 6000u);
    EXPECT_EQ(PeriodTicks(21474836), 2147483600u);
    EXPECT_EQ(PeriodTicks(21474837), kMaxPeriod);
    EXPECT_EQ(PeriodTicks(2147483647), kMaxPeriod);
    EXPECT_EQ(PeriodTicks(0), 100u);
    // A pattern that doesn't compile gives an empty result, which callers can test; the empty
    // pattern is a valid one.
    EXPECT_FALSE(CompileFilter("(bad"));
    EXPECT_TRUE(CompileFilter(""));
}

// ---- srLogData -------------------------------------------------------------------------------

TEST(LogData, WindowTextCutAndReplace)
{
    CLogDataTab tab;
    for (uint32_t n = 1; n <= 5; ++n)
        tab.AddRow(7, n, "line " + std::to_string(n), 3, 3);
    tab.AddRow(8, 1, std::string(300, 'q'), 4, 1);
    auto keys = tab.Keys();
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_TRUE((keys[0] == CLogDataIndex{7, 3}));
    EXPECT_TRUE((keys[2] == CLogDataIndex{7, 5}));
    EXPECT_EQ(tab.NumberCtrlRow(7), 3u);
    CLogDataEntry e;
    ASSERT_TRUE(tab.Entry({8, 1}, &e));
    // The table stores at most 255 characters of a line, however long the text handed to it.
    EXPECT_EQ(e.text, std::string(255, 'q'));
    // a replaced line keeps its level
    tab.ReplaceLastRow(7, 5, "five, completed");
    ASSERT_TRUE(tab.Entry({7, 5}, &e));
    EXPECT_EQ(e.text, "five, completed");
    EXPECT_EQ(e.level, 3);
    tab.ReplaceLastRow(7, 9, "nothing");
    EXPECT_FALSE(tab.Exists({7, 9}));
    tab.RemoveCtrlRow(7);
    EXPECT_EQ(tab.NumberCtrlRow(7), 0u);
    EXPECT_EQ(tab.Keys().size(), 1u);
}

TEST(LogData, GetNextAnswersTheNextStoredLine)
{
    CLogDataTab tab;
    tab.AddRow(1, 4, "a", 1, 10);
    tab.AddRow(1, 6, "b", 1, 10);
    tab.AddRow(3, 2, "c", 1, 10);
    KX_OBJID_T reg;
    KXObjidInit(&reg);
    // This is column 3 of the data table, the text. What follows it in a name is the index:
    // control row, then line number.
    KXObjidSetStr(&reg, ".1.3.6.1.4.1.1977.9.4.3.1.3");
    KX_MIBVAR_T rec = CLogDataTab::m_vars[2];
    // The stored lines are 1.4, 1.6 and 3.2. The answer is the first index greater than the one
    // asked for, whether or not that one exists: 1.5 and the longer 1.4.9 both lead to 1.6.
    // 4294967295 is the largest sub-identifier, so a search that added one would wrap to 0 and go
    // back. With before set, the index in the name is ignored and the first line is answered.
    struct Case {
        std::string from;
        int before;
        std::string next;   // "" end of view
    } cases[] = {
        {"", 0, ".1.4"},       {".1", 0, ".1.4"},    {".1.4", 0, ".1.6"},   {".1.5", 0, ".1.6"},
        {".1.6", 0, ".3.2"},   {".2", 0, ".3.2"},    {".3.2", 0, ""},       {".1.4.9", 0, ".1.6"},
        {".1.4294967295", 0, ".3.2"}, {".4294967295", 0, ""}, {".3.2", 1, ".1.4"},
    };
    for (const Case& c : cases) {
        KX_VARBIND_T vb;
        KXVarBindInit(&vb);
        KXObjidSetStr(&vb.oid, (".1.3.6.1.4.1.1977.9.4.3.1.3" + c.from).c_str());
        KX_QUERY_CONTEXT_T ctx{};
        ctx.regOid = &reg;
        ctx.record = &rec;
        ctx.before = c.before;
        // The return value is 1 at the end of the column too; only the value type tells that there
        // is no further line.
        ASSERT_EQ(tab.GetNextProc(&vb, &ctx), 1);
        if (c.next.empty()) {
            EXPECT_EQ(vb.value.type, KX_ASN_ENDOFMIBVIEW) << c.from;
        } else {
            char buf[512];
            KXObjidSprint(buf, sizeof buf, &vb.oid);
            EXPECT_EQ(std::string(buf), ".1.3.6.1.4.1.1977.9.4.3.1.3" + c.next) << c.from;
            EXPECT_EQ(vb.value.type, KX_ASN_OCTETSTRING);
        }
        KXVarBindFree(&vb);
    }
    // GET: exactly row and line
    for (auto [suffix, found] : std::vector<std::pair<std::string, bool>>{
             {".1.4", true}, {".1.5", false}, {".1", false}, {".1.4.0", false}, {".4294967295.4", false}}) {
        KX_VARBIND_T vb;
        KXVarBindInit(&vb);
        KXObjidSetStr(&vb.oid, (".1.3.6.1.4.1.1977.9.4.3.1.3" + suffix).c_str());
        KX_QUERY_CONTEXT_T ctx{};
        ctx.regOid = &reg;
        ctx.record = &rec;
        ASSERT_EQ(tab.GetProc(&vb, &ctx), 1);
        // A line that isn't stored, an index that is too short and one that is too long get the
        // same answer. Unlike GETNEXT, nothing is looked up nearby.
        EXPECT_EQ(vb.value.type, found ? KX_ASN_OCTETSTRING : KX_ASN_NOSUCHINSTANCE) << suffix;
        KXVarBindFree(&vb);
    }
}

// ---- state file ------------------------------------------------------------------------------

TEST(LogMonStateFile, LinesAndHostileInput)
{
    // Runs of "=" count as one separator and leading ones are skipped, so "==/a==7" gives 7, and
    // "/a=5=6" ends its value at the second "=". The value must be a whole number that fits 64
    // bits, with no blank before it and nothing behind it. "*" is an ordinary key here; its
    // meaning comes in only when the file is loaded.
    struct {
        std::string line;
        bool ok;
        std::string key;
        int64_t value;
    } cases[] = {
        {"/var/log/messages=1200", true, "/var/log/messages", 1200},
        {"*=0", true, "*", 0},
        {"/a=-5", true, "/a", -5},
        {"/a=5=6", true, "/a", 5},
        {"==/a==7", true, "/a", 7},
        {"# /a=5", false, "", 0},
        {"/a", false, "", 0},
        {"/a=", false, "", 0},
        {"/a=12x", false, "", 0},
        {"/a= 12", false, "", 0},
        {"/a=99999999999999999999999", false, "", 0},
        {"=", false, "", 0},
    };
    for (auto& c : cases) {
        std::string key;
        int64_t value = 0;
        EXPECT_EQ(CLogMonConfigFile::ParseLine(c.line, key, value), c.ok) << c.line;
        // Key and value are checked only after success; a caller shouldn't use them when ParseLine
        // returns false.
        if (c.ok) {
            EXPECT_EQ(key, c.key) << c.line;
            EXPECT_EQ(value, c.value) << c.line;
        }
    }
}

TEST(LogMonStateFile, BlankLineEndsTheFileAndWritesAreWhole)
{
    TempDir t;
    const std::string longPath = "/" + std::string(300, 'p');
    // the older unquoted form still loads, a path that starts with a quote included
    Write(t / "pos", "# comment\n/a=5\n/a=9\n" + longPath + "=42\n\"/q\"=4\n/bad\n\n/hidden=1\n");
    std::map<std::string, int64_t> m;
    // The default position is shared by all CLogMonConfigFile objects. Without a reset, a "*" line
    // loaded by one test would still hold in the next.
    CLogMonConfigFile::ResetDefault();
    ASSERT_TRUE(CLogMonConfigFile(t / "pos").GetMap(m));
    // The later of the two /a lines wins, /bad has no value and is skipped, and /hidden stands
    // behind the blank line. The file has no header line, so the quotes around /q are part of the
    // path.
    EXPECT_EQ(m, (std::map<std::string, int64_t>{{"/a", 9}, {longPath, 42}, {"\"/q\"", 4}}));
    // never emptied by loading
    EXPECT_NE(Read(t / "pos"), "");
    EXPECT_FALSE(CLogMonConfigFile(t / "missing").GetMap(m));

    // written whole, in path order, every path quoted
    std::map<std::string, int64_t> out{{"/b", 3}, {"/a", 1}, {"/x\n*=0", 7}};
    ASSERT_TRUE(CLogMonConfigFile(t / "pos").StoreMap(out));
    // The newline in the third path is written as a backslash and an n. Written raw, it would put
    // "*=0" on a line of its own and set a default at the next load.
    EXPECT_EQ(Read(t / "pos"), std::string(tessaro::kStateFileHeader) + "\n\"/a\"=1\n\"/b\"=3\n\"/x\\n*=0\"=7\n");
    EXPECT_FALSE(CLogMonConfigFile(t / "nodir/pos").StoreMap(out));

    // a "*" line sets a default and the file is never rewritten
    Write(t / "star", "*=0\n");
    ASSERT_TRUE(CLogMonConfigFile(t / "star").GetMap(m));
    EXPECT_TRUE(CLogMonConfigFile::UseDefault());
    EXPECT_EQ(CLogMonConfigFile::GetDefaultPosition(), 0);
    // With a default in force StoreMap reports success without writing, so the line the operator
    // put there survives.
    EXPECT_TRUE(CLogMonConfigFile(t / "star").StoreMap(out));
    EXPECT_EQ(Read(t / "star"), "*=0\n");
    CLogMonConfigFile::ResetDefault();
}

// A state file that cannot be written (a directory in its place makes the
// rename fail, for root too) is reported once, not at every update, and
// again only after a write has succeeded in between.
TEST(LogMonStateFile, AFailedWriteIsLoggedOnceUntilOneSucceeds)
{
    TempDir t;
    const std::string path = t / "pos";
    // Renaming a file onto a directory fails with EISDIR, and this is that error's text.
    const std::string failed = "State file " + path + " could not be written: Is a directory";
    CLogMonConfigFile::ResetDefault();
    const std::map<std::string, int64_t> out{{"/a", 1}};
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    testing::internal::CaptureStderr();
    // Each call works on a new temporary object, so the memory that the failure has been reported
    // can't lie in the object.
    EXPECT_FALSE(CLogMonConfigFile(path).StoreMap(out));
    EXPECT_FALSE(CLogMonConfigFile(path).StoreMap(out));
    ASSERT_EQ(rmdir(path.c_str()), 0);
    // The successful write logs one message of its own and arms the failure message again.
    EXPECT_TRUE(CLogMonConfigFile(path).StoreMap(out));
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_FALSE(CLogMonConfigFile(path).StoreMap(out));
    const std::string err = testing::internal::GetCapturedStderr();
    // Three writes failed, but the first two share one message. The third comes after a success
    // and gets its own.
    EXPECT_EQ(Occurrences(err, failed), 2u) << err;
    EXPECT_EQ(Occurrences(err, "State file " + path + " is written again"), 1u) << err;
}

// Paths a manager or a file system can give come back exactly: no path
// ends its line early, becomes the default, a comment, another entry or a
// line the console would run.
TEST(LogMonStateFile, HostilePathsReadBackExactly)
{
    TempDir t;
    // Each path would do harm if written as it is: line breaks, a leading quote, "#" or "*", "="
    // inside, blanks at the ends, backslashes, a NUL, bytes that aren't UTF-8, and a line that
    // looks like a console command.
    const std::vector<std::string> paths = {
        "/var/log/messages",
        "snmp set .1.3.6.1.6.3.16.1.2.1.5.3.4.101.118.105.108 i 4 .1.3.6.1.6.3.16.1.2.1.3.3.4.101.118.105.108 s grp",
        " /lead and trail ",
        "/\"quoted\"",
        "/a=b=1",
        "/x\n*=0",
        "/x\r\n\n/hidden=1",
        "/back\\slash\\",
        "/\xc3\xa9t\xc3\xa9\xff",
        "*",
        "#comment",
        std::string("/nul\0x", 7),
        "/" + std::string(255, '\\'),
    };
    std::map<std::string, int64_t> out;
    int64_t n = 0;
    for (auto& p : paths)
        out[p] = ++n * 1000 - 3;
    CLogMonConfigFile::ResetDefault();
    ASSERT_TRUE(CLogMonConfigFile(t / "pos").StoreMap(out));
    const std::string text = Read(t / "pos");
    std::istringstream lines(text);
    size_t count = 0;
    // The first line is the header and each further one has to begin with a quote. A raw newline
    // in a path would add a line and fail both this check and the count below.
    for (std::string l; std::getline(lines, l); ++count)
        EXPECT_EQ(l[0], count == 0 ? '#' : '"') << l;
    EXPECT_EQ(count, out.size() + 1);
    std::map<std::string, int64_t> back;
    ASSERT_TRUE(CLogMonConfigFile(t / "pos").GetMap(back));
    EXPECT_EQ(back, out);
    // The path "*" is quoted in the file and so is an entry like the others, not the default.
    EXPECT_FALSE(CLogMonConfigFile::UseDefault());
    // a "*" line an operator adds below the header still sets the default
    Append(t / "pos", "*=5\n");
    ASSERT_TRUE(CLogMonConfigFile(t / "pos").GetMap(back));
    EXPECT_EQ(back, out);
    EXPECT_TRUE(CLogMonConfigFile::UseDefault());
    CLogMonConfigFile::ResetDefault();
}

// Update threads write the state file after every update and the core
// thread writes it at saves: each write is whole and none fails for the
// other, so the file always holds one writer's complete map.
TEST(LogMonStateFile, UpdateWritesAndSavesNeverInterleave)
{
    TempDir t;
    // SaveFilePointers gets just the name "pos" while the live writes use the full path; with this
    // directory set both write the same file.
    ASSERT_TRUE(corvel::ConfigSetDir(t.dir.c_str()));
    CLogMonConfigFile::ResetDefault();
    const std::string full = t / "pos";
    constexpr int kRows = 300;
    CLogCtrlTab::InitPositionMap();
    CLogCtrlTab::SetLiveStateFile(full);
    // Fills two maps of equal size, one for saves and one for live updates, with paths that tell
    // them apart. This is finished before the reader starts, as a live write of a map still
    // growing would have fewer rows and count as torn.
    for (int i = 0; i < kRows; ++i) {
        CLogCtrlTab::AddPosition("/saved/" + std::to_string(i), 5);
        CLogCtrlTab::LivePosition(i, "/live/" + std::string(100, 'l') + "/" + std::to_string(i), 9);
    }
    // A map is whole if it has all 300 rows and they come from one writer. The first six
    // characters decide that: "/saved" or "/live/". The size is checked first, so begin() is not
    // used on an empty map.
    auto whole = [&](const std::map<std::string, int64_t>& m) {
        if (m.size() != size_t(kRows))
            return false;
        const std::string prefix = m.begin()->first.substr(0, 6);
        for (auto& e : m)
            if (e.first.compare(0, 6, prefix) != 0 || (prefix != "/saved" && prefix != "/live/"))
                return false;
        return true;
    };
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::map<std::string, int64_t> m;
            // Only a map that was loaded and is mixed or short counts as torn.
            if (CLogMonConfigFile(full).GetMap(m) && !whole(m))
                ++torn;
        }
    });
    std::thread updates([&] {
        for (int k = 0; k < 200; ++k)
            CLogCtrlTab::LivePosition(0, "/live/" + std::string(100, 'l') + "/0", 10 + k);
    });
    for (int k = 0; k < 200; ++k)
        CLogCtrlTab::SaveFilePointers("pos");
    // The reader is stopped only after both writers are done, so it watches the file up to the
    // last write.
    updates.join();
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    std::map<std::string, int64_t> last;
    ASSERT_TRUE(CLogMonConfigFile(full).GetMap(last));
    EXPECT_TRUE(whole(last));
    // No temporary file may be left next to the state file.
    EXPECT_NE(access((full + ".tmp").c_str(), F_OK), 0);
    // Live file and position map belong to the process, not to an object. They are put back before
    // the temporary directory goes, so later tests don't write there.
    CLogCtrlTab::SetLiveStateFile(std::string());
    CLogCtrlTab::DestroyMap();
}

TEST(LogMonStateFile, PositionMapKeepsTheLowerOffsetAndTheDefault)
{
    CLogCtrlTab::InitPositionMap();
    CLogCtrlTab::AddPosition("/f", 800);
    // When two positions are given for one path, the lower one is kept, 500 here: rows that share
    // a file then rather read lines again than miss some.
    CLogCtrlTab::AddPosition("/f", 500);
    CLogCtrlTab::AddPosition("", 5);
    int64_t p = 0;
    ASSERT_TRUE(CLogCtrlTab::GetFilePointer("/f", p));
    EXPECT_EQ(p, 500);
    EXPECT_FALSE(CLogCtrlTab::GetFilePointer("/g", p));
    CLogCtrlTab::ClearPositionMap();
    EXPECT_FALSE(CLogCtrlTab::GetFilePointer("/f", p));
    CLogCtrlTab::DestroyMap();
}

// ---- the control table through the core --------------------------------------------------------

namespace {

// The three prefixes end in a dot, so that C can add column and row: column 2 of row 1 becomes
// ".1.3.6.1.4.1.1977.9.4.1.1.2.1". WalkCount cuts this last dot off again.
const std::string kCtl = ".1.3.6.1.4.1.1977.9.4.1.1.";
const std::string kStatus = ".1.3.6.1.4.1.1977.9.4.2.1.";
const std::string kData = ".1.3.6.1.4.1.1977.9.4.3.1.";

using Value = std::variant<int, std::string>;

// Sends all bindings as a single SET request, so that the core treats them as one unit. An int
// goes as INTEGER, a string as octets with its length. Returns the SNMP error status, 0 for
// success.
int Set(const std::vector<std::pair<std::string, Value>>& binds)
{
    std::vector<KX_VARBIND_T> vbs(binds.size());
    for (size_t i = 0; i < binds.size(); ++i) {
        KXVarBindInit(&vbs[i]);
        KXObjidSetStr(&vbs[i].oid, binds[i].first.c_str());
        if (auto* n = std::get_if<int>(&binds[i].second))
            KXVarBindSetInt(&vbs[i], KX_ASN_INTEGER, *n);
        else {
            const std::string& s = std::get<std::string>(binds[i].second);
            KXVarBindSetOctets(&vbs[i], KX_ASN_OCTETSTRING, s.data(), static_cast<int>(s.size()));
        }
    }
    int errIndex = 0;
    int err;
    {
        // The request is routed under the core's dispatch lock, as update threads and the timer
        // may be at work; the guard releases it before the bindings are freed.
        corvel::DispatchGuard g(corvel::DispatchMutex());
        err = corvel::RouteSet(vbs.data(), static_cast<int>(vbs.size()), corvel::InternalRequest(), &errIndex);
    }
    for (auto& vb : vbs)
        KXVarBindFree(&vb);
    return err;
}

std::string C(const std::string& entry, int col, int row)
{
    return entry + std::to_string(col) + "." + std::to_string(row);
}

struct Got {
    int type = 0;
    int64_t num = 0;
    std::string text;
};

// Octets go to text, INTEGER to num as a signed value and other types to num as unsigned. A
// missing instance shows only in type, so a test for absence has to look there.
Got Get(const std::string& oid)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, oid.c_str());
    KXMibGet(&vb);
    Got g;
    g.type = vb.value.type;
    // The text is copied with its length, before KXVarBindFree gives up the value.
    if (vb.value.type == KX_ASN_OCTETSTRING)
        g.text.assign(reinterpret_cast<const char*>(vb.value.v.os.data), vb.value.v.os.len);
    else if (vb.value.type == KX_ASN_INTEGER)
        g.num = vb.value.v.i;
    else
        g.num = vb.value.v.u;
    KXVarBindFree(&vb);
    return g;
}

// Counts the instances of one column by GETNEXT, as a manager's walk does. It ends with the first
// name outside the column or when there is no next name.
size_t WalkCount(const std::string& column)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    std::string root = column.substr(0, column.size() - 1);
    KXObjidSetStr(&vb.oid, root.c_str());
    // Kept aside because each GETNEXT overwrites vb.oid with the name it found.
    KX_OBJID_T prefix = vb.oid;
    size_t n = 0;
    // The limit ends a walk whose names never leave the column, so that a fault in the ordering
    // fails the test and doesn't hang it.
    while (KXMibGetNext(&vb) && KXObjidIsPrefix(&prefix, &vb.oid) && n < 100000)
        ++n;
    KXVarBindFree(&vb);
    return n;
}

struct Pulse {
    int index;
    std::vector<std::string> values;
};
// Guards g_pulses: SendPulses is called from more than one thread, and the handler appends there.
std::mutex g_mutex;
std::vector<Pulse> g_pulses;

void OnPulse(int index, void*, void*, const KX_VARBINDLIST_T* binds)
{
    // An event without bindings gives a Pulse with no values. The values are copied into it, so
    // the test can look at them after the handler has returned.
    Pulse p{index, {}};
    for (int i = 0; binds && i < binds->count; ++i) {
        const KX_ASNVALUE_T& v = binds->list[i].value;
        p.values.push_back(v.type == KX_ASN_OCTETSTRING
                               ? std::string(reinterpret_cast<const char*>(v.v.os.data), v.v.os.len)
                               : std::to_string(v.v.i));
    }
    std::lock_guard<std::mutex> g(g_mutex);
    g_pulses.push_back(p);
}

// Gives the row object itself, so a test can call UpdateNow at a chosen moment and needn't wait
// for the row's timer. The pointer holds only as long as the row exists.
CLogCtrlEntry* Row(int index)
{
    return static_cast<CLogCtrlEntry*>(CLogCtrlTab::m_this->GetTable()->FindRow(index));
}

// Sets up both tables on the core for each test, with an event 5 that rows can name in column 6
// and a handler that records its pulses. The position map comes first and the data table before
// the control table, as the rows of the latter use both.
class LogMonMib : public ::testing::Test {
protected:
    void SetUp() override
    {
        CLogCtrlTab::InitPositionMap();
        m_data = new CLogDataTab();
        ASSERT_TRUE(m_data->Init());
        m_ctl = new CLogCtrlTab();
        ASSERT_TRUE(m_ctl->Init());
        auto* em = EventManager::Instance();
        em->AddEvent(5, 2, "");
        m_handler = em->RegisterHandler(5, &OnPulse, nullptr);
        std::lock_guard<std::mutex> g(g_mutex);
        // The list is global and may still hold pulses of the test before.
        g_pulses.clear();
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the control rows go first, since they put their lines into the
        // data table. The temporary directory is a member and outlives both.
        delete m_ctl;
        delete m_data;
        CLogCtrlTab::DestroyMap();
        EventManager::Instance()->DeregisterHandler(m_handler);
        EventManager::Instance()->RemoveEvent(5);
    }
    // a row on the file with interval 1, the extra columns, createAndGo
    int MakeRow(int r, const std::string& path, std::vector<std::pair<int, Value>> extra = {})
    {
        std::vector<std::pair<std::string, Value>> binds{{C(kCtl, 2, r), path}, {C(kCtl, 4, r), 1}};
        for (auto& e : extra)
            binds.push_back({C(kCtl, e.first, r), e.second});
        // The row status goes last, 4 for createAndGo, after the settings it is to start with.
        binds.push_back({C(kCtl, 12, r), 4});
        return Set(binds);
    }
    static std::vector<Pulse> Pulses()
    {
        // Hands queued events to the handler before g_mutex is taken. OnPulse locks that mutex
        // itself, so holding it across this call could deadlock.
        CLogCtrlTab::SendPulses();
        std::lock_guard<std::mutex> g(g_mutex);
        return g_pulses;
    }
    TempDir tmp;
    CLogDataTab* m_data = nullptr;
    CLogCtrlTab* m_ctl = nullptr;
    int m_handler = 0;
};

} // namespace

TEST_F(LogMonMib, SetRulesAndDefaults)
{
    ASSERT_EQ(Set({{C(kCtl, 12, 1), 5}}), 0);   // createAndWait: ready at once
    // 2 is notInService: the defaults checked below are enough for a complete row, so no further
    // column is needed to make it ready.
    EXPECT_EQ(Get(C(kCtl, 12, 1)).num, 2);
    EXPECT_EQ(Get(C(kCtl, 3, 1)).text, ".*");
    EXPECT_EQ(Get(C(kCtl, 4, 1)).num, 60);
    EXPECT_EQ(Get(C(kCtl, 10, 1)).text, "no description");
    EXPECT_EQ(Get(C(kCtl, 11, 1)).text, "default owner");
    EXPECT_EQ(Set({{C(kCtl, 3, 1), std::string("(bad")}}), KX_ERR_WRONGVALUE);
    // The refused pattern has not replaced the one in use.
    EXPECT_EQ(Get(C(kCtl, 3, 1)).text, ".*");
    EXPECT_EQ(Set({{C(kCtl, 2, 1), std::string("/tmp/x=1")}}), KX_ERR_WRONGVALUE);
    EXPECT_EQ(Set({{C(kCtl, 2, 1), std::string("/tmp/x\n*=0")}}), KX_ERR_WRONGVALUE);
    EXPECT_EQ(Set({{C(kCtl, 8, 1), 5}}), KX_ERR_NOTWRITABLE);
    // a request whose last binding fails leaves the first one undone
    EXPECT_NE(Set({{C(kCtl, 3, 1), std::string("ok")}, {C(kCtl, 3, 1), std::string("(")}}), 0);
    // The first binding, "ok", was valid by itself; it must not stay when the second one fails.
    EXPECT_EQ(Get(C(kCtl, 3, 1)).text, ".*");
    ASSERT_EQ(Set({{C(kCtl, 2, 1), tmp / "a"}, {C(kCtl, 12, 1), 1}}), 0);
    // Path and filter are fixed while the row is active. Both values are acceptable as such, hence
    // inconsistentValue and not wrongValue. Column 7, the event status, can still be changed.
    EXPECT_EQ(Set({{C(kCtl, 2, 1), tmp / "b"}}), KX_ERR_INCONSISTENTVALUE);
    EXPECT_EQ(Set({{C(kCtl, 3, 1), std::string("x")}}), KX_ERR_INCONSISTENTVALUE);
    EXPECT_EQ(Set({{C(kCtl, 7, 1), 3}}), 0);
    EXPECT_EQ(Get(C(kCtl, 7, 1)).num, 3);
    EXPECT_EQ(Get(C(kStatus, 5, 1)).text, "");
    // status first, then the settings, in one request
    ASSERT_EQ(Set({{C(kCtl, 12, 2), 4}, {C(kCtl, 2, 2), tmp / "c"}, {C(kCtl, 4, 2), 1}}), 0);
    // The row started with the path that stood behind the status in the request, so the order of
    // the bindings doesn't matter.
    EXPECT_EQ(Row(2)->Path(), tmp / "c");
}

TEST_F(LogMonMib, LinesEventsWindowAndDataControl)
{
    Write(tmp / "a", "before\n");
    // Column 5 is the window of 3 lines, 6 the event, 7 set to 1 makes the event ready, 13 is the
    // level and 10 the description.
    ASSERT_EQ(MakeRow(1, tmp / "a", {{5, 3}, {6, 5}, {7, 1}, {13, 3}, {10, std::string("d1")}}), 0);
    CLogCtrlEntry* row = Row(1);
    ASSERT_NE(row, nullptr);
    row->UpdateNow();
    Append(tmp / "a", "one\ntwo\nthree\nfour\nfive\n");
    row->UpdateNow();
    EXPECT_EQ(WalkCount(kData + "3."), 3u);
    // "before" was line 1: the window keeps lines 4 to 6
    EXPECT_EQ(Get(kData + "3.1.4").text, "three");
    EXPECT_EQ(Get(kData + "3.1.6").text, "five");
    EXPECT_EQ(Get(kData + "4.1.4").num, 3);
    // All five matching lines are counted, though the window holds only three of them.
    EXPECT_EQ(Get(C(kStatus, 1, 1)).num, 5);
    // 7 bytes of "before\n" and 24 of the five lines; the control table shows the same position in
    // column 15.
    EXPECT_EQ(Get(C(kStatus, 3, 1)).num, 31);
    EXPECT_EQ(Get(C(kCtl, 15, 1)).num, 31);
    // ready: one event, then fired
    auto p = Pulses();
    ASSERT_EQ(p.size(), 1u);
    // Path, text of the first line, level and description. The four lines after it raise no event,
    // because the first has changed the status from 1, ready, to 2, fired.
    EXPECT_EQ(p[0].values, (std::vector<std::string>{tmp / "a", "one", "3", "d1"}));
    EXPECT_EQ(Get(C(kCtl, 7, 1)).num, 2);
    EXPECT_NE(Get(C(kCtl, 8, 1)).num, 0);
    // data control off: nothing read; on again: from where it stood
    ASSERT_EQ(Set({{C(kCtl, 16, 1), 2}}), 0);
    // Switching data control off leaves the row itself active.
    EXPECT_EQ(Get(C(kCtl, 12, 1)).num, 1);
    Append(tmp / "a", "six\n");
    row->UpdateNow();
    EXPECT_FALSE(Get(kData + "3.1.7").type == KX_ASN_OCTETSTRING);
    ASSERT_EQ(Set({{C(kCtl, 16, 1), 1}, {C(kCtl, 7, 1), 3}}), 0);
    ASSERT_TRUE(kxtest::Eventually([] { return Get(kData + "3.1.7").text == "six"; }));
    // deactivation drops the lines and the counters
    ASSERT_EQ(Set({{C(kCtl, 12, 1), 2}}), 0);
    EXPECT_EQ(WalkCount(kData + "3."), 0u);
    EXPECT_EQ(Get(C(kStatus, 1, 1)).num, 0);
}

TEST_F(LogMonMib, FileMissingAndBackEvents)
{
    Write(tmp / "m", "");
    // Event status 3 stays as it is after an event. With 1 the row would be fired after the first
    // and the second event would be missing.
    ASSERT_EQ(MakeRow(1, tmp / "m", {{6, 5}, {7, 3}}), 0);
    CLogCtrlEntry* row = Row(1);
    row->UpdateNow();
    unlink((tmp / "m").c_str());
    row->UpdateNow();
    // The file is still missing, which is no change and so raises no further event.
    row->UpdateNow();
    Write(tmp / "m", "");
    row->UpdateNow();
    // an update the row's own timer started may still be delivering its event
    ASSERT_TRUE(kxtest::Eventually([] { return Pulses().size() >= 2; }));
    auto p = Pulses();
    // One event for the file going and one for its return, out of three updates.
    ASSERT_EQ(p.size(), 2u);
    // An event about the file carries only path and description, without the text and level of a
    // line.
    EXPECT_EQ(p[0].values, (std::vector<std::string>{tmp / "m", "no description"}));
}

TEST_F(LogMonMib, PositionColumnsSaturateBeyondTheirTypes)
{
    {
        int fd = open((tmp / "big").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 5LL << 30), 0);
        close(fd);
    }
    ASSERT_EQ(KXSetIniVar("LogMonLineCount", "off"), 1);
    ASSERT_EQ(MakeRow(1, tmp / "big"), 0);
    KXSetIniVar("LogMonLineCount", "on");
    Row(1)->UpdateNow();
    // The position is 5368709120, too large for either column. Each shows the largest value of its
    // type, 2147483647 here and 4294967295 below, and not a wrapped number.
    EXPECT_EQ(Get(C(kCtl, 15, 1)).num, INT32_MAX);
    EXPECT_EQ(Get(C(kStatus, 3, 1)).num, UINT32_MAX);
    Append(tmp / "big", "far away\n");
    Row(1)->UpdateNow();
    // With line counting off nothing before the start was counted, so the first new line is number
    // 1.
    EXPECT_EQ(Get(kData + "3.1.1").text, "far away");
}

// Several rows on busy files while update threads, requests and filter
// changes run at once (run under ThreadSanitizer and AddressSanitizer).
TEST_F(LogMonMib, BusyRowsWithRequestsAndFilterChanges)
{
    constexpr int kRows = 4;
    for (int r = 1; r <= kRows; ++r) {
        Write(tmp / ("f" + std::to_string(r)), "");
        // The filter keeps lines that end in an even digit, so about half of what the writers
        // append passes.
        ASSERT_EQ(MakeRow(r, tmp / ("f" + std::to_string(r)), {{5, 50}, {6, 5}, {7, 3}, {3, std::string("[02468]$")}}),
                  0);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};   // update passes over every row
    std::vector<std::thread> threads;
    for (int r = 1; r <= kRows; ++r)
        threads.emplace_back([&, r] {
            for (int i = 0; !stop.load(); ++i) {
                Append(tmp / ("f" + std::to_string(r)), "line " + std::to_string(i) + "\n");
                // 50 lines per update pass, so the files stay small
                if (i % 50 == 49) {
                    // The count is read before waiting, so the writer goes on once a pass has
                    // ended after this point. The check of stop lets it leave even if no further
                    // pass comes.
                    const int seen = passes.load();
                    while (!stop.load() && passes.load() == seen)
                        std::this_thread::yield();
                }
            }
        });
    // update threads as the timer starts them, and extra updates in parallel
    std::vector<CLogCtrlEntry*> rows;
    // The pointers are fetched once and used throughout. That holds because the rounds below only
    // switch the rows between active and notInService and don't destroy them.
    for (int r = 1; r <= kRows; ++r)
        rows.push_back(Row(r));
    threads.emplace_back([&] {
        while (!stop.load()) {
            for (CLogCtrlEntry* row : rows)
                row->UpdateNow();
            // Counted after the last row, so a higher number means that a pass over all four has
            // ended.
            ++passes;
        }
    });
    // Walks both tables and sends events meanwhile, so that lines are read while update threads
    // add and drop them.
    threads.emplace_back([&] {
        while (!stop.load()) {
            WalkCount(kData + "3.");
            WalkCount(kStatus + "1.");
            CLogCtrlTab::SendPulses();
        }
    });
    for (int round = 0; round < 30; ++round) {
        const int r = 1 + round % kRows;
        // An active row refuses the new filter, which is why each round takes the row out of
        // service, changes the filter and activates it again.
        EXPECT_EQ(Set({{C(kCtl, 3, r), std::string("x")}}), KX_ERR_INCONSISTENTVALUE);
        ASSERT_EQ(Set({{C(kCtl, 12, r), 2}}), 0);
        ASSERT_EQ(Set({{C(kCtl, 3, r), std::string(round % 2 ? "[13579]$" : ".*")}}), 0);
        ASSERT_EQ(Set({{C(kCtl, 12, r), 1}}), 0);
        // Switches reading off and on again while updates may be under way in the same row.
        ASSERT_EQ(Set({{C(kCtl, 16, r), 2}}), 0);
        ASSERT_EQ(Set({{C(kCtl, 16, r), 1}}), 0);
        // every row updated with the new settings before the next round; the
        // threads are stopped below whatever happens here
        const int seen = passes.load();
        const bool updated = kxtest::Eventually([&] { return passes.load() > seen; }, 60000);
        EXPECT_TRUE(updated);
        if (!updated)
            break;
    }
    stop.store(true);
    for (auto& t : threads)
        t.join();
    // Whatever the threads did, the window of 50 lines set in column 5 must still hold.
    for (int r = 1; r <= kRows; ++r)
        EXPECT_LE(m_data->NumberCtrlRow(r), 50u);
    EXPECT_FALSE(Pulses().empty());
}

// A table whose objects another module already holds fails its start, so
// the module's initialisation fails instead of running without them.
TEST(LogMonRegistration, FailedRegistrationIsReported)
{
    // Takes one column of each table, the text of the data table and the path of the control
    // table, so both starts run into a name already held.
    static KX_MIBVAR_T squat[] = {{const_cast<char*>(".1.3.6.1.4.1.1977.9.4.3.1.3"), KX_ASN_OCTETSTRING,
                                   KX_ACCESS_READ_ONLY, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr},
                                  {const_cast<char*>(".1.3.6.1.4.1.1977.9.4.1.1.2"), KX_ASN_OCTETSTRING,
                                   KX_ACCESS_READ_ONLY, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr}};
    const int handle = KXMibModuleRegister_cpp(nullptr, squat, 2, nullptr, "squat", "squat");
    ASSERT_GT(handle, 0);
    {
        // A block of their own, so the two tables that failed are gone before the names are
        // released.
        CLogDataTab data;
        EXPECT_FALSE(data.Init());
        CLogCtrlTab ctl;
        EXPECT_FALSE(ctl.Init());
    }
    KXMibModuleDeregister(handle);
    CLogDataTab data;
    // With the names free again the same start succeeds, so the failed one has left nothing
    // registered that would stand in its way.
    EXPECT_TRUE(data.Init());
}

// A file whose file system goes away is "not mounted", not missing, and is
// followed again once the file system is back. Runs in a process of its own
// inside a private mount namespace (every thread of it, the time-limited
// statfs workers included, sees the same mounts).
TEST(LogFileMount, UnmountedFileSystemIsNotMissing)
{
    // The test runs twice. The outer run has no such variable, starts this program again under
    // unshare with the variable set, and judges its result. The inner run comes in here and does
    // the mounting, which the rest of the system doesn't see.
    if (const char* dir = std::getenv("SYSRES_LOGMON_MOUNT_DIR")) {
        const std::string d = dir;
        const std::string path = d + "/x.log";
        ASSERT_EQ(mount("none", d.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
        Write(path, "");
        auto all = All();
        CLogFile f(path, 0);
        Recorder r;
        ASSERT_EQ(f.Update(all.get(), 1, &r), LOG_READ);
        // MNT_DETACH takes the mount out of the tree at once even if the source still holds the
        // file open; a plain unmount would then fail as busy.
        ASSERT_EQ(umount2(d.c_str(), MNT_DETACH), 0) << strerror(errno);
        EXPECT_EQ(f.Update(all.get(), 1, &r), LOG_UNMOUNTED);
        EXPECT_EQ(f.Update(all.get(), 1, &r), LOG_UNMOUNTED);
        // This is a new, empty tmpfs: the file on it is another one under the old path, read from
        // its start with numbering from 1.
        ASSERT_EQ(mount("none", d.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
        Write(path, "again\n");
        EXPECT_EQ(f.Update(all.get(), 1, &r), LOG_READ);
        EXPECT_EQ(r.Texts(), (std::vector<std::string>{"S1:again"}));
        umount2(d.c_str(), MNT_DETACH);
        return;
    }
    KX_REQUIRE(geteuid() == 0 && std::system("command -v unshare >/dev/null 2>&1") == 0,
               "root and unshare(1) for a private mount namespace");
    TempDir t;
    ASSERT_EQ(mkdir((t / "mnt").c_str(), 0700), 0);
    char self[4096];
    // readlink adds no terminating NUL, so one byte is kept free for the line below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    // The filter limits the inner run to this test. --propagation private keeps its mounts from
    // spreading to the namespace it came from.
    const std::string cmd = "SYSRES_LOGMON_MOUNT_DIR='" + (t / "mnt") + "' unshare -m --propagation private '" +
                            std::string(self) + "' --gtest_filter=LogFileMount.UnmountedFileSystemIsNotMissing " +
                            "> '" + (t / "out") + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << Read(t / "out");
    // The exit status is 0 as well when the inner run skipped the test or found none to run, so
    // its output must say that one test passed.
    EXPECT_NE(Read(t / "out").find("[  PASSED  ] 1 test"), std::string::npos) << Read(t / "out");
}
