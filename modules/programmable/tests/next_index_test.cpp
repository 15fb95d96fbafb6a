// The next free control index: rows are skipped, and only moving past
// them wraps at 65535.
#include "next_index.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(NextIndex, SkipsRowsAndWrapsOnlyWhenMovingPastThem)
{
    struct Case {
        std::set<int> rows;
        int value;
        int next;
    } cases[] = {
        {{}, 1, 2},               // a new table: 1 then 2
        {{2, 3}, 1, 4},           // rows 2 and 3 are skipped
        {{65534}, 65533, 1},      // moving past 65534 reaches 65535: back to 1
        {{}, 65534, 65535},       // the value plus one itself is not replaced
        {{65534, 1, 2}, 65533, 3},
        {{}, 2147483647, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(programmable::NextIndexAfter(c.value, [&](int i) { return c.rows.count(i) > 0; }), c.next)
            << c.value;
    // a row made with the next free index moves it on
    EXPECT_EQ(programmable::SkipUsedIndexes(5, [](int i) { return i == 5 || i == 6; }), 7);
    EXPECT_EQ(programmable::SkipUsedIndexes(5, [](int) { return false; }), 5);
}

}  // namespace
