// The VACM tables (RFC 3415): the one context, and the security-to-group
// map, access entries and view families of libwexel, which the core reads
// on every request, so a change acts on the next one. Entries that init.cfg
// made are readOnly; rows made over SNMP are saved as "snmp set" lines.
#ifndef SNMPV3_VACM_TABLES_H
#define SNMPV3_VACM_TABLES_H

#include <melis/control.h>
#include <wexel/vacm.h>

#include <string>

namespace snmpv3 {

// vacmContextTable: the default context, the only one.
class VacmContextRow : public melis::IMelisRow {
public:
    VacmContextRow() : IMelisRow(0) {}
    void Get(int column, KX_ASNVALUE_T* value) const override;
};

class VacmContextTable : public melis::IMelisTable {
public:
    VacmContextTable();
};

// A row that mirrors one library entry. Store writes go through
// AddEntry/RemoveEntry; Replace puts the row's values in place of the
// entry of an active row and puts the old entry back when that fails.
class VacmMirrorRow : public melis::IMelisControlRow {
public:
    bool Consistent(int column, const KX_ASNVALUE_T* value) const override;
    bool OnActivate() override;
    void OnDeactivate() override;

    virtual bool AddEntry() = 0;
    virtual bool RemoveEntry() = 0;
    virtual bool Replace() = 0;
    // Whether the active row still matches the library; a row that
    // differs is marked changed, so its removal leaves the entry alone.
    virtual bool Matches() const = 0;
    melis::IMelisTable::filteraction_t Filter(void* arg);

protected:
    bool Active() const { return GetStatus() == melis::RS_ACTIVE; }
    // After a commit or undo of a column of an active row.
    bool Rewrite() { return !Active() || Replace(); }

    bool m_changed = false;
};

// Readonly rows refuse every SET, permanent ones refuse destroy; only
// nonVolatile rows are saved; the StorageType of an active row reaches
// the library too.
class VacmMirrorTable : public melis::IMelisControlTable {
public:
    VacmMirrorTable(const var_t* vars, int statusColumn, int storageColumn);

    int Reserve(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* value) override;
    bool Consistent(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* value) const override;
    bool Commit(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* value) override;
    bool Undo(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* old) override;
    void SaveState(FILE* out) override;

    // The row of exactly this index (no wildcard), or null.
    melis::IMelisRow* FindExact(const uint32_t* ids, int count) const;
    // Adds and activates a row made from a library entry; false (row
    // deleted) when it cannot be added.
    bool AddStoreRow(VacmMirrorRow* row, const snmp::ObjectId& index, int storage);
};

class VacmSecurityToGroupRow : public VacmMirrorRow {
public:
    void OnAdd() override;
    void Get(int column, KX_ASNVALUE_T* value) const override;
    int Reserve(int column, const KX_ASNVALUE_T* value) override;
    bool Consistent(int column, const KX_ASNVALUE_T* value) const override;
    bool Commit(int column, const KX_ASNVALUE_T* value) override;
    bool Undo(int column, const KX_ASNVALUE_T* old) override;
    bool IsReady() const override;
    bool AddEntry() override;
    bool RemoveEntry() override;
    bool Replace() override;
    bool Matches() const override;
    void SaveState(FILE* out) const override;

    void Set(int model, const std::string& name, const std::string& group);

private:
    int m_model = 1;
    std::string m_name;
    std::string m_group;
};

class VacmSecurityToGroupTable : public VacmMirrorTable {
public:
    VacmSecurityToGroupTable();
    void Refresh() override;
    bool ValidIndex(const uint32_t* ids, int count) const override;
    melis::IMelisRow* CreateRow() override;

private:
    void RefreshMap(int model, const vacm::SecurityMap* map);
    vacm::SecurityGroup* m_store;
};

class VacmAccessRow : public VacmMirrorRow {
public:
    void OnAdd() override;
    void Get(int column, KX_ASNVALUE_T* value) const override;
    int Reserve(int column, const KX_ASNVALUE_T* value) override;
    bool Commit(int column, const KX_ASNVALUE_T* value) override;
    bool Undo(int column, const KX_ASNVALUE_T* old) override;
    bool IsReady() const override;
    bool AddEntry() override;
    bool RemoveEntry() override;
    bool Replace() override;
    bool Matches() const override;

    void Set(const vacm::AccessEntry& e);

private:
    std::string m_group;
    std::string m_prefix;
    int m_model = 0;
    int m_level = 1;
    vacm::VACM_CONTEXT_MATCH_T m_match = vacm::VACM_CONTEXT_EXACT;
    std::string m_read;
    std::string m_write;
    std::string m_notify;
};

class VacmAccessTable : public VacmMirrorTable {
public:
    VacmAccessTable();
    void Refresh() override;
    bool ValidIndex(const uint32_t* ids, int count) const override;
    melis::IMelisRow* CreateRow() override;

private:
    vacm::AccessGroup* m_store;
};

class VacmViewTreeFamilyRow : public VacmMirrorRow {
public:
    void OnAdd() override;
    void Get(int column, KX_ASNVALUE_T* value) const override;
    int Reserve(int column, const KX_ASNVALUE_T* value) override;
    bool Consistent(int column, const KX_ASNVALUE_T* value) const override;
    bool Commit(int column, const KX_ASNVALUE_T* value) override;
    bool Undo(int column, const KX_ASNVALUE_T* old) override;
    bool IsReady() const override;
    bool AddEntry() override;
    bool RemoveEntry() override;
    bool Replace() override;
    bool Matches() const override;

    void Set(const vacm::MibViewEntry& e);
    const std::string& MaskText() const { return m_mask; }

    // A mask value: a text of the characters 0 and 1 (one per
    // sub-identifier), or an RFC 3415 bit string, told apart by an octet
    // outside printable ASCII. The text form of the value into *text; false
    // when a bit string needs more than 16 positions.
    static bool MaskFromValue(const std::string& value, size_t subtreeLength, std::string* text);

private:
    std::string m_name;
    snmp::ObjectId m_subtree;
    std::string m_mask;
    vacm::VACM_VIEW_TYPE_T m_type = vacm::VACM_VIEW_INCLUDED;
};

class VacmViewTreeFamilyTable : public VacmMirrorTable {
public:
    VacmViewTreeFamilyTable();
    void Refresh() override;
    bool ValidIndex(const uint32_t* ids, int count) const override;
    melis::IMelisRow* CreateRow() override;

private:
    vacm::MibViewGroup* m_store;
};

}  // namespace snmpv3

#endif
