#include "options.h"

#include <cstring>

namespace master_agent {

bool ParsePort(const char* text, bool* noSnmpPort, uint16_t* port) {
    if (!text)
        return false;
    if (strcmp(text, "-1") == 0) {
        *noSnmpPort = true;
        return true;
    }
    // Digits only: a value that is not a number must not silently become
    // port 0 (an ephemeral port nobody knows).
    if (*text == '\0' || strlen(text) > 5)
        return false;
    unsigned value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + unsigned(*p - '0');
    }
    if (value > 65535)
        return false;
    *noSnmpPort = false;
    *port = static_cast<uint16_t>(value);
    return true;
}

ParseResult ParseOptions(int argc, const char* const* argv, Options* out) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!arg || strlen(arg) != 2)
            return ParseResult::Usage;
        switch (arg[1]) {
        case 'f':
            if (i + 1 >= argc || !argv[i + 1])
                return ParseResult::Usage;
            out->configDir = argv[++i];
            break;
        case 'p':
            if (i + 1 >= argc)
                return ParseResult::Usage;
            if (!ParsePort(argv[++i], &out->noSnmpPort, &out->port))
                return ParseResult::Usage;
            out->havePort = !out->noSnmpPort;
            break;
        case 'd': out->service = false; break;
        case 's': out->service = true; break;
        case 'c': out->crashHandlers = false; break;
        case 'u': break;
        case 'v': return ParseResult::Version;
        default: return ParseResult::Usage;
        }
    }
    return ParseResult::Run;
}

std::string UsageText(const char* program) {
    std::string text = "Usage: ";
    text += program ? program : "tessaro";
    text += " -[fhpc]\n\n"
            "  -f <path>  specifies the location of configuration files\n"
            "  -h         this message\n"
            "  -p <port>  specifies the UDP port on which to listen for SNMP requests\n\n";
    return text;
}

}  // namespace master_agent
