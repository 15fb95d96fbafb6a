/*
 * Checks the knock datagram byte by byte, the strict parsing of dotted IPv4 addresses and the
 * lookup of the agent's UDP port in configuration text. The tests call the functions directly and
 * share no state. The port cases form a table in which 161 is the fallback handed in by the
 * caller.
 */
#include "knock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace console {
namespace {

TEST(Knock, DatagramLayout) {
    const auto k = BuildKnock(40000);
    // 40000 is 0x9C40, sent high byte first.
    const uint8_t want[] = {0x00, 'V', 'e', 'l', 'o', 'C', 'o', 'n', 's', 0x9C, 0x40};
    ASSERT_EQ(k.size(), sizeof want);
    for (size_t i = 0; i < k.size(); ++i)
        EXPECT_EQ(k[i], want[i]) << i;
    EXPECT_EQ(BuildKnock(1)[9], 0);
    EXPECT_EQ(BuildKnock(1)[10], 1);
}

TEST(Knock, DottedQuads) {
    in_addr a{};
    ASSERT_TRUE(ParseDottedQuad("127.0.0.1", &a));
    EXPECT_EQ(a.s_addr, htonl(INADDR_LOOPBACK));
    ASSERT_TRUE(ParseDottedQuad("10.255.0.7", &a));
    EXPECT_EQ(ntohl(a.s_addr), 0x0AFF0007u);
    for (const char* bad : {"0.0.0.0", "256.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.4 ", "a.b.c.d", "1..2.3",
                            "", "1.2.3.-4", "0001.2.3.4", "localhost"})
        EXPECT_FALSE(ParseDottedQuad(bad, &a)) << bad;
}

TEST(Knock, UdpPortFromConfig) {
    struct Case {
        const char* text;
        int want;
    };
    const Case cases[] = {
        {"", 161},
        {"UdpPort=16161\n", 16161},
        {"   UdpPort  =  2000\n", 2000},
        {"UdpPort 3000", 3000},
        {"UdpPort=1000\nUdpPort=2000\n", 2000},          // the last one wins
        {"UdpPort=1000\nUdpPort=abc\n", 1000},           // a line without a number is skipped
        {"UdpPort=0\n", 161},
        {"UdpPort=70000\n", 161},
        {"UdpPortX=5\n#UdpPort=6\nudpport=7\n", 161},
        {"UdpPort=\n", 161},
        {"UdpPort==4000 # comment\r\n", 4000},
    };
    // Values outside the port range, such as 0 and 70000, yield the fallback, as does a missing
    // file below.
    for (const auto& c : cases)
        EXPECT_EQ(UdpPortFromConfigText(c.text, 161), c.want) << c.text;
    EXPECT_EQ(UdpPortFromConfigFile("/nonexistent/init.cfg", 161), 161);
}

}  // namespace
}  // namespace console
