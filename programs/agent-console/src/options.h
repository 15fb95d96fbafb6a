// Command line of agent-console.
#ifndef AGENT_CONSOLE_OPTIONS_H
#define AGENT_CONSOLE_OPTIONS_H

#include <string>
#include <vector>

namespace console {

// Exit codes. Every failure ends with a code of its own, so scripts using -c
// can tell that nothing ran.
enum ExitCode {
    kExitOk = 0,           // normal end, or -h
    kExitRefused = 1,      // password file, host, handshake failure or refusal
    kExitUsage = 2,        // unknown option, missing or bad value
    kExitNetwork = 3,      // local socket could not be made, bound or used
    kExitTimedOut = 4,     // the agent never called back
    kExitDisconnected = 5, // the agent went away without ending the console
    kExitCommandFailed = 6 // -c: the command reported an error ("Error:" or "Usage:" line)
};

struct Options {
    std::string host = "127.0.0.1";
    int retries = 9;
    int timeout = 1;
    int port = 0;        // 0: not given
    int listenPort = 0;  // 0: any free port
    bool noResolve = false;
    bool help = false;
    bool encrypt = false;
    bool havePasswordFile = false;
    std::string passwordFile;
    bool haveCommand = false;
    std::string command;
};

struct ParseResult {
    bool ok = false;
    bool showUsage = false;  // print the usage (after -h or an unknown letter)
    int exitCode = kExitOk;  // when !ok or help
    std::string error;       // message to print first, with its newline
};

// Parses argv[1..argc). On -h, ok is false, showUsage true, exit code 0.
ParseResult ParseOptions(int argc, const char* const* argv, Options* out);
// "Usage: <prog> [<options>] [<hostname>]" and one line per option.
std::string UsageText(const char* prog);

}  // namespace console

#endif
