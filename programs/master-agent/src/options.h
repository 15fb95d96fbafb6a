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
    Help,       // -h or --help: print the usage to stdout, exit 0
    Usage       // a bad command line: print the error and the usage, exit -1
};

// Arguments from argv[1] on, left to right: options of a "-" and one letter,
// a value option followed by its value. Later options override earlier.
// On Usage, *error (when given) says what was wrong, without a line end.
ParseResult ParseOptions(int argc, const char* const* argv, Options* out, std::string* error = nullptr);

// The usage text for the program name (argv[0], or "master-agent" when null):
// every option with its meaning and default.
std::string UsageText(const char* program);

// The -p value: a plain decimal 0..65535, or "-1" (no SNMP port).
// false for anything else, including text that is not a number.
bool ParsePort(const char* text, bool* noSnmpPort, uint16_t* port);

}  // namespace master_agent

#endif
