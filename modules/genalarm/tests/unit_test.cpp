// The parts of the generic alarm module that need no agent: the 128-bit
// value, pattern syntax and matching, binding specifications, "$N"
// references and the six alarm modes.
#include "bigint.h"
#include "modes.h"
#include "pattern.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using namespace genAlarm;

// ---- BigInt ------------------------------------------------------------------------

TEST(BigInt, Construction)
{
    // A negative int must be sign-extended through all limbs, or it would compare as a large
    // positive number.
    const BigInt minus1(-1);
    for (int i = 0; i < BigInt::LIMBS; ++i)
        EXPECT_EQ(minus1.Limb(i), 0xFFFF);
    EXPECT_LT(minus1, BigInt(0));
    EXPECT_GT(BigInt(4294967295u), BigInt(0));
    // The low 32 bits of 4294967295 are all ones, which read as a signed number give -1. The line
    // above shows that the full value is still positive.
    EXPECT_EQ(BigInt(4294967295u).toInt32(), -1);
    EXPECT_EQ(BigInt(INT_MIN).toInt32(), INT_MIN);
    EXPECT_EQ(BigInt(18446744073709551615ul).toUInt64(), 18446744073709551615ull);
    EXPECT_GT(BigInt(18446744073709551615ul), BigInt(0));
    BigInt a;
    a = -7;
    EXPECT_EQ(a, BigInt(-7));
}

TEST(BigInt, ArithmeticTable)
{
    // carries across every limb boundary
    EXPECT_EQ(BigInt(0xFFFFu) + BigInt(1), BigInt(0x10000u));
    EXPECT_EQ(BigInt(0xFFFFFFFFu) + BigInt(1), BigInt(0x100000000ul));
    EXPECT_EQ(BigInt(0xFFFFFFFFFFFFFFFFul) + BigInt(1) - BigInt(1), BigInt(0xFFFFFFFFFFFFFFFFul));
    BigInt big = BigInt(0xFFFFFFFFFFFFFFFFul) + BigInt(1);   // 2^64
    EXPECT_EQ(big.toUInt64(), 0u);
    // A limb has 16 bits, so 2^64 is a 1 in limb 4 with the four limbs below it zero. That is why
    // toUInt64 gives 0 although the value is larger than any 64-bit number.
    EXPECT_EQ(big.Limb(4), 1);
    EXPECT_GT(big, BigInt(0xFFFFFFFFFFFFFFFFul));
    // the carry out of the top limb is dropped: -1 + 1 == 0
    EXPECT_EQ(BigInt(-1) + BigInt(1), BigInt(0));
    EXPECT_EQ(BigInt(3) - BigInt(5), BigInt(-2));
    EXPECT_EQ(BigInt(INT_MIN) - BigInt(1) + BigInt(1), BigInt(INT_MIN));
    // INT_MIN - 1 is -2147483649, whose low 32 bits are 0x7FFFFFFF.
    EXPECT_EQ((BigInt(INT_MIN) - BigInt(1)).toInt32(), INT_MAX);   // low 32 bits only
    EXPECT_LT(BigInt(INT_MIN) - BigInt(1), BigInt(INT_MIN));
    // The difference of two 32-bit counters must have the same size in either direction. Here 5 -
    // 4294967295 is -4294967290, which would not fit in 32 bits.
    EXPECT_EQ(abs(BigInt(5) - BigInt(4294967295u)), BigInt(4294967290u));
    EXPECT_EQ(abs(BigInt(4294967295u) - BigInt(5)), BigInt(4294967290u));
    // The result is one above INT_MAX, so negation has to happen at full width.
    EXPECT_EQ(abs(BigInt(INT_MIN)), BigInt(2147483648u));
    BigInt n(12);
    n.Negate();
    EXPECT_EQ(n, BigInt(-12));
    unsigned int pair[2];
    (BigInt(4294967296ul) + BigInt(2)).setCounter64(pair);
    // 4294967298 is 1 * 2^32 + 2, and the high word comes first.
    EXPECT_EQ(pair[0], 1u);
    EXPECT_EQ(pair[1], 2u);
}

TEST(BigInt, SignedComparison)
{
    // The list must stay strictly ascending, because the loops compare the order of values with
    // the order of indexes. Its first entry lies below the signed 64-bit range, and the pairs
    // cover both signs on either side.
    const std::vector<BigInt> ascending = {BigInt(INT_MIN) - BigInt(0xFFFFFFFFFFFFFFFFul), BigInt(INT_MIN), BigInt(-1),
                                           BigInt(0), BigInt(1), BigInt(INT_MAX), BigInt(4294967295u),
                                           BigInt(0xFFFFFFFFFFFFFFFFul)};
    for (size_t i = 0; i < ascending.size(); ++i)
        for (size_t j = 0; j < ascending.size(); ++j) {
            EXPECT_EQ(ascending[i] < ascending[j], i < j) << i << " " << j;
            EXPECT_EQ(ascending[i] <= ascending[j], i <= j) << i << " " << j;
            EXPECT_EQ(ascending[i] == ascending[j], i == j) << i << " " << j;
            EXPECT_EQ(ascending[i] >= ascending[j], i >= j) << i << " " << j;
        }
}

// ---- patterns --------------------------------------------------------------------------

TEST(Pattern, Syntax)
{
    // Accepted and refused texts for the sampled-variable column. The close pairs mark the limits:
    // ".1.3*" passes while ".1.?*" does not, and ".1.3.6.1.2.1.1.3.0" passes while "1.3.6" fails
    // for want of its leading dot.
    struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"", true},
        {".", false},
        {"*", false},
        {"?", false},
        {".?.1", false},
        {".*", false},
        {".1.?3", false},
        {".1.3.", false},
        {".1.3.6.1.2.1.2.2.1.10.?", true},
        {".1.3.6.1.2.1.2.2.1.?.1", true},
        {".1.3.6.1.2.1.25.*", true},
        {".1.*", true},
        {".1.3.6.1.2.1.1.3.0", true},
        {"1.3.6", false},
        {".1.3a", false},
        {".1.*.3", false},
        {".1.3?", false},
        {".1..3", false},
        {".1.3*", true},
        {".1.3.6.1.2.1.25*", true},
        {".1.?*", false},
        {".1.99999999999", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PatternSyntaxOk(c.text), c.ok) << c.text;
}

TEST(Pattern, CompileAndMatch)
{
    // The same object is compiled again and again below, so each step also checks that nothing of
    // the earlier pattern remains.
    CompiledPattern p;
    ASSERT_TRUE(p.Compile(".1.3.6.1.2.1.2.2.1.10.?"));
    EXPECT_TRUE(p.wildcard);
    EXPECT_EQ(p.prefix, (Ids{1, 3, 6, 1, 2, 1, 2, 2, 1, 10}));
    // Ten fixed numbers and one '?' make 11 positions.
    EXPECT_EQ(p.length, 11);
    EXPECT_EQ(p.mask, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    const uint32_t if1[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 10, 7};
    const uint32_t if1Long[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 10, 7, 1};
    EXPECT_TRUE(p.Matches(if1, 11));
    // Without a final star the count must be exact, so one more sub-identifier fails even though
    // the first 11 match.
    EXPECT_FALSE(p.Matches(if1Long, 12));

    ASSERT_TRUE(p.Compile(".1.3.6.1.2.1.2.2.1.?.1"));
    EXPECT_EQ(p.prefix, (Ids{1, 3, 6, 1, 2, 1, 2, 2, 1}));
    // The 0 under the '?' is only a filler. The column 5 in the arrays below still matches,
    // because the mask skips that position.
    EXPECT_EQ(p.tmpl, (Ids{1, 3, 6, 1, 2, 1, 2, 2, 1, 0, 1}));
    const uint32_t col5if1[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 5, 1};
    const uint32_t col5if2[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 5, 2};
    EXPECT_TRUE(p.Matches(col5if1, 11));
    // The number after the '?' is still compared: 2 is not 1.
    EXPECT_FALSE(p.Matches(col5if2, 11));

    ASSERT_TRUE(p.Compile(".1.?.5.6.?"));
    // Fixed numbers between two '?' land at their own positions, after the one the first '?'
    // takes.
    EXPECT_EQ(p.tmpl, (Ids{1, 0, 5, 6, 0}));
    EXPECT_EQ(p.mask, (std::vector<uint8_t>{0, 1, 0, 0, 1}));

    // a final star: at least L sub-identifiers, the rest not looked at
    ASSERT_TRUE(p.Compile(".1.3.6.1.2.1.25.*"));
    EXPECT_TRUE(p.trailingStar);
    EXPECT_EQ(p.length, 7);
    const uint32_t deep[] = {1, 3, 6, 1, 2, 1, 25, 1, 1, 0};
    EXPECT_TRUE(p.Matches(deep, 10));
    // The star may stand for nothing: exactly the seven fixed numbers match, and six are too few.
    EXPECT_TRUE(p.Matches(deep, 7));
    EXPECT_FALSE(p.Matches(deep, 6));
    // a star right after a number reads as the same open-ended pattern
    CompiledPattern q;
    ASSERT_TRUE(q.Compile(".1.3.6.1.2.1.25*"));
    EXPECT_TRUE(q.trailingStar);
    EXPECT_EQ(q.prefix, p.prefix);
    EXPECT_EQ(q.length, p.length);
    EXPECT_TRUE(q.Matches(deep, 10));
    EXPECT_FALSE(q.Matches(deep, 6));
    // ... and replaced by a text without it: exactly L again
    ASSERT_TRUE(p.Compile(".1.3.6.1.2.1.25.?"));
    EXPECT_FALSE(p.trailingStar);
    EXPECT_FALSE(p.Matches(deep, 10));
    // The pattern now has eight positions, so the first eight numbers of deep match and all ten do
    // not.
    EXPECT_TRUE(p.Matches(deep, 8));

    ASSERT_TRUE(p.Compile(".1.3.6.1.2.1.1.3.0"));
    EXPECT_FALSE(p.wildcard);
    // With no wildcard the whole identifier, including the final 0, is the prefix.
    EXPECT_EQ(p.prefix, (Ids{1, 3, 6, 1, 2, 1, 1, 3, 0}));
}

TEST(Pattern, VarBindSpecs)
{
    VarBindSpec s;
    EXPECT_FALSE(ParseVarBindSpec("", true, &s));
    EXPECT_FALSE(ParseVarBindSpec("x", true, &s));
    EXPECT_FALSE(ParseVarBindSpec("!x", true, &s));
    EXPECT_FALSE(ParseVarBindSpec(".1.3.", true, &s));
    EXPECT_FALSE(ParseVarBindSpec("1.3", true, &s));
    EXPECT_FALSE(ParseVarBindSpec(".1.a.3", true, &s));
    // Refused only because the control row's pattern has no wildcard; the same text is accepted
    // further down when it has one.
    EXPECT_FALSE(ParseVarBindSpec(".1.3.6.1.2.1.2.2.1.2.*[0]", false, &s));
    ASSERT_TRUE(ParseVarBindSpec("!", false, &s));
    EXPECT_TRUE(s.value);
    ASSERT_TRUE(ParseVarBindSpec(".1.3.6.1.2.1.1.5.0", false, &s));
    EXPECT_EQ(s.oid, (Ids{1, 3, 6, 1, 2, 1, 1, 5, 0}));
    EXPECT_FALSE(s.suffix);
    ASSERT_TRUE(ParseVarBindSpec(".1.3.6.1.2.1.2.2.1.2.*[0]", true, &s));
    EXPECT_EQ(s.oid, (Ids{1, 3, 6, 1, 2, 1, 2, 2, 1, 2}));
    EXPECT_TRUE(s.suffix);
    // Part 0 is a real choice and differs from -1, which means the whole suffix.
    EXPECT_EQ(s.position, 0);
    ASSERT_TRUE(ParseVarBindSpec(".1.3.6.1.2.1.2.2.1.2.*", true, &s));
    EXPECT_EQ(s.position, -1);
}

TEST(Pattern, References)
{
    // Stands in for the value lookup and shows which number was asked for.
    auto text = [](int n) { return "<" + std::to_string(n) + ">"; };
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"value $6", "value <6>"},
        {"$$1", "$1"},
        {"$13", "$13"},
        {"$ 5", "$ 5"},
        {"$12$1", "<12><1>"},
        {"$0 $", "$0 $"},
        {"$99999999999999999999", "$99999999999999999999"},
        {"end$", "end$"},
        {"$$$6", "$<6>"},
    };
    // With 12 entries "$12" is the last reference that expands and "$13" stays as written. "$$$6"
    // reads as "$$" and then "$6", giving "$<6>".
    for (const auto& c : cases)
        EXPECT_EQ(ExpandReferences(c.in, 12, text), c.out) << c.in;
}

// ---- modes -----------------------------------------------------------------------------

namespace {

// A data row that only records: the settings are set directly by the test, value holds the last
// computed value, and events collects the kinds in the order they were raised.
class Target : public IAlarmTarget {
public:
    const AlarmSettings& Settings() const override { return s; }
    void SetValue(const BigInt& v) override { value = v; }
    void GenerateEvent(int kind) override { events.push_back(kind); }

    AlarmSettings s;
    BigInt value;
    std::vector<int> events;
};

// The event kinds each sample raised, one string per sample ("" none,
// "R" rising, "F" falling, "M" match, "P" push).
std::string RunMode(int mode, const AlarmSettings& s, const std::vector<int64_t>& samples)
{
    Target t;
    t.s = s;
    // The caller owns the object Create returns. The target is declared first so that it outlives
    // the mode, which keeps a pointer to it.
    std::unique_ptr<CGenAlarmMode> m(CGenAlarmMode::Create(mode, &t));
    std::string out;
    for (size_t k = 0; k < samples.size(); ++k) {
        const int64_t v = samples[k];
        const size_t before = t.events.size();
        // Negative samples go through the int constructor to keep their sign, so they must fit in
        // an int; the others use the unsigned one.
        BigInt b = v < 0 ? BigInt(int(v)) : BigInt((unsigned long)v);
        const bool fired = m->ProcessSample(b);
        // The return value must agree with the events actually recorded, for each sample of each
        // sequence.
        EXPECT_EQ(fired, t.events.size() > before);
        if (k > 0)
            out += ",";
        // The event kinds run from 1 to 4 and index the letters directly; the '?' fills the unused
        // place 0.
        for (size_t i = before; i < t.events.size(); ++i)
            out += "?RFMP"[t.events[i]];
    }
    return out;
}

// The interval of 30 seconds makes a duration of 60 span two samples in the cases below.
AlarmSettings Thresholds(int32_t r, int32_t f, int interval = 30)
{
    AlarmSettings s;
    s.rising = r;
    s.falling = f;
    s.interval = interval;
    return s;
}

}  // namespace

TEST(Modes, EventSequences)
{
    // With these thresholds 12 rises, and 8, 11 and 12 stay silent because no fall came between.
    // Then 5 falls, 9 lies between the thresholds, and 10 rises again, so reaching a threshold
    // exactly counts.
    AlarmSettings hyst = Thresholds(10, 5);
    AlarmSettings flat = Thresholds(10, 10);
    AlarmSettings inverted = Thresholds(5, 10);
    // Two samples of 12 add up to 60 seconds, so hysteresis raises its event on the second. Single
    // edge has its own duration tests and is expected to fire one sample later, on the third.
    AlarmSettings rd60 = Thresholds(10, 5);
    rd60.risingDuration = 60;
    // The first 12 raises nothing, since startup waits for a fall; the rise after the 3 counts
    // again.
    AlarmSettings falling = Thresholds(10, 5);
    falling.startup = 2;
    // With startup 4 hysteresis stays silent for the whole sequence, not just for its first event.
    AlarmSettings none = Thresholds(10, 5);
    none.startup = 4;
    // For 7, 1, 7, 7, 7 the matching time goes 30, 30, 60 and raises an event, then starts over
    // and reaches 60 again on the fifth sample. The 1 in between adds nothing but does not clear
    // what was gathered.
    AlarmSettings match60 = Thresholds(0, 0);
    match60.matchValue = 7;
    match60.matchDuration = 60;
    AlarmSettings match0 = match60;
    match0.matchDuration = 0;
    AlarmSettings push0 = Thresholds(0, 0);
    AlarmSettings push60 = push0;
    // Push counts its time in matchDuration too, so 60 seconds at an interval of 30 gives an event
    // on every second sample.
    push60.matchDuration = 60;
    // The events column has one field per sample, separated by commas, and an empty field means no
    // event. The continuous modes repeat on one side only: rising continuous fires for each 12 in
    // a row but once for the falls 3, 3, and falling continuous mirrors this. Neither reports the
    // opposite edge at the start; the sequence 3, 7, 3 falls only on its last sample.
    struct {
        const char* name;
        int mode;
        AlarmSettings s;
        std::vector<int64_t> samples;
        const char* events;
    } cases[] = {
        {"hysteresis", MODE_HYSTERESIS, hyst, {12, 8, 11, 12, 5, 9, 10, 3, 12}, "R,,,,F,,R,F,R"},
        {"hysteresis R=F=10 stays at 10", MODE_HYSTERESIS, flat, {10, 10, 10, 10}, "R,,,"},
        // "last < F" as written: a repeated value below F after a rise falls
        {"hysteresis inverted thresholds", MODE_HYSTERESIS, inverted, {7, 7}, "R,F"},
        {"hysteresis startup falling", MODE_HYSTERESIS, falling, {12, 3, 12}, ",F,R"},
        {"hysteresis startup none", MODE_HYSTERESIS, none, {12, 3, 12, 3}, ",,,"},
        {"hysteresis Rd 60", MODE_HYSTERESIS, rd60, {12, 12, 12}, ",R,"},
        {"single edge Rd 60", MODE_SINGLE_EDGE, rd60, {12, 12, 12, 12}, ",,R,"},
        {"single edge", MODE_SINGLE_EDGE, hyst, {3, 12, 12, 3, 3, 7, 12}, ",R,,F,,,R"},
        {"rising continuous", MODE_RISING_CONTINUOUS, hyst, {3, 3, 12, 12, 7, 3, 3, 12}, ",,R,R,,F,,R"},
        {"rising continuous from below", MODE_RISING_CONTINUOUS, hyst, {3, 7, 3}, ",,F"},
        {"falling continuous", MODE_FALLING_CONTINUOUS, hyst, {12, 12, 3, 3, 7, 12, 12}, ",,F,F,,R,"},
        {"match Md 60", MODE_MATCH, match60, {7, 1, 7, 7, 7}, ",,M,,M"},
        {"match Md 0", MODE_MATCH, match0, {7, 1, 7}, "M,,M"},
        {"push Md 0", MODE_PUSH, push0, {1, 2, 3}, "P,P,P"},
        {"push Md 60", MODE_PUSH, push60, {1, 2, 3, 4}, ",P,,P"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RunMode(c.mode, c.s, c.samples), c.events) << c.name;
}

// Follows one hysteresis object through delta sampling, with 100 as the rising and 10 as the
// falling threshold; each step depends on the raw sample left by the one before.
TEST(Modes, DeltaSamples)
{
    Target t;
    t.s = Thresholds(100, 10);
    t.s.sampleType = 2;
    std::unique_ptr<CGenAlarmMode> m(CGenAlarmMode::Create(MODE_HYSTERESIS, &t));
    EXPECT_FALSE(m->ProcessSample(BigInt(4294967295u)));   // first sample only primes
    EXPECT_EQ(t.value, BigInt(0));
    EXPECT_TRUE(m->ProcessSample(BigInt(5u)));             // Counter32 wrap
    // The delta is the plain distance between the two samples, 4294967295 - 5, and not the 6 that
    // counting through the wrap would give. It is above 100 and so rises.
    EXPECT_EQ(t.value, BigInt(4294967290u));
    EXPECT_EQ(t.events, std::vector<int>{EVENT_RISING});
    EXPECT_TRUE(m->ProcessSample(BigInt(2u)));             // a falling value gives a positive delta
    // From 5 to 2 the distance is 3, which is at most 10, so this sample raises the falling event.
    EXPECT_EQ(t.value, BigInt(3));
    // an absent instance resets the state, not the previous raw sample
    m->InitState();
    EXPECT_EQ(t.value, BigInt(0));
    m->ProcessSample(BigInt(1002u));
    // The raw sample 2 survived InitState, so 1002 gives 1000 at once instead of only priming the
    // difference again.
    EXPECT_EQ(t.value, BigInt(1000));
    EXPECT_EQ(t.events, (std::vector<int>{EVENT_RISING, EVENT_FALLING, EVENT_RISING}));   // startup again

    // push takes the raw sample whatever the sample type
    Target p;
    p.s.sampleType = 2;
    std::unique_ptr<CGenAlarmMode> push(CGenAlarmMode::Create(MODE_PUSH, &p));
    // The very first sample already raises an event, because push neither primes a difference nor,
    // with the default matchDuration of 0, waits for any time to pass.
    EXPECT_TRUE(push->ProcessSample(BigInt(42)));
    EXPECT_EQ(p.value, BigInt(42));
}
