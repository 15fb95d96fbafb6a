/*
 * Makes a network namespace through the ip tool, moves the calling thread into it and back, and
 * lists the interfaces of whichever namespace that thread is in. A successful add sets made_,
 * without which enter() refuses and nothing is deleted. The descriptor in home_ is the way back,
 * used by the destructor before it deletes the namespace.
 */
#include "netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

namespace kxe2e {

NetNamespace::NetNamespace(const std::string& prefix) : name_(prefix + std::to_string(getpid()))
{
    RunResult r = RunShell("ip netns add " + name_);
    if (r.exitCode != 0)
        refused_ = r.err.empty() ? "ip netns add failed" : r.err;
    else
        made_ = true;
}

NetNamespace::~NetNamespace()
{
    if (home_ >= 0) {
        setns(home_, CLONE_NEWNET);
        close(home_);
    }
    if (made_)
        RunShell("ip netns del " + name_);
}

RunResult NetNamespace::run(const std::string& cmd) const
{
    std::string line = cmd;
    // The search resumes after the inserted name, so replaced text is not scanned again.
    for (size_t at = line.find("{ns}"); at != std::string::npos; at = line.find("{ns}", at + name_.size()))
        line.replace(at, 4, name_);
    return RunShell(line);
}

bool NetNamespace::enter()
{
    if (!made_ || home_ >= 0)
        return false;
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && home_ >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

std::map<std::string, std::string> KernelInterfaces()
{
    std::map<std::string, std::string> out;
    struct if_nameindex* ifs = if_nameindex();
    // The array ends with an entry of index 0; a failed call gives an empty map.
    for (struct if_nameindex* n = ifs; ifs && n->if_index; ++n)
        out[std::to_string(n->if_index)] = n->if_name;
    if (ifs)
        if_freenameindex(ifs);
    return out;
}

} // namespace kxe2e
