// The mark of the bytes before a followed offset: growth keeps it, a file
// truncated in place and written again does not, whatever its new size.
#include <logfollow/follow.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace {

class TempDir {
public:
    TempDir()
    {
        char t[] = "/tmp/logfollow.XXXXXX";
        dir = mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
};

void Write(const std::string& path, const std::string& text, bool append)
{
    std::ofstream f(path, (append ? std::ios::app : std::ios::trunc) | std::ios::binary);
    f << text;
}

} // namespace

TEST(TailMark, GrowthKeepsItARewriteDoesNot)
{
    TempDir t;
    const std::string path = t.dir + "/log";
    const std::string start = "Jan 1 00:00:01 first line\nJan 1 00:00:02 second line\n";
    const std::string longer(600, 'x');
    struct Case {
        const char* what;
        std::function<void()> change;
        bool holds;
    } cases[] = {
        {"appended", [&] { Write(path, "Jan 1 00:00:03 third line\n", true); }, true},
        {"unchanged", [] {}, true},
        {"truncated in place, written past the offset",
         [&] { Write(path, "Jan 2 00:00:01 a new first line\nJan 2 00:00:02 and more\n", false); }, false},
        {"truncated in place, written to the same size",
         [&] { Write(path, std::string(start.size() - 1, 'y') + "\n", false); }, false},
        {"truncated in place, a long line written", [&] { Write(path, longer + "\n", false); }, false},
        {"truncated to less than the offset", [&] { Write(path, "short\n", false); }, false},
    };
    for (const Case& c : cases) {
        Write(path, start, false);
        logfollow::PieceReader before;
        ASSERT_EQ(before.Open(path, 0), 0);
        logfollow::TailMark mark;
        mark.Take(before, start.size());
        c.change();
        logfollow::PieceReader after;
        ASSERT_EQ(after.Open(path, 0), 0);
        EXPECT_EQ(mark.Holds(after, start.size()), c.holds) << c.what;
        // nothing is known about another offset, nor after a clear
        EXPECT_TRUE(mark.Holds(after, start.size() - 1)) << c.what;
        mark.Clear();
        EXPECT_TRUE(mark.Holds(after, start.size())) << c.what;
    }
}

TEST(TailMark, OnlyTheBytesJustBeforeTheOffsetCount)
{
    TempDir t;
    const std::string path = t.dir + "/log";
    const std::string head(1000, 'h'), tail(logfollow::TailMark::kSpan, 't');
    Write(path, head + tail, false);
    logfollow::PieceReader r;
    ASSERT_EQ(r.Open(path, 0), 0);
    logfollow::TailMark mark;
    mark.Take(r, head.size() + tail.size());
    // a bounded read: a change before the span goes unseen, one inside it is seen
    Write(path, "H" + head.substr(1) + tail, false);
    EXPECT_TRUE(mark.Holds(r, head.size() + tail.size()));
    Write(path, head + "T" + tail.substr(1), false);
    EXPECT_FALSE(mark.Holds(r, head.size() + tail.size()));
    // at offset 0 there is nothing before it to compare
    logfollow::TailMark zero;
    zero.Take(r, 0);
    EXPECT_TRUE(zero.Holds(r, 0));
}
