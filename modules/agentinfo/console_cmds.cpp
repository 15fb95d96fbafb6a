/*
 * Each handler turns its wide argument into a narrow string, then takes one of two paths: an empty
 * argument reads a scalar through KXMibGet and prints it, anything else is parsed and written
 * through KXMibSet. No value is kept here; the agent owns them, so a refusal beyond plain syntax
 * comes back as an error status that the handler prints. A handler returns 0 only when the
 * argument cannot be narrowed, and 1 otherwise, even after a refused SET. The command table at the
 * end drives both registration and removal.
 */
#include "console_cmds.h"

#include "angle.h"
#include "checks.h"

#include <kx/kx.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace teagentmib {

namespace {

// arguments longer than this are refused
constexpr size_t kMaxArg = 255;

// The closing .0 is the instance of a scalar; SNMP requests name the instance, not the object
// itself.
const char kEvent[] = ".1.3.6.1.4.1.1977.1.3.3.0";
const char kInterval[] = ".1.3.6.1.4.1.1977.1.2.3.0";
const char kCommunity[] = ".1.3.6.1.4.1.1977.1.2.4.0";
const char kLocation[] = ".1.3.6.1.4.1.1977.1.1.3.1.0";
const char kLatitude[] = ".1.3.6.1.4.1.1977.1.1.3.2.0";
const char kLongitude[] = ".1.3.6.1.4.1.1977.1.1.3.3.0";
const char kUniqueId[] = ".1.3.6.1.4.1.1977.1.1.2.1.0";

// A scalar's value through the agent; false when it does not answer.
bool Read(const char* oid, KX_VARBIND_T* vb)
{
    // The callers free the binding even after a false return, so it is initialised before anything
    // can fail.
    KXVarBindInit(vb);
    KXObjidSetStr(&vb->oid, oid);
    return KXMibGet(vb) == 1;
}

// Gives 0 when the agent does not answer or answers with another type, so 0 alone does not prove
// that the scalar holds 0.
int ReadInt(const char* oid)
{
    KX_VARBIND_T vb;
    int v = 0;
    if (Read(oid, &vb) && vb.value.type == KX_ASN_INTEGER)
        v = vb.value.v.i;
    KXVarBindFree(&vb);
    return v;
}

std::string ReadBytes(const char* oid)
{
    KX_VARBIND_T vb;
    std::string s;
    // The copy goes by length, not up to a zero byte, because angles and identifiers may contain
    // zero octets. It is made before the binding is freed; no answer, another type or no octets
    // gives an empty string.
    if (Read(oid, &vb) && vb.value.type == KX_ASN_OCTETSTRING && vb.value.v.os.len)
        s.assign(reinterpret_cast<const char*>(vb.value.v.os.data), vb.value.v.os.len);
    KXVarBindFree(&vb);
    return s;
}

// The error status of the SET, 0 on success.
int WriteInt(const char* oid, int value)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, oid);
    KXVarBindSetInt(&vb, KX_ASN_INTEGER, value);
    KX_SNMPERROR_T err{};
    int rc = KXMibSet(&vb, &err);
    KXVarBindFree(&vb);
    return rc;
}

int WriteBytes(const char* oid, const void* bytes, size_t n)
{
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXObjidSetStr(&vb.oid, oid);
    KXVarBindSetOctets(&vb, KX_ASN_OCTETSTRING, bytes, (int)n);
    KX_SNMPERROR_T err{};
    int rc = KXMibSet(&vb, &err);
    KXVarBindFree(&vb);
    return rc;
}

// A whole decimal number, nothing else.
bool ParseInt(const std::string& text, int* out)
{
    if (text.empty())
        return false;
    // strtol reports overflow only through errno and never clears it, so an older error would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    // "12x" stops at the x and is refused. 3000000000 fits a 64-bit long without an error, so the
    // int range needs its own test before the cast.
    if (errno || !end || *end || v < INT_MIN || v > INT_MAX)
        return false;
    *out = (int)v;
    return true;
}

// Text arguments may be given in double quotes.
std::string Unquote(const std::string& s)
{
    // The size test keeps a lone quote from counting as both the opening and the closing one. Only
    // one pair is removed.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        return s.substr(1, s.size() - 2);
    return s;
}

int SetEvent(const wchar_t* arg, void*)
{
    std::string a;
    if (!NarrowArgument(arg, kMaxArg, &a)) {
        KXConsolePrintf(L"Invalid event index\n");
        return 0;
    }
    if (a.empty()) {
        KXConsolePrintf(L"last event pulsed was %d\n", ReadInt(kEvent));
        return 1;
    }
    int index;
    if (!ParseInt(a, &index)) {
        KXConsolePrintf(L"Invalid event index - %s\n", a.c_str());
        return 1;
    }
    // The text was a number, but only the agent can tell whether such an event exists; a nonzero
    // status is its refusal.
    if (int rc = WriteInt(kEvent, index))
        KXConsolePrintf(L"Cannot pulse event %d (ERROR= %d - event does not exist?)\n", index, rc);
    return 1;
}

int SetHeartbeat(const wchar_t* arg, void*)
{
    std::string a;
    if (!NarrowArgument(arg, kMaxArg, &a)) {
        KXConsolePrintf(L"Invalid interval\n");
        return 0;
    }
    if (a.empty()) {
        KXConsolePrintf(L"heartbeat interval is %d\n", ReadInt(kInterval));
        return 1;
    }
    int seconds;
    if (!ParseInt(a, &seconds)) {
        KXConsolePrintf(L"Invalid interval - %s\n", a.c_str());
        return 1;
    }
    if (int rc = WriteInt(kInterval, seconds))
        KXConsolePrintf(L"Cannot set heartbeat interval (ERROR: %d)\n", rc);
    return 1;
}

int SetHeartbeatStr(const wchar_t* arg, void*)
{
    std::string a;
    if (!NarrowArgument(arg, kMaxArg, &a))
        return 0;
    if (a.empty()) {
        KXConsolePrintf(L"heartbeat community is \"%s\"\n", ReadBytes(kCommunity).c_str());
        return 1;
    }
    // Quotes come off after the test for an empty argument, so a pair of quotes with nothing
    // inside writes an empty community, while no argument at all shows the current one.
    a = Unquote(a);
    if (int rc = WriteBytes(kCommunity, a.data(), a.size()))
        KXConsolePrintf(L"Cannot set heartbeat community (ERROR: %d)\n", rc);
    return 1;
}

int SetLocation(const wchar_t* arg, void*)
{
    std::string a;
    if (!NarrowArgument(arg, kMaxArg, &a))
        return 0;
    if (a.empty()) {
        KXConsolePrintf(L"location description is \"%s\"\n", ReadBytes(kLocation).c_str());
        return 1;
    }
    a = Unquote(a);
    if (int rc = WriteBytes(kLocation, a.data(), a.size()))
        KXConsolePrintf(L"Cannot set location description (ERROR: %d)\n", rc);
    return 1;
}

// Shared by the latitude and longitude commands; the orientation selects the scalar, the limits of
// the angle and the wording of the messages.
int SetAngle(const wchar_t* arg, CDecimalAngle::EOrientation orientation)
{
    const bool lat = orientation == CDecimalAngle::LATITUDE;
    const char* oid = lat ? kLatitude : kLongitude;
    std::string a;
    if (!NarrowArgument(arg, kMaxArg, &a))
        return 0;
    CDecimalAngle angle(orientation);
    if (a.empty()) {
        std::string octets = ReadBytes(oid);
        // The result is not looked at: octets that are refused leave the angle as it was
        // constructed, and that is what gets printed.
        angle.Set(reinterpret_cast<const unsigned char*>(octets.data()), octets.size());
        KXConsolePrintf(lat ? L"latitude is \"%s\"\n" : L"longitude is \"%s\"\n", angle.ToDisplayString().c_str());
        return 1;
    }
    if (!angle.Set(a.c_str())) {
        KXConsolePrintf(L"Argument has invalid format\n");
        return 1;
    }
    // The scalar takes the binary form of sign, degrees, minutes, seconds and hundredths:
    // "-0453015.07" is sent as '-', 45, 30, 15, 7.
    unsigned char octets[5];
    angle.ToString(octets);
    if (int rc = WriteBytes(oid, octets, sizeof octets))
        KXConsolePrintf(lat ? L"Cannot set latitude (ERROR: %d)\n" : L"Cannot set longitude (ERROR: %d)\n", rc);
    return 1;
}

int SetLatitude(const wchar_t* arg, void*)
{
    return SetAngle(arg, CDecimalAngle::LATITUDE);
}

int SetLongitude(const wchar_t* arg, void*)
{
    return SetAngle(arg, CDecimalAngle::LONGITUDE);
}

int SetUniqueId(const wchar_t* arg, void*)
{
    std::string a;
    if (!NarrowArgument(arg, kMaxArg, &a))
        return 0;
    if (a.empty()) {
        std::string id = ReadBytes(kUniqueId);
        KXConsolePrintf(L"unique identifier is \"%s\"\n",
                        UniqueIdText(reinterpret_cast<const unsigned char*>(id.data()), id.size()).c_str());
        return 1;
    }
    std::vector<unsigned char> bytes;
    // Hex pairs separated by blanks become raw bytes, so "01 ab ff" writes three octets. Unlike
    // the community and the location, the argument does not pass through Unquote.
    if (!ParseUniqueId(a.c_str(), &bytes)) {
        KXConsolePrintf(L"Invalid identifier\n");
        return 1;
    }
    if (int rc = WriteBytes(kUniqueId, bytes.data(), bytes.size()))
        KXConsolePrintf(L"Cannot set unique identifier (ERROR: %d)\n", rc);
    return 1;
}

struct Command {
    const wchar_t* words;
    const wchar_t* help;
    const wchar_t* usage;
    KX_CONSOLE_FN fn;
};

// The words are the key for registering and for removing a command, so a new command needs just
// its handler and a row here.
const Command kCommands[] = {
    {L"set event", L"Pulse an RMON event.", L"set event [<event index>]", SetEvent},
    {L"set heartbeat", L"Set agent's heartbeat frequency.", L"set heartbeat [<interval>]", SetHeartbeat},
    {L"set heartbeatstr", L"Set community for agent's heartbeat.", L"set heartbeatstr [<community>]",
     SetHeartbeatStr},
    {L"set location", L"Set description for system's location.", L"set location [<description>]", SetLocation},
    {L"set latitude", L"Set the latitude of the system's location.", L"set latitude [[+/-]<DDMMSS>[.<SS>]]",
     SetLatitude},
    {L"set longitude", L"Set the longitude of the system's location.", L"set longitude [[+/-]<DDDMMSS>[.<SS>]]",
     SetLongitude},
    {L"set uniqueid", L"Set the unique identifier for the agent.", L"set uniqueid [<unquoted hex string>]",
     SetUniqueId},
};

}  // namespace

void RegisterCommands()
{
    // A failed registration is logged and the loop goes on, so the remaining commands stay usable.
    for (const Command& c : kCommands)
        if (!KXConsoleRegisterCommand(c.words, c.help, c.usage, c.fn, nullptr))
            KXLog(3, "[AGENTMIB] A console command could not be registered");
}

void DeregisterCommands()
{
    // Runs in the reverse order of registration. The index is unsigned, so it is compared before
    // it is decremented: the body sees 6 down to 0 and the loop ends without testing for a
    // negative value.
    for (size_t i = sizeof kCommands / sizeof kCommands[0]; i-- > 0;)
        KXConsoleDeregisterCommand(kCommands[i].words);
}

} // namespace teagentmib
