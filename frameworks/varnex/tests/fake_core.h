// The core functions the event manager calls, replaced inside the test
// program: a definition in the executable takes precedence over libcorvel's,
// so the tests see every trap and log line without a running agent.
#ifndef VARNEX_TESTS_FAKE_CORE_H
#define VARNEX_TESTS_FAKE_CORE_H

#include <kx/kx.h>

#include <string>
#include <vector>

namespace fake {

struct Trap {
    std::vector<uint32_t> trapOid;
    std::vector<uint32_t> enterprise;
    int generic;
    int specific;
    const KX_VARBINDLIST_T* binds;
    std::string community;  // "(null)" when none was given
};

struct LogLine {
    int level;
    std::string text;
};

std::vector<Trap> Traps();
std::vector<LogLine> Logs();
void Reset();
// the sequence of calls seen, as short words ("trap", "listener", ...)
void Note(const std::string& what);
std::vector<std::string> Sequence();

}  // namespace fake

#endif
