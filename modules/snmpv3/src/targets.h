// The RFC 3413 target address, target parameters and notification tables.
// Each mirrors a store of the core (trap targets and parameter records,
// notify entries): a refresh copies the store into active rows, and a SET
// that activates, changes or destroys a row writes the change back.
#ifndef SNMPV3_TARGETS_H
#define SNMPV3_TARGETS_H

#include <melis/control.h>

#include <kx/tessaro.h>
#include <kx/traptable.h>

#include <cstdint>
#include <string>
#include <vector>

namespace snmpv3 {

// Owner of the store records made through these tables: their rows are
// nonVolatile and saved; rows of records the core or another module made
// are readOnly and not saved.
extern const char* const kOwner;

// RFC 3413 SnmpTagList delimiters: space, tab, carriage return, 0x0B.
bool IsTagDelimiter(char c);
// A non-empty list must not begin or end with a delimiter nor hold one
// delimiter octet twice in a row.
bool TagListAcceptable(const std::string& list);
std::vector<std::string> SplitTags(const std::string& list);
// The row's name from its index (one octet per sub-identifier).
std::string IndexName(const uint32_t* ids, int n);
// The index of a name; false when it cannot be one.
bool NameIndex(const std::string& name, std::vector<uint32_t>* ids);
// " s \"...\"" with the console's quoting.
std::string QuotedValue(const std::string& text);
// ".1.2.3" for the saved lines.
std::string IndexText(const uint32_t* ids, int n);
// Names are 1 to 255 octets, none of them 0.
bool NameIndexValid(const uint32_t* ids, int count);
// The row with exactly this index (the framework's own lookups match
// sub-identifier 0 as a wildcard).
melis::IMelisRow* ExactRow(melis::IMelisTable* table, const uint32_t* ids, int n);

// A control row that mirrors a record of a core store. A commit on an
// active row writes the row's values to the store; an undo writes the store
// again only when a commit of the same request did, so a SET refused before
// its commit (a readOnly row of another owner's record) leaves the store as
// it was.
class CStoreRow : public melis::IMelisControlRow {
public:
    int Reserve(int column, const KX_ASNVALUE_T* value) override;
    bool Commit(int column, const KX_ASNVALUE_T* value) override;

protected:
    // Once the row's old values are back: puts them into the store when
    // this request changed it.
    bool UndoStore();
    // The record with the row's values in place of the one in the store.
    virtual bool Replace() = 0;

private:
    bool m_storeWritten = false;
};

// ---- snmpTargetAddrTable ---------------------------------------------------------------

class CTargetAddressEntry : public CStoreRow {
public:
    CTargetAddressEntry();
    ~CTargetAddressEntry() override;

    void Get(int column, KX_ASNVALUE_T* value) const override;
    bool Consistent(int column, const KX_ASNVALUE_T* value) const override;
    bool Undo(int column, const KX_ASNVALUE_T* old) override;
    bool Assign(int column, const KX_ASNVALUE_T* value) override;
    void SaveState(FILE* out) const override;
    bool OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override;

    melis::IMelisTable::filteraction_t Filter(void*);
    bool AddTarget();
    bool RemoveTarget();

    // Copies a store target into the row.
    void From(const tessaro::TrapTarget& t);
    // The store target this row makes.
    tessaro::TrapTarget* MakeTarget() const;
    // Same values as the row (tags compared as split lists).
    bool SameAs(const tessaro::TrapTarget& t) const;
    std::string Name() const;

    KX_OBJID_T m_domain;
    std::string m_taddress;
    int32_t m_timeout = 1500;
    int32_t m_retryCount = 3;
    std::string m_tagList;
    std::string m_params;
    uint32_t m_address = 0;     // network order
    uint16_t m_port = 0;
    uint32_t m_transport = tessaro::TRAP_TRANSPORT_UDP;
    bool m_changed = false;

private:
    bool Replace() override;
};

class CTargetAddressTable : public melis::IMelisControlTable {
public:
    CTargetAddressTable();
    bool Init() override;
    void Refresh() override;
    bool ValidIndex(const uint32_t* ids, int count) const override;
    melis::IMelisRow* CreateRow() override;
    bool Consistent(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* value) const override;
    void SaveState(FILE* out) override;

    tessaro::TrapTable* Store() const { return m_store; }

private:
    tessaro::TrapTable* m_store;
};

// ---- snmpTargetParamsTable ------------------------------------------------------------

class CTargetParamEntry : public melis::IMelisControlRow {
public:
    void Get(int column, KX_ASNVALUE_T* value) const override;
    bool Consistent(int column, const KX_ASNVALUE_T* value) const override;
    bool Assign(int column, const KX_ASNVALUE_T* value) override;
    bool OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override;

    melis::IMelisTable::filteraction_t Filter(void*);
    bool AddParam();
    bool RemoveParam();
    void From(const tessaro::TrapParams& p);
    bool SameAs(const tessaro::TrapParams& p) const;
    std::string Name() const;

    int32_t m_mpModel = 3;
    int32_t m_securityModel = 0;
    std::string m_securityName;
    int32_t m_securityLevel = 1;
    bool m_changed = false;
};

class CTargetParamTable : public melis::IMelisControlTable {
public:
    CTargetParamTable();
    bool Init() override;
    void Refresh() override;
    bool ValidIndex(const uint32_t* ids, int count) const override;
    melis::IMelisRow* CreateRow() override;
    bool Consistent(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* value) const override;
    void SaveState(FILE* out) override;

    tessaro::TrapTable* Store() const { return m_store; }

private:
    tessaro::TrapTable* m_store;
};

// ---- snmpNotifyTable -----------------------------------------------------------------------

class CNotifyEntry : public CStoreRow {
public:
    CNotifyEntry();

    void Get(int column, KX_ASNVALUE_T* value) const override;
    bool Consistent(int column, const KX_ASNVALUE_T* value) const override;
    bool Undo(int column, const KX_ASNVALUE_T* old) override;
    bool Assign(int column, const KX_ASNVALUE_T* value) override;
    void OnAdd() override;
    void SaveState(FILE* out) const override;
    bool OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override;

    melis::IMelisTable::filteraction_t Filter(void*);
    bool AddEntry();
    bool RemoveEntry();
    uint32_t PduType() const { return m_type == 2 ? tessaro::NOTIFY_INFORM : tessaro::NOTIFY_TRAP; }

    std::string m_name;
    std::string m_tag;
    int32_t m_type = 1;
    tessaro::NotifyTable* m_store;

private:
    bool Replace() override;
};

class CNotifyTable : public melis::IMelisControlTable {
public:
    CNotifyTable();
    bool Init() override;
    void Refresh() override;
    bool ValidIndex(const uint32_t* ids, int count) const override;
    melis::IMelisRow* CreateRow() override;
    bool Consistent(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* value) const override;
    void SaveState(FILE* out) override;
};

extern CTargetAddressTable* g_addrtable;
extern CTargetParamTable* g_paramtable;

}  // namespace snmpv3

#endif
