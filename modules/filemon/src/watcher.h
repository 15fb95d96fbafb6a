// File watchers: one job per watched path that, once per monitoring run,
// looks at the path and tells its listeners the watched attribute's value
// and its changes. A directory's watcher keeps one child watcher per entry
// to report new, deleted and counted entries.
#ifndef FILEMON_WATCHER_H
#define FILEMON_WATCHER_H

#include "listener.h"

#include <brenic/pool.h>

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace filemon {

class FileWatcher : public brenic::Job {
public:
    ~FileWatcher() override;
    void Run() override = 0;

    // A watcher without parent; the caller owns it.
    static FileWatcher* Create(const std::string& path, bool followLinks, bool created);

    void AddListener(IFileListener* listener, uint32_t attribute);
    void RemoveListener(IFileListener* listener);

    void IncrementChildCount();
    void IncrementChildSize(uint64_t bytes);
    void IncrementNewFiles(const std::string& path);
    void IncrementDeletedFiles(const std::string& path);
    void ResetChildData();

    const std::string& Path() const { return m_path; }
    // The path was found missing; the owner deletes the watcher in its next pass.
    bool Gone() const { return m_gone; }
    uint32_t Kind() const { return m_kind; }

    // The attribute of a single bit (1 << (attribute - 1)); 0 for anything else.
    static uint32_t AttributeReverseLookup(uint32_t bit);
    static void SecurityToString(const _security_t& security, std::string& text);
    static void SecurityFree(_security_t&) {}

protected:
    FileWatcher(const std::string& path, FileWatcher* parent, bool created);

    uint32_t m_lastRun = 0;
    std::string m_path;
    std::map<IFileListener*, uint32_t> m_listeners;
    _hash_t m_prevHash;
    uint64_t m_childCount = 0;
    uint64_t m_prevChildCount = 0;
    uint64_t m_childSize = 0;
    std::vector<std::string> m_newFiles;
    std::vector<std::string> m_deletedFiles;
    std::recursive_mutex m_listenerLock;
    std::recursive_mutex m_childLock;
    bool m_new = true;
    bool m_created;
    FileWatcher* m_parent;
    uint32_t m_kind = KIND_UNKNOWN;
    bool m_gone = false;
};

class FileWatcherUnix : public FileWatcher {
public:
    FileWatcherUnix(const std::string& path, FileWatcher* parent, bool followLinks, bool created);
    ~FileWatcherUnix() override;
    void Run() override;

private:
    void RunChildren();
    void DeleteChildren();
    void Notify(const Message& base, uint32_t now, uint32_t elapsed, const struct stat& st);
    // logged once (for a watched path, not a directory's entry) until the
    // path leads elsewhere again
    void RefuseOwn();

    bool m_follow;
    bool m_ownLogged = false;
    struct stat m_prev {};
    const uint32_t m_permMask = 0xFFF;
    std::map<std::string, std::unique_ptr<FileWatcherUnix>> m_children;
};

// Twelve characters: sticky, set-user-id, set-group-id, then rwx for owner,
// group and others.
void PermissionsToString(uint32_t mode, std::string& text);

} // namespace filemon

#endif
