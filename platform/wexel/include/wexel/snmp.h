// SNMP value objects shared by the core and the SNMPv3 module: object
// identifiers (also the index builder of the SNMPv3 tables) and the USM user
// record, a target with its security attributes.
#ifndef WEXEL_SNMP_H
#define WEXEL_SNMP_H

#include <zeb/ipaddr.h>

#include <cstdint>
#include <string>
#include <vector>

namespace snmp {

class ObjectId {
public:
    ObjectId() = default;
    ObjectId(const uint32_t* ids, size_t count) { Set(ids, count); }
    ObjectId(std::initializer_list<uint32_t> ids) : m_ids(ids) {}

    void Set(const uint32_t* ids, size_t count);
    void Resize(size_t n) { m_ids.resize(n); }
    // "1.3.6.1" or ".1.3.6.1"; false (and empty) when the text is no identifier
    bool Parse(const std::string& dotted);
    std::string ToString() const;   // ".1.3.6.1"; "" for an empty one

    ObjectId& operator+=(uint32_t id)
    {
        m_ids.push_back(id);
        return *this;
    }
    ObjectId& operator+=(const ObjectId& o)
    {
        m_ids.insert(m_ids.end(), o.m_ids.begin(), o.m_ids.end());
        return *this;
    }
    // IMPLIED text index: one sub-identifier per octet
    void MakeIndex(const std::string& text);
    // text index with its length first
    void MakeIndex(const std::string& text, size_t length);

    const uint32_t* Ids() const { return m_ids.data(); }
    uint32_t* Ids() { return m_ids.data(); }
    size_t Length() const { return m_ids.size(); }
    bool Empty() const { return m_ids.empty(); }
    uint32_t operator[](size_t i) const { return m_ids[i]; }

    // true when this identifier starts with prefix (or equals it)
    bool StartsWith(const uint32_t* prefix, size_t n) const;
    bool StartsWith(const ObjectId& prefix) const { return StartsWith(prefix.Ids(), prefix.Length()); }
    // lexicographic order of the sub-identifiers (a prefix sorts first)
    static int Compare(const uint32_t* a, size_t na, const uint32_t* b, size_t nb);
    int Compare(const ObjectId& o) const { return Compare(Ids(), Length(), o.Ids(), o.Length()); }
    bool operator==(const ObjectId& o) const { return m_ids == o.m_ids; }
    bool operator!=(const ObjectId& o) const { return m_ids != o.m_ids; }
    bool operator<(const ObjectId& o) const { return Compare(o) < 0; }

private:
    std::vector<uint32_t> m_ids;
};

// Protocol numbers: the last sub-identifier of the protocol's identifier
// under usmAuthProtocols / usmPrivProtocols where it has one there.
enum USMAuthProtocol : int {
    USM_AUTH_NONE = 1,
    USM_AUTH_MD5 = 2,
    USM_AUTH_SHA = 3,
    USM_AUTH_SHA224 = 4,
    USM_AUTH_SHA256 = 5,
    USM_AUTH_SHA384 = 6,
    USM_AUTH_SHA512 = 7
};
enum USMPrivProtocol : int {
    USM_PRIV_NONE = 1,
    USM_PRIV_DES = 2,
    USM_PRIV_AES = 4,      // AES-128 CFB (usmAesCfb128Protocol)
    USM_PRIV_AES192 = 5,
    USM_PRIV_AES256 = 6
};

// Identifier of a protocol number; empty for an unknown number.
ObjectId AuthProtocolOid(int number);
ObjectId PrivProtocolOid(int number);
// Number of a protocol identifier; 0 when it names none of ours.
int AuthProtocolNumber(const uint32_t* ids, size_t n);
int PrivProtocolNumber(const uint32_t* ids, size_t n);

class USMAttributes {
public:
    USMAttributes(int authProto, int privProto) : m_authProto(authProto), m_privProto(privProto) {}

    const std::string& GetUserName() const { return m_userName; }
    void SetUserName(const std::string& name) { m_userName = name; }
    int GetAuthProto() const { return m_authProto; }
    int GetPrivProto() const { return m_privProto; }
    void SetAuthType(int proto) { m_authProto = proto; }
    void SetPrivType(int proto) { m_privProto = proto; }
    uint8_t GetEnabled() const { return m_enabled; }
    void SetEnabled(uint8_t on) { m_enabled = on; }
    // 4 (permanent) for users made from init.cfg, 3 (nonVolatile) otherwise
    int GetStorageType() const { return m_storageType; }
    void SetStorageType(int st) { m_storageType = st; }

    // RFC 3414 KeyChange: the new key from the current key and the
    // manager's value (random part followed by delta, each as long as the
    // key). false when the value's length does not fit the key.
    bool KeyChangeReceive(const std::string& currentKey, const std::string& keyChange,
                          std::string& newKey) const;

private:
    std::string m_userName;
    int m_authProto;
    int m_privProto;
    uint8_t m_enabled = 1;
    int m_storageType = 3;
};

// A USM user as the user store keeps it: where it talks from (unused for
// incoming requests), its engine and its localized keys, linked to its
// attributes by the store.
class Target {
public:
    Target() = default;
    Target(const zeb::IpAddr& addr, uint16_t port) : m_addr(addr), m_port(port) {}

    const zeb::IpAddr& GetAddress() const { return m_addr; }
    void SetAddress(const zeb::IpAddr& a) { m_addr = a; }
    uint16_t GetPort() const { return m_port; }
    void SetPort(uint16_t p) { m_port = p; }
    int GetVersion() const { return m_version; }
    void SetVersion(int v) { m_version = v; }
    const std::string& GetEngineId() const { return m_engineId; }
    void SetEngineId(const std::string& id) { m_engineId = id; }
    const std::string& GetAuthKey() const { return m_authKey; }
    void SetAuthKey(const std::string& k) { m_authKey = k; }
    const std::string& GetPrivKey() const { return m_privKey; }
    void SetPrivKey(const std::string& k) { m_privKey = k; }
    USMAttributes* GetAttributes() const { return m_attributes; }
    void SetAttributes(USMAttributes* a) { m_attributes = a; }

private:
    zeb::IpAddr m_addr;
    uint16_t m_port = 0;
    int m_version = 3;
    std::string m_engineId;
    std::string m_authKey;
    std::string m_privKey;
    USMAttributes* m_attributes = nullptr;
};

}  // namespace snmp

#endif
