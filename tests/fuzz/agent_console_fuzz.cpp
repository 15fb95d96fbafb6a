// Saved state and init.cfg into the agent with the shipped modules loaded
// (FuzzAgent). The first input byte chooses:
//   even: the rest is "agent.save", restored as at start, so its lines
//         reach the real modules' configurators (rows, child rows,
//         activations, sections of modules that are not loaded);
//   odd:  the rest is "init.cfg", read by the configuration store and by
//         what the core takes from it at a start (access, trap
//         destinations); the shipped file is put back afterwards.
//
// State: rows that restored lines create stay, so after kReplaysPerReset
// saved-state inputs the agent is started again from the seed state.
#include "fuzz_core.h"
#include "console/console.h"

#include <string>

namespace {

constexpr uint32_t kReplaysPerReset = 500;

FuzzAgent* g_agent = nullptr;

void ReadConfig()
{
    corvel::ConfigLoad();
    corvel::AccessSet(corvel::AccessFromConfig());
    corvel::TrapsLoadConfigured();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g_agent = FuzzAgent::Start(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    corvel::DispatchGuard g(corvel::DispatchMutex());
    if (data[0] % 2) {
        g_agent->Write("init.cfg", text);
        ReadConfig();
        corvel::ConfigReportUnread();
        g_agent->Write("init.cfg", g_agent->Original("init.cfg"));
        ReadConfig();
        return 0;
    }
    g_agent->Write("agent.save", text);
    {
        corvel::CollectOutput out(4096);
        corvel::OutputScope scope(&out);
        corvel::ConsoleReplaySavedState();
    }
    static uint32_t replays = 0;
    if (++replays >= kReplaysPerReset) {
        replays = 0;
        g_agent->Reset();
    }
    return 0;
}
