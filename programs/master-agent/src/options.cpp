/*
 * Turns the agent's argument list into an Options value in one pass from left to right, and builds
 * the usage text. The pass ends at the first help, version or faulty argument, so what follows is
 * not looked at. Options are stored as they are met, which means an early end leaves the earlier
 * ones already set in the output.
 */
#include "options.h"

#include <cstring>

namespace master_agent {

bool ParsePort(const char* text, bool* noSnmpPort, uint16_t* port) {
    if (!text)
        return false;
    // Tested before the digit loop, which would refuse the minus sign. The port keeps its earlier
    // value here.
    if (strcmp(text, "-1") == 0) {
        *noSnmpPort = true;
        return true;
    }
    // Digits only: a value that is not a number must not silently become
    // port 0 (an ephemeral port nobody knows).
    if (*text == '\0' || strlen(text) > 5)
        return false;
    // At most five digits get this far, so the value cannot pass 99999 and the sum cannot
    // overflow. Leading zeros are harmless: "00161" gives 161.
    unsigned value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + unsigned(*p - '0');
    }
    // Five digits can still be too many: "65536" passes the length test and stops here, with both
    // outputs untouched.
    if (value > 65535)
        return false;
    *noSnmpPort = false;
    *port = static_cast<uint16_t>(value);
    return true;
}

namespace {

// Returns Usage so that a caller can store the message and leave in one statement; a null error
// drops the text.
ParseResult Fail(std::string* error, std::string text) {
    if (error)
        *error = std::move(text);
    return ParseResult::Usage;
}

}  // namespace

ParseResult ParseOptions(int argc, const char* const* argv, Options* out, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        // A null entry is read as an empty string, which the length test below then refuses as an
        // unknown option.
        const char* arg = argv[i] ? argv[i] : "";
        // Must come before the length test, which accepts two characters only.
        if (strcmp(arg, "--help") == 0)
            return ParseResult::Help;
        if (arg[0] != '-' || strlen(arg) != 2)
            return Fail(error, std::string("unknown option \"") + arg + "\"");
        switch (arg[1]) {
        case 'f':
            // The next argument is taken whatever it looks like, so "-f -d" names a directory
            // "-d".
            if (i + 1 >= argc || !argv[i + 1] || !*argv[i + 1])
                return Fail(error, "-f needs a configuration directory");
            out->configDir = argv[++i];
            break;
        case 'p':
            if (i + 1 >= argc || !argv[i + 1])
                return Fail(error, "-p needs a port");
            // The index moves on only after success, because the message still needs the refused
            // value at i + 1.
            if (!ParsePort(argv[i + 1], &out->noSnmpPort, &out->port))
                return Fail(error, std::string("-p ") + argv[i + 1] +
                                       ": not a port (a number 0..65535, or -1 for no SNMP port)");
            ++i;
            // The last -p wins. After "-p -1 -p 16161" noSnmpPort is false again and havePort
            // true; after "-p 161 -p -1" port still holds 161 but havePort is false, so port
            // counts only with havePort.
            out->havePort = !out->noSnmpPort;
            break;
        case 'd': out->service = false; break;
        case 's': out->service = true; break;
        case 'c': out->crashHandlers = false; break;
        case 'u': break;   // accepted for older start scripts; has no effect
        case 'v': return ParseResult::Version;
        case 'h': return ParseResult::Help;
        default: return Fail(error, std::string("unknown option \"") + arg + "\"");
        }
    }
    return ParseResult::Run;
}

std::string UsageText(const char* program) {
    std::string text = "Usage: ";
    text += program ? program : "master-agent";
    text += " [-f <dir>] [-p <port>] [-d | -s] [-c] [-v] [-h]\n\n"
            "  -f <dir>    configuration directory holding init.cfg (default ../config,\n"
            "              relative to the working directory: start from bin/ or give -f)\n"
            "  -p <port>   SNMP UDP port 0..65535, or -1 for none (default: UdpPort of\n"
            "              init.cfg, else 161)\n"
            "  -d          run in the foreground, logging to standard error\n"
            "  -s          service mode (the default): detach, log to LogFile (agent.log)\n"
            "              in the configuration directory\n"
            "  -c          no crash handlers (let a crash dump core)\n"
            "  -v          print the version and exit\n"
            "  -h, --help  print this text and exit\n";
    return text;
}

}  // namespace master_agent
