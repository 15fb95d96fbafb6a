/*
 * Checks the conversion between the six octets of a trap destination, four of address and two of
 * port, and a TrapDestAddress. Parsing returns 0 or an SNMP error status. One form takes the
 * broadcast addresses to refuse from the caller, the other is tried against those of this host. A
 * last test encodes a parsed value and expects the same octets back.
 */
#include "trapdest_address.h"

#include <kx/kx.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace rmonc;

namespace {

// inet_addr gives network byte order, so the parsed address must be in that order too for the
// comparisons to hold.
uint32_t Addr(const char* dotted)
{
    return inet_addr(dotted);
}

}  // namespace

TEST(TrapDestAddress, ParsesAddressAndPort)
{
    // The port comes high octet first: 0x3f, 0x48 is 63 * 256 + 72 = 16200.
    struct {
        std::vector<unsigned char> bytes;
        const char* address;
        uint16_t port;
    } cases[] = {
        {{10, 0, 0, 1, 0, 162}, "10.0.0.1", 162},
        {{127, 0, 0, 1, 0x3f, 0x48}, "127.0.0.1", 16200},
        {{127, 0, 0, 1, 0xff, 0xff}, "127.0.0.1", 65535},
        {{127, 0, 0, 1, 0, 0}, "127.0.0.1", 162},     // port 0: the standard trap port
        {{0, 0, 0, 0, 0, 1}, "0.0.0.0", 1},
        {{224, 0, 0, 1, 1, 0}, "224.0.0.1", 256},
    };
    for (const auto& c : cases) {
        TrapDestAddress a;
        ASSERT_EQ(ParseTrapDestAddress(c.bytes.data(), c.bytes.size(), {}, a), 0) << c.address;
        EXPECT_EQ(a.address, Addr(c.address));
        EXPECT_EQ(a.port, c.port);
    }
}

TEST(TrapDestAddress, RefusesHostileValues)
{
    const uint32_t directed = Addr("192.168.7.255");
    struct {
        std::vector<unsigned char> bytes;
        int error;
    } cases[] = {
        {{}, KX_ERR_WRONGLENGTH},
        {{127, 0, 0, 1, 0}, KX_ERR_WRONGLENGTH},
        {{127, 0, 0, 1, 0, 162, 0}, KX_ERR_WRONGLENGTH},
        {std::vector<unsigned char>(4096, 0xff), KX_ERR_WRONGLENGTH},
        {{255, 255, 255, 255, 0, 162}, KX_ERR_WRONGVALUE},
        {{255, 255, 255, 255, 0, 0}, KX_ERR_WRONGVALUE},
        {{192, 168, 7, 255, 0, 162}, KX_ERR_WRONGVALUE},
    };
    for (const auto& c : cases) {
        TrapDestAddress a;
        // Marker values that show whether a refused parse wrote to its output.
        a.address = 42;
        a.port = 42;
        EXPECT_EQ(ParseTrapDestAddress(c.bytes.data(), c.bytes.size(), {directed}, a), c.error) << c.bytes.size();
        EXPECT_EQ(a.address, 42u);   // untouched on refusal
        EXPECT_EQ(a.port, 42u);
    }
    TrapDestAddress a;
    // A null pointer counts as a wrong length even when the length given is 6, in both forms.
    EXPECT_EQ(ParseTrapDestAddress(nullptr, 6, {}, a), KX_ERR_WRONGLENGTH);
    EXPECT_EQ(ParseTrapDestAddress(nullptr, 6, a), KX_ERR_WRONGLENGTH);
}

TEST(TrapDestAddress, RefusesThisHostsBroadcastAddresses)
{
    // On a host with no broadcast address the loop runs zero times and only the loopback check
    // below counts.
    for (uint32_t b : LocalBroadcastAddresses()) {
        unsigned char bytes[6];
        memcpy(bytes, &b, 4);
        bytes[4] = 0;
        bytes[5] = 162;
        TrapDestAddress a;
        EXPECT_EQ(ParseTrapDestAddress(bytes, 6, a), KX_ERR_WRONGVALUE);
    }
    const unsigned char loopback[6] = {127, 0, 0, 1, 0, 162};
    TrapDestAddress a;
    EXPECT_EQ(ParseTrapDestAddress(loopback, 6, a), 0);
}

TEST(TrapDestAddress, EncodesWhatItParsed)
{
    const unsigned char bytes[6] = {10, 0, 0, 1, 0, 162};
    TrapDestAddress a;
    ASSERT_EQ(ParseTrapDestAddress(bytes, 6, {}, a), 0);
    unsigned char back[6];
    EncodeTrapDestAddress(a, back);
    // The length is given explicitly because the octets contain zeros, which would end a plain C
    // string early.
    EXPECT_EQ(std::string((const char*)back, 6), std::string((const char*)bytes, 6));
}
