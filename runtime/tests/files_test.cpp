/*
 * Exercises CUnixFile against real files: opening, line and block reads, writing, sizes beyond 32
 * bits, locks, and the static copy, move and search helpers. Each test gets a fresh temporary
 * directory that is removed afterwards, and creates its files there through the fixture. Results
 * are checked by reading files back independently of the class, and by looking at its protected
 * state through a derived probe. Where a test needs a second lock owner or a process-wide limit,
 * it forks a child and learns the outcome through pipes or the exit status.
 */
#include "sarn/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using sarn::CFileString;
using sarn::COpFile;
using sarn::CString;
using sarn::CUnixFile;

namespace {

class Files : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/sarn-files-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf " + m_dir).c_str()), 0); }

    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    // The mode is set again after writing because the umask can strip bits at creation, and an
    // existing file keeps its old mode on open. A failed assertion leaves only this helper, not
    // the calling test.
    void Write(const std::string& name, const std::string& content, mode_t mode = 0644)
    {
        int fd = ::open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
        ::chmod(Path(name).c_str(), mode);
    }

    // Returns a marker for a file that cannot be opened, so that a missing file never compares
    // equal to an empty one.
    std::string Read(const std::string& path) const
    {
        std::string out;
        FILE* f = fopen(path.c_str(), "rb");
        if (!f)
            return "<missing>";
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
        return out;
    }

    std::string m_dir;
};

// A derived reader, as the log monitor writes one: it sees m_path, m_state
// and m_fd.
class ProbeFile : public CUnixFile {
public:
    using CUnixFile::CUnixFile;
    void SetPath(const CFileString& p) { m_path = p; }
    // The tests below expect 0 after a failed open, 1 while usable, 2 after a refused lock and 3
    // once a read has met the end of the file.
    int State() const { return m_state; }
    int Fd() const { return m_fd; }
};

} // namespace

TEST_F(Files, OpenModes)
{
    Write("exists", "x");
    // Names that get created or must be missing are used once each, so no row depends on a file
    // made by an earlier one. The repeated "exists" shows that CREATE_NEW refuses a file that is
    // already there.
    struct Case {
        const char* name;
        COpFile::EOpenMode mode;
        bool ok;
    } cases[] = {
        {"exists", COpFile::READ_ONLY, true},
        {"missing0", COpFile::READ_ONLY, false},
        {"missing1", COpFile::READ_WRITE, false},
        {"new2", COpFile::READ_WRITE_CREATE, true},
        {"missing3", COpFile::READ_WRITE_TRUNCATE, false},
        {"new4", COpFile::CREATE_TRUNCATE, true},
        {"exists", COpFile::CREATE_NEW, false},
        {"new5", COpFile::CREATE_NEW, true},
    };
    for (const Case& c : cases) {
        ProbeFile f(CFileString(Path(c.name)));
        EXPECT_EQ(f.Open(c.mode), c.ok) << c.name << " mode " << c.mode;
        EXPECT_EQ(f.State(), c.ok ? 1 : 0) << c.name;
        EXPECT_EQ(f.Fd() >= 0, c.ok) << c.name;
        f.Close();
    }
    ProbeFile f(CFileString(Path("exists")));
    // A mode value that Open does not accept must fail without leaving the object in an open
    // state.
    EXPECT_FALSE(f.Open(static_cast<COpFile::EOpenMode>(6)));
    EXPECT_EQ(f.State(), 0);
    // The descriptor is not inherited by programs the agent starts.
    ASSERT_TRUE(f.Open(COpFile::READ_ONLY));
    EXPECT_TRUE(fcntl(f.Fd(), F_GETFD) & FD_CLOEXEC);
    f.Close();
}

TEST_F(Files, CloseWithoutDescriptorClosesNothing)
{
    // Holds an unrelated descriptor open, so that a stray close by the objects below can be
    // noticed.
    int probe = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    CUnixFile never(CFileString(Path("nothing")));
    EXPECT_EQ(never.Close(), 0);
    Write("f", "data");
    CUnixFile twice(CFileString(Path("f")));
    ASSERT_TRUE(twice.Open(COpFile::READ_ONLY));
    EXPECT_EQ(twice.Close(), 0);
    EXPECT_EQ(twice.Close(), 0);
    EXPECT_NE(fcntl(probe, F_GETFD), -1);
    // Descriptor 0 is checked as well, because an object that took 0 to mean "not open" would
    // close standard input.
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    ::close(probe);
}

TEST_F(Files, GetLineRules)
{
    std::string longLine(20000, 'L');
    Write("lines", "one\r\n\ntwo\n" + longLine + "\nlast");
    ProbeFile f(CFileString(Path("lines")));
    ASSERT_TRUE(f.Open(COpFile::READ_ONLY));
    CString s;
    // The newline is removed but the carriage return stays, which makes four characters.
    EXPECT_EQ(f.GetLine(s), 4u);
    EXPECT_EQ(s, "one\r");
    EXPECT_EQ(f.GetLine(s), 0u);
    EXPECT_EQ(f.State(), 1);  // an empty line, not the end
    EXPECT_EQ(f.GetLine(s), 3u);
    EXPECT_EQ(s, "two");
    EXPECT_EQ(f.GetLine(s), longLine.size());
    EXPECT_EQ(s, longLine);
    EXPECT_EQ(f.GetLine(s), 4u);
    EXPECT_EQ(s, "last");
    // The last line has no newline, so the call that returns it also meets the end. State 3
    // therefore does not mean that this call returned nothing; callers must use the line before
    // they stop.
    EXPECT_EQ(f.State(), 3);
    EXPECT_EQ(f.GetLine(s), 0u);
    EXPECT_EQ(f.State(), 3);
    f.Close();
    // Reading after Close returns 0 and leaves the caller's string as it was.
    CString untouched("keep");
    EXPECT_EQ(f.GetLine(untouched), 0u);
    EXPECT_EQ(untouched, "keep");
}

TEST_F(Files, GetLineIntoBuffer)
{
    Write("lines", "ab\ncdefgh\nij");
    ProbeFile f(CFileString(Path("lines")));
    ASSERT_TRUE(f.Open(COpFile::READ_ONLY));
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(f.GetLine(buf, 16), 2u);
    // The newline is stored in the buffer but not counted: 2 is returned although three bytes
    // belong to the line.
    EXPECT_EQ(std::string(buf, 3), "ab\n");
    EXPECT_EQ(buf[3], 'c');  // read ahead, but the file position is behind the newline
    EXPECT_EQ(f.GetLine(buf, 4), 4u);  // buffer full without a newline
    // All four bytes hold data, so there is no room for a terminator and callers must go by the
    // returned length. The next call continues the same line with "gh".
    EXPECT_EQ(std::string(buf, 4), "cdef");
    EXPECT_EQ(f.GetLine(buf, 16), 2u);
    EXPECT_EQ(std::string(buf, 2), "gh");
    EXPECT_EQ(f.GetLine(buf, 16), 2u);
    EXPECT_EQ(f.State(), 3);
    f.Close();
}

TEST_F(Files, GetBufChunksAndPosition)
{
    std::string content;
    // The repeating alphabet makes a wrong offset visible: 100 % 26 is 22, so the second block of
    // 100 must begin with 'w'.
    for (int i = 0; i < 1000; ++i)
        content.push_back(static_cast<char>('a' + i % 26));
    Write("data", content);
    ProbeFile f(CFileString(Path("data")));
    ASSERT_TRUE(f.Open(COpFile::READ_ONLY));
    CString s("old");
    EXPECT_EQ(f.GetBuf(s, 100), 100u);
    EXPECT_EQ(s, content.substr(0, 100));
    EXPECT_EQ(f.State(), 1);
    EXPECT_EQ(f.GetBuf(s, 100), 100u);
    EXPECT_EQ(s, content.substr(100, 100));
    char raw[2000];
    // 200 of the 1000 bytes are already consumed, so the request for 2000 comes up short at 800
    // and sets the end state.
    EXPECT_EQ(f.GetBuf(raw, 2000), 800u);
    EXPECT_EQ(std::string(raw, 800), content.substr(200));
    EXPECT_EQ(f.State(), 3);
    // Seeking back clears the end state, and the next read gets the last ten bytes.
    EXPECT_TRUE(f.Seek(-10, COpFile::FROM_END));
    EXPECT_EQ(f.State(), 1);
    EXPECT_EQ(f.GetBuf(s, 100), 10u);
    EXPECT_FALSE(f.Seek(0, static_cast<COpFile::ESeekMethod>(7)));
    // Even a refused seek leaves state 1, although the read before it came up short.
    EXPECT_EQ(f.State(), 1);
    f.Close();
    EXPECT_EQ(f.GetBuf(raw, 10), 0u);
}

TEST_F(Files, WriteSizeTruncateTimes)
{
    ProbeFile f(CFileString(Path("out")));
    ASSERT_TRUE(f.Open(COpFile::CREATE_TRUNCATE));
    EXPECT_EQ(f.PutLine(CString("first")), 6u);
    // The length argument limits the text to "second", and the added newline makes 7. Together
    // with 6 and 4 this gives the 17 bytes checked below.
    EXPECT_EQ(f.PutLine("second line", 6), 7u);
    EXPECT_EQ(f.PutBuf(CString("tail")), 4u);
    EXPECT_EQ(f.GetSize(), 17u);
    EXPECT_EQ(f.GetSize64(), 17);
    // Five bytes keep "first" and drop even its newline.
    EXPECT_TRUE(f.Truncate(5));
    EXPECT_EQ(f.GetSize(), 5u);
    EXPECT_TRUE(f.SetTimes(1000000000u, 1200000000u));
    unsigned a = 0, m = 0, c = 0;
    // The third time is not compared, because the system sets a file's change time itself and
    // SetTimes cannot choose it.
    EXPECT_TRUE(f.GetTimes(a, m, c));
    EXPECT_EQ(a, 1000000000u);
    EXPECT_EQ(m, 1200000000u);
    unsigned ts = 0;
    EXPECT_TRUE(f.GetTimestamp(ts));
    EXPECT_EQ(ts, 1200000000u);
    f.Close();
    EXPECT_EQ(Read(Path("out")), "first");
    EXPECT_EQ(f.PutBuf("x", 1), 0u);
}

// Log files outgrow 32 bits; sizes must saturate, never wrap, and the
// 64-bit accessors must see the real size and position.
TEST_F(Files, LargeFileSizesDoNotWrap)
{
    ProbeFile f(CFileString(Path("sparse")));
    ASSERT_TRUE(f.Open(COpFile::CREATE_TRUNCATE));
    // This is 4294971296; cut to 32 bits it would read as 4096, whereas GetSize must report the
    // largest 32-bit value. Truncating upwards makes a sparse file, so the test does not write 4
    // GB.
    const int64_t big = (int64_t(1) << 32) + 4096;
    ASSERT_TRUE(f.Truncate64(big));
    EXPECT_EQ(f.GetSize64(), big);
    EXPECT_EQ(f.GetSize(), 0xFFFFFFFFu);
    ASSERT_TRUE(f.Seek64(big - 2, COpFile::FROM_START));
    EXPECT_EQ(f.GetPosition64(), big - 2);
    char buf[8];
    // The position is two bytes before the end, so a request for eight gets two and sets the end
    // state.
    EXPECT_EQ(f.GetBuf(buf, 8), 2u);
    EXPECT_EQ(f.State(), 3);
    f.Close();
}

TEST_F(Files, IsChangedFollowsModificationTime)
{
    Write("watched", "a");
    // A fixed time in the past keeps the test independent of the clock and of time stamp
    // resolution.
    ASSERT_EQ(std::system(("touch -d @1500000000 " + Path("watched")).c_str()), 0);
    CUnixFile f(CFileString(Path("watched")));
    ASSERT_TRUE(f.Open(COpFile::READ_ONLY));
    // The first call reports a change because there is no earlier observation; the second finds
    // the same time and reports none.
    EXPECT_TRUE(f.IsChanged());
    EXPECT_FALSE(f.IsChanged());
    // Moves only the modification time, by 100 seconds, and leaves the access time as it was.
    EXPECT_TRUE(f.SetTimes(1500000000u, 1500000100u));
    EXPECT_TRUE(f.IsChanged());
    EXPECT_FALSE(f.IsChanged());
    f.Close();
    EXPECT_FALSE(f.IsChanged());
}

TEST_F(Files, WriteLockHeldElsewhereFailsAtOnce)
{
    Write("locked", "x");
    // The first pipe tells the parent that the lock is held before it tries its own. The second
    // keeps the child, and so its lock, alive until the parent has seen the refusals.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CUnixFile f(CFileString(Path("locked")));
        bool ok = f.Open(COpFile::READ_WRITE) && f.WriteLock();
        char c = ok ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        // _exit skips the test framework's cleanup, which belongs to the parent alone.
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    ProbeFile f(CFileString(Path("locked")));
    ASSERT_TRUE(f.Open(COpFile::READ_WRITE));
    EXPECT_FALSE(f.WriteLock());
    EXPECT_EQ(f.State(), 2);
    EXPECT_FALSE(f.ReadLock());
    (void)!write(done[1], "x", 1);
    int status = 0;
    // Waiting for the child's exit ensures that its lock is gone before the next attempt, which
    // must also bring the state back from 2 to 1.
    waitpid(child, &status, 0);
    EXPECT_TRUE(f.WriteLock());
    EXPECT_EQ(f.State(), 1);
    EXPECT_TRUE(f.Unlock());
    f.Close();
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        ::close(fd);
}

TEST_F(Files, ExistsDeleteAndLastError)
{
    Write("f", "x");
    EXPECT_TRUE(CUnixFile::Exists(CFileString(Path("f"))));
    EXPECT_EQ(CUnixFile::DelFile(CFileString(Path("f"))), 0);
    EXPECT_FALSE(CUnixFile::Exists(CFileString(Path("f"))));
    EXPECT_EQ(CUnixFile::DelFile(CFileString(Path("f"))), -1);
    CUnixFile missing(CFileString(Path("f")));
    EXPECT_FALSE(missing.Open(COpFile::READ_ONLY));
    // The error text is kept in the object and must match the C library's wording for a missing
    // file.
    EXPECT_EQ(missing.GetLastErr(), CString(strerror(ENOENT)));
}

// Programs may be executable by group or others only, and a directory is
// not a program.
TEST_F(Files, IsExecutableLooksAtAccessAndFileType)
{
    Write("owner", "#!/bin/sh\n", 0700);
    Write("others", "#!/bin/sh\n", 0755);
    Write("plain", "data", 0644);
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
    EXPECT_TRUE(CUnixFile::IsExecutable(CFileString(Path("owner"))));
    EXPECT_TRUE(CUnixFile::IsExecutable(CFileString(Path("others"))));
    EXPECT_FALSE(CUnixFile::IsExecutable(CFileString(Path("plain"))));
    EXPECT_FALSE(CUnixFile::IsExecutable(CFileString(Path("dir"))));
    EXPECT_FALSE(CUnixFile::IsExecutable(CFileString(Path("missing"))));
    // For any other user who owns the file, the owner bits decide and the group's execute bit
    // would not help, so this case is tried only as root.
    if (geteuid() == 0) {
        // root may run anything with some execute bit; the owner bit alone
        // is the wrong test.
        Write("group", "#!/bin/sh\n", 0010);
        EXPECT_TRUE(CUnixFile::IsExecutable(CFileString(Path("group"))));
    }
}

TEST_F(Files, CopyFileKeepsSourceModeForNewTargets)
{
    std::string content(30000, 'z');
    Write("src", content, 0600);
    ASSERT_TRUE(CUnixFile::CopyFile(CFileString(Path("src")), CFileString(Path("copy"))));
    EXPECT_EQ(Read(Path("copy")), content);
    struct stat st;
    ASSERT_EQ(stat(Path("copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An existing target gets the new content but keeps its own mode, 0640, rather than taking the
    // source's 0600.
    Write("existing", "old", 0640);
    ASSERT_TRUE(CUnixFile::CopyFile(CFileString(Path("src")), CFileString(Path("existing"))));
    ASSERT_EQ(stat(Path("existing").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(Read(Path("existing")), content);

    EXPECT_FALSE(CUnixFile::CopyFile(CFileString(Path("missing")), CFileString(Path("c2"))));
    // A source that cannot be opened must not leave an empty target behind.
    EXPECT_FALSE(CUnixFile::Exists(CFileString(Path("c2"))));
}

TEST_F(Files, CopyFileOntoItselfKeepsTheData)
{
    Write("self", "precious");
    EXPECT_FALSE(CUnixFile::CopyFile(CFileString(Path("self")), CFileString(Path("self"))));
    EXPECT_EQ(Read(Path("self")), "precious");
    // The link has a different path but leads to the same file, so comparing names would not catch
    // it, and truncating the target would empty the source.
    ASSERT_EQ(symlink(Path("self").c_str(), Path("alias").c_str()), 0);
    EXPECT_FALSE(CUnixFile::CopyFile(CFileString(Path("self")), CFileString(Path("alias"))));
    EXPECT_EQ(Read(Path("self")), "precious");
}

// A read error must not pass for the end of the file: the copy fails and
// leaves no truncated target behind.
TEST_F(Files, CopyFileReadErrorFailsAndRemovesTarget)
{
    // Reading the process's own memory at offset 0 fails with EIO.
    EXPECT_FALSE(CUnixFile::CopyFile(CFileString("/proc/self/mem"), CFileString(Path("partial"))));
    EXPECT_FALSE(CUnixFile::Exists(CFileString(Path("partial"))));
}

TEST_F(Files, CopyFileWriteErrorFailsAndRemovesTarget)
{
    Write("src", std::string(200000, 'w'));
    // The limit is set in a child because it applies to the whole process, and a lowered hard
    // limit cannot be raised again without privilege.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A small file-size limit makes the write fail part way through.
        signal(SIGXFSZ, SIG_IGN);
        // The 200000-byte copy exceeds this limit. With the signal ignored, the write returns an
        // error instead of ending the process.
        struct rlimit rl = {50000, 50000};
        setrlimit(RLIMIT_FSIZE, &rl);
        bool ok = CUnixFile::CopyFile(CFileString(Path("src")), CFileString(Path("dst")));
        bool gone = !CUnixFile::Exists(CFileString(Path("dst")));
        // Both results go into the exit status, since an expectation failing in the child would
        // not be recorded in the parent.
        _exit(!ok && gone ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(CUnixFile::Exists(CFileString(Path("src"))));
}

TEST_F(Files, MovFileWithinAndAcrossFileSystems)
{
    Write("a", "alpha", 0600);
    ASSERT_TRUE(CUnixFile::MovFile(CFileString(Path("a")), CFileString(Path("b"))));
    EXPECT_EQ(Read(Path("b")), "alpha");
    EXPECT_FALSE(CUnixFile::Exists(CFileString(Path("a"))));

    struct stat tmpSt, shmSt;
    // Different device numbers mean that a plain rename cannot work and the data has to be copied.
    // The move within one file system has already been checked by the time this skips.
    if (stat("/dev/shm", &shmSt) != 0 || stat(m_dir.c_str(), &tmpSt) != 0 || shmSt.st_dev == tmpSt.st_dev)
        GTEST_SKIP() << "no second file system for a cross-device move";
    std::string target = "/dev/shm/sarn-mov-" + std::to_string(getpid());
    ASSERT_TRUE(CUnixFile::MovFile(CFileString(Path("b")), CFileString(target)));
    EXPECT_EQ(Read(target), "alpha");
    EXPECT_FALSE(CUnixFile::Exists(CFileString(Path("b"))));
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // a private file stays private
    // The target lies outside the test directory, so TearDown would not remove it.
    unlink(target.c_str());
}

TEST_F(Files, MovFileFailedCopyKeepsSource)
{
    Write("src", "keep me");
    // The target's parent directory does not exist, so the move cannot succeed, and the source
    // must survive the attempt.
    EXPECT_FALSE(CUnixFile::MovFile(CFileString(Path("src")), CFileString(Path("no-dir/dst"))));
    EXPECT_EQ(Read(Path("src")), "keep me");
}

TEST_F(Files, FindFileLastMatchInDirectoryOrderWins)
{
    Write("app.log", "");
    Write("App.Log.1", "");
    Write("other.txt", "");
    std::string last;
    // Directory order is up to the file system, so the expected name is found by the same kind of
    // scan and not written down.
    DIR* d = opendir(m_dir.c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "app.log" || n == "App.Log.1")
            last = n;
    }
    closedir(d);
    // "LOG" matches both log files, as a part of the name and regardless of case.
    EXPECT_EQ(CUnixFile::FindFile(CFileString(m_dir), CFileString("LOG")), Path(last));
    // A directory given with a trailing slash must not produce a double slash in the result.
    EXPECT_EQ(CUnixFile::FindFile(CFileString(m_dir + "/"), CFileString("other")), Path("other.txt"));
    EXPECT_EQ(CUnixFile::FindFile(CFileString(m_dir), CFileString("none")), "");
    EXPECT_EQ(CUnixFile::FindFile(CFileString(Path("missing")), CFileString("x")), "");
}
