/*
 * Looks at a path with stat or lstat, compares the result with the previous look, and sends
 * listeners the current value through NotifyState and differences through NotifyOnChange. A run
 * goes from the stat call to the children, then to Notify, and last stores the new values. That
 * order must hold, since Notify reads both the child totals and the old values. Children push
 * their counts and their new or deleted paths up into the parent, where one lock guards this child
 * data and another the listener map.
 */
#include "watcher.h"

#include "digest.h"
#include "fmglob.h"

#include <kx/kx.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace filemon {

namespace {

// Attributes count from 1, so 1 gives the value 1 and 4 gives 1 << 3 = 8; 0 would make the shift
// count wrap around.
constexpr uint32_t Bit(uint32_t attribute)
{
    return 1u << (attribute - 1);
}

} // namespace

// ---- base ---------------------------------------------------------------------------------

FileWatcher::FileWatcher(const std::string& path, FileWatcher* parent, bool created)
    : m_path(path), m_created(created), m_parent(parent)
{
}

FileWatcher::~FileWatcher() = default;

FileWatcher* FileWatcher::Create(const std::string& path, bool followLinks, bool created)
{
    return new FileWatcherUnix(path, nullptr, followLinks, created);
}

void FileWatcher::AddListener(IFileListener* listener, uint32_t attribute)
{
    // Keeps Bit's argument in range; a listener with any other attribute is silently not
    // registered.
    if (attribute < 1 || attribute > 15)
        return;
    std::lock_guard<std::recursive_mutex> g(m_listenerLock);
    // Keyed by listener, so adding the same one again replaces its attribute instead of adding a
    // second.
    m_listeners[listener] = Bit(attribute);
}

void FileWatcher::RemoveListener(IFileListener* listener)
{
    // Run and Notify hold this lock while calling listeners, so a removal from another thread
    // waits for them, and the listener is not called after this returns.
    std::lock_guard<std::recursive_mutex> g(m_listenerLock);
    m_listeners.erase(listener);
}

void FileWatcher::IncrementChildCount()
{
    std::lock_guard<std::recursive_mutex> g(m_childLock);
    ++m_childCount;
}

void FileWatcher::IncrementChildSize(uint64_t bytes)
{
    std::lock_guard<std::recursive_mutex> g(m_childLock);
    m_childSize += bytes;
}

void FileWatcher::IncrementNewFiles(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> g(m_childLock);
    m_newFiles.push_back(path);
}

void FileWatcher::IncrementDeletedFiles(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> g(m_childLock);
    m_deletedFiles.push_back(path);
}

// Starts a directory pass, so the lists and totals describe that pass alone. m_prevChildCount
// stays, because Notify compares against it.
void FileWatcher::ResetChildData()
{
    std::lock_guard<std::recursive_mutex> g(m_childLock);
    m_newFiles.clear();
    m_deletedFiles.clear();
    m_childCount = 0;
    m_childSize = 0;
}

uint32_t FileWatcher::AttributeReverseLookup(uint32_t bit)
{
    // Compares whole values, so a mask of two bits matches nothing: 8 gives 4, but 3 gives 0.
    for (uint32_t a = 1; a <= 15; ++a)
        if (bit == Bit(a))
            return a;
    return 0;
}

void FileWatcher::SecurityToString(const _security_t& security, std::string& text)
{
    // One buffer serves both lookups, because the user name is copied into a string before the
    // group lookup overwrites it.
    char buf[4096];
    std::string user, group;
    struct passwd pw;
    struct passwd* pwp = nullptr;
    // getpwuid_r also returns 0 when there is no such user and then leaves pwp null; the number is
    // written in that case.
    if (getpwuid_r(security.uid, &pw, buf, sizeof buf, &pwp) == 0 && pwp && pwp->pw_name)
        user = pwp->pw_name;
    else
        user = std::to_string(static_cast<int>(security.uid));
    struct group gr;
    struct group* grp = nullptr;
    if (getgrgid_r(security.gid, &gr, buf, sizeof buf, &grp) == 0 && grp && grp->gr_name)
        group = grp->gr_name;
    else
        group = std::to_string(static_cast<int>(security.gid));
    // Assigns text rather than appending, so it has to run before the names are added.
    PermissionsToString(security.mode, text);
    text += " USER=\"" + user + "\" GROUP=\"" + group + "\"";
}

void PermissionsToString(uint32_t mode, std::string& text)
{
    // Twelve characters and the terminating zero; mode 04755 gives -s-rwxr-xr-x.
    char buf[13];
    std::snprintf(buf, sizeof buf, "%c%c%c%c%c%c%c%c%c%c%c%c", (mode & 01000) ? 't' : '-',
                  (mode & 04000) ? 's' : '-', (mode & 02000) ? 's' : '-', (mode & 0400) ? 'r' : '-',
                  (mode & 0200) ? 'w' : '-', (mode & 0100) ? 'x' : '-', (mode & 040) ? 'r' : '-',
                  (mode & 020) ? 'w' : '-', (mode & 010) ? 'x' : '-', (mode & 04) ? 'r' : '-',
                  (mode & 02) ? 'w' : '-', (mode & 01) ? 'x' : '-');
    text = buf;
}

// ---- unix watcher -----------------------------------------------------------------------------

FileWatcherUnix::FileWatcherUnix(const std::string& path, FileWatcher* parent, bool followLinks, bool created)
    : FileWatcher(path, parent, created), m_follow(followLinks)
{
}

FileWatcherUnix::~FileWatcherUnix()
{
    // The children hold a plain pointer to this object, so they go while it is still whole.
    DeleteChildren();
}

void FileWatcherUnix::DeleteChildren()
{
    m_children.clear();
}

void FileWatcherUnix::Run()
{
    const uint32_t now = KXGetSysUpTime();
    struct stat st {};
    // When links are followed, a dangling link gives ENOENT and counts as missing; otherwise the
    // link itself is examined.
    const int rc = m_follow ? stat(m_path.c_str(), &st) : lstat(m_path.c_str(), &st);
    if (rc != 0) {
        if (errno != ENOENT)
            return;  // a passing error: keep the previous values
        // An entry that vanished before its first successful look was never reported as new, so it
        // is not reported as deleted.
        if (m_parent && !m_new)
            m_parent->IncrementDeletedFiles(m_path);
        m_gone = true;
        // A child's loss reaches listeners through the parent's list, and a path never seen cannot
        // have been deleted, so neither sends the message below.
        if (m_parent || m_kind == KIND_UNKNOWN)
            return;
        std::lock_guard<std::recursive_mutex> g(m_listenerLock);
        for (auto& [listener, bit] : m_listeners) {
            if (!listener || bit != Bit(ATTR_DELETION))
                continue;
            Message m;
            m.attribute = ATTR_DELETION;
            m.path = m_path;
            m.kind = m_kind;
            m.text = m_path;
            listener->NotifyOnChange(m);
        }
        return;
    }

    if (KXIsAgentFileId(st.st_dev, st.st_ino)) {
        // As a path that cannot be read: nothing reported, the previous
        // values kept; left out of its directory's listing and counts.
        RefuseOwn();
        return;
    }
    m_ownLogged = false;

    const uint32_t kind = S_ISDIR(st.st_mode) ? KIND_DIRECTORY : KIND_OTHER;
    if (m_kind == KIND_UNKNOWN) {
        m_kind = kind;
    } else if (m_kind != kind) {
        // A path that changed between directory and anything else starts
        // over: new for this run only, with the kind it has now.
        m_kind = kind;
        // Stops Notify from comparing with m_prev, which describes the other kind of object.
        m_new = true;
        if (kind != KIND_DIRECTORY)
            DeleteChildren();
    }

    RunChildren();

    if (m_parent) {
        m_parent->IncrementChildSize(static_cast<uint64_t>(st.st_size));
        m_parent->IncrementChildCount();
        if (m_new)
            m_parent->IncrementNewFiles(m_path);
    }

    // Hundredths since the last run: 500 after 200 gives 300. It stays 0 on a first run or when
    // the uptime went back, so the unsigned subtraction cannot wrap.
    uint32_t elapsed = 0;
    if (!m_new && now > m_lastRun)
        elapsed = now - m_lastRun;
    m_lastRun = now;

    Message base;
    base.path = m_path;
    base.kind = m_kind;
    Notify(base, now, elapsed, st);

    m_prev = st;
    {
        std::lock_guard<std::recursive_mutex> g(m_childLock);
        m_prevChildCount = m_childCount;
    }
    // The early returns above skip this, so the first look that succeeds still counts as the
    // first.
    m_new = false;
    m_created = false;
}

void FileWatcherUnix::Notify(const Message& base, uint32_t, uint32_t elapsed, const struct stat& st)
{
    const bool fresh = m_new;
    _hash_t digest;
    bool hashed = false;
    auto msg = [&](uint32_t attribute) {
        Message m = base;
        m.attribute = attribute;
        return m;
    };

    std::lock_guard<std::recursive_mutex> g(m_listenerLock);
    for (auto& [listener, bit] : m_listeners) {
        if (!listener)
            continue;
        // The file is hashed at most once per run, and only if a listener wants its contents; such
        // listeners share the digest.
        if (bit == Bit(ATTR_CONTENTS) && !hashed) {
            hashed = true;
            bool own = false;
            if (!CalcHash(m_path.c_str(), digest, &own)) {
                if (own)
                    RefuseOwn();
                else
                    KXLog(5, "Failed to calculate hash for %s", m_path.c_str());
            }
        }
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        switch (AttributeReverseLookup(bit)) {
        case ATTR_SIZE: {
            Message m = msg(ATTR_SIZE);
            m.number = size;
            listener->NotifyState(m);
            if (!fresh && st.st_size != m_prev.st_size) {
                Message c = msg(ATTR_SIZE);
                c.number = size;
                listener->NotifyOnChange(c);
            }
            break;
        }
        case ATTR_SIZE_DECREASING: {
            Message m = msg(ATTR_SIZE_DECREASING);
            m.number = size;
            listener->NotifyState(m);
            // Going from 10 to 4 bytes sends a change here and none to a listener for increasing
            // sizes.
            if (!fresh && m_prev.st_size > st.st_size) {
                Message c = m;
                listener->NotifyOnChange(c);
            }
            break;
        }
        case ATTR_SIZE_INCREASING: {
            Message m = msg(ATTR_SIZE_INCREASING);
            m.number = size;
            listener->NotifyState(m);
            if (!fresh && m_prev.st_size < st.st_size) {
                Message c = msg(ATTR_SIZE_INCREASING);
                c.number = size;
                listener->NotifyOnChange(c);
            }
            break;
        }
        case ATTR_CONTENTS: {
            Message m = msg(ATTR_CONTENTS);
            m.hash = digest;
            listener->NotifyState(m);
            if (!fresh && (!HashSame(digest, m_prevHash) || st.st_size != m_prev.st_size)) {
                Message c = msg(ATTR_CONTENTS);
                c.hash = digest;
                listener->NotifyOnChange(c);
            }
            break;
        }
        case ATTR_ACCESS_TIME:
        case ATTR_WRITE_TIME:
        case ATTR_CHANGE_TIME: {
            const uint32_t a = AttributeReverseLookup(bit);
            const time_t now = a == ATTR_ACCESS_TIME ? st.st_atime : a == ATTR_WRITE_TIME ? st.st_mtime : st.st_ctime;
            const time_t before = a == ATTR_ACCESS_TIME  ? m_prev.st_atime
                                  : a == ATTR_WRITE_TIME ? m_prev.st_mtime
                                                         : m_prev.st_ctime;
            Message m = msg(a);
            m.time = static_cast<int64_t>(now);
            listener->NotifyState(m);
            // A first look has no earlier time to compare, so it sends a change just for the
            // change time of a watcher made with created set. Later any difference counts, also a
            // step back.
            const bool changed = fresh ? (a == ATTR_CHANGE_TIME && m_created) : now != before;
            if (changed) {
                Message c = msg(a);
                c.time = static_cast<int64_t>(now);
                listener->NotifyOnChange(c);
            }
            break;
        }
        case ATTR_CREATION:
            if (m_created) {
                Message c = msg(ATTR_CREATION);
                c.text = m_path;
                listener->NotifyOnChange(c);
            }
            break;
        case ATTR_SECURITY: {
            Message m = msg(ATTR_SECURITY);
            // The mask keeps the low twelve bits, so the file type bits stay out of the value and
            // the comparison.
            m.security = {static_cast<uint32_t>(st.st_uid), static_cast<uint32_t>(st.st_gid),
                          static_cast<uint32_t>(st.st_mode) & m_permMask};
            listener->NotifyState(m);
            if (!fresh && ((st.st_mode & m_permMask) != (m_prev.st_mode & m_permMask) || st.st_uid != m_prev.st_uid ||
                           st.st_gid != m_prev.st_gid)) {
                Message c = m;
                listener->NotifyOnChange(c);
            }
            break;
        }
        default:
            break;
        }
    }

    {
        // Taken while the listener lock is held; code that needs both locks must keep this order
        // or risk a deadlock.
        std::lock_guard<std::recursive_mutex> c(m_childLock);
        for (auto& [listener, bit] : m_listeners) {
            if (!listener)
                continue;
            // On a first run the entries found are in the list as new. Unless the watcher was made
            // with created set, they are the starting stock and are not reported.
            if (bit == Bit(ATTR_NEW_FILES) && (!fresh || m_created)) {
                for (const std::string& p : m_newFiles) {
                    Message m = msg(ATTR_NEW_FILES);
                    m.text = p;
                    listener->NotifyOnChange(m);
                }
            } else if (bit == Bit(ATTR_DELETED_FILES) && !fresh) {
                for (const std::string& p : m_deletedFiles) {
                    Message m = msg(ATTR_DELETED_FILES);
                    m.text = p;
                    listener->NotifyOnChange(m);
                }
            } else if (bit == Bit(ATTR_NUMBER_OF_FILES)) {
                Message m = msg(ATTR_NUMBER_OF_FILES);
                m.number = m_childCount;
                listener->NotifyState(m);
                // One entry added and one removed between runs leave the count equal, so no change
                // is sent.
                if (!fresh && m_childCount != m_prevChildCount) {
                    Message ch = m;
                    listener->NotifyOnChange(ch);
                }
            }
        }
    }

    for (auto& [listener, bit] : m_listeners) {
        if (!listener || bit != Bit(ATTR_RELATIVE_UPDATE))
            continue;
        Message m = msg(ATTR_RELATIVE_UPDATE);
        m.hundredths = elapsed;
        listener->NotifyState(m);
        if (elapsed != 0) {
            Message c = m;
            listener->NotifyOnChange(c);
        }
    }
    m_prevHash = digest;
}

void FileWatcherUnix::RefuseOwn()
{
    // a directory's entries are left out silently: the listing names them
    if (!m_ownLogged && !m_parent)
        KXLog(2, "filemon: %s leads to one of the agent's own files; it is not watched", m_path.c_str());
    m_ownLogged = true;
}

void FileWatcherUnix::RunChildren()
{
    // Children return here, so watching goes one level deep: a subdirectory counts as an entry but
    // is not listed.
    if (m_kind != KIND_DIRECTORY || m_parent)
        return;
    ResetChildData();
    std::vector<std::string> names;
    Glob::glob_fm(m_path, "*", names, Glob::TYPE_FILE | Glob::TYPE_DIRECTORY);
    for (const std::string& name : names) {
        if (name == "." || name == "..")
            continue;
        std::string full;
        Glob::fileappend(full, m_path, name);
        // A known path keeps its watcher and so its previous values; a new path gets an empty
        // slot, filled below.
        auto& slot = m_children[full];
        if (!slot)
            slot = std::make_unique<FileWatcherUnix>(full, this, m_follow, true);
    }
    // A child found missing has already told the parent in its own run, so it can be dropped now.
    // erase returns the next iterator, which keeps the loop valid.
    for (auto it = m_children.begin(); it != m_children.end();) {
        if (!it->second || it->second->Gone())
            it = m_children.erase(it);
        else
            ++it;
    }
    // Runs children that the listing no longer names as well: their failing stat is what reports
    // the deletion.
    for (auto& [path, child] : m_children)
        child->Run();
}

} // namespace filemon
