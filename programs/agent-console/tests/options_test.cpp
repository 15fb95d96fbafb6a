/*
 * Checks how the console client's command line becomes an Options value, a ParseResult and a usage
 * text. Each parse goes through a helper that puts a program name in front of the arguments, and
 * starts from a fresh Options so that nothing carries over between cases. Accepted lines are
 * checked field by field, refused ones by exact message, usage flag and exit code.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace console {
namespace {

// Takes the vector by value, so adding the program name leaves the caller's table row unchanged.
ParseResult Parse(std::vector<const char*> args, Options* o) {
    args.insert(args.begin(), "agent-console");
    return ParseOptions(static_cast<int>(args.size()), args.data(), o);
}

TEST(Options, DefaultsAndValues) {
    Options o;
    ASSERT_TRUE(Parse({}, &o).ok);
    EXPECT_EQ(o.host, "127.0.0.1");
    EXPECT_EQ(o.retries, 9);
    EXPECT_EQ(o.timeout, 1);
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.listenPort, 0);
    EXPECT_FALSE(o.noResolve || o.encrypt || o.havePasswordFile || o.haveCommand);

    Options p;
    // Mixes both spellings of a value, attached as in -r3 and separate as in -t 7; the bare last
    // word becomes the host.
    ASSERT_TRUE(Parse({"-r3", "-t", "7", "-p16161", "-l", "40000", "-n", "-e", "-w/tmp/pw", "-c", "snmp get 1",
                       "agenthost"},
                      &p)
                    .ok);
    EXPECT_EQ(p.retries, 3);
    EXPECT_EQ(p.timeout, 7);
    EXPECT_EQ(p.port, 16161);
    EXPECT_EQ(p.listenPort, 40000);
    EXPECT_TRUE(p.noResolve && p.encrypt);
    EXPECT_EQ(p.passwordFile, "/tmp/pw");
    EXPECT_EQ(p.command, "snmp get 1");
    EXPECT_EQ(p.host, "agenthost");

    Options q;  // an empty -w value is kept (and reported when read)
    ASSERT_TRUE(Parse({"-w", ""}, &q).ok);
    EXPECT_TRUE(q.havePasswordFile);
    EXPECT_EQ(q.passwordFile, "");
}

TEST(Options, ErrorsTable) {
    struct Case {
        std::vector<const char*> args;
        std::string error;
        bool usage;
        int code;
    };
    // Only an unknown parameter or -h asks for the usage text. A number too long to convert is an
    // invalid value, while 65536 converts and is then out of range.
    const std::vector<Case> cases = {
        {{"-x"}, "Unknown parameter: -x\n", true, kExitUsage},
        {{"-"}, "Unknown parameter: -\n", true, kExitUsage},
        {{"-p"}, "Missing argument to -p parameter\n", false, kExitUsage},
        {{"-c"}, "Missing argument to -c parameter\n", false, kExitUsage},
        {{"-pabc"}, "Invalid value \"abc\"\n", false, kExitUsage},
        {{"-p", "12x"}, "Invalid value \"12x\"\n", false, kExitUsage},
        {{"-p", ""}, "Invalid value \"\"\n", false, kExitUsage},
        {{"-p", "99999999999999999999"}, "Invalid value \"99999999999999999999\"\n", false, kExitUsage},
        {{"-p0"}, "Value 0 out of range (1..65535)\n", false, kExitUsage},
        {{"-p", "65536"}, "Value 65536 out of range (1..65535)\n", false, kExitUsage},
        {{"-r", "-1"}, "Value -1 out of range (0..9999)\n", false, kExitUsage},
        {{"-t0"}, "Value 0 out of range (1..3600)\n", false, kExitUsage},
        {{"-h"}, "", true, kExitOk},
    };
    for (const auto& c : cases) {
        Options o;
        ParseResult r = Parse(c.args, &o);
        // Even -h gives ok false, with an empty error and kExitOk, so exitCode is what separates
        // help from a failure.
        EXPECT_FALSE(r.ok) << c.error;
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.showUsage, c.usage) << c.error;
        EXPECT_EQ(r.exitCode, c.code) << c.error;
    }
}

TEST(Options, UsageText) {
    const std::string u = UsageText("agent-console");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(u.rfind("Usage: agent-console [<options>] [<hostname>]\nOptions:\n", 0), 0u);
    EXPECT_NE(u.find("    -r <num>  Maximum number of retries (0..9999)\n"), std::string::npos) << u;
    EXPECT_NE(u.find("    -p <num>  UDP port of agent to open console on (1..65535)\n"), std::string::npos);
    EXPECT_NE(u.find("    -n        Don't resolve the host name\n"), std::string::npos);
    EXPECT_NE(u.find("    -c <str>  Connect to console, execute this command and exit (6 when it reports an error)\n"),
              std::string::npos);
    // Two heading lines leave nine for the options, so adding or dropping a line fails here.
    EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 11);
}

}  // namespace
}  // namespace console
