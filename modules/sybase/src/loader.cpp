/*
 * Searches the directories under a Sybase home for the client libraries and fills the function
 * address tables from the first one that supplies all five. InitializeOCSLibraries walks the
 * candidates and LoadSymbolTable handles one library at a time; a directory that fails part way is
 * dropped, and the next one starts again from the first library. The tables, the loaded directory
 * and the loaded flag are shared state without a lock here, so a successful initialization has to
 * come before any call through Cs or Ct.
 */
#include "loader.h"

#include <kx/kx.h>

#include <glob.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace sybase {

namespace {

// Looked up by position: Cs(CS_CONVERT) reads entry 3, so a new name goes in at the same place
// here and in CsEntry.
OCSSymbol g_csSymbols[] = {
    {"cs_ctx_global", nullptr}, {"cs_ctx_drop", nullptr}, {"cs_config", nullptr},
    {"cs_convert", nullptr},    {"cs_dt_crack", nullptr},
};

// Same rule with CtEntry: CT_INIT is 18, the last of these 19 entries.
OCSSymbol g_ctSymbols[] = {
    {"ct_cancel", nullptr},    {"ct_close", nullptr},     {"ct_command", nullptr},
    {"ct_connect", nullptr},   {"ct_callback", nullptr},  {"ct_diag", nullptr},
    {"ct_exit", nullptr},      {"ct_con_alloc", nullptr}, {"ct_con_props", nullptr},
    {"ct_con_drop", nullptr},  {"ct_cmd_alloc", nullptr}, {"ct_cmd_drop", nullptr},
    {"ct_send", nullptr},      {"ct_results", nullptr},   {"ct_fetch", nullptr},
    {"ct_res_info", nullptr},  {"ct_describe", nullptr},  {"ct_bind", nullptr},
    {"ct_init", nullptr},
};

std::string g_loadedDir;
bool g_loaded = false;

}  // namespace

// A count of 0 means the library is only opened and no function is looked up in it.
OCSSymbolTable IntlLibrary = {"intl", nullptr, 0, nullptr};
OCSSymbolTable CommonLibrary = {"comn", nullptr, 0, nullptr};
OCSSymbolTable TCLLibrary = {"tcl", nullptr, 0, nullptr};
OCSSymbolTable CSLibrary = {"cs", nullptr, sizeof(g_csSymbols) / sizeof(g_csSymbols[0]), g_csSymbols};
OCSSymbolTable CTLibrary = {"ct", nullptr, sizeof(g_ctSymbols) / sizeof(g_ctSymbols[0]), g_ctSymbols};

namespace {

// The three libraries that are only opened come before the two whose functions are called.
OCSSymbolTable* const kLoadOrder[] = {&IntlLibrary, &CommonLibrary, &TCLLibrary, &CSLibrary, &CTLibrary};

std::vector<std::string> CandidateDirectories(const std::string& home)
{
    std::vector<std::string> dirs;
    // The variable names the only candidate: with home /opt/sybase and OCS-16_0 it is
    // /opt/sybase/OCS-16_0/lib, and no other directory is tried if that one fails.
    if (const char* ocs = getenv("SYBASE_OCS")) {
        KXError(3, L"[SYBASE] SYBASE_OCS environment variable is set to %s", ocs);
        dirs.push_back(home + "/" + ocs + "/lib");
        return dirs;
    }
    const std::string pattern = home + "/OCS-*";
    glob_t g{};
    // glob sorts its matches, so OCS-15_0 is tried before OCS-16_0 and the first complete one
    // wins.
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            struct stat st;
            if (stat(g.gl_pathv[i], &st) == 0 && S_ISDIR(st.st_mode))
                dirs.push_back(std::string(g.gl_pathv[i]) + "/lib");
        }
    }
    globfree(&g);
    return dirs;
}

}  // namespace

bool InitializeOCSLibraries(const char* home)
{
    if (home == nullptr)
        return false;
    for (const std::string& dir : CandidateDirectories(home)) {
        KXError(3, L"[SYBASE] Attempting to load Sybase libraries from %s", dir.c_str());
        bool all = true;
        for (OCSSymbolTable* t : kLoadOrder) {
            char name[256];
            snprintf(name, sizeof name, "libsyb%s_r.so", t->name);
            if (LoadSymbolTable(dir, name, t))
                continue;
            // Second spelling of the same library: for "ct", libsybct_r.so is tried first, then
            // libct_r.so.
            snprintf(name, sizeof name, "lib%s_r.so", t->name);
            if (!LoadSymbolTable(dir, name, t)) {
                all = false;
                break;
            }
        }
        if (!all)
            continue;
        // A separate pass, so that nothing is forced open from a directory that turns out to be
        // incomplete.
        for (OCSSymbolTable* t : kLoadOrder) {
            if (!t->library)
                continue;
            KXError(3, L"[SYBASE] Force open on %s", t->name);
            t->library->ForceOpen();
        }
        g_loadedDir = dir;
        g_loaded = true;
        // The client libraries stay open for the life of the process (they
        // cannot be unloaded safely), and so does the module that holds them.
        KXKeepLoaded(reinterpret_cast<const void*>(&OCSLoaded), "sybase");
        return true;
    }
    return false;
}

const std::string& LoadedOCSDirectory()
{
    return g_loadedDir;
}

bool OCSLoaded()
{
    return g_loaded;
}

}  // namespace sybase

bool LoadSymbolTable(const std::string& directory, const char* fileName, sybase::OCSSymbolTable* table)
{
    // A table that loaded from an earlier, incomplete directory is replaced.
    delete table->library;
    table->library = nullptr;
    const std::string path = directory + "/" + fileName;
    sarn::IDynamicLibrary* lib = sarn::IDynamicLibrary::Create(path, true);
    if (!lib) {
        KXError(3, L"[SYBASE] Cannot access library %s", path.c_str());
        return false;
    }
    if (!lib->Open(0x102)) {
        KXError(3, L"[SYBASE] Failed to open %s", lib->Name().c_str());
        KXError(3, L"[SYBASE] %s", lib->LastError().c_str());
        delete lib;
        return false;
    }
    if (table->count == 0) {
        table->library = lib;
        return true;
    }
    KXError(3, L"[SYBASE] Attempting to load %d symbols from %s", (int)table->count, lib->Name().c_str());
    // The loop goes on after a miss so that the log names every symbol the library lacks.
    bool missing = false;
    for (unsigned i = 0; i < table->count; ++i) {
        sybase::OCSSymbol& s = table->symbols[i];
        s.address = lib->FindFunction(s.name);
        if (!s.address) {
            KXError(3, L"[SYBASE] Cannot resolve symbol %s - %s", s.name, lib->LastError().c_str());
            missing = true;
        }
    }
    // All or nothing: the addresses already found point into the library about to be deleted, so
    // they are cleared with it.
    if (missing) {
        for (unsigned i = 0; i < table->count; ++i)
            table->symbols[i].address = nullptr;
        delete lib;
        return false;
    }
    for (unsigned i = 0; i < table->count; ++i)
        KXError(3, L"[SYBASE] Loaded %s at %p", table->symbols[i].name, table->symbols[i].address);
    // The table owns the library from here; on each failure above it was still local and was
    // deleted there.
    table->library = lib;
    return true;
}
