/*
 * Writes to one shared handle from four threads at once, then reads the log file back to check
 * that no line was torn, lost or miscounted. Both tests join their writers and free the handle
 * before reading, so the file is complete when it is parsed. The first test matches whole lines
 * against a strict pattern, and the second turns folded output back into a number of writes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "trunk/trunk.h"

namespace {

std::string TempPath() {
  char tmpl[] = "/tmp/trunk-mt-XXXXXX";
  return std::string(mkdtemp(tmpl));
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST(TrunkThreads, LinesFromManyThreadsStayWhole) {
  const std::string dir = TempPath();
  TRUNK_T h;
  TrunkInit(&h);
  TrunkSetDefaultPrefix(&h, "!L ");
  const int file = TrunkAddTarget(&h, TRUNK_TARGET_FILE, (dir + "/log").c_str());
  ASSERT_EQ(file, 0);
  std::atomic<bool> stop{false};
  // Setters run while others write.
  std::thread setter([&] {
    while (!stop) {
      // Both calls repeat values already in force, so however they interleave with the writes the
      // expected output stays the same.
      TrunkSetTargetLevel(&h, file, 0, 3);
      TrunkSetDefaultPrefix(&h, "!L ");
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(TrunkWrite(&h, 2, "thread %d line %d %s", t, i, "payload-payload-payload"), 0);
      }
    });
  }
  for (auto& w : writers) w.join();
  // Raised after the writers are joined, so that setters run during the whole load, and before the
  // setter is joined, since its loop ends on nothing else.
  stop = true;
  setter.join();
  TrunkFree(&h);

  std::map<int, int> next;
  const std::regex pattern(R"(Info thread (\d) line (\d+) payload-payload-payload)");
  const auto lines = Lines(dir + "/log");
  ASSERT_EQ(lines.size(), 800u);
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, pattern)) << l;
    const int t = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_EQ(next[t], i) << "lines of one thread keep their order";
    next[t] = i + 1;
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(TrunkThreads, FoldingCountsEveryWrite) {
  const std::string dir = TempPath();
  TRUNK_T h;
  TrunkInit(&h);
  TrunkSetDefaultPrefix(&h, "");
  TrunkAddTarget(&h, TRUNK_TARGET_FILE, (dir + "/log").c_str());
  TrunkSetFlags(&h, TRUNK_FLAG_FOLD);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        TrunkWritez(&h, 2, (i % 10 == 0 && t == 0) ? "marker" : "same");
      }
    });
  }
  for (auto& w : writers) w.join();
  TrunkFree(&h);  // writes the pending "Repeated" line
  int total = 0;
  const std::regex repeated(R"(Repeated (\d+) times: (same|marker))");
  for (const std::string& l : Lines(dir + "/log")) {
    std::smatch m;
    if (std::regex_match(l, m, repeated)) {
      // A folded line stands for the writes it swallowed: "same" followed by "Repeated 7 times:
      // same" adds 1 + 7 = 8.
      total += std::stoi(m[1]);
    } else {
      ASSERT_TRUE(l == "same" || l == "marker") << l;
      ++total;
    }
  }
  EXPECT_EQ(total, 400);
  std::system(("rm -rf '" + dir + "'").c_str());
}
