// Feeds arbitrary bytes to the console as one line of saved state, in
// process, with the configurator test plug-in loaded so lines reach real
// tables; and checks that quoting any bytes reads back as the same bytes.
//
// Memory: under AddressSanitizer the process grows by what its quarantine of
// freed blocks holds (256 MB by default) and then stays flat; with
// ASAN_OPTIONS=quarantine_size_mb=0 a run of -runs=150000 stays near 56 MB.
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
        // Values entered for a next create would carry into the next input:
        // each input starts from none, so a finding replays on its own.
        // (Console variables stay: they are bounded however many lines set them.)
        KXConsoleReset();
    }
    std::vector<corvel::Token> tokens;
    std::string error;
    if (!corvel::ConsoleTokenize("s " + corvel::ConsoleQuote(bytes), &tokens, &error) || tokens.size() != 2 ||
        tokens[1].Text() != bytes)
        abort();
    return 0;
}
