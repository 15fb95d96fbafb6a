// Feeds raw datagrams into the agent's request path, in process, with the
// test plug-in loaded so valid requests reach real callbacks. Read and write
// communities are open to every source, so mutated requests get past access.
#include "config_store.h"
#include "engine.h"
#include "log_sink.h"

#include <kx/kx.h>

#include <arpa/inet.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char tmpl[] = "/tmp/corvel-fuzz-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir)
        abort();
    std::string cfg = std::string(dir) + "/init.cfg";
    FILE* f = fopen(cfg.c_str(), "w");
    if (!f)
        abort();
    fputs("ReadCommunity=public\nWriteCommunity=private\nCommunitySources=0.0.0.0/0\n", f);
    fclose(f);
    corvel::ConfigSetDir(dir);
    corvel::ConfigLoad();
    corvel::LogSetLevel(1);
    corvel::AccessSet(corvel::AccessFromConfig());
    corvel::LoaderSetModuleDir(std::string(KX_STAGE_DIR) + "/modules");
    if (KXSubAgentLoad("testmod", 0) <= 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::vector<uint8_t> reply;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(40000);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    corvel::SnmpHandleDatagram(data, size, from, &reply);
    return 0;
}
