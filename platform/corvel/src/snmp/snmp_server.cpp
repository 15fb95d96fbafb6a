// SNMP over UDP: v1 and v2c here, SNMPv3 in v3.cpp. Net-SNMP's protocol
// library parses and builds the messages; access, routing, GETBULK and SET
// phases are ours.
//
// The request path: receive -> decode -> check access -> route -> encode ->
// send, with its state in one reused request context.
#include "agent/config_store.h"
#include "snmp/registry.h"
#include "snmp/request.h"
#include "agent/trap_router.h"
#include "agent/log_sink.h"

#include <kx/kx.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace corvel {
namespace {

// Receives SNMP datagrams, checks who sent them, runs the request and encodes the answer. The
// socket callback hands each datagram to SnmpHandleDatagram, which sends v3 messages elsewhere and
// parses, counts and authorises the rest; Respond then dispatches to DoGet, DoGetNext, DoBulk or
// DoSet. Those describe their result in an Outcome, which Encode turns into a message through
// BuildMessage. The library session, the access lists and the request context are shared and
// guarded by the dispatch lock, which is held for the whole of a datagram. NetSnmpInit must have
// run before the library parses anything.
uint32_t g_stats[KX_STAT_COUNT];
std::atomic<uint32_t> g_lastBadIp{0};
AccessConfig g_access;                 // under the dispatch lock
size_t g_maxMessage = 65507;
int g_sock = -1;
uint16_t g_port = 0;
KnockHandler g_knock;
netsnmp_session g_session;

// Reused from request to request (under the dispatch lock).
RequestContext g_ctx;

// GETBULK never produces more bindings than this in one response.
constexpr int kMaxBulkBindings = 2048;

void Count(int which, uint32_t n = 1)
{
    g_stats[which] += n;
}

// Grows and never shrinks, so slots beyond the current request's count may hold values from an
// earlier one. Callers must go by their own count, not by the vector's size.
void EnsureSlots(std::vector<KX_VARBIND_T>& v, size_t n)
{
    size_t old = v.size();
    if (n <= old)
        return;
    v.resize(n);
    for (size_t i = old; i < n; ++i)
        KXVarBindInit(&v[i]);
}

void ResetSlot(KX_VARBIND_T* vb)
{
    // Frees the value left by the previous request before the slot is used again; initialising
    // alone would lose its memory.
    KXVarBindFree(vb);
    KXVarBindInit(vb);
}

netsnmp_variable_list* PoolNode(RequestContext& ctx, size_t i)
{
    // Nodes are zeroed when made and then kept, so the name and value storage the library attaches
    // to a node can serve later responses.
    while (ctx.pool.size() <= i) {
        auto* v = static_cast<netsnmp_variable_list*>(calloc(1, sizeof(netsnmp_variable_list)));
        if (!v)
            return nullptr;
        ctx.pool.push_back(v);
    }
    return ctx.pool[i];
}

// Version of a message: SEQUENCE { INTEGER version, ... }. false when the
// start is not even that.
bool PeekVersion(const uint8_t* d, size_t n, long* version)
{
    if (n < 5 || d[0] != 0x30)
        return false;
    size_t i = 1;
    size_t len = d[i++];
    if (len & 0x80) {
        // Long form: the low seven bits count the length bytes. 30 82 01 00 gives bytes = 2 and
        // len = 256, so the datagram must be 260 bytes long. The indefinite form (0x80) and
        // lengths of more than three bytes are refused.
        size_t bytes = len & 0x7f;
        if (bytes == 0 || bytes > 3 || i + bytes > n)
            return false;
        len = 0;
        while (bytes--)
            len = (len << 8) | d[i++];
    }
    // One message fills the datagram exactly. A shorter outer length once let
    // the protocol library read a v3 message's parameters past the datagram.
    if (len != n - i || i + 2 > n || d[i] != 0x02)
        return false;
    size_t ilen = d[i + 1];
    i += 2;
    if (ilen == 0 || ilen > 4 || i + ilen > n)
        return false;
    // Starts from all ones when the top bit is set, so a negative version keeps its sign and
    // matches none of the known ones.
    long v = (d[i] & 0x80) ? -1 : 0;
    for (size_t k = 0; k < ilen; ++k)
        v = (v << 8) | d[i + k];
    *version = v;
    return true;
}

bool SourceAllowed(uint32_t addr)
{
    // Both sides are in network byte order and net was masked by ParseCidr, so only addr needs
    // masking here. An empty list admits nobody.
    for (auto& [net, mask] : g_access.sources)
        if ((addr & mask) == net)
            return true;
    return false;
}

bool Listed(const std::vector<std::string>& list, const u_char* c, size_t n)
{
    for (const std::string& s : list)
        if (!s.empty() && s.size() == n && memcmp(s.data(), c, n) == 0)
            return true;
    return false;
}

// RFC 2576: SNMPv2 error codes in an SNMPv1 response.
int V1Error(int status)
{
    switch (status) {
    case KX_ERR_NOERROR:
    case KX_ERR_TOOBIG:
    case KX_ERR_NOSUCHNAME:
    case KX_ERR_BADVALUE:
    case KX_ERR_READONLY:
    case KX_ERR_GENERR:
        return status;
    case KX_ERR_NOACCESS:
    case KX_ERR_NOTWRITABLE:
    case KX_ERR_NOCREATION:
    case KX_ERR_INCONSISTENTNAME:
    case KX_ERR_AUTHORIZATIONERROR:
        return KX_ERR_NOSUCHNAME;
    case KX_ERR_WRONGTYPE:
    case KX_ERR_WRONGLENGTH:
    case KX_ERR_WRONGENCODING:
    case KX_ERR_WRONGVALUE:
    case KX_ERR_INCONSISTENTVALUE:
        return KX_ERR_BADVALUE;
    // Statuses with no closer v1 meaning end up here, such as resourceUnavailable from ValueIn or
    // commitFailed from RouteSet.
    default:
        return KX_ERR_GENERR;
    }
}

void CopyOidIn(const netsnmp_variable_list* v, KX_OBJID_T* oid)
{
    // The library keeps names as an array of its own oid type, which can be wider than 32 bits, so
    // the parts are copied one at a time and cut off at KX_MAX_OID_LEN.
    size_t n = v->name_length > KX_MAX_OID_LEN ? KX_MAX_OID_LEN : v->name_length;
    oid->len = uint32_t(n);
    for (size_t i = 0; i < n; ++i)
        oid->ids[i] = uint32_t(v->name[i]);
}

// A SET value off the wire; 0, or the error status for a value that cannot
// be taken at all.
int ValueIn(const netsnmp_variable_list* v, KX_VARBIND_T* vb)
{
    switch (v->type) {
    case ASN_INTEGER: {
        if (!v->val.integer)
            return KX_ERR_WRONGENCODING;
        long x = *v->val.integer;
        // The library decodes into a long, which may have 64 bits. The range is checked before
        // narrowing, or a large value would wrap into a valid-looking one.
        if (x < INT32_MIN || x > INT32_MAX)
            return KX_ERR_WRONGVALUE;
        KXVarBindSetInt(vb, KX_ASN_INTEGER, int32_t(x));
        return 0;
    }
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS: {
        if (!v->val.integer)
            return KX_ERR_WRONGENCODING;
        unsigned long x = *reinterpret_cast<const unsigned long*>(v->val.integer);
        if (x > UINT32_MAX)
            return KX_ERR_WRONGVALUE;
        // The wire type is passed through unchanged, which needs the KX_ASN_ numbers for these
        // types to equal the library's. ValueOut relies on the same match in the other direction.
        KXVarBindSetUInt(vb, v->type, uint32_t(x));
        return 0;
    }
    case ASN_IPADDRESS:
        if (v->val_len != 4 || !v->val.string)
            return KX_ERR_WRONGLENGTH;
        KXVarBindSetType(vb, KX_ASN_IPADDRESS);
        // The four bytes are copied as they arrived, so the address stays in network byte order.
        memcpy(&vb->value.v.ip, v->val.string, 4);
        return 0;
    case ASN_COUNTER64:
        if (!v->val.counter64)
            return KX_ERR_WRONGENCODING;
        // The library's two halves are longs, so each is masked to 32 bits before they are joined.
        KXVarBindSetCounter64(vb, (uint64_t(v->val.counter64->high & 0xFFFFFFFFu) << 32) |
                                      (v->val.counter64->low & 0xFFFFFFFFu));
        return 0;
    case ASN_OCTET_STR:
    case ASN_OPAQUE:
    case ASN_BIT_STR:
        if (v->val_len > INT_MAX)
            return KX_ERR_WRONGLENGTH;
        return KXVarBindSetOctets(vb, v->type, v->val.string, int(v->val_len))
                   ? 0
                   : KX_ERR_RESOURCEUNAVAILABLE;
    case ASN_OBJECT_ID: {
        // val_len counts bytes, not sub-identifiers: with an 8-byte oid type, 80 bytes are 10 of
        // them.
        size_t n = v->val_len / sizeof(oid);
        if (n > KX_MAX_OID_LEN || !v->val.objid)
            return KX_ERR_WRONGLENGTH;
        KX_OBJID_T o;
        o.len = uint32_t(n);
        for (size_t i = 0; i < n; ++i)
            o.ids[i] = uint32_t(v->val.objid[i]);
        KXVarBindSetObjid(vb, &o);
        return 0;
    }
    default:
        // NULL, exceptions and anything unknown: typed so the check says wrongType.
        KXVarBindSetType(vb, KX_ASN_NULL);
        return 0;
    }
}

// One result into a response variable; false for a value no message can carry.
bool ValueOut(netsnmp_variable_list* v, const KX_VARBIND_T& vb)
{
    oid name[KX_MAX_OID_LEN];
    for (uint32_t i = 0; i < vb.oid.len; ++i)
        name[i] = vb.oid.ids[i];
    if (snmp_set_var_objid(v, name, vb.oid.len) != 0)
        return false;
    const KX_ASNVALUE_T& a = vb.value;
    switch (a.type) {
    case KX_ASN_INTEGER: {
        int x = a.v.i;
        return snmp_set_var_typed_value(v, ASN_INTEGER, &x, sizeof x) == 0;
    }
    case KX_ASN_COUNTER32:
    case KX_ASN_GAUGE32:
    case KX_ASN_TIMETICKS: {
        unsigned x = a.v.u;
        return snmp_set_var_typed_value(v, a.type, &x, sizeof x) == 0;
    }
    case KX_ASN_IPADDRESS:
        return snmp_set_var_typed_value(v, ASN_IPADDRESS, &a.v.ip, 4) == 0;
    case KX_ASN_COUNTER64: {
        counter64 c;
        c.high = a.v.c64.high;
        c.low = a.v.c64.low;
        return snmp_set_var_typed_value(v, ASN_COUNTER64, &c, sizeof c) == 0;
    }
    case KX_ASN_OCTETSTRING:
    case KX_ASN_BITSTRING:   // BITS travel as OCTET STRING
    case KX_ASN_OPAQUE: {
        u_char type = a.type == KX_ASN_OPAQUE ? ASN_OPAQUE : ASN_OCTET_STR;
        // A length without data cannot be encoded. Encode then gives up on the results, and
        // Respond falls back to tooBig.
        if (a.v.os.len > 0 && !a.v.os.data)
            return false;
        return snmp_set_var_typed_value(v, type, a.v.os.data, a.v.os.len) == 0;
    }
    case KX_ASN_OBJID: {
        if (a.v.oid.len > KX_MAX_OID_LEN)
            return false;
        // BER needs two arcs: an empty identifier goes out as zeroDotZero.
        oid value[KX_MAX_OID_LEN] = {0, 0};
        for (uint32_t i = 0; i < a.v.oid.len; ++i)
            value[i] = a.v.oid.ids[i];
        size_t n = a.v.oid.len < 2 ? 2 : a.v.oid.len;
        return snmp_set_var_typed_value(v, ASN_OBJECT_ID, value, n * sizeof(oid)) == 0;
    }
    case KX_ASN_NULL:
    case KX_ASN_NOSUCHOBJECT:
    case KX_ASN_NOSUCHINSTANCE:
    case KX_ASN_ENDOFMIBVIEW:
        return snmp_set_var_typed_value(v, a.type, nullptr, 0) == 0;
    default:
        return false;
    }
}

size_t LenOfLen(size_t n)
{
    // BER lengths below 128 take one byte; longer ones take a count byte plus the length itself,
    // so 127 needs 1, 200 needs 2 and 300 needs 3.
    return n < 0x80 ? 1 : n < 0x100 ? 2 : n < 0x10000 ? 3 : 4;
}

size_t Tlv(size_t contents)
{
    // Tag, length and contents: 200 bytes of contents make 1 + 2 + 200 = 203.
    return 1 + LenOfLen(contents) + contents;
}

size_t SubidLen(uint32_t x)
{
    // Base 128, seven bits to a byte: 127 takes one byte, 128 takes two.
    size_t n = 1;
    while (x >>= 7)
        ++n;
    return n;
}

size_t OidLen(const KX_OBJID_T& o)
{
    if (o.len < 2)
        return 1;
    // BER packs the first two arcs into one number: 1.3 becomes 1 * 40 + 3 = 43. So 1.3.6.1.4.1
    // takes five bytes, not six.
    size_t n = SubidLen(o.ids[0] * 40u + o.ids[1]);
    for (uint32_t i = 2; i < o.len; ++i)
        n += SubidLen(o.ids[i]);
    return n;
}

size_t UnsignedLen(uint64_t x)
{
    size_t n = 1;
    // 127 fits in one byte, but 128 needs two (00 80), and the largest 32-bit value needs five.
    while (x > 0x7f) {   // a leading zero byte keeps the value positive
        x >>= 8;
        ++n;
    }
    return n;
}

// Encoded size of one variable binding (a safe upper estimate).
size_t BindingSize(const KX_VARBIND_T& vb)
{
    const KX_ASNVALUE_T& a = vb.value;
    size_t value;
    switch (a.type) {
    case KX_ASN_INTEGER:
        // The longest a 32-bit INTEGER can be; small values encode shorter, so this may overstate
        // the size.
        value = 4;
        break;
    case KX_ASN_COUNTER32:
    case KX_ASN_GAUGE32:
    case KX_ASN_TIMETICKS:
        value = UnsignedLen(a.v.u);
        break;
    case KX_ASN_COUNTER64:
        value = UnsignedLen((uint64_t(a.v.c64.high) << 32) | a.v.c64.low);
        break;
    case KX_ASN_IPADDRESS:
        value = 4;
        break;
    case KX_ASN_OCTETSTRING:
    case KX_ASN_BITSTRING:
    case KX_ASN_OPAQUE:
        value = a.v.os.len;
        break;
    case KX_ASN_OBJID:
        value = OidLen(a.v.oid);
        break;
    default:
        value = 0;
    }
    // Name and value, each with its own header, inside a SEQUENCE. For 1.3.6.1.2.1.1.3.0 with
    // TimeTicks 1000, the name is 8 bytes and the value 2, so the result is Tlv(10 + 4) = 16.
    return Tlv(Tlv(OidLen(vb.oid)) + Tlv(value));
}

// Message, version, community, PDU header, request id, error fields and the
// binding list's header.
size_t Overhead(size_t communityLen)
{
    // A 6-byte community gives 4 + 3 + 8 + 4 + 6 + 3 + 3 + 4 = 35. Of a 65507-byte message that
    // leaves 65472 bytes for bindings.
    return 4 + 3 + Tlv(communityLen) + 4 + 6 + 3 + 3 + 4;
}

// What a handler decided, before encoding. By default the response repeats the request's bindings,
// which is what the error returns of DoGet, DoGetNext and DoSet rely on. from borrows ctx.in or
// ctx.out, so neither may grow until Encode is done.
struct Outcome {
    int errstat = 0;
    int errindex = 0;
    enum { ORIGINAL, RESULTS, EMPTY } bindings = ORIGINAL;
    size_t results = 0;          // RESULTS: how many of `from`
    const KX_VARBIND_T* from = nullptr;
};

// Builds the response into ctx.tx. false when it cannot be built.
bool Encode(RequestContext& ctx, netsnmp_pdu* request, const Outcome& out)
{
    // SNMPv3 answers from a clone of the request's header, which carries
    // its USM state (user, keys); a failed build may need a fresh one.
    netsnmp_pdu* pdu = request;
    if (ctx.usm) {
        netsnmp_variable_list* vars = request->variables;
        // The bindings are taken off while cloning so that the library does not copy the list, and
        // are put back before the result is tested, so a failed clone leaves the request whole.
        request->variables = nullptr;
        pdu = snmp_clone_pdu(request);
        request->variables = vars;
        if (!pdu)
            return false;
        pdu->variables = vars;   // borrowed: answers that repeat the request
    }
    struct CloneFree {
        netsnmp_pdu* p;
        bool owned;
        ~CloneFree()
        {
            if (owned) {
                // The bindings belong to the request or to the pool, so they are detached before
                // the clone is freed; otherwise they would be freed twice.
                p->variables = nullptr;
                snmp_free_pdu(p);
            }
        }
    } cloneFree{pdu, pdu != request};
    netsnmp_variable_list* original = pdu->variables;
    if (out.bindings == Outcome::RESULTS) {
        netsnmp_variable_list* head = nullptr;
        netsnmp_variable_list** link = &head;
        for (size_t i = 0; i < out.results; ++i) {
            netsnmp_variable_list* v = PoolNode(ctx, i);
            // Returning here is harmless to the request: pdu->variables still holds the original
            // list, since head is attached only once the whole chain is built.
            if (!v || !ValueOut(v, out.from[i]))
                return false;
            v->next_variable = nullptr;
            *link = v;
            link = &v->next_variable;
        }
        pdu->variables = head;
    } else if (out.bindings == Outcome::EMPTY) {
        pdu->variables = nullptr;
    }
    pdu->command = SNMP_MSG_RESPONSE;
    pdu->flags &= ~UCD_MSG_FLAG_EXPECT_RESPONSE;
    pdu->errstat = out.errstat;     // also clears GETBULK's non-repeaters
    pdu->errindex = out.errindex;   // and max-repetitions
    bool ok = BuildMessage(ctx, pdu);
    // Without a clone, pdu is the request itself. Putting its own list back lets Respond encode a
    // second time and keeps snmp_free_pdu away from the pool's nodes.
    pdu->variables = original;
    return ok;
}

void CountErrorOut(int errstat)
{
    switch (errstat) {
    case KX_ERR_TOOBIG:
        Count(KX_STAT_OUT_TOO_BIGS);
        break;
    case KX_ERR_NOSUCHNAME:
        Count(KX_STAT_OUT_NO_SUCH_NAMES);
        break;
    case KX_ERR_BADVALUE:
        Count(KX_STAT_OUT_BAD_VALUES);
        break;
    case KX_ERR_GENERR:
        Count(KX_STAT_OUT_GEN_ERRS);
        break;
    // Only these four have counters here. Other statuses, such as a v2c noAccess, go out without
    // being counted by kind.
    default:
        break;
    }
}

// Error statuses of the PDUs the agent receives (responses to nothing it
// asked, but counted as RFC 1213 says).
void CountErrorIn(long errstat)
{
    switch (errstat) {
    case KX_ERR_TOOBIG:
        Count(KX_STAT_IN_TOO_BIGS);
        break;
    case KX_ERR_NOSUCHNAME:
        Count(KX_STAT_IN_NO_SUCH_NAMES);
        break;
    case KX_ERR_BADVALUE:
        Count(KX_STAT_IN_BAD_VALUES);
        break;
    case KX_ERR_READONLY:
        Count(KX_STAT_IN_READ_ONLYS);
        break;
    case KX_ERR_GENERR:
        Count(KX_STAT_IN_GEN_ERRS);
        break;
    default:
        break;
    }
}

bool IsException(int t)
{
    return t == KX_ASN_NOSUCHOBJECT || t == KX_ASN_NOSUCHINSTANCE || t == KX_ASN_ENDOFMIBVIEW;
}

bool Carriable(int t)
{
    switch (t) {
    case KX_ASN_INTEGER:
    case KX_ASN_OCTETSTRING:
    case KX_ASN_BITSTRING:
    case KX_ASN_OPAQUE:
    case KX_ASN_OBJID:
    case KX_ASN_NULL:
    case KX_ASN_IPADDRESS:
    case KX_ASN_COUNTER32:
    case KX_ASN_GAUGE32:
    case KX_ASN_TIMETICKS:
    case KX_ASN_COUNTER64:
    case KX_ASN_NOSUCHOBJECT:
    case KX_ASN_NOSUCHINSTANCE:
    case KX_ASN_ENDOFMIBVIEW:
        return true;
    default:
        return false;
    }
}

// Fills ctx.in in place and stops at the first binding that cannot be answered. A missing object
// is an error only in v1, which has no exception values: if the third binding is missing, v1 gets
// noSuchName with index 3, while v2c gets noSuchObject in that binding and the rest as usual.
void DoGet(RequestContext& ctx, int n, const RequestInfo& ri, Outcome* out)
{
    bool v1 = ctx.v1;
    for (int i = 0; i < n; ++i) {
        KX_VARBIND_T* vb = &ctx.in[i];
        if (!ctx.view.empty() && !ViewIncludes(ctx, vb->oid))
            KXVarBindSetType(vb, KX_ASN_NOSUCHOBJECT);   // RFC 3413 3.2: notInView
        else
            RouteGet(vb, ri);
        int t = vb->value.type;
        if (!Carriable(t)) {
            out->errstat = KX_ERR_GENERR;
            out->errindex = i + 1;
            return;
        }
        if (v1 && (IsException(t) || t == KX_ASN_COUNTER64)) {
            out->errstat = KX_ERR_NOSUCHNAME;
            out->errindex = i + 1;
            return;
        }
    }
    out->bindings = Outcome::RESULTS;
    out->results = size_t(n);
    out->from = ctx.in.data();
}

// GETNEXT of one binding, within the principal's view.
bool Next(const RequestContext& ctx, KX_VARBIND_T* vb, const RequestInfo& ri)
{
    return ctx.view.empty() ? RouteGetNext(vb, ri) : NextInView(ctx, vb, ri);
}

void DoGetNext(RequestContext& ctx, int n, const RequestInfo& ri, Outcome* out)
{
    bool v1 = ctx.v1;
    for (int i = 0; i < n; ++i) {
        KX_VARBIND_T* vb = &ctx.in[i];
        bool found = Next(ctx, vb, ri);
        // SNMPv1 cannot carry Counter64: such objects are stepped over.
        while (found && v1 && vb->value.type == KX_ASN_COUNTER64)
            found = Next(ctx, vb, ri);
        if (found && !Carriable(vb->value.type)) {
            out->errstat = KX_ERR_GENERR;
            out->errindex = i + 1;
            return;
        }
        // In v2c and v3 the binding already holds endOfMibView and goes out as a normal result.
        if (!found && v1) {
            out->errstat = KX_ERR_NOSUCHNAME;
            out->errindex = i + 1;
            return;
        }
    }
    out->bindings = Outcome::RESULTS;
    out->results = size_t(n);
    out->from = ctx.in.data();
}

void DoBulk(RequestContext& ctx, int n, long nonRepeaters, long maxRepetitions,
            const RequestInfo& ri, Outcome* out)
{
    size_t budget = ctx.budget;
    // Non-repeaters are limited to the bindings present: with 3 bindings, a request for 10 gives
    // nr = 3 and rep = 0, and then no rows are produced.
    int nr = nonRepeaters < 0 ? 0 : nonRepeaters > n ? n : int(nonRepeaters);
    int rep = n - nr;
    long m = maxRepetitions < 0 ? 0 : maxRepetitions;
    if (rep > 0 && m > (kMaxBulkBindings - nr) / rep)
        m = (kMaxBulkBindings - nr) / rep;
    if (rep == 0)
        m = 0;
    size_t total = size_t(nr) + size_t(rep) * size_t(m);
    // Slots are made before the loops start, because prev and vb point into ctx.out and growing it
    // would move them.
    EnsureSlots(ctx.out, total);

    size_t k = 0;
    size_t used = 0;
    bool full = false;
    auto add = [&](KX_VARBIND_T* vb) {
        size_t sz = BindingSize(*vb);
        // When a binding does not fit, k stays put and its slot is left out of the answer. The
        // response ends there, with what was gathered so far.
        if (used + sz > budget || !Carriable(vb->value.type)) {
            full = true;
            return false;
        }
        used += sz;
        ++k;
        return true;
    };
    for (int i = 0; i < nr && !full; ++i) {
        KX_VARBIND_T* vb = &ctx.out[k];
        ResetSlot(vb);
        vb->oid = ctx.in[i].oid;
        Next(ctx, vb, ri);
        add(vb);
    }
    for (long r = 0; r < m && !full; ++r) {
        bool allEnd = true;
        for (int j = 0; j < rep && !full; ++j) {
            KX_VARBIND_T* vb = &ctx.out[k];
            ResetSlot(vb);
            // Each accepted binding moves k by one, so rep slots back is the same column in the
            // previous row. With nr = 1 and rep = 3, slot 5 (row 1, column 1) continues from slot
            // 2. Row 0 starts from the request's own names.
            const KX_VARBIND_T* prev = r == 0 ? &ctx.in[nr + j] : &ctx.out[k - size_t(rep)];
            vb->oid = prev->oid;
            if (r > 0 && prev->value.type == KX_ASN_ENDOFMIBVIEW)
                KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);   // stays at the end of the view
            else if (Next(ctx, vb, ri))
                allEnd = false;
            add(vb);
        }
        if (allEnd)
            break;   // every column ended: further rows would repeat that
    }
    // Something was asked for but not even the first binding could be added. A request that asks
    // for nothing has total 0 and gets a normal, empty response.
    if (k == 0 && total > 0) {
        out->errstat = KX_ERR_TOOBIG;
        out->bindings = Outcome::EMPTY;
        return;
    }
    out->bindings = Outcome::RESULTS;
    out->results = k;
    out->from = ctx.out.data();
}

// Converts and checks every binding before RouteSet sees any of them, so a bad value or a
// forbidden name in the last one leaves the earlier ones unapplied. A value error is reported
// ahead of an access error for the same binding.
void DoSet(RequestContext& ctx, int n, netsnmp_variable_list* vars, const RequestInfo& ri, Outcome* out)
{
    bool v1 = ctx.v1;
    int i = 0;
    for (netsnmp_variable_list* v = vars; v && i < n; v = v->next_variable, ++i) {
        int status = ValueIn(v, &ctx.in[i]);
        bool allowed = ctx.usm ? ViewIncludes(ctx, ctx.in[i].oid) : !V3Configuration(ctx.in[i].oid);
        if (!status && !allowed)
            status = KX_ERR_NOACCESS;
        if (status) {
            out->errstat = v1 ? V1Error(status) : status;
            out->errindex = i + 1;
            return;
        }
    }
    int index = 0;
    // Names the requester to what the SET starts (a configuration file it applies).
    AuthorityScope requester(Authority{ctx.principal}, false);
    int status = RouteSet(ctx.in.data(), n, ri, &index);
    if (status) {
        out->errstat = v1 ? V1Error(status) : status;
        out->errindex = index;
        return;
    }
    Count(KX_STAT_IN_TOTAL_SET_VARS, uint32_t(n));
    // The response repeats the request's bindings.
}

}  // namespace

RequestContext::~RequestContext()
{
    for (auto* list : {&in, &out})
        for (KX_VARBIND_T& vb : *list)
            KXVarBindFree(&vb);
    // The library stores short names and values inside the node and allocates longer ones. Only
    // the allocated ones may be freed, hence the comparison with the inline buffers.
    for (netsnmp_variable_list* v : pool) {
        if (v->name != v->name_loc)
            free(v->name);
        if (v->val.string != v->buf)
            free(v->val.string);
        free(v);
    }
    free(buildBuf);
}

bool BuildMessage(RequestContext& ctx, netsnmp_pdu* pdu)
{
    if (!ctx.buildBuf) {
        ctx.buildLen = 4096;
        ctx.buildBuf = static_cast<u_char*>(malloc(ctx.buildLen));
        if (!ctx.buildBuf)
            return false;
    }
    size_t offset = 0;
    netsnmp_session* session = pdu->version == SNMP_VERSION_3 ? V3Session() : &g_session;
    // May reallocate the buffer, so its address and size are passed by pointer and start is worked
    // out only afterwards. The message is built from the end towards the front: with a 4096-byte
    // buffer and offset 100 it occupies bytes 3996 to 4095.
    int rc = snmp_build(&ctx.buildBuf, &ctx.buildLen, &offset, session, pdu);
    if (rc != 0 || offset == 0 || offset > ctx.buildLen)
        return false;
    const u_char* start = ctx.buildBuf + ctx.buildLen - offset;
    ctx.tx.assign(start, start + offset);
    return true;
}

// Callers must have filled in the per-request fields of ctx and let through only the four commands
// handled here. Returning false means nothing may be sent, and ctx.tx must then be ignored.
bool Respond(RequestContext& ctx, netsnmp_pdu* pdu, const RequestInfo& ri)
{
    bool v1 = ctx.v1;
    int n = 0;
    for (netsnmp_variable_list* v = pdu->variables; v; v = v->next_variable)
        ++n;
    EnsureSlots(ctx.in, size_t(n));
    {
        int i = 0;
        for (netsnmp_variable_list* v = pdu->variables; v; v = v->next_variable, ++i) {
            // Clears what the last request left in the slot. Only names are copied at this point;
            // values matter just for SET, and DoSet converts them itself.
            ResetSlot(&ctx.in[i]);
            CopyOidIn(v, &ctx.in[i].oid);
        }
    }

    Outcome out;
    SetLocation("SNMP request", nullptr);
    switch (pdu->command) {
    case SNMP_MSG_GET:
        Count(KX_STAT_IN_GET_REQUESTS);
        DoGet(ctx, n, ri, &out);
        break;
    case SNMP_MSG_GETNEXT:
        Count(KX_STAT_IN_GET_NEXTS);
        DoGetNext(ctx, n, ri, &out);
        break;
    case SNMP_MSG_GETBULK:
        DoBulk(ctx, n, pdu->non_repeaters, pdu->max_repetitions, ri, &out);
        break;
    case SNMP_MSG_SET:
        Count(KX_STAT_IN_SET_REQUESTS);
        DoSet(ctx, n, pdu->variables, ri, &out);
        break;
    }
    SetLocation("main loop", nullptr);

    if (out.bindings == Outcome::RESULTS) {
        size_t size = 0;
        for (size_t i = 0; i < out.results; ++i)
            size += BindingSize(out.from[i]);
        // A GETBULK result was already cut to the budget while it was gathered, so this is for GET
        // and GETNEXT, whose answers cannot be shortened.
        if (size > ctx.budget) {
            out = Outcome();
            out.errstat = KX_ERR_TOOBIG;
            out.bindings = v1 ? Outcome::ORIGINAL : Outcome::EMPTY;
        } else if (pdu->command != SNMP_MSG_SET && out.errstat == 0) {
            Count(KX_STAT_IN_TOTAL_REQ_VARS, uint32_t(out.results));
        }
    }
    // The budget rests on estimates, so the finished message is measured as well. If it is too
    // long or cannot be built, a short tooBig answer is tried once; if that fails too, the request
    // is dropped and counted.
    if (!Encode(ctx, pdu, out) || ctx.tx.size() > ctx.maxOut) {
        Outcome big;
        big.errstat = KX_ERR_TOOBIG;
        big.bindings = v1 ? Outcome::ORIGINAL : Outcome::EMPTY;
        if (!Encode(ctx, pdu, big) || ctx.tx.size() > ctx.maxOut) {
            Count(KX_STAT_SILENT_DROPS);
            return false;
        }
        out = big;
    }
    CountErrorOut(out.errstat);
    Count(KX_STAT_OUT_GET_RESPONSES);
    Count(KX_STAT_OUT_PKTS);
    return true;
}

uint32_t* Statistics()
{
    // Hands out the live array, not a snapshot; the numbers keep changing under the caller.
    return g_stats;
}

static int LibraryLog(int, int, void* message, void*)
{
    const auto* m = static_cast<const snmp_log_message*>(message);
    if (m != nullptr)
        LogLibraryMessage(m->msg);
    return 0;
}

void NetSnmpInit()
{
    static std::once_flag once;
    // Both opening the server and handling a datagram come through here, so either may be first.
    // The environment and the library options must be set before init_snmp, which acts on them.
    std::call_once(once, [] {
        // A server-side engine: no MIB files, no configuration, no
        // persistent state of the library's own.
        setenv("MIBS", "", 1);
        setenv("MIBDIRS", "/nonexistent", 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_NO_TOKEN_WARNINGS, 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
        // The parser reports malformed datagrams through the library's log,
        // which falls back to stderr when no handler is on: route it to ours.
        snmp_disable_log();
        snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, LibraryLog, nullptr);
        netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);
        init_snmp("corvel");
        snmp_sess_init(&g_session);
        // With the default version the library takes the version from each message, so one session
        // serves both v1 and v2c.
        g_session.version = SNMP_DEFAULT_VERSION;
        g_session.sndMsgMaxSize = 0;
    });
}

bool ParseCidr(const std::string& text, uint32_t* addr, uint32_t* mask)
{
    std::string ip = text;
    int bits = 32;
    size_t slash = text.find('/');
    if (slash != std::string::npos) {
        ip = text.substr(0, slash);
        std::string b = text.substr(slash + 1);
        if (b.empty() || b.size() > 2 || b.find_first_not_of("0123456789") != std::string::npos)
            return false;
        bits = atoi(b.c_str());
        if (bits > 32)
            return false;
    }
    in_addr a;
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1)
        return false;
    // Zero bits is a case of its own because shifting a 32-bit value by 32 is undefined.
    uint32_t m = bits == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - bits));
    *mask = m;
    *addr = a.s_addr & m;
    return true;
}

AccessConfig AccessFromConfig()
{
    AccessConfig cfg;
    for (const std::string& c : ConfigGetAll("ReadCommunity"))
        if (!c.empty())
            cfg.readCommunities.push_back(c);
    for (const std::string& c : ConfigGetAll("WriteCommunity"))
        if (!c.empty())
            cfg.writeCommunities.push_back(c);
    std::vector<std::string> lines = ConfigGetAll("CommunitySources");
    // The default applies only when the setting is absent. If it is present but none of its items
    // parse, the source list stays empty and every community request is refused.
    if (lines.empty())
        lines.push_back("127.0.0.0/8");   // loopback only unless configured
    for (const std::string& line : lines) {
        for (const std::string& item : ConfigListItems(line)) {
            uint32_t a, m;
            if (ParseCidr(item, &a, &m))
                cfg.sources.emplace_back(a, m);
            else
                KXLog(2, "CommunitySources: \"%s\" is not an address prefix; ignored", item.c_str());
        }
    }
    return cfg;
}

void AccessSet(const AccessConfig& cfg)
{
    DispatchGuard g(DispatchMutex());
    g_access = cfg;
}

void SnmpSetMaxMessageSize(size_t bytes)
{
    DispatchGuard g(DispatchMutex());
    // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
    // header. 484 is the smallest message size SNMP requires a receiver to accept.
    g_maxMessage = bytes < 484 ? 484 : bytes > 65507 ? 65507 : bytes;
}

size_t SnmpGetMaxMessageSize()
{
    DispatchGuard g(DispatchMutex());
    return g_maxMessage;
}

void SnmpSetKnockHandler(KnockHandler handler)
{
    DispatchGuard g(DispatchMutex());
    g_knock = std::move(handler);
}

// Returns true when reply holds an answer to send. Each refusal past the first checks raises a
// counter and returns false, so the sender hears nothing.
bool SnmpHandleDatagram(const uint8_t* data, size_t len, const sockaddr_in& from,
                        std::vector<uint8_t>* reply)
{
    if (!data || len == 0)
        return false;
    DispatchGuard g(DispatchMutex());
    // An SNMP message begins with 0x30, so a leading zero byte cannot be one. Such a datagram goes
    // to the handler, if one is set, before the SNMP counters are touched.
    if (data[0] == 0x00) {
        if (g_knock)
            g_knock(data, len, from);
        return false;
    }
    NetSnmpInit();
    Count(KX_STAT_IN_PKTS);
    long version = -1;
    if (!PeekVersion(data, len, &version)) {
        Count(KX_STAT_IN_ASN_PARSE_ERRS);
        return false;
    }
    if (version == SNMP_VERSION_3 && V3Enabled())
        return V3HandleDatagram(g_ctx, data, len, reply);
    if (version != SNMP_VERSION_1 && version != SNMP_VERSION_2c) {
        Count(KX_STAT_IN_BAD_VERSIONS);
        return false;
    }

    netsnmp_pdu* pdu = static_cast<netsnmp_pdu*>(calloc(1, sizeof(netsnmp_pdu)));
    if (!pdu)
        return false;
    // The parser works on a copy it may scribble on.
    g_ctx.rx.assign(data, data + len);
    g_session.s_snmp_errno = 0;
    int rc = snmp_parse(nullptr, &g_session, pdu, g_ctx.rx.data(), g_ctx.rx.size());
    struct PduFree {
        netsnmp_pdu* p;
        // Frees the PDU on every way out below. The community string goes with it, which is why it
        // is copied into g_ctx.securityName.
        ~PduFree() { snmp_free_pdu(p); }
    } pduFree{pdu};
    if (rc != 0 || (pdu->version != SNMP_VERSION_1 && pdu->version != SNMP_VERSION_2c)) {
        Count(KX_STAT_IN_ASN_PARSE_ERRS);
        return false;
    }
    bool v1 = pdu->version == SNMP_VERSION_1;

    switch (pdu->command) {
    case SNMP_MSG_GET:
    case SNMP_MSG_GETNEXT:
    case SNMP_MSG_SET:
        break;
    case SNMP_MSG_GETBULK:
        if (v1) {
            Count(KX_STAT_IN_ASN_PARSE_ERRS);
            return false;
        }
        break;
    case SNMP_MSG_RESPONSE:
        Count(KX_STAT_IN_GET_RESPONSES);
        CountErrorIn(pdu->errstat);
        return false;
    case SNMP_MSG_TRAP:
    case SNMP_MSG_TRAP2:
    case SNMP_MSG_INFORM:
        Count(KX_STAT_IN_TRAPS);
        return false;
    default:
        snmp_increment_statistic(STAT_SNMPUNKNOWNPDUHANDLERS);
        V3SyncStatistics();
        return false;
    }

    // Access: a known community from an allowed source; SET needs a write
    // community. Anything else is counted and dropped without an answer.
    uint32_t src = from.sin_addr.s_addr;
    const u_char* comm = pdu->community;
    size_t commLen = comm ? pdu->community_len : 0;
    bool canWrite = Listed(g_access.writeCommunities, comm, commLen);
    // A write community may also read, so it need not appear in both lists.
    bool canRead = canWrite || Listed(g_access.readCommunities, comm, commLen);
    // The community is judged before the source: an unknown community counts as a bad name
    // wherever it came from, and a known one from a refused address counts as a bad use.
    if (!canRead) {
        Count(KX_STAT_IN_BAD_COMMUNITY_NAMES);
        g_lastBadIp = src;
        SnmpAuthFailure();
        return false;
    }
    if (!SourceAllowed(src) || (pdu->command == SNMP_MSG_SET && !canWrite)) {
        Count(KX_STAT_IN_BAD_COMMUNITY_USES);
        g_lastBadIp = src;
        // A SET with the read community from an allowed source was
        // authentic, only not permitted: no authenticationFailure.
        if (!SourceAllowed(src))
            SnmpAuthFailure();
        return false;
    }

    g_ctx.securityName.assign(reinterpret_cast<const char*>(comm ? comm : (const u_char*)""), commLen);
    RequestInfo ri;
    ri.requestId = NextRequestId();
    ri.requestTime = KXGetSysUpTime();
    ri.removePermission = canWrite ? KX_REMOVE_PERMITTED : 0;
    // Points into g_ctx.securityName, which must not be changed until Respond returns.
    ri.securityName = g_ctx.securityName.c_str();
    ri.securityModel = v1 ? 1 : 2;

    g_ctx.v1 = v1;
    g_ctx.usm = false;
    g_ctx.principal = Principal{Principal::Community, 0, "", ""};
    g_ctx.view.clear();
    // Stops at 0 instead of wrapping when a long community leaves no room for bindings.
    g_ctx.budget = g_maxMessage > Overhead(commLen) ? g_maxMessage - Overhead(commLen) : 0;
    g_ctx.maxOut = g_maxMessage;
    if (!Respond(g_ctx, pdu, ri))
        return false;
    // Swapping hands the message over without a copy, and the caller's old buffer becomes the next
    // tx.
    reply->swap(g_ctx.tx);
    return true;
}

bool SnmpServerOpen(uint32_t addr, uint16_t port)
{
    DispatchGuard g(DispatchMutex());
    NetSnmpInit();
    // The old socket is closed first so that the same port can be bound again. If opening then
    // fails, no server is left running.
    SnmpServerClose();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        KXLog(2, "SNMP port %u: %s", port, strerror(errno));
        close(fd);
        return false;
    }
    int rcvbuf = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    socklen_t slen = sizeof sa;
    // With port 0 the system picks one, so the real number is read back for SnmpServerPort.
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &slen);
    g_sock = fd;
    g_port = ntohs(sa.sin_port);
    LoopAddFd(fd, POLLIN, [](int sock, short) {
        // Larger than any UDP payload over IPv4, so a datagram is not cut short. Both buffers are
        // shared between runs of this callback, so it must not run twice at once.
        static std::vector<uint8_t> buf(65536);
        static std::vector<uint8_t> reply;
        // A bounded batch per wake-up keeps timers and other descriptors served.
        for (int i = 0; i < 64; ++i) {
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            ssize_t got = recvfrom(sock, buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &flen);
            // The socket does not block, so this is the usual way out once the queue is empty.
            if (got < 0)
                return;
            if (got == 0 || from.sin_family != AF_INET)
                continue;
            if (SnmpHandleDatagram(buf.data(), size_t(got), from, &reply)) {
                sendto(sock, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       sizeof from);
            }
        }
    });
    KXLog(3, "SNMP requests on UDP port %u", g_port);
    return true;
}

void SnmpServerClose()
{
    DispatchGuard g(DispatchMutex());
    if (g_sock >= 0) {
        // Taken off the loop before closing, because the system may give the same descriptor
        // number to the next file opened. Closing a server that is not open does nothing.
        LoopRemoveFd(g_sock);
        close(g_sock);
        g_sock = -1;
        g_port = 0;
    }
}

uint16_t SnmpServerPort()
{
    DispatchGuard g(DispatchMutex());
    return g_port;
}

}  // namespace corvel

extern "C" const uint32_t* KXSnmpGetStatistics(void)
{
    return corvel::Statistics();
}

extern "C" uint32_t KXGetLastBadIP(void)
{
    // The source of the last request refused for its community or address, in network byte order,
    // or 0 if there has been none. It is atomic, so no dispatch lock is needed to read it.
    return corvel::g_lastBadIp.load();
}
