// zeb::CHostEnt and zeb::NameResolverImp.
#include "zeb/nameresolver.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "host_lookup.h"

namespace zeb {

CHostEnt::CHostEnt() : m_addrType(AF_INET), m_addrLen(4)
{
}

CHostEnt::CHostEnt(const hostent& entry) : CHostEnt()
{
    Set(entry);
}

// Replaces the whole record with deep copies, so entry may go away afterwards. m_addrLen has to be
// set before the address loop, since AddAddr takes from it how many bytes to copy.
void CHostEnt::Set(const hostent& entry)
{
    m_name = entry.h_name ? entry.h_name : "";
    m_aliases.clear();
    for (char** a = entry.h_aliases; a && *a; ++a)
        m_aliases.emplace_back(*a);
    m_addrType = static_cast<short>(entry.h_addrtype);
    m_addrLen = static_cast<short>(entry.h_length);
    m_addrs.clear();
    for (char** a = entry.h_addr_list; a && *a; ++a)
        AddAddr(reinterpret_cast<const unsigned char*>(*a));
}

void CHostEnt::SetAddrLen(short length)
{
    // Stored addresses were copied at the old length, so a changed length drops them; add
    // addresses after setting it.
    if (length != m_addrLen)
        m_addrs.clear();
    m_addrLen = length;
}

void CHostEnt::AddAddr(const unsigned char* address)
{
    if (!address || m_addrLen <= 0)
        return;
    m_addrs.emplace_back(address, address + m_addrLen);
}

NameResolver* NameResolver::Create(in_addr address)
{
    return new NameResolverImp(address);
}

NameResolver* NameResolver::Create(const std::string& name)
{
    return new NameResolverImp(name);
}

namespace {

std::string Dotted(in_addr address)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

} // namespace

NameResolverImp::NameResolverImp(const std::string& name)
    : m_kind(KIND_NAME), m_addr{}, m_description("resolver (" + name + ")"),
      m_mutex(Mutex::Create(true)), m_state(STATE_NEW)
{
    SetName(name);
}

NameResolverImp::NameResolverImp(in_addr address)
    : m_kind(KIND_ADDRESS), m_addr{}, m_description("resolver (" + Dotted(address) + ")"),
      m_mutex(Mutex::Create(true)), m_state(STATE_NEW)
{
    m_mutex->Lock();
    SetAddress(address);
    m_mutex->Unlock();
}

NameResolverImp::~NameResolverImp()
{
    delete m_mutex;
}

// Takes no lock itself; the constructor and SetName hold m_mutex around it.
void NameResolverImp::SetAddress(in_addr address)
{
    m_state = STATE_NEW;
    m_kind = KIND_ADDRESS;
    m_addr = address;
    m_name = Dotted(address);
}

void NameResolverImp::SetName(const std::string& name)
{
    m_mutex->Lock();
    in_addr a;
    a.s_addr = inet_addr(name.c_str());
    if (a.s_addr != INADDR_NONE) {
        SetAddress(a);
    } else {
        m_state = STATE_NEW;
        m_kind = KIND_NAME;
        m_name = name;
    }
    m_mutex->Unlock();
}

int NameResolverImp::State() const
{
    // Read without m_mutex, so it does not wait for a lookup under way. The relaxed load orders no
    // other data; GetHostEnt takes the mutex to read the record.
    return m_state.load(std::memory_order_relaxed);
}

// Holds m_mutex for the whole lookup, so SetName and GetHostEnt block until it ends. A failed
// lookup changes the state but leaves m_hostEnt as it was.
void NameResolverImp::Resolve()
{
    m_mutex->Lock();
    sarn::detail::HostLookup lookup;
    const hostent* result = m_kind == KIND_ADDRESS
                                ? lookup.ByAddr(&m_addr, sizeof m_addr, AF_INET)
                                : lookup.ByName(m_name.c_str());
    if (result && result->h_addr_list && result->h_addr_list[0]) {
        // Set copies out of lookup, whose storage ends with this function.
        m_hostEnt.Set(*result);
        m_state = STATE_FOUND;
    } else {
        m_state = STATE_FAILED;
    }
    m_mutex->Unlock();
}

void* NameResolverImp::Start()
{
    Resolve();
    return nullptr;
}

void NameResolverImp::GetHostEnt(CHostEnt& out) const
{
    m_mutex->Lock();
    out = m_hostEnt;
    m_mutex->Unlock();
}

} // namespace zeb
