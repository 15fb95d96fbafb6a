#include <gtest/gtest.h>

#include "kx_wait.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brenic/syscall.h"
#include "fuse_fixture.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using kxtest::Eventually;
using kxtest::MsSince;

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/brenic-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A FUSE mount whose statistics calls can be held, as a hung network mount.
class HungMount : public ::testing::Test {
 protected:
  void SetUp() override {
    mnt_ = dir_.path() + "/mnt";
    mkdir(mnt_.c_str(), 0755);
    std::string why;
    if (!fs_.Mount(mnt_, &why)) GTEST_SKIP() << "cannot mount a test file system: " << why;
  }
  void TearDown() override { fs_.Unmount(); }

  TempDir dir_;
  std::string mnt_;
  HangingFs fs_;
};

}  // namespace

TEST(Statfs, RootFileSystem) {
  brenic::brenic_statfs_t rec{};
  ASSERT_EQ(brenic::Statfs("/", &rec, 5000, static_cast<uint64_t>(-1)), 0);
  EXPECT_GT(rec.f_frsize, 0u);
  EXPECT_GT(rec.f_blocks, 0u);
  EXPECT_LE(rec.f_blocks, 0x7fffffffu);
  EXPECT_LE(rec.f_bfree, rec.f_blocks);
  EXPECT_NE(rec.f_type, 0u);
}

TEST(Statfs, MissingPathFails) {
  brenic::brenic_statfs_t rec{};
  EXPECT_EQ(brenic::Statfs("/no/such/dir/anywhere", &rec, 5000, static_cast<uint64_t>(-1)), -1);
  EXPECT_EQ(brenic::Statfs(nullptr, &rec, 10, 0), -1);
  // Too long for a key: refused, never cut to another path.
  const std::string longPath = "/" + std::string(5000, 'a');
  errno = 0;
  EXPECT_EQ(brenic::Statfs(longPath.c_str(), &rec, 10, 0), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(brenic::Open(longPath.c_str(), O_RDONLY, 10, 0), -1);
  brenic::brenic_syscall_error_t err;
  EXPECT_EQ(brenic::GetHostEnt(longPath.c_str(), 10, &err, brenic::HOSTENT_FORWARD, nullptr, 0,
                               nullptr),
            nullptr);
  EXPECT_EQ(err, brenic::SYSCALL_FAILED);
}

TEST_F(HungMount, HungPathAnswersNotFinishedThenCollectsTheResult) {
  fs_.Hang();
  brenic::brenic_statfs_t rec{};
  auto t = Clock::now();
  EXPECT_EQ(brenic::Statfs(mnt_.c_str(), &rec, 200, static_cast<uint64_t>(-1)),
            brenic::BRENIC_NOT_FINISHED);
  EXPECT_GE(MsSince(t), 190);
  EXPECT_LT(MsSince(t), 1000);

  // While one caller waits on the hung path, calls for other paths are not
  // held up behind it.
  std::thread blocked([&] {
    brenic::brenic_statfs_t r{};
    EXPECT_EQ(brenic::Statfs(mnt_.c_str(), &r, 800, static_cast<uint64_t>(-1)),
              brenic::BRENIC_NOT_FINISHED);
  });
  std::this_thread::sleep_for(50ms);
  t = Clock::now();
  brenic::brenic_statfs_t root{};
  EXPECT_EQ(brenic::Statfs("/", &root, 2000, static_cast<uint64_t>(-1)), 0);
  EXPECT_LT(MsSince(t), 500);
  blocked.join();
  EXPECT_EQ(fs_.HeldCount(), 1) << "one background call for the path, not one per caller";

  // The call returns in the background; the next caller takes its result at
  // once, without a new call.
  // (Each run asks the file system twice: statvfs, then statfs.)
  fs_.Release();
  ASSERT_TRUE(Eventually([&] { return fs_.StatfsServed() == 2; }));
  // Callers that do not wait answer "not finished" until the background run
  // is over, and never start another one meanwhile.
  int rc = brenic::BRENIC_NOT_FINISHED;
  ASSERT_TRUE(Eventually([&] {
    t = Clock::now();
    rc = brenic::Statfs(mnt_.c_str(), &rec, 0, static_cast<uint64_t>(-1));
    return rc != brenic::BRENIC_NOT_FINISHED;
  }));
  ASSERT_EQ(rc, 0);
  EXPECT_LT(MsSince(t), 100);
  EXPECT_EQ(fs_.StatfsServed(), 2);
  // 2^33 blocks of 4096 bytes are scaled to fit 31 bits, same total size.
  EXPECT_LE(rec.f_blocks, 0x7fffffffu);
  EXPECT_EQ(rec.f_blocks * rec.f_frsize, HangingFs::kBlocks * HangingFs::kBlockSize);
  EXPECT_EQ(rec.f_blocks, 1ULL << 30);
  EXPECT_EQ(rec.f_frsize, 32768u);
  EXPECT_EQ(rec.f_bavail, (HangingFs::kBlocks / 4) >> 3);
  EXPECT_EQ(rec.f_files, 1000u);
  EXPECT_EQ(rec.f_ffree, 500u);
  EXPECT_EQ(rec.f_type, 0x65735546u);  // FUSE

  // Collected with the largest threshold: the next call starts afresh.
  ASSERT_EQ(brenic::Statfs(mnt_.c_str(), &rec, 2000, static_cast<uint64_t>(-1)), 0);
  EXPECT_EQ(fs_.StatfsServed(), 4);
}

TEST_F(HungMount, ZeroThresholdReRunsAfterEveryAnswer) {
  brenic::brenic_statfs_t rec{};
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(brenic::Statfs(mnt_.c_str(), &rec, 2000, 0), 0);
    // Run i made file-system requests 2i-1 (statvfs) and 2i (statfs).
    EXPECT_EQ(rec.f_bfree, (static_cast<uint64_t>(2 * i - 1) << 10) >> 3) << "answer " << i;
    // Each answer started the next run in the background.
    ASSERT_TRUE(Eventually([&] { return fs_.StatfsServed() == 2 * (i + 1); })) << "answer " << i;
  }
  // Collect the last background run with the largest threshold, so nothing
  // stays registered for this path.
  ASSERT_EQ(brenic::Statfs(mnt_.c_str(), &rec, 2000, static_cast<uint64_t>(-1)), 0);
}

TEST_F(HungMount, NullRecordOnlyStartsTheCall) {
  EXPECT_EQ(brenic::Statfs(mnt_.c_str(), nullptr, 0, static_cast<uint64_t>(-1)),
            brenic::BRENIC_NOT_FINISHED);
  ASSERT_TRUE(Eventually([&] { return fs_.StatfsServed() == 2; }));
  brenic::brenic_statfs_t rec{};
  int rc = brenic::BRENIC_NOT_FINISHED;
  ASSERT_TRUE(Eventually([&] {
    rc = brenic::Statfs(mnt_.c_str(), &rec, 0, static_cast<uint64_t>(-1));
    return rc != brenic::BRENIC_NOT_FINISHED;
  }));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(fs_.StatfsServed(), 2);
}

TEST_F(HungMount, StuckCallsAreCapped) {
  fs_.Hang();
  std::vector<std::string> paths;
  for (int i = 0; i < brenic::kMaxUnfinishedCalls; ++i) {
    paths.push_back(mnt_ + "/d" + std::to_string(i));
    EXPECT_EQ(brenic::Statfs(paths.back().c_str(), nullptr, 0, static_cast<uint64_t>(-1)),
              brenic::BRENIC_NOT_FINISHED);
  }
  // The cap is reached: a new path is not started (and not registered), even
  // for a healthy file system.
  testing::internal::CaptureStderr();
  brenic::brenic_statfs_t rec{};
  auto t = Clock::now();
  EXPECT_EQ(brenic::Statfs("/", &rec, 2000, static_cast<uint64_t>(-1)),
            brenic::BRENIC_NOT_FINISHED);
  EXPECT_LT(MsSince(t), 100);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("have not returned"), std::string::npos);

  // Once the calls return (the look-ups fail), the results are collected and
  // new calls start again.
  fs_.Release();
  for (const std::string& p : paths) {
    int rc = brenic::BRENIC_NOT_FINISHED;
    ASSERT_TRUE(Eventually([&] {
      fs_.Release();
      rc = brenic::Statfs(p.c_str(), &rec, 100, static_cast<uint64_t>(-1));
      return rc != brenic::BRENIC_NOT_FINISHED;
    }));
    EXPECT_EQ(rc, -1);
  }
  EXPECT_EQ(brenic::Statfs("/", &rec, 2000, static_cast<uint64_t>(-1)), 0);
}

TEST(Open, FifoOpenGoesOnInTheBackground) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto t = Clock::now();
  // A reader's open of a FIFO blocks until a writer comes.
  EXPECT_EQ(brenic::Open(fifo.c_str(), O_RDONLY, 150, static_cast<uint64_t>(-1)),
            brenic::BRENIC_NOT_FINISHED);
  EXPECT_GE(MsSince(t), 140);
  // Still running: a second call answers at once.
  t = Clock::now();
  EXPECT_EQ(brenic::Open(fifo.c_str(), O_RDONLY, 1000, static_cast<uint64_t>(-1)),
            brenic::BRENIC_NOT_FINISHED);
  EXPECT_LT(MsSince(t), 100);

  const int writer = open(fifo.c_str(), O_WRONLY);  // releases the background open
  ASSERT_GE(writer, 0);
  int fd = brenic::BRENIC_NOT_FINISHED;
  ASSERT_TRUE(Eventually([&] {
    fd = brenic::Open(fifo.c_str(), O_RDONLY, 0, static_cast<uint64_t>(-1));
    return fd != brenic::BRENIC_NOT_FINISHED;
  }));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(writer, "x", 1), 1);
  char c = 0;
  EXPECT_EQ(read(fd, &c, 1), 1);
  EXPECT_EQ(c, 'x');
  close(fd);
  close(writer);
}

TEST(Open, NonBlockingCallerNeverWaits) {
  TempDir dir;
  const std::string file = dir.path() + "/plain";
  std::ofstream(file) << "data";
  EXPECT_EQ(brenic::Open(file.c_str(), O_RDONLY | O_NONBLOCK, 5000, static_cast<uint64_t>(-1)),
            brenic::BRENIC_NOT_FINISHED);
  int fd = brenic::BRENIC_NOT_FINISHED;
  ASSERT_TRUE(Eventually([&] {
    fd = brenic::Open(file.c_str(), O_RDONLY | O_NONBLOCK, 0, static_cast<uint64_t>(-1));
    return fd != brenic::BRENIC_NOT_FINISHED;
  }));
  ASSERT_GE(fd, 0);
  // Opened without the non-blocking flag.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  close(fd);

  EXPECT_EQ(brenic::Open((dir.path() + "/missing").c_str(), O_RDONLY, 2000,
                         static_cast<uint64_t>(-1)),
            -1);
}

// A caller that collects a finished run drops the job while the worker may
// still be releasing its waiters; the job must outlive the worker's last
// touch (the ThreadSanitizer build sees any use after free).
TEST(Open, CollectingAFinishedRunNeverFreesItUnderTheWorker) {
  TempDir dir;
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&dir, c] {
      const std::string file = dir.path() + "/plain" + std::to_string(c);
      std::ofstream(file) << "data";
      for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(brenic::Open(file.c_str(), O_RDONLY | O_NONBLOCK, 0, static_cast<uint64_t>(-1)),
                  brenic::BRENIC_NOT_FINISHED);
        // Asked again without pause, so the answer comes as soon as the run is.
        int fd = brenic::BRENIC_NOT_FINISHED;
        const auto t = Clock::now();
        while (fd == brenic::BRENIC_NOT_FINISHED && MsSince(t) < 5000)
          fd = brenic::Open(file.c_str(), O_RDONLY | O_NONBLOCK, 0, static_cast<uint64_t>(-1));
        ASSERT_GE(fd, 0) << file << " call " << i;
        close(fd);
      }
    });
  }
  for (auto& t : callers) t.join();
}

TEST(Ioctl, ReadsIntoTheCallersBuffer) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "hello", 5), 5);
  int avail = -1;
  EXPECT_EQ(brenic::Ioctl("pipe", p[0], FIONREAD, &avail, sizeof(avail), 2000,
                          static_cast<uint64_t>(-1)),
            0);
  EXPECT_EQ(avail, 5);
  close(p[0]);
  close(p[1]);
}

TEST(Ioctl, PassesTheCallersInputData) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int on = 1;
  // FIONBIO reads its argument: the job must see the caller's value.
  EXPECT_EQ(brenic::Ioctl("pipe-nb", p[0], FIONBIO, &on, sizeof(on), 2000,
                          static_cast<uint64_t>(-1)),
            0);
  EXPECT_NE(fcntl(p[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(brenic::Ioctl("bad", -1, FIONREAD, &on, sizeof(on), 10, 0), -1);
  close(p[0]);
  close(p[1]);
}

namespace {
std::mutex g_cbMutex;
std::vector<std::string> g_cbSeen;
void RecordCallback(const char* host, const struct hostent* entry, int count,
                    const char* const* texts) {
  std::lock_guard<std::mutex> l(g_cbMutex);
  std::string s = std::string(host) + (entry ? "=" + std::string(entry->h_name) : "=none");
  for (int i = 0; i < count; ++i) s += std::string("|") + texts[i];
  g_cbSeen.push_back(s);
}
}  // namespace

TEST(GetHostEnt, ForwardAndReverseLookups) {
  g_cbSeen.clear();
  brenic::brenic_syscall_error_t err = brenic::SYSCALL_NOT_FINISHED;
  struct hostent* h = brenic::GetHostEntV("localhost", 5000, &err, brenic::HOSTENT_FORWARD,
                                          RecordCallback, 2, "one", "two");
  ASSERT_EQ(err, brenic::SYSCALL_FOUND);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h->h_addr_list[0], nullptr);
  EXPECT_EQ(h->h_length, 4);
  EXPECT_EQ(static_cast<unsigned char>(h->h_addr_list[0][0]), 127);
  brenic::FreeHostEnt(h);
  ASSERT_EQ(g_cbSeen.size(), 1u);
  EXPECT_EQ(g_cbSeen[0].rfind("localhost=", 0), 0u);
  EXPECT_NE(g_cbSeen[0].find("|one|two"), std::string::npos);

  h = brenic::GetHostEnt("127.0.0.1", 5000, &err, brenic::HOSTENT_FORWARD | brenic::HOSTENT_REVERSE,
                         nullptr, 0, nullptr);
  ASSERT_EQ(err, brenic::SYSCALL_FOUND);
  ASSERT_NE(h, nullptr);
  EXPECT_STRNE(h->h_name, "127.0.0.1") << "the reverse answer replaces the forward one";
  brenic::FreeHostEnt(h);

  // No lookup asked for: nothing found.
  EXPECT_EQ(brenic::GetHostEnt("localhost", 5000, &err, 0, RecordCallback, 0, nullptr), nullptr);
  EXPECT_EQ(err, brenic::SYSCALL_FAILED);
  EXPECT_EQ(g_cbSeen.back(), "localhost=none");
}

TEST(GetHostEnt, ConcurrentCallersEachGetTheirCallback) {
  g_cbSeen.clear();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([i] {
      std::string tag = "t" + std::to_string(i);
      const char* texts[] = {tag.c_str()};
      brenic::brenic_syscall_error_t err;
      struct hostent* h = brenic::GetHostEnt("localhost", 5000, &err, brenic::HOSTENT_FORWARD,
                                             RecordCallback, 1, texts);
      EXPECT_EQ(err, brenic::SYSCALL_FOUND);
      brenic::FreeHostEnt(h);
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(g_cbSeen.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const std::string tag = "|t" + std::to_string(i);
    EXPECT_EQ(std::count_if(g_cbSeen.begin(), g_cbSeen.end(),
                            [&](const std::string& s) { return s.find(tag) != std::string::npos; }),
              1);
  }
}

TEST(SplitCommandLine, QuotesAndBackslashes) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {R"(prog "a b" c\ d)", {"prog", "a b", "c d"}},
      {"  spaced\tout  ", {"spaced", "out"}},
      {R"(x "" y)", {"x", "", "y"}},
      {R"(say "quoted \"inner\"" end\)", {"say", "quoted \"inner\"", "end"}},
      {R"(a"b c"d)", {"ab cd"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    char buf[4096];
    char* argv[256];
    int argc = -1;
    ASSERT_TRUE(brenic::SplitCommandLine(c.line, buf, sizeof(buf), argv, 255, &argc)) << c.line;
    std::vector<std::string> got(argv, argv + argc);
    EXPECT_EQ(got, c.args) << c.line;
    EXPECT_EQ(argv[argc], nullptr);
  }
  std::string many;
  for (int i = 0; i < 256; ++i) many += "a ";
  char buf[4096];
  char* argv[256];
  int argc;
  EXPECT_FALSE(brenic::SplitCommandLine(many.c_str(), buf, sizeof(buf), argv, 255, &argc));
  std::string longArg(5000, 'x');
  EXPECT_FALSE(brenic::SplitCommandLine(longArg.c_str(), buf, sizeof(buf), argv, 255, &argc));
}

TEST(Spawn, RunsTheProgramWithItsArguments) {
  TempDir dir;
  const std::string script = dir.path() + "/args.sh";
  const std::string out = dir.path() + "/out";
  std::ofstream(script) << "#!/bin/sh\nout=$1; shift\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; "
                           "done > \"$out\"\nls /proc/$$/fd >> \"$out\"\n";
  chmod(script.c_str(), 0700);
  // A descriptor of ours that the program must not inherit.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const pid_t pid = brenic::Spawn((script + " " + out + R"( "a b" c\ d)").c_str());
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(leaked);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::istringstream lines(ReadFile(out));
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], "a b");
  EXPECT_EQ(got[1], "c d");
  for (size_t i = 2; i < got.size(); ++i) EXPECT_NE(got[i], std::to_string(leaked)) << "fd list";
}

TEST(Spawn, MissingProgramExitsWith69) {
  const pid_t pid = brenic::Spawn("no-such-program-anywhere --flag");
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 69);
  EXPECT_EQ(brenic::Spawn("   "), -1);
}
