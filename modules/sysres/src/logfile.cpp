// A log row's source: follows one file by byte offset, notices that it
// shrank, was replaced (another device, inode or creation time), vanished
// or lost its file system, cuts the new bytes into lines and hands the
// selected ones to the row.
#include "logmon.h"

#include <logfollow/follow.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace te_sysres {

using logfollow::PieceReader;

// The caller owns the returned object.
ILogSource* ILogSource::Create(const std::string& path, int64_t start, bool fromStateFile)
{
    return new CLogFile(path, start, fromStateFile);
}

namespace {

uint32_t FsId(const std::string& path)
{
    // Starts at 0 in case the call leaves it unset. The ids are only compared for equality and
    // logged.
    uint32_t id = 0;
    logfollow::FileSystemId(path, &id);
    return id;
}

} // namespace

// With size 1000, start 0 gives position 1000, start 201 gives 200 and start -100 gives 900. Start
// -5000 reaches back past the beginning and gives 1000. Start 1500 gives 0 when it came from the
// state file, otherwise 1000. If the file cannot be opened, m_state stays LOG_NEVER_OPENED.
CLogFile::CLogFile(const std::string& path, int64_t start, bool fromStateFile)
    : m_path(path), m_start(start), m_fromStateFile(fromStateFile)
{
    m_fsid = FsId(path);
    PieceReader r;
    if (r.Open(path, 0) != 0) {
        if (r.OwnFile())
            RefuseOwn();
        m_position = start;
    } else {
        m_state = LOG_READ;
        const int64_t size = r.Stat().st_size;
        if (start == 0)
            m_position = size;
        else if (start > 0)
            // a saved offset beyond the size: the file was replaced meanwhile
            m_position = start - 1 <= size ? start - 1 : (fromStateFile ? 0 : size);
        else
            m_position = -start <= size ? size + start : size;
        // The identity and the bytes before the position are what the next Update compares with to
        // notice a replaced or rewritten file.
        TakeIdentity(r.Stat());
        m_tail.Take(r, static_cast<uint64_t>(m_position));
        int on = 1;
        // A setting that cannot be read counts as on.
        if (!KXGetIniFlag("LogMonLineCount", &on))
            on = 1;
        // counted by the first update, off the core thread
        m_countPending = on != 0 && m_position > 0;
    }
    KXLog(5, "sysres: Monitoring file %s from %lld", m_path.c_str(), static_cast<long long>(GetCurrentPosition()));
}

void CLogFile::RefuseOwn()
{
    if (!m_ownLogged)
        KXLog(2, "sysres: Monitored file %s leads to one of the agent's own files; it is not read", m_path.c_str());
    m_ownLogged = true;
}

// The creation time is looked up by path, apart from st. Comparisons treat 0 as unknown.
void CLogFile::TakeIdentity(const struct stat& st)
{
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    m_birth = logfollow::BirthTime(m_path);
}

// Counts the line ends in the first upTo bytes, so that numbering can go on from there. For
// "a\nb\nc" and upTo 5 it finds 2, and the unfinished "c" gets number 3 when Line sees it. On
// false, m_line is unchanged.
bool CLogFile::CountLines(void* reader, uint64_t upTo)
{
    auto* r = static_cast<PieceReader*>(reader);
    r->Seek(0);
    char piece[logfollow::kPieceMax + 1];
    uint64_t done = 0;
    uint32_t lines = 0;
    while (done < upTo && m_readState.load() != 2) {
        long n = r->Next(piece);
        if (n <= 0)
            break;
        done += static_cast<uint64_t>(n);
        // Only the last byte is tested, which relies on a piece never running past a newline. A
        // piece that crosses upTo is not counted.
        if (done <= upTo && piece[n - 1] == '\n')
            ++lines;
    }
    if (done < upTo)
        return false;   // stopped: counted again by the next update
    m_line = lines;
    return true;
}

// Opens the file anew each time, decides whether it is still the one followed, reads what is left
// of the old one if not, and then reads up to the size measured at opening. The return value is
// the file state. Position, buffer and line number carry over between calls without a lock of
// their own, so updates of one source must not overlap.
int CLogFile::Update(const MAV* filter, int mode, LineSink* sink)
{
    PieceReader r;
    const int err = r.Open(m_path, 0);
    if (r.OwnFile()) {
        // as a file that cannot be read: nothing read, the state kept
        RefuseOwn();
        return m_state;
    }
    if (err == 0) {
        m_ownLogged = false;
        lastOpenTime = KXGetSysUpTime();
        const struct stat& st = r.Stat();
        if (m_state != LOG_READ) {
            m_state = LOG_READ;
            const uint32_t id = FsId(m_path);
            if (id != m_fsid)
                KXLog(5, "sysres: Monitored file %s has been remounted", m_path.c_str());
            m_fsid = id;
        }
        const int64_t birth = logfollow::BirthTime(m_path);
        // An inode of 0 means no identity is held, as after a missing file. The creation time
        // catches a new file that was given the old inode number, but counts only when both times
        // are known.
        const bool replaced = m_ino != 0 && (static_cast<uint64_t>(st.st_ino) != m_ino ||
                                             static_cast<uint64_t>(st.st_dev) != m_dev ||
                                             (birth != 0 && m_birth != 0 && birth != m_birth));
        // Must run before the identity is overwritten and the position reset below: the old file
        // is searched by the former and read from the latter.
        if (replaced)
            ReadRest(filter, mode, sink);
        m_dev = st.st_dev;
        m_ino = st.st_ino;
        m_birth = birth;
        const int64_t size = st.st_size;
        // truncated in place and written past the position again since the last look
        const bool rewritten = !replaced && m_position > 0 && m_position <= size &&
                               !m_tail.Holds(r, static_cast<uint64_t>(m_position));
        // Counting comes before Read so that new lines are numbered after the old ones. It moves
        // the reader, but Read seeks to m_position itself.
        if (m_countPending && !replaced && !rewritten && m_position >= 0 && m_position <= size) {
            if (CountLines(&r, static_cast<uint64_t>(m_position)))
                m_countPending = false;
        }
        // A negative position, left by a start from the end when the file could not be opened,
        // also leads here. Since numbering starts over, the sink drops the stored lines first.
        // Position 0 then makes the test below read the whole file in this same update.
        if (replaced || rewritten || m_position < 0 || size < m_position) {
            KXLog(5, "sysres: Monitor file %s now %lld bytes, previously %lld", m_path.c_str(),
                  static_cast<long long>(size), static_cast<long long>(m_position));
            lastMatchTime = 0;
            matchCount = 0;
            sink->Restart();
            m_position = 0;
            m_tail.Clear();
            m_line = 0;
            m_buffer.clear();
            m_bufferCut = false;
            m_carried = m_carriedStored = false;
            m_countPending = false;
        }
        if (size > m_position)
            Read(filter, mode, sink, &r, static_cast<uint64_t>(size - m_position));
        return m_state;
    }
    // Position, identity and state are kept, so the next successful open goes on where reading
    // ended.
    if (err != ENOENT) {
        KXLog(5, "sysres: Unable to access monitored file %s (%d)", m_path.c_str(), err);
        return m_state;
    }
    if (m_state != LOG_NEVER_OPENED) {
        const uint32_t id = FsId(m_path);
        if (m_state == LOG_READ) {
            // An unchanged file system id means the file itself is gone. A changed one means the
            // file system under the path went away; position and identity then stay, and reading
            // resumes after a remount.
            if (id == m_fsid) {
                // Needs the old position and identity, which are cleared just below. m_line is not
                // reset here and the sink is not restarted, so the stored lines stay.
                ReadRest(filter, mode, sink);
                KXLog(5, "sysres: Monitored file %s is missing - previous fsid %u now %u (%d)", m_path.c_str(), m_fsid,
                      id, err);
                m_position = 0;
                m_tail.Clear();
                m_state = LOG_MISSING;
                // whatever comes back is read from its start, as a file of its own
                m_ino = m_dev = 0;
                m_birth = 0;
                m_buffer.clear();
                m_carried = m_carriedStored = false;
            } else {
                KXLog(5, "sysres: Monitored file %s is not mounted - previous fsid %u now %u (%d)", m_path.c_str(),
                      m_fsid, id, err);
                m_state = LOG_UNMOUNTED;
            }
        }
        m_fsid = id;
    }
    return m_state;
}

// Reads what was written to the old file between the last read and its move: with position 900 and
// a moved copy of 1000 bytes, the last 100. If no copy is found or it does not match, nothing is
// read. Read advances m_position, which both callers then reset.
void CLogFile::ReadRest(const MAV* filter, int mode, LineSink* sink)
{
    if (m_position < 0)
        return;
    const std::string copy = logfollow::FindByIdentity(m_path, m_dev, m_ino);
    if (copy.empty())
        return;
    PieceReader old;
    // The name was found by a search before this open and may lead to another file by now, so
    // device and inode are checked again on the opened one.
    if (old.Open(copy, 0) != 0 || static_cast<uint64_t>(old.Stat().st_ino) != m_ino ||
        static_cast<uint64_t>(old.Stat().st_dev) != m_dev)
        return;
    const int64_t birth = logfollow::BirthTime(copy);
    if (birth != 0 && m_birth != 0 && birth != m_birth)
        return;
    const int64_t size = old.Stat().st_size;
    if (size <= m_position)
        return;
    KXLog(5, "sysres: Monitored file %s was moved to %s; reading its last %lld bytes", m_path.c_str(), copy.c_str(),
          static_cast<long long>(size - m_position));
    Read(filter, mode, sink, &old, static_cast<uint64_t>(size - m_position));
}

void CLogFile::Read(const MAV* filter, int mode, LineSink* sink, void* reader, uint64_t bytes)
{
    int idle = 0;
    // Only an idle source may start reading. After Stop the state is 2, and every read returns
    // here until Restart.
    if (!m_readState.compare_exchange_strong(idle, 1))
        return;
    auto* r = static_cast<PieceReader*>(reader);
    r->Seek(static_cast<uint64_t>(m_position));
    char piece[logfollow::kPieceMax + 1];
    uint64_t consumed = 0;
    bool stopped = false;
    while (consumed < bytes) {
        long n = r->Next(piece);
        if (n < 0) {
            KXLog(5, "sysres: Error %d reading monitored file %s", static_cast<int>(-n), m_path.c_str());
            break;
        }
        if (n == 0)
            break;
        // With 100 bytes to read, 90 consumed and a piece of 30, only 10 are taken; the next
        // update reads the other 20 again from the file.
        size_t len = static_cast<size_t>(n);
        // the file grew meanwhile: only the bytes measured are read now
        if (consumed + len > bytes)
            len = static_cast<size_t>(bytes - consumed);
        consumed += len;
        const bool newline = piece[len - 1] == '\n';
        size_t text = newline ? len - 1 : len;
        // Text after a NUL in the piece is dropped, though its bytes still count as consumed.
        if (const void* nul = std::memchr(piece, 0, text))
            text = static_cast<size_t>(static_cast<const char*>(nul) - piece);
        // The buffer grows only by the append below, never past kMaxLine, so this cannot wrap.
        // Once it is full, the rest of the line is skipped while the position still advances.
        const size_t room = kMaxLine - m_buffer.size();
        if (text > room) {
            text = room;
            m_bufferCut = true;
        }
        m_buffer.append(piece, text);
        if (newline)
            Line(filter, mode, sink, true);
        // A stop ends the read at once, also inside a long line: the part
        // read stays in the buffer and the next read goes on with it.
        int s = 2;
        // State 3 marks the stop as seen by this read. s is set again on each pass because a
        // failed exchange overwrites it.
        if (m_readState.compare_exchange_strong(s, 3)) {
            stopped = true;
            break;
        }
    }
    // Covers the bytes already in m_buffer, also after an error or a stop, so the next read
    // neither repeats nor loses them.
    m_position += static_cast<int64_t>(consumed);
    m_tail.Take(*r, static_cast<uint64_t>(m_position));
    // An unfinished last line is offered to the filter now instead of waiting for its newline; the
    // buffer is kept for the rest.
    if (!stopped && !m_buffer.empty())
        Line(filter, mode, sink, false);
    // Returns to idle unless a stop came, whether seen in the loop (3) or after it (2); the state
    // then ends as 2 and further reads are refused.
    int reading = 1;
    if (!m_readState.compare_exchange_strong(reading, 0))
        m_readState.store(2);
}

void CLogFile::Line(const MAV* filter, int mode, LineSink* sink, bool finished)
{
    // An empty text never reaches the filter, so mode 2, which selects lines that do not match,
    // does not pick it up either.
    if (m_buffer.empty()) {
        m_carried = m_carriedStored = false;
        return;
    }
    const bool continues = m_carried;
    if (!continues) {
        ++m_line;
        m_carriedStored = false;
    }
    const bool match = mavMatch(filter, m_buffer.data(), static_cast<int>(m_buffer.size()), MAV_TEXT) != 0;
    const bool selected = mode == 2 ? !match : match;
    if (selected) {
        if (continues && m_carriedStored) {
            // the rest of a line already stored: same number, no second event
            sink->Replace(m_line, m_buffer);
        } else {
            sink->Store(m_line, m_buffer);
            lastMatchTime = KXGetSysUpTime();
            ++matchCount;
            m_carriedStored = true;
        }
    }
    if (finished) {
        m_buffer.clear();
        m_bufferCut = false;
        m_carried = m_carriedStored = false;
    } else {
        m_carried = true;
    }
}

} // namespace te_sysres
