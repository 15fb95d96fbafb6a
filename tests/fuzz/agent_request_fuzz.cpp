// Feeds raw datagrams into the agent's request path with the shipped
// modules loaded and rows in their control tables (FuzzAgent), so requests
// reach each module's index decoding and SET checks. Communities are open
// to every source; the SNMPv3 engine and users are those of the request
// fuzzer's v3 seeds.
//
// State: every successful SET may add a row or change one, so after
// kSetsPerReset of them the agent is started again from the seed state
// (a second or two, hostres listing the installed software; reads change
// nothing and never reset).
#include "fuzz_core.h"

namespace {

constexpr uint32_t kSetsPerReset = 200;

FuzzAgent* g_agent = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g_agent = FuzzAgent::Start(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint32_t setVars = corvel::Statistics()[KX_STAT_IN_TOTAL_SET_VARS];
    FuzzHandleDatagram(data, size);
    static uint32_t applied = 0;   // successful SETs since the last reset
    if (corvel::Statistics()[KX_STAT_IN_TOTAL_SET_VARS] != setVars && ++applied >= kSetsPerReset) {
        applied = 0;
        g_agent->Reset();
    }
    return 0;
}
