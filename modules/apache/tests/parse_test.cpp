// Configuration files, status pages and error logs of the web server, read
// without an agent.
#include "apache.h"

#include <gtest/gtest.h>

#include "kx_http_server.h"
#include "kx_skip.h"
#include "kx_wait.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace apachemib;

namespace {

// Checks the configuration reader, the envvars reader, the status page functions and the error log
// counter against small inputs. Most cases write files into a TempDir, which makes a fresh
// directory and deletes it with its contents at the end of the case, then call the code and
// compare the results. Configuration cases flatten the sites with Sites so that one string shows
// their order and fields. The fetch runs against a small HTTP server started by the test.
class TempDir {
public:
    TempDir()
    {
        char t[] = "/tmp/apache_test.XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    // Creates missing parent directories first, so a name may hold a path. Mode "w" replaces the
    // file and "a" adds to it; the log cases rely on that difference.
    void Write(const std::string& name, const std::string& text, const char* mode = "w") const
    {
        std::system(("mkdir -p \"$(dirname '" + path + "/" + name + "')\"").c_str());
        FILE* f = fopen((path + "/" + name).c_str(), mode);
        fputs(text.c_str(), f);
        fclose(f);
    }
    std::string path;
};

// Fields are port, name, document root, error log and admin, split by one blank. An empty field
// leaves its blanks behind: "80 *  logs/v_err ;" has neither a document root nor an admin.
std::string Sites(const ConfigInfo& c)
{
    std::string out;
    for (const SiteInfo& s : c.sites)
        out += std::to_string(s.port) + " " + s.name + " " + s.docRoot + " " + s.errorLog + " " + s.admin + ";";
    return out;
}

}  // namespace

TEST(ApacheConfig, ParsingCases)
{
    struct Case {
        const char* name;
        std::string conf;
        std::string sites;
    };
    // Arguments are cut at 127 characters, so the expected root is the slash plus 126 of these
    // 200. The comment line checks that the tail of a long line is not read as a directive.
    const std::string longName(200, 'x');
    const std::vector<Case> cases = {
        {"two Listen lines and a virtual host on the second",
         "Listen 80\nListen 8080\nDocumentRoot /www\n<VirtualHost *:8080>\nServerName v.example\n</VirtualHost>\n",
         "8080 v.example /www logs/error_log ;80 127.0.0.1 /www logs/error_log ;"},
        {"virtual host without a port and no Listen", "<VirtualHost *>\nErrorLog logs/v_err\n</VirtualHost>\n",
         "80 *  logs/v_err ;80 127.0.0.1  logs/error_log ;"},
        {"virtual host without its own ErrorLog shares the main one",
         "Port 81\nErrorLog /var/log/main.log\nServerAdmin a@b\n<VirtualHost 10.0.0.1:81>\nDocumentRoot /v\n"
         "</VirtualHost>\n",
         "81 10.0.0.1 /v /var/log/main.log a@b;81 127.0.0.1  /var/log/main.log a@b;"},
        {"keywords in any case, tab indent, quoted argument",
         "\tdocumentroot \"/srv/my site\"\n  SERVERNAME  ignored\nservername main.example\n",
         "80 main.example /srv/my site logs/error_log ;"},
        {"two blanks give an empty argument", "DocumentRoot  /x\n", "80 127.0.0.1  logs/error_log ;"},
        {"IPv6 virtual host and Listen", "Listen [::1]:8443\n<VirtualHost [::1]:8443>\n</VirtualHost>\n",
         "8443 ::1  logs/error_log ;8443 127.0.0.1  logs/error_log ;"},
        {"Listen with an address", "Listen 127.0.0.1:8081\n", "8081 127.0.0.1  logs/error_log ;"},
        {"a long line is one line", "# " + longName + " DocumentRoot /bogus\nDocumentRoot /" + longName + "\n",
         "80 127.0.0.1 /" + longName.substr(0, 126) + " logs/error_log ;"},
        {"unterminated virtual host adds no main site", "<VirtualHost *:90>\n", ""},
        {"closing tag without opening", "</VirtualHost>\n", "80 127.0.0.1  logs/error_log ;"},
        {"garbage lines", std::string("\x01\x02 \xff\n<\n\"\n Listen\nListen abc\nListen :0\n", 31),
         "80 127.0.0.1  logs/error_log ;"},
    };
    TempDir d;
    for (const Case& c : cases) {
        d.Write("conf/httpd.conf", c.conf);
        ConfigInfo info;
        ASSERT_TRUE(ReadConfig(d.path + "/conf/httpd.conf", d.path, &info)) << c.name;
        EXPECT_EQ(Sites(info), c.sites) << c.name;
    }
}

TEST(ApacheConfig, IncludesPidFileAndInstallation)
{
    TempDir d;
    // The file includes itself and a pattern that matches nothing; neither may make the reading
    // fail or loop.
    d.Write("apache2.conf",
            "ServerRoot " + d.path + "\nInclude ports.conf\nIncludeOptional sites-enabled/*.conf\n"
            "IncludeOptional missing/*.conf\nInclude apache2.conf\nPidFile run/apache.pid\nScriptLog logs/cgi\n");
    d.Write("ports.conf", "Listen 8001\n");
    d.Write("sites-enabled/a.conf", "<VirtualHost *:8001>\nServerName a\nErrorLog logs/a_err\n</VirtualHost>\n");
    // Names a process that is certainly alive, so the 0 expected from ReadPid below depends on
    // what the process is, not on whether it runs.
    d.Write("run/apache.pid", std::to_string(getpid()) + "\n");
    std::string root;
    // a directory holding apache2.conf, and the file itself
    EXPECT_EQ(FindConfig(d.path, &root), d.path + "/apache2.conf");
    EXPECT_EQ(root, d.path);
    EXPECT_EQ(FindConfig(d.path + "/apache2.conf", &root), d.path + "/apache2.conf");
    EXPECT_EQ(FindConfig(d.path + "/nothing", &root), "");

    ConfigInfo info;
    ASSERT_TRUE(ReadConfig(d.path + "/apache2.conf", d.path, &info));
    EXPECT_EQ(Sites(info), "8001 a  logs/a_err ;8001 127.0.0.1  logs/error_log ;");
    EXPECT_EQ(info.statusPort, 8001);
    EXPECT_EQ(info.scriptLog, "logs/cgi");
    EXPECT_EQ(info.pidFile, "run/apache.pid");
    // this test program is not a web server: its PID does not count
    EXPECT_EQ(ReadPid(info.pidFile, d.path), 0ul);
    EXPECT_EQ(ReadPid("run/none.pid", d.path), 0ul);
    EXPECT_FALSE(IsServerProcess(getpid()));

    // Resolve puts the root in front only when the file exists there, so the log has to be written
    // first; the missing name comes back as given.
    d.Write("logs/a_err", "");
    EXPECT_EQ(Resolve("logs/a_err", d.path), d.path + "/logs/a_err");
    EXPECT_EQ(Resolve("logs/missing", d.path), "logs/missing");
    EXPECT_FALSE(ReadConfig(d.path + "/none.conf", d.path, &info));
    // info was filled by the earlier reading; a failed one must leave no root in it.
    EXPECT_EQ(info.serverRoot, "");
}

// Files that each include their whole directory: every order of them is a
// chain of includes without a loop, so the work grows with the factorial of
// their number unless the readings are bounded.
TEST(ApacheConfig, FilesIncludingEachOtherAreReadWithinTheBound)
{
    TempDir d;
    d.Write("httpd.conf", "Include conf.d/*.conf\n");
    // Seven files, a to g, give 7! = 5040 orders in which all of them are included once.
    for (char c = 'a'; c < 'h'; ++c)
        d.Write(std::string("conf.d/") + c + ".conf",
                "Include conf.d/*.conf\n<VirtualHost *:80>\nServerName " + std::string(1, c) + "\n</VirtualHost>\n");
    ConfigInfo info;
    ASSERT_TRUE(ReadConfig(d.path + "/httpd.conf", d.path, &info));
    // Reaching the bound is no failure: ReadConfig still returns true, keeps sites it has found
    // and sets cut.
    EXPECT_TRUE(info.cut);
    EXPECT_FALSE(info.sites.empty());
    EXPECT_LT(info.sites.size(), kMaxConfigFiles);

    // a small tree that includes one fragment from several places is read whole
    d.Write("conf.d/a.conf", "<VirtualHost *:80>\nServerName a\nInclude common\n</VirtualHost>\n");
    d.Write("conf.d/b.conf", "<VirtualHost *:81>\nServerName b\nInclude common\n</VirtualHost>\n");
    // Included from inside both virtual hosts, so the admin belongs to each of them and not to the
    // main site. Reading one file twice is no loop and must not set cut.
    d.Write("common", "ServerAdmin ops@example\n");
    for (char c = 'c'; c < 'h'; ++c)
        std::remove((d.path + "/conf.d/" + c + ".conf").c_str());
    ASSERT_TRUE(ReadConfig(d.path + "/httpd.conf", d.path, &info));
    EXPECT_FALSE(info.cut);
    EXPECT_EQ(Sites(info), "80 a  logs/error_log ops@example;81 b  logs/error_log ops@example;80 127.0.0.1  logs/error_log ;");
}

// Debian's own configuration names its logs and PID file through
// variables that its envvars file sets.
TEST(ApacheConfig, DebiansOwnConfigurationReadsItsEnvvars)
{
    KX_REQUIRE(access("/etc/apache2/apache2.conf", R_OK) == 0 && access("/etc/apache2/envvars", R_OK) == 0,
               "Debian's apache2 package (scripts/install-deps.sh --tests installs it)");
    TempDir d;
    ASSERT_EQ(std::system(("cp -a /etc/apache2/. '" + d.path + "'").c_str()), 0);
    // Removed from the environment so that a value inherited from the caller cannot take the place
    // of the one in the copied envvars.
    unsetenv("APACHE_LOG_DIR");
    unsetenv("APACHE_PID_FILE");
    ConfigInfo info;
    ASSERT_TRUE(ReadConfig(d.path + "/apache2.conf", d.path, &info));
    ASSERT_FALSE(info.sites.empty());
    for (const SiteInfo& s : info.sites)
        EXPECT_EQ(s.errorLog, "/var/log/apache2/error.log") << s.name;
    EXPECT_EQ(info.sites[0].customLog, "/var/log/apache2/access.log");
    EXPECT_EQ(info.pidFile, "/var/run/apache2/apache2.pid");
    EXPECT_TRUE(info.unknownVars.empty());
}

TEST(ApacheConfig, EnvvarsLinesAreReadAsDataAndUnknownNamesStayAsWritten)
{
    TempDir d;
    setenv("KX_APACHE_TEST_ENV", "e", 1);
    unsetenv("KX_APACHE_TEST_NONE");
    d.Write("envvars", "unset HOME\n"
                       "export A=/x\n"
                       "  export B=\"$A/y\"\n"
                       "export C='$A'\n"
                       "export D=${A}z$KX_APACHE_TEST_NONE\n"
                       "export E=$(touch\\ " + d.path + "/ran)\n"
                       "export F=`touch " + d.path + "/ran`\n"
                       "G=plain\n"
                       "export H\n"
                       "#export I=1\n"
                       "export J=from-$KX_APACHE_TEST_ENV\n"
                       "export K=\"a b\" # c\n"
                       "export L=a\\ b\n"
                       "exportN=1\n"
                       "export A=/again\n");
    const std::map<std::string, std::string> want = {
        {"A", "/again"}, {"B", "/x/y"}, {"C", "$A"}, {"D", "/xz"}, {"E", "$(touch " + d.path + "/ran)"},
        {"F", "`touch"}, {"J", "from-e"}, {"K", "a b"}, {"L", "a b"},
    };
    EXPECT_EQ(ReadEnvvars(d.path + "/envvars"), want);
    // Command substitutions have to stay text; had one run, touch would have created this file.
    EXPECT_NE(access((d.path + "/ran").c_str(), F_OK), 0) << "a command in envvars ran";
    EXPECT_TRUE(ReadEnvvars(d.path + "/none").empty());

    d.Write("apache2.conf", "ErrorLog ${D}/err\nPidFile ${KX_APACHE_TEST_ENV}/${B}\n"
                            "CustomLog ${KX_APACHE_TEST_NONE}/a\nDocumentRoot ${KX_APACHE_TEST_NONE}\nServerName ${\n"
                            "  # ${KX_APACHE_TEST_COMMENT}\n");
    ConfigInfo info;
    ASSERT_TRUE(ReadConfig(d.path + "/apache2.conf", d.path, &info));
    ASSERT_EQ(info.sites.size(), 1u);
    EXPECT_EQ(info.sites[0].errorLog, "/xz/err");
    // The e comes from the process environment and /x/y from envvars; the slash between them is
    // kept, hence the double one.
    EXPECT_EQ(info.pidFile, "e//x/y");
    EXPECT_EQ(info.sites[0].customLog, "${KX_APACHE_TEST_NONE}/a");
    EXPECT_EQ(info.sites[0].name, "${");
    // Used by two directives but listed once. The name in the comment line is not listed, and
    // neither is the unclosed ${.
    EXPECT_EQ(info.unknownVars, std::vector<std::string>{"KX_APACHE_TEST_NONE"});
    unsetenv("KX_APACHE_TEST_ENV");
}

TEST(ApacheStatus, Pages)
{
    // Six of the ten scoreboard characters count, since a dot is no slot. Three are idle and one
    // worker serves the page, which leaves 6 - 3 - 1 = 2 busy. ServerVersion must not be taken for
    // the Server header.
    StatusValues v = ParseStatus("HTTP/1.1 200 OK\r\nServer: Apache/2.4.57 (Debian)\r\nContent-Type: text/plain\r\n\r\n"
                                 "127.0.0.1\nServerVersion: x\nTotal Accesses: 12\nTotal kBytes: 34\nUptime: 56\n"
                                 "Scoreboard: ___WWK....\n");
    EXPECT_EQ(v.server, "Apache/2.4.57 (Debian)");
    EXPECT_EQ(v.accesses, 12u);
    EXPECT_EQ(v.kbytes, 34u);
    EXPECT_EQ(v.uptime, 5600u);
    EXPECT_EQ(v.slots, 6u);
    EXPECT_EQ(v.board[0], 3u);
    EXPECT_EQ(v.board[3], 2u);
    EXPECT_EQ(v.board[5], 1u);
    EXPECT_EQ(v.busy, 2u);

    v = ParseStatus("Scoreboard: ____\n");
    EXPECT_EQ(v.busy, 0u);
    EXPECT_EQ(v.slots, 4u);
    // a long page is parsed to its end
    std::string page = "Server: S\r\n\r\n" + std::string(5000, '#') + "\nTotal Accesses: 7\nScoreboard: SRDLG_\n";
    v = ParseStatus(page);
    EXPECT_EQ(v.accesses, 7u);
    EXPECT_EQ(v.slots, 6u);
    EXPECT_EQ(v.busy, 4u);
    // hostile input
    for (const std::string& bad : {std::string(), std::string("Uptime: \nTotal Accesses: -5\nServer: "),
                                   std::string("\0\0\0", 3), std::string(70000, 'W')}) {
        // Covers numbers with no digits or a minus sign, null bytes, and a long run of W without
        // the Scoreboard prefix; none may count.
        v = ParseStatus(bad);
        EXPECT_EQ(v.accesses, 0u);
        EXPECT_EQ(v.slots, 0u);
    }
    EXPECT_EQ(ParseStatus("Server: " + std::string(300, 'a') + "\n").server.size(), 127u);
}

// The fetch's socket can be numbered above FD_SETSIZE when the agent holds
// many descriptors; the page still arrives and nothing past a set is written.
TEST(ApacheStatus, FetchWorksWithADescriptorAboveFdSetSize)
{
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit raised = old;
    // Raises the soft limit as far as the hard one allows, to leave room above FD_SETSIZE for
    // sockets opened after the filling below.
    raised.rlim_cur = std::min<rlim_t>(old.rlim_max, FD_SETSIZE + 200);
    ASSERT_GT(raised.rlim_cur, rlim_t(FD_SETSIZE + 16)) << "the hard limit is too low for this case";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

    kxtest::HttpServer server;
    server.Route("/server-status", [](int, const std::string&) {
        kxtest::HttpReply r;
        r.contentType = "text/plain";
        r.body = "Total Accesses: 9\nScoreboard: _W\n";
        return r;
    });
    // fill every descriptor up to past FD_SETSIZE, so the fetch's socket lands above it
    std::vector<int> held;
    // open returns the lowest free number, so once one past FD_SETSIZE + 8 is held, no lower one
    // is free for the next socket.
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        held.push_back(fd);
        if (fd > FD_SETSIZE + 8)
            break;
    }
    ASSERT_FALSE(held.empty());
    ASSERT_GT(held.back(), FD_SETSIZE);
    std::atomic<bool> stop{false};
    const std::string page = FetchStatus(server.Port(), stop);
    for (int fd : held)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    const StatusValues v = ParseStatus(page);
    EXPECT_EQ(v.accesses, 9u);
    EXPECT_EQ(v.slots, 2u);
}

TEST(ApacheErrorLog, CountsAppendedLinesAndRestartsOnASmallerFile)
{
    TempDir d;
    const std::string log = d.path + "/error_log";
    d.Write("error_log", "[Tue Dec 17 01:00:00 2024] [error] [client 1.2.3.4] old line\n");
    CErrorLog w(log, 1);
    w.Update();   // the first pass only notes where the file ends
    EXPECT_EQ(w.Errors(), 0u);
    // Four of these lines are complete errors: one missing file, two denials and one other. The
    // notice does not count, and the last line has no newline yet, so it waits.
    d.Write("error_log",
            "[Tue Dec 17 01:40:00 2024] [error] [client 127.0.0.1] File does not exist: /x\n"
            "[Tue Dec 17 01:40:01 2024] [error] [client 127.0.0.1] client denied by server configuration: /y\n"
            "[Tue Dec 17 01:40:02 2024] [notice] Apache configured\n"
            "[Tue Dec 17 01:40:03.123 2024] [authz_core:error] [pid 5] [client 127.0.0.1:5] AH01630: client denied "
            "by server configuration: /z\n"
            "[Tue Dec 17 01:40:04 2024] [error] something else\n"
            "[Tue Dec 17 01:40:05 2024] [error] half a line",
            "a");
    w.Update();
    EXPECT_EQ(w.Errors(), 4u);
    EXPECT_EQ(w.NotFound(), 1u);
    EXPECT_EQ(w.Denied(), 2u);
    // Finishes the half line, which then counts once: 4 becomes 5.
    d.Write("error_log", " written\n", "a");
    w.Update();
    EXPECT_EQ(w.Errors(), 5u);
    // replaced by a smaller file: counting starts over
    d.Write("error_log", "[x] [error] new\n");
    w.Update();
    EXPECT_EQ(w.Errors(), 1u);
    EXPECT_EQ(w.NotFound(), 0u);
    EXPECT_EQ(w.Denied(), 0u);
}

TEST(ApacheErrorLog, WatcherThreadFollowsTheFileAndStopsPromptly)
{
    TempDir d;
    d.Write("error_log", "");
    CErrorLog w(d.path + "/error_log", 1);
    ASSERT_TRUE(w.Start());
    // the first pass has run once the file grows and is counted
    ASSERT_TRUE(kxtest::Eventually(
        [&] {
            // Writes again on each try, since a line added before the watcher's first pass counts
            // as old content and would never be reported.
            d.Write("error_log", "[a] [error] x\n", "a");
            return w.Errors() > 0;
        },
        8000));
    auto t0 = std::chrono::steady_clock::now();
    w.Stop();
    EXPECT_LT(kxtest::MsSince(t0), 500);
}

TEST(ApacheErrorLog, LineKinds)
{
    EXPECT_EQ(ClassifyErrorLine("[x] [error] [client a] File does not exist: /q\n"), 2);
    EXPECT_EQ(ClassifyErrorLine("[x] [core:error] [pid 1] AH00128: File does not exist: /q\n"), 2);
    EXPECT_EQ(ClassifyErrorLine("[x] [warn] File does not exist: /q\n"), 0);
    // The phrase stands before the level tag here, so the line is a plain error, kind 1, and not
    // kind 2.
    EXPECT_EQ(ClassifyErrorLine("File does not exist: [error] \n"), 1);
    EXPECT_EQ(ClassifyErrorLine(""), 0);
}
