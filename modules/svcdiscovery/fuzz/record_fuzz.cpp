// A discovery record file ("svcdisc.<row>") read back into a row's tables,
// as a persistent row does when it starts, with the console replaced: the
// records on this agent's own address make configuration rows, and every
// console line they give must stay one line.
#include "fuzz_files.h"
#include "svcdisc.h"

#include "agent/log_sink.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

tesvcdiscovery::CSdGrp* tesvcdiscovery::CSdGrp::m_this = nullptr;
extern "C" {
volatile unsigned char svcdisc_shutdown = 0;
}

using namespace tesvcdiscovery;

namespace {

std::string g_path;

int Execute(const char* line)
{
    if (strchr(line, '\n') || strchr(line, '\r'))
        __builtin_trap();
    return 1;
}

int GetValue(const char* name, char* buf, int size)
{
    if (strcmp(name, "?") != 0 || size < 2)
        return 0;
    snprintf(buf, size_t(size), "7");
    return 1;
}

bool Owner(int, std::string* owner)
{
    *owner = "subagent:fuzz";
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        g_path = kxfuzz::Dir() + "/svcdisc.7";
        corvel::LogSetLevel(1);
        Console() = ConsoleOps{Execute, GetValue, Owner, nullptr};
        CSdSvcType::m_serverCfgFile = "svc.cfg";
        CSdSvcType::m_clientCfgFile = "cli.cfg";
        const unsigned char own[4] = {10, 0, 0, 1};
        memcpy(CSdSvcType::m_masterIp, own, 4);
        return true;
    }();
    (void)once;
    if (size > 65536)
        return 0;
    FILE* f = fopen(g_path.c_str(), "wb");
    if (!f)
        abort();
    fwrite(data, 1, size, f);
    fclose(f);
    {
        CSdGrpRow row(7, nullptr);
        row.CreateTables();
        CArchive ar(CArchive::LOAD, g_path);
        if (ar.Valid())
            row.Services()->Load(ar);
        if (row.Clients()->Size() > kMaxClients)
            __builtin_trap();
    }
    return 0;
}
