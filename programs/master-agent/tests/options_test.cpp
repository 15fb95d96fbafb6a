#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using master_agent::Options;
using master_agent::ParseOptions;
using master_agent::ParseResult;

namespace {

ParseResult Parse(std::vector<const char*> args, Options* out) {
    args.insert(args.begin(), "master-agent");
    return ParseOptions(static_cast<int>(args.size()), args.data(), out);
}

}  // namespace

TEST(Options, Defaults) {
    Options o;
    EXPECT_EQ(Parse({}, &o), ParseResult::Run);
    EXPECT_EQ(o.configDir, "../config");
    EXPECT_TRUE(o.service);
    EXPECT_TRUE(o.crashHandlers);
    EXPECT_FALSE(o.havePort);
    EXPECT_FALSE(o.noSnmpPort);
}

TEST(Options, AcceptedCommandLines) {
    struct Case {
        std::vector<const char*> args;
        std::string dir;
        bool service, crash, havePort, noPort;
        int port;
    } cases[] = {
        {{"-f", "/etc/agent", "-d"}, "/etc/agent", false, true, false, false, 0},
        {{"-d", "-s", "-c"}, "../config", true, false, false, false, 0},
        {{"-u"}, "../config", true, true, false, false, 0},
        {{"-p", "161"}, "../config", true, true, true, false, 161},
        {{"-p", "0"}, "../config", true, true, true, false, 0},
        {{"-p", "65535"}, "../config", true, true, true, false, 65535},
        {{"-p", "00161"}, "../config", true, true, true, false, 161},
        {{"-p", "-1"}, "../config", true, true, false, true, 0},
        {{"-p", "-1", "-p", "16161"}, "../config", true, true, true, false, 16161},
        {{"/d", "xf", "dir"}, "dir", false, true, false, false, 0},   // only the second character counts
    };
    for (const Case& c : cases) {
        Options o;
        ASSERT_EQ(Parse(c.args, &o), ParseResult::Run) << c.args[0];
        EXPECT_EQ(o.configDir, c.dir);
        EXPECT_EQ(o.service, c.service);
        EXPECT_EQ(o.crashHandlers, c.crash);
        EXPECT_EQ(o.havePort, c.havePort);
        EXPECT_EQ(o.noSnmpPort, c.noPort);
        if (c.havePort) {
            EXPECT_EQ(o.port, c.port);
        }
    }
}

TEST(Options, RejectedCommandLines) {
    const std::vector<std::vector<const char*>> cases = {
        {"-h"}, {"-x"}, {"-dd"}, {"-"}, {""}, {"--port"},
        {"-p"}, {"-f"}, {"-d", "-p"},
        {"-p", "65536"}, {"-p", "99999999999"}, {"-p", "-2"},
        {"-p", "abc"}, {"-p", "12ab"}, {"-p", ""}, {"-p", " 161"}, {"-p", "+161"}, {"-p", "0x10"},
    };
    for (const auto& args : cases) {
        Options o;
        EXPECT_EQ(Parse(args, &o), ParseResult::Usage) << args.size() << " " << args.back();
    }
}

TEST(Options, VersionStopsTheParse) {
    Options o;
    EXPECT_EQ(Parse({"-v", "-x"}, &o), ParseResult::Version);
    EXPECT_EQ(Parse({"-d", "-v"}, &o), ParseResult::Version);
    EXPECT_EQ(Parse({"-x", "-v"}, &o), ParseResult::Usage);
}

TEST(Options, UsageText) {
    const std::string expected =
        "Usage: ./master-agent -[fhpc]\n\n"
        "  -f <path>  specifies the location of configuration files\n"
        "  -h         this message\n"
        "  -p <port>  specifies the UDP port on which to listen for SNMP requests\n\n";
    EXPECT_EQ(master_agent::UsageText("./master-agent"), expected);
    EXPECT_EQ(master_agent::UsageText(nullptr).substr(0, 15), "Usage: tessaro ");
}
