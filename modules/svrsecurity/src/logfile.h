// The authentication log as the log-in monitor reads it: a follower that
// reads what was appended since the last check, and the recognition of
// failed log-in lines of sshd, login, su and PAM.
//
// The log's name comes from a manager, so the follower opens only regular
// files, never through a final symbolic link and never blocking, and takes
// its read lock only on a file the agent owns (a lock on someone else's file
// could stall its writers).
#ifndef SVRSECURITY_LOGFILE_H
#define SVRSECURITY_LOGFILE_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace security {

struct LoginFailure {
    std::string user;
    std::string host;
    int count = 0;
};

// Words longer than these make a line unreadable, so it is ignored.
constexpr size_t kMaxUserWord = 64;
constexpr size_t kMaxWord = 127;

// Whether the line's syslog tag is one of the log-in programs: sshd (and its
// sshd-* helpers), login, su, or a PAM module.
bool HasLoginTag(std::string_view line);
// A failed log-in line: true with the user and the number of failures.
bool ParseFailureLine(std::string_view line, LoginFailure* out);

class ILogFile {
public:
    virtual ~ILogFile() = default;
    virtual bool CheckLog() = 0;
};

class ITextLogFile : public ILogFile {
public:
    // Lines longer than this are dropped whole, so a line without end
    // cannot grow the follower.
    static constexpr size_t kMaxLine = 65536;
    static constexpr size_t kChunk = 4096;
    static constexpr off_t kMaxPerCheck = 16 << 20;
    // "last message repeated N times" replays at most this many lines.
    static constexpr long kMaxRepeats = 100;

    ITextLogFile() = default;
    // Follows the first path that opens: paramA, then the usual names.
    void Open(const std::string& paramA, const std::vector<std::string>& defaults);
    bool Init(const std::string& path);
    bool CheckLog() override;
    virtual void OnChange(const char* line) = 0;

    bool Valid() const { return m_valid; }
    const std::string& Path() const { return m_path; }

protected:
    bool ProcessChange(int fd, off_t start, off_t size, off_t* reached);
    // Splits text into lines; a line's start waits for its end.
    void Feed(const char* data, size_t n);
    static bool Lock(int fd, const char* path);
    static void Unlock(int fd, const char* path);

private:
    void Line(const std::string& line);
    void Invalidate();

    struct stat m_stat {};
    bool m_valid = false;
    std::string m_path;
    std::string m_previous;
    std::string m_partial;      // text after the last newline read
    bool m_dropping = false;    // inside an over-long line
};

// Collects the failures of the lines handed to it.
class CLinuxLogFile : public ITextLogFile {
public:
    void OnChange(const char* line) override;
    std::vector<LoginFailure> TakeFailures();

private:
    std::vector<LoginFailure> m_failures;
};

// Failures per user name, each failure forgotten after five minutes.
class CLoginTracker {
public:
    static constexpr time_t kExpiry = 300;
    static constexpr size_t kMaxUsers = 10000;

    // The user's count after adding n failures at now.
    int AddLoginFailure(const std::string& user, int n, time_t now);
    int LoginFailures(const std::string& user, time_t now);
    void ClearLoginRecord(const std::string& user);
    size_t Users() const { return m_failures.size(); }
    size_t Records() const;   // what the users' failure queues hold

private:
    void ExpireUser(std::map<std::string, std::deque<std::pair<time_t, int>>>::iterator it, time_t now);
    std::map<std::string, int> m_counts;
    // per user: (time, failures) in arrival order
    std::map<std::string, std::deque<std::pair<time_t, int>>> m_failures;
};

}  // namespace security

#endif
