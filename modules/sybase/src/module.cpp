// sybase-module entry points: finds the Sybase installation, loads the Open
// Client libraries, creates the client objects and the MIB module, and tears
// all of it down again.
#include "dbi.h"
#include "job.h"
#include "loader.h"
#include "tables.h"

#include <kx/kx.h>
#include <kx/module.h>
#include <melis/module.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#define SYBASE_EXPORT __attribute__((visibility("default")))

namespace {

const KX_SUBAGENT_INFO_T g_info = {"Sybase MIB", KX_MODULE_VENDOR, KX_MODULE_BUILD, KX_MODULE_BUILD_DATE};
melis::CMelisModule* g_module = nullptr;

// How long a close waits for jobs that are still logging in or running.
constexpr int kCloseWaitMs = 2000;

// Set once jobs outlived a close: they still use the client objects, the
// libraries and this module's code, which therefore stay for the life of the
// process and serve the next start.
bool g_clientKept = false;

// Everything made after the libraries were loaded, in reverse, once no job
// runs: a job stuck on a server keeps all of it (see g_clientKept). False
// when it was kept.
bool ReleaseClientObjects(int waitMs)
{
    if (!sybase::WaitForJobs(waitMs)) {
        const int left = globalThreadPool->BusyCount() + globalThreadPool->QueuedCount();
        // pinned first: with the module's code unmapped a stuck job could not even end
        if (KXKeepLoaded(reinterpret_cast<const void*>(&ReleaseClientObjects), "sybase")) {
            KXLog(3, "[SYBASE] %d job(s) still wait on their servers; they end by themselves", left);
            g_clientKept = true;
            return false;
        }
        // without that the only safe way is to wait for them
        sybase::WaitForJobs(-1);
    }
    g_clientKept = false;
    delete globalThreadPool;
    globalThreadPool = nullptr;
    delete globalConnectionPool;
    globalConnectionPool = nullptr;
    delete globalDBContext;
    globalDBContext = nullptr;
    delete sybaseDBI::globalCallbackHandler;
    sybaseDBI::globalCallbackHandler = nullptr;
    return true;
}

void DestroyModule()
{
    if (!g_module)
        return;
    g_module->Deregister();
    delete g_module;
    g_module = nullptr;
    sybase::TearDownTables();
}

// The installation directory: SYBASE, else SybaseHome put into SYBASE so the
// libraries find their own files. Null when neither is set.
const char* SybaseDirectory()
{
    const char* home = nullptr;
    if (!KXGetIniString("SybaseHome", &home))
        home = nullptr;
    KXLog(5, "[SYBASE] SybaseHome variable is %s", home ? home : "not set");
    const char* env = getenv("SYBASE");
    if (env)
        return env;
    if (!home) {
        KXLog(2, "[SYBASE] SYBASE environment variable is not set");
        return nullptr;
    }
    const size_t len = strlen(home);
    char* buf = new (std::nothrow) char[len + 8];
    if (!buf) {
        KXLog(2, "[SYBASE] Cannot allocate SYBASE environment variable");
        return nullptr;
    }
    if (snprintf(buf, len + 8, "SYBASE=%s", home) != (int)(len + 7)) {
        KXLog(2, "[SYBASE] Cannot form SYBASE environment variable");
        delete[] buf;
        return nullptr;
    }
    // putenv keeps the buffer: it stays for the life of the process.
    if (putenv(buf) == -1) {
        KXLog(2, "[SYBASE] Cannot set SYBASE environment variable (%s)", buf);
        delete[] buf;
        return nullptr;
    }
    return getenv("SYBASE");
}

}  // namespace

extern "C" SYBASE_EXPORT int KXSubAgentInit(int)
{
    const char* sybase = SybaseDirectory();
    if (!sybase)
        return 0;
    KXLog(5, "[SYBASE] SYBASE environment variable is set to %s", sybase);
    if (g_clientKept && sybase::OCSLoaded()) {
        // jobs of the last start may still run in the loaded libraries
        KXLog(5, "[SYBASE] Using the client libraries of %s loaded before",
              sybase::LoadedOCSDirectory().c_str());
    } else if (!sybase::InitializeOCSLibraries(sybase)) {
        KXLog(5, "[SYBASE] Unable to load Sybase OCS client libraries");
        return 0;
    }
    if (!globalDBContext) {
        globalDBContext = new sybaseDBI::Context();
        if (!globalDBContext->Init()) {
            KXLog(2, "[SYBASE] Cannot create sybase context");
            delete globalDBContext;
            globalDBContext = nullptr;
            return 0;
        }
        globalConnectionPool = new sybaseDBI::ConnectionPool(*globalDBContext, 20);
        globalThreadPool = new brenic::ThreadPool(nullptr);
        sybaseDBI::globalCallbackHandler = new sybaseDBI::CallbackHandler();
    }
    g_module = new melis::CMelisModule(".1.3.6.1.4.1.1977.22.14", "sybase", "subagent");

    // The core calls no Close after a failed start, so a failure from here
    // on undoes everything, the pool's timer and the workers included.
    if (sybase::CreateTables(*g_module) > 0 && !g_module->Register()) {
        KXLog(5, "Failed to register Sybase module");
        delete g_module;
        g_module = nullptr;
        sybase::TearDownTables();
        ReleaseClientObjects(0);
        return 0;
    }
    sybase::CreateConfigurators();
    return 1;
}

extern "C" SYBASE_EXPORT const KX_SUBAGENT_INFO_T* KXSubAgentInfo(void)
{
    return &g_info;
}

extern "C" SYBASE_EXPORT int KXSubAgentSave(int, FILE* stream)
{
    sybase::SaveConfigurators(stream);
    return 1;
}

extern "C" SYBASE_EXPORT int KXSubAgentClose(void)
{
    // the rows let go of their jobs without waiting; the close waits a bounded time
    DestroyModule();
    sybase::DestroyConfigurators();
    ReleaseClientObjects(kCloseWaitMs);
    return 1;
}
