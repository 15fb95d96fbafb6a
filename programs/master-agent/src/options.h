// Command line of master-agent.
#ifndef MASTER_AGENT_OPTIONS_H
#define MASTER_AGENT_OPTIONS_H

#include <cstdint>
#include <string>

namespace master_agent {

struct Options {
    std::string configDir = "../config";
    bool service = true;              // -d clears, -s sets
    bool crashHandlers = true;        // -c clears
    bool havePort = false;            // -p with 0..65535
    uint16_t port = 0;
    bool noSnmpPort = false;          // -p -1
};

enum class ParseResult {
    Run,        // start the agent with the options
    Version,    // -v: print the version line, exit 0
    Usage       // print the usage text, exit -1
};

// Arguments from argv[1] on, left to right. Every argument is exactly two
// characters; the second selects the option. Later options override earlier.
ParseResult ParseOptions(int argc, const char* const* argv, Options* out);

// The usage text for the program name (argv[0], or "tessaro" when null).
std::string UsageText(const char* program);

// The -p value: a plain decimal 0..65535, or "-1" (no SNMP port).
// false for anything else, including text that is not a number.
bool ParsePort(const char* text, bool* noSnmpPort, uint16_t* port);

}  // namespace master_agent

#endif
