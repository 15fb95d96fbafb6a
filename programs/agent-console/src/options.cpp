/*
 * Turns the command line into an Options record, with one table supplying the known letters, their
 * value ranges and the help text. ParseOptions looks up each letter, fetches a value if its kind
 * needs one, checks it and stores it. It stops at the first error and returns the message and exit
 * code in its result, leaving all printing to the caller.
 */
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace console {

namespace {

enum class Kind { Flag, Number, Text };

// min and max apply to Number entries only; the others carry zeros.
struct OptionDef {
    char letter;
    Kind kind;
    int min, max;
    const char* help;
};

// A new entry appears in the usage text by itself but also needs its own branch in ParseOptions.
// There an unmatched flag is taken as help, an unmatched text option as the command, and an
// unmatched number is dropped.
const OptionDef kOptions[] = {
    {'r', Kind::Number, 0, 9999, "Maximum number of retries"},
    {'t', Kind::Number, 1, 3600, "Timeout per retry (in seconds)"},
    {'p', Kind::Number, 1, 65535, "UDP port of agent to open console on"},
    {'l', Kind::Number, 1, 65535, "Console listening port"},
    {'n', Kind::Flag, 0, 0, "Don't resolve the host name"},
    {'h', Kind::Flag, 0, 0, "Show this command line help"},
    {'e', Kind::Flag, 0, 0, "Force encryption (even for local connections)"},
    {'w', Kind::Text, 0, 0, "Use password contained in this file (first line has password)"},
    {'c', Kind::Text, 0, 0, "Connect to console, execute this command and exit (6 when it reports an error)"},
};

const OptionDef* Find(char letter) {
    for (const auto& o : kOptions)
        if (o.letter == letter)
            return &o;
    return nullptr;
}

// A whole decimal number, optionally signed; nothing else.
bool ScanNumber(const char* text, long* value) {
    if (!*text)
        return false;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    // strtol skips leading blanks by itself, so the first character is checked separately. "12x"
    // fails because end stops at the x.
    if (errno == ERANGE || *end != '\0' || end == text || text[0] == ' ' || text[0] == '\t')
        return false;
    *value = v;
    return true;
}

std::string Format(const char* fmt, const std::string& a) {
    char buf[512];
    // fmt must hold exactly one %s. Longer results are cut to 511 characters.
    snprintf(buf, sizeof buf, fmt, a.c_str());
    return buf;
}

}  // namespace

std::string UsageText(const char* prog) {
    std::string s;
    char buf[512];
    snprintf(buf, sizeof buf, "Usage: %s [<options>] [<hostname>]\nOptions:\n", prog);
    s += buf;
    for (const auto& o : kOptions) {
        const char* arg = o.kind == Kind::Number ? "<num>" : o.kind == Kind::Text ? "<str>" : "";
        // The argument column is padded to seven characters so the help texts line up, as in "-r
        // <num>  Maximum number of retries (0..9999)".
        snprintf(buf, sizeof buf, "    -%c %-7s%s", o.letter, arg, o.help);
        s += buf;
        if (o.kind == Kind::Number) {
            snprintf(buf, sizeof buf, " (%d..%d)\n", o.min, o.max);
            s += buf;
        } else {
            s += "\n";
        }
    }
    return s;
}

// Values are stored as they are read, so after a failure *out may hold the options before the bad
// one. A repeated option or host name replaces the earlier one.
ParseResult ParseOptions(int argc, const char* const* argv, Options* out) {
    ParseResult r;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            out->host = arg;
            continue;
        }
        const OptionDef* o = Find(arg[1]);
        if (!o || arg[1] == '\0') {
            r.error = Format("Unknown parameter: %s\n", arg);
            r.showUsage = true;
            r.exitCode = kExitUsage;
            return r;
        }
        if (o->kind == Kind::Flag) {
            if (o->letter == 'n')
                out->noResolve = true;
            else if (o->letter == 'e')
                out->encrypt = true;
            else {
                // Help ends parsing at once: later arguments are not looked at, and ok is not set
                // although the exit code is kExitOk, so the caller prints the usage and leaves.
                out->help = true;
                r.showUsage = true;
                r.exitCode = kExitOk;
                return r;
            }
            continue;
        }
        // A value may be attached or separate: "-p161" and "-p 161" give the same result.
        const char* value = arg + 2;
        if (*value == '\0') {
            if (i + 1 >= argc) {
                r.error = Format("Missing argument to %s parameter\n", arg);
                r.exitCode = kExitUsage;
                return r;
            }
            // The next argument is taken even if it starts with a dash, so "-r -5" gets as far as
            // the range check and is refused there as outside 0..9999.
            value = argv[++i];
        }
        if (o->kind == Kind::Text) {
            if (o->letter == 'w') {
                out->havePasswordFile = true;
                out->passwordFile = value;
            } else {
                out->haveCommand = true;
                out->command = value;
            }
            continue;
        }
        long v = 0;
        if (!ScanNumber(value, &v)) {
            r.error = Format("Invalid value \"%s\"\n", value);
            r.exitCode = kExitUsage;
            return r;
        }
        if (v < o->min || v > o->max) {
            char buf[512];
            snprintf(buf, sizeof buf, "Value %s out of range (%d..%d)\n", value, o->min, o->max);
            r.error = buf;
            r.exitCode = kExitUsage;
            return r;
        }
        // The range check above has already bounded v by the table, so the casts to int lose
        // nothing.
        switch (o->letter) {
        case 'r': out->retries = static_cast<int>(v); break;
        case 't': out->timeout = static_cast<int>(v); break;
        case 'p': out->port = static_cast<int>(v); break;
        case 'l': out->listenPort = static_cast<int>(v); break;
        default: break;
        }
    }
    r.ok = true;
    return r;
}

}  // namespace console
