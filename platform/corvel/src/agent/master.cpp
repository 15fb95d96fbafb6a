// The master-agent object the daemon drives, the agent's identity record,
// boot control and saved state.
#include "agent/config_store.h"
#include "console/console.h"
#include "agent/engine.h"
#include "agent/log_sink.h"
#include "snmp/user_store.h"

#include <qen/qen.h>

#include <kx/kx.h>
#include <kx/module.h>
#include <kx/tessaro.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace corvel {
namespace {

// Implements the one master object of the process, which starts, runs, reboots and stops the
// agent. ReadCfg loads and checks the configuration, Init opens the port and starts console, traps
// and modules, and Main runs the loop until Terminate and then shuts down. Boot requests only set
// a flag and wake the loop, so the work is done on the core thread under the dispatch lock.
// SaveState writes what modules and registered writers keep to one file, before modules are
// closed. The identity record lives in fixed buffers with its own mutex.
constexpr uint16_t kDefaultPort = 161;

struct Identity {
    std::mutex mutex;
    // Fixed buffers: the record's pointers stay valid for the process's
    // life, whatever a later KXSetMasterAddr writes.
    char description[128] = "SNMP Master Agent";
    char product[32] = "master-agent";
    char version[16] = "1.0.0";
    char revision[16] = KX_MODULE_BUILD;
    char buildDate[16] = __DATE__;
    char hostName[256] = "";
    char addrText[64] = "127.0.0.1";
    char enterprise[128] = "";
    KX_MASTER_INFO_T info{};
};

Identity& Id()
{
    static Identity id;
    return id;
}

void FillInfo(Identity& id)
{
    // The record holds pointers into the buffers, so it is filled once and later writes to a
    // buffer show through it at once.
    id.info.text[0] = id.description;
    id.info.text[1] = id.product;
    id.info.text[2] = id.version;
    id.info.text[3] = id.revision;
    id.info.text[4] = id.buildDate;
    id.info.hostName = id.hostName;
    id.info.masterAddrText = id.addrText;
}

void SetAddrLocked(Identity& id, const char* text)
{
    snprintf(id.addrText, sizeof id.addrText, "%s", text);
    in_addr a;
    if (inet_pton(AF_INET, text, &a) == 1)
        memcpy(id.info.masterAddr, &a.s_addr, 4);
}

// The configured "MasterAddress", else the first IPv4 address of an
// interface that is up and not loopback, else loopback.
void DetectMasterAddr(Identity& id)
{
    std::string configured = ConfigGetString("MasterAddress", "");
    std::lock_guard<std::mutex> g(id.mutex);
    if (!configured.empty()) {
        SetAddrLocked(id, configured.c_str());
        return;
    }
    ifaddrs* list = nullptr;
    std::string found = "127.0.0.1";
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
                continue;
            if ((i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP))
                continue;
            char text[INET_ADDRSTRLEN];
            auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
            if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) {
                found = text;
                break;
            }
        }
        freeifaddrs(list);
    }
    SetAddrLocked(id, found.c_str());
}

// True only while the agent is fully started: set at the end of Init and of a cold boot, cleared
// when a cold boot or shutdown begins.
std::atomic<bool> g_booted{false};
std::atomic<bool> g_restore{true};

std::mutex g_writersMutex;
std::map<int, SaveWriter> g_writers;
// Ids count up and are not handed out again, so removing an old id cannot drop a newer writer.
int g_nextWriter = 1;

class MasterAgent;
MasterAgent* g_master = nullptr;

// Applies the settings of init.cfg that the running engine reads.
void ApplyEngineConfig(int mode)
{
    // First, so that messages from the steps below reach the configured log at the configured
    // level.
    LogConfigure(mode);
    AccessSet(AccessFromConfig());
    int size = 0;
    if (KXGetIniInteger("MaxMessageSize", &size)) {
        if (size >= 484 && size <= 65507)
            SnmpSetMaxMessageSize(size_t(size));
        else
            KXLog(2, "MaxMessageSize %d is outside 484..65507; ignored", size);
    }
    int restore = 1;
    if (KXGetIniFlag("RestoreState", &restore))
        g_restore = restore != 0;
    DetectMasterAddr(Id());
}

// A value that decides where the agent listens, what it reads or who may
// write is checked before anything starts: taken as "not set", a mistyped
// one would silently put a default in its place (port 161, any address,
// no console password). Numbers that only tune keep "not set, logged
// once". Logs each problem; false when there is one.
bool StartKeysUsable(bool portFromCommandLine)
{
    bool ok = true;
    // Only notes the failure and carries on, so one start reports every bad key rather than just
    // the first.
    auto refuse = [&ok](const char* key, const std::string& value, const char* want) {
        KXLog(1, "init.cfg: %s \"%s\" is not %s", key, value.c_str(), want);
        ok = false;
    };
    // False when the key is absent; when it is given more than once, the last value counts.
    auto single = [](const char* key, std::string* value) {
        std::vector<std::string> all = ConfigGetAll(key);
        if (all.empty())
            return false;
        *value = all.back();
        return true;
    };
    // each non-empty item of every line of a comma- or blank-separated list
    auto items = [](const char* key, const auto& check) {
        for (const std::string& line : ConfigGetAll(key))
            for (const std::string& item : ConfigListItems(line))
                check(item);
    };
    // lists of address prefixes
    auto prefixes = [&](const char* key, bool noneAllowed) {
        items(key, [&](const std::string& item) {
            uint32_t addr, mask;
            if (!(noneAllowed && item == "none") && !ParseCidr(item, &addr, &mask))
                refuse(key, item, noneAllowed ? "an address prefix (a.b.c.d/n) or none" : "an address prefix (a.b.c.d/n)");
        });
    };
    auto flag = [&](const char* key) {
        std::string v;
        if (!single(key, &v))
            return;
        for (const char* f : {"true", "yes", "on", "1", "false", "no", "off", "0"})
            if (strcasecmp(v.c_str(), f) == 0)
                return;
        refuse(key, v, "a flag (true/false, yes/no, on/off, 1/0)");
    };

    std::string v;
    if (!portFromCommandLine && single("UdpPort", &v)) {
        char* end = nullptr;
        errno = 0;
        const long port = strtol(v.c_str(), &end, 10);
        // The whole text must be a number: for "161x" end stops at the x and the value is refused,
        // and an empty value is refused too. errno catches numbers too large for a long.
        if (v.empty() || *end != '\0' || errno != 0 || port < -1 || port > 65535)
            refuse("UdpPort", v, "a port (0 to 65535, or -1 for none)");
    }
    in_addr a;
    if (single("ListenAddress", &v) && !v.empty() && inet_pton(AF_INET, v.c_str(), &a) != 1)
        refuse("ListenAddress", v, "an IPv4 address");
    prefixes("CommunitySources", false);
    prefixes("ConsoleKnockSources", true);
    if (single("ModuleDir", &v)) {
        struct stat st {};
        if (stat(v.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            refuse("ModuleDir", v, "a directory");
    }
    items("Modules", [&](const std::string& name) {
        if (!ModuleNameValid(NormaliseName(name.c_str())))
            refuse("Modules", name, "a plain module name");
    });
    if (single("LogFile", &v) && !LogFileNameValid(v))
        refuse("LogFile", v, "a plain file name in the configuration directory");
    flag("RestoreState");
    flag("ConsoleRequireEncryption");
    // A secret: named, never shown.
    if (single("ConsolePassword", &v) && !v.empty() && !QenVerifierValid(v.c_str())) {
        KXLog(1, "init.cfg: ConsolePassword is not a derived password key (pbkdf2-sha256$...)");
        ok = false;
    }
    std::string octets;
    if (single("EngineID", &v) && !v.empty() && !(V3FromHex(v, &octets) && octets.size() >= 5 && octets.size() <= 32))
        refuse("EngineID", v, "5 to 32 octets in hex");
    return ok;
}

class MasterAgent final : public tessaro::CMasterAgent {
public:
    MasterAgent()
    {
        m_port = kDefaultPort;
        Identity& id = Id();
        std::lock_guard<std::mutex> g(id.mutex);
        FillInfo(id);
        // One byte less than the buffer, so the zero at the end survives a truncated name.
        if (gethostname(id.hostName, sizeof id.hostName - 1) != 0)
            snprintf(id.hostName, sizeof id.hostName, "localhost");
        in_addr lo;
        inet_pton(AF_INET, "127.0.0.1", &lo);
        memcpy(id.info.masterAddr, &lo.s_addr, 4);
        // Without EFD_NONBLOCK, so the locate thread sleeps in read until a request arrives.
        m_locateFd = eventfd(0, EFD_CLOEXEC);
    }

    ~MasterAgent() override
    {
        Shutdown();
        // The thread is joined before its descriptor is closed; otherwise it could read a closed
        // or reused number.
        StopLocateThread();
        if (m_locateFd >= 0)
            close(m_locateFd);
    }

    void SetServicePort(uint16_t port) override
    {
        // A port given here outranks UdpPort: ReadCfg then neither checks nor reads that key.
        m_port = port;
        m_portSet = true;
    }
    uint16_t GetServicePort() const override { return m_port; }
    void SetRootUser(bool root) override { m_root = root; }
    bool SetConfigDir(const char* dir) override { return dir && ConfigSetDir(dir); }
    void SetRootDir(const char* dir) override { ConfigSetRootDir(dir ? dir : ""); }

    void SetVendor(const char* maker, const char* enterpriseOid) override
    {
        Identity& id = Id();
        std::lock_guard<std::mutex> g(id.mutex);
        if (maker && *maker)
            snprintf(id.description, sizeof id.description, "%s SNMP Master Agent", maker);
        snprintf(id.enterprise, sizeof id.enterprise, "%s", enterpriseOid ? enterpriseOid : "");
    }

    // Loads, then checks, then takes over the port. UdpPort -1 turns the SNMP port off, so Init
    // skips SnmpServerOpen; 0 to 65535 replaces the default. Run it before Init, which reads the
    // loaded values.
    bool ReadCfg() override
    {
        if (!ConfigLoad())
            return false;
        if (!StartKeysUsable(m_portSet))
            return false;
        if (!m_portSet && m_port == kDefaultPort) {
            int port = 0;
            if (KXGetIniInteger("UdpPort", &port)) {
                if (port == -1)
                    m_noSnmpPort = 1;
                else if (port >= 0 && port <= 65535)
                    m_port = uint16_t(port);
            }
        }
        return true;
    }

    // Returns true at once when already started. m_initDone is set only after the last step, so
    // after a bad ListenAddress or a port that cannot be opened the object counts as not started
    // and Shutdown does nothing.
    bool Init(int mode) override
    {
        DispatchGuard g(DispatchMutex());
        if (m_initDone)
            return true;
        m_mode = mode;
        ApplyEngineConfig(mode);
        NetSnmpInit();
        V3Start();
        if (!m_noSnmpPort) {
            uint32_t addr = htonl(INADDR_ANY);
            std::string listen = ConfigGetString("ListenAddress", "");
            if (!listen.empty()) {
                in_addr a;
                if (inet_pton(AF_INET, listen.c_str(), &a) != 1) {
                    KXLog(1, "ListenAddress %s is not an IPv4 address", listen.c_str());
                    return false;
                }
                addr = a.s_addr;
            }
            if (!SnmpServerOpen(addr, m_port)) {
                KXLog(1, "Failed to open the SNMP port %u", m_port);
                return false;
            }
        }
        StartLocateThread();
        ConsoleStart(m_pid > 0 ? m_pid : int(getpid()));
        TrapsLoadConfigured();
        LoaderLoadConfigured();
        ConsoleReplaySavedState();
        m_initDone = true;
        g_booted = true;
        return true;
    }

    void Main(void (*idle)()) override
    {
        LoopSetWakeHook([this] { OnWake(); });
        LoopRun(idle);
        Shutdown();
    }

    void Terminate() override { LoopRequestStop(); }

    void ColdBoot() override
    {
        // The boot itself happens in OnWake on the core thread. Several requests before that wake
        // count as one.
        m_coldBoot.store(true);
        LoopWake();
    }

    void RequestLocate() override
    {
        if (m_locateFd >= 0) {
            uint64_t one = 1;
            ssize_t rc = write(m_locateFd, &one, sizeof one);
            (void)rc;
        }
    }

    void Locate(char* buf) override
    {
        // The caller's buffer must hold at least 512 bytes; longer text is cut.
        if (buf)
            snprintf(buf, 512, "%s", GetLocation().c_str());
    }

    const KX_MASTER_INFO_T* AgentInfo(bool) override { return &Id().info; }

    void WarmBoot()
    {
        m_warmBoot.store(true);
        LoopWake();
    }

    // At the end of Main and on destruction: state saved while the modules
    // are still there, then every module closed.
    void Shutdown()
    {
        DispatchGuard g(DispatchMutex());
        if (!m_initDone)
            return;
        // Cleared first, so the second call, from the destructor after Main, returns above without
        // saving or unloading again.
        m_initDone = false;
        g_booted = false;
        SetLocation("shutdown", nullptr);
        ConsoleStop();
        SaveState();
        LoaderUnloadAll();
        SnmpServerClose();
    }

private:
    void OnWake()
    {
        // exchange clears the flag before the boot runs, so a request that comes in meanwhile
        // leads to another boot. With both flags set, the cold boot goes first.
        if (m_coldBoot.exchange(false))
            DoColdBoot();
        if (m_warmBoot.exchange(false))
            DoWarmBoot();
    }

    // Leaves the SNMP port, console and locate thread running; a changed UdpPort or ListenAddress
    // is not applied here. Skipped once a stop is requested, since Main is about to shut down
    // anyway.
    void DoColdBoot()
    {
        DispatchGuard g(DispatchMutex());
        if (!m_initDone || LoopStopRequested())
            return;
        KXLog(3, "Cold boot: closing every module and starting again");
        g_booted = false;
        SetLocation("cold boot", nullptr);
        // State is saved while the modules can still write theirs; the configuration is read again
        // only after they are closed.
        SaveState();
        LoaderUnloadAll();
        ConfigLoad();
        ApplyEngineConfig(m_mode);
        TrapsLoadConfigured();
        LoaderLoadConfigured();
        ConsoleReplaySavedState();
        g_booted = true;
    }

    // Lighter than a cold boot: modules stay loaded, state is neither saved nor replayed, and
    // KXMasterBooted keeps returning 1.
    void DoWarmBoot()
    {
        DispatchGuard g(DispatchMutex());
        if (!m_initDone)
            return;
        KXLog(3, "Warm boot: reading the configuration again");
        ConfigLoad();
        ApplyEngineConfig(m_mode);
        TrapsLoadConfigured();
    }

    // A thread of its own answers locate requests, so they are answered
    // even while the core thread is stuck in a callback.
    void StartLocateThread()
    {
        if (m_locateThread.joinable() || m_locateFd < 0)
            return;
        m_locateStop = false;
        m_locateThread = std::thread([this] {
            for (;;) {
                uint64_t v;
                // The read returns the sum of pending writes and clears it: three requests before
                // it runs give v = 3 and one log line.
                if (read(m_locateFd, &v, sizeof v) < 0 && errno == EINTR)
                    continue;
                if (m_locateStop.load())
                    return;
                // GetLocation takes only the location mutex, not the dispatch lock, so a stuck
                // callback does not hold up this call.
                KXError(3, L"Master agent is currently in: %s", GetLocation().c_str());
            }
        });
    }

    void StopLocateThread()
    {
        if (!m_locateThread.joinable())
            return;
        // The flag is set before the write. The other way round the thread could wake, see false
        // and go back to sleep, and join would wait forever.
        m_locateStop = true;
        uint64_t one = 1;
        ssize_t rc = write(m_locateFd, &one, sizeof one);
        (void)rc;
        m_locateThread.join();
    }

    bool m_portSet = false;
    bool m_root = false;
    bool m_initDone = false;
    std::atomic<bool> m_coldBoot{false};
    std::atomic<bool> m_warmBoot{false};
    int m_locateFd = -1;
    std::atomic<bool> m_locateStop{false};
    std::thread m_locateThread;
};

// FNV-1a style: each byte is XORed in and the result multiplied. The seed alters the starting
// value, so the same data gives a different hash per seed. Changing a constant here changes the id
// KXGetAgentId returns.
uint64_t Fnv1a(const std::string& data, uint64_t seed)
{
    uint64_t h = 1469598103934665603ull ^ seed;
    for (unsigned char c : data) {
        h ^= c;
        h *= 1099511628211ull;
    }
    // final mix so nearby inputs spread
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

}  // namespace

// The returned id is what SaveStateRemoveWriter needs. Writers run in id order, that is in order
// of registration, after the modules' state.
int SaveStateAddWriter(SaveWriter writer)
{
    std::lock_guard<std::mutex> g(g_writersMutex);
    int id = g_nextWriter++;
    g_writers[id] = std::move(writer);
    return id;
}

void SaveStateRemoveWriter(int id)
{
    std::lock_guard<std::mutex> g(g_writersMutex);
    g_writers.erase(id);
}

// "/etc/agent" and "/etc/agent/" both give "/etc/agent/agent.save". Empty without a configuration
// directory, which makes SaveState fail.
std::string SaveStatePath()
{
    const char* dir = KXGetConfigDir();
    if (!dir || !*dir)
        return "";
    std::string path = dir;
    if (path.back() != '/')
        path += '/';
    return path + "agent.save";
}

// Temporary file, fsync, rename: a crash during save leaves the previous
// file whole.
bool SaveState()
{
    // The lock is recursive, so Shutdown and a cold boot can call this while holding it.
    DispatchGuard g(DispatchMutex());
    std::string path = SaveStatePath();
    if (path.empty())
        return false;
    // In the same directory as the target, because rename replaces a file atomically only within
    // one file system. O_NOFOLLOW refuses a symbolic link in its place.
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        KXLogStateWrite(path.c_str(), 0, (tmp + ": " + strerror(errno)).c_str());
        return false;
    }
    FILE* f = fdopen(fd, "w");
    if (!f) {
        KXLogStateWrite(path.c_str(), 0, strerror(errno));
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    fprintf(f, "# saved state of the master agent\n");
    ConfiguratorSaveBegin(f);
    LoaderSaveAll(f);
    {
        // Copied so that g_writersMutex is free while writers run and one may add or remove
        // writers. Such a change counts from the next save.
        std::map<int, SaveWriter> writers;
        {
            std::lock_guard<std::mutex> wg(g_writersMutex);
            writers = g_writers;
        }
        for (auto& [id, w] : writers)
            w(f);
    }
    // fflush moves stdio's buffer to the kernel first; fsync alone would miss data still in it.
    // fclose runs whatever the result, to release the descriptor.
    bool ok = fflush(f) == 0 && !ferror(f) && fsync(fd) == 0;
    ok = (fclose(f) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        KXLogStateWrite(path.c_str(), 0, strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    KXLogStateWrite(path.c_str(), 1, nullptr);
    // The rename is recorded in the directory, so syncing that too makes it last through a power
    // loss. A failure here does not change the result.
    std::string dir = path.substr(0, path.rfind('/') + 1);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

}  // namespace corvel

using namespace corvel;

extern "C" tessaro::CMasterAgent* KXMasterCreate(void)
{
    DispatchGuard g(DispatchMutex());
    if (g_master)
        return nullptr;   // one master object per process
    g_master = new (std::nothrow) MasterAgent();
    return g_master;
}

extern "C" void KXMasterDestroy(tessaro::CMasterAgent* agent)
{
    if (!agent)
        return;
    {
        DispatchGuard g(DispatchMutex());
        if (agent != g_master)
            return;
    }
    delete g_master;   // shuts down outside our guard; Shutdown takes it again
    DispatchGuard g(DispatchMutex());
    g_master = nullptr;
}

extern "C" int MasterConfigSave(void)
{
    return SaveState() ? 1 : 0;
}

extern "C" const KX_MASTER_INFO_T* KXGetMasterInfo(int)
{
    return &Id().info;
}

extern "C" void KXSetMasterAddr(const char* text)
{
    if (!text)
        return;
    Identity& id = Id();
    std::lock_guard<std::mutex> g(id.mutex);
    SetAddrLocked(id, text);
}

// Computed once, then the same 16 static bytes are returned; the caller must not free them. The
// return value is the length, also when out is null.
extern "C" int KXGetAgentId(const unsigned char** out)
{
    static unsigned char bytes[16];
    static std::once_flag once;
    std::call_once(once, [] {
        std::string source;
        for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
            FILE* f = fopen(p, "re");
            if (!f)
                continue;
            char line[128] = "";
            // The line keeps its newline, which goes into the hash; trimming it would change the
            // id.
            if (fgets(line, sizeof line, f))
                source = line;
            fclose(f);
            if (!source.empty())
                break;
        }
        if (source.empty())
            source = Id().hostName;
        // Hashed with an application key, so the machine id itself is not
        // published.
        uint64_t a = Fnv1a("master-agent-id:" + source, 0x6b78616765ull);
        uint64_t b = Fnv1a(source + ":master-agent-id", 0x636f7276ull);
        memcpy(bytes, &a, 8);
        memcpy(bytes + 8, &b, 8);
    });
    if (out)
        *out = bytes;
    return int(sizeof bytes);
}

extern "C" void KXMasterColdBoot(void)
{
    // Waits for the dispatch lock, so it can block while a callback runs; ColdBoot then only sets
    // the flag and wakes the loop.
    DispatchGuard g(DispatchMutex());
    if (g_master)
        g_master->ColdBoot();
}

extern "C" void KXMasterWarmBoot(void)
{
    DispatchGuard g(DispatchMutex());
    if (g_master)
        g_master->WarmBoot();
}

extern "C" int KXMasterBooted(void)
{
    return g_booted.load() ? 1 : 0;
}

extern "C" int KXMasterGetRestore(void)
{
    return g_restore.load() ? 1 : 0;
}

extern "C" void KXMasterSetRestore(int on)
{
    // Lasts until the configuration is applied again with RestoreState given, which overwrites it.
    g_restore = on != 0;
}
