/*
 * Follows the files matched by a set of glob patterns and turns what is appended to them into
 * entries for each client. A pass (Update) looks for new files, lets clients that want it catch up
 * from the saved position, reads the growth of each file once for the clients together, and then
 * serves single clients' re-read requests. Pieces go through ProcessLine, which assembles entries
 * per client and path, and results leave through Notify. The position in m_files is shared by the
 * clients, so reads for one client work on a copy of the record. Init must run before the first
 * Update, since it splits the pattern into globs.
 */
#include "logger.h"

#include "engine.h"

#include <kx/kx.h>

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace log_monitor {

namespace {

using logfollow::BirthTime;
using logfollow::PieceReader;

const char* ErrorText(int err)
{
    const char* t = strerror(err);
    return (t && *t) ? t : "Unknown error";
}

} // namespace

uint32_t GetFSID(const std::string& path)
{
    uint32_t id = 0;
    if (logfollow::FileSystemId(path, &id))
        return id;
    KXLog(5, "[LOGMONX] Unable to determine fsid for %s (%s:%d)", path.c_str(), "lm_loginfo", 109);
    return 0;
}

CMultiLine::CMultiLine(CLogMonitorEngine* engine, std::string pattern, std::string rolled)
    : m_engine(engine), m_pattern(std::move(pattern)), m_rolled(std::move(rolled))
{
    KXLog(5, "[LOGMON] Creating new logger");
}

CMultiLine::~CMultiLine()
{
    KXLog(5, "[LOGMON] Logger being deleted");
}

CMonitorClient* CMultiLine::FindClient(void* owner) const
{
    for (auto& c : m_clients)
        if (c->Owner() == owner)
            return c.get();
    return nullptr;
}

// A refused client is destroyed on return, because the pointer is taken by value.
bool CMultiLine::AddClient(std::unique_ptr<CMonitorClient> client)
{
    // A client of the same owner that stopped is dropped first, so an owner
    // that stops and starts again between two passes is followed again.
    ReapClients();
    if (FindClient(client->Owner()))
        return false;
    m_clients.push_back(std::move(client));
    return true;
}

void CMultiLine::Introduce(CMonitorClient* client)
{
    for (auto& f : m_files)
        Notify(f, client, KIND_NOTHING);
}

void CMultiLine::ReapClients()
{
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        if (!(*it)->Alive()) {
            // Histories are keyed by the client's address, so they go before the client is freed.
            // Otherwise a later client allocated at the same address would inherit a half-built
            // entry.
            m_histories.erase(it->get());
            it = m_clients.erase(it);
        } else {
            ++it;
        }
    }
}

// Merges into out, which may already hold positions from other loggers. For a file followed twice
// the lower position wins: with 500 and 300 the result is 300, so a restart repeats some text
// rather than skipping it.
void CMultiLine::Serialize(std::map<std::string, int64_t>& out) const
{
    for (auto& f : m_files) {
        int64_t pos = static_cast<int64_t>(f.position);
        auto it = out.find(f.path);
        if (it == out.end())
            out.emplace(f.path, pos);
        else if (pos < it->second)
            it->second = pos;
    }
}

void CMultiLine::Init()
{
    m_globs = SplitGlobs(m_pattern);
    Glob(true);
}

void CMultiLine::Glob(bool atStart)
{
    for (const auto& g : m_globs) {
        glob_t gl{};
        if (glob(g.c_str(), 0, nullptr, &gl) == 0) {
            for (size_t i = 0; i < gl.gl_pathc; ++i) {
                // stat follows symbolic links, so a link is judged by its target, and a link to an
                // agent file is recognised by device and inode whatever its name.
                struct stat st {};
                if (stat(gl.gl_pathv[i], &st) != 0 || !S_ISREG(st.st_mode))
                    continue;
                if (KXIsAgentFileId(st.st_dev, st.st_ino))
                    RefuseOwn(gl.gl_pathv[i]);
                else
                    AddLogFile(gl.gl_pathv[i], atStart);
            }
        }
        globfree(&gl);
    }
}

void CMultiLine::AddLogFile(const std::string& path, bool atStart)
{
    // Glob runs on each pass and its patterns may overlap, so known paths come by again and again.
    for (auto& f : m_files)
        if (f.path == path)
            return;
    if (path.size() > kMaxPathLen) {
        KXLog(5, "[LOGMONX] Path of %zu bytes not followed (longest %zu): %.*s...", path.size(), kMaxPathLen, 64,
              path.c_str());
        return;
    }
    CLogInfo f;
    f.path = path;
    f.rolled = m_rolled;
    f.fsid = GetFSID(path);
    if (!InitFile(f, atStart))
        return;
    // Runs before the file joins m_files. A file found after the start has position 0 here, so its
    // existing content is delivered first and the KIND_CREATED notification follows.
    if (!UpdateFile(f))
        return;
    m_files.push_back(f);
    NotifyAll(m_files.back(), atStart ? KIND_NOTHING : KIND_CREATED);
}

void CMultiLine::RefuseOwn(const std::string& path)
{
    // Once per path, for as many paths as the cap allows: links made in a
    // watched directory cannot grow the set without bound.
    constexpr size_t kMaxRefused = 256;
    if (m_refused.size() >= kMaxRefused || !m_refused.insert(path).second)
        return;
    KXLog(2, "[LOGMONX] File %s leads to one of the agent's own files; it is not read", path.c_str());
}

bool CMultiLine::InitFile(CLogInfo& f, bool atEnd)
{
    struct stat st {};
    if (stat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // The reader makes its own check for agent files, which catches a path that came to point
    // elsewhere after Glob tested it.
    PieceReader r;
    if (int err = r.Open(f.path, 0)) {
        if (r.OwnFile())
            RefuseOwn(f.path);
        else
            KXLog(5, "[LOGMONX] Unable to open file %s (%d)", f.path.c_str(), err);
        return false;
    }
    f.present = 1;
    f.position = atEnd ? static_cast<uint64_t>(st.st_size) : 0;
    // Remembers the bytes before the position, so that UpdateFile can later tell a file that grew
    // from one rewritten in place.
    f.tail.Take(r, f.position);
    f.mtime = st.st_mtime;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.birth = BirthTime(f.path);
    return true;
}

// Delivers what was written to a rolled file after the last pass, by running UpdateFile on a
// temporary record that starts at the old position. The zero mtime keeps the modification time
// test from rejecting the copy, and the copy's own device and inode keep it from looking replaced.
// A copy shorter than the old position is read from its start.
void CMultiLine::ReadRest(const CLogInfo& from, const std::string& copyPath)
{
    if (copyPath.size() > kMaxPathLen)
        return;
    CLogInfo copy;
    copy.path = copyPath;
    copy.position = from.position;
    copy.present = from.present;
    copy.mtime = 0;
    copy.fsid = GetFSID(copyPath);
    struct stat st {};
    if (stat(copyPath.c_str(), &st) == 0) {
        copy.dev = st.st_dev;
        copy.ino = st.st_ino;
        if (static_cast<uint64_t>(st.st_size) < copy.position)
            copy.position = 0;
    }
    UpdateFile(copy);
}

// Returns false only when the file is gone and the caller must drop its record. Errors and an
// unmounted file system return true, which keeps the record for the next pass.
bool CMultiLine::UpdateFile(CLogInfo& f)
{
    struct stat st {};
    if (stat(f.path.c_str(), &st) != 0) {
        int err = errno;
        // For a missing path GetFSID answers from the nearest existing ancestor. If the file's id
        // was 7 and the directory now answers 3, the file system has been unmounted, so the
        // position is kept and no client is told the file is missing.
        if (err == ENOENT && GetFSID(f.path) == f.fsid) {
            // Moved away and not yet re-created: read the rest of the moved
            // copy (the same inode) before reporting the file missing.
            if (!f.rolled.empty() && f.ino != 0) {
                std::string copy = FindRolledFile(f.path, f.rolled, f.dev, f.ino);
                struct stat cs {};
                // Only the inode that was being followed will do: the saved position means nothing
                // in another rolled file.
                if (!copy.empty() && stat(copy.c_str(), &cs) == 0 && static_cast<uint64_t>(cs.st_ino) == f.ino &&
                    static_cast<uint64_t>(cs.st_dev) == f.dev) {
                    KXLog(5, "[LOGMONX] File %s has been rolled to %s (%s:%d)", f.path.c_str(), copy.c_str(),
                          "lm_multi", 313);
                    ReadRest(f, copy);
                }
            }
            f.position = 0;
            f.present = 0;
            KXLog(5, "[LOGMONX] Monitored file %s is missing", f.path.c_str());
            NotifyAll(f, KIND_MISSING);
            ClearAllHistory(f);
            return false;
        }
        if (err == ENOENT) {
            KXLog(5, "[LOGMONX] Monitored file %s appears unmounted", f.path.c_str());
            return true;
        }
        // A transient error keeps the file and its position.
        KXLog(5, "[LOGMONX] Unexpected IO error %d (%s:%d)", err, "lm_multi", 294);
        NotifyAllError(f, err);
        ClearAllHistory(f);
        return true;
    }
    const int64_t birth = BirthTime(f.path);
    if (!S_ISREG(st.st_mode)) {
        // Remember what stands there, so a regular file put back is new.
        f.dev = st.st_dev;
        f.ino = st.st_ino;
        f.birth = birth;
        NotifyAllError(f, std::string("Not a regular file"));
        ClearAllHistory(f);
        return true;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Birth times count only when both are known, since 0 means the file system records none.
    const bool replaced = (f.ino != 0 && (static_cast<uint64_t>(st.st_ino) != f.ino ||
                                          static_cast<uint64_t>(st.st_dev) != f.dev ||
                                          (birth != 0 && f.birth != 0 && birth != f.birth)));
    PieceReader reader;
    // A failure is held back until the rotation and size checks are done, so an unreadable file
    // that has not grown still gets a plain notification.
    const int openError = reader.Open(f.path, f.position);
    if (reader.OwnFile()) {
        // as a file that cannot be read, and nothing of it taken in
        RefuseOwn(f.path);
        NotifyAllError(f, openError);
        ClearAllHistory(f);
        return true;
    }
    // truncated in place and written past the position again since the last look
    const bool rewritten = !replaced && openError == 0 && reader.Stat().st_ino == st.st_ino &&
                           reader.Stat().st_dev == st.st_dev && !f.tail.Holds(reader, f.position);
    // Here the position no longer belongs to the content, for example position 800 in a file of
    // 300 bytes. The rest of the rolled copy is read first, because ReadRest needs the old
    // position and the older entries should arrive before the new ones.
    if (replaced || rewritten || size < f.position) {
        std::string copy = FindRolledFile(f.path, f.rolled, f.dev, f.ino);
        if (!copy.empty() && copy != f.path) {
            KXLog(5, "[LOGMONX] File %s has been rolled to %s (%s:%d)", f.path.c_str(), copy.c_str(), "lm_multi",
                  313);
            ReadRest(f, copy);
        }
        f.position = 0;
        f.tail.Clear();
        f.present = 0;
        f.dev = st.st_dev;
        f.ino = st.st_ino;
        f.birth = birth;
        // A new file may carry an older modification time than the one it replaces, which the test
        // further down would report as an error.
        if (replaced)
            f.mtime = 0;
    }
    if (size == f.position) {
        f.mtime = st.st_mtime;
        NotifyAll(f, KIND_NOTHING);
        return true;
    }
    // Nothing is read and neither position nor mtime moves, so the new bytes wait until the file's
    // time is no longer behind the remembered one.
    if (st.st_mtime < f.mtime) {
        KXLog(2, "[LOGMONX] File %s modification time in past (was %d now %d) (%s:%d)", f.path.c_str(),
              static_cast<int>(f.mtime), static_cast<int>(st.st_mtime), "lm_multi", 327);
        NotifyAllError(f, std::string("Modification time in past"));
        ClearAllHistory(f);
        return true;
    }
    f.mtime = st.st_mtime;
    if (openError) {
        NotifyAllError(f, openError);
        ClearAllHistory(f);
        return true;
    }
    // The reader was opened at the old position, which may have been reset to 0 since.
    reader.Seek(f.position);
    f.present = 1;
    // The end is fixed at the size seen above, so a file that grows while it is read cannot hold
    // up the pass; later bytes wait for the next one.
    const uint64_t end = size;
    char piece[kPieceMax + 1];
    while (f.position < end) {
        long n = reader.Next(piece);
        if (n == 0)
            break;
        if (n < 0) {
            NotifyAllError(f, static_cast<int>(-n));
            ClearAllHistory(f);
            return true;
        }
        f.position += static_cast<uint64_t>(n);
        for (auto& c : m_clients) {
            int64_t v;
            // A client with a re-read request waiting is passed over, because Update serves that
            // request afterwards and would deliver the same bytes twice.
            if (c->Alive() && !m_engine->PeekNewPosition(f.path, c->Owner(), v))
                ProcessLine(f, piece, static_cast<size_t>(n), c.get());
        }
    }
    f.tail.Take(reader, f.position);
    // A successful read ends the error state, so a recurring error is reported again.
    f.lastError = 0;
    f.lastErrorText.clear();
    NotifyAll(f, KIND_NOTHING);
    return true;
}

void CMultiLine::Update(uint32_t now)
{
    // Set first, since Glob already sends notifications that carry it.
    m_updateTime = now;
    Glob(false);
    for (auto& c : m_clients) {
        if (!c->Rescan() || !c->Alive())
            continue;
        // Catch up on a copy, up to where the file is followed now, so the
        // shared position (and the other clients) are not moved.
        for (auto& f : m_files) {
            int64_t old;
            if (m_engine->GetOldPosition(f.path, old) && old >= 0 && static_cast<uint64_t>(old) < f.position) {
                CLogInfo copy = f;
                // ReadForClient takes a start of 0 as "go to the end", so a saved position of 0 is
                // passed as a count back from the limit. With the file followed to 500, a start of
                // -500 and a limit of 500 give offset 0.
                ReadForClient(copy, c.get(), old == 0 ? -static_cast<int64_t>(f.position) : old, f.position);
            }
        }
        // Takes the client's waiting requests and ignores the values, so that the last loop does
        // not replay files again after the catch-up.
        for (auto& f : m_files) {
            int64_t v;
            m_engine->GetNewPosition(f.path, c->Owner(), v);
        }
    }
    // The index stays put after an erase, as the next file has moved into its place. A dropped
    // file that returns is found by Glob and read from the beginning.
    for (size_t i = 0; i < m_files.size();) {
        if (UpdateFile(m_files[i]))
            ++i;
        else
            m_files.erase(m_files.begin() + static_cast<long>(i));
    }
    for (auto& c : m_clients) {
        if (!c->Alive())
            continue;
        for (auto& f : m_files) {
            int64_t v;
            if (m_engine->GetNewPosition(f.path, c->Owner(), v)) {
                CLogInfo copy = f;
                copy.position = 0;
                ReadForClient(copy, c.get(), v, UINT64_MAX);
            }
        }
    }
}

// Reads for one client from start up to limit or the file size, whichever is lower. In a file of
// 1000 bytes with no limit, start 300 reads from offset 300, -200 reads from 800, and 0 or 1500
// reads nothing and reports the end.
void CMultiLine::ReadForClient(CLogInfo& f, CMonitorClient* c, int64_t start, uint64_t limit)
{
    History(c, f.path).Clear();
    c->ResetMatch();
    struct stat st {};
    if (stat(f.path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            NotifyError(f, c, errno);
        return;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t end = limit < size ? limit : size;
    uint64_t from;
    if (start == 0) {
        f.position = size;
        Notify(f, c, KIND_NOTHING);
        return;
    }
    // The detour by one avoids overflow for the smallest int64_t, which has no positive
    // counterpart. For -200 it gives 199 + 1 = 200.
    if (start < 0) {
        // More than the file holds: the whole file.
        uint64_t back = static_cast<uint64_t>(-(start + 1)) + 1;
        from = back >= end ? 0 : end - back;
    } else {
        from = static_cast<uint64_t>(start);
        if (from >= end) {
            f.position = size;
            Notify(f, c, KIND_NOTHING);
            return;
        }
    }
    PieceReader reader;
    if (int err = reader.Open(f.path, from)) {
        if (reader.OwnFile())
            RefuseOwn(f.path);
        NotifyError(f, c, err);
        return;
    }
    f.position = from;
    char piece[kPieceMax + 1];
    while (f.position < end) {
        long n = reader.Next(piece);
        if (n == 0)
            break;
        if (n < 0) {
            NotifyError(f, c, static_cast<int>(-n));
            History(c, f.path).Clear();
            return;
        }
        f.position += static_cast<uint64_t>(n);
        ProcessLine(f, piece, static_cast<size_t>(n), c);
    }
    // An entry still open here stays in the history, so pieces read later can complete it.
    Notify(f, c, KIND_NOTHING);
}

CMultiLineHistory& CMultiLine::History(CMonitorClient* c, const std::string& path)
{
    return m_histories[c][path];
}

// Used when reading breaks off: a half-built entry must not be joined to text read after the gap.
void CMultiLine::ClearAllHistory(const CLogInfo& f)
{
    for (auto& c : m_clients) {
        History(c.get(), f.path).Clear();
        c->ResetMatch();
    }
}

// Adds one piece to the client's open entry for this file, and delivers the entry once its end
// delimiter is seen and some piece of it has matched. Before an entry has begun, pieces without a
// begin delimiter are dropped.
void CMultiLine::ProcessLine(const CLogInfo& f, const char* piece, size_t n, CMonitorClient* c)
{
    CMultiLineHistory& h = History(c, f.path);
    if (!h.begun) {
        size_t b = c->MatchBeginDelimiter(piece, n);
        if (b == 0)
            return;
        // The delimiter offsets count from 1, with 0 for not found, so b = 5 skips four bytes.
        piece += b - 1;
        n -= b - 1;
        h.begun = true;
    }
    size_t dl = 0;
    size_t e = c->MatchEndDelimiter(piece, n, &dl);
    if (e != 0) {
        // Keeps the end delimiter and cuts what follows it: found at 10 with length 2, it leaves 9
        // + 2 = 11 bytes.
        size_t keep = (e - 1) + dl;
        if (keep < n)
            n = keep;
    }
    size_t start = 0, length = 0;
    bool accepted = false;
    // Matching stops after the first hit in an entry, so later pieces are added without a match
    // range or open and close marks.
    if (!h.matched && c->Match(piece, n, &start, &length)) {
        h.matched = true;
        accepted = true;
    }
    // The match start counts from the first byte fed since the entry began.
    const std::string* open = accepted && c->Mode() != 2 ? &c->Open() : nullptr;
    const std::string* close = accepted && c->Mode() != 2 ? &c->Close() : nullptr;
    // The piece is handed over even when nothing has matched yet, because a later piece of the
    // same entry may.
    if (e == 0) {
        h.AddLine(piece, n, start, length, open, close);
        return;
    }
    if (h.matched) {
        h.AddLine(piece, n, start, length, open, close);
        Notify(f, c, KIND_MATCH, h.text.data(), h.text.size(), nullptr, c->Level());
    }
    // Must follow Notify, which passes a pointer into h.text.
    h.Clear();
    c->ResetMatch();
}

// The text, path and error pointers are borrowed from the caller and the file record, so they hold
// only while Deliver runs.
void CMultiLine::Notify(const CLogInfo& f, CMonitorClient* c, int kind, const char* text, size_t len,
                        const char* error, int level)
{
    match_info_t m;
    m.text = text;
    m.textLen = len;
    m.present = f.present;
    m.position = f.position;
    m.path = f.path.c_str();
    m.level = level;
    m.kind = kind;
    m.updateTime = m_updateTime;
    m.errorText = error;
    m.mtime = f.mtime;
    c->Link()->Deliver(m);
}

void CMultiLine::NotifyAll(const CLogInfo& f, int kind)
{
    for (auto& c : m_clients)
        Notify(f, c.get(), kind);
}

// Reports an error code when it changes, not on each pass: 13, 13, 5 gives two notifications. A
// successful read in UpdateFile resets the code.
void CMultiLine::NotifyAllError(CLogInfo& f, int err)
{
    if (err == f.lastError)
        return;
    f.lastError = err;
    for (auto& c : m_clients)
        Notify(f, c.get(), KIND_ERROR, nullptr, 0, ErrorText(err));
}

// Message errors are remembered apart from error codes, so neither kind hides the other.
void CMultiLine::NotifyAllError(CLogInfo& f, const std::string& text)
{
    if (text == f.lastErrorText)
        return;
    f.lastErrorText = text;
    for (auto& c : m_clients)
        Notify(f, c.get(), KIND_ERROR, nullptr, 0, text.c_str());
}

// ReadForClient passes a copy of the file record, so the code stored here does not reach the
// shared one, while an error UpdateFile has already reported is not repeated.
void CMultiLine::NotifyError(CLogInfo& f, CMonitorClient* c, int err)
{
    if (err == f.lastError)
        return;
    f.lastError = err;
    Notify(f, c, KIND_ERROR, nullptr, 0, ErrorText(err));
}

} // namespace log_monitor
