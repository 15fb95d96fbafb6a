// libvesk on a fixture /proc (kernel thread, zombie, odd names, a process
// vanishing mid-walk, long command lines) and on the live host for kills.
#include <vesk/vesk.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// A stat line with the fields the library reads: name, state, ppid, flags (9),
// utime (14), stime (15), threads (20), starttime (22).
std::string StatLine(int pid, const std::string& name, char state, int ppid, unsigned long flags,
                     unsigned long utime, unsigned long stime, int threads, unsigned long start)
{
    // The fixed runs keep the field positions: four numbers after ppid put flags at 9, four more
    // put utime at 14, and four after stime put threads at 20; dropping one shifts all fields
    // behind it. The name goes in unescaped, so "a (b) c" yields "300 (a (b) c) R 1".
    std::string s = std::to_string(pid) + " (" + name + ") " + state + " " + std::to_string(ppid) +
                    " 1 1 0 -1 " + std::to_string(flags) + " 10 0 0 0 " + std::to_string(utime) + " " +
                    std::to_string(stime) + " 0 0 20 0 " + std::to_string(threads) + " 0 " +
                    std::to_string(start) + " 1000 100 18446744073709551615\n";
    return s;
}

// Gives each test a small /proc of its own and points the library at it. The root is a
// library-wide setting, not part of a list, so TearDown has to reset it or the live tests further
// down would read the fixture.
class FixtureProc : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pid keeps parallel runs apart, but the tests of one run share the name, so leftovers
        // are removed first.
        root = fs::temp_directory_path() / ("vesk_" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        Write("uptime", "12345.67 40000.00\n");
        Write("meminfo", "MemTotal:       16318480 kB\nMemFree:         1000 kB\n");
        Write("stat", "cpu  100 5 50 1000 20 1 2 3 7 0\ncpu0 50 2 25 500 10 0 1 1 0 0\nintr 1\n");
        Write("self", "not a pid");   // non-numeric entries are not processes
        VeskSetProcRoot(root.c_str());
    }
    void TearDown() override
    {
        VeskSetProcRoot(nullptr);
        fs::remove_all(root);
    }
    // An ofstream creates no directories, hence the first step. The temporary stream closes at the
    // end of its statement, so the text is in the file before the library reads it; writing an
    // existing name replaces its content.
    void Write(const std::string& rel, const std::string& text)
    {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << text;
    }
    void Proc(int pid, const std::string& stat, const std::string& statm, const std::string& cmdline)
    {
        std::string d = std::to_string(pid) + "/";
        Write(d + "stat", stat);
        Write(d + "statm", statm);
        Write(d + "cmdline", cmdline);
    }
    fs::path root;
};

// Steps to the end of the list and keys the records by pid. The mask must hold VESK_PID: an entry
// that comes back without that bit is dropped, which keeps processes that cannot be read out of
// the result.
std::map<int, VESK_PROC> Walk(VESK_LIST* l, unsigned mask, std::map<int, unsigned>* masks = nullptr)
{
    std::map<int, VESK_PROC> out;
    while (VeskStep(l)) {
        VESK_PROC r;
        unsigned got = VeskGet(l, mask, &r);
        if (got & VESK_PID) {
            out[r.pid] = r;
            if (masks)
                (*masks)[r.pid] = got;
        }
    }
    return out;
}

TEST_F(FixtureProc, ReadsEachKindOfProcess)
{
    long pageKb = sysconf(_SC_PAGESIZE) / 1024;
    // The length 18 (10 + 1 + 6 + 1) is passed because a std::string built from a bare literal
    // would end at the first NUL.
    Proc(1, StatLine(1, "init", 'S', 0, 0x400100, 300, 200, 1, 5), "1000 250 0 0 0 0 0\n",
         std::string("/sbin/init\0splash\0", 18));
    Proc(2, StatLine(2, "kthreadd", 'S', 0, 0x208040, 0, 7, 1, 2), "0 0 0 0 0 0 0\n", "");
    Proc(77, StatLine(77, "defunct", 'Z', 1, 0x400000, 4, 4, 1, 90), "0 0 0 0 0 0 0\n", "");
    // a command name with blanks and parentheses, and a very long command line
    std::string longArg(5000, 'a');
    Proc(300, StatLine(300, "a (b) c", 'R', 1, 0x400000, 150, 50, 4, 700), "2048 512 0 0 0 0 0\n",
         "/usr/bin/prog\0-x\0"s + longArg + "\0"s);
    Proc(400, StatLine(400, "diskwait", 'D', 300, 0, 0, 0, 1, 800), "10 5 0 0 0 0 0\n",
         std::string("prog2\0", 6));
    // Lower-case t is a tracing stop and has to count as stopped too.
    Proc(500, StatLine(500, "stopped", 't', 1, 0, 0, 0, 1, 900), "10 5 0 0 0 0 0\n", std::string("p\0", 2));

    VESK_LIST list;
    VeskInitList(&list);
    ASSERT_EQ(VeskRefreshList(&list), 6);
    std::map<int, unsigned> masks;
    unsigned all = VESK_PID | VESK_PPID | VESK_STATE | VESK_MEM_VIRTUAL | VESK_MEM_RESIDENT | VESK_USER_TIME |
                   VESK_SYSTEM_TIME | VESK_COUNT | VESK_FLAGS | VESK_START | VESK_NAME | VESK_ARGS | VESK_PATH;
    auto procs = Walk(&list, all, &masks);
    // Asserted before the lookups, since operator[] would quietly add a zeroed record for a
    // missing pid.
    ASSERT_EQ(procs.size(), 6u);

    const VESK_PROC& init = procs[1];
    EXPECT_EQ(masks[1], all);
    EXPECT_STREQ(init.name, "init");
    EXPECT_STREQ(init.path, "/sbin/init");
    EXPECT_STREQ(init.args, "splash");
    EXPECT_EQ(init.state, VESK_STATE_SLEEPING);
    // statm counts pages: with 4 KiB pages, 1000 of them are 4000 kB.
    EXPECT_EQ(init.memFirst, unsigned(1000 * pageKb));
    EXPECT_EQ(init.memSecond, unsigned(250 * pageKb));
    EXPECT_EQ(init.flags, 0u);
    EXPECT_EQ(init.startTime, 5u);

    // a kernel thread: operating system, not counted, no command line
    const VESK_PROC& kt = procs[2];
    EXPECT_EQ(kt.flags, unsigned(VESK_FLAG_SYSTEM | VESK_FLAG_NOT_COUNTED));
    EXPECT_EQ(masks[2] & (VESK_ARGS | VESK_PATH), 0u);
    // The name comes from stat, so it is there even when the command line is empty.
    EXPECT_EQ(masks[2] & VESK_NAME, unsigned(VESK_NAME));
    EXPECT_STREQ(kt.path, "");

    EXPECT_EQ(procs[77].state, VESK_STATE_ZOMBIE);
    EXPECT_EQ(procs[77].ppid, 1);

    const VESK_PROC& p = procs[300];
    EXPECT_STREQ(p.name, "a (b) c");
    EXPECT_EQ(p.state, VESK_STATE_RUNNING);
    EXPECT_EQ(p.count, 4u);
    EXPECT_STREQ(p.path, "/usr/bin/prog");
    // The 5000-character argument is cut so that the text is exactly VESK_TEXT_MAX long, and the
    // NUL between arguments reads as a blank.
    EXPECT_EQ(strlen(p.args), size_t(VESK_TEXT_MAX));
    EXPECT_EQ(std::string(p.args, 3), "-x ");
    long hz = sysconf(_SC_CLK_TCK);
    // Clock ticks become hundredths of a second: at 100 ticks per second 150 stays 150, at 250 it
    // would be 60.
    EXPECT_EQ(p.userTime, unsigned(150 * 100 / hz));
    EXPECT_EQ(p.systemTime, unsigned(50 * 100 / hz));

    EXPECT_EQ(procs[400].state, VESK_STATE_WAITING);
    EXPECT_STREQ(procs[400].args, "");   // no arguments, but a program
    // The bit reports that a command line was there, even one without arguments, unlike the kernel
    // thread above.
    EXPECT_EQ(masks[400] & VESK_ARGS, unsigned(VESK_ARGS));
    EXPECT_EQ(procs[500].state, VESK_STATE_STOPPED);

    // only the asked fields come back
    ASSERT_EQ(VeskRefreshList(&list), 6);
    // The refresh rewinds the list that Walk had run to its end; a step must come before the first
    // VeskGet.
    ASSERT_TRUE(VeskStep(&list));
    VESK_PROC r;
    EXPECT_EQ(VeskGet(&list, VESK_PID | VESK_START, &r), unsigned(VESK_PID | VESK_START));
    VeskDestroyList(&list);
}

TEST_F(FixtureProc, VanishedAndBrokenProcessesAnswerNothing)
{
    Proc(10, StatLine(10, "a", 'S', 1, 0, 0, 0, 1, 1), "1 1\n", std::string("a\0", 2));
    Proc(11, StatLine(11, "b", 'S', 1, 0, 0, 0, 1, 1), "1 1\n", std::string("b\0", 2));
    Proc(12, "12 (truncated", "1 1\n", "");   // a stat cut short
    Proc(13, "", "", "");
    VESK_LIST list;
    VeskInitList(&list);
    // Pids 12 and 13 count although their stat is unusable: broken entries drop out during the
    // walk, as the removed 11 does.
    ASSERT_EQ(VeskRefreshList(&list), 4);
    fs::remove_all(root / "11");   // ends between the refresh and the walk
    auto procs = Walk(&list, VESK_PID | VESK_NAME);
    EXPECT_EQ(procs.size(), 1u);
    EXPECT_TRUE(procs.count(10));
    // past the end: no current process
    VESK_PROC r;
    EXPECT_EQ(VeskStep(&list), 0);
    EXPECT_EQ(VeskGet(&list, VESK_PID, &r), 0u);
    VeskDestroyList(&list);

    // a list before its first refresh, and a missing /proc
    VeskInitList(&list);
    EXPECT_EQ(VeskStep(&list), 0);
    VeskSetProcRoot((root / "missing").c_str());
    // -1 sets a failure apart from an empty listing, and the list must still bear a step and a
    // destroy afterwards.
    EXPECT_EQ(VeskRefreshList(&list), -1);
    EXPECT_EQ(VeskStep(&list), 0);
    VeskDestroyList(&list);
}

TEST_F(FixtureProc, HostFigures)
{
    EXPECT_EQ(VeskUpTime(), 1234567u);
    // Whole seconds are cut, not rounded: 12345.67 gives 12345.
    EXPECT_EQ(VeskUpTimeSec(), 12345u);
    EXPECT_EQ(VeskMemorySize(), 16318480u);
    // user nice system idle iowait irq softirq steal; guest is inside user
    EXPECT_EQ(VeskProcessorTime(), 100u + 5 + 50 + 1000 + 20 + 1 + 2 + 3);
    // Idle time includes iowait: 1000 + 20.
    EXPECT_EQ(VeskIdleTime(), 1020u);
    EXPECT_EQ(VeskSelf(), getpid());
    // Replacing the files after a first reading shows that the figures are read anew on a call,
    // and that text which does not parse gives 0.
    Write("stat", "garbage\n");
    Write("uptime", "x\n");
    EXPECT_EQ(VeskProcessorTime(), 0u);
    EXPECT_EQ(VeskUpTime(), 0u);
}

TEST(VeskLive, SeesItselfOnTheRealProc)
{
    VESK_LIST list;
    VeskInitList(&list);
    ASSERT_GT(VeskRefreshList(&list), 0);
    auto procs = Walk(&list, VESK_PID | VESK_PPID | VESK_NAME | VESK_MEM_RESIDENT);
    ASSERT_TRUE(procs.count(getpid()));
    EXPECT_EQ(procs[getpid()].ppid, getppid());
    EXPECT_GT(procs[getpid()].memSecond, 0u);
    VeskDestroyList(&list);
    EXPECT_GT(VeskMemorySize(), 0u);
    // Strictly greater, because the total contains the idle time plus whatever the host has worked
    // since boot.
    EXPECT_GT(VeskProcessorTime(), VeskIdleTime());
}

// A child that says when its signal set-up is done, so no signal can reach
// it before.
pid_t Child(bool ignoreTerm)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (ignoreTerm)
            signal(SIGTERM, SIG_IGN);
        char c = 1;
        (void)!write(fds[1], &c, 1);
        for (;;)
            pause();
    }
    // With the parent's write end closed, a child that dies before writing gives end of file
    // instead of a read that blocks forever. A failed fork takes the same way, and its -1 is
    // returned.
    close(fds[1]);
    char c;
    (void)!read(fds[0], &c, 1);
    close(fds[0]);
    return pid;
}

// Reaps the child and returns the signal that ended it; -1 for a normal exit or a failed wait.
int WaitSignal(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status))
        return -1;
    return WTERMSIG(status);
}

TEST(VeskKill, TermThenKillAfterTheGrace)
{
    pid_t soft = Child(false);
    ASSERT_GT(soft, 0);
    EXPECT_EQ(VeskBackgroundKill(soft, 500), 0);
    // SIGTERM here means the child went at the first request, without the later SIGKILL.
    EXPECT_EQ(WaitSignal(soft), SIGTERM);

    // a process that ignores SIGTERM: killed once the grace is over, and the
    // call itself does not wait for that
    pid_t hard = Child(true);
    ASSERT_GT(hard, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(VeskBackgroundKill(hard, 300), 0);
    // The bound lies below the grace of 300, so a call that slept through the grace would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    EXPECT_EQ(WaitSignal(hard), SIGKILL);
}

TEST(VeskKill, RefusesItselfItsGroupAndSystemPids)
{
    // To kill(), 0 and negative numbers mean whole process groups, and 1 is init, so none of them
    // may get through as a plain pid.
    for (int pid : {-5, 0, 1, int(getpid()), int(getpgrp())}) {
        // Cleared in each round, or the EPERM of the previous pid would satisfy the check.
        errno = 0;
        EXPECT_EQ(VeskBackgroundKill(pid, 500), -1) << pid;
        EXPECT_EQ(errno, EPERM) << pid;
    }
    // a pid nobody has
    pid_t gone = Child(false);
    kill(gone, SIGKILL);
    // Reaping matters: a zombie still holds its pid and could still be signalled.
    waitpid(gone, nullptr, 0);
    EXPECT_EQ(VeskBackgroundKill(gone, 500), -1);
}

}  // namespace
