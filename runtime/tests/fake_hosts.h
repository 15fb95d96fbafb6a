// Test double for the C library's host lookups. Defining the reentrant
// lookups in the test program interposes them for libsarn too, so lookups
// are answered from the hosts-format fixture tests/data/hosts and never
// reach a name server. Include in one source file of a test program.
//
// The name "gate.test" blocks inside the lookup while the gate is closed,
// so tests can hold the resolving thread at a known point.
#ifndef SARN_TESTS_FAKE_HOSTS_H
#define SARN_TESTS_FAKE_HOSTS_H

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <netdb.h>
#include <sstream>
#include <string>
#include <strings.h>
#include <vector>

namespace fakehosts {

struct Line {
    in_addr addr;
    std::vector<std::string> names;   // canonical name first, then aliases
};

inline std::vector<Line> Load()
{
    std::vector<Line> out;
    std::ifstream in(KX_SOURCE_DIR "/runtime/tests/data/hosts");
    std::string text;
    while (std::getline(in, text)) {
        text = text.substr(0, text.find('#'));
        std::istringstream words(text);
        std::string addr, name;
        Line l{};
        if (!(words >> addr) || inet_pton(AF_INET, addr.c_str(), &l.addr) != 1)
            continue;
        while (words >> name)
            l.names.push_back(name);
        if (!l.names.empty())
            out.push_back(l);
    }
    return out;
}

inline std::atomic<int> nonReentrantCalls{0};
inline std::atomic<int> lookups{0};

inline std::mutex gateMutex;
inline std::condition_variable gateCv;
inline bool gateOpen = true;
inline int gateWaiting = 0;

inline void CloseGate()
{
    std::lock_guard<std::mutex> g(gateMutex);
    gateOpen = false;
}

inline void OpenGate()
{
    std::lock_guard<std::mutex> g(gateMutex);
    gateOpen = true;
    gateCv.notify_all();
}

// Waits until a lookup is held at the gate.
inline bool WaitAtGate()
{
    std::unique_lock<std::mutex> g(gateMutex);
    return gateCv.wait_for(g, std::chrono::seconds(10), [] { return gateWaiting > 0; });
}

inline void PassGate(const char* name)
{
    if (std::strcmp(name, "gate.test") != 0)
        return;
    std::unique_lock<std::mutex> g(gateMutex);
    ++gateWaiting;
    gateCv.notify_all();
    gateCv.wait(g, [] { return gateOpen; });
    --gateWaiting;
}

// Lays a host record out in the caller's buffer like the C library does.
inline int Fill(const std::string& name, const std::vector<std::string>& aliases,
                const std::vector<in_addr>& addrs, hostent* ret, char* buf, size_t buflen,
                hostent** result, int* herr)
{
    size_t need = (aliases.size() + 1 + addrs.size() + 1) * sizeof(char*) + addrs.size() * 4
                  + name.size() + 1 + sizeof(char*);
    for (auto& a : aliases)
        need += a.size() + 1;
    if (buflen < need) {
        *result = nullptr;
        *herr = NETDB_INTERNAL;
        return ERANGE;
    }
    char* p = buf + (reinterpret_cast<uintptr_t>(buf) % sizeof(char*)
                         ? sizeof(char*) - reinterpret_cast<uintptr_t>(buf) % sizeof(char*)
                         : 0);
    char** aliasList = reinterpret_cast<char**>(p);
    p += (aliases.size() + 1) * sizeof(char*);
    char** addrList = reinterpret_cast<char**>(p);
    p += (addrs.size() + 1) * sizeof(char*);
    for (size_t i = 0; i < addrs.size(); ++i) {
        std::memcpy(p, &addrs[i], 4);
        addrList[i] = p;
        p += 4;
    }
    addrList[addrs.size()] = nullptr;
    for (size_t i = 0; i < aliases.size(); ++i) {
        std::memcpy(p, aliases[i].c_str(), aliases[i].size() + 1);
        aliasList[i] = p;
        p += aliases[i].size() + 1;
    }
    aliasList[aliases.size()] = nullptr;
    std::memcpy(p, name.c_str(), name.size() + 1);
    ret->h_name = p;
    ret->h_aliases = aliasList;
    ret->h_addrtype = AF_INET;
    ret->h_length = 4;
    ret->h_addr_list = addrList;
    *result = ret;
    *herr = 0;
    return 0;
}

inline int NotFound(hostent** result, int* herr)
{
    *result = nullptr;
    *herr = HOST_NOT_FOUND;
    return 0;
}

} // namespace fakehosts

extern "C" int gethostbyname_r(const char* name, hostent* ret, char* buf, size_t buflen,
                               hostent** result, int* herr)
{
    ++fakehosts::lookups;
    fakehosts::PassGate(name);
    in_addr numeric;
    if (inet_pton(AF_INET, name, &numeric) == 1)
        return fakehosts::Fill(name, {}, {numeric}, ret, buf, buflen, result, herr);
    std::string canonical;
    std::vector<std::string> aliases;
    std::vector<in_addr> addrs;
    for (const auto& l : fakehosts::Load()) {
        bool match = false;
        for (const auto& n : l.names)
            match = match || strcasecmp(n.c_str(), name) == 0;
        if (!match)
            continue;
        if (canonical.empty()) {
            canonical = l.names[0];
            aliases.assign(l.names.begin() + 1, l.names.end());
        }
        addrs.push_back(l.addr);
    }
    if (addrs.empty())
        return fakehosts::NotFound(result, herr);
    return fakehosts::Fill(canonical, aliases, addrs, ret, buf, buflen, result, herr);
}

extern "C" int gethostbyaddr_r(const void* addr, socklen_t len, int type, hostent* ret, char* buf,
                               size_t buflen, hostent** result, int* herr)
{
    ++fakehosts::lookups;
    if (type != AF_INET || len != 4)
        return fakehosts::NotFound(result, herr);
    for (const auto& l : fakehosts::Load()) {
        if (std::memcmp(&l.addr, addr, 4) == 0)
            return fakehosts::Fill(l.names[0], {l.names.begin() + 1, l.names.end()}, {l.addr}, ret,
                                   buf, buflen, result, herr);
    }
    return fakehosts::NotFound(result, herr);
}

// The shared-buffer lookups must not be used by the library; count any use.
extern "C" hostent* gethostbyname(const char*)
{
    ++fakehosts::nonReentrantCalls;
    return nullptr;
}

extern "C" hostent* gethostbyaddr(const void*, socklen_t, int)
{
    ++fakehosts::nonReentrantCalls;
    return nullptr;
}

#endif
