// Start-up shared by the fuzz targets: the core in process, with a
// configuration directory of its own, and either one test plug-in or the
// shipped modules as the agent starts them.
#ifndef KX_FUZZ_CORE_H
#define KX_FUZZ_CORE_H

#include "agent/config_store.h"
#include "agent/engine.h"
#include "agent/log_sink.h"

#include <kx/kx.h>
#include <kx/tessaro.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// Open communities, and the SNMPv3 engine and users the v3 request seeds
// were made for.
constexpr const char kFuzzAccessCfg[] =
    "ReadCommunity=public\nWriteCommunity=private\nCommunitySources=0.0.0.0/0\n"
    "EngineID=800007b9050102030405060708\n"
    "V3UserSecret=fuzzsha SHA fuzz-auth-pass AES fuzz-priv-pass\n"
    "V3UserSecret=fuzzmd5 MD5 fuzz-auth-pass DES fuzz-priv-pass\n"
    "V3UserSecret=fuzzsha512 SHA-512 fuzz-auth-pass\n"
    "V3WriteUser=fuzzsha priv\nV3ReadUser=fuzzmd5 priv\nV3ReadUser=fuzzsha512 auth\n";

// One datagram into the request path, as from a loopback manager.
inline void FuzzHandleDatagram(const uint8_t* data, size_t size)
{
    static std::vector<uint8_t> reply;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(40000);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    corvel::SnmpHandleDatagram(data, size, from, &reply);
}

// Aborts when anything fails: a target that cannot start finds nothing.
inline void FuzzWriteFile(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size())
        abort();
    fclose(f);
}

inline std::string FuzzReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        abort();
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string FuzzMakeDir()
{
    char tmpl[] = "/tmp/corvel-fuzz-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir)
        abort();
    return dir;
}

// The core with init.cfg and, unless null, one test plug-in; answers the
// configuration directory.
inline std::string FuzzStartCore(const char* initCfg, const char* module)
{
    std::string dir = FuzzMakeDir();
    FuzzWriteFile(dir + "/init.cfg", initCfg);
    corvel::ConfigSetDir(dir.c_str());
    corvel::ConfigLoad();
    corvel::LogSetLevel(1);
    corvel::AccessSet(corvel::AccessFromConfig());
    corvel::LoaderSetModuleDir(std::string(KX_STAGE_DIR) + "/test-modules");
    if (module && KXSubAgentLoad(module, 0) <= 0)
        abort();
    return dir;
}

// Turns libFuzzer's leak check after each input off, unless the command line
// names -detect_leaks; from LLVMFuzzerInitialize, which runs before the flags
// are read. The sanitizer's check at exit still reports what leaked.
inline void FuzzLeakCheckAtExitOnly(int* argc, char*** argv)
{
    for (int i = 1; i < *argc; ++i)
        if (strncmp((*argv)[i], "-detect_leaks=", 14) == 0)
            return;
    static std::vector<char*> args;
    static char off[] = "-detect_leaks=0";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, off);
    args.push_back(nullptr);
    *argv = args.data();
    ++*argc;
}

// Modules built beside the shipped ones and started by FuzzAgent too, with
// init.cfg lines that let each start without a real peer: apache on a
// configuration file written into the directory, lumbra and weblogic
// polling nothing that answers, programmable allowed to load (its programs
// never run: see fuzz_noexec.cpp).
constexpr const char kFuzzExtraModules[] = KX_FUZZ_EXTRA_MODULES;   // from tests/fuzz/CMakeLists.txt

// The agent with the modules the shipped init.cfg loads and
// kFuzzExtraModules, started by the master-agent object as the daemon
// starts it (no SNMP socket: inputs are
// handed to the request path or the interpreter directly), with rows made
// from the saved state in tests/fuzz/agent_state. A capture file stands in
// for an interface so the traffic modules' rows have one to name.
//
// The main loop never runs: timers, capture reads and the modules' periodic
// work stay still, so an input meets the same state however long the run
// has been going. Threads the modules start at load (update and deletion
// workers) live until the next reset; none is started per input.
//
// Rows that inputs create, and files they make the agent write, would grow
// without end: FuzzAgentReset stops the agent, puts the configuration
// directory back as it was and starts it again. A finding needs at most the
// inputs since the last reset to replay (-runs of the crash file alone
// starts from the seed state).
class FuzzAgent {
public:
    // From LLVMFuzzerInitialize, with kFuzzAccessCfg. libFuzzer's leak
    // check between inputs stops every thread with a tracer, which faults on
    // the modules' worker threads ("Tracer caught signal 11"): it is turned
    // off by adding the flag to the command line (LLVMFuzzerInitialize runs
    // before the flags are read). Leaks are still reported at exit, after
    // the agent has stopped.
    static FuzzAgent* Start(int* argc, char*** argv)
    {
        FuzzLeakCheckAtExitOnly(argc, argv);
        return new FuzzAgent(kFuzzAccessCfg);
    }

    // extraCfg: init.cfg lines after the shipped module list.
    explicit FuzzAgent(const std::string& extraCfg)
    {
        std::string modules;
        std::istringstream shipped(FuzzReadFile(std::string(KX_SOURCE_DIR) + "/config/init.cfg"));
        for (std::string line; std::getline(shipped, line);)
            if (line.rfind("Modules=", 0) == 0)
                modules = line;
        if (modules.empty())
            abort();
        modules += std::string(",") + kFuzzExtraModules;
        // The modules stay mapped across resets: libFuzzer keeps reading the
        // coverage counters of every object it has seen, so one unmapped by
        // an unload would fault the fuzzer itself.
        std::istringstream names(modules.substr(8));
        for (std::string name; std::getline(names, name, ',');)
            dlopen((std::string(KX_STAGE_DIR) + "/modules/" + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        // Fuzzed rows name any address (trap targets, probed services): in a
        // network namespace of its own (where that is allowed) nothing they
        // make the agent send leaves the process's loopback.
        if (unshare(CLONE_NEWNET) != 0)
            fprintf(stderr, "fuzz: in the host's network namespace (%m)\n");
        const char* level = getenv("KX_FUZZ_LOGLEVEL");
        m_dir = FuzzMakeDir();
        m_modules = modules.substr(8);
        m_files = {
            {"init.cfg", modules + "\nModuleDir=" KX_STAGE_DIR "/modules\nUdpPort=-1\nLogLevel=" + std::string(level ? level : "1") +
                             "\nCaptureInterfaces=none\nCaptureFile=90, fuzz0, fuzz0.pcap, 10.9.0.1, fast\n"
                             "ApacheRoot=" + m_dir + "/httpd.conf\nApacheStatusPort=1\nProgrammableAllowLoad=true\n" +
                             extraCfg},
            {"httpd.conf", "ServerRoot " + m_dir + "\nListen 8080\nPidFile httpd.pid\nErrorLog httpd-error.log\n"
                           "ServerAdmin root@fuzz.test\nDocumentRoot " + m_dir + "\n"
                           "<VirtualHost *:8081>\nServerName site.fuzz.test\nDocumentRoot " + m_dir +
                           "\nCustomLog site-access.log common\n</VirtualHost>\n"},
            {"httpd-error.log", ""},   // never grows: its counts stay 0
            {"agent.save", FuzzReadFile(std::string(KX_SOURCE_DIR) + "/tests/fuzz/agent_state/agent.save")},
            {"fuzz0.pcap", Pcap()},
            {"fuzz.cfg", "var NAME=value\n"},   // the file of agentinfo's configuration row
        };
        Start();
    }

    const std::string& Dir() const { return m_dir; }

    // Writes a file of the configuration directory (Reset puts it back).
    void Write(const std::string& name, const std::string& text) const { FuzzWriteFile(m_dir + "/" + name, text); }
    // The file as Reset puts it back.
    const std::string& Original(const std::string& name) const
    {
        for (const auto& f : m_files)
            if (f.first == name)
                return f.second;
        abort();
    }

    // Stops the agent, restores the directory and starts it again.
    void Reset()
    {
        Stop();
        Start();
    }

private:
    void Start()
    {
        if (DIR* d = opendir(m_dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_type == DT_REG)
                    unlink((m_dir + "/" + e->d_name).c_str());
            closedir(d);
        }
        for (const auto& [name, text] : m_files)
            Write(name, text);
        s_agent = KXMasterCreate();
        if (!s_agent || !s_agent->SetConfigDir(m_dir.c_str()) || !s_agent->ReadCfg() || !s_agent->Init(0))
            abort();
        CheckModulesStarted();
        // At exit the agent stops as the daemon stops it, modules closing
        // their threads, before the modules' own statics go: registered
        // after every start, so it runs before those of the modules loaded.
        atexit(Stop);
    }

    // A module that declines to start (its configuration, a missing
    // library) would leave its request and SET paths unfuzzed without a
    // sign: the target stops instead.
    void CheckModulesStarted() const
    {
        std::istringstream names(m_modules);
        bool all = true;
        for (std::string name; std::getline(names, name, ',');) {
            bool found = false;
            for (int id = KXSubAgentGetNext(0); id > 0 && !found; id = KXSubAgentGetNext(id))
                found = KXSubAgentGetPath(id) && name == KXSubAgentGetPath(id);
            if (!found) {
                fprintf(stderr, "fuzz: module %s did not start (KX_FUZZ_LOGLEVEL=3 shows why)\n", name.c_str());
                all = false;
            }
        }
        if (!all)
            abort();
    }

    static void Stop()
    {
        KXMasterDestroy(s_agent);
        s_agent = nullptr;
    }

    // A classic pcap file with one TCP SYN, loopback addresses.
    static std::string Pcap()
    {
        static const unsigned char bytes[] = {
            0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 1, 0, 0, 0,
            0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 54, 0, 0, 0,
            // Ethernet
            2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x00,
            // IPv4: 10.9.0.2 -> 10.9.0.1, TCP
            0x45, 0, 0, 40, 0, 1, 0, 0, 64, 6, 0, 0, 10, 9, 0, 2, 10, 9, 0, 1,
            // TCP 40000 -> 80, SYN
            0x9c, 0x40, 0, 80, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0x20, 0, 0, 0, 0, 0,
        };
        return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }

    std::string m_dir;
    std::string m_modules;   // every module started, comma-separated
    std::vector<std::pair<std::string, std::string>> m_files;
    static inline tessaro::CMasterAgent* s_agent = nullptr;
};

#endif
