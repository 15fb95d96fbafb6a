// The handle scanner: one walk of /proc per pass, each process's descriptor
// links read and sockets joined by inode with the /proc/net tables (sorted
// once per pass); sockets no process holds come last with pid 0.
#include "scanner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace prochandle {

namespace {

// Produces handles one at a time for a pass. PhInit opens the process directory, PhUpdate sets the
// filter and loads the socket tables, PhStep is then called until it returns 0, and PhFree ends
// the use. Within a pass Produce walks processes and their descriptors first and leftover sockets
// after them, with its position kept in ph_state_t. The filter is applied coarsely while reading,
// to save work, and exactly by PhTest in PhStep. Only the root path is shared between states,
// under its own lock.
std::mutex g_rootLock;
std::string g_root = "/proc";

std::string Root()
{
    std::lock_guard<std::mutex> g(g_rootLock);
    return g_root;
}

// One line of a socket table. Entries are sorted by inode once loaded, and owner records whether a
// descriptor was found for the socket.
struct SocketEntry {
    unsigned long inode = 0;
    int transport = PH_TCP;
    ph_ip_t local, remote;
    uint16_t localPort = 0, remotePort = 0;
    int state = 0;
    int owner = 0;   // 0 none yet, -1 already reported without one
};

void CopyText(char* dst, const std::string& src)
{
    // Cuts the text to kTextMax bytes, so dst needs room for one more byte, the terminator.
    size_t n = std::min(src.size(), size_t(kTextMax));
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// An address text of /proc/net: 8 hex digits (IPv4) or 32 (IPv6), each
// 8-digit word a 32-bit number in host order whose bytes are the address.
bool ParseAddress(const char* hex, ph_ip_t* ip)
{
    size_t n = strlen(hex);
    if (n != 8 && n != 32)
        return false;
    ip->family = n == 8 ? 0 : 1;
    memset(ip->addr, 0, sizeof ip->addr);
    for (size_t w = 0; w < n / 8; ++w) {
        char word[9];
        memcpy(word, hex + w * 8, 8);
        word[8] = '\0';
        unsigned v = 0;
        if (sscanf(word, "%8x", &v) != 1)
            return false;
        uint32_t v32 = v;
        // Copying the number's memory restores the address bytes: on a little-endian host 0100007F
        // is stored as 7F 00 00 01, which is 127.0.0.1.
        memcpy(ip->addr + w * 4, &v32, 4);
    }
    return true;
}

} // namespace

// State of one scanner, kept between PhStep calls. fdDir is open only while a process is being
// read, and pid and name belong to that process.
struct ph_state_t {
    void* user = nullptr;
    std::vector<ph_filter_t> filter;
    DIR* proc = nullptr;
    DIR* fdDir = nullptr;
    int pid = 0;
    std::string name;
    std::vector<SocketEntry> sockets;
    size_t nextOrphan = 0;
    bool procDone = false;
    bool files = false;
};

namespace {

void ReadSocketFile(ph_state_t* s, const std::string& path, int transport)
{
    FILE* f = fopen(path.c_str(), "re");
    if (!f)
        return;
    char line[256];
    bool header = true;
    while (fgets(line, sizeof line, f)) {
        size_t len = strlen(line);
        if (len == sizeof line - 1 && line[len - 1] != '\n') {
            // longer than a socket line can be: skip the rest of it
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
            continue;
        }
        // The first line holds column titles, not a socket.
        if (header) {
            header = false;
            continue;
        }
        char local[65], remote[65];
        unsigned short lport = 0, rport = 0;
        unsigned state = 0;
        unsigned inode = 0;
        // Six values are stored: both addresses, both ports, the state and the inode. Starred
        // fields are read but not counted, so a result other than 6 means a line of another shape.
        if (sscanf(line, " %*d: %64[A-F0-9]:%hx %64[A-F0-9]:%hx %x %*x:%*x %*x:%*x %*x %*d %*d %u ", local, &lport,
                   remote, &rport, &state, &inode) != 6)
            continue;
        // Dropping a socket by local port here keeps the list small; its descriptor then finds no
        // entry in FindSocket and is passed over.
        if (_PhPortMatchesAny(s->filter.data(), int(s->filter.size()), lport) <= 0)
            continue;
        SocketEntry e;
        if (!ParseAddress(local, &e.local) || !ParseAddress(remote, &e.remote))
            continue;
        e.inode = inode;
        e.transport = transport;
        e.localPort = lport;
        e.remotePort = rport;
        e.state = int(state);
        try {
            s->sockets.push_back(e);
        } catch (const std::bad_alloc&) {
            break;   // cannot grow: the rest of this file is skipped
        }
    }
    fclose(f);
}

SocketEntry* FindSocket(ph_state_t* s, unsigned long inode)
{
    // Binary search, so it relies on PhUpdate having sorted the sockets by inode.
    auto it = std::lower_bound(s->sockets.begin(), s->sockets.end(), inode,
                               [](const SocketEntry& e, unsigned long v) { return e.inode < v; });
    return it != s->sockets.end() && it->inode == inode ? &*it : nullptr;
}

void SocketHandle(const SocketEntry& e, ph_handle_t* h)
{
    h->type = PH_SOCKET;
    h->transport = e.transport;
    h->localPort = e.localPort;
    h->remotePort = e.remotePort;
    h->local = e.local;
    h->remote = e.remote;
}

std::string ProcessName(const std::string& root, int pid)
{
    std::string path = root + "/" + std::to_string(pid) + "/status";
    FILE* f = fopen(path.c_str(), "re");
    if (!f)
        return {};
    std::string name;
    char line[1100];
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "Name:\t", 6) == 0) {
            name = line + 6;
            if (!name.empty() && name.back() == '\n')
                name.pop_back();
            // Cut to 1023 bytes before it is used as a process name.
            if (name.size() > 1023)
                name.resize(1023);
            break;
        }
    }
    fclose(f);
    return name;
}

bool IsNumber(const char* s)
{
    if (!*s)
        return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// The next descriptor of the open fd directory as a handle; false when the
// directory is exhausted (it is then closed).
bool NextDescriptor(ph_state_t* s, ph_handle_t* h, const std::string& root)
{
    while (dirent* d = readdir(s->fdDir)) {
        if (!IsNumber(d->d_name))
            continue;
        std::string link = root + "/" + std::to_string(s->pid) + "/fd/" + d->d_name;
        char target[256];
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // A descriptor may be closed, or its process may end, between readdir and readlink; such a
        // link is skipped.
        if (n <= 0)
            continue;
        // readlink does not terminate the text, which is why one byte of the buffer was held back.
        target[n] = '\0';
        *h = ph_handle_t();
        h->pid = s->pid;
        h->fd = atoi(d->d_name);
        CopyText(h->name, s->name);
        unsigned inode = 0;
        // A link such as "socket:[1234]" names inode 1234, the key that joins the descriptor with
        // its socket table line.
        if (sscanf(target, "socket:[%u]", &inode) == 1) {
            SocketEntry* e = FindSocket(s, inode);
            if (!e)
                continue;
            // Marks the socket as held, so the final part of Produce does not report it again.
            // Several descriptors may share it, and each gives a handle.
            e->owner = s->pid;
            SocketHandle(*e, h);
            return true;
        }
        if (target[0] == '/') {
            // Paths are skipped early when no entry admits files. Other kinds of link match none
            // of the branches and are passed over.
            if (!s->files)
                continue;
            h->type = PH_FILE;
            CopyText(h->path, target);
            return true;
        }
        if (sscanf(target, "pipe:[%u]", &inode) == 1) {
            h->type = PH_PIPE;
            CopyText(h->path, target);
            return true;
        }
    }
    closedir(s->fdDir);
    s->fdDir = nullptr;
    return false;
}

// Opens the next admitted process's fd directory; false at the end of /proc.
bool NextProcess(ph_state_t* s, const std::string& root)
{
    while (dirent* d = readdir(s->proc)) {
        if (!IsNumber(d->d_name))
            continue;
        int pid = atoi(d->d_name);
        // Tested before the fd directory is opened, to spare that work for processes no entry
        // admits.
        if (_PhPidMatchesAny(s->filter.data(), int(s->filter.size()), pid) <= 0)
            continue;
        std::string dir = root + "/" + d->d_name + "/fd";
        DIR* fd = opendir(dir.c_str());
        // The process may have ended or may not be readable; the walk goes on with the next one.
        if (!fd)
            continue;
        s->fdDir = fd;
        s->pid = pid;
        s->name = ProcessName(root, pid);
        return true;
    }
    return false;
}

bool Produce(ph_state_t* s, ph_handle_t* h)
{
    std::string root = Root();
    while (!s->procDone) {
        // When the directory is used up, NextDescriptor closes it and returns false, and the same
        // round moves on to the next process.
        if (s->fdDir && NextDescriptor(s, h, root))
            return true;
        if (!s->proc || !NextProcess(s, root))
            s->procDone = true;
    }
    while (s->nextOrphan < s->sockets.size()) {
        SocketEntry& e = s->sockets[s->nextOrphan++];
        // A nonzero owner means the socket was reported with its process. The rest keep pid 0,
        // including sockets whose process could not be read.
        if (e.owner != 0)
            continue;
        e.owner = -1;
        *h = ph_handle_t();
        SocketHandle(e, h);
        return true;
    }
    return false;
}

} // namespace

ph_state_t* PhInit(void* user)
{
    ph_state_t* s = new (std::nothrow) ph_state_t();
    if (!s)
        return nullptr;
    s->user = user;
    // Opened once and kept; later passes rewind this stream instead of opening it again.
    s->proc = opendir(Root().c_str());
    if (!s->proc) {
        delete s;
        return nullptr;
    }
    return s;
}

void PhUpdate(ph_state_t* s, const ph_filter_t* entries, int count)
{
    if (!s)
        return;
    s->filter.assign(entries, entries + (entries && count > 0 ? count : 0));
    // The previous pass may have been abandoned in the middle of a process, so its directory is
    // closed before the walk restarts.
    if (s->fdDir) {
        closedir(s->fdDir);
        s->fdDir = nullptr;
    }
    s->sockets.clear();
    s->sockets.reserve(256);
    s->nextOrphan = 0;
    s->procDone = false;
    if (s->proc)
        rewinddir(s->proc);
    const ph_filter_t* f = s->filter.data();
    int n = int(s->filter.size());
    s->files = _PhClassMatchesAny(f, n, PH_CLASS_FILE) > 0;
    // The tables are read before the process walk, because NextDescriptor needs the sorted list to
    // resolve socket links.
    if (_PhClassMatchesAny(f, n, PH_CLASS_SOCKET) > 0) {
        std::string root = Root();
        static const struct {
            const char* file;
            int transport;
        } kTables[] = {{"/net/tcp", PH_TCP}, {"/net/udp", PH_UDP}, {"/net/tcp6", PH_TCP}, {"/net/udp6", PH_UDP}};
        for (const auto& t : kTables)
            if (_PhTransportMatchesAny(f, n, t.transport) > 0)
                ReadSocketFile(s, root + t.file, t.transport);
        // Sorted after all tables are in, since one list serves every transport and address
        // family.
        std::stable_sort(s->sockets.begin(), s->sockets.end(),
                         [](const SocketEntry& a, const SocketEntry& b) { return a.inode < b.inode; });
    }
}

int PhStep(ph_state_t* s, ph_handle_t& h)
{
    // An empty filter yields no handles at all rather than all of them.
    if (!s || s->filter.empty())
        return 0;
    // Handles that fail the exact test are dropped here, so one call may go through many
    // descriptors.
    while (Produce(s, &h))
        if (PhTest(h, s->filter.data(), int(s->filter.size())) > 0)
            return 1;
    return 0;
}

void PhFree(ph_state_t* s)
{
    if (!s)
        return;
    if (s->fdDir)
        closedir(s->fdDir);
    if (s->proc)
        closedir(s->proc);
    delete s;
}

void PhSetProcRoot(const char* root)
{
    std::lock_guard<std::mutex> g(g_rootLock);
    // Null or an empty text restores the default. Set the root before PhInit, which opens the
    // directory that is current at that moment.
    g_root = root && *root ? root : "/proc";
}

void FormatAddress(const ph_ip_t& ip, uint16_t port, char* out, int size)
{
    if (size <= 0)
        return;
    out[0] = '\0';
    char text[INET6_ADDRSTRLEN];
    int af = ip.family == 0 ? AF_INET : ip.family == 1 ? AF_INET6 : -1;
    if (af < 0 || !inet_ntop(af, ip.addr, text, sizeof text))
        return;
    snprintf(out, size_t(size), "%s:%hu", text, port);
}

} // namespace prochandle
