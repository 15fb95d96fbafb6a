// Interfaces made, deleted and made again while the agent runs, in a
// network namespace the test makes: ifTable and ifNumber follow the kernel,
// and every table that names an interface (hrNetworkTable, ipAddrTable,
// ipRouteTable, ipNetToMediaTable, atTable, and hrDeviceTable but for the
// rows it keeps down for a while after an interface went away) names only
// ifTable rows; an interface made again gets a new ifIndex; a capture row
// (traffic statistics or service discovery) on an interface that went away
// turns notReady with a log line, and the new interface can be captured.
#include "agent_process.h"
#include "kx_skip.h"
#include "kx_wait.h"
#include "netns.h"
#include "text.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

using kxe2e::AgentProcess;
using kxtest::Eventually;

namespace {

const std::string kIfEntry = ".1.3.6.1.2.1.2.2.1.";
const std::string kHrDeviceType = ".1.3.6.1.2.1.25.3.2.1.2.";
const std::string kHrDeviceStatus = ".1.3.6.1.2.1.25.3.2.1.5.";
const std::string kHrNetworkIfIndex = ".1.3.6.1.2.1.25.3.4.1.1.";
const std::string kNetToMediaIfIndex = ".1.3.6.1.2.1.4.22.1.1.";
const std::string kAtIfIndex = ".1.3.6.1.2.1.3.1.1.1.";
const std::string kAddrIfIndex = ".1.3.6.1.2.1.4.20.1.2.";
const std::string kRouteIfIndex = ".1.3.6.1.2.1.4.21.1.2.";
const std::string kDistCtrl = ".1.3.6.1.2.1.16.12.1.1.";
const std::string kDeviceNetwork = ".1.3.6.1.2.1.25.3.1.4";

// instance -> value of one walk (snmpwalk -On -Oq)
std::map<std::string, std::string> Walk(const AgentProcess& agent, const std::string& prefix)
{
    std::map<std::string, std::string> out;
    auto r = agent.run("snmpbulkwalk -v2c -c public -On -Oq -t 3 -r 1 {agent} " +
                       prefix.substr(0, prefix.size() - 1));
    for (const std::string& line : kxe2e::Lines(r.out)) {
        size_t sp = line.find(' ');
        if (line.rfind(prefix, 0) == 0 && sp != std::string::npos)
            out[line.substr(prefix.size(), sp - prefix.size())] = kxe2e::Trim(line.substr(sp + 1));
    }
    return out;
}

std::map<std::string, std::string> KernelLinks()
{
    std::map<std::string, std::string> out = kxe2e::KernelInterfaces();   // ifIndex -> name, quoted
    for (auto& [index, name] : out)
        name = "\"" + name + "\"";
    return out;
}

// What the agent answers now, and whether its tables agree with the kernel
// and with each other; why not, in `why`.
struct View {
    std::map<std::string, std::string> ifDescr, hrType, hrStatus, hrNetwork, netToMedia, at, addr, route;
    std::string ifNumber, why;

    bool Agrees(const std::map<std::string, std::string>& kernel)
    {
        std::ostringstream w;
        if (ifDescr != kernel)
            w << "ifTable names " << ifDescr.size() << " interfaces, the kernel " << kernel.size() << "; ";
        if (ifNumber != std::to_string(ifDescr.size()))
            w << "ifNumber " << ifNumber << " for " << ifDescr.size() << " rows; ";
        std::set<std::string> rows;
        for (auto& [idx, name] : ifDescr)
            rows.insert(idx);
        // every hrNetworkTable row is a network device naming an ifTable
        // row, and every ifTable row has one
        std::set<std::string> hrNet;
        for (auto& [device, ifIndex] : hrNetwork) {
            hrNet.insert(ifIndex);
            if (hrType[device] != kDeviceNetwork)
                w << "hrNetworkTable row " << device << " has no network device row; ";
        }
        if (hrNet != rows || hrNetwork.size() != rows.size())
            w << "hrNetworkTable's interfaces are not the ifTable rows; ";
        // a network device not down has its hrNetworkTable row (hostres
        // keeps a gone interface's device row for a while, down: 5)
        for (auto& [device, type] : hrType)
            if (type == kDeviceNetwork && hrStatus[device] != "5" && !hrNetwork.count(device))
                w << "network device " << device << " is not down and has no hrNetworkTable row; ";
        for (auto* table : {&netToMedia, &at, &addr, &route})
            for (auto& [idx, ifIndex] : *table)
                if (!rows.count(ifIndex))
                    w << "row " << idx << " names ifIndex " << ifIndex << ", not in ifTable; ";
        why = w.str();
        return why.empty();
    }
};

View Read(const AgentProcess& agent)
{
    View v;
    v.ifDescr = Walk(agent, kIfEntry + "2.");
    v.hrType = Walk(agent, kHrDeviceType);
    v.hrStatus = Walk(agent, kHrDeviceStatus);
    v.hrNetwork = Walk(agent, kHrNetworkIfIndex);
    v.netToMedia = Walk(agent, kNetToMediaIfIndex);
    v.at = Walk(agent, kAtIfIndex);
    v.addr = Walk(agent, kAddrIfIndex);
    v.route = Walk(agent, kRouteIfIndex);
    v.ifNumber = kxe2e::Trim(agent.run("snmpget -v2c -c public -On -Oqv {agent} .1.3.6.1.2.1.2.1.0").out);
    return v;
}

// Waits (generously: the tables follow the kernel at their refresh, every
// few seconds) until the agent's view agrees with the kernel's list.
::testing::AssertionResult AgreesSoon(const AgentProcess& agent, View* last)
{
    std::map<std::string, std::string> kernel;
    if (Eventually(
            [&] {
                kernel = KernelLinks();
                *last = Read(agent);
                return last->Agrees(kernel);
            },
            40000))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << last->why;
}

std::string IndexOf(const View& v, const std::string& name)
{
    for (auto& [idx, descr] : v.ifDescr)
        if (descr == "\"" + name + "\"")
            return idx;
    return "";
}

TEST(InterfacesE2e, TablesFollowInterfacesMadeDeletedAndMadeAgain)
{
    KX_REQUIRE(geteuid() == 0, "root (to make a network namespace)");
    kxe2e::NetNamespace ns("kxifs");
    KX_REQUIRE(ns.refused().empty(), "network namespaces (" + ns.refused() + ")");
    auto pair = [&](const std::string& a, const std::string& b, const std::string& net) {
        return ns.run("set -e; ip -n {ns} link add " + a + " type veth peer name " + b + "; ip -n {ns} addr add " +
                      net + ".1/24 dev " + a + "; ip -n {ns} link set " + a + " up; ip -n {ns} link set " + b +
                      " up; ip -n {ns} neigh add " + net + ".6 dev " + a + " lladdr 02:00:00:00:00:06 nud permanent");
    };
    auto r = ns.run("ip -n {ns} link set lo up");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = pair("kxa0", "kxb0", "10.81.0");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(ns.enter());

    AgentProcess agent({"Modules=mib2,hostres,rmon2,svcdiscovery", "WriteCommunity=private", "CaptureInterfaces=kxa0"});
    ASSERT_TRUE(agent.start()) << agent.log();
    View v;
    ASSERT_TRUE(AgreesSoon(agent, &v));
    const std::string a0 = IndexOf(v, "kxa0");
    ASSERT_FALSE(a0.empty());
    EXPECT_EQ(v.netToMedia.size(), 1u);

    // a capture row on kxa0
    auto set = [&](const std::string& args) { return agent.run("snmpset -v2c -c private -On {agent} " + args); };
    auto status = [&](int row) {
        return kxe2e::Trim(agent.run("snmpget -v2c -c public -On -Oqv {agent} " + kDistCtrl + "6." +
                                     std::to_string(row)).out);
    };
    r = set(kDistCtrl + "6.1 i 5 " + kDistCtrl + "2.1 o " + kIfEntry + "1." + a0);
    ASSERT_EQ(r.exitCode, 0) << r.err << agent.log();
    ASSERT_EQ(set(kDistCtrl + "6.1 i 1").exitCode, 0) << agent.log();
    EXPECT_EQ(status(1), "1");
    // and a service discovery row on it
    const std::string sd = ".1.3.6.1.4.1.1977.21.1.1.";
    auto sdStatus = [&] { return kxe2e::Trim(agent.run("snmpget -v2c -c public -On -Oqv {agent} " + sd + "2.1").out); };
    r = set(sd + "2.1 i 5 " + sd + "5.1 o " + kIfEntry + "1." + a0);
    ASSERT_EQ(r.exitCode, 0) << r.err << agent.log();
    ASSERT_EQ(set(sd + "2.1 i 1").exitCode, 0) << agent.log();
    EXPECT_EQ(sdStatus(), "1");

    // made after start: rows in every table, under the kernel's index
    r = pair("kxc0", "kxd0", "10.82.0");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(AgreesSoon(agent, &v));
    const std::string c0 = IndexOf(v, "kxc0");
    EXPECT_EQ(c0, std::to_string(if_nametoindex("kxc0")));
    EXPECT_EQ(v.ifDescr.size(), 5u);
    // its neighbour entry, at the neighbour table's own refresh
    std::set<std::string> named;
    EXPECT_TRUE(Eventually(
        [&] {
            named.clear();
            for (auto& [idx, ifIndex] : Walk(agent, kNetToMediaIfIndex))
                named.insert(ifIndex);
            return named == std::set<std::string>{a0, c0};
        },
        20000))
        << named.size();

    // deleted: its rows leave; the capture row on it says so
    r = ns.run("ip -n {ns} link del kxa0");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(AgreesSoon(agent, &v));
    EXPECT_EQ(IndexOf(v, "kxa0"), "");
    EXPECT_EQ(v.ifNumber, "3");
    EXPECT_TRUE(Eventually([&] { return status(1) == "3"; }, 20000)) << status(1);
    EXPECT_TRUE(Eventually([&] { return sdStatus() == "3"; }, 20000)) << sdStatus();
    EXPECT_TRUE(agent.waitForLog("Capture interface kxa0 (ifIndex " + a0 + ") went away", std::chrono::seconds(20)))
        << agent.log();

    // made again under the same name: a new ifIndex, never the old one
    r = pair("kxa0", "kxb0", "10.81.0");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(AgreesSoon(agent, &v));
    const std::string a1 = IndexOf(v, "kxa0");
    ASSERT_FALSE(a1.empty());
    EXPECT_NE(a1, a0);
    EXPECT_FALSE(v.ifDescr.count(a0));
    // the old row stays on the interface that went away; the new one can be captured
    EXPECT_EQ(status(1), "3");
    EXPECT_TRUE(Eventually(
        [&] {
            set(kDistCtrl + "6.2 i 6");
            return set(kDistCtrl + "6.2 i 5 " + kDistCtrl + "2.2 o " + kIfEntry + "1." + a1).exitCode == 0 &&
                   set(kDistCtrl + "6.2 i 1").exitCode == 0;
        },
        20000))
        << agent.log();
    EXPECT_EQ(status(2), "1");
}

}  // namespace
