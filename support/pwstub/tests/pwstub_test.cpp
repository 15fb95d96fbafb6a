// Linked with libpwstub, so the lookups below resolve to the stub ahead of
// the C library, as they do in a program started with it preloaded.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "pwstub/pwstub.h"

namespace {

// Collects what the shell command writes to standard output. A failed popen and a silent command
// both give an empty string, and the exit status is dropped, so callers judge by the text alone.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p)) out += buf;
  pclose(p);
  return out;
}

}  // namespace

TEST(PwStub, ReentrantUidLookupFillsTheCallersBuffer) {
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[64];
  ASSERT_EQ(getpwuid_r(0, &pw, buf, sizeof(buf), &result), 0);
  ASSERT_EQ(result, &pw);
  EXPECT_STREQ(pw.pw_name, "uid=0");
  EXPECT_EQ(pw.pw_uid, 0u);
  EXPECT_EQ(pw.pw_gid, getgid());
  for (const char* field : {pw.pw_passwd, pw.pw_gecos, pw.pw_dir, pw.pw_shell})
    EXPECT_STREQ(field, "<unknown>");
  // Both texts live in the buffer: the name, then "<unknown>" behind it.
  EXPECT_EQ(pw.pw_name, buf);
  // "uid=0" and its terminator take 6 bytes, so the shared text starts at buf + 6.
  EXPECT_EQ(pw.pw_dir, buf + strlen("uid=0") + 1);

  ASSERT_EQ(getpwuid_r(4242, &pw, buf, sizeof(buf), &result), 0);
  EXPECT_STREQ(pw.pw_name, "uid=4242");
  EXPECT_EQ(pw.pw_uid, 4242u);
}

TEST(PwStub, SmallBufferIsRange) {
  struct passwd pw;
  // Zeroed so that a null pw_name after the refused call proves that nothing was written.
  memset(&pw, 0, sizeof(pw));
  struct passwd* result = &pw;
  // 5 + 1 + 9 + 1 = 16 bytes: the call with 15 must fail and the one with exactly 16 must pass.
  const size_t need = strlen("uid=7") + 1 + strlen("<unknown>") + 1;
  char buf[64];
  EXPECT_EQ(getpwuid_r(7, &pw, buf, need - 1, &result), ERANGE);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(pw.pw_name, nullptr) << "nothing filled";
  EXPECT_EQ(getpwuid_r(7, &pw, buf, need, &result), 0);
  EXPECT_EQ(result, &pw);
}

TEST(PwStub, NonReentrantUidLookupSharesOneEntry) {
  // A nonzero start value shows that a successful lookup sets errno to 0 itself.
  errno = EINVAL;
  struct passwd* first = getpwuid(10);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(errno, 0);
  EXPECT_STREQ(first->pw_name, "uid=10");
  // The second call rewrites the static entry, so the pointer from the first now reads "uid=20".
  struct passwd* second = getpwuid(20);
  EXPECT_EQ(second, first);
  EXPECT_STREQ(first->pw_name, "uid=20");
}

TEST(PwStub, EveryOtherLookupIsRefused) {
  struct passwd pw;
  struct group gr;
  struct passwd* pres = &pw;
  struct group* gres = &gr;
  char buf[1024];
  EXPECT_EQ(getpwnam_r("root", &pw, buf, sizeof(buf), &pres), EACCES);
  EXPECT_EQ(pres, nullptr);
  // The assignment sets pres back to non-null and yields pres itself, whose address is passed; the
  // null check after it then proves that this call cleared it.
  EXPECT_EQ(getpwent_r(&pw, buf, sizeof(buf), &(pres = &pw)), EACCES);
  EXPECT_EQ(pres, nullptr);
  EXPECT_EQ(getgrnam_r("root", &gr, buf, sizeof(buf), &gres), EACCES);
  EXPECT_EQ(gres, nullptr);
  EXPECT_EQ(getgrgid_r(0, &gr, buf, sizeof(buf), &(gres = &gr)), EACCES);
  EXPECT_EQ(gres, nullptr);
  EXPECT_EQ(getgrent_r(&gr, buf, sizeof(buf), &(gres = &gr)), EACCES);
  EXPECT_EQ(gres, nullptr);

  struct Case {
    const char* what;
    void* result;
  } cases[] = {
      {"getpwnam root", (errno = 0, getpwnam("root"))},
      {"getpwnam missing", (errno = 0, getpwnam("no-such-user-here"))},
      {"getpwent", (errno = 0, getpwent())},
      {"getgrnam", (errno = 0, getgrnam("root"))},
      {"getgrgid", (errno = 0, getgrgid(0))},
      {"getgrent", (errno = 0, getgrent())},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, nullptr) << c.what;
  // The table above keeps only the returned pointers, so errno is checked on fresh calls, each
  // starting from 0.
  errno = 0;
  EXPECT_EQ(getpwnam("root"), nullptr);
  EXPECT_EQ(errno, EACCES);
  errno = 0;
  EXPECT_EQ(getpw(0, buf), -1);
  EXPECT_EQ(errno, EACCES);
}

// Uses child processes because the dynamic linker reads LD_PRELOAD when a program starts.
TEST(PwStub, AnswersWhenPreloaded) {
  const std::string probe = PWSTUB_PROBE;
  const std::string plain = RunCommand("'" + probe + "'");
  // The control run: without the preload the probe must find root, so a null answer later is the
  // stub's doing. It needs a root entry in the system's user database.
  EXPECT_NE(plain.find("getpwnam=root"), std::string::npos) << plain;

  // Written in front of the command, the assignment holds for that one command and leaves this
  // process's environment alone.
  const std::string preload = "LD_PRELOAD='" + std::string(PWSTUB_LIB) + "' ";
  const std::string stubbed = RunCommand(preload + "'" + probe + "'");
  EXPECT_NE(stubbed.find("getpwuid=uid=" + std::to_string(getuid()) + " home=<unknown> gid=" +
                         std::to_string(getgid())),
            std::string::npos)
      << stubbed;
  EXPECT_NE(stubbed.find("getpwnam=(null) errno=EACCES"), std::string::npos) << stubbed;
  EXPECT_NE(stubbed.find("getgrgid=(null) errno=EACCES"), std::string::npos) << stubbed;

  // A system program sees the made-up name too.
  if (access("/usr/bin/id", X_OK) == 0) {
    // Error output is merged in, so a loader or id message makes the comparison fail and shows up
    // in the report. id -un names the effective uid, so the match with getuid() needs both ids to
    // be equal.
    EXPECT_EQ(RunCommand(preload + "/usr/bin/id -un 2>&1"), "uid=" + std::to_string(getuid()) + "\n");
  }
}
