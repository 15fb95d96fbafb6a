/*
 * Checks how CArgList splits text into arguments and joins them again, and that packet views
 * merely point into a buffer. The parsing tests compare Args() with expected lists, first under
 * the default delimiters and quotes, then under custom ones. The Build tests cover the string and
 * the buffer form, including buffers that are too small. Each test makes its own lists, so no
 * state passes between them.
 */
#include "sarn/arglist.h"
#include "sarn/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using sarn::CArgList;

TEST(CArgList, Parse)
{
    // A quote counts only at the start of an argument, so x'y'z stays whole, while a closing quote
    // ends one, so "ab"cd gives two. The explicit length 7 in the last row keeps the embedded NUL
    // in the string; parsing is expected to stop there.
    struct Case {
        std::string text;
        std::vector<std::string> args;
    } cases[] = {
        {" a \"b c\" d", {"a", "b c", "d"}},
        {"\"ab\"cd", {"ab", "cd"}},
        {"x'y'z", {"x'y'z"}},
        {"''", {""}},
        {" \t\n ", {}},
        {"", {}},
        {"one\ttwo\nthree", {"one", "two", "three"}},
        {std::string("a b\0c d", 7), {"a", "b"}},
    };
    for (const Case& c : cases) {
        CArgList l;
        EXPECT_TRUE(l.Parse(c.text)) << c.text;
        EXPECT_EQ(l.Args(), c.args) << c.text;
    }
}

TEST(CArgList, UnterminatedQuoteKeepsPreviousList)
{
    CArgList l(std::string("keep these"));
    EXPECT_FALSE(l.Parse("a \"b c"));
    EXPECT_EQ(l.Args(), (std::vector<std::string>{"keep", "these"}));
    EXPECT_FALSE(l.Parse("a '"));
    EXPECT_EQ(l.Count(), 2u);
    const unsigned char raw[] = {'p', ' ', 'q'};
    CArgList fromBytes(raw, sizeof raw);
    EXPECT_EQ(fromBytes.Args(), (std::vector<std::string>{"p", "q"}));
}

TEST(CArgList, CustomDelimitersAndQuotes)
{
    CArgList l;
    l.ClearDelimiters();
    l.AddDelimiter(',');
    EXPECT_TRUE(l.AddQuotes('[', ']'));
    // Adding the same pair again succeeds, but an opening character already in use cannot get a
    // different closing one.
    EXPECT_TRUE(l.AddQuotes('[', ']'));
    EXPECT_FALSE(l.AddQuotes('[', ')'));
    EXPECT_FALSE(l.RemoveQuotes('\'', '"'));
    EXPECT_TRUE(l.RemoveQuotes('\'', '\''));
    EXPECT_TRUE(l.Parse("a b,[c,d],'e'"));
    // The space no longer splits, the brackets protect their comma, and the removed single quotes
    // are now ordinary characters.
    EXPECT_EQ(l.Args(), (std::vector<std::string>{"a b", "c,d", "'e'"}));
    l.RemoveDelimiter(',');
    EXPECT_TRUE(l.Parse("x,y"));
    EXPECT_EQ(l.Args(), (std::vector<std::string>{"x,y"}));
}

TEST(CArgList, IndexingIsBounded)
{
    CArgList empty;
    EXPECT_EQ(empty[0], "");
    EXPECT_EQ(empty[7], "");
    const CArgList& constEmpty = empty;
    EXPECT_EQ(constEmpty[3], "");

    CArgList l(std::string("first second"));
    EXPECT_EQ(l[1], "second");
    // An index past the end yields the first argument, or an empty string when the list is empty.
    EXPECT_EQ(l[2], "first");
    EXPECT_EQ(l[100000], "first");
    l[1] = "changed";
    EXPECT_EQ(l[1], "changed");
}

TEST(CArgList, BuildIntoString)
{
    CArgList l(std::string("a 'b c'"));
    std::string out = "pre:";
    EXPECT_TRUE(l.Build(out, ',', true));
    // Build appends to what the string holds and puts a delimiter after the last argument too.
    EXPECT_EQ(out, "pre:a,b c,");
    std::string smallest;
    EXPECT_TRUE(l.Build(smallest, 0, false));
    EXPECT_EQ(smallest, "a\tb c\t");  // the tab is the smallest default delimiter
}

TEST(CArgList, BuildIntoBuffer)
{
    CArgList l;
    l.Push("a");
    l.Push("b c");
    char buf[64];
    unsigned long size = sizeof buf;
    EXPECT_TRUE(l.Build(buf, size, 0, true));
    // The size is the capacity on entry and the bytes written on return, here 2 + 6 = 8.
    EXPECT_EQ(std::string(buf, size), "a \"b c\" ");

    size = sizeof buf;
    EXPECT_TRUE(l.Build(buf, size, ';', false));
    EXPECT_EQ(std::string(buf, size), "a;b c;");

    unsigned long tiny = 3;
    EXPECT_FALSE(l.Build(buf, tiny, 0, true));
    EXPECT_EQ(tiny, 3u);
    unsigned long justTooSmall = 7;  // "a " fits; "b c" needs 2 + 3 + 3
    EXPECT_FALSE(l.Build(buf, justTooSmall, 0, true));

    CArgList none;
    unsigned long zero = 10;
    // An empty list writes nothing, so a null buffer is accepted.
    EXPECT_TRUE(none.Build(static_cast<unsigned char*>(nullptr), zero, 0, true));
    EXPECT_EQ(zero, 0u);
}

TEST(CArgList, CopiesCarrySettings)
{
    CArgList a;
    a.ClearDelimiters();
    a.AddDelimiter(':');
    a.Parse("x:y");
    CArgList b(a);
    // The copy splits at the colon and not at the space, which shows that it took over the
    // delimiters.
    EXPECT_TRUE(b.Parse("p:q r"));
    EXPECT_EQ(b.Args(), (std::vector<std::string>{"p", "q r"}));
    CArgList c;
    c = a;
    EXPECT_EQ(c.Args(), a.Args());
}

TEST(PacketViews, PointIntoTheCapturedBufferWithoutCopying)
{
    unsigned char frame[64] = {};
    sarn::CEtherPkt eth(frame);
    // The IP view starts behind the 14-byte Ethernet header, and the transport views 20 bytes
    // later, behind an IPv4 header without options.
    sarn::CIPPkt ip(frame + 14);
    sarn::CTCPPkt tcp(frame + 34);
    sarn::CUDPPkt udp(frame + 34);
    EXPECT_EQ(eth.Header(), frame);
    EXPECT_EQ(ip.Header(), frame + 14);
    EXPECT_EQ(tcp.Header(), frame + 34);
    EXPECT_EQ(udp.Header(), frame + 34);
    EXPECT_EQ(sarn::CIPPkt().Header(), nullptr);
}
