// The handle filter language and the scanner over a fixture /proc whose
// descriptor links and socket tables the test writes.
#include "scanner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace prochandle;

namespace {

// Checks the filter language, the matching of handles against compiled entries, address
// formatting, and whole scans over a small made-up /proc. The filter tests build handles by hand
// and pass them to PhTest and the narrower match helpers. The scan tests use a fixture that writes
// process directories, descriptor links and socket tables under a temporary root, points the
// scanner there and collects what PhStep yields. Compile serves both groups: it returns the
// entries as a vector, so no test using it has to free a filter.
std::vector<ph_filter_t> Compile(const char* text)
{
    // Starts at -1 so that the check for 0 on a refused text shows that PhCompileFilter really
    // wrote the count.
    int count = -1;
    ph_filter_t* f = PhCompileFilter(text, &count);
    std::vector<ph_filter_t> v;
    // An entry keeps its text in an inline array, so these copies stay valid after the filter is
    // freed.
    if (f)
        v.assign(f, f + count);
    else
        EXPECT_EQ(count, 0) << text;
    PhFreeFilter(f);
    return v;
}

TEST(PhFilter, LanguageAcceptsAndRefuses)
{
    // Each argument makes its own entry: "TCP:22,80" gives two, and a number, a bare path and a
    // quoted text after one ANY give three. 65536 is one past the largest port, and the
    // twenty-digit number would not fit 64 bits either.
    struct Case {
        const char* text;
        int entries;   // 0: invalid
    } cases[] = {
        {"ANY:*", 1},
        {"TCP:22,80", 2},
        {"tcp:22 udp.53", 2},
        {"  SOCK:*\tPIPE:0  ", 2},
        {"FILE:/var/log/syslog", 1},
        {"FILE:\"/etc/a.conf\"", 1},
        {"FILE:123", 1},
        {"ANY:22,/tmp/x,\"q.t\"", 3},
        {"", 0},
        {"ANY", 0},                  // a keyword alone makes no entry
        {"TCPX:22", 0},              // a letter after the keyword
        {"TCP:http", 0},             // a word for a socket
        {"PIPE:5", 0},
        {"DIR:*", 0},
        {"TCP:65536", 0},
        {"TCP:99999999999999999999", 0},
        {"FILE:\"unterminated", 0},
        {"FILE:", 0},
        {"TCP:22;", 0},
        {"TCP:22 BOGUS:1", 0},       // one bad term spoils the text
    };
    for (const Case& c : cases)
        EXPECT_EQ(int(Compile(c.text).size()), c.entries) << c.text;

    // The path has 601 characters against a limit of kTextMax, 511. It must be refused, because a
    // shortened path would name another file.
    std::string longPath = "FILE:/" + std::string(600, 'a');
    EXPECT_TRUE(Compile(longPath.c_str()).empty());

    auto tcp = Compile("TCP:22,80");
    EXPECT_EQ(tcp[0].cls, PH_CLASS_SOCKET);
    EXPECT_EQ(tcp[0].transport, PH_TCP);
    EXPECT_EQ(tcp[1].port, 80);
    auto file = Compile("FILE:\"/etc/a.conf\"");
    // The quotes are not part of the stored text, which is compared with a handle's path as it
    // stands.
    EXPECT_FALSE(file[0].numeric);
    EXPECT_STREQ(file[0].text, "/etc/a.conf");
}

ph_handle_t Socket(int transport, uint16_t port)
{
    ph_handle_t h;
    h.type = PH_SOCKET;
    h.transport = transport;
    h.localPort = port;
    return h;
}

// Pipes are built here too, with another type, because both kinds keep their link text in path.
ph_handle_t File(const char* path, int type = PH_FILE)
{
    ph_handle_t h;
    h.type = type;
    snprintf(h.path, sizeof h.path, "%s", path);
    return h;
}

TEST(PhFilter, MatchingAndAdmission)
{
    auto any = Compile("ANY:*");
    for (const ph_handle_t& h : {Socket(PH_UDP, 53), File("/x"), File("pipe:[1]", PH_PIPE)})
        EXPECT_EQ(PhTest(h, any.data(), int(any.size())), 1);

    // Gives four entries in text order: 1 TCP:22, 2 UDP:*, 3 the file, 4 PIPE:*. The numbers
    // expected below are these positions.
    auto f = Compile("TCP:22 UDP:* FILE:/etc/hosts PIPE:*");
    int n = int(f.size());
    EXPECT_EQ(PhTest(Socket(PH_TCP, 22), f.data(), n), 1);
    EXPECT_EQ(PhTest(Socket(PH_TCP, 23), f.data(), n), 0);
    EXPECT_EQ(PhTest(Socket(PH_UDP, 9), f.data(), n), 2);
    EXPECT_EQ(PhTest(File("/etc/hosts"), f.data(), n), 3);
    EXPECT_EQ(PhTest(File("/etc/passwd"), f.data(), n), 0);
    EXPECT_EQ(PhTest(File("pipe:[7]", PH_PIPE), f.data(), n), 4);
    // Having no entries answers -1, which keeps it apart from 0, where entries exist but none
    // matches.
    EXPECT_EQ(PhTest(File("/x"), nullptr, 0), -1);

    // These helpers test one property alone, before a whole handle is known, and also answer the
    // number of the first entry that admits it.
    EXPECT_EQ(_PhClassMatchesAny(f.data(), n, PH_CLASS_FILE), 3);
    EXPECT_EQ(_PhTransportMatchesAny(f.data(), n, PH_UDP), 2);
    EXPECT_EQ(_PhPortMatchesAny(f.data(), n, 22), 1);
    EXPECT_EQ(_PhPortMatchesAny(f.data(), n, 1000), 2);   // UDP:* admits every port
    auto tcpOnly = Compile("TCP:22");
    EXPECT_EQ(_PhTransportMatchesAny(tcpOnly.data(), 1, PH_UDP), 0);
    EXPECT_EQ(_PhClassMatchesAny(tcpOnly.data(), 1, PH_CLASS_FILE), 0);
    // The language has no way to name a pid, so entries carry pid 0 and admit every process.
    EXPECT_EQ(_PhPidMatchesAny(tcpOnly.data(), 1, 1234), 1);
    EXPECT_EQ(_PhPidMatchesAny(nullptr, 0, 1), -1);

    int count = 1;
    ph_filter_t* one = PhCompileFilter("TCP:22", &count);
    // The count is set back to 0 inside the call, so the number of entries to add is given as a
    // plain 1. The next append brings it to 1 + 4 = 5, and all[1] is then the first entry of f.
    ph_filter_t* all = PhFilterAppend(nullptr, &(count = 0), one, 1);
    all = PhFilterAppend(all, &count, f.data(), n);
    EXPECT_EQ(count, 1 + n);
    EXPECT_EQ(all[1].transport, PH_TCP);
    // The source and the joined list are freed separately, so PhFilterAppend must copy entries and
    // not take over its source.
    PhFreeFilter(one);
    PhFreeFilter(all);
}

TEST(PhFormat, Addresses)
{
    ph_ip_t v4;
    v4.family = 0;
    unsigned char a[4] = {127, 0, 0, 1};
    // IPv4 uses only the first four bytes of addr, in the order they are printed.
    memcpy(v4.addr, a, 4);
    char out[64];
    FormatAddress(v4, 22, out, sizeof out);
    EXPECT_STREQ(out, "127.0.0.1:22");
    ph_ip_t v6;
    v6.family = 1;
    v6.addr[15] = 1;
    FormatAddress(v6, 65535, out, sizeof out);
    EXPECT_STREQ(out, "::1:65535");
    ph_ip_t bad;
    // The buffer still holds "::1:65535" from the call before, so an empty result shows that it
    // was overwritten.
    bad.family = 7;
    FormatAddress(bad, 1, out, sizeof out);
    EXPECT_STREQ(out, "");
}

class ScannerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pid keeps test processes running side by side apart; the removal clears a tree left
        // by an earlier run that had the same pid.
        root_ = fs::temp_directory_path() / ("phscan_" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "net");
        // In these tables an IPv4 address is a hex word in little-endian order, so 0100007F reads
        // backwards as 127.0.0.1. Ports are plain hex: 0016 is 22, 9C40 is 40000 and 0050 is 80.
        const char* head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                           "timeout inode\n";
        // 127.0.0.1:22 listening (inode 5001), 10.0.0.2:40000 -> 10.0.0.1:80 (5002, no owner)
        Write("net/tcp", std::string(head) +
                             "   0: 0100007F:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 "
                             "       0 5001 1 0000000000000000 100 0 0 10 0\n"
                             "   1: 0200000A:9C40 0100000A:0050 01 00000000:00000000 00:00000000 00000000     0 "
                             "       0 5002 1 0000000000000000 100 0 0 10 0\n"
                             "   2: garbage line that does not parse\n"
                             "   3: 0100007F0:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 "
                             "       0 5003 1 0000000000000000 100 0 0 10 0\n");
        Write("net/udp", std::string(head) +
                             "   0: 00000000:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000     0 "
                             "       0 6001 2 0000000000000000 0\n");
        // An IPv6 address is four such words, each reversed on its own, so the last word 01000000
        // ends in byte 1 and gives ::1. Port 1F90 is 8080.
        Write("net/tcp6", std::string(head) +
                              "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
                              "00000000:00000000 00:00000000 00000000     0        0 7001 1 0000000000000000 100 0 0 "
                              "10 0\n");
        Write("net/udp6", head);
        // Inode 99999 is in no table and the eventfd link is neither file, socket nor pipe, so two
        // of these six descriptors yield nothing.
        Process(1234, "sshd", {{"3", "socket:[5001]"}, {"4", "/var/log/auth.log"}, {"5", "pipe:[900]"},
                               {"6", "socket:[99999]"}, {"7", "anon_inode:[eventfd]"}, {"8", "socket:[7001]"}});
        Process(2000, "named", {{"10", "socket:[6001]"}});
        fs::create_directories(root_ / "3000");   // no fd directory: yields nothing
        PhSetProcRoot(root_.c_str());
    }
    void TearDown() override
    {
        PhSetProcRoot(nullptr);
        fs::remove_all(root_);
    }
    void Write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
    void Process(int pid, const std::string& name, const std::vector<std::pair<std::string, std::string>>& fds)
    {
        fs::path d = root_ / std::to_string(pid);
        fs::create_directories(d / "fd");
        Write(std::to_string(pid) + "/status", "Name:\t" + name + "\nState:\tS (sleeping)\n");
        // Most targets do not exist, which is fine: a symbolic link may dangle, and the scanner
        // needs only its text.
        for (auto& [fd, target] : fds)
            fs::create_symlink(target, d / "fd" / fd);
    }
    std::vector<ph_handle_t> Scan(const char* filter)
    {
        auto f = Compile(filter);
        ph_state_t* s = PhInit(nullptr);
        EXPECT_NE(s, nullptr);
        std::vector<ph_handle_t> out;
        // Both passes share one state, so leftovers from the first would show as a larger second
        // result.
        for (int pass = 0; pass < 2; ++pass) {   // a second pass gives the same
            PhUpdate(s, f.data(), int(f.size()));
            std::vector<ph_handle_t> got;
            ph_handle_t h;
            // PhStep refills the same h on every call, so each handle is copied out before the
            // next step.
            while (PhStep(s, h))
                got.push_back(h);
            if (pass == 1) {
                EXPECT_EQ(got.size(), out.size());
            }
            out = got;
        }
        PhFree(s);
        return out;
    }
    fs::path root_;
};

TEST_F(ScannerFixture, EveryHandleKindAndOrphanSockets)
{
    auto all = Scan("ANY:*");
    std::map<std::string, ph_handle_t> byKey;
    for (auto& h : all)
        byKey[std::to_string(h.pid) + "/" + std::to_string(h.fd)] = h;
    // The count also shows that the two malformed tcp rows are skipped: inode 5003 has no owner
    // and would otherwise appear as a second orphan.
    ASSERT_EQ(all.size(), 6u);   // 4 of sshd (::1:8080 among them), 1 of named, 1 orphan
    const ph_handle_t& ssh = byKey["1234/3"];
    EXPECT_EQ(ssh.type, PH_SOCKET);
    EXPECT_EQ(ssh.transport, PH_TCP);
    EXPECT_EQ(ssh.localPort, 22);
    EXPECT_STREQ(ssh.name, "sshd");
    char text[64];
    FormatAddress(ssh.local, ssh.localPort, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.1:22");
    // A missing key would create a default handle, whose type is already PH_FILE, so it is the
    // path check that proves the handle was found.
    EXPECT_EQ(byKey["1234/4"].type, PH_FILE);
    EXPECT_STREQ(byKey["1234/4"].path, "/var/log/auth.log");
    EXPECT_EQ(byKey["1234/5"].type, PH_PIPE);
    FormatAddress(byKey["1234/8"].local, byKey["1234/8"].localPort, text, sizeof text);
    EXPECT_STREQ(text, "::1:8080");
    EXPECT_EQ(byKey["2000/10"].transport, PH_UDP);
    EXPECT_EQ(byKey["2000/10"].localPort, 53);
    // the connection no process holds comes last, with pid 0 and no name
    const ph_handle_t& orphan = all.back();
    EXPECT_EQ(orphan.pid, 0);
    EXPECT_EQ(orphan.localPort, 40000);
    EXPECT_STREQ(orphan.name, "");
    FormatAddress(orphan.remote, orphan.remotePort, text, sizeof text);
    EXPECT_STREQ(text, "10.0.0.1:80");
}

TEST_F(ScannerFixture, FiltersNarrowTheScan)
{
    auto tcp22 = Scan("TCP:22");
    // The malformed row with inode 5003 also names port 0016, so accepting it would make this two.
    ASSERT_EQ(tcp22.size(), 1u);
    EXPECT_EQ(tcp22[0].pid, 1234);
    EXPECT_EQ(tcp22[0].fd, 3);

    // a path with a dot must be quoted: unquoted, the dot starts a new argument
    EXPECT_TRUE(Scan("FILE:/var/log/auth.log").empty());
    auto files = Scan("FILE:\"/var/log/auth.log\"");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].fd, 4);

    auto udp = Scan("UDP:*");
    ASSERT_EQ(udp.size(), 1u);
    EXPECT_EQ(udp[0].pid, 2000);

    // For a pipe, 0 is accepted and matches any, though PIPE:5 is refused.
    auto pipes = Scan("PIPE:0");
    ASSERT_EQ(pipes.size(), 1u);
    EXPECT_STREQ(pipes[0].path, "pipe:[900]");
}

TEST_F(ScannerFixture, MissingProcOrTablesAnswerNothing)
{
    fs::remove_all(root_ / "net");
    // The socket links are still there, but without tables their inodes have nothing to join, so
    // none is reported.
    auto all = Scan("SOCK:*");
    EXPECT_TRUE(all.empty());
    PhSetProcRoot((root_ / "nowhere").c_str());
    // PhInit is called directly because Scan expects a state and would fail on null.
    EXPECT_EQ(PhInit(nullptr), nullptr);
}

} // namespace
