// The notify table: owned entries in name order under one mutex.
#include <kx/tessaro.h>

#include <algorithm>

namespace tessaro {

// Holds the notify entries that the trap sender matches against target tags, reached through one
// table that KXGetNotifyTable creates on first use. Add takes over the entry it is given and finds
// its place by name. List and Find lend pointers that live until Remove erases the entry, while
// Snapshot hands out copies that outlast it.
NotifyTable::NotifyTable() = default;
NotifyTable::~NotifyTable() = default;

bool NotifyTable::List(std::vector<NotifyData*>& out)
{
    std::lock_guard<std::mutex> g(m_mutex);
    out.clear();
    for (auto& e : m_entries)
        out.push_back(e.get());
    return true;
}

bool NotifyTable::Add(const std::string& name, NotifyData* data)
{
    if (!data)
        return false;
    // Ownership passes here, so a refused entry is freed on return, after the mutex is released
    // because owned is declared before the guard. The caller must not delete data when Add fails.
    std::unique_ptr<NotifyData> owned(data);
    std::lock_guard<std::mutex> g(m_mutex);
    for (auto& e : m_entries)
        if (e.get() == data) {
            owned.release();   // already ours: never free an entry twice
            return false;
        }
    if (name.empty())
        return false;
    // Finds the first entry not less than name: with a and c stored, b goes in before c, and a
    // second c meets the stored one and is refused.
    auto at = std::lower_bound(m_entries.begin(), m_entries.end(), name,
                               [](const std::unique_ptr<NotifyData>& e, const std::string& n) { return e->m_name < n; });
    if (at != m_entries.end() && (*at)->m_name == name)
        return false;
    owned->m_name = name;
    m_entries.insert(at, std::move(owned));
    return true;
}

bool NotifyTable::Remove(const std::string& name, int)
{
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](auto& e) { return e->m_name == name; });
    if (it == m_entries.end())
        return false;
    m_entries.erase(it);
    return true;
}

NotifyData* NotifyTable::Find(const std::string& name)
{
    std::lock_guard<std::mutex> g(m_mutex);
    for (auto& e : m_entries)
        if (e->m_name == name)
            return e.get();
    return nullptr;
}

std::vector<NotifyData> NotifyTable::Snapshot()
{
    std::lock_guard<std::mutex> g(m_mutex);
    std::vector<NotifyData> out;
    out.reserve(m_entries.size());
    for (auto& e : m_entries)
        out.push_back(*e);
    return out;
}

}  // namespace tessaro

extern "C" tessaro::NotifyTable* KXGetNotifyTable(void)
{
    static tessaro::NotifyTable table;
    return &table;
}
