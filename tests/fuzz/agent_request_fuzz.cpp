// Feeds raw datagrams into the agent's request path with the shipped
// modules loaded and rows in their control tables (FuzzAgent), so requests
// reach each module's index decoding and SET checks. Communities are open
// to every source; the SNMPv3 engine and users are those of the request
// fuzzer's v3 seeds.
//
// State: every successful SET may add a row or change one, so after
// kSetsPerReset of them the agent is started again from the seed state
// (a few hundred milliseconds; reads change nothing and never reset).
#include "fuzz_core.h"

#include <arpa/inet.h>

#include <vector>

namespace {

constexpr uint32_t kSetsPerReset = 200;

FuzzAgent* g_agent = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzAgent::NoLeakCheckBetweenInputs(argc, argv);
    g_agent = new FuzzAgent(kFuzzAccessCfg);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::vector<uint8_t> reply;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(40000);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint32_t setVars = corvel::Statistics()[KX_STAT_IN_TOTAL_SET_VARS];
    corvel::SnmpHandleDatagram(data, size, from, &reply);
    static uint32_t applied = 0;   // successful SETs since the last reset
    if (corvel::Statistics()[KX_STAT_IN_TOTAL_SET_VARS] != setVars && ++applied >= kSetsPerReset) {
        applied = 0;
        g_agent->Reset();
    }
    return 0;
}
