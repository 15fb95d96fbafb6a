// The files the core reads back at start, each through its own loader: the
// first input byte chooses "usm.users", "engine.state" or "protodir.save",
// the rest is the file. Users the file adds are removed after each input
// (the users of init.cfg stay), and the protocol directory goes back to its
// built-in entries, so every input starts from the same state.
//
// protodir.save also has to read back as it saves: loading what the
// directory saves changes nothing.
#include "fuzz_core.h"
#include "host/protocol_dir.h"
#include "snmp/user_store.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdlib>
#include <string>

namespace {

std::string g_dir;

void DropFileUsers()
{
    for (usmUser* u = usm_get_userList(); u;) {
        usmUser* next = u->next;
        if (u->userStorageType != ST_PERMANENT) {
            usm_remove_user(u);
            usm_free_user(u);
        }
        u = next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_dir = FuzzStartCore(kFuzzAccessCfg, nullptr);
    if (!corvel::V3Start())
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    corvel::DispatchGuard g(corvel::DispatchMutex());
    switch (data[0] % 3) {
    case 0:
        FuzzWriteFile(g_dir + "/usm.users", text);
        corvel::UsersLoad();
        DropFileUsers();
        break;
    case 1: {
        FuzzWriteFile(g_dir + "/engine.state", text);
        std::string id;
        uint32_t boots = 0;
        corvel::V3ReadState(&id, &boots);
        if ((!id.empty() && (id.size() < 5 || id.size() > 32)) || boots > 2147483647u)
            abort();
        break;
    }
    default: {
        // The built-in directory is large to make afresh: it is put back
        // only when the file changed something.
        static const std::string builtIn = corvel::PDirSaveText();
        corvel::PDirLoadText(text);
        const std::string saved = corvel::PDirSaveText();
        corvel::PDirLoadText(saved);
        const bool same = corvel::PDirSaveText() == saved;
        if (saved != builtIn)
            corvel::PDirResetForTests();
        if (!same)
            abort();
        break;
    }
    }
    return 0;
}
