// Feeds arbitrary bytes to the console as one line of saved state, in
// process, with the configurator test plug-in loaded so lines reach real
// tables; and checks that quoting any bytes reads back as the same bytes.
#include "fuzz_core.h"
#include "console/console.h"
#include "agent/engine.h"

#include <kx/kx.h>

#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzStartCore("", "cfgmod");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string bytes(reinterpret_cast<const char*>(data), size);
    corvel::CollectOutput out(4096);
    {
        corvel::DispatchGuard g(corvel::DispatchMutex());
        corvel::OutputScope scope(&out);
        corvel::RunOptions opts;
        opts.stateOnly = true;
        corvel::ConsoleRunLine(bytes, opts);
    }
    std::vector<corvel::Token> tokens;
    std::string error;
    if (!corvel::ConsoleTokenize("s " + corvel::ConsoleQuote(bytes), &tokens, &error) || tokens.size() != 2 ||
        tokens[1].Text() != bytes)
        abort();
    return 0;
}
