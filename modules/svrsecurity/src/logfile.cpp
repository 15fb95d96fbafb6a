/*
 * Turns text appended to a log file into failed log-in records and counts such failures per user
 * over a sliding window. Init takes the file's identity and size as the baseline; each CheckLog
 * reopens the path, compares it with that baseline and sends new bytes through ProcessChange, Feed
 * and Line to OnChange. CLinuxLogFile parses the line there and keeps the failures until
 * TakeFailures. The tracker is separate: its caller passes in users, counts and the time. After a
 * failed check the follower stays invalid until Init succeeds again. Nothing here takes a mutex,
 * so calls on one object must not overlap.
 */
#include "logfile.h"

#include <kx/kx.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace security {

namespace {

bool Blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads s the way sscanf would read it with fmt: a blank in fmt takes any
// white space (none included), %d a decimal number, %s a word, anything else
// itself. The number of fields converted; words go to *words, numbers to
// *numbers. Unlike sscanf the words have no fixed room: the caller judges
// their length.
int Scan(std::string_view s, std::string_view fmt, std::vector<std::string>* words, std::vector<long>* numbers)
{
    size_t i = 0;
    int fields = 0;
    for (size_t f = 0; f < fmt.size(); ++f) {
        const char c = fmt[f];
        if (Blank(c)) {
            while (i < s.size() && Blank(s[i]))
                ++i;
            continue;
        }
        if (c == '%' && f + 1 < fmt.size() && (fmt[f + 1] == 'd' || fmt[f + 1] == 's')) {
            const char conv = fmt[++f];
            // As in sscanf, both conversions skip leading white space even where the format has no
            // blank.
            while (i < s.size() && Blank(s[i]))
                ++i;
            if (conv == 's') {
                size_t start = i;
                while (i < s.size() && !Blank(s[i]))
                    ++i;
                if (i == start)
                    return fields;
                words->emplace_back(s.substr(start, i - start));
            } else {
                bool neg = false;
                if (i < s.size() && (s[i] == '-' || s[i] == '+'))
                    neg = s[i++] == '-';
                size_t start = i;
                long v = 0;
                while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                    // Tested before multiplying: a v that passes gives at most v * 10 + 9 <=
                    // LONG_MAX, so the next step cannot overflow.
                    if (v > (LONG_MAX - 9) / 10)
                        return fields;   // no count is that large
                    v = v * 10 + (s[i] - '0');
                    ++i;
                }
                // A lone sign, or no digit at all, converts nothing and ends the scan.
                if (i == start)
                    return fields;
                numbers->push_back(neg ? -v : v);
            }
            ++fields;
            continue;
        }
        // A mismatch ends the scan but keeps the fields converted so far, so callers compare the
        // result with the number of fields they need. Literal text after the last field is
        // therefore not enforced.
        if (i >= s.size() || s[i] != c)
            return fields;
        ++i;
    }
    return fields;
}

bool WordsFit(const std::vector<std::string>& words)
{
    for (const std::string& w : words)
        if (w.size() > kMaxWord)
            return false;
    return true;
}

bool IEquals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // Setting bit 0x20 folds the case of ASCII letters. Compared with a letter, only its two cases
    // match; other characters are not told apart exactly, so one side should be plain letters,
    // like "pam".
    for (size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20))
            return false;
    return true;
}

// The program tag ("sshd[123]:", "su:") among the first words of a syslog
// line, and the message after it.
bool SplitTag(std::string_view line, std::string_view* tag, std::string_view* message)
{
    size_t i = 0;
    // In "Mar 3 10:15:02 host sshd[123]: text" the tag is the fifth word. The time does not end in
    // a colon, so it is passed over. The first word that qualifies wins, whether or not it names a
    // log-in program.
    for (int word = 0; word < 6 && i < line.size(); ++word) {
        while (i < line.size() && Blank(line[i]))
            ++i;
        const size_t start = i;
        while (i < line.size() && !Blank(line[i]))
            ++i;
        std::string_view w = line.substr(start, i - start);
        if (w.size() < 2 || w.back() != ':')
            continue;
        w.remove_suffix(1);
        // "sshd[123]:" has lost its colon by now and is cut at the bracket to "sshd". A closing
        // bracket without an opening one is no tag.
        if (w.back() == ']') {
            const size_t open = w.find('[');
            if (open == std::string_view::npos)
                continue;
            w = w.substr(0, open);
        }
        if (w.empty())
            continue;
        *tag = w;
        *message = line.substr(i);
        return true;
    }
    return false;
}

bool LoginProgram(std::string_view tag)
{
    // sshd, login and su must match exactly, so "sudo" is not taken for "su"; helpers such as
    // "sshd-session" pass by prefix, and PAM tags pass by their first three letters in either
    // case.
    return tag == "sshd" || tag.rfind("sshd-", 0) == 0 || tag == "login" || tag == "su" ||
           (tag.size() >= 3 && IEquals(tag.substr(0, 3), "pam"));
}

}  // namespace

bool HasLoginTag(std::string_view line)
{
    std::string_view tag, message;
    return SplitTag(line, &tag, &message) && LoginProgram(tag);
}

// Picks the line's form by its key text, then demands the full field count of that form's format.
// *out is written only on success, so a rejected line leaves it as it was.
bool ParseFailureLine(std::string_view line, LoginFailure* out)
{
    const size_t nul = line.find('\0');
    if (nul != std::string_view::npos)
        line = line.substr(0, nul);
    std::string_view tag, msg;
    if (!SplitTag(line, &tag, &msg) || !LoginProgram(tag))
        return false;

    std::vector<std::string> w;
    std::vector<long> d;
    size_t at;
    int count = 1;
    std::string user, host;
    // The order of these tests matters: " more authentication failure" contains "authentication
    // failure", so it has to be tried first or its number would be lost and the line counted once.
    if ((at = msg.find("FAILED")) != std::string_view::npos) {
        if (Scan(msg.substr(at), "FAILED LOGIN %d FROM %s FOR %s,", &w, &d) != 3)
            return false;
        host = w[0];
        user = w[1];
    } else if ((at = msg.find("invalid password")) != std::string_view::npos) {
        if (Scan(msg.substr(at), "invalid password for `%s'", &w, &d) != 1)
            return false;
        user = w[0];
    } else if ((at = msg.find("Failed password")) != std::string_view::npos) {
        if (Scan(msg.substr(at), "Failed password for %s from %s", &w, &d) != 2)
            return false;
        user = w[0];
        host = w[1];
    } else if ((at = msg.find(" more authentication failure")) != std::string_view::npos) {
        // The key text begins with the blank after the number, so walking back over digits finds
        // where the number starts: for "PAM 12 more authentication failures" the scan begins at
        // "12".
        size_t start = at;
        while (start > 0 && msg[start - 1] >= '0' && msg[start - 1] <= '9')
            --start;
        if (start == at)
            return false;   // no number right before the key text
        // One number and eight words make nine. In "2 more authentication failures; logname= uid=0
        // euid=0 tty=ssh ruser= rhost=h user=bob", w[0] is "failures;", w[6] is "rhost=h" and w[7]
        // is "bob".
        if (Scan(msg.substr(start), "%d more authentication %s %s %s %s %s %s %s  user=%s", &w, &d) != 9)
            return false;
        // Checked while still a long, so the narrowing to int below cannot change the value.
        if (d[0] < 1 || d[0] > INT_MAX)
            return false;
        count = int(d[0]);
        host = w[6];
        user = w[7];
    } else if ((at = msg.find("authentication failure")) != std::string_view::npos) {
        if (Scan(msg.substr(at), "authentication %s %s %s %s %s %s %s  user=%s", &w, &d) != 8)
            return false;
        host = w[6];
        user = w[7];
    } else {
        return false;
    }
    // One over-long word rejects the whole line, even a word that is neither user nor host.
    if (!WordsFit(w) || user.size() > kMaxUserWord)
        return false;
    out->user = std::move(user);
    out->host = std::move(host);
    out->count = count;
    return true;
}

// ---- follower --------------------------------------------------------------------------------

void ITextLogFile::Open(const std::string& paramA, const std::vector<std::string>& defaults)
{
    // An empty paramA fails in Init without a log entry, and the defaults are then tried in order
    // until one is accepted.
    bool ok = Init(paramA);
    for (size_t i = 0; !ok && i < defaults.size(); ++i)
        ok = Init(defaults[i]);
    if (ok)
        KXLog(5, "Monitoring logfile %s\n", m_path.c_str());
    else
        KXLog(3, "Cannot access logfile. No log monitoring will occur");
}

bool ITextLogFile::Init(const std::string& path)
{
    if (path.empty())
        return false;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        KXLog(3, "Cannot open %s (%s)", path.c_str(), strerror(errno));
        return false;
    }
    struct stat st {};
    bool ok = false;
    // The checks use the open descriptor, not the path, so they judge the very file that was
    // opened.
    if (fstat(fd, &st) != 0)
        KXLog(3, "Cannot fstat %s (%s)", path.c_str(), strerror(errno));
    else if (!S_ISREG(st.st_mode))
        KXLog(3, "Cannot open %s (not a regular file)", path.c_str());
    else if (KXIsAgentFileFd(fd))
        KXLog(2, "Cannot open %s (one of the agent's own files)", path.c_str());
    else
        ok = true;
    // The descriptor is not kept: CheckLog opens the path anew and so notices when another file
    // has taken the name.
    close(fd);
    if (!ok)
        return false;
    // The present size becomes the reading position, so old text is not reported: in a file of
    // 5000 bytes the first read starts at offset 5000.
    m_stat = st;
    m_path = path;
    m_valid = true;
    m_partial.clear();
    m_dropping = false;
    return true;
}

void ITextLogFile::Invalidate()
{
    KXLog(3, "Cannot access logfile. No log monitoring will occur");
    m_valid = false;
}

bool ITextLogFile::Lock(int fd, const char* path)
{
    // A zero start and length cover the whole file, however far it grows. F_SETLK returns at once
    // instead of waiting, and CheckLog reads on without the lock when it is refused.
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &fl) == 0)
        return true;
    KXLog(3, "Cannot lock %s (%s)", path, strerror(errno));
    return false;
}

void ITextLogFile::Unlock(int fd, const char* path)
{
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &fl) != 0)
        KXLog(3, "Cannot unlock %s (%s)", path, strerror(errno));
}

bool ITextLogFile::CheckLog()
{
    if (!m_valid)
        return false;
    const int fd = open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        KXLog(3, "Cannot open %s (%s). No log monitor will occur.", m_path.c_str(), strerror(errno));
        Invalidate();
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        KXLog(3, "Cannot fstat %s (%s). No log monitoring will occur", m_path.c_str(),
              S_ISREG(st.st_mode) ? strerror(errno) : "not a regular file");
        close(fd);
        Invalidate();
        return false;
    }
    // The name may have become another name of an own file since Init.
    if (KXIsAgentFileFd(fd)) {
        KXLog(2, "Cannot read %s (one of the agent's own files). No log monitoring will occur", m_path.c_str());
        close(fd);
        Invalidate();
        return false;
    }
    // Locks only on the agent's own files: anyone else's writers could stall.
    const bool locked = st.st_uid == geteuid() && Lock(fd, m_path.c_str());
    // A log rotated by renaming shows up as another device or inode, even if the new file has the
    // same size.
    const bool replaced = st.st_dev != m_stat.st_dev || st.st_ino != m_stat.st_ino;
    bool ok = true;
    if (replaced || st.st_size != m_stat.st_size) {
        // a shorter or another file is read from its start
        off_t start = m_stat.st_size;
        // Text held from the old content must not be joined to the new. With a recorded size of
        // 9000 and a present size of 1200, reading restarts at 0.
        if (replaced || st.st_size < m_stat.st_size) {
            start = 0;
            m_partial.clear();
            m_dropping = false;
        }
        off_t reached = start;
        ok = ProcessChange(fd, start, st.st_size, &reached);
        if (!ok)
            Invalidate();
        m_stat = st;
        // Records the offset actually reached, not the file's size, so unread text still shows as
        // a difference next time. 40 MiB of new text takes three checks: 16, 16 and 8 MiB.
        m_stat.st_size = reached;
    }
    if (locked)
        Unlock(fd, m_path.c_str());
    close(fd);
    return ok;
}

bool ITextLogFile::ProcessChange(int fd, off_t start, off_t size, off_t* reached)
{
    if (lseek(fd, start, SEEK_SET) < 0) {
        KXLog(3, "Cannot seek (%s)", strerror(errno));
        return false;
    }
    // a log that grows faster than it is read is taken in bounded bites
    off_t remaining = size - start;
    if (remaining > kMaxPerCheck)
        remaining = kMaxPerCheck;
    char buf[kChunk];
    while (remaining > 0) {
        const size_t want = remaining < off_t(kChunk - 1) ? size_t(remaining) : kChunk - 1;
        const ssize_t n = read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            KXLog(3, "Failed to read logfile (%s)", strerror(errno));
            return false;
        }
        // The file ended sooner than its size promised, for example because it was cut meanwhile.
        // That is no error; *reached holds the true position.
        if (n == 0)
            break;
        *reached += n;
        remaining -= n;
        if (buf[0] != '\0')   // a chunk of NUL padding holds no lines
            Feed(buf, size_t(n));
    }
    return true;
}

void ITextLogFile::Feed(const char* data, size_t n)
{
    // Chunks may break a line anywhere: "abc" followed by "def\nxy" delivers "abcdef" and leaves
    // "xy" waiting.
    while (n > 0) {
        const char* nl = static_cast<const char*>(memchr(data, '\n', n));
        const size_t piece = nl ? size_t(nl - data) : n;
        if (!m_dropping) {
            // Checked before appending, so m_partial never exceeds kMaxLine. Once over, the rest
            // of the line is skipped up to its newline, where dropping ends.
            if (m_partial.size() + piece > kMaxLine) {
                m_partial.clear();
                m_dropping = true;
            } else {
                m_partial.append(data, piece);
            }
        }
        if (!nl)
            return;   // completed by a later read
        if (!m_dropping)
            Line(m_partial);
        m_partial.clear();
        m_dropping = false;
        data = nl + 1;
        n -= piece + 1;
    }
}

void ITextLogFile::Line(const std::string& line)
{
    const size_t at = line.find("last message repeated");
    if (at != std::string::npos) {
        std::vector<std::string> w;
        std::vector<long> d;
        // The marker stands for copies of the line before it: with N = 3 that line goes to
        // OnChange three more times. A marker with no positive number is swallowed.
        if (Scan(std::string_view(line).substr(at), "last message repeated %d times", &w, &d) >= 1 && d[0] > 0) {
            const long k = d[0] < long(kMaxRepeats) ? d[0] : long(kMaxRepeats);
            for (long i = 0; i < k && !m_previous.empty(); ++i)
                OnChange(m_previous.c_str());
        }
        // Returns before m_previous is set, so a second marker in a row still repeats the real
        // line and not the marker.
        return;
    }
    OnChange(line.c_str());
    m_previous = line;
}

void CLinuxLogFile::OnChange(const char* line)
{
    LoginFailure f;
    if (ParseFailureLine(line, &f))
        m_failures.push_back(std::move(f));
}

std::vector<LoginFailure> CLinuxLogFile::TakeFailures()
{
    std::vector<LoginFailure> out;
    // Swapping empties the member, so a failure is handed out once.
    out.swap(m_failures);
    return out;
}

// ---- tracker ---------------------------------------------------------------------------------

void CLoginTracker::ExpireUser(std::map<std::string, std::deque<std::pair<time_t, int>>>::iterator it, time_t now)
{
    auto& q = it->second;
    int& count = m_counts[it->first];
    // A record exactly kExpiry old still counts: at now = 1000 the one from 700 stays and the one
    // from 699 goes.
    while (!q.empty() && q.front().first < now - kExpiry) {
        count -= q.front().second;
        q.pop_front();
    }
    // The count saturates at INT_MAX, so subtracting can bring it to zero while records remain;
    // both maps then drop the user together. m_counts goes first because its key is read through
    // the iterator, which is invalid afterwards.
    if (q.empty() || count <= 0) {
        m_counts.erase(it->first);
        m_failures.erase(it);
    }
}

size_t CLoginTracker::Records() const
{
    size_t n = 0;
    for (const auto& [user, q] : m_failures)
        n += q.size();
    return n;
}

int CLoginTracker::AddLoginFailure(const std::string& user, int n, time_t now)
{
    auto it = m_failures.find(user);
    if (it != m_failures.end())
        ExpireUser(it, now);
    // Looks the user up again, since ExpireUser may have erased the entry it was given.
    if (!m_failures.count(user) && m_failures.size() >= kMaxUsers) {
        for (auto u = m_failures.begin(); u != m_failures.end();) {
            // Taken before the call, which may erase u; erasing from a map leaves its other
            // iterators valid.
            auto next = std::next(u);
            ExpireUser(u, now);
            u = next;
        }
        // still full: the user whose last failure is oldest goes
        if (m_failures.size() >= kMaxUsers) {
            auto oldest = m_failures.begin();
            // back() needs a non-empty queue, which holds here: adding always leaves a record, and
            // ExpireUser removes a user whose queue runs empty.
            for (auto u = m_failures.begin(); u != m_failures.end(); ++u)
                if (u->second.back().first < oldest->second.back().first)
                    oldest = u;
            // A copy, because ClearLoginRecord erases the map node that holds this name while
            // still using its argument.
            const std::string victim = oldest->first;
            ClearLoginRecord(victim);
        }
    }
    // Failures of one second share a record, so a flood of failed log-ins
    // holds at most one record per second of the window per user.
    auto& q = m_failures[user];
    // Both sums stop at INT_MAX instead of overflowing. The test itself needs n not to be
    // negative, or INT_MAX - n would overflow.
    if (!q.empty() && q.back().first == now)
        q.back().second = q.back().second > INT_MAX - n ? INT_MAX : q.back().second + n;
    else
        q.emplace_back(now, n);
    int& count = m_counts[user];
    count = count > INT_MAX - n ? INT_MAX : count + n;
    return count;
}

int CLoginTracker::LoginFailures(const std::string& user, time_t now)
{
    auto it = m_failures.find(user);
    if (it == m_failures.end())
        return 0;
    // Old failures go first, so the answer covers only the window. The user may vanish with them,
    // hence the fresh lookup in m_counts.
    ExpireUser(it, now);
    auto c = m_counts.find(user);
    return c == m_counts.end() ? 0 : c->second;
}

void CLoginTracker::ClearLoginRecord(const std::string& user)
{
    m_counts.erase(user);
    m_failures.erase(user);
}

}  // namespace security
