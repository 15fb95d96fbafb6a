/*
 * Feeds byte blocks through QenMarkerScan and checks how it splits plain text from letters marked
 * by a 0x01 before them. ScanBlocks passes one scan state through the blocks of a case in order
 * and joins the pieces, so the table states whole results however the input was cut.
 */
#include <qen/qen.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Scan {
    std::string text;
    std::string marks;
};

Scan ScanBlocks(const std::vector<std::string>& blocks) {
    // Set to zero once, outside the loop: a 0x01 that ends one block must still be pending when
    // the next begins.
    QEN_MARKSCAN_T st{};
    Scan r;
    for (const auto& b : blocks) {
        // A mark takes two input bytes, except one whose 0x01 came in the block before; hence the
        // extra byte. "Cdef" gets 4 / 2 + 1 = 3.
        std::vector<char> out(b.size() + 1), marks(b.size() / 2 + 1);
        int outLen = -1, markCount = -1;
        QenMarkerScan(&st, b.data(), static_cast<int>(b.size()), out.data(), &outLen, marks.data(), &markCount);
        r.text.append(out.data(), static_cast<size_t>(outLen));
        r.marks.append(marks.data(), static_cast<size_t>(markCount));
    }
    return r;
}

TEST(Markers, ScanTable) {
    struct Case {
        std::vector<std::string> blocks;
        std::string text, marks;
    };
    const std::vector<Case> cases = {
        {{"abc\x01" "Cdef"}, "abcdef", "C"},
        {{"plain"}, "plain", ""},
        {{"\x01I> "}, "> ", "I"},
        {{"\x01Xkept"}, "kept", ""},                       // unknown letter dropped
        {{"abc\x01", "Cdef"}, "abcdef", "C"},              // split across blocks
        {{"abc\x01", "", "Cdef"}, "abcdef", "C"},          // an empty block between
        {{"\x01", "\x01", "C"}, "C", ""},                  // the second 0x01 is the first's letter
        {{"bye\x01!after"}, "bye", "!"},                   // nothing after the end
        {{"bye\x01", "!after", "more"}, "bye", "!"},
        {{"\x01" "C\x01I\x01!"}, "", "CI!"},
        {{"a\x01"}, "a", ""},                              // pending at the end, nothing follows
    };
    for (const auto& c : cases) {
        Scan r = ScanBlocks(c.blocks);
        std::string trace;
        for (const auto& b : c.blocks)
            trace += "[" + b + "]";
        EXPECT_EQ(r.marks, c.marks) << trace;
        EXPECT_EQ(r.text, c.text) << trace;
    }
}

}  // namespace
