// The process handle tables of the running agent: rows made with snmpset
// list the listening socket and open file of a child the test holds, with the defaults,
// refusals and data-control behaviour managers see, and come back after a
// restart; the listening socket of a Python HTTP server and a file a shell
// holds open, each row of one pass getting only its own handles.
#include "agent_fixture.h"
#include "agent_process.h"
#include "text.h"

#include <kx_wait.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string kCtl = ".1.3.6.1.4.1.1977.49.1.1";
const std::string kData = ".1.3.6.1.4.1.1977.49.2.1";
const std::string kPort = ".1.3.6.1.4.1.1977.49.3.1";

std::string Col(const std::string& entry, int column, const std::string& index)
{
    return entry + "." + std::to_string(column) + "." + index;
}

// A listening socket and an open file held by a child that never forks:
// while this process runs a tool, the fork holds copies of its descriptors
// until exec, and a scan landing then would count two holders.
class Holder {
public:
    explicit Holder(const std::string& path)
    {
        int ready[2], cmd[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(cmd, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls: this process may have threads.
            close(ready[0]);
            close(cmd[1]);
            Held held{socket(AF_INET, SOCK_STREAM, 0), -1, 0};
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            if (held.socket < 0 || bind(held.socket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                listen(held.socket, 1) != 0 || getsockname(held.socket, reinterpret_cast<sockaddr*>(&a), &len) != 0)
                _exit(1);
            held.file = open(path.c_str(), O_CREAT | O_RDWR, 0600);
            held.port = ntohs(a.sin_port);
            if (held.file < 0 || write(ready[1], &held, sizeof held) != sizeof held)
                _exit(1);
            char c;
            while (read(cmd[0], &c, 1) == 1) {   // each byte: close the socket, then acknowledge
                close(held.socket);
                if (write(ready[1], &c, 1) != 1)
                    _exit(1);
            }
            _exit(0);   // the test closed its end
        }
        close(ready[1]);
        close(cmd[0]);
        ready_ = ready[0];
        cmd_ = cmd[1];
        if (pid_ > 0 && read(ready_, &held_, sizeof held_) != sizeof held_)
            held_ = Held{};
    }
    ~Holder()
    {
        close(cmd_);
        close(ready_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return held_.port != 0; }
    bool CloseSocket() const
    {
        char c = 'c';
        return write(cmd_, &c, 1) == 1 && read(ready_, &c, 1) == 1;
    }
    pid_t pid() const { return pid_; }
    int socketFd() const { return held_.socket; }
    int fileFd() const { return held_.file; }
    uint16_t port() const { return held_.port; }

private:
    // what the child reports once it holds both
    struct Held {
        int socket = -1, file = -1;
        uint16_t port = 0;
    };
    pid_t pid_ = -1;
    int ready_ = -1, cmd_ = -1;
    Held held_;
};

class ProcHandleE2e : public kxe2e::AgentFixture<> {
protected:
    void SetUp() override
    {
        path_ = "/tmp/prochandle_e2e_" + std::to_string(getpid()) + "_file";
        holder_ = std::make_unique<Holder>(path_);
        ASSERT_TRUE(holder_->ok());
    }
    void TearDown() override
    {
        holder_.reset();
        unlink(path_.c_str());
    }
    std::string Value(const std::string& oid) const
    {
        return kxe2e::Trim(agent_->run("snmpget -v2c -c public -On -Oqv {agent} " + oid).out);
    }
    // Waits until oid answers something other than "No Such Instance".
    std::string WaitValue(const std::string& oid) const
    {
        std::string v;
        kxtest::Eventually([&] {
            v = Value(oid);
            return !v.empty() && v.find("No Such") == std::string::npos;
        }, 15000);
        return v;
    }
    std::unique_ptr<Holder> holder_;
    std::string path_;
};

TEST_F(ProcHandleE2e, RowsListTheHandlesOfMatchedProcesses)
{
    Start("prochandle");
    const std::string me = std::to_string(holder_->pid());
    const std::string port = std::to_string(holder_->port());

    // A new row's defaults.
    auto r = Set(Col(kCtl, 2, "3") + " i 5");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Value(Col(kCtl, 3, "3")), "\"default\"");
    EXPECT_EQ(Value(Col(kCtl, 5, "3")), "\".*\"");
    EXPECT_EQ(Value(Col(kCtl, 6, "3")), "\"ANY:*\"");
    EXPECT_EQ(Value(Col(kCtl, 7, "3")), "3600");
    EXPECT_EQ(Value(Col(kCtl, 9, "3")), "0:0:00:00.00");
    EXPECT_EQ(Value(Col(kCtl, 10, "3")), "0");
    // An expression that does not compile is refused and the old one stays.
    r = Set(Col(kCtl, 5, "3") + " s '('");
    EXPECT_NE(r.err.find("wrongValue"), std::string::npos) << r.err;
    EXPECT_EQ(Value(Col(kCtl, 5, "3")), "\".*\"");
    // A filter with no valid entry leaves the row not ready.
    ASSERT_EQ(Set(Col(kCtl, 6, "3") + " s TCPX:22").exitCode, 0);
    EXPECT_EQ(Value(Col(kCtl, 2, "3")), "3");
    r = Set(Col(kCtl, 2, "3") + " i 1");
    EXPECT_NE(r.err.find("inconsistentValue"), std::string::npos) << r.err;

    // Row 1: the holder's listening socket.
    r = Set(Col(kCtl, 6, "1") + " s TCP:" + port + " " + Col(kCtl, 7, "1") + " i 1 " +
            Col(kCtl, 2, "1") + " i 4");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string sock = "1." + port + "." + me + "." + std::to_string(holder_->socketFd());
    EXPECT_EQ(WaitValue(Col(kPort, 4, sock)), "2");   // TCP socket
    EXPECT_EQ(Value(Col(kPort, 6, sock)), "\"127.0.0.1:" + port + "\"");
    EXPECT_EQ(Value(Col(kPort, 7, sock)), "\"0.0.0.0:0\"");
    EXPECT_EQ(Value(Col(kData, 3, "1.1")), me);
    EXPECT_EQ(Value(Col(kData, 5, "1.1")), std::to_string(holder_->socketFd()));
    EXPECT_EQ(Value(Col(kCtl, 10, "1")), "1");
    EXPECT_NE(Value(Col(kCtl, 9, "1")), "0:0:00:00.00");

    // Row 2: the open file (quoted: a dot would start a new argument) of a
    // process named by an expression.
    r = Set(Col(kCtl, 6, "2") + " s " + kxe2e::ShellQuote("FILE:\"" + path_ + "\"") + " " + Col(kCtl, 5, "2") +
            " s prochandle_e2e " + Col(kCtl, 7, "2") + " i 1 " + Col(kCtl, 2, "2") + " i 4");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string file = "2.100000." + me + "." + std::to_string(holder_->fileFd());
    EXPECT_EQ(WaitValue(Col(kPort, 4, file)), "1");
    EXPECT_EQ(Value(Col(kPort, 6, file)), "\"" + path_ + "\"");
    EXPECT_EQ(Value(Col(kData, 7, "2.1")), "\"\"");

    // Active: the interval is refused, data control off keeps what was found.
    r = Set(Col(kCtl, 7, "1") + " i 5");
    EXPECT_NE(r.err.find("inconsistentValue"), std::string::npos) << r.err;
    ASSERT_EQ(Set(Col(kCtl, 8, "1") + " i 2").exitCode, 0);
    ASSERT_TRUE(holder_->CloseSocket());
    EXPECT_EQ(Value(Col(kCtl, 10, "1")), "1");
    EXPECT_EQ(Value(Col(kPort, 4, sock)), "2");

    // Deactivating drops the rows and the counts.
    ASSERT_EQ(Set(Col(kCtl, 2, "1") + " i 2").exitCode, 0);
    EXPECT_NE(Value(Col(kPort, 4, sock)).find("No Such"), std::string::npos);
    EXPECT_EQ(Value(Col(kCtl, 10, "1")), "0");
    EXPECT_EQ(Value(Col(kCtl, 9, "1")), "0:0:00:00.00");

    // Saved and back after a restart, active again.
    ASSERT_EQ(agent_->stop(), 0) << agent_->log();
    ASSERT_TRUE(agent_->start()) << agent_->log();
    EXPECT_EQ(WaitValue(Col(kPort, 4, file)), "1");
    EXPECT_EQ(Value(Col(kCtl, 2, "1")), "2");
    EXPECT_EQ(Value(Col(kCtl, 8, "1")), "2");
    EXPECT_EQ(Value(Col(kCtl, 6, "3")), "\"TCPX:22\"");
}

// ---- peers started by the test -------------------------------------------------------------

// A child process in a process group of its own, which is ended (the
// shell's own children included) and reaped when it goes.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv, const std::string& dir = "")
    {
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            if (!dir.empty() && chdir(dir.c_str()) != 0)
                _exit(126);
            execv(args[0], args.data());
            _exit(127);
        }
        if (pid_ > 0)
            setpgid(pid_, pid_);   // in place before the destructor may signal the group
    }
    ~Child()
    {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The inode of the TCP socket listening on 127.0.0.1:port, 0 when none.
unsigned long ListeningInode(uint16_t port)
{
    FILE* f = fopen("/proc/net/tcp", "re");
    if (!f)
        return 0;
    char line[512];
    unsigned long found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        unsigned addr = 0, lport = 0, state = 0;
        unsigned long inode = 0;
        if (sscanf(line, " %*d: %8x:%x %*x:%*x %x %*x:%*x %*x:%*x %*x %*d %*d %lu", &addr, &lport, &state, &inode) ==
                4 &&
            lport == port && state == 0x0A && addr == htonl(INADDR_LOOPBACK))
            found = inode;
    }
    fclose(f);
    return found;
}

// The descriptor of pid whose link reads target, -1 when none.
int FindFd(pid_t pid, const std::string& target)
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code lec;
        if (std::filesystem::read_symlink(e.path(), lec).string() == target)
            return std::stoi(e.path().filename().string());
    }
    return -1;
}

uint16_t FreeTcpPort()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

class ProcHandlePeers : public kxe2e::AgentFixture<> {
protected:
    std::string Value(const std::string& oid) const
    {
        return kxe2e::Trim(agent_->run("snmpget -v2c -c public -On -Oqv {agent} " + oid).out);
    }
    // instance -> value of one port-table column
    std::map<std::string, std::string> Walk(int column) const
    {
        const std::string root = Col(kPort, column, "");
        std::map<std::string, std::string> out;
        auto r = agent_->run("snmpbulkwalk -v2c -c public -On -Oq {agent} " + root.substr(0, root.size() - 1));
        for (const std::string& line : kxe2e::Lines(r.out)) {
            size_t sp = line.find(' ');
            if (line.compare(0, root.size(), root) != 0 || sp == std::string::npos ||
                line.find(" No more variables left in this MIB View") != std::string::npos)
                continue;
            out[line.substr(root.size(), sp - root.size())] = kxe2e::Trim(line.substr(sp + 1));
        }
        return out;
    }
};

// A Python HTTP server's listening socket under (row, port, pid, fd), a file
// held open by a shell, and two rows with different filters each with only
// the handles its own filter admits.
TEST_F(ProcHandlePeers, ServerSocketAndShellFile)
{
    char tmpl[] = "/tmp/prochandle-peers-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, path = dir + "/held";
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};
    fclose(fopen(path.c_str(), "w"));

    const uint16_t port = FreeTcpPort();
    const std::string p = std::to_string(port);
    Child server({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", p}, dir);
    Child shell({"/bin/sh", "-c", "exec 9<" + kxe2e::ShellQuote(path) + "; sleep 600"});
    ASSERT_GT(server.pid(), 0);
    ASSERT_GT(shell.pid(), 0);
    int serverFd = -1;
    ASSERT_TRUE(kxtest::Eventually(
        [&] {
            unsigned long inode = ListeningInode(port);
            serverFd = inode ? FindFd(server.pid(), "socket:[" + std::to_string(inode) + "]") : -1;
            return serverFd >= 0;
        },
        15000))
        << "no server listening on " << p;
    ASSERT_TRUE(kxtest::Eventually([&] { return FindFd(shell.pid(), path) == 9; }, 15000));

    Start("prochandle");
    // Row 1 by process name and port, row 2 by file, made in one request.
    auto r = Set(Col(kCtl, 5, "1") + " s ^python3 " + Col(kCtl, 6, "1") + " s TCP:" + p + " " + Col(kCtl, 7, "1") +
                 " i 1 " + Col(kCtl, 6, "2") + " s " + kxe2e::ShellQuote("FILE:\"" + path + "\"") + " " +
                 Col(kCtl, 7, "2") + " i 1 " + Col(kCtl, 2, "1") + " i 4 " + Col(kCtl, 2, "2") + " i 4");
    ASSERT_EQ(r.exitCode, 0) << r.err;

    const std::string sock = "1." + p + "." + std::to_string(server.pid()) + "." + std::to_string(serverFd);
    const std::string file = "2.100000." + std::to_string(shell.pid()) + ".9";
    std::map<std::string, std::string> types;
    ASSERT_TRUE(kxtest::Eventually(
        [&] {
            types = Walk(4);
            return types.count(sock) && types.count(file);
        },
        15000));
    EXPECT_EQ(types[sock], "2");   // TCP socket
    EXPECT_EQ(types[file], "1");   // file
    auto names = Walk(5), locals = Walk(6), remotes = Walk(7);
    EXPECT_EQ(names[sock], "\"python3\"");
    EXPECT_EQ(locals[sock], "\"127.0.0.1:" + p + "\"");
    EXPECT_EQ(remotes[sock], "\"0.0.0.0:0\"");
    EXPECT_EQ(locals[file], "\"" + path + "\"");

    // Each row has only what its own filter admits.
    for (auto& [index, type] : types) {
        if (index.compare(0, 2, "1.") == 0) {
            EXPECT_EQ(index.substr(0, p.size() + 3), "1." + p + ".") << index;
            EXPECT_EQ(type, "2") << index;
            EXPECT_EQ(names[index], "\"python3\"") << index;
        } else if (index.compare(0, 2, "2.") == 0) {
            EXPECT_EQ(index.compare(0, 9, "2.100000."), 0) << index;
            EXPECT_EQ(locals[index], "\"" + path + "\"") << index;
        } else {
            ADD_FAILURE() << "a row of no control row: " << index;
        }
    }
    EXPECT_EQ(Value(Col(kCtl, 10, "1")), std::to_string(std::count_if(
                                             types.begin(), types.end(), [](auto& t) { return t.first[0] == '1'; })));
}

} // namespace
