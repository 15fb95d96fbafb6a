/*
 * Checks how CTopN turns two successive samples into a ranking of growth, using named 64-bit
 * values as entries. Run stores a sample, has it taken and ranked, then rotates it into the place
 * of the previous one, so a second Run on the same object is measured against the first. The
 * ranking has to come before the rotation, because it needs both samples in place.
 */
#include <pordel/topn.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct Host : CTopNEntry {
    Host(std::string n, int64_t v) : name(std::move(n)) { m_value = v; }
    // The casts to Host here and below hold because NewEntry and TakeSample create nothing but
    // Host objects.
    bool Matches(const CTopNEntry& o) const override { return static_cast<const Host&>(o).name == name; }
    CTopNEntry& operator-=(const CTopNEntry& o) override
    {
        m_value -= o.m_value;
        return *this;
    }
    CTopNEntry& operator=(const CTopNEntry& o) override
    {
        name = static_cast<const Host&>(o).name;
        m_value = o.m_value;
        return *this;
    }
    std::string name;
};

class Ranking : public CTopN {
public:
    CTopNEntry* NewEntry() override { return new Host("", 0); }
    CTopNEntry* NewEntry(const CTopNEntry& e) override
    {
        auto* h = new Host("", 0);
        *h = e;
        // e has the base type, so this picks the operator= override above, which carries the name
        // along with the value.
        return h;
    }
    void TakeSample(int) override
    {
        for (auto& [n, v] : next)
            AddSample(new Host(n, v));
    }
    std::vector<std::pair<std::string, int64_t>> Run(std::vector<std::pair<std::string, int64_t>> sample)
    {
        next = std::move(sample);
        TakeSample(0);
        FindTopN();
        RotateSamples();
        // Names and values are copied out, so the returned list doesn't depend on the entries held
        // by the ranking.
        std::vector<std::pair<std::string, int64_t>> out;
        for (int i = 0; i < GetResultCount(); ++i) {
            auto* h = static_cast<const Host*>(GetResult(i));
            out.emplace_back(h->name, h->m_value);
        }
        return out;
    }
    std::vector<std::pair<std::string, int64_t>> next;
};

using Result = std::vector<std::pair<std::string, int64_t>>;

TEST(TopN, RanksGrowthBetweenSamples)
{
    struct Case {
        const char* what;
        int n;
        Result previous;
        Result current;
        Result expect;
    };
    // In the first case A grows by 30 - 10 = 20, B by 0 and is dropped, and C, new, counts with
    // its full 7. After a reset A gives 40 - 100 = -60, which is kept because only zero is
    // dropped.
    const Case cases[] = {
        {"delta over previous, zero dropped", 2, {{"A", 10}, {"B", 5}}, {{"A", 30}, {"B", 5}, {"C", 7}},
         {{"A", 20}, {"C", 7}}},
        {"all zero deltas", 3, {{"A", 10}, {"B", 5}}, {{"A", 10}, {"B", 5}}, {}},
        {"descending, cut to N", 3, {}, {{"A", 1}, {"B", 4}, {"C", 9}, {"D", 2}, {"E", 7}},
         {{"C", 9}, {"E", 7}, {"B", 4}}},
        {"inserted before an equal kept value", 4, {}, {{"A", 5}, {"B", 8}, {"C", 1}, {"D", 5}},
         {{"B", 8}, {"D", 5}, {"A", 5}, {"C", 1}}},
        {"equal to the smallest: appended after it", 3, {}, {{"A", 5}, {"B", 8}, {"C", 5}},
         {{"B", 8}, {"A", 5}, {"C", 5}}},
        {"not above smallest: appended while room", 4, {}, {{"A", 9}, {"B", 3}, {"C", 3}, {"D", 1}},
         {{"A", 9}, {"B", 3}, {"C", 3}, {"D", 1}}},
        {"counter reset ranks last, signed", 3, {{"A", 100}, {"B", 1}}, {{"A", 40}, {"B", 6}, {"C", 0}},
         {{"B", 5}, {"A", -60}}},
        {"empty current sample", 3, {{"A", 1}}, {}, {}},
        {"N of one", 1, {}, {{"A", 2}, {"B", 5}, {"C", 3}}, {{"B", 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ranking r;
        r.SetN(c.n);
        // This run only supplies the baseline, so its own ranking is ignored.
        r.Run(c.previous);
        EXPECT_EQ(r.Run(c.current), c.expect);
    }
}

TEST(TopN, PreviousSampleIsTheLastCurrent)
{
    Ranking r;
    r.SetN(5);
    r.Run({{"A", 1}});
    EXPECT_EQ(r.Run({{"A", 4}}), (Result{{"A", 3}}));
    // The result is 10 - 4 = 6; a baseline stuck at the first sample would give 9.
    EXPECT_EQ(r.Run({{"A", 10}}), (Result{{"A", 6}}));
    EXPECT_EQ(r.GetSampleCount(), 0);
}

}  // namespace
