/*
 * Exercises the stash library through its C interface and then checks the result on disk by
 * reading the raw files back. A fixture gives each test an empty directory of its own and a short
 * lock wait, and most tests open records there by full path; the name tests build paths under the
 * default directory instead. Helpers read bytes, modes and header fields without going through the
 * library, so a mistake in the library cannot hide itself. Lock tests fork a child to hold the
 * lock, and the stale-record test forks children that end at once to obtain ids of ended
 * processes. Process-wide settings (umask, timer, directory, lock timeout) are put back after use,
 * because later tests run in the same process.
 */
#include <quem/stash.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/quem_test_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        // The overload with an error code reports failure without throwing; an exception leaving a
        // destructor would end the whole test run.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// A file that cannot be opened reads as an empty string. Closing a descriptor drops the fcntl
// locks this process has on that file, which does no harm here because the library holds its locks
// only during a call.
std::string ReadAll(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// O_TRUNC keeps the inode of an existing file, so a handle already open on it sees the new
// content. A failed assertion in here returns from the helper only; the calling test carries on.
void WriteFile(const std::string& p, const std::string& content, mode_t mode = 0600) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // The mode given to open is filtered by the umask, this one is not.
    fchmod(fd, mode);
    close(fd);
}

// Permission bits of the entry itself, a link not being followed; 0 when there is no entry.
mode_t ModeOf(const std::string& p) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Uses lstat, so a dangling symbolic link counts as existing.
bool Exists(const std::string& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
}

// Mirrors the 16-byte header at the start of a record, which the library keeps private; order and
// width of the fields must match it.
struct HeaderFields {
    int32_t pid, fd, count, pathLen;
};

// Content shorter than 16 bytes yields all zeros instead of a read past its end.
HeaderFields HeaderOf(const std::string& content) {
    HeaderFields h{};
    if (content.size() >= sizeof h)
        memcpy(&h, content.data(), sizeof h);
    return h;
}

// A child process that holds a lock on path until it is killed; fcntl locks
// belong to processes, so a thread would not do.
pid_t HoldLock(const std::string& path, short type) {
    // The child writes one byte once it has the lock, so the caller gets the process id back only
    // when the lock is in force.
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
        struct flock fl {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        // A child that fails ends without writing. _exit skips the exit handlers and stdio buffers
        // copied from the parent, which would otherwise run or be flushed twice.
        if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0)
            _exit(1);
        char c = 1;
        (void)!write(ready[1], &c, 1);
        for (;;)
            pause();
    }
    // The parent must drop its own write end first: while it stays open, the read below would wait
    // forever for a child that ended without writing. With it closed, that read returns 0, c stays
    // 0 and the result is -1.
    close(ready[1]);
    char c = 0;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    return c == 1 ? pid : -1;
}

// Once waitpid returns, the child's descriptors are closed and its lock is gone, so the caller can
// expect to get the lock at once.
void Reap(pid_t pid) {
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
}

// With STASH_FULLPATH the format is the path itself.
STASH_T* OpenPath(unsigned flags, const std::string& p) {
    // The trailing 0 is never read: with this flag BuildPath copies the path before it touches the
    // arguments, so a percent sign in the path would do no harm either.
    return StashOpen(flags | STASH_FULLPATH, p.c_str(), 0);
}

class StashTest : public ::testing::Test {
protected:
    TempDir dir;
    int savedTimeout = 0;
    // The timeout is process-wide, so the previous value is kept for TearDown. 200 ms instead of
    // the default 1000 keeps the tests that run into it short.
    void SetUp() override { savedTimeout = StashSetLockTimeout(200); }
    void TearDown() override { StashSetLockTimeout(savedTimeout); }
};

} // namespace

TEST_F(StashTest, RecordNames) {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    char exe[PATH_MAX];
    ASSERT_NE(realpath("/proc/self/exe", exe), nullptr);
    // Repeats the replacement InstallationSuffix makes: "/opt/quem" becomes "_opt_quem".
    auto underscored = [](std::string s) {
        for (char& c : s)
            if (c == '/')
                c = '_';
        return s;
    };
    const std::string exeDir = underscored(fs::path(exe).parent_path().string());

    ASSERT_STREQ(StashSetExecName("/proc/self/exe"), exe);
    // The suffix depends on the low four bits being exactly 1: 0x0011 & 0xF is 1 and gets it,
    // 0x0003 & 0xF is 3 and does not.
    struct Case {
        unsigned flags;
        std::string expected;
    } cases[] = {
        {0x0000, "/var/tmp/quemNameTest_42"},
        {0x0002, "/var/tmp/quemNameTest_42"},
        {0x0001, "/var/tmp/quemNameTest_42@" + exeDir},
        {0xB801, "/var/tmp/quemNameTest_42@" + exeDir},   // the daemon's flags word
        {0x0011, "/var/tmp/quemNameTest_42@" + exeDir},   // only the low four bits count
        {0x0003, "/var/tmp/quemNameTest_42"},
    };
    for (const Case& c : cases) {
        // Read-only opens of records that do not exist: nothing is created.
        STASH_T* h = StashOpen(c.flags & ~0x8000u, "quemNameTest_%d", 42);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(StashPath(h), c.expected) << std::hex << c.flags;
        // The open fails after the path is built, so StashPath works on a handle whose status is
        // an error.
        EXPECT_EQ(StashStatus(h), ENOENT);
        StashClose(h);
    }

    // "." (unresolvable executable): the current directory, kept whole.
    EXPECT_EQ(StashSetExecName("/nonexistent/quem/binary"), nullptr);
    // A failed call does not keep the earlier executable path; it resets the name to ".".
    EXPECT_STREQ(StashGetExecName(), ".");
    STASH_T* h = StashOpen(1, "quemNameTest_%s", "x");
    EXPECT_EQ(StashPath(h), "/var/tmp/quemNameTest_x@" + underscored(cwd));
    StashClose(h);
    // The name is global to the process, so the resolvable one is put back.
    StashSetExecName("/proc/self/exe");
}

TEST_F(StashTest, BadNamesAreRefused) {
    // 1100 characters exceed STASH_PATH_MAX (1023) even before a directory is added.
    const std::string longName(1100, 'a');
    struct Case {
        unsigned flags;
        std::string fmt;
        int err;
    } cases[] = {
        {0x8000, "../etc/quemEscape", EINVAL},   // a name never leaves the directory
        {0x8000, "sub/quemEscape", EINVAL},
        {0x8000, "..", EINVAL},
        {0x8000, "", EINVAL},
        {0x8000, longName, ENAMETOOLONG},
        {0x8200, "/tmp/" + longName, ENAMETOOLONG},
        {0x8200, "", EINVAL},
    };
    for (const Case& c : cases) {
        // A full path is itself the format, while a plain name goes through "%s" so that the name
        // check sees exactly this text.
        STASH_T* h = (c.flags & STASH_FULLPATH) ? StashOpen(c.flags, c.fmt.c_str(), 0)
                                                : StashOpen(c.flags, "%s", c.fmt.c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(StashStatus(h), c.err) << c.fmt.substr(0, 40);
        EXPECT_EQ(StashPut(h, "x", 1), 0);
        // A failed handle still owns its memory and has to be closed like any other.
        StashClose(h);
    }
    EXPECT_FALSE(Exists("/etc/quemEscape"));
}

TEST_F(StashTest, MissingRecordReadOnly) {
    STASH_T* h = OpenPath(0, dir / "absent");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(StashStatus(h), ENOENT);
    char buf[16];
    EXPECT_EQ(StashGet(h, buf, sizeof buf), 0);
    EXPECT_EQ(StashPut(h, "x", 1), 0);
    StashClose(h);
    EXPECT_FALSE(Exists(dir / "absent"));
    StashClose(nullptr);
}

TEST_F(StashTest, PlainRecordLifecycle) {
    // The flags are STASH_OWN and STASH_FULLPATH plus the mode bits: 0xA200 adds 0644, 0xC200 adds
    // 0666, and 0xE200 has both, where 0666 wins.
    struct Case {
        unsigned flags;
        mode_t mode;
    } cases[] = {{0x8200, 0600}, {0xA200, 0644}, {0xC200, 0666}, {0xE200, 0666}};
    // Under this mask a file opened with 0666 would end up 0600; the library passes because it
    // sets the mode with fchmod.
    const mode_t oldMask = umask(077);   // the requested permissions hold regardless
    for (const Case& c : cases) {
        const std::string p = dir / "plain";
        STASH_T* h = OpenPath(c.flags, p);
        ASSERT_EQ(StashStatus(h), 0);
        EXPECT_EQ(ModeOf(p), c.mode);
        ASSERT_EQ(StashPut(h, "01234567890123456789", 20), 1);
        // Five of the six characters are passed, so "!" must not appear, and the 15 bytes left of
        // the longer first write must be cut off.
        ASSERT_EQ(StashPut(h, "4711\n!", 5), 1);
        EXPECT_EQ(ReadAll(p), "4711\n");

        STASH_T* reader = OpenPath(STASH_FULLPATH, p);
        ASSERT_EQ(StashStatus(reader), 0);
        // StashGet adds no terminator; the zeroed buffer supplies it for the string comparison.
        char buf[128] = {};
        EXPECT_EQ(StashGet(reader, buf, sizeof buf), 5);
        EXPECT_STREQ(buf, "4711\n");
        // The exclusive lock is refused at once on a read-only descriptor, so this does not wait
        // for the timeout.
        EXPECT_EQ(StashPut(reader, "x", 1), 0);       // a reader cannot write
        StashClose(reader);
        EXPECT_TRUE(Exists(p));                        // nor remove

        StashClose(h);
        EXPECT_FALSE(Exists(p));
    }
    umask(oldMask);
}

TEST_F(StashTest, HeaderRecordLayoutAndCounts) {
    const std::string p = dir / "hdr";
    STASH_T* h = OpenPath(0x8202, p);
    ASSERT_EQ(StashStatus(h), 0);
    ASSERT_EQ(StashPut(h, "AAAAAAAAAAAAAAAAAAAA", 20), 1);
    ASSERT_EQ(StashPut(h, "secret", 6), 1);

    std::string content = ReadAll(p);
    HeaderFields hf = HeaderOf(content);
    EXPECT_EQ(hf.pid, getpid());
    EXPECT_EQ(hf.count, 1);
    ASSERT_EQ(hf.pathLen, static_cast<int32_t>(p.size()));
    // Header, stored path, data. With the 25-character path this directory gives, the data starts
    // at 16 + 25 = 41 and the file is 47 bytes long, the longer first write having been truncated.
    EXPECT_EQ(content.size(), 16 + p.size() + 6);
    EXPECT_EQ(content.substr(16, p.size()), p);
    EXPECT_EQ(content.substr(16 + p.size()), "secret");
    EXPECT_EQ(ModeOf(p), 0600);

    // A second owning open counts itself; read-only openers neither count
    // nor remove.
    STASH_T* second = OpenPath(0x8202, p);
    // Both handles belong to one process, whose fcntl locks do not conflict with each other. The
    // second open finds the file, reads its header and raises the count from 1 to 2.
    ASSERT_EQ(StashStatus(second), 0);
    EXPECT_EQ(HeaderOf(ReadAll(p)).count, 2);
    STASH_T* reader = OpenPath(0x0202, p);
    ASSERT_EQ(StashStatus(reader), 0);
    EXPECT_EQ(HeaderOf(ReadAll(p)).count, 2);
    char buf[64] = {};
    EXPECT_EQ(StashGet(reader, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "secret");
    StashClose(reader);
    EXPECT_TRUE(Exists(p));
    EXPECT_EQ(HeaderOf(ReadAll(p)).count, 2);

    // The count drops from 2 to 1 only, yet the record goes, because STASH_OWN is enough for
    // removal.
    StashClose(second);            // an owning handle removes the record
    EXPECT_FALSE(Exists(p));
    StashClose(h);                 // the file is gone: nothing else is touched
}

TEST_F(StashTest, ExclusiveCreationFailsOnExistingRecord) {
    const std::string p = dir / "excl";
    WriteFile(p, "old");
    // 0x8600 includes STASH_EXCLUSIVE, so the library stops at EEXIST instead of trying to open
    // the existing file.
    STASH_T* h = OpenPath(0x8600, p);
    EXPECT_EQ(StashStatus(h), EEXIST);
    StashClose(h);
    EXPECT_EQ(ReadAll(p), "old");   // a failed handle removes nothing
}

TEST_F(StashTest, StaleOwnRecordIsReusedWithoutChmod) {
    const std::string p = dir / "stale";
    WriteFile(p, "99999\nleftover", 0600);
    STASH_T* h = OpenPath(0xC200, p);
    ASSERT_EQ(StashStatus(h), 0);
    EXPECT_EQ(ModeOf(p), 0600);     // only a file this handle created gets new permissions
    // The 14 old bytes shrink to 4; without the truncation the tail of the old record would follow
    // the new id.
    ASSERT_EQ(StashPut(h, "123\n", 4), 1);
    EXPECT_EQ(ReadAll(p), "123\n");
    // An owning handle without a header removes the record even though it did not create it.
    StashClose(h);
    EXPECT_FALSE(Exists(p));
}

TEST_F(StashTest, SymlinkAtRecordPathIsNeverFollowed) {
    const std::string victim = dir / "victim";
    const std::string link = dir / "record";
    WriteFile(victim, "precious", 0600);
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);

    // Owner and reader, each with and without a header. For an owner the exclusive create reports
    // EEXIST on the link, and the second open, which does not follow links, gives ELOOP.
    for (unsigned flags : {0xA200u, 0xC202u, 0x0200u, 0x0202u}) {
        STASH_T* h = OpenPath(flags, link);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(StashStatus(h), ELOOP) << std::hex << flags;
        EXPECT_EQ(StashPut(h, "pwned", 5), 0);
        char buf[16];
        EXPECT_EQ(StashGet(h, buf, sizeof buf), 0);
        // Refused for an unusable handle, which stays in place, so closing h afterwards is still
        // right.
        EXPECT_EQ(StashRecover(&h), 0);
        StashClose(h);
    }
    EXPECT_EQ(ReadAll(victim), "precious");
    EXPECT_EQ(ModeOf(victim), 0600);
    EXPECT_TRUE(Exists(link));

    // A dangling link must not make the stash create its target.
    const std::string target = dir / "created-through-link";
    const std::string dangling = dir / "dangling";
    ASSERT_EQ(symlink(target.c_str(), dangling.c_str()), 0);
    // O_CREAT with O_EXCL does not follow a link even when its target is absent, so the target is
    // never made.
    STASH_T* h = OpenPath(0x8200, dangling);
    EXPECT_EQ(StashStatus(h), ELOOP);
    StashClose(h);
    EXPECT_FALSE(Exists(target));
}

TEST_F(StashTest, HardLinkedOrSpecialFilesAreRefused) {
    const std::string victim = dir / "victim";
    const std::string link = dir / "record";
    WriteFile(victim, "precious", 0600);
    ASSERT_EQ(::link(victim.c_str(), link.c_str()), 0);
    STASH_T* h = OpenPath(0xA200, link);
    // The link count of 2 is seen before the lock, the mode change or any write, so the other
    // name's content and mode stay as they were.
    EXPECT_EQ(StashStatus(h), EPERM);
    StashClose(h);
    EXPECT_EQ(ReadAll(victim), "precious");
    EXPECT_EQ(ModeOf(victim), 0600);
    EXPECT_TRUE(Exists(link));

    // A FIFO would block a plain open for reading.
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (unsigned flags : {0x0200u, 0x8200u}) {
        auto start = std::chrono::steady_clock::now();
        // O_NONBLOCK lets the open return without a peer at the other end; the file type check
        // then refuses the FIFO.
        h = OpenPath(flags, fifo);
        EXPECT_EQ(StashStatus(h), EPERM);
        StashClose(h);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
    EXPECT_TRUE(Exists(fifo));
}

TEST_F(StashTest, ForeignOwnedRecordIsLeftAlone) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    const std::string p = dir / "foreign";
    WriteFile(p, "1\n", 0666);
    ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(p.c_str(), 0666), 0);

    // Owner, owner with header and reader: a reader would accept root's files too, but this one
    // belongs to neither root nor the effective user.
    for (unsigned flags : {0xA200u, 0x8202u, 0x0200u}) {
        STASH_T* h = OpenPath(flags, p);
        EXPECT_EQ(StashStatus(h), EPERM) << std::hex << flags;
        EXPECT_EQ(StashPut(h, "666\n", 4), 0);
        StashClose(h);
    }
    EXPECT_EQ(ReadAll(p), "1\n");
    EXPECT_EQ(ModeOf(p), 0666);
    EXPECT_TRUE(Exists(p));
}

TEST_F(StashTest, HostileHeaderIsNotTrusted) {
    const std::string p = dir / "hdr";
    const std::string victim = dir / "victim";
    WriteFile(victim, "precious");

    STASH_T* h = OpenPath(0xC202, p);
    ASSERT_EQ(StashStatus(h), 0);
    ASSERT_EQ(StashPut(h, "data", 4), 1);

    // Someone who can write the record (0666) points its stored path at
    // another file: closing removes only the record itself.
    {
        HeaderFields hf{1, 3, 1, static_cast<int32_t>(victim.size())};
        // Truncating keeps the inode, so h still refers to this very file and reads the planted
        // header.
        int fd = open(p.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, &hf, sizeof hf), static_cast<ssize_t>(sizeof hf));
        ASSERT_EQ(write(fd, victim.data(), victim.size()), static_cast<ssize_t>(victim.size()));
        close(fd);
    }
    // Path lengths that point outside any record: reads and writes refuse.
    for (int32_t len : {-5, 1 << 30, INT32_MAX}) {
        // ReadHeader accepts 0 to 1023 only. Without that check the length would be added to the
        // data offset, and a put would write far beyond the record.
        HeaderFields hf{1, 3, 1, len};
        int fd = open(p.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, &hf, sizeof hf), static_cast<ssize_t>(sizeof hf));
        close(fd);
        char buf[16];
        EXPECT_EQ(StashGet(h, buf, sizeof buf), 0) << len;
        EXPECT_EQ(StashPut(h, "x", 1), 0) << len;
    }
    // A short header: nothing to read.
    WriteFile(p, "short", 0666);
    char buf[16];
    EXPECT_EQ(StashGet(h, buf, sizeof buf), 0);

    StashClose(h);   // header unreadable: the record is kept, the victim too
    EXPECT_EQ(ReadAll(victim), "precious");
}

TEST_F(StashTest, CloseRemovesOnlyTheFileItOpened) {
    const std::string p = dir / "rec";
    STASH_T* h = OpenPath(0x8200, p);
    ASSERT_EQ(StashStatus(h), 0);
    ASSERT_EQ(rename(p.c_str(), (dir / "moved").c_str()), 0);
    // A new inode under the old name. The open handle keeps the old inode in use, so the new file
    // cannot receive the same number, and the comparison on close tells them apart.
    WriteFile(p, "someone else's");
    StashClose(h);
    EXPECT_EQ(ReadAll(p), "someone else's");
}

TEST_F(StashTest, HeldLockTimesOutInsteadOfHanging) {
    const std::string p = dir / "locked";
    STASH_T* h = OpenPath(0xA200, p);
    ASSERT_EQ(StashStatus(h), 0);
    ASSERT_EQ(StashPut(h, "1\n", 2), 1);

    // Anybody who can read the record can hold a shared lock on it.
    pid_t holder = HoldLock(p, F_RDLCK);
    ASSERT_GT(holder, 0);
    auto start = std::chrono::steady_clock::now();
    // The child's shared lock excludes the exclusive one a put needs, so the put polls until the
    // 200 ms are over and gives up before writing.
    EXPECT_EQ(StashPut(h, "2\n", 2), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::seconds(2));
    char buf[8] = {};
    EXPECT_EQ(StashGet(h, buf, sizeof buf), 2);     // shared locks still coexist

    STASH_T* second = OpenPath(0xA200, p);
    // The second handle opened an existing file, so when its lock wait runs out it closes the
    // descriptor without removing the path.
    EXPECT_EQ(StashStatus(second), ETIMEDOUT);
    StashClose(second);
    EXPECT_TRUE(Exists(p));                          // the failed opener removed nothing
    Reap(holder);

    EXPECT_EQ(StashPut(h, "3\n", 2), 1);
    EXPECT_EQ(ReadAll(p), "3\n");

    // An exclusive holder blocks readers, too, for the bounded time only.
    holder = HoldLock(p, F_WRLCK);
    ASSERT_GT(holder, 0);
    EXPECT_EQ(StashGet(h, buf, sizeof buf), 0);
    Reap(holder);
    StashClose(h);
}

namespace {
volatile sig_atomic_t g_alarms = 0;
void OnAlarm(int) { g_alarms = g_alarms + 1; }
} // namespace

TEST_F(StashTest, LockWaitSurvivesSignals) {
    const std::string p = dir / "sig";
    WriteFile(p, "x");
    pid_t holder = HoldLock(p, F_WRLCK);
    ASSERT_GT(holder, 0);

    struct sigaction sa {}, old {};
    sa.sa_handler = OnAlarm;     // no SA_RESTART: every tick interrupts
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old);
    // First tick after 20 ms, then one every 20 ms.
    itimerval tick{{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &tick, nullptr);

    pid_t releaser = fork();
    // Interval timers are not inherited across fork, so no tick cuts this sleep short. The lock is
    // freed after 300 ms, about 15 ticks into the parent's wait.
    if (releaser == 0) {
        usleep(300000);
        kill(holder, SIGKILL);
        _exit(0);
    }
    int fd = open(p.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Succeeds only if an interrupted wait goes on: the 3000 ms limit leaves ample room beyond the
    // 300 ms the lock is held.
    EXPECT_EQ(LockFileTimed(fd, 1, 3000), 1);
    itimerval off{};
    // The timer stops before the old handler returns, since a late SIGALRM with the default action
    // would end the process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GT(g_alarms, 3);
    EXPECT_EQ(LockFile(fd, 2), 1);
    close(fd);
    waitpid(releaser, nullptr, 0);
    // The killed holder stays a zombie until here, so its id cannot have passed to another process
    // that this would kill.
    Reap(holder);

    EXPECT_EQ(LockFile(-1, 0), 0);
    // An unknown kind fails before the descriptor is used, so descriptor 0 is not touched.
    EXPECT_EQ(LockFile(0, 7), 0);
}

TEST_F(StashTest, RecoverRecreatesRemovedRecord) {
    struct Case {
        unsigned flags;
        size_t size;
    } cases[] = {{0xA200, 6}, {0xA200, 5000}, {0x8202, 9}};
    for (const Case& c : cases) {
        const std::string p = dir / "pid";
        STASH_T* h = OpenPath(c.flags, p);
        ASSERT_EQ(StashStatus(h), 0);
        std::string data(c.size, 'z');
        // Replaces five of the fill characters, so the length stays c.size.
        data.replace(0, 5, "4242\n");
        ASSERT_EQ(StashPut(h, data.data(), static_cast<int>(data.size())), 1);
        const std::string before = ReadAll(p);

        ASSERT_EQ(unlink(p.c_str()), 0);
        // The old descriptor still reaches the unlinked content, which is copied into a new file
        // at the same path.
        ASSERT_EQ(StashRecover(&h), 1);
        ASSERT_NE(h, nullptr);
        const std::string after = ReadAll(p);
        if (c.flags & STASH_HEADER) {
            // Same bytes, except the creator descriptor now names the new one.
            ASSERT_EQ(after.size(), before.size());
            // Bytes 0 to 7 are process id and descriptor, and only the descriptor may differ; from
            // byte 8 on come count, path length, path and data.
            EXPECT_EQ(after.substr(8), before.substr(8));
            EXPECT_EQ(HeaderOf(after).pid, getpid());
        } else {
            EXPECT_EQ(after, before);           // long records are copied whole
            EXPECT_EQ(ModeOf(p), 0644);
        }
        char buf[8] = {};
        EXPECT_EQ(StashGet(h, buf, 5), 5);
        EXPECT_STREQ(buf, "4242\n");

        // Recovering a record that is still there leaves it as it was.
        ASSERT_EQ(StashRecover(&h), 1);
        const size_t skip = (c.flags & STASH_HEADER) ? 8 : 0;
        EXPECT_EQ(ReadAll(p).substr(skip), after.substr(skip));

        StashClose(h);
        EXPECT_FALSE(Exists(p));
    }
    STASH_T* none = nullptr;
    EXPECT_EQ(StashRecover(&none), 0);
    EXPECT_EQ(StashRecover(nullptr), 0);
}

namespace {

// The id of a process that has ended and been reaped.
pid_t DeadPid() {
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int st = 0;
    // An unreaped child still exists for kill with signal 0, so without this wait the library
    // would take it for alive.
    waitpid(pid, &st, 0);
    return pid;
}

} // namespace

// Only regular one-link files of ours, named exactly as our records, whose
// process is gone, go; a live process, a link, a foreign or locked file, a
// record being written and any other name stay.
TEST_F(StashTest, StaleRecordsOfEndedProcessesAreRemoved) {
    // A guard object, so the default directory comes back even when a failed assertion leaves the
    // test early.
    struct Directory {
        explicit Directory(const std::string& d) { StashSetDirectory(d.c_str()); }
        ~Directory() { StashSetDirectory(nullptr); }
    } records(dir.path);
    const std::string dead = std::to_string(DeadPid());
    const std::string live = std::to_string(getpid());
    // gone tells whether the sweep must remove the file.
    struct Case {
        std::string name;
        std::string data;
        bool gone;
    };
    // Process id in the name.
    std::vector<Case> byName = {
        {"pwrec_" + dead, "x", true},
        {"pwrec_" + live, "x", false},
        {"pwrec_0" + dead, "x", false},                 // not a name we make
        {"pwrec_" + dead + "x", "x", false},
        {"pwrec_" + dead + "@_opt", "x", false},        // no suffix for these
        {"other_" + dead, "x", false},
        {"pwrec_", "x", false},
    };
    // Process id as the data; any installation suffix.
    std::vector<Case> byData = {
        {"pidrec_161@_opt_a", dead + "\n", true},
        {"pidrec_0", dead, true},
        {"pidrec_162@_opt_b", live + "\n", false},
        {"pidrec_163", "", false},                      // being written
        {"pidrec_164", dead + "\nmore", false},
        {"pidrec_165", "-" + dead + "\n", false},
        {"pidrec_166x", dead + "\n", false},
    };
    for (const auto* cases : {&byName, &byData})
        for (const Case& c : *cases)
            WriteFile(dir / c.name, c.data);

    // Unsafe or busy entries with dead processes' names stay.
    const std::string target = dir / "target";
    // The name fits neither prefix, so the sweeps pass it by; its data would qualify the links
    // made to it below if they were followed or accepted.
    WriteFile(target, dead + "\n");
    const std::string linked = "pwrec_" + std::to_string(DeadPid());
    ASSERT_EQ(symlink(target.c_str(), (dir / linked).c_str()), 0);
    const std::string hard = "pidrec_170";
    // Raises the link count of target to 2, which alone disqualifies this entry: its name and data
    // are those of a stale record.
    ASSERT_EQ(link(target.c_str(), (dir / hard).c_str()), 0);
    const std::string fifo = "pwrec_" + std::to_string(DeadPid());
    ASSERT_EQ(mkfifo((dir / fifo).c_str(), 0600), 0);
    const std::string locked = "pwrec_" + std::to_string(DeadPid());
    WriteFile(dir / locked, "x");
    // The sweep tries its shared lock once without waiting, so this exclusive lock makes it skip
    // the record.
    const pid_t holder = HoldLock(dir / locked, F_WRLCK);
    ASSERT_GT(holder, 0);
    // Stays empty without root, and the final loop passes over an empty name.
    std::string foreign;
    if (geteuid() == 0) {
        foreign = "pwrec_" + std::to_string(DeadPid());
        WriteFile(dir / foreign, "x");
        ASSERT_EQ(chown((dir / foreign).c_str(), 65534, 65534), 0);
    }

    EXPECT_EQ(StashRemoveStale(STASH_STALE_PID_IN_NAME, "pwrec_"), 1);
    // The two are pidrec_161 with its suffix and pidrec_0, a lone zero being a valid number.
    EXPECT_EQ(StashRemoveStale(STASH_STALE_SUFFIX, "pidrec_"), 2);
    // The holder has to live through both sweeps; freed earlier, its record would be removed and
    // the count above would be off.
    Reap(holder);
    for (const auto* cases : {&byName, &byData})
        for (const Case& c : *cases)
            EXPECT_EQ(Exists(dir / c.name), !c.gone) << c.name;
    for (const std::string& name : {linked, hard, fifo, locked, foreign})
        EXPECT_TRUE(name.empty() || Exists(dir / name)) << name;
    EXPECT_EQ(ReadAll(target), dead + "\n");

    // Bad prefixes and a missing directory are refused.
    EXPECT_EQ(StashRemoveStale(0, ""), -1);
    EXPECT_EQ(StashRemoveStale(0, "../pwrec_"), -1);
    // Setting the directory does not check that it exists; the sweep finds out when it opens it.
    StashSetDirectory((dir / "missing").c_str());
    EXPECT_EQ(StashRemoveStale(0, "pidrec_"), -1);
    EXPECT_EQ(std::string(StashSetDirectory(nullptr)), "/var/tmp");
}
