// The varbindOID filter: parsing and which sub-identifiers it takes.
#include "filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using dcfilter::ExtractIds;
using dcfilter::ParseFilter;
using dcfilter::VarbindFilter;

// Checks the return value and the direction separately, since they can differ: "-1,3,+" parses
// with direction 2 yet is invalid because the binding number is negative.
TEST(VarbindFilter, Parse)
{
    // The invalid rows cover a bad or missing last word, a blank before a comma, negative numbers
    // and overflow in the first and last places.
    struct {
        const char* text;
        bool valid;
        int varbind, start, count, direction;
    } cases[] = {
        {"1,12,+", true, 1, 12, 0, 2},
        {"1,3,2", true, 1, 3, 2, 2},
        {"2,4,-", true, 2, 4, 0, 1},
        {"1,3,-2", true, 1, 3, -2, 1},
        {"0,0,+", true, 0, 0, 0, 2},
        {" 1, 3,+", true, 1, 3, 0, 2},
        {"1,3,0", false, 1, 3, 0, 0},
        {"1,3,x", false, 1, 3, 0, 0},
        {"1,3,2x", false, 1, 3, 0, 0},
        {"1,3,", false, 0, 0, 0, 0},
        {"1,3", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
        {"a,3,+", false, 0, 0, 0, 0},
        {"1 ,3,+", false, 0, 0, 0, 0},
        {"-1,3,+", false, -1, 3, 0, 2},
        {"1,-3,+", false, 1, -3, 0, 2},
        {"99999999999,1,+", false, 0, 0, 0, 0},
        {"1,1,99999999999", false, 1, 1, 0, 0},
    };
    for (const auto& c : cases) {
        VarbindFilter f;
        EXPECT_EQ(ParseFilter(c.text, &f), c.valid) << c.text;
        EXPECT_EQ(f.direction, c.direction) << c.text;
        // With direction 0 the other fields are not compared, so their values in those rows are
        // only placeholders.
        if (c.direction != 0) {
            EXPECT_EQ(f.varbind, c.varbind) << c.text;
            EXPECT_EQ(f.start, c.start) << c.text;
            EXPECT_EQ(f.count, c.count) << c.text;
        }
    }
}

// Runs parsing and extraction together on one identifier of 14 parts, with starts on both sides of
// its end: 14 still takes a part, 15 takes none.
TEST(VarbindFilter, Extract)
{
    std::vector<uint32_t> id14;
    for (uint32_t i = 1; i <= 14; ++i)
        id14.push_back(100 + i);   // sub-identifier k is 100 + k
    // Values are position plus 100, so a result shows its positions directly: "1,3,2" must give
    // 103 and 104.
    struct {
        const char* filter;
        std::vector<uint32_t> taken;
    } cases[] = {
        {"1,12,+", {112, 113, 114}},
        {"1,3,2", {103, 104}},
        {"1,13,5", {113, 114}},             // at most what exists
        {"1,14,+", {114}},                  // the last one is reachable
        {"1,15,+", {}},
        {"1,0,+", {}},                      // positions count from 1
        {"1,0,3", {}},
        {"1,3,-", {101, 102, 103}},
        {"1,0,-", {}},
        {"1,14,-", std::vector<uint32_t>(id14)},
        {"1,5,-1", std::vector<uint32_t>(id14)},
    };
    for (const auto& c : cases) {
        VarbindFilter f;
        ParseFilter(c.filter, &f);
        EXPECT_EQ(ExtractIds(f, id14.data(), int(id14.size())), c.taken) << c.filter;
    }
    // Start 3 lies within the 14 parts, so only direction 0 makes the result empty; the same
    // fields with direction 2 would take 12 parts.
    VarbindFilter invalid;
    ParseFilter("1,3,x", &invalid);
    EXPECT_TRUE(ExtractIds(invalid, id14.data(), 14).empty());
}
