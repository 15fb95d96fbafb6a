// Starting programs: exec failures are reported, the child leads its own
// process group, inherits only its three pipes, and a kill of the group
// takes its children too.
#include "process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

using programmable::Child;

namespace {

// Starts real programs and checks what the parent sees of them. Start() takes a child through its
// whole life: start it, learn whether exec worked, close its input, read its output to the end,
// wait and reap. The test that kills a group does these steps itself, since it has to act while
// the child is still running.
std::string ReadAll(int fd)
{
    std::string s;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        s.append(buf, size_t(n));
    }
    return s;
}

// The -1 values mark steps that were not reached.
struct Outcome {
    int startError = -1;
    int execError = -1;
    std::string out;
    int status = -1;
};

Outcome Start(const std::vector<std::string>& args, pid_t* pgid = nullptr)
{
    Outcome r;
    Child c;
    int statusFd = -1;
    r.startError = programmable::StartChild(args, &c, &statusFd);
    if (r.startError)
        return r;
    r.execError = programmable::ExecResult(statusFd);
    // Asked for before the child is reaped; afterwards its id no longer names a process.
    if (pgid)
        *pgid = getpgid(c.pid);
    // Gives a program that reads its input an end of file. The error pipe is never read, so
    // commands used here must write less to it than a pipe holds.
    programmable::CloseFd(&c.in);
    r.out = ReadAll(c.out);
    programmable::CloseFd(&c.out);
    programmable::CloseFd(&c.err);
    EXPECT_TRUE(programmable::WaitEnded(c.pid));
    EXPECT_TRUE(programmable::Reap(c.pid, &r.status));
    return r;
}

TEST(Process, ExecFailureIsReportedNotRun)
{
    Outcome r = Start({"/no/such/program"});
    EXPECT_EQ(r.startError, 0);
    EXPECT_EQ(r.execError, ENOENT);
    ASSERT_TRUE(WIFEXITED(r.status));
    // A failed exec still leaves a child, which exits with 127 and has to be reaped like any
    // other.
    EXPECT_EQ(WEXITSTATUS(r.status), 127);
    r = Start({"/etc"});
    EXPECT_EQ(r.execError, EACCES);
}

TEST(Process, ExitStatusAndOwnGroup)
{
    pid_t pgid = 0;
    Outcome r = Start({"/bin/sh", "-c", "echo $$; exit 3"}, &pgid);
    EXPECT_EQ(r.execError, 0);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 3);
    // $$ is the shell's own process id, and it equals the group id only for a group's leader.
    EXPECT_EQ(std::to_string(pgid) + "\n", r.out);   // the child leads its group
}

TEST(Process, OnlyTheThreePipesAreInherited)
{
    int stray = open("/dev/null", O_RDONLY);   // not close-on-exec
    // Below 3 it would be one of the standard descriptors and prove nothing about inheritance.
    ASSERT_GE(stray, 3);
    Outcome r = Start({"/bin/ls", "/proc/self/fd"});
    close(stray);
    // 0, 1, 2 and the descriptor ls opens to list the directory
    EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

TEST(Process, KillingTheGroupTakesGrandchildren)
{
    Child c;
    int statusFd = -1;
    ASSERT_EQ(programmable::StartChild({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, &c, &statusFd), 0);
    ASSERT_EQ(programmable::ExecResult(statusFd), 0);
    std::string line;
    char ch;
    // Reads byte by byte up to the newline: the background sleep holds the pipe open, so reading
    // to the end would block until it exits.
    while (read(c.out, &ch, 1) == 1 && ch != '\n')
        line += ch;
    pid_t grandchild = std::stoi(line);
    // A negative id signals the whole group, here the shell and its sleep.
    ASSERT_EQ(kill(-c.pid, SIGKILL), 0);
    ASSERT_TRUE(programmable::WaitEnded(c.pid));
    EXPECT_TRUE(programmable::HasEnded(c.pid));
    int status = 0;
    ASSERT_TRUE(programmable::Reap(c.pid, &status));
    EXPECT_TRUE(WIFSIGNALED(status));
    // the grandchild is not ours to reap; it is gone once it is killed
    bool gone = false;
    // Polls for up to 5 seconds (500 times 10 ms). A zombie counts as gone, because reaping it is
    // up to its new parent.
    for (int i = 0; i < 500 && !gone; ++i) {
        std::string stat;
        int fd = open(("/proc/" + std::to_string(grandchild) + "/stat").c_str(), O_RDONLY);
        if (fd < 0) {
            gone = true;
            break;
        }
        stat = ReadAll(fd);
        close(fd);
        size_t p = stat.rfind(')');
        gone = p != std::string::npos && p + 2 < stat.size() && (stat[p + 2] == 'Z' || stat[p + 2] == 'X');
        if (!gone)
            usleep(10000);
    }
    EXPECT_TRUE(gone);
    programmable::CloseFd(&c.in);
    programmable::CloseFd(&c.out);
    programmable::CloseFd(&c.err);
    EXPECT_FALSE(programmable::Reap(c.pid, &status));   // reaped once only
}

}  // namespace
