// Feeds raw datagrams into the agent's request path, in process, with the
// test plug-in loaded so valid requests reach real callbacks. Read and write
// communities are open to every source, so mutated requests get past access;
// SNMPv3 users match the v3 seeds.
#include "fuzz_core.h"
#include "agent/engine.h"

#include <kx/kx.h>

#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The v3 seeds of the corpus are made for this engine and these users.
    FuzzStartCore(kFuzzAccessCfg, "testmod");
    if (!corvel::V3Start())
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzHandleDatagram(data, size);
    return 0;
}
