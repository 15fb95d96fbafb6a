// Feeds arbitrary bytes to the console as one line of saved state, in
// process, with the configurator test plug-in loaded so lines reach real
// tables; and checks that quoting any bytes reads back as the same bytes.
//
// State: rows a line creates would stay in the plug-in, so memory would grow
// with the run and every later line would walk more of them. After an input
// that changed what the plug-in holds (a walk of its subtree differs from
// the walk at start) the plug-in is closed and started again, empty (its
// object stays mapped for libFuzzer's coverage counters); so every input
// meets the same plug-in and a finding replays on its own. Console
// variables stay: they are bounded however many lines set them.
//
// Memory: under AddressSanitizer the process grows by what its quarantine of
// freed blocks holds (256 MB by default); with ASAN_OPTIONS=
// quarantine_size_mb=0 a three-minute run (1.5 million inputs) stays near
// 56 MB.
#include "fuzz_core.h"
#include "console/console.h"
#include "agent/engine.h"

#include <kx/kx.h>

#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

int g_module = 0;      // cfgmod's id
std::string g_start;   // its subtree as started

// The plug-in's whole subtree as text; a subtree past the limit (many rows)
// comes back cut, and so differs from the one at start.
std::string Walk()
{
    corvel::CollectOutput out(1 << 16);
    corvel::OutputScope scope(&out);
    corvel::ConsoleRunLine("snmp walk .1.3.6.1.4.1.1977.98");
    return out.text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzStartCore("", nullptr);
    dlopen((corvel::LoaderModuleDir() + "/cfgmod.so").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    g_module = KXSubAgentLoad("cfgmod", 0);
    if (g_module <= 0)
        abort();
    corvel::DispatchGuard g(corvel::DispatchMutex());
    g_start = Walk();
    if (g_start.find(".1.3.6.1.4.1.1977.98.1.1.0") == std::string::npos) {
        fprintf(stderr, "fuzz: the walk of the plug-in's subtree shows no location: %s\n", g_start.c_str());
        abort();
    }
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
        // Values entered for a next create would carry into the next input.
        KXConsoleReset();
        if (Walk() != g_start) {
            KXSubAgentUnload(g_module, 0);
            g_module = KXSubAgentLoad("cfgmod", 0);
            if (g_module <= 0 || Walk() != g_start)
                abort();
        }
    }
    std::vector<corvel::Token> tokens;
    std::string error;
    if (!corvel::ConsoleTokenize("s " + corvel::ConsoleQuote(bytes), &tokens, &error) || tokens.size() != 2 ||
        tokens[1].Text() != bytes)
        abort();
    return 0;
}
