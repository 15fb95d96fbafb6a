// A network namespace a test makes with "ip netns add" and removes at the
// end. Enter() moves the calling thread, and what it starts from then on
// (the agent, snmpd, Net-SNMP's tools), into it; the destructor moves the
// thread back first.
//
//   kxe2e::NetNamespace ns("kxdemo");
//   KX_REQUIRE(ns.refused().empty(), "network namespaces (" + ns.refused() + ")");
//   ASSERT_EQ(ns.run("ip -n {ns} link set lo up").exitCode, 0);
//   ASSERT_TRUE(ns.enter());
#ifndef KX_E2E_NETNS_H
#define KX_E2E_NETNS_H

#include "agent_process.h"

#include <map>
#include <string>

namespace kxe2e {

class NetNamespace {
public:
    // The name gets this process's id appended, so parallel runs differ.
    explicit NetNamespace(const std::string& prefix);
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    // What "ip netns add" answered when it failed; empty once made.
    const std::string& refused() const { return refused_; }
    const std::string& name() const { return name_; }
    // Runs a shell line with "{ns}" standing for the namespace's name.
    RunResult run(const std::string& cmd) const;
    bool enter();

private:
    std::string name_, refused_;
    bool made_ = false;
    int home_ = -1;
};

// The interfaces of the calling thread's network namespace as the kernel
// lists them now: ifIndex (in decimal) -> name.
std::map<std::string, std::string> KernelInterfaces();

} // namespace kxe2e

#endif
