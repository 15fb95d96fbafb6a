// Service names of TCP and UDP ports for the traffic modules' tables.
#include <kx/kx.h>

#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex g_mutex;
std::map<int, std::string>& Names()
{
    static auto* names = new std::map<int, std::string>;   // texts handed out stay valid
    return *names;
}

std::string Lookup(int port)
{
    if (port >= 0 && port <= 65535) {
        for (const char* proto : {"tcp", "udp"}) {
            servent ent;
            servent* found = nullptr;
            char buf[1024];
            if (getservbyport_r(htons(uint16_t(port)), proto, &ent, buf, sizeof buf, &found) == 0 && found &&
                found->s_name && *found->s_name)
                return found->s_name;
        }
    }
    return std::to_string(port);
}

}  // namespace

// The service name (tcp first, then udp), else the port number; never null.
extern "C" const char* KXGetProtocolDesc(int port)
{
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = Names().find(port);
    if (it == Names().end())
        it = Names().emplace(port, Lookup(port)).first;
    return it->second.c_str();
}
