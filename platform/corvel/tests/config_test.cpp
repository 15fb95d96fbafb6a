// The init.cfg store: parsing, typed reads, iteration, changes, files
// beside the configuration, and reads from many threads.

#include "agent/config_store.h"
#include "kx/kx.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Gives each test a directory of its own and points the configuration store at it. The fixture
// holds only the path; the settings live behind free functions shared by the whole process, so a
// test loads the content it depends on.
class Config : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/corvel-config-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        ASSERT_TRUE(corvel::ConfigSetDir(dir_.c_str()));
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    // Writes init.cfg and reads it into the store. A failed ASSERT here leaves only this helper;
    // the calling test goes on.
    void Load(const std::string& content)
    {
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before ConfigLoad opens it. Binary mode keeps CR and NUL bytes as written.
        std::ofstream(dir_ + "/init.cfg", std::ios::binary) << content;
        ASSERT_TRUE(corvel::ConfigLoad());
    }
    // Returns a marker text for a key that is not set, so that "Empty=" (set, with no text) can be
    // told from "NoValue" (not set).
    static std::string Get(const char* key)
    {
        const char* v = nullptr;
        return KXGetIniString(key, &v) ? std::string(v) : std::string("<unset>");
    }
    std::string dir_;
};

TEST_F(Config, ParsesBothLineFormsCommentsAndCrlf)
{
    std::string longLine = "Long=" + std::string(100000, 'v') + "\n";
    // The two sides of the key length limit: 127 characters are accepted and 128 refused, which
    // fits the name[128] buffers used for iteration, with room for the terminator.
    std::string key127(127, 'k'), key128(128, 'q');
    // The line with the NUL is built with its length, 8 bytes, since a plain literal would end at
    // the NUL. "After" comes behind the refused lines and shows that parsing goes on past them.
    Load("# comment\n"
         "   # indented comment=1\n"
         "\n"
         "Plain=1\n"
         "Blank 2\n"
         "  Spaced  =  three words  \n"
         "Tabbed\t4\n"
         "Nested = a = b\n"
         "Hash=pa#ss\n"
         "Crlf=5\r\n"
         "Empty=\n"
         "NoValue\n"
         "=orphan\n" +
         longLine + key127 + "=ok\n" + key128 + "=refused\n" + std::string("Nul=a\0b\n", 8) +
         "After=yes");  // last line without a newline
    // The first "=" or blank ends the key, so "Nested = a = b" gives "a = b". Blanks around the
    // value go, those within it stay, and a "#" inside a value is ordinary text.
    struct Case {
        std::string key, value;
    } cases[] = {
        {"Plain", "1"},       {"Blank", "2"},        {"Spaced", "three words"}, {"Tabbed", "4"},
        {"Nested", "a = b"},  {"Hash", "pa#ss"},     {"Crlf", "5"},             {"Empty", ""},
        {"NoValue", "<unset>"}, {"", "<unset>"},     {"Long", "<unset>"},       {key127, "ok"},
        {key128, "<unset>"},  {"Nul", "<unset>"},    {"After", "yes"},          {"#", "<unset>"},
    };
    for (const auto& c : cases) {
        // The key is cut to 20 characters to keep the long ones from flooding a failure message.
        EXPECT_EQ(c.value, Get(c.key.c_str())) << "key " << c.key.substr(0, 20);
    }
}

TEST_F(Config, RepeatedKeysKeepEveryValueAndTheLastWins)
{
    Load("TrapDestination=127.0.0.1:162 public v1\n"
         "Other=x\n"
         "TrapDestination=127.0.0.1:1162 public v2c\n");
    EXPECT_EQ("127.0.0.1:1162 public v2c", Get("TrapDestination"));
    // Both values come back in file order, although a single read sees only the last.
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1:162 public v1", "127.0.0.1:1162 public v2c"}),
              corvel::ConfigGetAll("TrapDestination"));
    EXPECT_TRUE(corvel::ConfigGetAll("Missing").empty());
    EXPECT_EQ("dflt", corvel::ConfigGetString("Missing", "dflt"));
    // A null default gives an empty string.
    EXPECT_EQ("", corvel::ConfigGetString("Missing", nullptr));
    EXPECT_EQ("x", corvel::ConfigGetString("Other", "dflt"));
}

TEST_F(Config, NumbersAndFlagsThatDoNotParseAreNotSet)
{
    Load("I1=42\nI2=-7\nI3=+5\nI4=2147483647\nI5=-2147483648\n"
         "B1=2147483648\nB2=12abc\nB3=0x10\nB4=\nB5=1 2\nB6=-\n"
         "U1=4294967295\nU2=-5\nU3=4294967296\nU4=0\n"
         "F1=TRUE\nF2=yes\nF3=On\nF4=1\nF5=false\nF6=No\nF7=OFF\nF8=0\nF9=maybe\nF10=2\n");
    // I4 and I5 are the limits of a 32-bit int and B1 is one beyond. The lowest value is written
    // as -2147483647 - 1 because 2147483648 does not fit an int before the minus is applied.
    struct IntCase {
        const char* key;
        int set;
        int value;
    } ints[] = {{"I1", 1, 42},  {"I2", 1, -7}, {"I3", 1, 5}, {"I4", 1, 2147483647},
                {"I5", 1, -2147483647 - 1}, {"B1", 0, 0}, {"B2", 0, 0}, {"B3", 0, 0},
                {"B4", 0, 0},   {"B5", 0, 0},  {"B6", 0, 0}, {"Missing", 0, 0}};
    for (const auto& c : ints) {
        // A value no case uses, so the check below can tell that a failed read left the caller's
        // variable alone.
        int out = 12345;
        EXPECT_EQ(c.set, KXGetIniInteger(c.key, &out)) << c.key;
        EXPECT_EQ(c.set ? c.value : 12345, out) << c.key;
    }
    // U1 is the largest 32-bit value and U3 one more. Negative texts must be refused and not
    // wrapped round to large numbers.
    struct UCase {
        const char* key;
        int set;
        unsigned value;
    } us[] = {{"U1", 1, 4294967295u}, {"U2", 0, 0}, {"U3", 0, 0}, {"U4", 1, 0}, {"I2", 0, 0}};
    for (const auto& c : us) {
        unsigned out = 777;
        EXPECT_EQ(c.set, KXGetIniUnsigned(c.key, &out)) << c.key;
        EXPECT_EQ(c.set ? c.value : 777u, out) << c.key;
    }
    // The words count in any case, and of the numbers only 0 and 1 do: "2" is not taken as true.
    struct FCase {
        const char* key;
        int set;
        int value;
    } flags[] = {{"F1", 1, 1}, {"F2", 1, 1}, {"F3", 1, 1}, {"F4", 1, 1}, {"F5", 1, 0},
                 {"F6", 1, 0}, {"F7", 1, 0}, {"F8", 1, 0}, {"F9", 0, 0}, {"F10", 0, 0}};
    for (const auto& c : flags) {
        int out = 9;
        EXPECT_EQ(c.set, KXGetIniFlag(c.key, &out)) << c.key;
        EXPECT_EQ(c.set ? c.value : 9, out) << c.key;
    }
}

TEST_F(Config, UnparsableNumberIsReportedOnceByName)
{
    Load("Port=sixteen\nSecretKey=hunter2x\n");
    // The capture starts after the load, so only output from the reads is examined.
    testing::internal::CaptureStderr();
    int v;
    KXGetIniInteger("Port", &v);
    KXGetIniInteger("Port", &v);
    KXGetIniUnsigned("SecretKey", reinterpret_cast<unsigned*>(&v));
    std::string err = testing::internal::GetCapturedStderr();
    // The search includes the quotes, so it finds the key as a quoted name and not as part of
    // another word. Looking again from first + 1 shows whether the second read reported it too.
    size_t first = err.find("\"Port\"");
    ASSERT_NE(std::string::npos, first) << err;
    EXPECT_EQ(std::string::npos, err.find("\"Port\"", first + 1)) << err;
    EXPECT_EQ(std::string::npos, err.find("hunter2x")) << "values are never logged";
}

TEST_F(Config, IteratesKeysInFileOrderWithSafeCuts)
{
    std::string longValue;
    for (int i = 0; i < 200; ++i) longValue += "\xc3\xa9";  // 400 bytes of two-byte characters
    Load("Zeta=1\nAlpha=2\nZeta=3\nLongValue=" + longValue + "\n");
    // name is both input and output: the empty string asks for the first key, and each call
    // replaces the key passed in with the next one.
    char name[128] = "";
    char value[256];
    std::vector<std::pair<std::string, std::string>> seen;
    while (KXGetNextIniVar(name, value)) {
        seen.emplace_back(name, value);
        // Ends the test if the iteration never finishes, for instance by going back to a repeated
        // key.
        ASSERT_LT(seen.size(), 10u);
    }
    // Four lines give three keys: Zeta is listed once, at its first place, but with its last
    // value.
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ("Zeta", seen[0].first);
    EXPECT_EQ("3", seen[0].second);
    EXPECT_EQ("Alpha", seen[1].first);
    EXPECT_EQ("LongValue", seen[2].first);
    // The 256-byte buffer has room for 255 bytes and the terminator. Byte 255 would be the first
    // half of a two-byte character, so the cut falls at 254, after 127 whole characters.
    EXPECT_EQ(254u, seen[2].second.size()) << "cut before a split character";
    EXPECT_EQ(longValue.substr(0, 254), seen[2].second);

    // An unknown key ends the iteration; it does not start again from the top.
    strcpy(name, "NotAKey");
    EXPECT_EQ(0, KXGetNextIniVar(name, value));
    EXPECT_EQ(0, KXGetNextIniVar(nullptr, value));
}

TEST_F(Config, ReturnedTextsOutliveChangesAndReloads)
{
    Load("Name=first\n");
    // Callers may keep the returned pointer, so the store must not free or reuse a text when the
    // key is set or the file reloaded. The comparison further down reads the old text after both.
    const char* old = nullptr;
    ASSERT_TRUE(KXGetIniString("Name", &old));
    ASSERT_TRUE(KXSetIniVar("Name", "second"));
    EXPECT_EQ("second", Get("Name"));
    Load("Name=third\n");
    EXPECT_STREQ("first", old);
    EXPECT_EQ("third", Get("Name"));
}

TEST_F(Config, SetIniVarValidatesAndReplacesEveryValue)
{
    Load("T=1\nT=2\n");
    ASSERT_TRUE(KXSetIniVar("T", "3"));
    EXPECT_EQ(std::vector<std::string>{"3"}, corvel::ConfigGetAll("T"));
    ASSERT_TRUE(KXSetIniVar("NewKey", ""));
    EXPECT_EQ("", Get("NewKey"));
    // None of these could be read back from a file as the same key: a blank, tab or "=" would end
    // the key early, and a leading "#" would make the line a comment.
    const char* badKeys[] = {"", "with blank", "a=b", "#x", "tab\tkey"};
    for (const char* k : badKeys) {
        EXPECT_FALSE(KXSetIniVar(k, "v")) << k;
    }
    EXPECT_FALSE(KXSetIniVar(std::string(128, 'k').c_str(), "v"));
    EXPECT_FALSE(KXSetIniVar(nullptr, "v"));
    EXPECT_FALSE(KXSetIniVar("T", nullptr));
    // A value is a single line, so CR and LF are refused; otherwise one value could carry a second
    // line.
    EXPECT_FALSE(KXSetIniVar("T", "line\nsubagent load x"));
    EXPECT_FALSE(KXSetIniVar("T", "cr\r"));
    // The refused calls above must have left the earlier value in place.
    EXPECT_EQ("3", Get("T"));

    // a set value that later turns out unparsable is reported again
    ASSERT_TRUE(KXSetIniVar("Num", "x"));
    // Starts at 5 so that the 8 at the end can only come from the second read. The failed first
    // read must not stick to the key.
    int v = 5;
    EXPECT_FALSE(KXGetIniInteger("Num", &v));
    ASSERT_TRUE(KXSetIniVar("Num", "8"));
    EXPECT_TRUE(KXGetIniInteger("Num", &v));
    EXPECT_EQ(8, v);
}

TEST_F(Config, SecretKeys)
{
    // The cases show that the match ignores case and accepts a longer key that contains the word.
    // Empty and null keys are not secret.
    struct Case {
        const char* key;
        int secret;
    } cases[] = {{"ReadCommunity", 1}, {"WriteCOMMUNITY", 1}, {"ConsolePassword", 1},
                 {"clientsecret", 1},  {"TlsKey", 1},         {"UdpPort", 0},
                 {"LogLevel", 0},      {"", 0},               {nullptr, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.secret, KXIniKeyIsSecret(c.key)) << (c.key ? c.key : "null");
    }
}

TEST_F(Config, DirectoriesAndMissingFile)
{
    EXPECT_STREQ(dir_.c_str(), KXGetConfigDir());
    EXPECT_FALSE(corvel::ConfigSetDir("/nonexistent/dir"));
    EXPECT_FALSE(corvel::ConfigSetDir(""));
    EXPECT_FALSE(corvel::ConfigSetDir(nullptr));
    std::ofstream(dir_ + "/plainfile") << "x";
    EXPECT_FALSE(corvel::ConfigSetDir((dir_ + "/plainfile").c_str()));
    // The four refused calls must not have moved the directory.
    EXPECT_STREQ(dir_.c_str(), KXGetConfigDir());

    // The test does not create this path: the root directory is taken as given, unlike the
    // configuration directory.
    corvel::ConfigSetRootDir("/opt/agent");
    EXPECT_STREQ("/opt/agent", KXGetRootDir());

    // A file that cannot be read again (gone, or a directory in its place)
    // keeps what was read: a cold boot never falls back to defaults.
    Load("Kept=1\n");
    unlink((dir_ + "/init.cfg").c_str());
    EXPECT_FALSE(corvel::ConfigLoad());
    EXPECT_EQ("1", Get("Kept"));
    // The name is free after the unlink, so a directory can take its place; this is the second way
    // for the load to fail.
    ASSERT_EQ(0, mkdir((dir_ + "/init.cfg").c_str(), 0755));
    EXPECT_FALSE(corvel::ConfigLoad());
    EXPECT_EQ("1", Get("Kept"));
    rmdir((dir_ + "/init.cfg").c_str());
}

TEST_F(Config, KeysNobodyReadsAreListedWithTheirLine)
{
    Load("# typo below\n"
         "UsedOne=1\n"
         "WriteComunity=secret\n"
         "UsedAll=a\n"
         "UsedAll=b\n"
         "UdpPort=16161\n"
         "Unread2 x\n");
    KXSetIniVar("SetOnly", "v");   // not from the file: never reported
    int n = 0;
    KXGetIniInteger("UsedOne", &n);
    // One call marks both lines of the key as read.
    corvel::ConfigGetAll("UsedAll");
    // Asking for a key that is not in the file must not add it to the list.
    KXGetIniString("NotInTheFile", nullptr);
    using Unread = std::vector<std::pair<int, std::string>>;
    // The parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(corvel::ConfigUnreadKeys(), (Unread{{3, "WriteComunity"}, {6, "UdpPort"}, {7, "Unread2"}}));
    corvel::ConfigReportUnread();   // the keys the command line may override count as read
    EXPECT_EQ(corvel::ConfigUnreadKeys(), (Unread{{3, "WriteComunity"}, {7, "Unread2"}}));
    corvel::ConfigMarkRead("Unread2");
    EXPECT_EQ(corvel::ConfigUnreadKeys(), (Unread{{3, "WriteComunity"}}));
}

TEST_F(Config, OpensOnlyPlainNamesInsideTheDirectory)
{
    // Paths are refused, and so is ".." within a plain name, as in "a..b".
    const char* refused[] = {"", "..", ".", "../init.cfg", "sub/file", "/etc/passwd", "a..b"};
    for (const char* name : refused) {
        EXPECT_EQ(nullptr, KXOpenConfigFile(name, "r")) << name;
    }
    EXPECT_EQ(nullptr, KXOpenConfigFile(nullptr, "r"));
    EXPECT_EQ(nullptr, KXOpenConfigFile("state.txt", nullptr));
    EXPECT_EQ(nullptr, KXOpenConfigFile("state.txt", "q"));
    EXPECT_EQ(nullptr, KXOpenConfigFile("state.txt", "r"));  // absent

    FILE* f = KXOpenConfigFile("state.txt", "w");
    ASSERT_NE(nullptr, f);
    fputs("saved\n", f);
    EXPECT_EQ(1, KXCloseConfigFile(f));
    struct stat st;
    ASSERT_EQ(0, stat((dir_ + "/state.txt").c_str(), &st));
    // The mask 0007 picks the permission bits for other users; the owner and group bits are left
    // open.
    EXPECT_EQ(0u, st.st_mode & 0007) << "not world-accessible";

    f = KXOpenConfigFile("state.txt", "a+");
    ASSERT_NE(nullptr, f);
    fputs("more\n", f);
    KXCloseConfigFile(f);
    f = KXOpenConfigFile("state.txt", "rb");
    ASSERT_NE(nullptr, f);
    char buf[32] = {};
    // 11 is 6 bytes for "saved" with its newline and 5 for "more", which shows that "a+" kept the
    // old content. One byte less than the buffer is read so that the zeros it was filled with end
    // the string.
    EXPECT_EQ(11u, fread(buf, 1, sizeof buf - 1, f));
    EXPECT_STREQ("saved\nmore\n", buf);
    KXCloseConfigFile(f);
    EXPECT_EQ(nullptr, KXOpenConfigFile("state.txt", "wx"));
    EXPECT_EQ(0, KXCloseConfigFile(nullptr));
}

TEST_F(Config, ReadersOnManyThreadsSeeWholeValues)
{
    Load("Shared=alpha\n");
    std::atomic<bool> stop{false};
    // The readers only count what they find wrong, and the main thread checks the sum after the
    // join.
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const char* v = nullptr;
                // Each write stores one of these two words, so anything else would be a value seen
                // half changed.
                if (KXGetIniString("Shared", &v) && strcmp(v, "alpha") != 0 && strcmp(v, "beta") != 0) {
                    ++bad;
                }
                // The key has one line in the file and each set replaces its values, so two at
                // once would mean a reader saw the list in the middle of a change.
                if (corvel::ConfigGetAll("Shared").size() > 1) {
                    ++bad;
                }
                char name[128] = "";
                char value[256];
                // The body is empty because walking the keys while they change is itself the test.
                while (KXGetNextIniVar(name, value)) {
                }
            }
        });
    }
    for (int i = 0; i < 300; ++i) {
        KXSetIniVar("Shared", i % 2 ? "alpha" : "beta");
        // Reloads at i = 0, 50 and so on up to 250, six times in all, and each brings back "alpha"
        // from the file.
        if (i % 50 == 0) {
            corvel::ConfigLoad();
        }
    }
    // Must come before the joins, since the readers loop until they see it.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(0, bad.load());
}

}  // namespace
