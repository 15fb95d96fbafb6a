#include <pordel/updatecheck.h>

#include <gtest/gtest.h>

namespace {

KX_QUERY_CONTEXT_T At(uint32_t t)
{
    KX_QUERY_CONTEXT_T ctx{};
    ctx.requestTime = t;
    return ctx;
}

TEST(UpdateCheck, OncePerRequestAfterInterval)
{
    CUpdateCheck check;
    auto early = At(6000);
    EXPECT_FALSE(check.IsUpdateTime(&early));  // not beyond the 60 s default
    auto req = At(6001);
    EXPECT_TRUE(check.IsUpdateTime(&req));
    EXPECT_FALSE(check.IsUpdateTime(&req));  // next binding of the same request
    auto later = At(12002);
    EXPECT_TRUE(check.IsUpdateTime(&later));
}

TEST(UpdateCheck, IntervalAndWrap)
{
    CUpdateCheck check(100);
    EXPECT_EQ(check.SetInterval(50), 100u);
    EXPECT_TRUE(check.IsUpdateTime(0xFFFFFFF0u));
    EXPECT_FALSE(check.IsUpdateTime(0x00000010u));  // 32 ticks later across the wrap
    EXPECT_TRUE(check.IsUpdateTime(0x00000030u));
}

}  // namespace
