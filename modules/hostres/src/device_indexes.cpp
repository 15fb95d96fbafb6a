// CDeviceIndexes: one device per hrDeviceIndex, with the alternates given to
// devices whose usual number was taken kept in "hrdevmap.idx".
#include "groups.h"

namespace tehostres {

CDeviceIndexes* hrdeviceindexes = nullptr;

CDeviceIndexes::CDeviceIndexes() : CUniqueTable("hrdevmap", kAlternateBase) {}

uint32_t CDeviceIndexes::Claim(uint32_t type, uint32_t number, const std::string& identity)
{
    const std::string key = std::to_string(type) + " " + std::to_string(number) + " " + identity;
    auto held = m_byKey.find(key);
    if (held != m_byKey.end())
        return held->second;
    uint32_t index = 0;
    const uint32_t saved = FindIndex(key);
    if (saved && !m_holders.count(saved)) {
        index = saved;   // a device that once lost its number keeps its alternate
    } else {
        if (saved)
            Forget(key);   // its alternate went to another device meanwhile
        if (number >= 1 && number <= uint32_t(INT32_MAX) && !m_holders.count(number)) {
            index = number;
        } else {
            index = AllocateIndex(key, [this](uint32_t i) { return m_holders.count(i) > 0; });
            if (index == 0)
                return 0;
            KXLog(4, "[HOSTRES] Device index %u is held by another device; \"%s\" gets %u", number,
                  identity.c_str(), index);
        }
    }
    m_holders[index] = {type, key};
    m_byKey[key] = index;
    return index;
}

void CDeviceIndexes::ReleaseUnlisted(const std::function<bool(uint32_t, uint32_t)>& listed)
{
    for (auto it = m_holders.begin(); it != m_holders.end();) {
        if (listed(it->first, it->second.type)) {
            ++it;
            continue;
        }
        m_byKey.erase(it->second.key);
        it = m_holders.erase(it);
    }
    // alternates of devices no longer here are forgotten after their time
    std::set<std::string> present;
    for (const auto& [key, index] : m_byKey)
        present.insert(key);
    Retain(present);
}

uint32_t ClaimDeviceIndex(uint32_t type, uint32_t number, const std::string& identity)
{
    return hrdeviceindexes ? hrdeviceindexes->Claim(type, number, identity) : number;
}

}  // namespace tehostres
