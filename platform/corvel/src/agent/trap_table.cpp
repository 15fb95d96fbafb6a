// The trap table: owned targets and parameter records under one recursive
// lock; each target's parameter pointer follows its parameters name.
#include <kx/traptable.h>

#include <algorithm>

namespace tessaro {

// Stores trap targets, keyed by name or by index, and the parameter records they refer to by name.
// Add calls take ownership only when they return true, and the pointers that the list and find
// calls lend live until the record is removed. Changes to the parameter records or new targets end
// in Relink, which rebuilds the links between the two lists. Callers that need several calls to
// act as one bracket them with Lock and Unlock.
TrapTable::TrapTable() = default;
TrapTable::~TrapTable() = default;

// The methods take the mutex again inside a Lock section, which works because it is recursive. The
// thread that locked must unlock as many times.
void TrapTable::Lock()
{
    m_mutex.lock();
}

void TrapTable::Unlock()
{
    m_mutex.unlock();
}

bool TrapTable::ListTargets(std::vector<const TrapTarget*>& out)
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    out.clear();
    for (auto& t : m_targets)
        out.push_back(t.get());
    return true;
}

bool TrapTable::ListTargets(std::vector<TrapTarget*>& out)
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    out.clear();
    for (auto& t : m_targets)
        out.push_back(t.get());
    return true;
}

bool TrapTable::ListParams(std::vector<const TrapParams*>& out)
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    out.clear();
    for (auto& p : m_params)
        out.push_back(p.get());
    return true;
}

bool TrapTable::ListParams(std::vector<TrapParams*>& out)
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    out.clear();
    for (auto& p : m_params)
        out.push_back(p.get());
    return true;
}

TrapTarget* TrapTable::FindTarget(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    // A target keyed by index may have no name, so an empty name must not match one of those.
    if (name.empty())
        return nullptr;
    for (auto& t : m_targets)
        if (t->m_name == name)
            return t.get();
    return nullptr;
}

TrapTarget* TrapTable::FindTarget(uint32_t index)
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (index == 0)
        return nullptr;
    for (auto& t : m_targets)
        if (t->m_index == index)
            return t.get();
    return nullptr;
}

TrapParams* TrapTable::FindParams(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    for (auto& p : m_params)
        if (p->m_name == name)
            return p.get();
    return nullptr;
}

bool TrapTable::AddTarget(TrapTarget* target)
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    // A target needs at least one key. An empty name or index 0 means that key is absent and is
    // not compared below, so many targets may lack the same key.
    if (!target || (target->m_name.empty() && target->m_index == 0))
        return false;
    for (auto& t : m_targets) {
        if (t.get() == target)
            return false;
        if (!target->m_name.empty() && t->m_name == target->m_name)
            return false;
        if (target->m_index != 0 && t->m_index == target->m_index)
            return false;
    }
    // The table owns the target from here on. After a refusal above, a new target still belongs to
    // the caller, unlike with NotifyTable::Add.
    m_targets.emplace_back(target);
    Relink();
    return true;
}

bool TrapTable::AddParams(TrapParams* params)
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (!params || params->m_name.empty())
        return false;
    for (auto& p : m_params)
        if (p.get() == params || p->m_name == params->m_name)
            return false;
    m_params.emplace_back(params);
    Relink();
    return true;
}

bool TrapTable::RemoveTarget(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (name.empty())
        return false;
    auto it = std::find_if(m_targets.begin(), m_targets.end(),
                           [&](auto& t) { return t->m_name == name; });
    if (it == m_targets.end())
        return false;
    m_targets.erase(it);
    return true;
}

bool TrapTable::RemoveTarget(uint32_t index)
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (index == 0)
        return false;
    auto it = std::find_if(m_targets.begin(), m_targets.end(),
                           [&](auto& t) { return t->m_index == index; });
    if (it == m_targets.end())
        return false;
    m_targets.erase(it);
    return true;
}

bool TrapTable::RemoveParams(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    auto it = std::find_if(m_params.begin(), m_params.end(),
                           [&](auto& p) { return p->m_name == name; });
    if (it == m_params.end())
        return false;
    // This frees the record while targets may still point to it. Relink must follow under the same
    // lock to set those pointers to null.
    m_params.erase(it);
    Relink();
    return true;
}

int TrapTable::RemoveTargetsOwnedBy(const std::string& owner)
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    size_t before = m_targets.size();
    m_targets.erase(std::remove_if(m_targets.begin(), m_targets.end(),
                                   [&](auto& t) { return t->m_owner == owner; }),
                    m_targets.end());
    return int(before - m_targets.size());
}

// Returns the lowest unused index: with 1, 2 and 4 taken it gives 3. Nothing is reserved, so hold
// Lock until AddTarget has stored the target, or another thread may get the same number.
uint32_t TrapTable::FreeIndex()
{
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    for (uint32_t i = 1;; ++i)
        if (!FindTarget(i))
            return i;
}

void TrapTable::Relink()
{
    for (auto& t : m_targets) {
        // Cleared first, so a target whose parameters name is empty or matches no record ends with
        // null instead of an old pointer. The callers hold the mutex.
        t->m_params = nullptr;
        if (t->m_paramsName.empty())
            continue;
        for (auto& p : m_params)
            if (p->m_name == t->m_paramsName)
                t->m_params = p.get();
    }
}

}  // namespace tessaro
