// What a manager writes into a handle control row: the first input byte
// chooses the handle filter (compiled, then tested against one handle of
// each kind and merged with itself as the monitor merges its clients') or
// the process-name expression (the text up to the first line break,
// matched against the rest as a process name is).
#include "scanner.h"

#include <mav/mav.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>

using namespace prochandle;

namespace {

ph_handle_t Handle(int type, int transport, uint16_t port, const char* path)
{
    ph_handle_t h;
    h.pid = 42;
    h.fd = 3;
    h.type = type;
    h.transport = transport;
    h.localPort = port;
    snprintf(h.path, sizeof h.path, "%s", path);
    return h;
}

void Filter(const std::string& text)
{
    int count = 0;
    ph_filter_t* entries = PhCompileFilter(text.c_str(), &count);
    if ((entries == nullptr) != (count == 0))
        __builtin_trap();
    const ph_handle_t handles[] = {
        Handle(PH_FILE, PH_TCP, 0, "/var/log/messages"), Handle(PH_SOCKET, PH_TCP, 80, ""),
        Handle(PH_SOCKET, PH_UDP, 53, ""), Handle(PH_PIPE, PH_TCP, 0, "pipe:[1234]"),
    };
    for (const ph_handle_t& h : handles)
        if (PhTest(h, entries, count) > count)
            __builtin_trap();
    _PhClassMatchesAny(entries, count, PH_CLASS_SOCKET);
    _PhTransportMatchesAny(entries, count, PH_UDP);
    _PhPortMatchesAny(entries, count, 80);
    _PhPidMatchesAny(entries, count, 42);
    int merged = 0;
    ph_filter_t* all = PhFilterAppend(nullptr, &merged, entries, count);
    all = PhFilterAppend(all, &merged, entries, count);
    if (merged != 2 * count)
        __builtin_trap();
    PhFreeFilter(all);
    PhFreeFilter(entries);
}

void Process(const std::string& text)
{
    const size_t nl = text.find('\n');
    const std::string pattern = text.substr(0, nl);
    // a process name is at most the scanner's text size
    std::string name = nl == std::string::npos ? "sshd" : text.substr(nl + 1, size_t(kTextMax));
    MAV* expr = mavCompile(pattern.data(), int(pattern.size()), MAV_EXTENDED);
    if (!expr)
        return;
    name.resize(strnlen(name.c_str(), name.size()));
    mavMatch(expr, name.data(), int(name.size()), MAV_TEXT);
    mavFree(expr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // control row texts are octet strings of at most a few hundred bytes
    if (size < 1 || size > 4096)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0)
        Filter(text);
    else
        Process(text);
    return 0;
}
