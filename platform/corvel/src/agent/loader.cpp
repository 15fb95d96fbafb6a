// The module loader. Modules are loaded by plain name only, from the module
// directory ("ModuleDir", default modules/ beside bin/): a manager who can
// write a name into a table never makes the agent map a path it chose.
// References are counted per requester; a module stays loaded while any
// requester still holds it.
#include "agent/config_store.h"
#include "console/console.h"
#include "agent/engine.h"
#include "agent/mapped_range.h"
#include "snmp/netsnmp_plugins.h"

#include <kx/kx.h>
#include <kx/module.h>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvel {
namespace {

using InitFn = int (*)(int);
using InfoFn = const KX_SUBAGENT_INFO_T* (*)();
using SaveFn = int (*)(int, FILE*);
using CloseFn = int (*)();

// An entry goes into g_modules before its Init runs and leaves in Forget. While initialising is
// set, another load of the name is refused and a dropped reference does not unload it. Once
// closing is set it stays set until the entry is destroyed.
struct Module {
    int id = 0;
    std::string name;
    std::string path;
    void* handle = nullptr;
    InitFn init = nullptr;
    InfoFn info = nullptr;
    SaveFn save = nullptr;
    CloseFn close = nullptr;
    // a plug-in written for Net-SNMP's agent instead of the entry points above
    NetSnmpEntryFn nsInit = nullptr;
    NetSnmpEntryFn nsDeinit = nullptr;
    // A requester is 0 for the configured list, or the id of the module that holds this one.
    // Entries are erased when they reach zero, so an empty map means nobody holds the module.
    std::map<int, int> refs;   // requester -> references
    bool initialising = false;
    bool closing = false;
    // Equal values mean the range could not be found; cleanup by address is then skipped.
    uintptr_t lo = 0, hi = 0;  // where the object is mapped
};

// Under the dispatch lock.
std::map<int, std::unique_ptr<Module>> g_modules;
std::vector<int> g_order;      // ids in the order their Init succeeded
int g_nextId = 1;
std::string g_dirOverride;

Module* FindById(int id)
{
    auto it = g_modules.find(id);
    return it == g_modules.end() ? nullptr : it->second.get();
}

Module* FindByName(const std::string& name)
{
    for (auto& [id, m] : g_modules)
        if (m->name == name)
            return m.get();
    return nullptr;
}

int TotalRefs(const Module* m)
{
    int n = 0;
    for (auto& [req, count] : m->refs)
        n += count;
    return n;
}

std::string PathFor(const std::string& name)
{
    std::string dir = LoaderModuleDir();
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir + name + ".so";
}

struct RangeQuery {
    uintptr_t base;
    uintptr_t lo, hi;
    bool found;
};

// Callback of dl_iterate_phdr: 0 moves on to the next object, anything else ends the walk. The
// object is recognised by its load address, which the link map and the program header walk both
// report.
int FindRange(dl_phdr_info* info, size_t, void* data)
{
    auto* q = static_cast<RangeQuery*>(data);
    if (info->dlpi_addr != q->base)
        return 0;
    q->found = MappedRangeOf(info, &q->lo, &q->hi);
    return q->found ? 1 : 0;
}

void MappedRange(Module* m)
{
    link_map* lm = nullptr;
    if (dlinfo(m->handle, RTLD_DI_LINKMAP, &lm) != 0 || !lm)
        return;
    RangeQuery q{uintptr_t(lm->l_addr), 0, 0, false};
    dl_iterate_phdr(FindRange, &q);
    if (q.found) {
        m->lo = q.lo;
        m->hi = q.hi;
    }
}

void Unload(Module* m);

// What a closed module still held: its references on other modules, its
// registrations and timers (which would call into unmapped code).
void ReleaseLeftovers(Module* m)
{
    // The ids are collected first because Unload erases from g_modules and can cascade through
    // further modules, which would invalidate a running iterator. For the same reason each id is
    // looked up again below.
    std::vector<int> held;
    for (auto& [id, other] : g_modules)
        if (other.get() != m && other->refs.count(m->id))
            held.push_back(id);
    for (int id : held) {
        Module* other = FindById(id);
        if (!other)
            continue;
        // Drops every reference of the closing module at once, however many it took. If module 5
        // closes and module 7 has refs {5:2}, 7 is unloaded too; with {0:1, 5:2} it stays, held by
        // 0.
        other->refs.erase(m->id);
        if (other->refs.empty() && !other->closing && !other->initialising)
            Unload(other);
    }
    // Records built by netsnmp-shim call back through the core's adapters,
    // so the address range below does not find them.
    NetSnmpRelease(m->id);
    if (m->hi > m->lo) {
        RegistryRemoveInRange(m->lo, m->hi);
        TimersRemoveInRange(m->lo, m->hi);
    }
}

// Destroys the Module, so m and its strings are invalid afterwards. The handle is copied out
// first, and dlclose comes last, when no entry can lead to the object's code any more.
void Forget(Module* m)
{
    int id = m->id;
    for (auto it = g_order.begin(); it != g_order.end(); ++it) {
        if (*it == id) {
            g_order.erase(it);
            break;
        }
    }
    void* handle = m->handle;
    g_modules.erase(id);
    if (handle)
        dlclose(handle);
}

// The closing flag makes a nested call for the same module return at once, for example when its
// Close ends up here again. The module's own Close runs first, while its registrations and
// dependencies still exist; only then are the leftovers removed and the object closed. m is
// invalid on return.
void Unload(Module* m)
{
    if (m->closing)
        return;
    m->closing = true;
    KXLog(3, "Unloading module %s (%d)", m->name.c_str(), m->id);
    SetLocation("module close", m->name.c_str());
    if (m->close)
        m->close();
    else if (m->nsDeinit)
        m->nsDeinit();
    ReleaseLeftovers(m);
    Forget(m);
}

}  // namespace

std::string NormaliseName(const char* name)
{
    std::string n = name ? name : "";
    // Only one suffix is removed: "a.so.so" becomes "a.so". A bare ".so" is kept, and
    // ModuleNameValid then rejects it for its leading dot.
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0)
        n.resize(n.size() - 3);
    return n;
}

bool ModuleNameValid(const std::string& name)
{
    if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-')
        return false;
    if (name.find("..") != std::string::npos)
        return false;
    // A slash is not among the accepted characters, so the name PathFor appends cannot lead out of
    // the module directory.
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

void LoaderSetModuleDir(const std::string& dir)
{
    DispatchGuard g(DispatchMutex());
    g_dirOverride = dir;
}

std::string LoaderModuleDir()
{
    {
        DispatchGuard g(DispatchMutex());
        // The override wins over "ModuleDir", which wins over a path derived from the root
        // directory or, without one, from the executable's own location.
        if (!g_dirOverride.empty())
            return g_dirOverride;
    }
    std::string dir = ConfigGetString("ModuleDir", "");
    if (!dir.empty())
        return dir;
    const char* root = KXGetRootDir();
    std::string base = root ? root : "";
    if (base.empty()) {
        char exe[PATH_MAX];
        // readlink does not terminate the text, so one byte is kept free for the zero.
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) {
            exe[n] = 0;
            base = exe;
            // Keeps the directory with its slash: "/opt/x/bin/agent" becomes "/opt/x/bin/", and
            // the result is "/opt/x/bin/../modules".
            base.resize(base.rfind('/') + 1);
        }
    }
    if (!base.empty() && base.back() != '/')
        base += '/';
    return base + "../modules";
}

int LoaderLoadConfigured()
{
    int loaded = 0;
    for (const std::string& line : ConfigGetAll("Modules")) {
        for (const std::string& name : ConfigListItems(line)) {
            // Requester 0 holds the configured modules. A name listed twice takes a second
            // reference and is counted twice.
            if (KXSubAgentLoad(name.c_str(), 0) > 0)
                ++loaded;
            else
                KXLog(2, "Module %s could not be loaded", name.c_str());
        }
    }
    // Every module has asked for its keys at its Init (those it reads only
    // later too): what is left is most likely a misspelt key.
    ConfigReportUnread();
    return loaded;
}

void LoaderUnloadAll()
{
    DispatchGuard g(DispatchMutex());
    // Last initialised first: a module's dependencies finished their Init
    // before it did, so they close after it.
    while (!g_order.empty()) {
        // The back is read afresh on each pass, since unloading one module may already have
        // unloaded others that only it held.
        Module* m = FindById(g_order.back());
        if (!m) {
            g_order.pop_back();
            continue;
        }
        m->refs.clear();
        Unload(m);
    }
    while (!g_modules.empty())
        Unload(g_modules.begin()->second.get());
}

void LoaderSaveAll(FILE* out)
{
    DispatchGuard g(DispatchMutex());
    // Works on a copy, as a Save entry may load or unload modules and so change g_order. An id
    // that has gone meanwhile is skipped.
    std::vector<int> order = g_order;
    for (int id : order) {
        Module* m = FindById(id);
        if (!m || !m->save)
            continue;
        fprintf(out, "# module %s\n", m->name.c_str());
        SetLocation("module save", m->name.c_str());
        m->save(0, out);
    }
}

}  // namespace corvel

using namespace corvel;

extern "C" int KXKeepLoaded(const void* addressInObject, const char* who)
{
    Dl_info info;
    // RTLD_NOLOAD only finds an object that is already loaded, and RTLD_NODELETE marks it to stay
    // mapped even after its last dlclose.
    bool kept = dladdr(addressInObject, &info) && info.dli_fname &&
                dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
    if (!kept)
        KXLog(2, "%s: the code could not be kept loaded", who ? who : "module");
    return kept ? 1 : 0;
}

extern "C" int KXSubAgentLoad(const char* nameIn, int requester)
{
    std::string name = NormaliseName(nameIn);
    if (!ModuleNameValid(name)) {
        KXLog(2, "Refused to load module \"%s\": only plain module names are accepted",
              nameIn ? nameIn : "(null)");
        return -1;
    }
    DispatchGuard g(DispatchMutex());
    if (Module* m = FindByName(name)) {
        // If A's Init loads B and B's Init loads A, the inner call ends here with -1, because A is
        // not ready for use.
        if (m->initialising) {
            KXLog(2, "Module %s is loaded again while it initialises (circular dependency)",
                  name.c_str());
            return -1;
        }
        if (m->closing)
            return -1;
        ++m->refs[requester];
        return m->id;
    }

    std::string path = PathFor(name);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        KXLog(2, "Module %s not found: %s: %s (ModuleDir in init.cfg sets the folder)", name.c_str(),
              path.c_str(), strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        KXLog(2, "Module %s: %s is not a module file", name.c_str(), path.c_str());
        return -1;
    }
    // Clears any older error text, so that the message below belongs to this dlopen.
    dlerror();
    // RTLD_NOW makes an unresolved symbol fail here instead of during a later callback; RTLD_LOCAL
    // keeps the module's symbols from resolving those of objects loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        KXLog(2, "Module %s could not be opened: %s", name.c_str(), why ? why : "unknown error");
        return -1;
    }
    auto m = std::make_unique<Module>();
    m->name = name;
    m->path = path;
    m->handle = handle;
    m->init = reinterpret_cast<InitFn>(dlsym(handle, "KXSubAgentInit"));
    m->info = reinterpret_cast<InfoFn>(dlsym(handle, "KXSubAgentInfo"));
    m->save = reinterpret_cast<SaveFn>(dlsym(handle, "KXSubAgentSave"));
    m->close = reinterpret_cast<CloseFn>(dlsym(handle, "KXSubAgentClose"));
    // The other kind of plug-in is considered only when none of the three required entry points
    // exists. An object with just some of them is refused; a missing KXSubAgentSave is accepted.
    if (!m->init && !m->info && !m->close)
        NetSnmpEntryPoints(handle, name, &m->nsInit, &m->nsDeinit);
    if ((!m->init || !m->info || !m->close) && !m->nsInit) {
        KXLog(2, "Module %s lacks an entry point (KXSubAgentInit, KXSubAgentInfo, KXSubAgentClose)",
              name.c_str());
        dlclose(handle);
        return -1;
    }
    // Must precede Init: the cleanup after a failed Init already needs the range.
    MappedRange(m.get());
    // Ids stay positive because 0 is the configured list's requester number and the end mark of
    // KXSubAgentGetNext. Ids still in use are skipped.
    while (g_nextId <= 0 || g_modules.count(g_nextId))
        g_nextId = g_nextId <= 0 ? 1 : g_nextId + 1;
    int id = g_nextId++;
    m->id = id;
    m->refs[requester] = 1;
    m->initialising = true;
    Module* mod = m.get();
    // Entered before Init so that a nested load of the same name finds it. The map owns the object
    // from here on, and mod stays valid because the map holds a pointer to it.
    g_modules[id] = std::move(m);

    SetLocation("module init", name.c_str());
    NetSnmpWatch watch = NetSnmpBeforeInit(handle);
    int ok = 1;
    if (mod->init)
        ok = mod->init(id);
    else
        mod->nsInit();
    mod->initialising = false;
    if (!ok) {
        KXLog(2, "Module %s failed to initialise", name.c_str());
        // A module whose Init failed does not get its Close called. Setting closing keeps nested
        // calls from unloading it while its leftovers are released.
        mod->closing = true;
        ReleaseLeftovers(mod);
        Forget(mod);
        return -1;
    }
    NetSnmpAfterInit(id, name, handle, watch);
    // Appended only after Init returns, so modules loaded during that Init already stand earlier
    // in the list.
    g_order.push_back(id);
    KXLog(3, "Loaded module %s (%d)", name.c_str(), id);
    ConsoleModuleLoaded(name);
    return id;
}

extern "C" void KXSubAgentUnload(int id, int requester)
{
    DispatchGuard g(DispatchMutex());
    Module* m = FindById(id);
    if (!m || m->closing)
        return;
    auto it = m->refs.find(requester);
    if (it == m->refs.end()) {
        KXLog(3, "Module %s (%d) is not held by %d; unload ignored", m->name.c_str(), id, requester);
        return;
    }
    // With refs {0:2} the first unload leaves {0:1} and the module stays; the second erases the
    // entry and closes it.
    if (--it->second <= 0)
        m->refs.erase(it);
    if (m->refs.empty() && !m->initialising)
        Unload(m);
}

// Walks the ids in ascending order, starting from 0 and ending with 0. With 1, 3 and 4 present and
// 3 initialising, 1 leads to 4 and 4 to 0. prevId itself may have been unloaded meanwhile.
extern "C" int KXSubAgentGetNext(int prevId)
{
    DispatchGuard g(DispatchMutex());
    auto it = g_modules.upper_bound(prevId < 0 ? 0 : prevId);
    while (it != g_modules.end() && (it->second->initialising || it->second->closing))
        ++it;
    return it == g_modules.end() ? 0 : it->first;
}

extern "C" const char* KXSubAgentGetPath(int id)
{
    DispatchGuard g(DispatchMutex());
    Module* m = FindById(id);
    // Gives the module's name, not its file path. The text belongs to the Module and is gone once
    // it is unloaded.
    return m ? m->name.c_str() : nullptr;
}

extern "C" const KX_SUBAGENT_INFO_T* KXSubAgentGetInfo(int id)
{
    DispatchGuard g(DispatchMutex());
    Module* m = FindById(id);
    // Null also for a loaded plug-in of the Net-SNMP kind, which has no info entry.
    return m && m->info ? m->info() : nullptr;
}

extern "C" int MasterGetSubAgentRefCount(int id)
{
    DispatchGuard g(DispatchMutex());
    Module* m = FindById(id);
    // Sums over all requesters: refs {0:1, 4:2} give 3. An unknown id gives 0.
    return m ? TotalRefs(m) : 0;
}

// Whether the name is a loadable module: an existing regular file that is an
// ELF shared object for this machine. Nothing of it is mapped or run.
extern "C" int KXSubAgentTest(const char* nameIn, int)
{
    std::string name = NormaliseName(nameIn);
    if (!ModuleNameValid(name))
        return 0;
    {
        DispatchGuard g(DispatchMutex());
        if (FindByName(name))
            return 1;
    }
    std::string path = PathFor(name);
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOCTTY keeps a terminal from
    // becoming the controlling one. The file type is checked afterwards on the open descriptor, so
    // it describes the same file that is read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return 0;
    struct stat st;
    Elf64_Ehdr eh;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              pread(fd, &eh, sizeof eh, 0) == ssize_t(sizeof eh);
    close(fd);
    if (!ok)
        return 0;
#if defined(__x86_64__)
    const int machine = EM_X86_64;
#elif defined(__aarch64__)
    const int machine = EM_AARCH64;
#else
    // On other machines the comparison of the machine type is left out.
    const int machine = -1;
#endif
    // Only the header is judged. Entry points and dependencies are not looked at, so a load can
    // still fail after a 1.
    return memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
                   eh.e_ident[EI_DATA] == ELFDATA2LSB && eh.e_type == ET_DYN &&
                   (machine < 0 || eh.e_machine == machine)
               ? 1
               : 0;
}
