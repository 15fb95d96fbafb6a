// apache-module against a real web server: apache2 started by this program
// with its own temporary configuration on free loopback ports (prefork,
// mod_status, a virtual host with its own error log), the agent pointed at
// it with "ApacheRoot". The site table, the status scalars after curl
// requests, the process figures against /proc, and the error counters of
// denied requests, appended lines and a replaced log. Debian's own
// configuration layout, its variables set in envvars.
#include "agent_process.h"
#include "text.h"

#include <kx_skip.h>
#include <kx_wait.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kxe2e::AgentProcess;

namespace {

// Scalars are read as kBase plus a column and ".0". Site table cells are read as kSite plus a
// column plus the row index that Index() builds, as in kSite + ".5" + Index(port, name).
const std::string kBase = ".1.3.6.1.4.1.1977.22.5";
const std::string kSite = ".1.3.6.1.4.1.1977.22.5.100.1";

uint16_t FreeTcpPort()
{
    // The port field stays zero, so bind lets the kernel choose an unused port and getsockname
    // reads the choice back. The socket is closed before the return, so nothing holds the number
    // until apache2 binds it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&a, sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, (sockaddr*)&a, &l);
    close(fd);
    return ntohs(a.sin_port);
}

// the status line and headers of a GET
std::string Fetch(uint16_t port, const std::string& path)
{
    // The body goes to /dev/null and -D - puts the headers on standard output, so a caller can
    // look for a status such as 403. The -m 5 keeps a silent server from blocking the test.
    return kxe2e::RunShell("curl -s -m 5 -o /dev/null -D - http://127.0.0.1:" + std::to_string(port) + path).out;
}

// The server is up once its PID file names it and it answers: its PID, or 0.
pid_t ServerUp(const std::string& pidFile, const std::function<bool()>& answers)
{
    std::string pid;
    // The PID file is read afresh on each try, and answers() runs only once it has content. The
    // lambda fills pid by reference, so after success it holds the text that stoi needs; an empty
    // file ends in the 0 return and never reaches stoi.
    if (!kxtest::Eventually([&] { return !(pid = kxe2e::Trim(kxe2e::ReadFile(pidFile))).empty() && answers(); },
                            10000))
        return 0;
    return (pid_t)std::stoi(pid);
}

// Stops a server the test started; returns once it is gone (or 10 s passed).
void StopServer(pid_t pid)
{
    // kill() takes 0 as the caller's own process group and -1 as every process it may signal, so
    // the result of a failed start must not get through.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    // Signal 0 delivers nothing and only tests whether the PID exists. apache2 detaches itself, so
    // it is no child of this test and needs no waitpid here.
    kxtest::Eventually([&] { return kill(pid, 0) != 0; }, 10000);
}

std::string Index(uint16_t port, const std::string& name)
{
    // The port comes first in the index and the site's name, encoded by StringIndex, follows it.
    return "." + std::to_string(port) + kxe2e::StringIndex(name);
}

// The ASSERT needs a void function and leaves only this helper, so a caller carries on after a
// failed open. Mode "w" cuts an existing file short in place, keeping its inode; "a" adds after
// what the server has already written.
void WriteFile(const std::string& path, const std::string& text, const char* mode = "w")
{
    FILE* f = fopen(path.c_str(), mode);
    ASSERT_TRUE(f) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

// children of pid, and pid itself, from /proc
std::vector<pid_t> ServerProcesses(pid_t pid)
{
    std::vector<pid_t> out{pid};
    // --ppid lists direct children only, which under prefork are the workers. ps pads the numbers
    // with blanks, hence the Trim before stoi.
    auto r = kxe2e::RunShell("ps -o pid= --ppid " + std::to_string(pid));
    for (const std::string& l : kxe2e::Lines(r.out))
        if (!kxe2e::Trim(l).empty())
            out.push_back((pid_t)std::stoi(kxe2e::Trim(l)));
    return out;
}

unsigned long VmSizeKb(pid_t pid)
{
    // For "VmSize:    1234 kB", substr(7) drops the label and stoul skips the blanks and stops
    // before the unit, giving 1234. A process that exited after ps listed it has no such file and
    // adds 0 to a sum.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmSize:", 0) == 0)
            return std::stoul(line.substr(7));
    return 0;
}

// One server and one agent serve all tests of this suite, held in static members. The tests
// therefore share the log files and their counters: a test that causes another error line would
// upset the exact counts expected in StatusFollowsRequestsAndErrorsAreCounted.
class ApacheE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (access("/usr/sbin/apache2", X_OK) != 0) {
            // Only noted here; SetUp turns it into a skip for each test.
            s_missing = true;
            return;
        }
        // mkdtemp replaces the X characters in place, so it needs a writable array and not a
        // string literal.
        char t[] = "/tmp/apache_e2e.XXXXXX";
        s_root = mkdtemp(t);
        // mkdtemp creates the directory with mode 0700. The workers run as the user daemon and
        // must be able to pass through it to reach htdocs.
        chmod(s_root.c_str(), 0755);
        for (const char* d : {"/conf", "/logs", "/htdocs"})
            mkdir((s_root + d).c_str(), 0755);
        s_main = FreeTcpPort();
        s_vhost = FreeTcpPort();
        const std::string m = "/usr/lib/apache2/modules/";
        std::ostringstream c;
        // ServerAdmin is set for the main server only, so the virtual host has to inherit it,
        // which the site table test checks. The low worker limits keep the process group small for
        // the comparison with /proc. Each site has its own error log, so their counters can be
        // told apart.
        c << "ServerRoot \"" << s_root << "\"\n"
          << "DefaultRuntimeDir " << s_root << "/logs\n"
          << "LoadModule mpm_prefork_module " << m << "mod_mpm_prefork.so\n"
          << "LoadModule authz_core_module " << m << "mod_authz_core.so\n"
          << "LoadModule authz_host_module " << m << "mod_authz_host.so\n"
          << "LoadModule status_module " << m << "mod_status.so\n"
          << "User daemon\nGroup daemon\n"
          << "StartServers 2\nMinSpareServers 2\nMaxSpareServers 3\nServerLimit 5\nMaxRequestWorkers 5\n"
          << "Listen 127.0.0.1:" << s_main << "\nListen 127.0.0.1:" << s_vhost << "\n"
          << "ServerName 127.0.0.1\nServerAdmin admin@main\n"
          << "DocumentRoot " << s_root << "/htdocs\n"
          << "ErrorLog logs/error_log\nLogLevel warn\nPidFile logs/httpd.pid\n"
          << "<Location /server-status>\n  SetHandler server-status\n  Require all granted\n</Location>\n"
          << "<Location /denied>\n  Require all denied\n</Location>\n"
          << "<VirtualHost 127.0.0.1:" << s_vhost << ">\n  ServerName vhost.test\n"
          << "  ErrorLog " << s_root << "/logs/vhost_error_log\n"
          << "  <Location /denied>\n    Require all denied\n  </Location>\n</VirtualHost>\n";
        WriteFile(s_root + "/conf/httpd.conf", c.str());
        WriteFile(s_root + "/htdocs/index.html", "hello\n");
        // apache2 goes into the background, so exit code 0 does not yet mean that it serves
        // requests; ServerUp waits for that.
        auto r = kxe2e::RunArgv({"/usr/sbin/apache2", "-d", s_root, "-f", "conf/httpd.conf"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        s_pid = ServerUp(s_root + "/logs/httpd.pid",
                         [] { return Curl(s_main, "/index.html").find("hello") != std::string::npos; });
        ASSERT_GT(s_pid, 0) << kxe2e::ReadFile(s_root + "/logs/error_log");
        // The agent starts after the server answers, so the module finds the configuration, the
        // logs and the running process when it loads.
        s_agent = new AgentProcess(std::vector<std::string>{"Modules=apache", "ApacheRoot=" + s_root});
        ASSERT_TRUE(s_agent->start()) << s_agent->log();
    }
    static void TearDownTestSuite()
    {
        delete s_agent;
        s_agent = nullptr;
        // ServerUp gives 0 on a time-out even if the server did start. Its PID file is then read
        // again, so that a late server is still stopped.
        if (s_pid <= 0 && !s_root.empty()) {
            std::string pid = kxe2e::Trim(kxe2e::ReadFile(s_root + "/logs/httpd.pid"));
            if (!pid.empty())
                s_pid = (pid_t)std::stoi(pid);
        }
        // The server goes before its directory, since it keeps its logs and PID file there.
        StopServer(s_pid);
        if (!s_root.empty())
            std::system(("rm -rf '" + s_root + "'").c_str());
    }
    void SetUp() override
    {
        // The skip must come first: without apache2 the suite set-up returns before it creates the
        // agent, and the assertion would report a failure instead.
        KX_REQUIRE(!s_missing, "apache2 (scripts/install-deps.sh --tests installs it)");
        ASSERT_TRUE(s_agent);
    }

    static std::string Curl(uint16_t port, const std::string& path)
    {
        return kxe2e::RunShell("curl -s -m 5 http://127.0.0.1:" + std::to_string(port) + path).out;
    }
    static std::string Get(const std::string& oid)
    {
        return kxe2e::Trim(s_agent->run("snmpget -v2c -c public -On -Oqv {agent} " + oid).out);
    }
    static unsigned long Num(const std::string& oid)
    {
        std::string v = Get(oid);
        // An empty reply or a text such as "No Such Instance" gives 0, so a result of 0 can also
        // mean that the object is absent.
        return v.empty() || !isdigit((unsigned char)v[0]) ? 0 : std::stoul(v);
    }
    static bool Within(std::chrono::milliseconds limit, const std::function<bool()>& pred)
    {
        return kxtest::Eventually(pred, int(limit.count()));
    }

    static bool s_missing;
    static std::string s_root;
    static uint16_t s_main, s_vhost;
    static pid_t s_pid;
    static AgentProcess* s_agent;
};

bool ApacheE2e::s_missing = false;
std::string ApacheE2e::s_root;
uint16_t ApacheE2e::s_main = 0;
uint16_t ApacheE2e::s_vhost = 0;
pid_t ApacheE2e::s_pid = 0;
AgentProcess* ApacheE2e::s_agent = nullptr;

TEST_F(ApacheE2e, SiteTableListsBothSites)
{
    const std::string main = Index(s_main, "127.0.0.1");
    const std::string vhost = Index(s_vhost, "vhost.test");
    EXPECT_EQ(Get(kSite + ".5" + main), "\"" + s_root + "/logs/error_log\"");
    EXPECT_EQ(Get(kSite + ".5" + vhost), "\"" + s_root + "/logs/vhost_error_log\"");
    EXPECT_EQ(Get(kSite + ".4" + main), "\"admin@main\"");
    EXPECT_EQ(Get(kSite + ".4" + vhost), "\"admin@main\"");
    EXPECT_EQ(Get(kSite + ".3" + main), "\"" + s_root + "/htdocs\"");
    auto walk = kxe2e::Lines(s_agent->run("snmpwalk -v2c -c public -On {agent} " + kSite + ".5").out);
    // The walk prints one line per row, so this rules out a duplicate or a third site.
    EXPECT_EQ(walk.size(), 2u);
    EXPECT_EQ(Get(kBase + ".19.0"), "\"" + s_root + "\"");
}

TEST_F(ApacheE2e, ProcessFiguresAgreeWithProc)
{
    EXPECT_EQ(Num(kBase + ".1.0"), (unsigned long)s_pid);
    unsigned long expected = 0, got = 0;
    // the children may change between the two readings: compare a stable pair
    ASSERT_TRUE(Within(10s, [&] {
        // The sum over the parent and its children is taken before and after the agent's reading.
        // If a worker starts or ends in between, the two sums differ and the whole round is
        // repeated; only a round with an unchanged sum can pass.
        unsigned long before = 0;
        for (pid_t p : ServerProcesses(s_pid))
            before += VmSizeKb(p);
        std::this_thread::sleep_for(1100ms);   // the group's figures are at most 1 s old
        got = Num(kBase + ".4.0");
        expected = 0;
        for (pid_t p : ServerProcesses(s_pid))
            expected += VmSizeKb(p);
        return before == expected && got == expected;
    })) << got << " vs " << expected;
    EXPECT_GT(Num(kBase + ".5.0"), 0ul);
}

TEST_F(ApacheE2e, StatusFollowsRequestsAndErrorsAreCounted)
{
    // the first poll ran at start; the next one sees the new requests
    ASSERT_TRUE(Within(35s, [&] { return Num(kBase + ".6.0") > 0; })) << s_agent->log();
    EXPECT_NE(Get(kBase + ".18.0").find("Apache"), std::string::npos);
    EXPECT_GT(Num(kBase + ".9.0"), 0ul);
    // Taken before the five fetches, so the later wait for before + 5 measures growth. It is a
    // lower bound, as other requests may be counted too.
    const unsigned long before = Num(kBase + ".6.0");
    for (int i = 0; i < 5; ++i)
        Curl(s_main, "/index.html");
    // denied requests on the virtual host; a 2.2-style line in the main log
    const std::string vhost = Index(s_vhost, "vhost.test");
    const std::string main = Index(s_main, "127.0.0.1");
    Curl(s_vhost, "/denied");
    Curl(s_vhost, "/denied");
    // Appending leaves the server's own lines in place. This line has a plain [error] field, where
    // 2.4 writes a module name as in [core:error].
    WriteFile(s_root + "/logs/error_log",
              "[Tue Dec 17 01:40:00 2024] [error] [client 127.0.0.1] File does not exist: /x\n", "a");
    EXPECT_TRUE(Within(35s, [&] { return Num(kBase + ".6.0") >= before + 5; }));
    // Column 8 must reach 2 from the two denied requests and column 7 must reach 1 from the
    // missing file. Column 6 is then compared exactly: 2 for the virtual host and 1 for the main
    // site.
    ASSERT_TRUE(Within(25s, [&] { return Num(kSite + ".8" + vhost) >= 2 && Num(kSite + ".7" + main) >= 1; }))
        << kxe2e::ReadFile(s_root + "/logs/vhost_error_log");
    EXPECT_EQ(Num(kSite + ".6" + vhost), 2ul);
    EXPECT_EQ(Num(kSite + ".6" + main), 1ul);

    // a smaller file in place of the log: its counters start over with
    // the new file's lines
    WriteFile(s_root + "/logs/vhost_error_log", "[x] [core:error] [pid 1] short\n");
    // The new content is one error line that is no denial, so column 8 falls from 2 to 0 while
    // column 6 goes from 2 to 1. Counters that carried on from the old file would give 3 in column
    // 6.
    ASSERT_TRUE(Within(25s, [&] { return Num(kSite + ".8" + vhost) == 0; }));
    EXPECT_EQ(Num(kSite + ".6" + vhost), 1ul);
}

// Debian's own /etc/apache2, copied, with its envvars pointing into the
// copy and its port moved: the logs and the PID file it names through
// ${APACHE_LOG_DIR} and ${APACHE_PID_FILE} are found.
TEST(ApacheE2eDebian, StockConfigurationFindsItsLogsAndPidFile)
{
    KX_REQUIRE(access("/usr/sbin/apache2", X_OK) == 0 && access("/etc/apache2/envvars", R_OK) == 0,
               "Debian's apache2 package (scripts/install-deps.sh --tests installs it)");
    char t[] = "/tmp/apache_debian.XXXXXX";
    const std::string root = mkdtemp(t);
    chmod(root.c_str(), 0755);
    const std::string conf = root + "/apache2";
    const uint16_t port = FreeTcpPort();
    const std::string p = std::to_string(port);
    auto setup = kxe2e::RunShell(
        "set -e; cp -a /etc/apache2 '" + conf + "'; mkdir -p '" + root + "/run' '" + root + "/lock' '" + root +
        "/log'; cd '" + conf + "'; sed -i -e 's|=/var/run/apache2|=" + root + "/run|' -e 's|=/var/lock/apache2|=" +
        root + "/lock|' -e 's|=/var/log/apache2|=" + root + "/log|' envvars; sed -i 's|^Listen 80$|Listen 127.0.0.1:" +
        p + "|' ports.conf; sed -i 's|<VirtualHost \\*:80>|<VirtualHost *:" + p +
        ">|' sites-enabled/000-default.conf; printf '<Location /denied>\\n  Require all denied\\n</Location>\\n"
        "ServerAdmin ${KX_APACHE_E2E_UNSET}\\n' > conf-enabled/zz-test.conf");
    ASSERT_EQ(setup.exitCode, 0) << setup.out << setup.err;
    // started as Debian's control script starts it: envvars sourced first
    auto started = kxe2e::RunShell("cd '" + conf + "' && . ./envvars && /usr/sbin/apache2 -d '" + conf +
                                   "' -f apache2.conf -k start");
    // A 403 for /denied shows that the added zz-test.conf is in force, not just that some server
    // answers on the port.
    const pid_t pid =
        ServerUp(root + "/run/apache2.pid", [&] { return Fetch(port, "/denied").find("403") != std::string::npos; });
    {
        ASSERT_GT(pid, 0) << started.out << started.err << kxe2e::ReadFile(root + "/log/error.log");
        // The agent lives in this inner block, so it is destroyed before the server is stopped and
        // the copy removed.
        AgentProcess agent(std::vector<std::string>{"Modules=apache", "ApacheRoot=" + conf});
        ASSERT_TRUE(agent.start()) << agent.log();
        auto get = [&](const std::string& oid) {
            return kxe2e::Trim(agent.run("snmpget -v2c -c public -On -Oqv {agent} " + oid).out);
        };
        EXPECT_EQ(get(kBase + ".1.0"), std::to_string(pid));
        // The stock site sets no ServerName, so its row goes by the * of its <VirtualHost> line.
        const std::string vhost = Index(port, "*");
        EXPECT_EQ(get(kSite + ".5" + vhost), "\"" + root + "/log/error.log\"");
        Fetch(port, "/denied");
        std::string errors;
        // Each try stores its reading in errors, so the check below sees the last value, also
        // after a time-out.
        kxtest::Eventually([&] { return (errors = get(kSite + ".6" + vhost)) != "0"; }, 30000);
        EXPECT_NE(errors, "0") << kxe2e::ReadFile(root + "/log/error.log");
        // a name nothing sets stays as written and is reported once
        const std::string unknown = "names ${KX_APACHE_E2E_UNSET}, which neither";
        // The wait comes before the count, which could otherwise run before the line is written.
        EXPECT_TRUE(agent.waitForLog(unknown)) << agent.log();
        EXPECT_EQ(kxe2e::Count(agent.log(), unknown), 1u) << agent.log();
        // envvars does set this name, so it must be resolved without a report.
        EXPECT_EQ(kxe2e::Count(agent.log(), "APACHE_LOG_DIR"), 0u) << agent.log();
    }
    StopServer(pid);
    std::system(("rm -rf '" + root + "'").c_str());
}

TEST(ApacheE2eNoServer, WithoutAnInstallationTheModuleDoesNotLoad)
{
    AgentProcess agent(std::vector<std::string>{"Modules=apache", "ApacheRoot=/nonexistent/apache"});
    // The agent itself must start although its only configured module finds nothing to watch.
    ASSERT_TRUE(agent.start()) << agent.log();
    EXPECT_TRUE(agent.waitForLog("[APACHE] Unable to detect apache installation")) << agent.log();
    // This scalar holds the ApacheRoot path when the module is loaded. "No Such Object" shows that
    // nothing was registered for it.
    auto r = agent.run("snmpget -v2c -c public -On {agent} " + kBase + ".19.0");
    EXPECT_NE(r.out.find("No Such Object"), std::string::npos) << r.out;
}

}  // namespace
