// zeb::NameResolver: a one-host lookup packaged as a zeb::Task, keeping its
// answer as a zeb::CHostEnt (an owned deep copy of a host record).
#ifndef ZEB_NAMERESOLVER_H
#define ZEB_NAMERESOLVER_H

#include <atomic>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "zeb/sync.h"
#include "zeb/task.h"

namespace zeb {

class CHostEnt {
public:
    // Empty name, no aliases, AF_INET, address length 4, no addresses.
    CHostEnt();
    explicit CHostEnt(const hostent& entry);
    CHostEnt(const CHostEnt&) = default;
    CHostEnt& operator=(const CHostEnt&) = default;
    virtual ~CHostEnt() {}

    // Replaces every field from the record (name, aliases, type, length and
    // a copy of each address).
    void Set(const hostent& entry);

    void SetName(const std::string& name) { m_name = name; }
    void SetAddrType(short type) { m_addrType = type; }
    // A new length deletes every address first.
    void SetAddrLen(short length);
    void AddAlias(const std::string& alias) { m_aliases.push_back(alias); }
    void ClearAliases() { m_aliases.clear(); }
    void ClearAddrs() { m_addrs.clear(); }
    // Appends a copy of address-length bytes.
    void AddAddr(const unsigned char* address);

    const std::string& Name() const { return m_name; }
    const std::vector<std::string>& Aliases() const { return m_aliases; }
    short AddrType() const { return m_addrType; }
    short AddrLen() const { return m_addrLen; }
    size_t AddrCount() const { return m_addrs.size(); }
    // Address i (AddrLen() bytes), null when out of range.
    const unsigned char* Addr(size_t i) const { return i < m_addrs.size() ? m_addrs[i].data() : nullptr; }

private:
    std::string m_name;
    std::vector<std::string> m_aliases;
    short m_addrType;
    short m_addrLen;
    std::vector<std::vector<unsigned char>> m_addrs;
};

class NameResolver : public Task {
public:
    // State(): not yet looked up, found, failed.
    enum { STATE_NEW = 0, STATE_FOUND = 1, STATE_FAILED = 2 };

    virtual const std::string& Name() const = 0;
    // The last successful answer, read without locking.
    virtual const CHostEnt& HostEnt() const = 0;
    virtual int State() const = 0;
    // The last successful answer, copied under the resolver's mutex.
    virtual void GetHostEnt(CHostEnt& out) const = 0;
    // A dotted IPv4 text makes a lookup by address, anything else by name.
    virtual void SetName(const std::string& name) = 0;
    virtual void Resolve() = 0;

    // New resolvers, not yet looked up; the caller owns them.
    static NameResolver* Create(in_addr address);
    static NameResolver* Create(const std::string& name);
};

class NameResolverImp : public NameResolver {
public:
    enum { KIND_ADDRESS = 1, KIND_NAME = 2 };

    explicit NameResolverImp(const std::string& name);
    explicit NameResolverImp(in_addr address);
    ~NameResolverImp() override;
    NameResolverImp(const NameResolverImp&) = delete;
    NameResolverImp& operator=(const NameResolverImp&) = delete;

    // Runs one lookup.
    void* Start() override;
    const std::string& Name() const override { return m_name; }
    const CHostEnt& HostEnt() const override { return m_hostEnt; }
    int State() const override;
    void GetHostEnt(CHostEnt& out) const override;
    void SetName(const std::string& name) override;
    void Resolve() override;

    // "resolver (" + the name or dotted address given at construction + ")".
    const std::string& Description() const { return m_description; }
    void Stop() {}

private:
    void SetAddress(in_addr address);

    int m_kind;
    std::string m_name;
    in_addr m_addr;
    CHostEnt m_hostEnt;
    std::string m_description;
    Mutex* m_mutex;
    std::atomic<int> m_state;
};

} // namespace zeb

#endif
