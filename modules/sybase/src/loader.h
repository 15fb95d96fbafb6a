// Finds and loads the Open Client libraries at run time and resolves the
// functions the module calls. Every Open Client call goes through the
// addresses kept here.
#ifndef SYBASE_LOADER_H
#define SYBASE_LOADER_H

#include "ocs.h"

#include <sarn/dynlib.h>

#include <string>

namespace sybase {

struct OCSSymbol {
    const char* name;
    void* address;
};

struct OCSSymbolTable {
    const char* name;
    sarn::IDynamicLibrary* library;
    unsigned count;
    OCSSymbol* symbols;
};

extern OCSSymbolTable IntlLibrary;
extern OCSSymbolTable CommonLibrary;
extern OCSSymbolTable TCLLibrary;
extern OCSSymbolTable CSLibrary;
extern OCSSymbolTable CTLibrary;

// Entry positions in CSLibrary and CTLibrary; the order is the symbol arrays'.
enum CsEntry { CS_CTX_GLOBAL, CS_CTX_DROP, CS_CONFIG, CS_CONVERT, CS_DT_CRACK };
enum CtEntry {
    CT_CANCEL, CT_CLOSE, CT_COMMAND, CT_CONNECT, CT_CALLBACK, CT_DIAG, CT_EXIT, CT_CON_ALLOC,
    CT_CON_PROPS, CT_CON_DROP, CT_CMD_ALLOC, CT_CMD_DROP, CT_SEND, CT_RESULTS, CT_FETCH,
    CT_RES_INFO, CT_DESCRIBE, CT_BIND, CT_INIT
};

// home: the Sybase installation directory. True when all five libraries
// were loaded from one directory.
bool InitializeOCSLibraries(const char* home);
// The directory the libraries were last loaded from; empty before.
const std::string& LoadedOCSDirectory();
// True once every function address is resolved.
bool OCSLoaded();

template <typename F>
inline F Cs(CsEntry e)
{
    return reinterpret_cast<F>(CSLibrary.symbols[e].address);
}
template <typename F>
inline F Ct(CtEntry e)
{
    return reinterpret_cast<F>(CTLibrary.symbols[e].address);
}

}  // namespace sybase

bool LoadSymbolTable(const std::string& directory, const char* fileName, sybase::OCSSymbolTable* table);

#endif
