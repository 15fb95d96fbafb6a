// Application lines made into argument vectors: the operator's template is
// split and expanded, event bindings are inserted literally.
#include "command_line.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using programmable::BuildCommand;
using programmable::CommandEnv;
using programmable::CommandLine;
using V = std::vector<std::string>;

namespace {

// Checks how BuildCommand turns an application template and event bindings into an argument
// vector. Env() supplies fixed paths and a lookup over a small map, so the expected vectors don't
// depend on the real environment. The tests compare whole vectors as well as the flags for
// parameter files and for a program taken from a binding. IsExecutableFile is the exception: it is
// tried on files of the host.
CommandEnv Env()
{
    // Static because the lookup hands out c_str() pointers, which must stay valid after Env()
    // returns.
    static std::map<std::string, std::string> vars = {{"HOME", "/home/agent"}, {"TWO", "a b"}};
    CommandEnv env;
    env.inPath = "/cfg/in7.txt";
    env.outPath = "/cfg/out7.txt";
    env.agentDir = "/opt/agent/bin";
    env.configDir = "/cfg";
    env.hasConfigDir = true;
    env.getenv = [](const std::string& name) -> const char* {
        auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    };
    return env;
}

TEST(CommandLine, TemplatesSplitAndExpand)
{
    struct Case {
        std::string tmpl;
        V binds;
        V args;
    } cases[] = {
        {"/bin/echo a  b\tc", {}, {"/bin/echo", "a", "b", "c"}},
        {"/bin/echo \"two words\" x", {}, {"/bin/echo", "two words", "x"}},
        {"/bin/echo a\\ b \\\"q", {}, {"/bin/echo", "a b", "\"q"}},
        {"/bin/echo \"\"", {}, {"/bin/echo", ""}},
        {"%HOME%/run.sh %UNSET%x 100%% %open", {}, {"/home/agent/run.sh", "x", "100%", "%open"}},
        {"/bin/echo %TWO%", {}, {"/bin/echo", "a", "b"}},   // the operator's own variable may hold words
        {"$AGENTDIR../s.sh $AGENTDIR/t $CONFIGDIR", {}, {"/opt/agent/bin/../s.sh", "/opt/agent/bin/t", "/cfg"}},
        {"/p $INPARAM $OUTPARAM", {}, {"/p", "/cfg/in7.txt", "/cfg/out7.txt"}},
        {"/p !1 !1 !3", {"one"}, {"/p", "one", "one"}},     // twice the same; a missing binding is dropped
        {"/p !!1 x!1y", {"v"}, {"/p", "!1", "xvy"}},
        {"/p !123", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}, {"/p", "l3"}},
        {"   ", {}, {}},
    };
    // Shows where parsing stops: with twelve bindings !123 reads two digits, so it gives binding
    // 12 ("l") followed by a literal 3.
    for (const Case& c : cases)
        EXPECT_EQ(BuildCommand(c.tmpl, c.binds, Env()).args, c.args) << c.tmpl;
}

TEST(CommandLine, BindingsStayOneLiteralArgument)
{
    // Holds quotes, blanks, a variable, a parameter name, a backslash and !1, which would change
    // the result if inserted text were split or expanded again.
    const std::string hostile = "a b \"q\" 'x' ; $(id) `id` %HOME% $INPARAM \\n !1 \t|&>";
    CommandLine cmd = BuildCommand("/bin/echo !1 \"in quotes !1\"", {hostile}, Env());
    EXPECT_EQ(cmd.args, (V{"/bin/echo", hostile, "in quotes " + hostile}));
    EXPECT_FALSE(cmd.inParam);
    // an empty binding is still an argument of its own
    EXPECT_EQ(BuildCommand("/bin/echo !1 x", {""}, Env()).args, (V{"/bin/echo", "", "x"}));
}

TEST(CommandLine, TheProgramNeverComesFromABinding)
{
    // The flag covers the whole first word, so a binding that supplies only its tail, as in
    // /bin/!1, sets it too.
    EXPECT_TRUE(BuildCommand("!1 x", {"/bin/sh"}, Env()).programFromBinding);
    EXPECT_TRUE(BuildCommand("/bin/!1", {"sh"}, Env()).programFromBinding);
    EXPECT_FALSE(BuildCommand("/bin/sh !1", {"x"}, Env()).programFromBinding);
}

TEST(CommandLine, ParameterFilesAreNamedByTheTemplateOnly)
{
    CommandLine c = BuildCommand("/p $INPARAM", {}, Env());
    EXPECT_TRUE(c.inParam);
    EXPECT_FALSE(c.outParam);
    c = BuildCommand("/p !1", {"$OUTPARAM"}, Env());
    EXPECT_FALSE(c.outParam);
    EXPECT_EQ(c.args[1], "$OUTPARAM");
}

TEST(CommandLine, LimitsOnArgumentsAndLength)
{
    std::string tmpl = "/p";
    for (int i = 0; i < 300; ++i)
        tmpl += " w" + std::to_string(i);
    CommandLine c = BuildCommand(tmpl, {}, Env());
    ASSERT_EQ(c.args.size(), programmable::kMaxArgs);
    // The program is argument 0 and w0 argument 1, so w253 is argument 254: the last of 255, with
    // the other words dropped.
    EXPECT_EQ(c.args.back(), "w253");
    std::string longTmpl = "/p " + std::string(5000, 'z');
    // "/p " uses three bytes of the template's limit; the rest is left for the z word.
    EXPECT_EQ(BuildCommand(longTmpl, {}, Env()).args[1].size(), programmable::kMaxTemplateBytes - 3);
}

TEST(CommandLine, ExecutableMeansARegularExecutableFile)
{
    EXPECT_TRUE(programmable::IsExecutableFile("/bin/sh"));
    // Directories carry execute bits as well, so a permission check alone would accept this one.
    EXPECT_FALSE(programmable::IsExecutableFile("/bin"));        // a directory
    EXPECT_FALSE(programmable::IsExecutableFile("/etc/passwd"));  // not executable
    EXPECT_FALSE(programmable::IsExecutableFile("/no/such/file"));
    EXPECT_FALSE(programmable::IsExecutableFile("sh"));           // no PATH search
    EXPECT_FALSE(programmable::IsExecutableFile(""));
}

}  // namespace
