/*
 * Drives the trunk calls from one thread and compares exact output: text read back from log files,
 * captured standard streams, or datagrams received on a socket bound to /dev/log. File tests run
 * on the TrunkFile fixture, whose handle starts with one file target in slot 0 and an empty
 * prefix, so the file holds just the message and its line end. The system log checks replace /dev,
 * so they run in a forked child that reports through its exit code.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "trunk/trunk.h"

namespace {

// Owns a fresh directory and removes the whole tree when destroyed. In TrunkFile, TearDown frees
// the handle before this member goes, so the log is finished with before its directory disappears.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/trunk-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, so comparing with "" also holds when the
// file does not exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A handle with one file target and an empty default prefix.
class TrunkFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TrunkInit(&h_), 0);
    TrunkSetDefaultPrefix(&h_, "");
    path_ = dir_ / "log";
    target_ = TrunkAddTarget(&h_, TRUNK_TARGET_FILE, path_.c_str());
    ASSERT_EQ(target_, 0);
  }
  void TearDown() override {
    // A test may free the handle itself. TrunkFree leaves targetCount at -1, which keeps this from
    // freeing a second time.
    if (h_.targetCount >= 0) TrunkFree(&h_);
  }
  std::string Log() { return ReadFile(path_); }

  TempDir dir_;
  TRUNK_T h_;
  std::string path_;
  int target_ = -1;
};

}  // namespace

TEST(Trunk, InitDefaults) {
  TRUNK_T h;
  ASSERT_EQ(TrunkInit(&h), 0);
  EXPECT_EQ(h.targetCount, 0);
  EXPECT_STREQ(h.defaultPrefix, "%Y-%m-%d %H:%M:%S: ");
  EXPECT_EQ(h.defaultMin, 0);
  EXPECT_EQ(h.defaultMax, 3);
  EXPECT_EQ(h.lastLevel, -1);
  EXPECT_EQ(TrunkGetContext(&h), nullptr);
  EXPECT_EQ(TrunkFree(&h), 0);
  EXPECT_EQ(h.targetCount, -1);
  // A freed handle refuses further use instead of touching freed memory.
  EXPECT_EQ(TrunkWritez(&h, 2, "x"), -1);
  EXPECT_EQ(TrunkAddTarget(&h, TRUNK_TARGET_STDOUT, nullptr), -1);
  EXPECT_NE(TrunkFree(&h), 0);
}

TEST(Trunk, BadTargetsAreRefused) {
  TRUNK_T h;
  TrunkInit(&h);
  // An unknown type or a file target without a path yields -1, and the count stays at 0, so a
  // refused add leaves no half-made target behind.
  EXPECT_EQ(TrunkAddTarget(&h, 0, "x"), -1);
  EXPECT_EQ(TrunkAddTarget(&h, 5, "x"), -1);
  EXPECT_EQ(TrunkAddTarget(&h, TRUNK_TARGET_FILE, nullptr), -1);
  EXPECT_EQ(h.targetCount, 0);
  // Bad indexes change nothing.
  TrunkRemoveTarget(&h, 3);
  TrunkSetTargetLevel(&h, -1, 0, 9);
  TrunkSetFileRotation(&h, 7, 100, 2);
  TrunkSetTargetPrefix(&h, 2, "x");
  TrunkFree(&h);
}

TEST_F(TrunkFile, LineEndings) {
  TrunkWritez(&h_, 2, "plain");
  TrunkWritez(&h_, 2, "ends\n");
  TrunkWritez(&h_, 2, "");
  TrunkSetDefaultPrefix(&h_, "P:");
  TrunkWritez(&h_, 2, "");
  // A line end is added just where the message lacks one, so "ends\n" does not produce a blank
  // line. An empty message still makes a line, holding the prefix if there is one.
  EXPECT_EQ(Log(), "plain\nends\n\nP:\n");
}

TEST_F(TrunkFile, PrefixEscapes) {
  TrunkPushContext(&h_, "outer");
  TrunkPushContext(&h_, "ctx");
  // Contexts nest, and !c shows the innermost: "ctx" here, "outer" once it is popped.
  TrunkSetTargetPrefix(&h_, target_, "!L|!l|!n|!!|!x|!c|!s|!");
  TrunkWritez(&h_, 1, "text");
  TrunkPopContext(&h_);
  EXPECT_STREQ(TrunkGetContext(&h_), "outer");
  TrunkSetTargetPrefix(&h_, target_, "%Y[!c]");
  TrunkWritez(&h_, 3, "t2");
  // A null format returns the target to the default prefix ("").
  TrunkSetTargetPrefix(&h_, target_, nullptr);
  TrunkWritez(&h_, 2, "t3");
  std::istringstream lines(Log());
  std::string l1, l2, l3;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  // Field by field: !L the level's name, !l its letter, !n its number, !! a plain exclamation
  // mark, the unknown !x nothing, !c the context, !s one blank here, and the lone ! at the end
  // nothing.
  EXPECT_EQ(l1, "Warn|W|1|!||ctx| |text");
  // The year depends on the clock, so just its four digits are counted; the other nine characters
  // are "[outer]" and "t2".
  ASSERT_EQ(l2.size(), 4u + 9u);
  EXPECT_EQ(l2.substr(4), "[outer]t2");
  EXPECT_EQ(l3, "t3");
}

TEST_F(TrunkFile, LongPrefixesAreCut) {
  std::string format;
  for (int i = 0; i < 300; ++i) format += "!L";   // 1200 characters once expanded
  format += "%Y%m%d%H%M%S%Y%m%d%H%M%S";
  TrunkSetTargetPrefix(&h_, target_, format.c_str());
  TrunkWritez(&h_, 0, "T");
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += "Crit";
  // The prefix stops at 511 characters: 127 whole "Crit" and then "Cri". The cut may fall inside a
  // word, the date escapes beyond it never show, and the message follows uncut.
  EXPECT_EQ(Log(), expected.substr(0, 511) + "T\n");
}

TEST_F(TrunkFile, LevelRanges) {
  TrunkSetTargetPrefix(&h_, target_, "!L ");
  TrunkWritez(&h_, 7, "hidden");  // default range 0..3
  TrunkWritez(&h_, 4, "hidden too");
  // A bound of -1 is left as it is. The range goes from 0..3 to 0..9, which lets level 7 through,
  // and then to 2..9, which drops level 1. Level 7 has no name, so !L prints "?".
  TrunkSetTargetLevel(&h_, target_, -1, 9);  // only the maximum changes
  TrunkWritez(&h_, 7, "odd level");
  TrunkSetTargetLevel(&h_, target_, 2, -1);
  TrunkWritez(&h_, 1, "below");
  TrunkWritez(&h_, 2, "info");
  EXPECT_EQ(Log(), "? odd level\nInfo info\n");

  // Reversed default levels are swapped; they apply to targets added later.
  TrunkSetDefaultLevels(&h_, 5, 1);
  EXPECT_EQ(h_.defaultMin, 1);
  EXPECT_EQ(h_.defaultMax, 5);
  int other = TrunkAddTarget(&h_, TRUNK_TARGET_FILE, (dir_ / "other").c_str());
  EXPECT_EQ(h_.targets[other].minLevel, 1);
  EXPECT_EQ(h_.targets[other].maxLevel, 5);
}

TEST_F(TrunkFile, FoldingRepeatedLines) {
  TrunkSetFlags(&h_, TRUNK_FLAG_FOLD);
  EXPECT_EQ(TrunkGetFlags(&h_), TRUNK_FLAG_FOLD);
  // The first line is written at once and its repeats are just counted. The count comes out when a
  // line with other text or another level arrives: here two repeats are pending when the level 1
  // line comes. That line itself has no repeats, so "different" follows it without a summary.
  TrunkWritez(&h_, 2, "same");
  TrunkWritez(&h_, 2, "same");
  TrunkWritez(&h_, 2, "same");
  EXPECT_EQ(Log(), "same\n");
  TrunkWritez(&h_, 1, "same");  // another level is another line
  TrunkWritez(&h_, 2, "different");
  TrunkWritez(&h_, 2, "different");
  // The pending count is not lost when the handle is freed.
  TrunkFree(&h_);
  EXPECT_EQ(Log(),
            "same\nRepeated 2 times: same\nsame\ndifferent\nRepeated 1 times: different\n");
}

TEST_F(TrunkFile, RepeatedLineUsesThePreviousLevel) {
  int other = TrunkAddTarget(&h_, TRUNK_TARGET_FILE, (dir_ / "debug").c_str());
  TrunkSetTargetLevel(&h_, target_, 0, 2);
  // The two ranges do not overlap, so the file in which the summary lands shows its level. It is
  // triggered by the level 2 line but belongs to "dbg" at level 3; sent at level 2 it would appear
  // in the main log.
  TrunkSetTargetLevel(&h_, other, 3, 3);
  TrunkSetFlags(&h_, TRUNK_FLAG_FOLD);
  TrunkWritez(&h_, 3, "dbg");
  TrunkWritez(&h_, 3, "dbg");
  TrunkWritez(&h_, 2, "info");
  EXPECT_EQ(Log(), "info\n");
  EXPECT_EQ(ReadFile(dir_ / "debug"), "dbg\nRepeated 1 times: dbg\n");
}

TEST_F(TrunkFile, GatheringBuildsOneLine) {
  // Text at the gather level is kept in the handle and reaches no target. The next write at an
  // ordinary level puts out what was gathered and clears it, even when that write brings no text
  // of its own.
  TrunkWritez(&h_, TRUNK_LEVEL_GATHER, "first ");
  TrunkWrite(&h_, TRUNK_LEVEL_GATHER, "%s %d", "second", 2);
  TrunkWritez(&h_, TRUNK_LEVEL_GATHER, nullptr);  // nothing to add
  EXPECT_EQ(Log(), "");
  TrunkWrite(&h_, 2, nullptr);
  EXPECT_EQ(h_.gathered, nullptr);
  TrunkWritez(&h_, 2, nullptr);  // nothing gathered: an empty line
  EXPECT_EQ(Log(), "first second 2\n\n");
}

TEST_F(TrunkFile, FormattedLinesAreCut) {
  std::string big(3000, 'y');
  TrunkWrite(&h_, 2, "%s", big.c_str());
  // The formatted text is cut to 1535 characters, and the line end is added after the cut, so the
  // next message would still start on its own line.
  EXPECT_EQ(Log(), std::string(1535, 'y') + "\n");
}

TEST_F(TrunkFile, RotationKeepsTheNewestFiles) {
  TrunkSetFileRotation(&h_, target_, 100, 2);
  for (int i = 0; i < 20; ++i) {
    char line[64];
    snprintf(line, sizeof(line), "line %02d %s", i, std::string(30, 'x').c_str());
    TrunkWritez(&h_, 2, line);  // 39 bytes each: two per file
  }
  EXPECT_TRUE(Exists(path_ + ".1"));
  EXPECT_TRUE(Exists(path_ + ".2"));
  EXPECT_FALSE(Exists(path_ + ".3"));
  for (const std::string& p : {path_, path_ + ".1", path_ + ".2"}) EXPECT_LE(ReadFile(p).size(), 100u);
  // Two lines take 78 bytes and a third would make 117, over the limit of 100. The twenty lines
  // therefore form pairs: 18 and 19 are in the current file, 16 and 17 in .1, 14 and 15 in .2, and
  // older pairs are gone.
  EXPECT_EQ(ReadFile(path_).substr(0, 7), "line 18");
  EXPECT_EQ(ReadFile(path_ + ".1").substr(0, 7), "line 16");
  EXPECT_EQ(ReadFile(path_ + ".2").substr(0, 7), "line 14");
}

TEST_F(TrunkFile, UnwritableFileIsSkipped) {
  // Adding the target succeeds although its file cannot be created. Writing then returns 0 as
  // well, and the other target still gets the line.
  int bad = TrunkAddTarget(&h_, TRUNK_TARGET_FILE, (dir_ / "no/such/dir/log").c_str());
  ASSERT_GE(bad, 0);
  EXPECT_EQ(TrunkWritez(&h_, 2, "still written"), 0);
  EXPECT_EQ(Log(), "still written\n");
}

TEST_F(TrunkFile, SlotsAreReused) {
  int second = TrunkAddTarget(&h_, TRUNK_TARGET_STDOUT, nullptr);
  EXPECT_EQ(second, 1);
  TrunkRemoveTarget(&h_, target_);
  EXPECT_EQ(h_.targets[0].type, TRUNK_TARGET_FREE);
  // The freed slot 0 is taken again instead of a third one, so indexes held for other targets stay
  // valid.
  EXPECT_EQ(TrunkAddTarget(&h_, TRUNK_TARGET_STDERR, nullptr), 0);
  EXPECT_EQ(h_.targetCount, 2);
}

TEST(Trunk, StandardStreams) {
  TRUNK_T h;
  TrunkInit(&h);
  TrunkSetDefaultPrefix(&h, "[!L] ");
  int out = TrunkAddTarget(&h, TRUNK_TARGET_STDOUT, nullptr);
  int err = TrunkAddTarget(&h, TRUNK_TARGET_STDERR, nullptr);
  // The ranges are disjoint, so each message must show up on exactly one stream.
  TrunkSetTargetLevel(&h, out, 2, 3);
  TrunkSetTargetLevel(&h, err, 0, 1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  TrunkWritez(&h, 0, "bad");
  TrunkWritez(&h, 2, "fine");
  std::string o = testing::internal::GetCapturedStdout();
  std::string e = testing::internal::GetCapturedStderr();
  EXPECT_EQ(o, "[Info] fine\n");
  EXPECT_EQ(e, "[Crit] bad\n");
  TrunkFree(&h);
}

namespace {

// Runs in a child with a private /dev, where it listens on /dev/log itself.
// Exit 0: all seen as expected; 77: no private mount possible; else failure.
int SyslogChild() {
  if (unshare(CLONE_NEWNS) != 0) return 77;
  // Makes the mounts of the new namespace private before /dev is covered; with shared propagation
  // the tmpfs would also appear in the parent's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  // An empty /dev hides the host's log socket, so bind can create the path and no message reaches
  // the real system log.
  if (mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0) return 77;
  int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "/dev/log");
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 77;
  // Bounds each receive to two seconds. A message that never comes turns into an empty string and
  // a counted failure instead of a hang.
  timeval tv{2, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  auto next = [&]() {
    char buf[1024];
    ssize_t n = recv(s, buf, sizeof(buf) - 1, 0);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  };
  int failures = 0;
  auto expect = [&](const std::string& msg, const std::vector<std::string>& parts, bool present) {
    for (const std::string& p : parts) {
      // One test serves both directions: with present true a missing part is a failure, with
      // present false a part that is found.
      if ((msg.find(p) != std::string::npos) != present) {
        fprintf(stderr, "syslog message \"%s\" %s \"%s\"\n", msg.c_str(),
                present ? "lacks" : "has", p.c_str());
        ++failures;
      }
    }
  };

  TRUNK_T h;
  TrunkInit(&h);
  TrunkSetDefaultLevels(&h, 0, 9);
  TrunkSetDefaultPrefix(&h, "[!L] ");
  std::string ident = "kxtest";
  int a = TrunkAddTarget(&h, TRUNK_TARGET_SYSLOG, ident.c_str());
  ident.assign("clobbered");  // the identity was copied
  int b = TrunkAddTarget(&h, TRUNK_TARGET_SYSLOG, "second");
  if (a < 0 || b < 0 || h.syslogTargets != 2) return 2;
  // Every target sends its own message; keep the second one quiet for now.
  TrunkSetTargetLevel(&h, b, 8, 8);

  TrunkWritez(&h, 0, "crit line\n");
  std::string m = next();
  // The number in angle brackets is the syslog priority, facility times 8 plus severity. 27 is 3 *
  // 8 + 3, daemon and error; 29, 30 and 31 below are notice, info and debug.
  expect(m, {"<27>", "kxtest[" + std::to_string(getpid()) + "]", "[Crit] crit line"}, true);
  TrunkWritez(&h, 7, "odd");
  m = next();
  expect(m, {"<29>", "[?] odd"}, true);
  expect(m, {"crit line"}, false);

  TrunkRemoveTarget(&h, a);  // the other target keeps the log open
  TrunkSetTargetLevel(&h, b, 0, 9);
  TrunkWritez(&h, 2, "info line");
  m = next();
  // The log stays open under the identity of the first target, so lines of the second one carry
  // "kxtest" and not "second".
  expect(m, {"<30>", "kxtest[", "[Info] info line"}, true);
  TrunkWritez(&h, 3, "debug line");
  expect(next(), {"<31>", "kxtest["}, true);

  TrunkRemoveTarget(&h, b);  // the last one closes it
  if (h.syslogTargets != 0) {
    fprintf(stderr, "system log still counted: %d\n", h.syslogTargets);
    ++failures;
  }
  // Bypasses the handle to look at the C library's own state: if the log were still open, this
  // line would carry the old identity.
  syslog(LOG_WARNING, "direct");
  m = next();
  expect(m, {"direct"}, true);
  expect(m, {"kxtest"}, false);
  TrunkFree(&h);
  return failures == 0 ? 0 : 1;
}

}  // namespace

TEST(Trunk, SystemLogTargets) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // _exit skips the exit handlers and stdio buffers copied from the parent, so the child does not
  // print or report the parent's test state again.
  if (pid == 0) _exit(SyslogChild());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The mounts need privileges that many environments do not grant, so 77 counts as a skip. A
  // child killed by a signal has already failed the check above.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace for /dev/log";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
