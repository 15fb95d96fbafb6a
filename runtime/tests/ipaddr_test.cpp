/*
 * Checks the number and text forms of IPv4 addresses and endpoints, and the replacement of ${NAME}
 * references in strings. Address parsing has no error return, so the tests read a refusal from the
 * resulting value: address 0 and IsValid() false. Endpoints treat their two halves separately, and
 * a bad half becomes 0 without spoiling the other. The expansion test sets variables in the
 * process environment and leaves two of them set when it ends.
 */
#include "zeb/environment.h"
#include "zeb/ipaddr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

using zeb::IpAddr;
using zeb::IpEndpoint;

TEST(IpAddr, DottedTextIsParsedStrictly)
{
    // Octets are read as decimal even with leading zeros, so "010" gives 10 and not the octal 8.
    // Exactly four parts are needed, and signs, blanks and a trailing dot are refused.
    struct Case {
        const char* text;
        const char* expect;  // nullptr: refused
    } cases[] = {
        {"192.168.001.010", "192.168.1.10"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"1.2.3", nullptr},
        {"1.2.3.4.", nullptr},
        {"256.1.1.1", nullptr},
        {" 1.2.3.4", nullptr},
        {"1.2.3.4 ", nullptr},
        {"+1.2.3.4", nullptr},
        {"1..2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"::1", nullptr},
        {"1.2.3.99999999999999999999", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        IpAddr a{std::string(c.text)};
        if (c.expect) {
            EXPECT_STREQ(a.ToChar(), c.expect) << c.text;
        } else {
            EXPECT_EQ(a.GetAddr(), 0u) << c.text;
            EXPECT_FALSE(a.IsValid()) << c.text;
        }
    }
}

TEST(IpAddr, HostOrderNumberEqualsParsedText)
{
    IpAddr fromNumber(0x7f000001u);
    IpAddr fromText(std::string("127.0.0.1"));
    EXPECT_EQ(fromNumber, fromText);
    EXPECT_EQ(fromText.GetAddr(), inet_addr("127.0.0.1"));
    EXPECT_TRUE(fromText.IsValid());
}

TEST(IpAddr, AssigningBadTextClearsAddressKeepsFamily)
{
    IpAddr a(std::string("10.1.2.3"));
    a = std::string("not an address");
    EXPECT_EQ(a.GetAddr(), 0u);
    EXPECT_EQ(a.Family(), IpAddr::FAMILY_IPV4);
    a = std::string("10.9.8.7");
    EXPECT_STREQ(a.ToChar(), "10.9.8.7");
}

TEST(IpAddr, MaskKeepsNetworkPart)
{
    IpAddr net = IpAddr(std::string("192.168.1.77")) & IpAddr(std::string("255.255.255.0"));
    EXPECT_STREQ(net.ToChar(), "192.168.1.0");
}

// Used as a map key by the trap table, so the order must be strict and
// weak over all addresses, including ones more than 2^31 apart.
TEST(IpAddr, OrderIsStrictWeakAndNumeric)
{
    std::vector<IpAddr> v = {IpAddr(0xC0A80001u), IpAddr(0x0A000002u), IpAddr(0x0B000001u),
                             IpAddr(0x01000000u), IpAddr(0xFF000000u), IpAddr(0u)};
    std::sort(v.begin(), v.end());
    std::vector<std::string> text;
    for (const IpAddr& a : v)
        text.push_back(a.ToChar());
    EXPECT_EQ(text, (std::vector<std::string>{"0.0.0.0", "1.0.0.0", "10.0.0.2", "11.0.0.1",
                                              "192.168.0.1", "255.0.0.0"}));
    for (const IpAddr& a : v) {
        // std::sort and std::map need both properties checked here: no address is less than
        // itself, and no two addresses are each less than the other.
        EXPECT_FALSE(a < a);
        for (const IpAddr& b : v)
            EXPECT_FALSE(a < b && b < a);
    }
    std::map<IpAddr, int> m;
    m[IpAddr(0x01000000u)] = 1;
    m[IpAddr(0xFF000000u)] = 2;
    // An equal key must find the existing entry, so this replaces the 1 by 3 and the map stays at
    // two entries.
    m[IpAddr(0x01000000u)] = 3;
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m[IpAddr(0x01000000u)], 3);
}

TEST(IpAddr, ToCharIsPerThread)
{
    IpAddr a(std::string("10.0.0.1"));
    IpAddr b(std::string("172.16.200.201"));
    const char* mine = a.ToChar();
    std::string other;
    // The text is copied into a std::string inside the thread, so nothing refers to that thread's
    // buffer once it has ended.
    std::thread t([&] { other = b.ToChar(); });
    t.join();
    EXPECT_STREQ(mine, "10.0.0.1");
    EXPECT_EQ(other, "172.16.200.201");
}

TEST(IpAddr, GetHostByNameTakesDottedTextAndHostsFile)
{
    EXPECT_STREQ(IpAddr::GetHostByName("10.20.30.40").ToChar(), "10.20.30.40");
    EXPECT_STREQ(IpAddr::GetHostByName("localhost").ToChar(), "127.0.0.1");
    EXPECT_FALSE(IpAddr::GetHostByName("").IsValid());
}

TEST(IpEndpoint, TextForms)
{
    struct Case {
        const char* text;
        const char* expect;
    } cases[] = {
        {"10.0.0.1:161", "10.0.0.1:161"},
        {"10.0.0.1", "10.0.0.1:0"},
        {"10.0.0.1:x", "10.0.0.1:0"},
        {"10.0.0.1:65535", "10.0.0.1:65535"},
        // Out-of-range ports are refused rather than wrapped (70000 would
        // otherwise become 4464).
        {"10.0.0.1:70000", "10.0.0.1:0"},
        {"10.0.0.1:-1", "10.0.0.1:0"},
        {"10.0.0.1:99999999999999999999", "10.0.0.1:0"},
        {"bad:162", "0.0.0.0:162"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(IpEndpoint(std::string(c.text)).ToChar(), c.expect) << c.text;
}

TEST(IpEndpoint, EqualityAndOrder)
{
    IpEndpoint a(IpAddr(0x0A000001u), 161);
    IpEndpoint b(std::string("10.0.0.1:161"));
    IpEndpoint c(IpAddr(0x0A000001u), 162);
    // The higher address has the lower port, so c < d holds only if the address is compared before
    // the port.
    IpEndpoint d(IpAddr(0x0A000002u), 1);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_TRUE(a < c);
    EXPECT_TRUE(c < d);
    EXPECT_FALSE(b < a);
    EXPECT_EQ(c.Port(), 162);
}

TEST(ExpandEnvironment, References)
{
    setenv("SARN_T_DIR", "/var/log", 1);
    setenv("SARN_T_EMPTY", "", 1);
    unsetenv("SARN_T_UNSET");
    struct Case {
        const char* in;
        const char* out;
        // False only when a named variable is not set. An empty variable, an empty name and an
        // unclosed "${" all count as success, and the unclosed text is copied as it stands.
        bool ok;
    } cases[] = {
        {"/plain/path", "/plain/path", true},
        {"${SARN_T_DIR}/messages", "/var/log/messages", true},
        {"a${SARN_T_DIR}b${SARN_T_DIR}c", "a/var/logb/var/logc", true},
        {"/x/${SARN_T_UNSET}/y", "/x//y", false},
        {"/x/${}/y", "/x//y", true},
        {"/x/${SARN_T_EMPTY}y", "/x/y", true},
        {"/x/${SARN_T_DIR", "/x/${SARN_T_DIR", true},
        {"/x/${", "/x/${", true},
        {"${SARN_T_DIR}${SARN_T_UNSET}${", "/var/log${", false},
    };
    for (const Case& c : cases) {
        // The old content shows that the output is replaced and not appended to, also when the
        // call returns false.
        std::string out = "garbage";
        EXPECT_EQ(zeb::ExpandEnvironment(c.in, out), c.ok) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}
