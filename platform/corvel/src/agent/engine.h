// Internal interface of the core's engine: the main loop, the dispatch lock,
// timers, the registry and request routing, the SNMP server, the module
// loader, traps and saved state. Other slices of the core (console,
// configurators, capture) hook in through these functions.
#ifndef CORVEL_ENGINE_H
#define CORVEL_ENGINE_H

#include <kx/kx.h>

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace corvel {

// ---- dispatch lock and main loop -------------------------------------------------
// The core thread holds this lock while it runs any module callback; module
// threads take it in every call that enters the core, so callbacks run one
// at a time. Recursive: calls from inside callbacks re-enter freely.
std::recursive_mutex& DispatchMutex();
using DispatchGuard = std::lock_guard<std::recursive_mutex>;

// true on the thread that runs (or last ran) the main loop
bool OnCoreThread();

// Descriptor handlers run on the core thread with the dispatch lock held.
// Add and remove from the core thread or under the dispatch lock.
using FdHandler = std::function<void(int fd, short revents)>;
bool LoopAddFd(int fd, short events, FdHandler handler);
void LoopRemoveFd(int fd);

// Runs fn on the core thread between callbacks (after the current one
// returns). Safe from any thread, not from signal handlers.
void LoopPost(std::function<void()> fn);

// Async-signal-safe: wakes the loop so it re-reads its flags.
void LoopWake();
// Async-signal-safe: LoopRun returns after the current pass.
void LoopRequestStop();
bool LoopStopRequested();
// Clears a stop request (a new LoopRun after an earlier one).
void LoopResetStop();

// One pass: waits at most maxWaitMs (-1: until something happens, bounded by
// the next timer) and handles what is ready. Returns the number of events
// handled. For tests that drive the core without a thread of its own.
int LoopRunOnce(int maxWaitMs);
// Passes until LoopRequestStop; idle (when given) runs after every pass.
void LoopRun(void (*idle)());
// Hook for the loop's wake-ups (flags set by signal handlers); runs on the
// core thread without the dispatch lock.
void LoopSetWakeHook(std::function<void()> hook);

// What the core thread is doing now, for diagnostics (Locate).
void SetLocation(const char* what, const char* detail);
std::string GetLocation();

// ---- timers -------------------------------------------------------------------------
// Runs every due timer (dispatch lock held by the caller); returns how many ran.
int TimersRunDue();
// milliseconds until the next timer is due (0 when one is due), -1 when none
int TimersNextDueMs();
// removes every timer whose callback lies in [lo, hi) (module unload safety)
int TimersRemoveInRange(uintptr_t lo, uintptr_t hi);
size_t TimersCount();

// ---- registry and routing -------------------------------------------------------------
// ---- write authority ------------------------------------------------------------------
// Whom a SET acts for, so that work a request starts (a configuration file
// it applies, a row replayed at the next start) never writes more than that
// requester could write directly. An empty authority is the console's and
// the agent's own: everything routing allows.
struct Principal {
    enum Model { Nobody = -1, Community = 2, Usm = 3 };
    int model = Nobody;
    int level = 0;             // USM security level
    std::string name;          // USM user
    std::string context;       // USM context the request named
    bool operator==(const Principal& o) const
    {
        return model == o.model && level == o.level && name == o.name && context == o.context;
    }
};
// A write must be allowed for every principal.
using Authority = std::vector<Principal>;
// At most this many principals; a longer list becomes Nobody.
constexpr size_t kMaxPrincipals = 8;

// Text form (KXGetRequestAuthority): principals joined by ",": "community",
// "usm:<level>:<name hex>:<context hex>", "nobody". "" is empty.
std::string AuthorityText(const Authority& a);
// false (and Nobody) for text that is not that form
bool AuthorityParse(const std::string& text, Authority* out);
// For the log: "community requests", "USM user \"bob\"", ...
std::string AuthorityDescribe(const Authority& a);
// Adds b's principals to a: the result allows only what both allowed.
void AuthorityNarrow(Authority* a, const Authority& b);
// Every principal may write oid (empty: always).
bool AuthorityAllows(const Authority& a, const KX_OBJID_T& oid);
// The SNMPv3 configuration (.1.3.6.1.6.3.12 to .16) a community never writes.
bool V3Configuration(const KX_OBJID_T& oid);

// While a scope lives, its authority is the current one (the innermost
// scope's, narrowed by the scopes around it). An enforcing scope also
// bounds every SET routed inside it (console lines and modules' KXMibSet);
// the SNMP server's scope only names the requester. Core thread or under
// the dispatch lock.
class AuthorityScope {
public:
    AuthorityScope(const Authority& a, bool enforce);
    ~AuthorityScope();
    AuthorityScope(const AuthorityScope&) = delete;
    AuthorityScope& operator=(const AuthorityScope&) = delete;
};
Authority CurrentAuthority();
// The authority SETs routed now are bounded by; null when none.
const Authority* EnforcedAuthority();

struct RequestInfo {
    uint64_t requestId = 0;
    uint32_t requestTime = 0;
    int removePermission = 0;
    const char* securityName = "";
    int securityModel = 0;
    bool saveRead = false;   // see KX_QUERY_CONTEXT_T::saveRead
    // SET: every binding must be within it (null: no bound beyond routing's)
    const Authority* authority = nullptr;
};
uint64_t NextRequestId();
// Internal and console requests inside an enforcing scope carry its
// authority and its first principal's identity.
RequestInfo InternalRequest();

// GET: the binding's value is filled, or its type becomes 0x80/0x81.
void RouteGet(KX_VARBIND_T* vb, const RequestInfo& ri);
// GETNEXT: the binding becomes the next instance with its value; false at
// the end of the view (the identifier is then unchanged, the type 0x82).
bool RouteGetNext(KX_VARBIND_T* vb, const RequestInfo& ri);
// SET of a whole request, all phases with undo on failure. Returns the
// error status (0 on success); *errIndex is the 1-based failing binding.
int RouteSet(KX_VARBIND_T* vbs, int count, const RequestInfo& ri, int* errIndex);

// removes registrations whose callbacks lie in [lo, hi) (module unload safety)
int RegistryRemoveInRange(uintptr_t lo, uintptr_t hi);
size_t RegistryCount();
// every registration's name and object count, in registration order
std::vector<std::pair<std::string, int>> RegistryList();

// ---- SNMP server ----------------------------------------------------------------------------
struct AccessConfig {
    std::vector<std::string> readCommunities;
    std::vector<std::string> writeCommunities;
    // address and mask pairs, network byte order
    std::vector<std::pair<uint32_t, uint32_t>> sources;
};
// Parses "a.b.c.d/len" or "a.b.c.d"; false for anything else.
bool ParseCidr(const std::string& text, uint32_t* addr, uint32_t* mask);
// from "ReadCommunity", "WriteCommunity" and "CommunitySources"
AccessConfig AccessFromConfig();
void AccessSet(const AccessConfig& cfg);

// Largest response the agent sends, from "MaxMessageSize".
void SnmpSetMaxMessageSize(size_t bytes);
size_t SnmpGetMaxMessageSize();

// Handles one datagram as received from `from`. Returns true with the
// response in *reply when one is to be sent; false to drop.
bool SnmpHandleDatagram(const uint8_t* data, size_t len, const sockaddr_in& from,
                        std::vector<uint8_t>* reply);
// Datagrams that start with 0x00 go here instead (the console knock).
using KnockHandler = std::function<void(const uint8_t* data, size_t len, const sockaddr_in& from)>;
void SnmpSetKnockHandler(KnockHandler handler);

// Opens the UDP socket on addr:port (network order addr) and adds it to the
// loop. false when it cannot bind.
bool SnmpServerOpen(uint32_t addr, uint16_t port);
void SnmpServerClose();
// the bound port (host order), 0 when closed
uint16_t SnmpServerPort();
uint32_t* Statistics();
void NetSnmpInit();
// SNMPv3 engine, users and access grants of init.cfg (once per process);
// false leaves SNMPv3 off.
bool V3Start();

// ---- module loader ------------------------------------------------------------------------------
void LoaderSetModuleDir(const std::string& dir);
std::string LoaderModuleDir();
// a module name as given (null: ""), without a trailing ".so"
std::string NormaliseName(const char* name);
// name check shared by load and test: plain names only
bool ModuleNameValid(const std::string& name);
// Loads the comma-separated list of "Modules" in order; returns how many
// loaded. Then logs the init.cfg keys neither the core nor a module asked for.
int LoaderLoadConfigured();
// Closes every module, the last loaded first.
void LoaderUnloadAll();
// each loaded module with its Save entry writes into out
void LoaderSaveAll(FILE* out);

// ---- traps ----------------------------------------------------------------------------------------
// Re-creates the targets of "TrapDestination" lines (owner "init.cfg").
int TrapsLoadConfigured();
// Informs still waiting for their acknowledgement or their next retry.
size_t TrapsPendingInforms();

// ---- saved state ------------------------------------------------------------------------------------
// Extra writers (configurators) called after the modules' own state.
using SaveWriter = std::function<void(FILE* out)>;
int SaveStateAddWriter(SaveWriter writer);
void SaveStateRemoveWriter(int id);
// Writes "agent.save" in the configuration directory atomically.
bool SaveState();
std::string SaveStatePath();

}  // namespace corvel

#endif
