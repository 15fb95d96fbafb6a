// Helpers for the engine's in-process tests: a temporary configuration
// directory, driving the loop, and SNMP messages built and read with
// Net-SNMP's library.
#ifndef CORVEL_ENGINE_TEST_UTIL_H
#define CORVEL_ENGINE_TEST_UTIL_H

#include "agent/config_store.h"
#include "agent/engine.h"

#include <kx/kx.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace enginetest {

// Owns a directory that lives as long as the object. Pass it by reference: a copy would remove the
// directory when it is destroyed.
class TempDir {
public:
    TempDir()
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/corvel-test-XXXXXX";
        const char* p = mkdtemp(tmpl);
        m_path = p ? p : "/tmp";
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    void Write(const std::string& name, const std::string& text) const
    {
        FILE* f = fopen(File(name).c_str(), "w");
        if (f) {
            fputs(text.c_str(), f);
            fclose(f);
        }
    }

private:
    std::string m_path;
};

// Points the store at a fresh directory holding this init.cfg and loads it.
inline void UseConfig(const TempDir& dir, const std::string& initCfg)
{
    dir.Write("init.cfg", initCfg);
    // The file is already written at this point. ConfigLoad comes last because it needs both the
    // file and the directory setting.
    corvel::ConfigSetDir(dir.Path().c_str());
    corvel::ConfigLoad();
}

// The test plug-ins, beside links to the real modules.
inline std::string StageModules()
{
    // Nothing is copied or linked at run time; the path is fixed when the tests are compiled.
    return KX_TEST_MODULE_DIR;
}

// Drives the loop on the calling thread until pred holds. The predicate is tested before the
// clock, so a condition that already holds succeeds even with a timeout of 0. Time is checked only
// between passes, so a slow pass can overrun the limit.
template <class Pred>
bool RunLoopUntil(Pred pred, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        corvel::LoopRunOnce(5);
    }
    return true;
}

inline KX_OBJID_T Oid(const char* text)
{
    KX_OBJID_T o;
    KXObjidInit(&o);
    KXObjidSetStr(&o, text);
    return o;
}

inline std::string OidText(const KX_OBJID_T& o)
{
    // Allows 11 characters per arc, a dot and up to ten digits as in 4294967295, with two to
    // spare.
    char buf[KX_MAX_OID_LEN * 11 + 2];
    KXObjidSprint(buf, sizeof buf, &o);
    return buf;
}

// ---- SNMP messages ----------------------------------------------------------------

struct Value {
    // The type decides which field Request encodes: num for an integer, str for an octet string,
    // and neither for the null that read requests carry.
    u_char type = ASN_NULL;
    long num = 0;
    std::string str;
};

inline Value Int(long v)
{
    return Value{ASN_INTEGER, v, ""};
}
inline Value Str(const std::string& s)
{
    return Value{ASN_OCTET_STR, 0, s};
}
inline Value Null()
{
    return Value{};
}

struct Binding {
    std::string oid;
    Value value;
};

// Turns ".1.3.6" into {1, 3, 6}. strtoul moves p past the digits it reads, and dots are skipped.
// The text must hold only digits and dots: on a letter p would not advance and the loop would not
// end.
inline std::vector<oid> ParseOid(const std::string& text)
{
    std::vector<oid> out;
    const char* p = text.c_str();
    while (*p) {
        if (*p == '.') {
            ++p;
            continue;
        }
        out.push_back(strtoul(p, const_cast<char**>(&p), 10));
    }
    return out;
}

inline std::string NetOidText(const oid* ids, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += "." + std::to_string(ids[i]);
    return s;
}

// Both Request and Parse call this, so either may come first in a test, and repeated calls have to
// be harmless.
inline void InitLib()
{
    corvel::NetSnmpInit();
}

// The message Net-SNMP encodes for pdu (freed here); empty when it fails.
inline std::vector<uint8_t> EncodePdu(netsnmp_pdu* pdu, size_t room = 65536)
{
    netsnmp_session sess;
    snmp_sess_init(&sess);
    size_t len = room, offset = 0;
    // The buffer must come from malloc, since snmp_build may reallocate it and update buf and len.
    // That is why they are passed by address.
    u_char* buf = (u_char*)malloc(len);
    std::vector<uint8_t> out;
    // The library builds the message backwards from the end of the buffer. With len 65536 and
    // offset 44, the message is the last 44 bytes, starting at 65492.
    if (snmp_build(&buf, &len, &offset, &sess, pdu) == 0)
        out.assign(buf + len - offset, buf + len);
    free(buf);
    snmp_free_pdu(pdu);
    return out;
}

// version: SNMP_VERSION_1 or SNMP_VERSION_2c
inline std::vector<uint8_t> Request(long version, const std::string& community, int command,
                                    const std::vector<Binding>& binds, long nonRepeaters = 0,
                                    long maxRepetitions = 0, long reqid = 4711)
{
    InitLib();
    netsnmp_pdu* pdu = snmp_pdu_create(command);
    pdu->version = version;
    pdu->reqid = reqid;
    // Duplicated on the heap because snmp_free_pdu, called in EncodePdu, frees the community.
    pdu->community = (u_char*)strdup(community.c_str());
    pdu->community_len = community.size();
    // Net-SNMP keeps these two values in the same fields as errstat and errindex, so they are set
    // for GETBULK only.
    if (command == SNMP_MSG_GETBULK) {
        pdu->non_repeaters = nonRepeaters;
        pdu->max_repetitions = maxRepetitions;
    }
    for (const Binding& b : binds) {
        std::vector<oid> name = ParseOid(b.oid);
        if (b.value.type == ASN_INTEGER) {
            // The library expects an integer value as a long. It copies both name and value, so
            // these locals may go out of scope before the message is encoded.
            long v = b.value.num;
            snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_INTEGER, &v, sizeof v);
        } else if (b.value.type == ASN_OCTET_STR) {
            snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OCTET_STR, b.value.str.data(),
                                  b.value.str.size());
        } else {
            snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_NULL, nullptr, 0);
        }
    }
    return EncodePdu(pdu);
}

struct ReplyVb {
    std::string oid;
    // Also carries the v2c exception markers such as SNMP_NOSUCHINSTANCE, in which case num and
    // str keep their defaults.
    int type = 0;
    long long num = 0;
    std::string str;
};

// ok stays false both when no reply was sent and when one could not be parsed. The -1 defaults
// keep an unfilled reply from looking like errstat 0, success.
struct Reply {
    bool ok = false;
    long version = -1;
    int command = 0;
    long reqid = 0;
    long errstat = -1;
    long errindex = -1;
    std::vector<ReplyVb> vbs;
};

inline Reply Parse(const std::vector<uint8_t>& data)
{
    Reply r;
    InitLib();
    netsnmp_session sess;
    snmp_sess_init(&sess);
    // Allocated with calloc because snmp_free_pdu releases it with free, whether or not the parse
    // succeeds.
    netsnmp_pdu* pdu = (netsnmp_pdu*)calloc(1, sizeof(netsnmp_pdu));
    // snmp_parse takes a non-const buffer, so it works on a copy.
    std::vector<uint8_t> copy = data;
    if (snmp_parse(nullptr, &sess, pdu, copy.data(), copy.size()) == 0) {
        r.ok = true;
        r.version = pdu->version;
        r.command = pdu->command;
        r.reqid = pdu->reqid;
        r.errstat = pdu->errstat;
        r.errindex = pdu->errindex;
        for (netsnmp_variable_list* v = pdu->variables; v; v = v->next_variable) {
            ReplyVb vb;
            vb.oid = NetOidText(v->name, v->name_length);
            vb.type = v->type;
            // The value is a union, so the type has to be checked before a member is read. A
            // Counter64 is joined from two halves, so high 1 and low 2 give 4294967298. For an
            // object id val_len counts bytes, hence the division.
            if (v->type == ASN_OCTET_STR || v->type == ASN_OPAQUE || v->type == ASN_IPADDRESS)
                vb.str.assign((const char*)v->val.string, v->val_len);
            else if (v->type == ASN_COUNTER64)
                vb.num = (long long)((v->val.counter64->high << 32) | v->val.counter64->low);
            else if (v->type == ASN_OBJECT_ID)
                vb.str = NetOidText(v->val.objid, v->val_len / sizeof(oid));
            else if (v->val.integer && v->val_len >= sizeof(long))
                vb.num = *v->val.integer;
            r.vbs.push_back(vb);
        }
    }
    snmp_free_pdu(pdu);
    return r;
}

// The port defaults to an arbitrary client port, stored in network byte order like the address.
inline sockaddr_in From(const char* ip, uint16_t port = 40000)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Sends a request through the in-process request path.
inline Reply Ask(const std::vector<uint8_t>& request, const char* fromIp = "127.0.0.1")
{
    // A dropped request yields a default Reply, so callers test ok to see whether the agent
    // answered.
    std::vector<uint8_t> reply;
    if (!corvel::SnmpHandleDatagram(request.data(), request.size(), From(fromIp), &reply))
        return Reply{};
    return Parse(reply);
}

}  // namespace enginetest

#endif
