/*
 * Checks how CFileString splits, edits and joins paths, and how it finds the directory of a
 * program. The editing calls change the object in place, and those that return false leave it as
 * it was. Apart from the last test, everything works on text alone and needs no files. That last
 * test builds a small tree under /tmp and changes the working directory of the whole process, so
 * it has to change back before it removes the tree.
 */
#include "sarn/filestring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using sarn::CFileString;

TEST(CFileString, RootAndAbsolute)
{
    EXPECT_TRUE(CFileString("/").IsAbsolute());
    EXPECT_TRUE(CFileString("/").IsRoot());
    EXPECT_TRUE(CFileString("/a").IsAbsolute());
    EXPECT_FALSE(CFileString("/a").IsRoot());
    EXPECT_FALSE(CFileString("").IsAbsolute());
    EXPECT_FALSE(CFileString("").IsRoot());
    // Two leading slashes don't make a path UNC here, although GetHost() does take a host name
    // from such a path.
    EXPECT_FALSE(CFileString("//x").IsUNC());
    EXPECT_EQ(CFileString::SEP, '/');
    EXPECT_EQ(CFileString::WINSEP, '\\');
}

TEST(CFileString, Parts)
{
    struct Case {
        const char* path;
        const char* dir;
        const char* file;
        const char* ext;
        const char* host;
    } cases[] = {
        {"/a", "", "a", "", ""},
        {"/a/", "/a", "", "", ""},
        {"name.txt", "", "name.txt", "txt", ""},
        {"/a.b/c", "/a.b", "c", "b/c", ""},
        {"/a/b", "/a", "b", "", ""},
        {"//srv/share/x", "//srv/share", "x", "", "srv"},
        {"//srv", "/", "srv", "", "srv"},
        {"/srv/x", "/srv", "x", "", ""},
        {"/", "", "", "", ""},
        {"", "", "", "", ""},
    };
    // The last slash splits directory from file name. The extension is whatever follows the last
    // dot of the whole path, so "/a.b/c" gives "b/c". An empty directory doesn't tell "/a" from
    // "name.txt", since both give one.
    for (const Case& c : cases) {
        CFileString p(c.path);
        EXPECT_EQ(p.GetDirectory(), c.dir) << c.path;
        EXPECT_EQ(p.GetFileName(), c.file) << c.path;
        EXPECT_EQ(p.GetExtension(), c.ext) << c.path;
        EXPECT_EQ(p.GetHost(), c.host) << c.path;
    }
}

TEST(CFileString, SeparatorEdits)
{
    struct Case {
        const char* in;
        // The edits have the same signature, so one table can hold the call along with its input
        // and result.
        void (CFileString::*op)();
        const char* out;
    } cases[] = {
        {"/x", &CFileString::PrefixDblSep, "//x"},
        {"x", &CFileString::PrefixDblSep, "//x"},
        {"//x", &CFileString::PrefixDblSep, "//x"},
        {"", &CFileString::PrefixDblSep, "//"},
        {"x", &CFileString::PrefixSep, "/x"},
        {"/x", &CFileString::PrefixSep, "/x"},
        {"", &CFileString::PrefixSep, "/"},
        {"a", &CFileString::AppendSep, "a/"},
        {"a/", &CFileString::AppendSep, "a/"},
        {"", &CFileString::AppendSep, "/"},
        {"a\\b\\c", &CFileString::FixSep, "a/b/c"},
    };
    // Each edit adds only what is lacking: PrefixDblSep turns both "x" and "/x" into "//x" and
    // leaves "//x" alone. An empty path isn't special, so AppendSep turns it into "/", the root.
    for (const Case& c : cases) {
        CFileString p(c.in);
        (p.*c.op)();
        EXPECT_EQ(p, c.out) << c.in;
    }
}

TEST(CFileString, GoUp)
{
    CFileString p("/a/b");
    EXPECT_TRUE(p.GoUp());
    EXPECT_EQ(p, "/a");
    // Cuts at the last slash, so "/a" becomes empty and not "/". With no slash left the call
    // returns false, which ends a loop that climbs until it fails.
    EXPECT_TRUE(p.GoUp());
    EXPECT_EQ(p, "");
    EXPECT_FALSE(p.GoUp());
    CFileString q("abc");
    EXPECT_FALSE(q.GoUp());
    EXPECT_EQ(q, "abc");
}

TEST(CFileString, Append)
{
    // Leading ".." parts climb and an absolute second path replaces the base. A relative base may
    // be climbed past: "a" with "../../x" loses "a" to the first ".." and keeps the second, giving
    // "../x". An absolute base can't, and the call fails.
    struct Case {
        const char* base;
        const char* rel;
        bool ok;
        const char* out;
    } cases[] = {
        {"../config", "in3.txt", true, "../config/in3.txt"},
        {"/a/b/", "../c", true, "/a/c"},
        {"/a/b", "./x", true, "/a/b/x"},
        {"/a/b", "..", true, "/a/"},
        {"a", "../../x", true, "../x"},
        {"/a/b", "", true, "/a/b"},
        {"/a/b", "/etc/x", true, "/etc/x"},
        {"/a/b", "/", true, "/"},
        {"", "x/y", true, "x/y"},
        {"/", "x", true, "/x"},
        {"/a", "//x", true, "//x"},
        {"/a/b", "..foo", true, "/a/foo"},
        // Climbing above the root of an absolute base fails and keeps it.
        {"/", "..", false, "/"},
        {"/a", "../../x", false, "/a"},
        {"/a/b", "../../../etc/passwd", false, "/a/b"},
    };
    for (const Case& c : cases) {
        CFileString p(c.base);
        EXPECT_EQ(p.Append(c.rel), c.ok) << c.base << " + " << c.rel;
        // Checked for failures too: a climb that fails halfway must not leave the base shortened.
        EXPECT_EQ(p, c.out) << c.base << " + " << c.rel;
    }
}

// Names written by a manager or typed at the console must not leave the
// directory they are joined to.
TEST(CFileString, AppendConfinedRefusesEscapes)
{
    // A part that is exactly ".." is refused wherever it stands, even in "a/..", which would end
    // up inside the directory. Names that merely contain two dots are plain names, and "..foo" is
    // joined as it stands, while Append() takes its dots as a climb.
    struct Case {
        const char* name;
        bool ok;
        const char* out;
    } cases[] = {
        {"in3.txt", true, "/etc/agent/config/in3.txt"},
        {"sub/out.txt", true, "/etc/agent/config/sub/out.txt"},
        {"./x", true, "/etc/agent/config/./x"},
        {"..foo", true, "/etc/agent/config/..foo"},
        {"a..b", true, "/etc/agent/config/a..b"},
        {"..", false, nullptr},
        {"../x", false, nullptr},
        {"a/../../x", false, nullptr},
        {"a/..", false, nullptr},
        {"/etc/shadow", false, nullptr},
        {"", false, nullptr},
    };
    for (const Case& c : cases) {
        CFileString p("/etc/agent/config/");
        EXPECT_EQ(p.AppendConfined(c.name), c.ok) << c.name;
        // Refused rows have no expected text; the base must be unchanged instead.
        EXPECT_EQ(p, c.ok ? c.out : "/etc/agent/config/") << c.name;
    }
    CFileString p("/cfg");
    // The length 11 is needed to keep the text behind the NUL; without it the string would end at
    // "ok" and be accepted. The whole string has to be judged, not just the part that C functions
    // see.
    EXPECT_FALSE(p.AppendConfined(CFileString("ok\0/../../x", 11)));
    EXPECT_EQ(p, "/cfg");
}

TEST(CFileString, ProcessPath)
{
    CFileString p("unchanged");
    // An absolute path is simply cut at its last slash, so the result has no trailing slash and is
    // empty for "/prog". Paths found through the file system below do end in one.
    EXPECT_TRUE(p.CalcProcessPath("/usr/bin/prog"));
    EXPECT_EQ(p, "/usr/bin");
    EXPECT_TRUE(p.CalcProcessPath("/prog"));
    EXPECT_EQ(p, "");

    // A writable array, because mkdtemp() puts the real name in place of the X characters.
    char tmpl[] = "/tmp/sarn-path-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    ASSERT_EQ(mkdir((dir + "/bin").c_str(), 0755), 0);
    FILE* f = fopen((dir + "/bin/prog").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // An empty file without execute permission is enough, as the lookup only has to find it.
    fclose(f);
    ASSERT_EQ(symlink((dir + "/bin/prog").c_str(), (dir + "/link").c_str()), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The lookups below use relative names, so they depend on this directory.
    ASSERT_EQ(chdir(dir.c_str()), 0);

    CFileString rel;
    EXPECT_TRUE(rel.CalcProcessPath("./bin/../bin/prog"));
    EXPECT_EQ(rel, dir + "/bin/");
    CFileString viaLink;
    // The link is followed: the result is the directory of the real program, not the one that
    // holds the link.
    EXPECT_TRUE(viaLink.GetProcessPathFromName("link"));
    EXPECT_EQ(viaLink, dir + "/bin/");
    CFileString missing("kept");
    EXPECT_FALSE(missing.CalcProcessPath("no-such-program"));
    EXPECT_EQ(missing, "kept");

    // Leaves the tree before it is deleted. rmdir() removes only empty directories, so the files
    // go first, then bin, then the top.
    ASSERT_EQ(chdir(cwd), 0);
    unlink((dir + "/link").c_str());
    unlink((dir + "/bin/prog").c_str());
    rmdir((dir + "/bin").c_str());
    rmdir(dir.c_str());
}
