// The host table against a name service the test controls: the program runs
// in a mount namespace of its own, with its own /etc/hosts (files only), which
// the tests rewrite between refreshes, and a DNS server of the test's own on
// 127.0.0.1 that holds the resolver inside a lookup, so that further lookups
// queue behind it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kx/kx.h>

#include "dorsa/vecdns.h"
#include "kx_wait.h"

using namespace std::chrono_literals;

// ---- the core's timer, as the test's own --------------------------------

using kxtest::Eventually;

namespace {
std::mutex g_timerMutex;
int g_timersAdded = 0;
int g_timersRemoved = 0;
uint32_t g_lastPeriod = 0;
bool g_failTimer = false;
}  // namespace

extern "C" uint32_t KXTimerAddDebug(KX_TIMER_FN, uint32_t period, void*, const char*, const char*,
                                    int) {
  std::lock_guard<std::mutex> l(g_timerMutex);
  if (g_failTimer) return 0;
  g_lastPeriod = period;
  return static_cast<uint32_t>(++g_timersAdded) + 100;
}

extern "C" void KXTimerRemove(uint32_t) {
  std::lock_guard<std::mutex> l(g_timerMutex);
  ++g_timersRemoved;
}

namespace {

int TimersAdded() {
  std::lock_guard<std::mutex> l(g_timerMutex);
  return g_timersAdded;
}

// ---- the private name service ---------------------------------------------

std::string g_dir;
bool g_privateHosts = false;
const char kHosts[] =
    "127.0.0.1 localhost\n"
    "10.1.1.1 alpha.kxtest\n"
    "10.1.1.2 alpha.kxtest\n"
    "10.9.9.9 first.kxtest\n";
// Not in the hosts file: its lookup goes to the (test's) DNS server.
const char kHeld[] = "held.kxtest";

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);  // same inode: the bind mount follows
  out << text;
}

void WriteHosts(const std::string& text) { WriteFile(g_dir + "/hosts", text); }

void SetUpNameService() {
  char tmpl[] = "/tmp/dorsa-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  g_dir = tmpl;
  WriteHosts(kHosts);
  WriteFile(g_dir + "/nsswitch.conf", "hosts: files dns\n");
  WriteFile(g_dir + "/host.conf", "multi on\n");
  WriteFile(g_dir + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n");
  if (unshare(CLONE_NEWNS) != 0) return;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
  for (const char* name : {"hosts", "nsswitch.conf", "host.conf", "resolv.conf"}) {
    const std::string target = std::string("/etc/") + name;
    if (mount((g_dir + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
  }
  g_privateHosts = true;
}

// Holds the resolver inside its next lookup: names missing from the hosts
// file go to the DNS server on 127.0.0.1:53, which is this socket; it answers
// (name not found) only when released.
class ResolverGate {
 public:
  ResolverGate() {
    sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = sock_ >= 0 && bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~ResolverGate() {
    Release();
    if (sock_ >= 0) close(sock_);
  }
  bool ok() const { return ok_; }

  // True once the resolver's query has arrived: it now waits for the answer.
  bool WaitHeld() {
    pollfd p{sock_, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1) return false;
    peerLen_ = sizeof(peer_);
    const ssize_t n = recvfrom(sock_, query_, sizeof(query_), 0,
                               reinterpret_cast<sockaddr*>(&peer_), &peerLen_);
    queryLen_ = n > 12 ? static_cast<size_t>(n) : 0;
    return queryLen_ > 0;
  }

  void Release() {
    if (queryLen_ == 0) return;
    // The query itself, turned into a "no such name" response.
    query_[2] = static_cast<unsigned char>(query_[2] | 0x80);           // response
    query_[3] = static_cast<unsigned char>((query_[3] & 0xf0) | 0x83);  // recursion, NXDOMAIN
    sendto(sock_, query_, queryLen_, 0, reinterpret_cast<sockaddr*>(&peer_), peerLen_);
    queryLen_ = 0;
  }

 private:
  int sock_ = -1;
  bool ok_ = false;
  unsigned char query_[512];
  size_t queryLen_ = 0;
  sockaddr_storage peer_{};
  socklen_t peerLen_ = 0;
};

// ---- callbacks -----------------------------------------------------------------

struct Seen {
  std::mutex m;
  std::vector<CVecDnsEntry*> entries;
  std::vector<std::thread::id> threads;
  // Copies made under the table mutex, where the callback runs.
  std::vector<std::vector<uint32_t>> addresses;
  std::vector<bool> resolved;

  size_t Count() {
    std::lock_guard<std::mutex> l(m);
    return entries.size();
  }
  bool WaitFor(size_t n, int ms = 3000) {
    for (int i = 0; i < ms; ++i) {
      if (Count() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

void Record(CVecDnsEntry* entry, void* user, unsigned reserved) {
  auto* seen = static_cast<Seen*>(user);
  EXPECT_EQ(reserved, 0u);
  std::lock_guard<std::mutex> l(seen->m);
  seen->entries.push_back(entry);
  seen->threads.push_back(std::this_thread::get_id());
  seen->addresses.push_back(entry->m_addresses);
  seen->resolved.push_back(entry->m_resolved);
}

uint32_t Addr(const char* text) { return static_cast<uint32_t>(inet_addr(text)); }

// Reads an entry's fields as the packet filter does: under the table mutex.
struct Snapshot {
  bool present = false;
  std::vector<uint32_t> addresses;
  bool resolved = false;
  int references = 0;
  bool refresh = false;
};

Snapshot Read(CVecDns& table, const std::string& host) {
  Snapshot s;
  table.LockResolveMutex();
  if (CVecDnsEntry* e = table.FindEntry(host)) {
    s = {true, e->m_addresses, e->m_resolved, e->m_references, e->m_refresh};
  }
  table.UnLockResolveMutex();
  return s;
}

class VecDns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_privateHosts) GTEST_SKIP() << "no private mount namespace for /etc/hosts";
    WriteHosts(kHosts);
  }
};

}  // namespace

TEST_F(VecDns, DottedAddressAnswersAtOnceAndCountsReferences) {
  CVecDns table;
  Seen seen;
  EXPECT_EQ(table.AddHost("10.1.2.3", Record, &seen), 0u);
  ASSERT_EQ(seen.Count(), 1u);  // called inside AddHost
  EXPECT_EQ(seen.threads[0], std::this_thread::get_id());
  EXPECT_EQ(seen.addresses[0], std::vector<uint32_t>{Addr("10.1.2.3")});
  EXPECT_TRUE(seen.resolved[0]);
  EXPECT_EQ(table.AddHost("10.1.2.3", Record, &seen), 0u);
  ASSERT_EQ(seen.Count(), 2u);
  EXPECT_EQ(seen.entries[0], seen.entries[1]);
  Snapshot s = Read(table, "10.1.2.3");
  EXPECT_EQ(s.references, 2);
  EXPECT_FALSE(s.refresh);

  EXPECT_EQ(table.RemoveHost(0, "10.1.2.3"), 1);
  EXPECT_TRUE(Read(table, "10.1.2.3").present);
  table.RemoveHost(0, "10.1.2.3");
  EXPECT_FALSE(Read(table, "10.1.2.3").present);
  table.RemoveHost(0, "10.1.2.3");  // nothing left: harmless
}

TEST_F(VecDns, WildcardsAndLocalhost) {
  CVecDns table;
  Seen seen;
  struct Case {
    const char* text;
    const char* address;
  } cases[] = {{"", "0.0.0.0"}, {"*", "0.0.0.0"}, {"0.0.0.0", "0.0.0.0"}, {"localhost", "127.0.0.1"}};
  for (const Case& c : cases) {
    const size_t before = seen.Count();
    EXPECT_EQ(table.AddHost(c.text, Record, &seen), 0u) << c.text;
    ASSERT_EQ(seen.Count(), before + 1) << c.text;
    EXPECT_EQ(seen.addresses.back(), std::vector<uint32_t>{Addr(c.address)}) << c.text;
    EXPECT_TRUE(seen.resolved.back()) << c.text;
    EXPECT_FALSE(Read(table, c.text).refresh) << c.text;
  }
}

TEST_F(VecDns, RefreshTimerStartsWithTheFirstTextThatIsNotAnAddress) {
  const int before = TimersAdded();
  {
    CVecDns table;
    table.AddHost("0.0.0.0", nullptr, nullptr);
    table.AddHost("192.168.1.1", nullptr, nullptr);
    EXPECT_EQ(TimersAdded(), before);
    {
      std::lock_guard<std::mutex> l(g_timerMutex);
      g_failTimer = true;
    }
    table.AddHost("*", nullptr, nullptr);  // the core refuses: tried again later
    {
      std::lock_guard<std::mutex> l(g_timerMutex);
      g_failTimer = false;
    }
    EXPECT_EQ(TimersAdded(), before);
    table.AddHost("", nullptr, nullptr);
    EXPECT_EQ(TimersAdded(), before + 1);
    EXPECT_EQ(g_lastPeriod, 30000u);
    table.AddHost("localhost", nullptr, nullptr);
    EXPECT_EQ(TimersAdded(), before + 1);
  }
  std::lock_guard<std::mutex> l(g_timerMutex);
  EXPECT_EQ(g_timersRemoved, g_timersAdded) << "the destructor removes the timer";
}

TEST_F(VecDns, NamesResolveInTheBackground) {
  CVecDns table;
  Seen seen;
  const unsigned id = table.AddHost("alpha.kxtest", Record, &seen);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(table.LastRequestId(), id);
  ASSERT_TRUE(seen.WaitFor(1));
  EXPECT_NE(seen.threads[0], std::this_thread::get_id());
  EXPECT_TRUE(seen.resolved[0]);
  EXPECT_EQ(seen.addresses[0], (std::vector<uint32_t>{Addr("10.1.1.1"), Addr("10.1.1.2")}));
  EXPECT_EQ(seen.entries[0]->m_name, "alpha.kxtest");

  // Known now: answered at once with the same entry.
  EXPECT_EQ(table.AddHost("alpha.kxtest", Record, &seen), 0u);
  ASSERT_EQ(seen.Count(), 2u);
  EXPECT_EQ(seen.entries[1], seen.entries[0]);
  EXPECT_EQ(Read(table, "alpha.kxtest").references, 2);
  EXPECT_TRUE(Read(table, "alpha.kxtest").refresh);

  // 255.255.255.255 converts to the all-ones value, so it is a name.
  EXPECT_NE(table.AddHost("255.255.255.255", Record, &seen), 0u);
  ASSERT_TRUE(seen.WaitFor(3));
  EXPECT_EQ(seen.addresses[2], std::vector<uint32_t>{0xffffffffu});
}

TEST_F(VecDns, UnknownNameGivesAnUnresolvedEntry) {
  CVecDns table;
  Seen seen;
  const unsigned id = table.AddHost("nowhere.kxtest", Record, &seen);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(seen.WaitFor(1));
  EXPECT_FALSE(seen.resolved[0]);
  EXPECT_TRUE(seen.addresses[0].empty());
  EXPECT_TRUE(Read(table, "nowhere.kxtest").present);
  table.RemoveHost(id, "nowhere.kxtest");
  EXPECT_FALSE(Read(table, "nowhere.kxtest").present);
}

TEST_F(VecDns, RemovingAQueuedLookupCancelsItsCallback) {
  CVecDns table;
  Seen seen;
  ResolverGate gate;
  ASSERT_TRUE(gate.ok());
  table.AddHost(kHeld, Record, &seen);
  ASSERT_TRUE(gate.WaitHeld());
  const unsigned id = table.AddHost("alpha.kxtest", Record, &seen);
  ASSERT_NE(id, 0u);
  table.RemoveHost(id, "alpha.kxtest");
  gate.Release();
  ASSERT_TRUE(seen.WaitFor(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen.Count(), 1u) << "the cancelled lookup never calls back";
  EXPECT_EQ(seen.entries[0]->m_name, kHeld);
  EXPECT_FALSE(Read(table, "alpha.kxtest").present);
}

TEST_F(VecDns, TwoLookupsOfOneNewNameShareOneEntry) {
  CVecDns table;
  Seen seen;
  ResolverGate gate;
  ASSERT_TRUE(gate.ok());
  table.AddHost(kHeld, Record, &seen);
  ASSERT_TRUE(gate.WaitHeld());
  const unsigned a = table.AddHost("alpha.kxtest", Record, &seen);
  const unsigned b = table.AddHost("alpha.kxtest", Record, &seen);
  const unsigned c = table.AddHost("alpha.kxtest", Record, &seen);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a, b);
  // The third requester gives up before its answer came.
  table.RemoveHost(c, "alpha.kxtest");
  gate.Release();
  ASSERT_TRUE(seen.WaitFor(3));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(seen.Count(), 3u);
  EXPECT_EQ(seen.entries[1], seen.entries[2]);
  EXPECT_EQ(Read(table, "alpha.kxtest").references, 2);
  // Each requester gives back its own reference (with its request id).
  table.RemoveHost(a, "alpha.kxtest");
  EXPECT_EQ(Read(table, "alpha.kxtest").references, 1);
  table.RemoveHost(b, "alpha.kxtest");
  EXPECT_FALSE(Read(table, "alpha.kxtest").present);
}

TEST_F(VecDns, RefreshFollowsTheNameService) {
  CVecDns table;
  Seen seen;
  table.AddHost("alpha.kxtest", Record, &seen);
  table.AddHost("10.7.7.7", Record, &seen);
  ASSERT_TRUE(seen.WaitFor(2));

  WriteHosts("10.2.2.2 alpha.kxtest\n");
  EXPECT_EQ(CVecDns::TimerCallback(101, 0, &table), 0);
  ASSERT_TRUE(Eventually([&] {
    Snapshot s = Read(table, "alpha.kxtest");
    return s.addresses == std::vector<uint32_t>{Addr("10.2.2.2")};
  }));
  EXPECT_TRUE(Read(table, "alpha.kxtest").resolved);

  // A failed refresh keeps the addresses but marks them unusable.
  WriteHosts("127.0.0.1 localhost\n");
  table.OnTimer();
  ASSERT_TRUE(Eventually([&] { return !Read(table, "alpha.kxtest").resolved; }));
  EXPECT_EQ(Read(table, "alpha.kxtest").addresses, std::vector<uint32_t>{Addr("10.2.2.2")});

  WriteHosts("10.3.3.3 alpha.kxtest\n");
  table.OnTimer();
  ASSERT_TRUE(Eventually([&] { return Read(table, "alpha.kxtest").resolved; }));
  EXPECT_EQ(Read(table, "alpha.kxtest").addresses, std::vector<uint32_t>{Addr("10.3.3.3")});
  // Dotted entries are never looked up again.
  EXPECT_EQ(Read(table, "10.7.7.7").addresses, std::vector<uint32_t>{Addr("10.7.7.7")});
  EXPECT_EQ(seen.Count(), 2u) << "refreshes do not call back";
}

TEST_F(VecDns, DestroyedWithLookupsQueued) {
  Seen seen;
  ResolverGate gate;  // outlives the table
  ASSERT_TRUE(gate.ok());
  std::thread releaser;
  {
    CVecDns table;
    table.AddHost(kHeld, Record, &seen);
    ASSERT_TRUE(gate.WaitHeld());
    for (int i = 0; i < 5; ++i) table.AddHost("alpha.kxtest", Record, &seen);
    releaser = std::thread([&] {
      std::this_thread::sleep_for(100ms);
      gate.Release();
    });
    // The destructor waits for the lookup in progress; the queued ones are
    // dropped without callbacks.
  }
  releaser.join();
  EXPECT_LE(seen.Count(), 1u);
}

TEST_F(VecDns, ManyThreadsAddRemoveAndRead) {
  CVecDns table;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      table.LockResolveMutex();
      for (const char* h : {"alpha.kxtest", "first.kxtest", "10.1.2.3"}) {
        if (CVecDnsEntry* e = table.FindEntry(h)) {
          volatile size_t n = e->m_addresses.size();
          (void)n;
        }
      }
      table.UnLockResolveMutex();
      std::this_thread::yield();
    }
  });
  std::thread refresher([&] {
    while (!stop) {
      table.OnTimer();
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&, t] {
      const char* names[] = {"alpha.kxtest", "first.kxtest", "10.1.2.3", "*"};
      for (int i = 0; i < 50; ++i) {
        const char* name = names[(i + t) % 4];
        Seen seen;
        const unsigned id = table.AddHost(name, Record, &seen);
        if (i % 3 == 0 || id == 0) seen.WaitFor(1);
        table.RemoveHost(id, name);
      }
    });
  }
  for (auto& u : users) u.join();
  stop = true;
  reader.join();
  refresher.join();
  // Every reference was given back.
  for (const char* h : {"alpha.kxtest", "first.kxtest", "10.1.2.3", "*"})
    EXPECT_FALSE(Read(table, h).present) << h;
}

// First lookups from several threads at once: a block answered and freed
// right after its request was queued must never be taken for another
// thread's block, so each caller gets its own callback and its own id
// cancels only its own lookup.
TEST_F(VecDns, FirstLookupsFromManyThreadsKeepTheirOwnIds) {
  constexpr int kThreads = 6;
  std::string hosts = kHosts;
  for (int t = 0; t < kThreads; ++t)
    hosts += "10.2.0." + std::to_string(t + 1) + " t" + std::to_string(t) + ".kxtest\n";
  WriteHosts(hosts);
  CVecDns table;
  std::atomic<int> missed{0};
  std::vector<std::thread> users;
  for (int t = 0; t < kThreads; ++t) {
    users.emplace_back([&, t] {
      const std::string name = "t" + std::to_string(t) + ".kxtest";
      for (int i = 0; i < 150; ++i) {
        Seen seen;
        const unsigned id = table.AddHost(name, Record, &seen);
        // Half of the lookups are waited for: their callback must come.
        if (i % 2 == 0 && !seen.WaitFor(1)) ++missed;
        table.RemoveHost(id, name);
        // Given back, the lookup calls back no more: seen goes now.
        const size_t after = seen.Count();
        EXPECT_LE(after, 1u);
        if (after == 1) {
          std::lock_guard<std::mutex> l(seen.m);
          EXPECT_EQ(seen.addresses[0], std::vector<uint32_t>{Addr(("10.2.0." + std::to_string(t + 1)).c_str())});
        }
      }
    });
  }
  for (auto& u : users) u.join();
  EXPECT_EQ(missed.load(), 0);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_FALSE(Read(table, "t" + std::to_string(t) + ".kxtest").present) << t;
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  SetUpNameService();  // while the program has one thread
  const int rc = RUN_ALL_TESTS();
  if (!g_dir.empty()) std::system(("rm -rf '" + g_dir + "'").c_str());
  return rc;
}
