// Net-SNMP's PDU takes a record of over a kilobyte per binding and its
// encoder walks them once more: for the bindings one datagram holds that
// is about 10 MB and 15 ms of the core thread per trap. Community-based
// traps are written here in one backwards pass over the caller's bindings,
// in the form snmp_build gives them (minimal lengths and integers).
#include "agent/trap_encode.h"

#include <cstring>

namespace corvel {
namespace {

constexpr size_t kMaxDatagram = 65507;

// Writes BER from the end of its buffer towards the front, so that every
// length is known when its header is written.
class BerWriter {
public:
    BerWriter() : m_buf(kMaxDatagram), m_pos(kMaxDatagram) {}
    bool Ok() const { return m_ok; }
    size_t Size() const { return m_buf.size() - m_pos; }
    std::vector<uint8_t> Take()
    {
        if (!m_ok)
            return {};
        return std::vector<uint8_t>(m_buf.begin() + long(m_pos), m_buf.end());
    }

    void Bytes(const void* p, size_t n)
    {
        if (!m_ok || n > m_pos) {
            m_ok = false;
            return;
        }
        m_pos -= n;
        if (n)
            memcpy(&m_buf[m_pos], p, n);
    }
    void Byte(uint8_t b) { Bytes(&b, 1); }
    // tag and length of what was written since mark
    void Wrap(uint8_t tag, size_t mark)
    {
        size_t len = Size() - mark;
        if (len < 0x80) {
            Byte(uint8_t(len));
        } else {
            uint8_t n = 0;
            for (; len; len >>= 8, ++n)
                Byte(uint8_t(len));
            Byte(uint8_t(0x80 | n));
        }
        Byte(tag);
    }
    void Int(uint8_t tag, long v)
    {
        const size_t mark = Size();
        for (;;) {
            const uint8_t low = uint8_t(v);
            Byte(low);
            v >>= 8;
            if ((v == 0 && !(low & 0x80)) || (v == -1 && (low & 0x80)) || !m_ok)
                break;
        }
        Wrap(tag, mark);
    }
    void Unsigned(uint8_t tag, uint64_t v)
    {
        const size_t mark = Size();
        uint8_t low;
        do {
            low = uint8_t(v);
            Byte(low);
            v >>= 8;
        } while (v && m_ok);
        if (low & 0x80)
            Byte(0);
        Wrap(tag, mark);
    }
    void Octets(uint8_t tag, const void* p, size_t n)
    {
        const size_t mark = Size();
        Bytes(p, n);
        Wrap(tag, mark);
    }
    void Null()
    {
        Byte(0);
        Byte(ASN_NULL);
    }
    // The first two sub-identifiers share one (X.690 8.19); a first above
    // 2 cannot be written. As the library does, an identifier of one
    // sub-identifier is written as that one alone, an empty one as 0.0.
    void Oid(const oid* ids, size_t n)
    {
        const size_t mark = Size();
        if (n == 0) {
            SubId(0);
            SubId(0);
        } else {
            if (ids[0] > 2)
                m_ok = false;
            for (size_t i = n; i > 2; --i)
                SubId(ids[i - 1]);
            SubId(n == 1 ? ids[0] : ids[0] * 40 + ids[1]);
        }
        Wrap(ASN_OBJECT_ID, mark);
    }

private:
    void SubId(oid v)
    {
        v &= 0xffffffffUL;
        Byte(uint8_t(v & 0x7f));
        for (v >>= 7; v; v >>= 7)
            Byte(uint8_t(0x80 | (v & 0x7f)));
    }

    std::vector<uint8_t> m_buf;
    size_t m_pos;
    bool m_ok = true;
};

void OidOf(const KX_OBJID_T& o, oid* out, size_t* len)
{
    *len = o.len > KX_MAX_OID_LEN ? KX_MAX_OID_LEN : o.len;
    for (size_t i = 0; i < *len; ++i)
        out[i] = o.ids[i];
}

// One binding as the trap sender has always mapped the agent's values;
// false for a Counter64 in SNMPv1, which is left out.
bool Binding(BerWriter& w, const KX_VARBIND_T& vb, bool v1)
{
    const KX_ASNVALUE_T& a = vb.value;
    if (a.type == KX_ASN_COUNTER64 && v1)
        return false;
    const size_t mark = w.Size();
    switch (a.type) {
    case KX_ASN_INTEGER:
        w.Int(ASN_INTEGER, a.v.i);
        break;
    case KX_ASN_COUNTER32:
    case KX_ASN_GAUGE32:
    case KX_ASN_TIMETICKS:
        w.Unsigned(a.type, a.v.u);
        break;
    case KX_ASN_IPADDRESS:
        w.Octets(ASN_IPADDRESS, &a.v.ip, 4);
        break;
    case KX_ASN_COUNTER64:
        w.Unsigned(ASN_COUNTER64, (uint64_t(a.v.c64.high) << 32) | a.v.c64.low);
        break;
    case KX_ASN_OCTETSTRING:
    case KX_ASN_BITSTRING:
    case KX_ASN_OPAQUE:
        w.Octets(a.type == KX_ASN_OPAQUE ? ASN_OPAQUE : ASN_OCTET_STR, a.v.os.data, a.v.os.data ? a.v.os.len : 0);
        break;
    case KX_ASN_OBJID: {
        oid ids[KX_MAX_OID_LEN];
        size_t n;
        OidOf(a.v.oid, ids, &n);
        w.Oid(ids, n);
        break;
    }
    default:
        w.Null();
        break;
    }
    oid name[KX_MAX_OID_LEN];
    size_t n;
    OidOf(vb.oid, name, &n);
    w.Oid(name, n);
    w.Wrap(ASN_SEQUENCE | ASN_CONSTRUCTOR, mark);
    return true;
}

void OidBinding(BerWriter& w, const oid* name, size_t nameLen, const oid* value, size_t valueLen)
{
    const size_t mark = w.Size();
    w.Oid(value, valueLen);
    w.Oid(name, nameLen);
    w.Wrap(ASN_SEQUENCE | ASN_CONSTRUCTOR, mark);
}

}  // namespace

std::vector<uint8_t> EncodeCommunityTrap(const TrapWire& t, const KX_VARBINDLIST_T* binds)
{
    const bool v1 = t.version == 1;
    BerWriter w;
    const size_t all = w.Size();
    if (!v1 && t.withEnterprise)
        OidBinding(w, kSnmpTrapEnterprise0, OID_LENGTH(kSnmpTrapEnterprise0), t.enterprise, t.enterpriseLen);
    for (int i = (binds && binds->list) ? binds->count - 1 : -1; i >= 0 && w.Ok(); --i)
        Binding(w, binds->list[i], v1);
    if (!v1) {
        OidBinding(w, kSnmpTrapOid0, OID_LENGTH(kSnmpTrapOid0), t.trapOid, t.trapOidLen);
        const size_t mark = w.Size();
        w.Unsigned(ASN_TIMETICKS, t.uptime);
        w.Oid(kSysUpTime0, OID_LENGTH(kSysUpTime0));
        w.Wrap(ASN_SEQUENCE | ASN_CONSTRUCTOR, mark);
    }
    w.Wrap(ASN_SEQUENCE | ASN_CONSTRUCTOR, all);
    if (v1) {
        w.Unsigned(ASN_TIMETICKS, t.uptime);
        w.Int(ASN_INTEGER, t.specific);
        w.Int(ASN_INTEGER, t.generic);
        w.Octets(ASN_IPADDRESS, t.agentAddr, 4);
        w.Oid(t.enterprise, t.enterpriseLen);
        w.Wrap(SNMP_MSG_TRAP, all);
    } else {
        w.Int(ASN_INTEGER, 0);   // error index
        w.Int(ASN_INTEGER, 0);   // error status
        w.Int(ASN_INTEGER, t.reqid);
        w.Wrap(SNMP_MSG_TRAP2, all);
    }
    w.Octets(ASN_OCTET_STR, t.community.data(), t.community.size());
    w.Int(ASN_INTEGER, v1 ? SNMP_VERSION_1 : SNMP_VERSION_2c);
    w.Wrap(ASN_SEQUENCE | ASN_CONSTRUCTOR, all);
    return w.Take();
}

}  // namespace corvel
