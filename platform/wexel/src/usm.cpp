/*
 * Recovers a user's new key from the current key and a received key-change value by handing the
 * arithmetic to net-snmp's decode_keychange. It either fills newKey and returns true, or returns
 * false and leaves newKey as it was.
 */
#include <wexel/snmp.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <vector>

namespace snmp {

bool USMAttributes::KeyChangeReceive(const std::string& currentKey, const std::string& keyChange,
                                     std::string& newKey) const
{
    // A key-change value is a random half and a delta half, each as long as the key: 20 bytes of
    // key need 40.
    if (m_authProto == USM_AUTH_NONE || currentKey.empty() ||
        keyChange.size() != 2 * currentKey.size())
        return false;
    ObjectId proto = AuthProtocolOid(m_authProto);
    if (proto.Empty())
        return false;
    std::vector<oid> hash(proto.Ids(), proto.Ids() + proto.Length());
    std::vector<u_char> out(currentKey.size());
    size_t outLen = out.size();
    int rc = decode_keychange(hash.data(), u_int(hash.size()),
                              reinterpret_cast<const u_char*>(currentKey.data()), currentKey.size(),
                              reinterpret_cast<const u_char*>(keyChange.data()), keyChange.size(),
                              out.data(), &outLen);
    if (rc != SNMPERR_SUCCESS || outLen != currentKey.size())
        return false;
    newKey.assign(reinterpret_cast<const char*>(out.data()), outLen);
    return true;
}

}  // namespace snmp
