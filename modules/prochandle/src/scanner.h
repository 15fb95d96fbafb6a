// The handle filter language and the scanner of open handles: descriptor
// links under /proc/<pid>/fd joined by inode with the /proc/net socket tables.
#ifndef PROCHANDLE_SCANNER_H
#define PROCHANDLE_SCANNER_H

#include <cstdint>

namespace prochandle {

constexpr int kTextMax = 511;

enum ph_class_t { PH_CLASS_ANY = 0, PH_CLASS_FILE = 1, PH_CLASS_SOCKET = 2, PH_CLASS_PIPE = 3 };
enum ph_transport_t { PH_UDP = 0, PH_TCP = 1, PH_TRANSPORT_ANY = 2 };
enum ph_type_t { PH_FILE = 1, PH_SOCKET = 2, PH_PIPE = 3 };

struct ph_filter_t {
    int pid = 0;                 // 0: any (the language always gives 0)
    int cls = PH_CLASS_ANY;
    bool numeric = false;        // '*' or a number; false: a text
    char text[kTextMax + 1] = {};
    int transport = PH_TRANSPORT_ANY;
    uint16_t port = 0;           // 0: any
};

struct ph_ip_t {
    int family = 0;              // 0 IPv4, 1 IPv6
    unsigned char addr[16] = {};
};

struct ph_handle_t {
    int pid = 0;                 // 0: a socket no process holds
    int fd = 0;
    int type = PH_FILE;
    char name[kTextMax + 1] = {};
    char path[kTextMax + 1] = {};   // files and pipes: the descriptor's link text
    int transport = PH_TCP;
    uint16_t localPort = 0;
    ph_ip_t local;
    uint16_t remotePort = 0;
    ph_ip_t remote;
};

struct ph_state_t;

// Filters. PhCompileFilter answers null with *count 0 for an invalid text or
// one that gives no entry.
ph_filter_t* PhCompileFilter(const char* text, int* count);
ph_filter_t* PhFilterAppend(ph_filter_t* entries, int* count, const ph_filter_t* more, int n);
void PhFreeFilter(ph_filter_t* entries);
// 1-based number of the first entry matching the handle, 0 none, -1 no entries.
int PhTest(const ph_handle_t& h, const ph_filter_t* entries, int count);
int _PhClassMatchesAny(const ph_filter_t* entries, int count, int cls);
int _PhTransportMatchesAny(const ph_filter_t* entries, int count, int transport);
int _PhPortMatchesAny(const ph_filter_t* entries, int count, int port);
int _PhPidMatchesAny(const ph_filter_t* entries, int count, int pid);

// Scanning. The state reads /proc (PhSetProcRoot points tests elsewhere).
ph_state_t* PhInit(void* user);
void PhUpdate(ph_state_t* state, const ph_filter_t* entries, int count);
int PhStep(ph_state_t* state, ph_handle_t& handle);
void PhFree(ph_state_t* state);
void PhSetProcRoot(const char* root);

// "address:port" of a socket end; empty for an unknown family.
void FormatAddress(const ph_ip_t& ip, uint16_t port, char* out, int size);

} // namespace prochandle

#endif
