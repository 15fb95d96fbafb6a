// File watchers, digests and the glob, run directly on temporary paths with
// a listener that records every report.
#include "digest.h"
#include "fmglob.h"
#include "watcher.h"

#include <corvel/src/agent/config_store.h>
#include <kx/kx.h>
#include <kx_wait.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace filemon;

namespace {

// Owns a fresh directory under /tmp for one test and deletes it, with whatever the test left in
// it, when the object goes out of scope.
class TempDir {
public:
    TempDir()
    {
        char t[] = "/tmp/filemon-watch.XXXXXX";
        dir = mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string operator/(const std::string& n) const { return dir + "/" + n; }
    std::string dir;
};

// Truncating or appending keeps the inode and mode of an existing file, so a second call looks
// like an ordinary modification. The stream closes on return, which puts the bytes in the file
// before the next run looks.
void Write(const std::string& path, const std::string& text, bool append = false)
{
    std::ofstream f(path, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
    f << text;
}

struct Report {
    bool change;
    Message m;
};

class Recorder : public IFileListener {
public:
    void NotifyOnChange(Message& m) override { reports.push_back({true, m}); }
    void NotifyState(Message& m) override { reports.push_back({false, m}); }
    size_t Changes() const
    {
        size_t n = 0;
        for (auto& r : reports)
            n += r.change;
        return n;
    }
    size_t States() const { return reports.size() - Changes(); }
    // The pointer leads into reports and is valid only until the next Run clears them; null means
    // the run gave no change.
    const Message* LastChange() const
    {
        for (auto it = reports.rbegin(); it != reports.rend(); ++it)
            if (it->change)
                return &it->m;
        return nullptr;
    }
    std::vector<std::string> ChangeTexts() const
    {
        std::vector<std::string> out;
        for (auto& r : reports)
            if (r.change)
                out.push_back(r.m.text);
        return out;
    }
    std::vector<Report> reports;
};

// A watcher with one recording listener, run in the calling thread.
struct Watched {
    Watched(const std::string& path, uint32_t attribute, bool follow = false, bool created = false)
        : w(FileWatcher::Create(path, follow, created))
    {
        w->AddListener(&rec, attribute);
    }
    // One run; the recorder then holds only that run's reports.
    Recorder& Run()
    {
        rec.reports.clear();
        w->Run();
        return rec;
    }
    // Declared before w so that it is destroyed after it: the watcher was given the address of
    // this listener.
    Recorder rec;
    std::unique_ptr<FileWatcher> w;
};

std::string Sha1sum(const std::string& path)
{
    std::string cmd = "sha1sum '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[128] = {};
    // The first 40 characters are the 160-bit digest in hexadecimal; the file name that follows
    // them is not wanted.
    size_t n = fread(buf, 1, 40, p);
    pclose(p);
    return std::string(buf, n);
}

// sha1sum's hexadecimal in the data table's form: "%x " per byte.
std::string DigestText(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        char piece[4];
        // A byte below 16 gets one digit, so "0e" becomes "e "; four characters hold two digits,
        // the space and the NUL.
        std::snprintf(piece, sizeof piece, "%x ", static_cast<unsigned>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        out += piece;
    }
    return out;
}

} // namespace

// The first run gives a state and no change; later runs give a change only when the size moved the
// way the attribute asks for. The size goes 5, 9, 9, 1, so growing counts for ATTR_SIZE and
// ATTR_SIZE_INCREASING, shrinking for ATTR_SIZE and ATTR_SIZE_DECREASING.
TEST(FilemonWatcher, SizeAttributesReportStatesAndTheirOwnChanges)
{
    TempDir tmp;
    Write(tmp / "f", "12345");
    // attribute -> {changes after growing, changes after shrinking}
    const struct {
        uint32_t attribute;
        size_t grow, shrink;
    } cases[] = {{ATTR_SIZE, 1, 1}, {ATTR_SIZE_INCREASING, 1, 0}, {ATTR_SIZE_DECREASING, 0, 1}};
    for (auto& c : cases) {
        // The previous case left one byte behind, so each case starts again from five.
        Write(tmp / "f", "12345");
        Watched w(tmp / "f", c.attribute);
        Recorder& first = w.Run();
        ASSERT_EQ(first.States(), 1u) << c.attribute;
        EXPECT_EQ(first.Changes(), 0u);
        EXPECT_EQ(first.reports[0].m.number, 5u);
        EXPECT_EQ(first.reports[0].m.kind, KIND_OTHER);
        Write(tmp / "f", "more", true);
        EXPECT_EQ(w.Run().Changes(), c.grow) << c.attribute;
        EXPECT_EQ(w.rec.reports[0].m.number, 9u);
        EXPECT_EQ(w.Run().Changes(), 0u);
        Write(tmp / "f", "1");
        EXPECT_EQ(w.Run().Changes(), c.shrink) << c.attribute;
    }
}

TEST(FilemonWatcher, ContentsDigestMatchesSha1sumAndChangesOnlyWithTheBytes)
{
    TempDir tmp;
    Write(tmp / "f", "hello world\n");
    Watched w(tmp / "f", ATTR_CONTENTS);
    Recorder& r = w.Run();
    ASSERT_EQ(r.States(), 1u);
    std::string text;
    HashToString(r.reports[0].m.hash, text);
    EXPECT_EQ(text, DigestText(Sha1sum(tmp / "f")));
    // The literal backs up the comparison above, which would also hold if both texts were empty.
    // Its "e " is the byte 0e without the leading zero.
    EXPECT_EQ(text, "22 59 63 63 b3 de 40 b0 6f 98 1f b8 5d 82 31 2e 8c e d5 11 ");

    Write(tmp / "f", "hello world\n");  // same bytes rewritten
    EXPECT_EQ(w.Run().Changes(), 0u);
    Write(tmp / "f", "HELLO world\n");  // other bytes, same length
    EXPECT_EQ(w.Run().Changes(), 1u);
    ASSERT_NE(w.rec.LastChange(), nullptr);
    HashToString(w.rec.LastChange()->hash, text);
    EXPECT_EQ(text, DigestText(Sha1sum(tmp / "f")));
    Write(tmp / "f", "x", true);
    EXPECT_EQ(w.Run().Changes(), 1u);

    // A larger file crosses several 4096-byte blocks.
    std::string big(10000, 'a');
    // 10000 bytes are two full blocks and a rest of 1808, so the file version must carry its state
    // across reads and finish on a partial block to agree with the one-call memory version.
    Write(tmp / "big", big);
    _hash_t h, m;
    ASSERT_TRUE(CalcHash((tmp / "big").c_str(), h));
    ASSERT_TRUE(CalcHash(big.data(), big.size(), m));
    EXPECT_TRUE(HashSame(h, m));
    HashToString(h, text);
    EXPECT_EQ(text, DigestText(Sha1sum(tmp / "big")));
}

// Opening a FIFO without a writer can block and /dev/zero never ends, so the digest has to be
// refused on the file type. The elapsed time at the end shows that no call waited.
TEST(FilemonWatcher, OnlyRegularFilesAreDigestedAndNothingBlocks)
{
    TempDir tmp;
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", (tmp / "zero").c_str()), 0);
    _hash_t h;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(CalcHash((tmp / "fifo").c_str(), h));
    EXPECT_EQ(h.length, 0u);
    EXPECT_FALSE(CalcHash((tmp / "zero").c_str(), h));
    EXPECT_FALSE(CalcHash(tmp.dir.c_str(), h));
    EXPECT_FALSE(CalcHash((tmp / "missing").c_str(), h));
    for (const char* name : {"fifo", "zero"}) {
        // Following is on, so the link named zero is judged as the device it leads to; the state
        // still comes, with an empty digest.
        Watched w(tmp / name, ATTR_CONTENTS, true);
        EXPECT_EQ(w.Run().States(), 1u);
        EXPECT_EQ(w.rec.reports[0].m.hash.length, 0u);
    }
    EXPECT_LT(kxtest::MsSince(t0), 2000);

    // A file that becomes unreadable counts as a change once.
    if (geteuid() != 0) {
        Write(tmp / "f", "abc");
        Watched w(tmp / "f", ATTR_CONTENTS);
        w.Run();
        // Mode 0 keeps the owner from reading but not root, which is why this part runs only for
        // other users.
        chmod((tmp / "f").c_str(), 0);
        EXPECT_EQ(w.Run().Changes(), 1u);
        EXPECT_EQ(w.Run().Changes(), 0u);
    }
}

// The text starts with the sticky, set-user-ID and set-group-ID places, in that order, followed by
// rwx for user, group and others: 04711 gives "-s-" and then "rwx--x--x".
TEST(FilemonWatcher, SecurityTextAndChanges)
{
    std::string text;
    const struct {
        uint32_t mode;
        const char* text;
    } perms[] = {{0644, "---rw-r--r--"}, {07777, "tssrwxrwxrwx"}, {01755, "t--rwxr-xr-x"}, {04711, "-s-rwx--x--x"},
                 {02070, "--s---rwx---"}, {0, "------------"}};
    for (auto& p : perms) {
        PermissionsToString(p.mode, text);
        EXPECT_EQ(text, p.text) << std::oct << p.mode;
    }
    FileWatcher::SecurityToString({0, 0, 0640}, text);
    EXPECT_EQ(text, "---rw-r----- USER=\"root\" GROUP=\"root\"");
    // Ids without an account are printed as signed 32-bit numbers: 4000000000 - 4294967296 =
    // -294967296.
    FileWatcher::SecurityToString({4000000000u, 4000000001u, 0}, text);
    EXPECT_EQ(text, "------------ USER=\"-294967296\" GROUP=\"-294967295\"");

    TempDir tmp;
    Write(tmp / "f", "x");
    chmod((tmp / "f").c_str(), 0644);
    Watched w(tmp / "f", ATTR_SECURITY);
    ASSERT_EQ(w.Run().States(), 1u);
    EXPECT_EQ(w.rec.reports[0].m.security.mode, 0644u);
    EXPECT_EQ(w.rec.reports[0].m.security.uid, geteuid());
    chmod((tmp / "f").c_str(), 0600);
    EXPECT_EQ(w.Run().Changes(), 1u);
    EXPECT_EQ(w.rec.LastChange()->security.mode, 0600u);
    EXPECT_EQ(w.Run().Changes(), 0u);
    if (geteuid() == 0) {
        // Giving a file to another owner normally takes root, hence the check; uid 1 differs from
        // the 0 it was created with.
        ASSERT_EQ(chown((tmp / "f").c_str(), 1, 1), 0);
        EXPECT_EQ(w.Run().Changes(), 1u);
        EXPECT_EQ(w.rec.LastChange()->security.uid, 1u);
    }
}

TEST(FilemonWatcher, DirectoryEntriesNewDeletedAndCounted)
{
    TempDir tmp;
    const std::string d = tmp / "d";
    mkdir(d.c_str(), 0700);
    Write(d + "/a", "1");
    Write(d + "/.hidden", "1");
    Watched added(d, ATTR_NEW_FILES), removed(d, ATTR_DELETED_FILES), counted(d, ATTR_NUMBER_OF_FILES);
    Watched* all[] = {&added, &removed, &counted};
    for (auto* w : all)
        EXPECT_EQ(w->Run().Changes(), 0u);  // first run: no entry is new
    ASSERT_EQ(counted.rec.States(), 1u);
    EXPECT_EQ(counted.rec.reports[0].m.number, 1u);  // dot names are never entries
    EXPECT_EQ(counted.rec.reports[0].m.kind, KIND_DIRECTORY);

    Write(d + "/b", "1");
    mkdir((d + "/sub").c_str(), 0700);
    EXPECT_EQ(added.Run().ChangeTexts(), (std::vector<std::string>{d + "/b", d + "/sub"}));
    EXPECT_EQ(added.Run().Changes(), 0u);  // reported once
    EXPECT_EQ(counted.Run().Changes(), 1u);
    // a, b and sub count; a subdirectory is an entry like a file and .hidden is not.
    EXPECT_EQ(counted.rec.LastChange()->number, 3u);
    removed.Run();

    unlink((d + "/a").c_str());
    EXPECT_EQ(removed.Run().ChangeTexts(), std::vector<std::string>{d + "/a"});
    EXPECT_EQ(removed.Run().Changes(), 0u);
    // Added and removed between two runs: never reported.
    Write(d + "/c", "1");
    unlink((d + "/c").c_str());
    EXPECT_EQ(added.Run().Changes(), 0u);
    EXPECT_EQ(removed.Run().Changes(), 0u);

    // A directory that appears after the monitor's first run: every entry is new.
    const std::string e = tmp / "e";
    mkdir(e.c_str(), 0700);
    Write(e + "/x", "1");
    Watched late(e, ATTR_NEW_FILES, false, true);
    EXPECT_EQ(late.Run().ChangeTexts(), std::vector<std::string>{e + "/x"});
}

TEST(FilemonWatcher, DeletionCreationAndChangeTime)
{
    TempDir tmp;
    Write(tmp / "f", "1");
    Watched del(tmp / "f", ATTR_DELETION);
    // While the file exists this attribute gives no report, not even a state.
    EXPECT_TRUE(del.Run().reports.empty());
    unlink((tmp / "f").c_str());
    ASSERT_EQ(del.Run().Changes(), 1u);
    EXPECT_EQ(del.rec.reports[0].m.text, tmp / "f");
    EXPECT_EQ(del.rec.reports[0].m.attribute, ATTR_DELETION);
    EXPECT_TRUE(del.w->Gone());

    // Back after the monitor's first run: a new watcher reports the creation,
    // and its status change time, in its first run only.
    Write(tmp / "f", "1");
    Watched made(tmp / "f", ATTR_CREATION, false, true);
    ASSERT_EQ(made.Run().Changes(), 1u);
    EXPECT_EQ(made.rec.reports[0].m.text, tmp / "f");
    EXPECT_EQ(made.Run().Changes(), 0u);
    Watched ctime(tmp / "f", ATTR_CHANGE_TIME, false, true);
    EXPECT_EQ(ctime.Run().Changes(), 1u);
    EXPECT_EQ(ctime.Run().Changes(), 0u);
    // Without the created flag the first run only records the time to compare with.
    Watched ctimeOld(tmp / "f", ATTR_CHANGE_TIME);
    EXPECT_EQ(ctimeOld.Run().Changes(), 0u);

    // Times: a touch to another modification time is a change.
    Watched mtime(tmp / "f", ATTR_WRITE_TIME);
    mtime.Run();
    // Access and modification time are both set to a fixed second long past, which differs from
    // the time of the write above.
    struct timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (tmp / "f").c_str(), ts, 0), 0);
    ASSERT_EQ(mtime.Run().Changes(), 1u);
    EXPECT_EQ(mtime.rec.LastChange()->time, 1000000000);
}

TEST(FilemonWatcher, RelativeUpdateTimeEveryRunAfterTheFirst)
{
    TempDir tmp;
    Write(tmp / "f", "1");
    Watched w(tmp / "f", ATTR_RELATIVE_UPDATE);
    EXPECT_EQ(w.Run().Changes(), 0u);
    for (int i = 0; i < 2; ++i) {
        // Read after the previous run, so waiting until the uptime exceeds before + 1 puts at
        // least two ticks between the runs: from 500 the wait ends at 502 or later. The file
        // itself stays untouched, so the change comes from the passing of time alone.
        const uint32_t before = KXGetSysUpTime();
        ASSERT_TRUE(kxtest::Eventually([&] { return KXGetSysUpTime() > before + 1; }));
        ASSERT_EQ(w.Run().Changes(), 1u);
        EXPECT_GE(w.rec.LastChange()->hundredths, 2u);
    }
}

TEST(FilemonWatcher, KindChangeIsNewForThatRunOnlyAndLinksFollowTheSetting)
{
    TempDir tmp;
    Write(tmp / "p", "12");
    Watched w(tmp / "p", ATTR_SIZE);
    w.Run();
    unlink((tmp / "p").c_str());
    mkdir((tmp / "p").c_str(), 0700);
    EXPECT_EQ(w.Run().Changes(), 0u);  // a new path this run: state only
    EXPECT_EQ(w.w->Kind(), KIND_DIRECTORY);
    rmdir((tmp / "p").c_str());
    Write(tmp / "p", "1234567");
    EXPECT_EQ(w.Run().Changes(), 0u);
    Write(tmp / "p", "1", true);
    EXPECT_EQ(w.Run().Changes(), 1u);  // and an ordinary file again after that

    Write(tmp / "target", "0123456789");
    ASSERT_EQ(symlink("target", (tmp / "link").c_str()), 0);
    Watched own(tmp / "link", ATTR_SIZE, false), through(tmp / "link", ATTR_SIZE, true);
    // A link's own size is the length of its target text, and "target" has 6 characters; following
    // it gives the 10 bytes of the file.
    EXPECT_EQ(own.Run().reports[0].m.number, 6u);  // the link's own size
    EXPECT_EQ(own.rec.reports[0].m.kind, KIND_OTHER);
    EXPECT_EQ(through.Run().reports[0].m.number, 10u);
}

TEST(FilemonWatcher, GlobTakesTheDirectoryLiterallyAndFiltersByType)
{
    TempDir tmp;
    // Read as a pattern this name would also match aXbY, with * for X and ? for Y, and decoy would
    // then show up in the results.
    const std::string d = tmp / "a*[b]?";
    mkdir(d.c_str(), 0700);
    mkdir((tmp / "aXbY").c_str(), 0700);
    Write(tmp / "aXbY/decoy", "1");
    Write(d + "/x.log", "1");
    Write(d + "/y.txt", "1");
    Write(d + "/.h.log", "1");
    mkdir((d + "/sub.log").c_str(), 0700);
    std::vector<std::string> names;
    // Type 1 asks for files, 2 for directories and 3 for both; names come sorted, and .h.log is
    // left out under each pattern.
    const struct {
        const char* pattern;
        uint32_t type;
        std::vector<std::string> names;
    } cases[] = {
        {"*", 1, {"x.log", "y.txt"}},
        {"*", 2, {"sub.log"}},
        {"*", 3, {"sub.log", "x.log", "y.txt"}},
        {"*.log", 3, {"sub.log", "x.log"}},
        {"nothing*", 3, {}},
    };
    for (auto& c : cases) {
        // names is shared by the cases and still holds the last result, so the call has to replace
        // its contents; no match is an empty list and still returns 0.
        EXPECT_EQ(Glob::glob_fm(d, c.pattern, names, c.type), 0);
        EXPECT_EQ(names, c.names) << c.pattern << " " << c.type;
    }
    EXPECT_EQ(Glob::glob_fm(d + "/", "*", names, 1), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"x.log", "y.txt"}));

    std::string out;
    // The result is the offset at which the name begins: 5 after "/tmp/", with no second slash
    // when the directory ends in one, and 0 when it is empty.
    EXPECT_EQ(Glob::fileappend(out, "/tmp", "a"), 5u);
    EXPECT_EQ(out, "/tmp/a");
    EXPECT_EQ(Glob::fileappend(out, "/tmp/", "a"), 5u);
    EXPECT_EQ(Glob::fileappend(out, "", "a"), 0u);
    EXPECT_EQ(out, "a");
    // A single bit gives its position counted from 1: 16384 is 2^14 and gives 15. A value with two
    // bits set, such as 3, gives 0.
    EXPECT_EQ(FileWatcher::AttributeReverseLookup(1), 1u);
    EXPECT_EQ(FileWatcher::AttributeReverseLookup(16384), 15u);
    EXPECT_EQ(FileWatcher::AttributeReverseLookup(3), 0u);
}

// The agent's own files are neither digested nor listed, whatever link
// leads to them, also when the link is made after the watcher started.
TEST(FilemonWatcher, OwnFilesAreNeitherDigestedNorListed)
{
    TempDir conf, tmp;
    Write(conf / "init.cfg", "WriteCommunity=secret\n");
    Write(conf / "web.cfg", "1");
    // Makes conf the agent's configuration directory, by which init.cfg becomes an own file;
    // web.cfg beside it stays an ordinary one.
    ASSERT_TRUE(corvel::ConfigSetDir(conf.dir.c_str()));
    corvel::ConfigLoad();

    // a directory's listing leaves the own files out
    Watched listed(conf.dir, ATTR_NUMBER_OF_FILES), added(conf.dir, ATTR_NEW_FILES, false, true);
    ASSERT_EQ(listed.Run().States(), 1u);
    EXPECT_EQ(listed.rec.reports[0].m.number, 1u);
    EXPECT_EQ(added.Run().ChangeTexts(), std::vector<std::string>{conf / "web.cfg"});

    // a file digested until its name leads to init.cfg
    Write(tmp / "f", "mine\n");
    // Both watchers start on an ordinary file, so the check for own files has to be made again in
    // later runs and not just at the start.
    Watched followed(tmp / "f", ATTR_CONTENTS, true), notFollowed(tmp / "f", ATTR_CONTENTS, false);
    ASSERT_EQ(followed.Run().States(), 1u);
    ASSERT_EQ(notFollowed.Run().States(), 1u);
    ASSERT_EQ(unlink((tmp / "f").c_str()), 0);
    ASSERT_EQ(symlink((conf / "init.cfg").c_str(), (tmp / "f").c_str()), 0);
    EXPECT_TRUE(followed.Run().reports.empty());
    std::string own;
    HashToString(notFollowed.Run().reports.at(0).m.hash, own);   // the link itself, never its target
    EXPECT_TRUE(own.empty()) << own;
    _hash_t h;
    EXPECT_FALSE(CalcHash((tmp / "f").c_str(), h));
    EXPECT_EQ(h.length, 0u);
    ASSERT_EQ(unlink((tmp / "f").c_str()), 0);
    // A hard link has no target path to resolve; only the identity of the file it shares with
    // init.cfg can give it away. Both directories lie under /tmp, as link() needs one file system.
    ASSERT_EQ(link((conf / "init.cfg").c_str(), (tmp / "f").c_str()), 0);
    EXPECT_TRUE(followed.Run().reports.empty());
    EXPECT_FALSE(CalcHash((tmp / "f").c_str(), h));
}
