/*
 * Checks the agent's command line parser and its usage text. Tables of argument lists are run one
 * by one, each with a fresh Options: accepted lines are compared with the expected fields, refused
 * ones with the exact message or just the Usage result. The remaining tests cover where a parse
 * stops and how the usage text is laid out.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using master_agent::Options;
using master_agent::ParseOptions;
using master_agent::ParseResult;

namespace {

// Supplies the program name the parser skips and passes no error string, so refused lines run
// through here also cover the null error case.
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
    // Fields an argument list does not mention are expected at their defaults. The rows with a
    // repeated or opposing option, such as "-d -s" and "-p -1 -p 16161", show that the later one
    // wins.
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
    };
    for (const Case& c : cases) {
        Options o;
        ASSERT_EQ(Parse(c.args, &o), ParseResult::Run) << c.args[0];
        EXPECT_EQ(o.configDir, c.dir);
        EXPECT_EQ(o.service, c.service);
        EXPECT_EQ(o.crashHandlers, c.crash);
        EXPECT_EQ(o.havePort, c.havePort);
        EXPECT_EQ(o.noSnmpPort, c.noPort);
        // The port has a meaning only when havePort is set, so rows without it leave the number
        // unchecked.
        if (c.havePort) {
            EXPECT_EQ(o.port, c.port);
        }
    }
}

TEST(Options, RejectedCommandLinesSayWhy) {
    struct Case {
        std::vector<const char*> args;
        std::string error;
    } cases[] = {
        {{"-x"}, "unknown option \"-x\""},
        {{"-dd"}, "unknown option \"-dd\""},
        {{"-"}, "unknown option \"-\""},
        {{""}, "unknown option \"\""},
        {{"--port"}, "unknown option \"--port\""},
        {{"/d"}, "unknown option \"/d\""},   // options start with "-"
        {{"xf", "dir"}, "unknown option \"xf\""},
        {{"config"}, "unknown option \"config\""},
        {{"-p"}, "-p needs a port"},
        {{"-d", "-p"}, "-p needs a port"},
        {{"-f"}, "-f needs a configuration directory"},
        {{"-f", ""}, "-f needs a configuration directory"},
        {{"-p", "99999"}, "-p 99999: not a port (a number 0..65535, or -1 for no SNMP port)"},
        {{"-p", "65536"}, "-p 65536: not a port (a number 0..65535, or -1 for no SNMP port)"},
    };
    for (const Case& c : cases) {
        Options o;
        // The row is const, so the program name goes into a copy. The parser is called directly
        // here because the helper has no way to return the message.
        std::vector<const char*> args = c.args;
        args.insert(args.begin(), "master-agent");
        std::string error;
        EXPECT_EQ(ParseOptions(static_cast<int>(args.size()), args.data(), &o, &error), ParseResult::Usage)
            << c.error;
        EXPECT_EQ(error, c.error);
    }
    // Values that a looser number conversion might let through. "99999999999" fails on length,
    // "12ab" at its third character and "0x10" at the x; a leading blank or plus sign is refused
    // because only digits count.
    const std::vector<std::vector<const char*>> values = {
        {"-p", "99999999999"}, {"-p", "-2"}, {"-p", "abc"}, {"-p", "12ab"}, {"-p", ""},
        {"-p", " 161"}, {"-p", "+161"}, {"-p", "0x10"},
    };
    for (const auto& args : values) {
        Options o;
        EXPECT_EQ(Parse(args, &o), ParseResult::Usage) << args.back();
    }
}

TEST(Options, HelpInEitherForm) {
    for (const char* h : {"-h", "--help"}) {
        Options o;
        // The -d in front does not keep help from being reported, and the unknown -x behind it is
        // never reached.
        EXPECT_EQ(Parse({"-d", h, "-x"}, &o), ParseResult::Help) << h;
    }
}

// Whichever comes first decides: -v before -x gives the version, -x before -v gives the usage
// error.
TEST(Options, VersionStopsTheParse) {
    Options o;
    EXPECT_EQ(Parse({"-v", "-x"}, &o), ParseResult::Version);
    EXPECT_EQ(Parse({"-d", "-v"}, &o), ParseResult::Version);
    EXPECT_EQ(Parse({"-x", "-v"}, &o), ParseResult::Usage);
}

TEST(Options, UsageTextListsEveryOption) {
    const std::string text = master_agent::UsageText("./master-agent");
    EXPECT_EQ(text.rfind("Usage: ./master-agent [-f <dir>] [-p <port>] [-d | -s] [-c] [-v] [-h]\n", 0), 0u) << text;
    // The line break and two blanks tie each entry to the start of its own line, so the same
    // letters in the synopsis at the top do not count as a match.
    for (const char* option : {"\n  -f <dir> ", "\n  -p <port> ", "\n  -d ", "\n  -s ", "\n  -c ", "\n  -v ",
                               "\n  -h, --help "}) {
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
    // The expected text is exactly 20 characters including the final blank, which shows that a
    // null program name falls back to the built-in one.
    EXPECT_EQ(master_agent::UsageText(nullptr).substr(0, 20), "Usage: master-agent ");
}
