// KXLog and KXError: line form, threshold, wide formats, destinations and
// lines from many threads.

#include "agent/config_store.h"
#include "kx/kx.h"
#include "agent/log_sink.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The stamp and level of a line; the message is the rest (libstdc++'s regex
// recurses per character, so long messages are not matched by it).
const std::regex kStamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(\d)\] )");

// Both outputs are written only after a match; on false they keep what the caller put there.
// match_continuous pins the match to the first character, so a stamp further along in the text
// does not count.
bool SplitLine(const std::string& line, int* level, std::string* msg)
{
    std::smatch m;
    if (!std::regex_search(line.begin(), line.end(), m, kStamp, std::regex_constants::match_continuous)) {
        return false;
    }
    *level = std::stoi(m[1]);
    *msg = line.substr(m.length(0));
    return true;
}

// A last piece without a newline still counts as a line here, which is why Message looks at the
// final character itself. Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The message part of a single well-formed line, or "<bad>".
std::string Message(const std::string& captured, int level)
{
    auto lines = Lines(captured);
    int got = 0;
    std::string msg;
    // The size test comes first: an empty capture yields no lines, so back() and lines[0] are not
    // reached without a character and a line to read.
    if (lines.size() != 1 || captured.back() != '\n' || !SplitLine(lines[0], &got, &msg) ||
        got != level) {
        // The captured text follows the marker so that a failed comparison prints what was really
        // written.
        return "<bad>" + captured;
    }
    return msg;
}

class Log : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/corvel-log-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        ASSERT_TRUE(corvel::ConfigSetDir(dir_.c_str()));
        Configure("", 0);
    }
    void TearDown() override
    {
        // The logger's settings outlive the fixture object. Mode 0 and an empty configuration are
        // put back before the directory is removed.
        Configure("", 0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    // The temporary stream is destroyed at the end of its statement, so the file is flushed and
    // closed before ConfigLoad reads it. LogConfigure comes last because the threshold and file
    // name come from the loaded configuration. A failed ASSERT leaves this helper only, not the
    // calling test.
    void Configure(const std::string& cfg, int mode)
    {
        std::ofstream(dir_ + "/init.cfg") << cfg;
        ASSERT_TRUE(corvel::ConfigLoad());
        corvel::LogConfigure(mode);
    }
    // A file that does not exist reads as "", the same as an empty one.
    std::string ReadFile(const std::string& name)
    {
        std::ifstream in(dir_ + "/" + name);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir_;
};

TEST_F(Log, OneStampedLinePerCall)
{
    // A trailing newline is dropped and one inside the message becomes a space, so logged text
    // cannot begin a second stamped line.
    struct Case {
        std::string expect;
        void (*call)();
    } cases[] = {
        {"value 5 text", [] { KXLog(3, "value %d %s", 5, "text"); }},
        {"trailing newline", [] { KXLog(3, "trailing newline\n"); }},
        {"forged 2000-01-01 [1] CRASH", [] { KXLog(3, "forged\n2000-01-01 [1] %s", "CRASH"); }},
        {"wide 7 narrow", [] { KXError(3, L"wide %d %s", 7, "narrow"); }},
        {"mixed wide and caf\xc3\xa9", [] { KXError(3, L"mixed %ls and %s", L"wide", "caf\xc3\xa9"); }},
        {"latin1 \xe9 passes", [] { KXError(3, L"latin1 %s passes", "\xe9"); }},
        {"non-ASCII format \xc3\xa9 1", [] { KXError(3, L"non-ASCII format \u00e9 %d", 1); }},
        {"%S too", [] { KXError(3, L"%%S %S", L"too"); }},
        {"Failed to bind to port 161", [] { KXError(1, L"Failed to bind to port %u", 161u); }},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        c.call();
        std::string out = testing::internal::GetCapturedStderr();
        // The case whose text begins with "Failed" is logged at level 1, the others at 3, which
        // the default threshold still lets through.
        int level = c.expect.rfind("Failed", 0) == 0 ? 1 : 3;
        EXPECT_EQ(c.expect, Message(out, level));
    }
}

TEST_F(Log, LongMessagesAreCutNotLost)
{
    std::string big(100000, 'x');
    testing::internal::CaptureStderr();
    KXLog(2, "%s", big.c_str());
    std::string msg = Message(testing::internal::GetCapturedStderr(), 2);
    // A malformed line comes back from Message with "<bad>" in front, so this check also fails for
    // a wrong stamp, level or line count.
    ASSERT_EQ(0u, msg.find("xxxx"));
    // The exact cut is left open: at least 4096 characters must survive, and fewer than the 100000
    // given.
    EXPECT_GE(msg.size(), 4096u);
    EXPECT_LT(msg.size(), big.size());
}

TEST_F(Log, ThresholdComesFromConfigurationAndCanBeOverridden)
{
    // A line is written when its level is not above the threshold. With no setting, or one that is
    // no number, the threshold is 3: level 3 passes and 4 does not.
    struct Case {
        std::string cfg;
        int level;
        bool written;
    } cases[] = {
        {"", 3, true}, {"", 4, false}, {"LogLevel=5", 5, true}, {"LogLevel=1", 2, false},
        {"LogLevel=bogus", 3, true},
    };
    for (const auto& c : cases) {
        Configure(c.cfg, 0);
        testing::internal::CaptureStderr();
        KXLog(c.level, "probe");
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.written, out.find("probe") != std::string::npos) << c.cfg << " level " << c.level;
    }
    Configure("", 0);
    // The configuration just loaded gives threshold 3, so a level 5 line can only appear if this
    // call overrides it.
    corvel::LogSetLevel(5);
    testing::internal::CaptureStderr();
    KXError(5, L"trace %s", "on");
    EXPECT_EQ("trace on", Message(testing::internal::GetCapturedStderr(), 5));
}

TEST_F(Log, ServiceModeWritesTheLogFileInTheConfigurationDirectory)
{
    Configure("LogFile=service.log\nLogLevel=5\n", 1);
    testing::internal::CaptureStderr();
    KXLog(5, "to the file");
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ("to the file", Message(ReadFile("service.log"), 5));
    struct stat st;
    ASSERT_EQ(0, stat((dir_ + "/service.log").c_str(), &st));
    // The mask covers the permission bits of other users; the group's bits are not checked.
    EXPECT_EQ(0u, st.st_mode & 0007);

    Configure("LogFile=service.log\n", 1);  // reopening appends
    KXLog(3, "second");
    EXPECT_EQ(2u, Lines(ReadFile("service.log")).size());
}

TEST_F(Log, ServiceModeRefusesPathsAndLinks)
{
    Configure("LogFile=../escape.log\n", 1);
    KXLog(3, "where");
    // The refused name falls back to agent.log, which holds both the message and the reason for
    // the refusal.
    EXPECT_NE(std::string::npos, ReadFile("agent.log").find("where"));
    EXPECT_NE(std::string::npos, ReadFile("agent.log").find("not a plain file name"));
    struct stat st;
    EXPECT_NE(0, stat((dir_ + "/../escape.log").c_str(), &st));

    std::string target = dir_ + "/target";
    std::ofstream(target) << "";
    // The target lies in the configuration directory and the link's name is plain, so being a link
    // is the only ground for refusal.
    ASSERT_EQ(0, symlink(target.c_str(), (dir_ + "/linked.log").c_str()));
    Configure("LogFile=linked.log\n", 1);
    KXLog(3, "must not follow");
    EXPECT_EQ("", ReadFile("target"));
}

TEST_F(Log, LinesFromManyThreadsStayWhole)
{
    Configure("LogFile=mt.log\n", 1);
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    // Each thread fills its lines with its own letter, 'a' for 0 up to 'h' for 7, so a mix of two
    // lines shows in the text. Odd and even lines take turns between the narrow and wide calls.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                if (i % 2) {
                    KXLog(3, "thread %d line %d %s", t, i, std::string(300, 'a' + t).c_str());
                } else {
                    KXError(3, L"thread %d line %d %s", t, i, std::string(300, 'a' + t).c_str());
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    auto lines = Lines(ReadFile("mt.log"));
    ASSERT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
    std::vector<int> perThread(kThreads, 0);
    for (const auto& l : lines) {
        int level = 0, t = -1, i = -1, used = 0;
        std::string msg;
        ASSERT_TRUE(SplitLine(l, &level, &msg)) << l.substr(0, 60);
        ASSERT_EQ(2, sscanf(msg.c_str(), "thread %d line %d %n", &t, &i, &used)) << msg.substr(0, 40);
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(std::string(300, 'a' + t), msg.substr(used)) << "thread " << t << " line " << i;
        ++perThread[t];
    }
    // The total of 1600 alone would miss one thread with a line too many and another with one too
    // few.
    EXPECT_EQ(std::vector<int>(kThreads, kLines), perThread);
}

}  // namespace
