// The storage extension of the system resources MIB under
// .1.3.6.1.4.1.1977.9.7: storage use in megabytes and percent for every
// hrStorageTable row (1.1), the same percentage by storage type (2.1) and
// inode use of every hrFSTable file system (3.1). Every figure is derived
// from the Host Resources objects hostres serves, read back through the
// agent's own GETNEXT; inodes come from time-limited statfs calls.
#ifndef SRSTORAGE_SRSTORAGE_H
#define SRSTORAGE_SRSTORAGE_H

#include <melis/melis.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace srstorage {

using var_t = melis::IMelisGroup::var_t;

// Used megabytes: used x units >> 20, in 64 bits.
int32_t UsedMegabytes(int32_t units, uint32_t used);
// Used percent rounded up, within 0..100; -1 for a size of 0.
int32_t UsedPercent(uint32_t used, uint32_t size);
// A storage type's last arc under hrStorageTypes, 100 for any other type.
uint32_t StorageTypeKey(const KX_OBJID_T& type);

// Calls f(index, binding) for every instance of the column (an 11
// sub-identifier object) that the agent answers.
void WalkColumn(const char* column, const std::function<void(uint32_t, const KX_VARBIND_T&)>& f);

class CStorageRow : public melis::IMelisBasicRow {
public:
    explicit CStorageRow(int32_t units) : m_units(units) {}
    void Get(int column, KX_ASNVALUE_T* value) const override;
    void SetSize(uint32_t size) { m_size = size; }
    void Update(uint32_t used);

private:
    int32_t m_units;
    uint32_t m_size = 0;
    int32_t m_megabytes = 0;
    int32_t m_percent = 0;
};

class CStorageTable : public melis::IMelisTable {
public:
    CStorageTable();
    void Refresh() override;
};

class CLogicalRow : public melis::IMelisRow {
public:
    void Get(int column, KX_ASNVALUE_T* value) const override;
    int OnFilter(void* arg) const override;
    void SetSize(uint32_t n) { m_size = n; }
    void SetUsed(uint32_t used) { m_percent = UsedPercent(used, m_size); }
    void ClearRow() { m_percent = 0; }
    void Touch(uint32_t t) { m_touched = t; }
    uint32_t Type() const;

private:
    uint32_t m_size = 0;
    int32_t m_percent = 0;
    uint32_t m_touched = 0;
};

class CLogicalTable : public melis::IMelisTable {
public:
    CLogicalTable();
    void Refresh() override;
    void ForgetRow(uint32_t type, uint32_t storageIndex);

private:
    std::map<uint32_t, CLogicalRow*> m_byIndex;   // hrStorageIndex -> row
};

class CFsRow : public melis::IMelisBasicRow {
public:
    explicit CFsRow(const std::string& path) : m_path(path.substr(0, 255)) {}
    void Get(int column, KX_ASNVALUE_T* value) const override;
    int OnFilter(void* arg) const override;
    void BeginUpdate();
    void EndUpdate(int waitMs);
    void Touch(uint32_t t) { m_touched = t; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    uint32_t m_total = 0;
    int32_t m_used = 0;
    uint32_t m_touched = 0;
};

class CFsTable : public melis::IMelisTable {
public:
    CFsTable();
    void Refresh() override;
};

} // namespace srstorage

#endif
