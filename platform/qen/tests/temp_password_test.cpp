/*
 * Creates the temporary password record of the running process, inspects the file on disk, reads
 * the password back by pid and removes the record. RecordPath builds the expected path, so the
 * tests can look at the file without going through the library. The path depends on the pid alone,
 * so tests in one process share it and have to run one after another, each removing what it
 * created.
 */
#include <qen/qen.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string RecordPath(int pid) {
    return "/var/tmp/BrivaneTamselTemporalConsolePassword_" + std::to_string(pid);
}

std::string ReadFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(TempPassword, CreatedPrivateFreshReadableAndRemoved) {
    const int pid = getpid();
    const std::string path = RecordPath(pid);
    // The result is ignored, since normally there is no old record to delete.
    unlink(path.c_str());

    char pw[QEN_TEMP_PASSWORD_LEN + 1];
    QEN_TEMPPW_T* rec = QenTempPasswordCreate(pid, pw, sizeof pw);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(strlen(pw), static_cast<size_t>(QEN_TEMP_PASSWORD_LEN));
    EXPECT_EQ(strspn(pw, "0123456789abcdef"), strlen(pw));

    // lstat describes the path itself, so a symbolic link would fail the regular file check even
    // if its target passed.
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    // Header (pid, descriptor, count, path length), the path, the password.
    const std::string content = ReadFile(path);
    // Four 32-bit fields make 16 bytes; stopping here keeps the memcpy from reading past a shorter
    // file.
    ASSERT_GE(content.size(), 16u);
    int32_t hdr[4];
    memcpy(hdr, content.data(), 16);
    EXPECT_EQ(hdr[0], pid);
    EXPECT_EQ(hdr[2], 1);
    ASSERT_EQ(hdr[3], static_cast<int32_t>(path.size()));
    EXPECT_EQ(content.substr(16, path.size()), path);
    // substr without a length runs to the end of the file, so this also shows that no terminator
    // or other byte follows the password.
    EXPECT_EQ(content.substr(16 + path.size()), std::string(pw));

    char got[QEN_MAX_PASSWORD + 1];
    EXPECT_EQ(QenTempPasswordRead(std::to_string(pid).c_str(), got, sizeof got), QEN_TEMP_PASSWORD_LEN);
    EXPECT_STREQ(got, pw);
    // A reader neither counts itself nor removes the record.
    EXPECT_EQ(access(path.c_str(), F_OK), 0);

    // Another start gives another password.
    QenTempPasswordRemove(rec);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    char pw2[QEN_TEMP_PASSWORD_LEN + 1];
    rec = QenTempPasswordCreate(pid, pw2, sizeof pw2);
    ASSERT_NE(rec, nullptr);
    EXPECT_STRNE(pw, pw2);
    QenTempPasswordRemove(rec);
    // With the record gone the reader returns 0, where it returned the password length before.
    EXPECT_EQ(QenTempPasswordRead(std::to_string(pid).c_str(), got, sizeof got), 0);
}

TEST(TempPassword, StaleFilesAndLinksAreReplacedNotFollowed) {
    const int pid = getpid();
    const std::string path = RecordPath(pid);
    // mkstemp writes the chosen name over the X characters, so this must be a writable array;
    // afterwards it holds the link's target path.
    char tmpl[] = "/tmp/qen_target_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "keep", 4), 4);
    close(fd);

    for (bool link : {true, false}) {
        SCOPED_TRACE(link ? "symbolic link" : "stale file");
        unlink(path.c_str());
        if (link) {
            ASSERT_EQ(symlink(tmpl, path.c_str()), 0);
        } else {
            std::ofstream(path) << "old content";
            // Mode 0644 differs from the expected 0600, so a file that was only truncated and
            // rewritten would fail the mode check below.
            chmod(path.c_str(), 0644);
        }
        char pw[QEN_TEMP_PASSWORD_LEN + 1];
        QEN_TEMPPW_T* rec = QenTempPasswordCreate(pid, pw, sizeof pw);
        ASSERT_NE(rec, nullptr);
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // In the link pass, a create that wrote through the link would have changed this content.
        EXPECT_EQ(ReadFile(tmpl), "keep");
        QenTempPasswordRemove(rec);
    }
    unlink(tmpl);
}

TEST(TempPassword, HostileReaderArguments) {
    char got[QEN_MAX_PASSWORD + 1];
    // None of these is a plain decimal pid: 12345678901, for one, is above the 32-bit maximum of
    // 2147483647.
    for (const char* pidText : {"", "../etc/passwd", "12/3", "12a", "12345678901", " 12"})
        EXPECT_EQ(QenTempPasswordRead(pidText, got, sizeof got), 0) << pidText;
    EXPECT_EQ(QenTempPasswordRead(nullptr, got, sizeof got), 0);
    EXPECT_EQ(QenTempPasswordRead("1", got, 10), 0);  // buffer too small
    char small[8];
    EXPECT_EQ(QenTempPasswordCreate(getpid(), small, sizeof small), nullptr);
    EXPECT_EQ(QenTempPasswordCreate(0, got, sizeof got), nullptr);
}

}  // namespace
