// The console's own commands: snmp get, getnext, walk and set, save,
// subagent load, unload and list, terminate, help, var and quit; and the
// value forms the snmp commands read and print.
#include "console/console.h"
#include "agent/engine.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace corvel {
namespace {

// Counts bindings, not arguments: a set of 64 bindings has 192 argument tokens.
constexpr int kMaxBindings = 64;
constexpr int kMaxWalk = 10000;

// Both bounds are inclusive and *out changes only on success. A leading plus is accepted
// everywhere. Without allowMinus a minus is not skipped as a sign, so the digit loop refuses it.
bool ParseDecimal(const std::string& text, bool allowMinus, long long lo, long long hi, long long* out)
{
    // Twenty characters hold a sign and nineteen digits, enough for any long long. A NUL is
    // refused because strtoll would stop there and ignore the rest.
    if (text.empty() || text.size() > 20 || text.find('\0') != std::string::npos)
        return false;
    size_t i = 0;
    if (text[0] == '-' && allowMinus)
        i = 1;
    else if (text[0] == '+')
        i = 1;
    if (i >= text.size())
        return false;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9')
            return false;
    // errno must be cleared, since strtoll reports overflow through it but leaves an older value
    // standing on success.
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Bindings owned for the length of a command.
struct Bindings {
    std::vector<KX_VARBIND_T> vbs;
    // Every binding is initialised at once, so the destructor can free all of them even when a
    // command returns early with only some filled in.
    explicit Bindings(size_t n) : vbs(n)
    {
        for (auto& vb : vbs)
            KXVarBindInit(&vb);
    }
    ~Bindings()
    {
        for (auto& vb : vbs)
            KXVarBindFree(&vb);
    }
};

void PrintBinding(const KX_VARBIND_T& vb)
{
    ConsolePrint("%s = %s\n", ConsoleOidText(vb.oid).c_str(), ConsoleFormatValue(vb.value).c_str());
}

// Reads all identifiers before the first request, so one bad argument means that nothing is read
// or printed. After that each binding is its own request: a failed one does not stop the others,
// but makes the whole command return false.
bool SnmpGet(const CommandCall& call, bool next)
{
    size_t n = call.ArgCount();
    if (n == 0) {
        ConsolePrint("Usage: snmp %s <oid> ...\n", next ? "getnext" : "get");
        return false;
    }
    if (n > size_t(kMaxBindings)) {
        ConsolePrint("Error: at most %d identifiers\n", kMaxBindings);
        return false;
    }
    Bindings b(n);
    for (size_t i = 0; i < n; ++i) {
        if (!ConsoleParseOid(call.Arg(i), &b.vbs[i].oid)) {
            ConsolePrint("Error: argument %zu is not an object identifier\n", i + 1);
            return false;
        }
    }
    bool ok = true;
    for (auto& vb : b.vbs) {
        RequestInfo ri = ConsoleRequest();
        if (next) {
            if (!RouteGetNext(&vb, ri))
                ok = false;
        } else {
            RouteGet(&vb, ri);
            // For a plain get, a missing object shows in the type of the returned value. It is
            // still printed below, as the matching "No Such ..." text, and the command counts as
            // failed.
            int t = vb.value.type;
            if (t == KX_ASN_NOSUCHOBJECT || t == KX_ASN_NOSUCHINSTANCE || t == KX_ASN_ENDOFMIBVIEW)
                ok = false;
        }
        PrintBinding(vb);
    }
    return ok;
}

// Without an argument the root stays as KXObjidInit left it and the walk starts at the beginning
// of the tree. Finding nothing is not an error: once the arguments are accepted the result is
// true.
bool SnmpWalk(const CommandCall& call)
{
    KX_OBJID_T root;
    KXObjidInit(&root);
    if (call.ArgCount() > 1 || (call.ArgCount() == 1 && !ConsoleParseOid(call.Arg(0), &root))) {
        ConsolePrint("Usage: snmp walk [<oid>]\n");
        return false;
    }
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    vb.oid = root;
    int count = 0;
    // vb carries the position of the walk: each RouteGetNext starts from the identifier the last
    // one left in it. As the first step already moves past the root, an object that sits exactly
    // at the root is not printed.
    while (count < kMaxWalk) {
        if (!RouteGetNext(&vb, ConsoleRequest()))
            break;
        // A getnext does not stop at the end of a subtree, so the first object outside the root
        // ends the walk and must be tested before it is printed.
        if (!KXObjidIsPrefix(&root, &vb.oid))
            break;
        PrintBinding(vb);
        ++count;
    }
    // The message depends on the count alone, so it also appears when the subtree holds exactly
    // 10000 objects.
    if (count >= kMaxWalk)
        ConsolePrint("(walk stopped after %d objects)\n", kMaxWalk);
    KXVarBindFree(&vb);
    return true;
}

// Takes the arguments in threes and sends all bindings in a single RouteSet. Every triple is
// parsed first, so a mistake in a later one means that no set is sent at all.
bool SnmpSet(const CommandCall& call)
{
    size_t n = call.ArgCount();
    if (n == 0 || n % 3 != 0) {
        ConsolePrint("Usage: snmp set <oid> <type> <value> ...   (types: i u t c s x o a)\n");
        return false;
    }
    size_t count = n / 3;
    if (count > size_t(kMaxBindings)) {
        ConsolePrint("Error: at most %d bindings\n", kMaxBindings);
        return false;
    }
    Bindings b(count);
    // Binding i takes arguments 3i, 3i+1 and 3i+2, so with six arguments the second binding reads
    // numbers 3 to 5. The messages count bindings from 1.
    for (size_t i = 0; i < count; ++i) {
        const Token& oidTok = call.Arg(3 * i);
        const Token& typeTok = call.Arg(3 * i + 1);
        if (!ConsoleParseOid(oidTok, &b.vbs[i].oid)) {
            ConsolePrint("Error: binding %zu: not an object identifier\n", i + 1);
            return false;
        }
        // A type that is not a plain word, such as a quoted "i", becomes an empty string and fails
        // the length check just below.
        std::string type = typeTok.IsWord() ? typeTok.Text() : std::string();
        if (type.size() != 1) {
            ConsolePrint("Error: binding %zu: the type is one of i u t c s x o a\n", i + 1);
            return false;
        }
        std::string error;
        if (!ConsoleParseTypedValue(type[0], call.Arg(3 * i + 2), &b.vbs[i], &error)) {
            ConsolePrint("Error: binding %zu: %s\n", i + 1, error.c_str());
            return false;
        }
    }
    int errIndex = 0;
    int status = RouteSet(b.vbs.data(), int(count), ConsoleRequest(), &errIndex);
    if (status != KX_ERR_NOERROR) {
        ConsolePrint("Error: %s (%d) in binding %d\n", ConsoleErrorName(status), status, errIndex);
        return false;
    }
    for (auto& vb : b.vbs)
        PrintBinding(vb);
    return true;
}

bool Save(const CommandCall&)
{
    if (SaveState()) {
        ConsolePrint("Configuration saved to %s\n", SaveStatePath().c_str());
        return true;
    }
    ConsolePrint("Error: the configuration could not be saved (see the log)\n");
    return false;
}

// Returns the id of a loaded module, or 0 when there is none. An argument that reads as a number
// from 1 to INT_MAX is taken as an id only: if no module has it, names are not searched. Otherwise
// the name has to match exactly, including case.
int FindModule(const std::string& arg)
{
    long long num = 0;
    if (ParseDecimal(arg, false, 1, INT_MAX, &num))
        return KXSubAgentGetPath(int(num)) ? int(num) : 0;
    for (int id = KXSubAgentGetNext(0); id > 0; id = KXSubAgentGetNext(id)) {
        const char* name = KXSubAgentGetPath(id);
        if (name && arg == name)
            return id;
    }
    return 0;
}

bool SubagentLoad(const CommandCall& call)
{
    if (call.ArgCount() != 1 || !call.Arg(0).IsWord()) {
        ConsolePrint("Usage: subagent load <name>\n");
        return false;
    }
    std::string name = call.Arg(0).Text();
    if (!ModuleNameValid(name)) {
        ConsolePrint("Error: \"%s\" is not a module name (plain names only)\n", name.c_str());
        return false;
    }
    // Loading a module that is already there is refused here, before KXSubAgentLoad is called.
    if (FindModule(name) > 0) {
        ConsolePrint("Error: module %s is already loaded\n", name.c_str());
        return false;
    }
    int id = KXSubAgentLoad(name.c_str(), 0);
    if (id <= 0) {
        ConsolePrint("Error: module %s could not be loaded (see the log)\n", name.c_str());
        return false;
    }
    ConsolePrint("Loaded module %s (%d)\n", name.c_str(), id);
    return true;
}

bool SubagentUnload(const CommandCall& call)
{
    if (call.ArgCount() != 1 || !call.Arg(0).IsWord()) {
        ConsolePrint("Usage: subagent unload <name|id>\n");
        return false;
    }
    std::string arg = call.Arg(0).Text();
    int id = FindModule(arg);
    if (id <= 0) {
        ConsolePrint("Error: no module %s is loaded\n", arg.c_str());
        return false;
    }
    // The name and the reference count have to be taken before the unload. Afterwards the path may
    // be gone, and the two are what tells the possible outcomes apart.
    std::string name = KXSubAgentGetPath(id);
    int before = MasterGetSubAgentRefCount(id);
    KXSubAgentUnload(id, 0);
    // The module counts as unloaded when its id has no path any more, or when its name no longer
    // leads to that id. The second test covers an id that now belongs to another module.
    if (!KXSubAgentGetPath(id) || FindModule(name) != id) {
        ConsolePrint("Unloaded module %s (%d)\n", name.c_str(), id);
        return true;
    }
    int after = MasterGetSubAgentRefCount(id);
    // The module is still there, so the count decides. Going from 2 to 1 means that this command
    // released its hold and others remain, which is a success. Staying at 2 means that nothing was
    // released, which is reported as an error.
    if (after < before) {
        ConsolePrint("Module %s (%d) stays loaded: other modules still use it\n", name.c_str(), id);
        return true;
    }
    ConsolePrint("Error: module %s (%d) was not loaded from the console or configuration; other modules hold it\n",
                 name.c_str(), id);
    return false;
}

bool SubagentList(const CommandCall&)
{
    ConsolePrint("%4s %4s  %-20s %s\n", "id", "refs", "name", "description");
    // KXSubAgentGetNext starts from 0 and gives the id after the one passed in; a result of 0 or
    // less ends the list.
    for (int id = KXSubAgentGetNext(0); id > 0; id = KXSubAgentGetNext(id)) {
        const char* name = KXSubAgentGetPath(id);
        const KX_SUBAGENT_INFO_T* info = KXSubAgentGetInfo(id);
        ConsolePrint("%4d %4d  %-20s %s\n", id, MasterGetSubAgentRefCount(id), name ? name : "",
                     info && info->description ? info->description : "");
    }
    return true;
}

bool Terminate(const CommandCall& call)
{
    // A quoted argument leaves arg empty and so gets the usage message. Only the plain words yes
    // and now skip the question.
    std::string arg = call.ArgCount() == 1 && call.Arg(0).IsWord() ? call.Arg(0).Text() : "";
    if (call.ArgCount() > 1 || (call.ArgCount() == 1 && arg != "yes" && arg != "now")) {
        ConsolePrint("Usage: terminate [yes]\n");
        return false;
    }
    // The question is asked only without an argument and where a session can answer it. Without
    // such a session a bare "terminate" goes on to stop the agent at once.
    if (arg.empty() && ConsoleCanAskInput()) {
        ConsolePrint("Terminate the master agent? (yes/no) ");
        // Runs later, when the session passes on the next line. Only an exact "yes" or "y"
        // terminates. Declining is a valid answer and returns true as well.
        ConsoleAskInput([](const std::string& answer) {
            if (answer == "yes" || answer == "y") {
                KXLog(3, "Console: terminating the master agent");
                ConsolePrint("Terminating the master agent\n");
                LoopRequestStop();
                return true;
            }
            ConsolePrint("Not terminated\n");
            return true;
        });
        // True here means only that the question was asked; the handler above settles the outcome.
        return true;
    }
    KXLog(3, "Console: terminating the master agent");
    ConsolePrint("Terminating the master agent\n");
    LoopRequestStop();
    return true;
}

bool Help(const CommandCall& call)
{
    auto list = ConsoleListCommands();
    if (!call.rest.empty()) {
        // The words in lower case, one blank between them.
        std::string want;
        // Leading blanks are dropped and runs of blanks and tabs shrink to one, so "SNMP   Get" is
        // looked up as "snmp get". A trailing blank may be left over and is removed after the
        // loop.
        for (char c : call.rest) {
            if (c == ' ' || c == '\t') {
                if (!want.empty() && want.back() != ' ')
                    want += ' ';
                continue;
            }
            want += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        }
        while (!want.empty() && want.back() == ' ')
            want.pop_back();
        for (auto& c : list) {
            // An exact match is shown alone and ends the search, even if longer commands start
            // with the same words. When a command has no usage text its words are printed instead.
            if (c[0] == want) {
                ConsolePrint("%s\n    %s\n", c[1].empty() ? c[0].c_str() : c[1].c_str(), c[2].c_str());
                return true;
            }
        }
        // The first words of several commands ("help snmp"): list them all.
        bool any = false;
        for (auto& c : list) {
            // The added blank makes the match end at a whole word: "subagent" lists the load,
            // unload and list commands, while "sub" finds none of them.
            if (c[0].compare(0, want.size() + 1, want + " ") == 0) {
                ConsolePrint("%s\n    %s\n", c[1].empty() ? c[0].c_str() : c[1].c_str(), c[2].c_str());
                any = true;
            }
        }
        if (any)
            return true;
        // Text longer than 64 characters is shown as dots to keep the error line short.
        ConsolePrint("Error: no command \"%s\"\n", want.size() > 64 ? "..." : want.c_str());
        return false;
    }
    ConsolePrint("Commands:\n");
    for (auto& c : list)
        ConsolePrint("  %-40s %s\n", c[1].empty() ? c[0].c_str() : c[1].c_str(), c[2].c_str());
    return true;
}

bool Var(const CommandCall& call)
{
    if (call.ArgCount() == 0) {
        for (auto& [name, value] : ConsoleListVars())
            ConsolePrint("%s=%s\n", name.c_str(), ConsoleQuote(value).c_str());
        return true;
    }
    if (call.ArgCount() != 1) {
        ConsolePrint("Usage: var [<name>=<value>]\n");
        return false;
    }
    std::string text = call.Arg(0).Text();
    const TokenPart& first = call.Arg(0).parts[0];
    // The '=' has to be in an unquoted first part, so name="a b" works and "name=a b" in quotes
    // does not. As that part comes first in the joined text, the same offset also splits text
    // below.
    size_t eq = first.quoted ? std::string::npos : first.text.find('=');
    if (eq == std::string::npos || eq == 0) {
        ConsolePrint("Usage: var [<name>=<value>]\n");
        return false;
    }
    std::string name = text.substr(0, eq);
    std::string value = text.substr(eq + 1);
    // An empty value removes the variable. The result is not checked, so removing a name that was
    // never set succeeds too.
    if (value.empty()) {
        ConsoleUnsetVar(name);
    } else if (!ConsoleSetVar(name, value)) {
        ConsolePrint("Error: console variables are limited to %zu, with %zu bytes of names and values in all; "
                     "not set (\"var <name>=\" removes one)\n",
                     kConsoleMaxVars, kConsoleMaxVarBytes);
        return false;
    }
    return true;
}

// Serves both quit and exit. Being able to ask for input is the test for an open session, so a
// line that runs without one gets the error and ends nothing.
bool Quit(const CommandCall&)
{
    if (!ConsoleCanAskInput()) {
        ConsolePrint("Error: not in a console session\n");
        return false;
    }
    ConsoleRequestSessionEnd();
    return true;
}

}  // namespace

RequestInfo ConsoleRequest()
{
    // InternalRequest carries the authority of a file applied for a request.
    RequestInfo ri = InternalRequest();
    // Only the remove permission is changed; the rest of the request stays as InternalRequest gave
    // it.
    ri.removePermission = KX_REMOVE_PERMITTED;
    return ri;
}

// Hands over each arc as soon as it is read, so add may already have taken some when a later one
// fails. Text with nothing from start on returns true without a call, which is why ParseIndex and
// ConsoleParseOid refuse empty text themselves.
bool ParseDottedArcs(const std::string& text, size_t start, const std::function<bool(uint32_t)>& add)
{
    size_t i = start;
    while (i < text.size()) {
        size_t j = i;
        unsigned long long v = 0;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
            v = v * 10 + unsigned(text[j] - '0');
            // Checked after every digit, so v is at most 4294967295 before the next multiplication
            // and cannot wrap in 64 bits however long the arc is. 4294967296 is refused at its
            // last digit.
            if (v > 0xffffffffull)
                return false;
            ++j;
        }
        // No digits read means an empty arc or a foreign character: "1..3" fails here on the turn
        // after its first dot.
        if (j == i || !add(uint32_t(v)))
            return false;
        // A dot is accepted only with something after it, so "1.3." fails here.
        if (j < text.size()) {
            if (text[j] != '.' || j + 1 >= text.size())
                return false;
            ++j;
        }
        i = j;
    }
    return true;
}

// Builds the identifier in a local copy, so *oid is untouched on false. One leading dot is
// optional, so "1.3" and ".1.3" give the same result, but a dot alone is refused.
bool ConsoleParseOid(const Token& tok, KX_OBJID_T* oid)
{
    if (tok.parts.empty())
        return false;
    std::string text = tok.Text();
    if (text.empty() || text.find('\0') != std::string::npos)
        return false;
    KX_OBJID_T o;
    KXObjidInit(&o);
    size_t i = text[0] == '.' ? 1 : 0;
    if (i >= text.size())
        return false;
    const bool ok = ParseDottedArcs(text, i, [&o](uint32_t arc) {
        // Refusing the arc makes ParseDottedArcs fail. Without this check a long identifier would
        // be written past the end of ids.
        if (o.len >= KX_MAX_OID_LEN)
            return false;
        o.ids[o.len++] = arc;
        return true;
    });
    if (!ok)
        return false;
    *oid = o;
    return true;
}

// Writes a leading dot, as in ".1.3.6", which ConsoleParseOid reads back. An identifier without
// arcs prints as "." and cannot be read back.
std::string ConsoleOidText(const KX_OBJID_T& oid)
{
    std::string s;
    for (uint32_t i = 0; i < oid.len && i < KX_MAX_OID_LEN; ++i)
        s += "." + std::to_string(oid.ids[i]);
    return s.empty() ? "." : s;
}

// The letter picks both the type and the way the text is read. Numbers are range-checked before
// the cast to 32 bits, and octet values are limited to 65535 bytes. On false *error holds the
// message for the caller to print.
bool ConsoleParseTypedValue(char letter, const Token& tok, KX_VARBIND_T* vb, std::string* error)
{
    std::string text = tok.Text();
    long long num = 0;
    switch (letter) {
    case 'i':
        if (!ParseDecimal(text, true, INT32_MIN, INT32_MAX, &num)) {
            *error = "not a 32-bit integer";
            return false;
        }
        KXVarBindSetInt(vb, KX_ASN_INTEGER, int32_t(num));
        return true;
    case 'u':
    case 't':
    case 'c':
        if (!ParseDecimal(text, false, 0, UINT32_MAX, &num)) {
            *error = "not an unsigned 32-bit number";
            return false;
        }
        KXVarBindSetUInt(vb, letter == 'u' ? KX_ASN_GAUGE32 : letter == 't' ? KX_ASN_TIMETICKS : KX_ASN_COUNTER32,
                         uint32_t(num));
        return true;
    // The text is stored byte for byte, so zero bytes and an empty string are both accepted.
    case 's':
        if (text.size() > 65535) {
            *error = "string longer than 65535 bytes";
            return false;
        }
        if (!KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, text.data(), int(text.size()))) {
            *error = "out of memory";
            return false;
        }
        return true;
    case 'x': {
        std::string bytes;
        if (!ConsoleParseHex(text, &bytes)) {
            *error = "bad hex value (pairs of hex digits, as in \"0A 1B\")";
            return false;
        }
        if (bytes.size() > 65535) {
            *error = "value longer than 65535 bytes";
            return false;
        }
        if (!KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, bytes.data(), int(bytes.size()))) {
            *error = "out of memory";
            return false;
        }
        return true;
    }
    case 'o': {
        KX_OBJID_T value;
        if (!ConsoleParseOid(tok, &value)) {
            *error = "not an object identifier";
            return false;
        }
        KXVarBindSetObjid(vb, &value);
        return true;
    }
    case 'a': {
        in_addr a;
        // inet_pton stops at a NUL and would accept an address with anything behind it, so the NUL
        // is refused first.
        if (text.find('\0') != std::string::npos || inet_pton(AF_INET, text.c_str(), &a) != 1) {
            *error = "not an IPv4 address";
            return false;
        }
        KXVarBindSetUInt(vb, KX_ASN_IPADDRESS, a.s_addr);
        return true;
    }
    default:
        *error = "unknown type (one of i u t c s x o a)";
        return false;
    }
}

std::string ConsoleFormatValue(const KX_ASNVALUE_T& v)
{
    char buf[64];
    switch (v.type) {
    case KX_ASN_INTEGER:
        return "INTEGER: " + std::to_string(v.v.i);
    case KX_ASN_COUNTER32:
        return "Counter32: " + std::to_string(v.v.u);
    case KX_ASN_GAUGE32:
        return "Gauge32: " + std::to_string(v.v.u);
    case KX_ASN_TIMETICKS:
        return "Timeticks: " + std::to_string(v.v.u);
    case KX_ASN_COUNTER64:
        // The high half is widened before the shift, because shifting a 32-bit value by 32 is
        // undefined. High 1 and low 5 give 4294967301.
        return "Counter64: " + std::to_string((uint64_t(v.v.c64.high) << 32) | v.v.c64.low);
    case KX_ASN_IPADDRESS: {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&v.v.ip);
        snprintf(buf, sizeof buf, "IpAddress: %u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        return buf;
    }
    case KX_ASN_OBJID:
        return "OID: " + ConsoleOidText(v.v.oid);
    case KX_ASN_OCTETSTRING:
    case KX_ASN_BITSTRING:
    case KX_ASN_OPAQUE: {
        // A string must not be built from a null pointer, so a value without data is treated as
        // empty whatever its length says.
        std::string bytes(v.v.os.data ? reinterpret_cast<const char*>(v.v.os.data) : "",
                          v.v.os.data ? v.v.os.len : 0);
        // Only octet strings are shown as readable text, and only when all their bytes are clean.
        // Bit strings and opaque values are printed in hex even if they would be readable.
        if (v.type == KX_ASN_OCTETSTRING && ConsoleIsCleanText(bytes))
            return "STRING: " + ConsoleQuote(bytes);
        const char* name = v.type == KX_ASN_BITSTRING ? "BITS: " : v.type == KX_ASN_OPAQUE ? "Opaque: " : "Hex-STRING: ";
        return name + ConsoleHex(bytes);
    }
    case KX_ASN_NULL:
        return "NULL";
    case KX_ASN_NOSUCHOBJECT:
        return "No Such Object available on this agent at this OID";
    case KX_ASN_NOSUCHINSTANCE:
        return "No Such Instance currently exists at this OID";
    case KX_ASN_ENDOFMIBVIEW:
        return "No more variables left in this MIB View (It is past the end of the MIB tree)";
    default:
        snprintf(buf, sizeof buf, "(type 0x%02x)", v.type);
        return buf;
    }
}

// The status is the index into the table, so the order follows the SNMP error numbers: 5 is genErr
// and 18 is inconsistentName. A name put in the middle would shift every one after it. Negative
// and larger numbers get the fallback text.
const char* ConsoleErrorName(int status)
{
    static const char* const names[] = {
        "noError", "tooBig", "noSuchName", "badValue", "readOnly", "genErr", "noAccess", "wrongType",
        "wrongLength", "wrongEncoding", "wrongValue", "noCreation", "inconsistentValue",
        "resourceUnavailable", "commitFailed", "undoFailed", "authorizationError", "notWritable",
        "inconsistentName"};
    if (status >= 0 && size_t(status) < sizeof names / sizeof names[0])
        return names[status];
    return "unknown error";
}

void ConsoleInstallBuiltins()
{
    // The two closing flags are replayable and outsideRouting. The get, getnext, set and var
    // commands may run from saved state. Save, subagent load and unload, and terminate act outside
    // request routing. The others leave both flags false.
    ConsoleAddCommand("snmp get", "Read objects of the agent.", "snmp get <oid> ...",
                      [](const CommandCall& c) { return SnmpGet(c, false); }, true);
    ConsoleAddCommand("snmp getnext", "Read the objects that follow.", "snmp getnext <oid> ...",
                      [](const CommandCall& c) { return SnmpGet(c, true); }, true);
    ConsoleAddCommand("snmp walk", "Read every object under an identifier.", "snmp walk [<oid>]", SnmpWalk);
    ConsoleAddCommand("snmp set", "Write objects in one request (types i u t c s x o a).",
                      "snmp set <oid> <type> <value> ...", SnmpSet, true);
    ConsoleAddCommand("save", "Save the agent's state now.", "save", Save, false, true);
    ConsoleAddCommand("subagent load", "Load a module by its name.", "subagent load <name>", SubagentLoad, false,
                      true);
    ConsoleAddCommand("subagent unload", "Unload a module loaded from the console or configuration.",
                      "subagent unload <name|id>", SubagentUnload, false, true);
    ConsoleAddCommand("subagent list", "List the loaded modules.", "subagent list", SubagentList);
    ConsoleAddCommand("terminate", "Stop the master agent.", "terminate [yes]", Terminate, false, true);
    ConsoleAddCommand("help", "List the commands, or show one.", "help [<command>]", Help);
    ConsoleAddCommand("var", "List console variables, or set one (empty value: remove).",
                      "var [<name>=<value>]", Var, true);
    ConsoleAddCommand("quit", "End the console session.", "quit", Quit);
    ConsoleAddCommand("exit", "End the console session.", "exit", Quit);
}

}  // namespace corvel
