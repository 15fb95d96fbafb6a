/*
 * Checks how the capability mask turns into four octets, and that the value survives repeated init
 * and destroy.
 */
#include <varnex/probecap.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<unsigned char> Value()
{
    KX_OCTETSTRING_T os;
    KXOctetStringInit(&os);
    RmonGetProbeCap(&os, nullptr);
    std::vector<unsigned char> bytes(os.data, os.data + os.len);
    KXOctetStringFree(&os);
    return bytes;
}

TEST(ProbeCap, BitsEncodeMostSignificantFirst)
{
    RmonInitProbCap();
    using B = std::vector<unsigned char>;
    EXPECT_EQ(Value(), (B{0, 0, 0, 0}));
    struct Step {
        bool add;
        int bits;
        B value;
        int mask;
    };
    // Bit n lands in octet n / 8 as 0x80 >> (n % 8). 0x100 is bit 8 and gives 0x80 in the second
    // octet; 0xF000 is bits 12 to 15 and adds 0x0F there, making 0x8F. Removing -1 clears all 32
    // bits.
    const Step steps[] = {
        {true, 0x1, {0x80, 0, 0, 0}, 0x1},
        {true, 0x100, {0x80, 0x80, 0, 0}, 0x101},
        {true, 0x1, {0x80, 0x80, 0, 0}, 0x101},  // already set: no change
        {false, 0x1, {0, 0x80, 0, 0}, 0x100},
        {true, (int)0x80000000u, {0, 0x80, 0, 0x01}, (int)0x80000100u},
        {true, 0x0000F000, {0, 0x8F, 0, 0x01}, (int)0x8000F100u},
        {false, -1, {0, 0, 0, 0}, 0},
    };
    for (const auto& s : steps) {
        if (s.add)
            RmonAddProbeCap(s.bits);
        else
            RmonRemoveProbeCap(s.bits);
        // A value no step expects, so an unwritten mask would show.
        int mask = -7;
        RmonGetProbeCap(nullptr, &mask);
        EXPECT_EQ(mask, s.mask);
        EXPECT_EQ(Value(), s.value);
    }
    RmonDestroyProbeCap();
}

TEST(ProbeCap, InitClearsAndGetAlwaysHasFourOctets)
{
    RmonInitProbCap();
    RmonAddProbeCap(0x3);
    RmonInitProbCap();
    int mask = -1;
    RmonGetProbeCap(nullptr, &mask);
    EXPECT_EQ(mask, 0);
    RmonDestroyProbeCap();
    // Destroy freed the octets, so this read makes RmonGetProbeCap rebuild them.
    EXPECT_EQ(Value().size(), 4u);
    RmonDestroyProbeCap();
}

}  // namespace
