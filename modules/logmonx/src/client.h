// Monitor clients: one control row's view inside a logger. Holds shared
// references to the row's compiled patterns (so a row that replaces or
// drops a pattern never frees one a monitor thread still matches with),
// its own search states, and the link through which notifications reach
// the row.
#ifndef LOGMONX_CLIENT_H
#define LOGMONX_CLIENT_H

#include <mav/mav.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace log_monitor {

// A compiled pattern shared by the row that made it and every client using it.
class Pattern {
public:
    explicit Pattern(MAV* compiled) : m_mav(compiled) {}
    ~Pattern() { mavFree(m_mav); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    const MAV* Get() const { return m_mav; }

private:
    MAV* m_mav;
};
using PatternPtr = std::shared_ptr<const Pattern>;

// Compiles a row's pattern text: a leading ".*" and, when two characters
// remain, a trailing ".*" are dropped. Null when the library refuses it.
PatternPtr CompilePattern(const std::string& text);

enum NotifyKind { KIND_MATCH = 1, KIND_ERROR = 2, KIND_MISSING = 3, KIND_NOTHING = 4, KIND_CREATED = 5 };

struct match_info_t {
    const char* text = nullptr;       // entry text (match only)
    size_t textLen = 0;
    uint32_t present = 0;
    uint64_t position = 0;            // bytes read so far
    const char* path = nullptr;
    int level = 0;
    int kind = 0;
    uint32_t updateTime = 0;
    const char* errorText = nullptr;  // error only
    time_t mtime = 0;
};

using callback_t = void (*)(const match_info_t&, void* owner);

// The row's side of a client. Delivery holds the mutex; Detach takes it and
// clears the flag, so once Detach returns no callback reaches the owner.
class ClientLink {
public:
    ClientLink(callback_t cb, void* owner, void (*after)()) : m_cb(cb), m_owner(owner), m_after(after) {}
    void Deliver(const match_info_t& info);
    void Detach();
    bool Alive() const;
    void* Owner() const { return m_owner; }

private:
    mutable std::recursive_mutex m_mutex;
    bool m_alive = true;
    callback_t m_cb;
    void* m_owner;
    void (*m_after)();
};
using ClientLinkPtr = std::shared_ptr<ClientLink>;

// What a row hands to the engine to start monitoring.
struct ClientInfo {
    std::string pattern;              // globs separated by '|'
    PatternPtr filter;
    PatternPtr begin;                 // null: any piece may begin an entry
    PatternPtr end;                   // null: line-break mode
    int interval = 60;                // seconds
    int mode = 1;                     // 1 include, 2 exclude
    callback_t callback = nullptr;
    // Called after each delivery, with no lock of the engine or the link
    // held (the row queues its events in the callback and sends them here).
    void (*after)() = nullptr;
    int level = 1;
    void* owner = nullptr;
    bool catchUp = false;             // set by the engine
    PatternPtr reverse;
    std::string rolled;
    std::string brackets;
    bool keepTerminator = false;
    ClientLinkPtr link;               // made by the engine
};

// The globs of a pattern ('|' between them), empty ones left out.
std::vector<std::string> SplitGlobs(const std::string& pattern);

// Splits a brackets text: ",," is a literal comma, a single comma starts
// the closing text (again, at every single comma). Each part is cut to 255.
void ParseBrackets(const std::string& text, std::string& open, std::string& close);

// Copies source into dest (at most size - 1 bytes, NUL-terminated) with
// open inserted before source offset pos and close before pos + len, each
// only when it fits. Returns the bytes written.
size_t InsertBrackets(const char* source, size_t n, char* dest, size_t size, size_t pos, size_t len,
                      const std::string& open, const std::string& close);

class CMonitorClient {
public:
    explicit CMonitorClient(const ClientInfo& info);
    ~CMonitorClient();
    CMonitorClient(const CMonitorClient&) = delete;
    CMonitorClient& operator=(const CMonitorClient&) = delete;

    bool Rescan() { bool r = m_catchUp; m_catchUp = false; return r; }
    void ResetMatch();
    bool Match(const char* text, size_t n, size_t* start, size_t* length);
    // 0 no begin; else offset of the begin + 1.
    size_t MatchBeginDelimiter(const char* text, size_t n) const;
    // 0 no end; else offset of the end + 1, *delimLen the bytes it keeps.
    size_t MatchEndDelimiter(const char* text, size_t n, size_t* delimLen) const;

    const std::string& Open() const { return m_open; }
    const std::string& Close() const { return m_close; }
    int Level() const { return m_level; }
    int Mode() const { return m_mode; }
    void* Owner() const { return m_link->Owner(); }
    const ClientLinkPtr& Link() const { return m_link; }
    bool Alive() const { return m_link->Alive(); }

private:
    std::string m_open, m_close;
    bool m_catchUp;
    PatternPtr m_filter, m_begin, m_end, m_reverse;
    bool m_keep;
    int m_level;
    int m_mode;
    MAV_SEARCH* m_filterState = nullptr;
    MAV_SEARCH* m_reverseState = nullptr;
    uint64_t m_fed = 0;
    ClientLinkPtr m_link;
};

// The entry being assembled for one client and one file.
struct CMultiLineHistory {
    std::string text;
    uint32_t lines = 0;
    bool begun = false;
    bool matched = false;
    void Clear() { text.clear(); lines = 0; begun = false; matched = false; }
    void AddLine(const char* piece, size_t n, size_t start, size_t length, const std::string* open,
                 const std::string* close);
};

// True when a and b agree up to their last '.' (a text without '.' counts whole).
bool SameStem(const std::string& a, const std::string& b);
// The rolled copy of path for the pattern ("!" prefix: path's stem followed by
// the rest), or empty. A candidate with the given device and inode (when not
// 0) is preferred to the first in order.
std::string FindRolledFile(const std::string& path, const std::string& rolled, uint64_t dev = 0,
                           uint64_t ino = 0);

} // namespace log_monitor

#endif
