// Start-up shared by the fuzz targets: the core in process, with a
// configuration directory of its own and one test plug-in loaded.
#ifndef KX_FUZZ_CORE_H
#define KX_FUZZ_CORE_H

#include "agent/config_store.h"
#include "agent/engine.h"
#include "agent/log_sink.h"

#include <kx/kx.h>

#include <stdlib.h>

#include <cstdio>
#include <string>

// Aborts when anything fails: a target that cannot start finds nothing.
inline void FuzzStartCore(const char* initCfg, const char* module)
{
    char tmpl[] = "/tmp/corvel-fuzz-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir)
        abort();
    std::string cfg = std::string(dir) + "/init.cfg";
    FILE* f = fopen(cfg.c_str(), "w");
    if (!f)
        abort();
    fputs(initCfg, f);
    fclose(f);
    corvel::ConfigSetDir(dir);
    corvel::ConfigLoad();
    corvel::LogSetLevel(1);
    corvel::AccessSet(corvel::AccessFromConfig());
    corvel::LoaderSetModuleDir(std::string(KX_STAGE_DIR) + "/test-modules");
    if (KXSubAgentLoad(module, 0) <= 0)
        abort();
}

#endif
