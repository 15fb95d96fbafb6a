// usmUserTable (RFC 3414): the users of the core's user store. Users are
// made by cloning, re-keyed with KeyChange values, enabled and disabled by
// RowStatus; the store keeps and saves them, the table only rows not cloned yet.
#ifndef SNMPV3_USM_TABLE_H
#define SNMPV3_USM_TABLE_H

#include <kx/userstore.h>
#include <melis/control.h>

#include <cstdint>
#include <memory>
#include <string>

namespace snmpv3 {

class CUSMUserTable;

class CUSMUserEntry : public melis::IMelisControlRow {
public:
    explicit CUSMUserEntry(tessaro::UserStore* store);
    ~CUSMUserEntry() override;

    // A row for a user of the store: its protocols, every flag set.
    void FromStore(const snmp::USMAttributes& attributes);

    void Get(int column, KX_ASNVALUE_T* value) const override;
    int Reserve(int column, const KX_ASNVALUE_T* value) override;
    bool Consistent(int column, const KX_ASNVALUE_T* value) const override;
    bool Commit(int column, const KX_ASNVALUE_T* value) override;
    bool Undo(int column, const KX_ASNVALUE_T* old) override;
    void OnRemoval() override;
    void OnAdd() override;
    void SaveState(FILE* out) const override;
    bool OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override;

    melis::IMelisTable::filteraction_t Filter(void* arg);

    const std::string& EngineId() const { return m_engineId; }
    const std::string& UserName() const { return m_userName; }
    int AuthProtocol() const { return m_auth; }
    int PrivProtocol() const { return m_priv; }
    bool Cloned() const { return m_cloned; }

    // A destroy by SET deletes the user at once (a new user of the same
    // name may follow before the row itself is deleted); its undo puts the
    // user back as it was.
    bool DestroyUser();
    bool RestoreUser();

private:
    int CloneUser(const KX_OBJID_T& value, CUSMUserEntry* from);
    int CalculateKeyChange(int column, const KX_OCTETSTRING_T& value);
    void RemoveUser();
    const KX_QUERY_CONTEXT_T* Context() const;
    uint64_t RequestId() const;
    // Starts the undo record of the request in progress.
    void BeginRequest();

    std::string m_engineId;
    std::string m_userName;
    int m_auth = snmp::USM_AUTH_NONE;
    int m_priv = snmp::USM_PRIV_NONE;
    std::string m_public;
    bool m_cloned = false;
    bool m_authKeySet = false;
    bool m_privKeySet = false;
    std::string m_newAuthKey;
    std::string m_newPrivKey;
    tessaro::UserStore* m_store;
    bool m_destroyed = false;
    struct Gone {
        snmp::Target target;
        int auth = 1, priv = 1;
        uint8_t enabled = 0;
        int storage = 3;
        std::string pub;
    };
    std::unique_ptr<Gone> m_gone;
    // The user this row cloned and not yet activated: it goes with the row.
    bool m_ownsNewUser = false;

    // What the request m_request changed, for its undo.
    struct UndoRecord {
        uint64_t request = 0;
        bool cloned = false;            // its reserve added the user
        bool authKeySet = false, privKeySet = false;
        bool authKeyCommitted = false, privKeyCommitted = false;
        bool authDeferred = false, privDeferred = false;
        std::string oldAuthKey, oldPrivKey;
        bool authProtoCommitted = false, privProtoCommitted = false;
        int oldAuth = 0, oldPriv = 0;   // the store's before the commit
        bool publicCommitted = false;
        std::string oldPublic;
        std::string newPublic;
        void Clear();
    } m_undo;
};

class CUSMUserTable : public melis::IMelisControlTable {
public:
    CUSMUserTable();
    ~CUSMUserTable() override;

    bool Init() override;
    void Refresh() override;
    bool ValidIndex(const uint32_t* ids, int count) const override;
    melis::IMelisRow* CreateRow() override;
    bool Consistent(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* value) const override;
    bool Commit(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* value) override;
    bool Undo(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* old) override;
    void SaveState(FILE* out) override;

    // The row of exactly this index (no wildcard), or null.
    CUSMUserEntry* FindExact(const uint32_t* ids, int count) const;
    static bool CalculateIndex(const snmp::Target& user, snmp::ObjectId* index);
    tessaro::UserStore* Store() const { return m_store; }

private:
    void AddStoreUsers();

    tessaro::UserStore* m_store;
};

// The table while the module exists.
extern CUSMUserTable* g_user_table;

}  // namespace snmpv3

#endif
