// melis tables: rows kept in a map ordered by their index, GET, GETNEXT and
// SET for every column, row creation through read-create columns, an
// optional StorageType column, wildcard lookups for the module's own calls,
// filtering, prefix removal and history shifting.
#ifndef MELIS_TABLE_H
#define MELIS_TABLE_H

#include <melis/group.h>

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace melis {

class IMelisTable;

// A table row. Its index is kept by the row (GetVIndex); the table's map
// keys point into it.
class IMelisRow : public IMelisEntry {
public:
    enum {
        FLAG_HIDDEN = 1,     // not answered by GET and GETNEXT
        FLAG_CLEARING = 2    // being removed by ClearTable
    };

    // period: hundredths of a second between row refreshes; 0 refreshes
    // before every value read.
    explicit IMelisRow(unsigned period = 0);
    ~IMelisRow() override;
    IMelisRow(const IMelisRow&) = delete;
    IMelisRow& operator=(const IMelisRow&) = delete;

    virtual void SetIndexLen(int n);
    virtual int GetIndexLen() const;
    virtual void OnRemoval();
    virtual int OnFilter(void* arg) const;
    virtual void OnAdd();
    virtual uint32_t* GetVIndex() const;
    virtual void Refresh();

    IMelisTable* GetTable() const { return m_table; }
    unsigned GetFlags() const { return m_flags; }
    void AddFlags(unsigned bits) { m_flags |= bits; }
    void RemoveFlags(unsigned bits) { m_flags &= ~bits; }

    int GetStorageType() const { return m_storageType; }
    void InitStorageType(int value) { m_storageType = value; }
    // A SET may move between volatile (2) and nonVolatile (3) only.
    bool CheckStorageType(int value) const;
    bool CommitStorageType(int value);

    void MaybeRefresh();

    // Appends one binding per column of the 0-terminated list: the full
    // instance identifier and the row's current value. False when a column
    // is not in the table's list or the list cannot grow.
    bool AppendVbl(KX_VARBINDLIST_T* vbl, int column, ...) const;

    // One "snmp set" console line restoring the column's current value.
    void WriteState(FILE* out, int column, int type) const;

protected:
    // Drops the index (a row detached by ShiftDown).
    virtual void ClearIndex();

private:
    friend class IMelisTable;

    IMelisTable* m_table = nullptr;
    int m_storageType = 3;
    std::unique_ptr<uint32_t[]> m_index;
    int m_indexLen = 0;
    unsigned m_period;
    bool m_everRefreshed = false;
    uint32_t m_lastRefresh = 0;
    unsigned m_flags = 0;
};

// A row whose index is one integer kept inside the row.
class IMelisBasicRow : public IMelisRow {
public:
    explicit IMelisBasicRow(unsigned period = 0) : IMelisRow(period) {}
    void SetIndexLen(int n) override;
    int GetIndexLen() const override;
    uint32_t* GetVIndex() const override;
    uint32_t GetIndex() const { return m_vindex; }

protected:
    void ClearIndex() override { m_vindex = 0; }

private:
    mutable uint32_t m_vindex = 0;
};

template <typename... T>
concept SubIds = sizeof...(T) >= 1 && (std::integral<T> && ...);

class IMelisTable : public IMelisGroup {
public:
    // Key of the row map. Positions are compared as unsigned numbers over the
    // shorter length; when either key has the wildcard flag and holds the
    // wildcard value at a position, that position is skipped; with all
    // compared positions equal, the shorter key is the smaller. Keys stored
    // in the map never carry the flag, so the map's order is exact.
    class CKey {
    public:
        CKey(const uint32_t* ids, int len, bool wildcard = false, uint32_t wildcardValue = 0)
            : m_ids(ids), m_len(len < 0 ? 0 : len), m_wildcard(wildcard), m_wildcardValue(wildcardValue) {}
        bool operator<(const CKey& other) const;
        // Equal under the wildcard rule: same length, every position equal
        // or skipped.
        bool Matches(const CKey& other) const;
        const uint32_t* Ids() const { return m_ids; }
        int Len() const { return m_len; }

    private:
        bool Skipped(const CKey& other, int i) const;

        const uint32_t* m_ids;
        int m_len;
        bool m_wildcard;
        uint32_t m_wildcardValue;
    };

    using rowmap_t = std::map<CKey, IMelisRow*>;

    class const_iterator;
    class iterator {
    public:
        iterator() = default;
        IMelisRow* operator*() const { return m_it->second; }
        iterator& operator++() { ++m_it; return *this; }
        bool operator==(const iterator& o) const { return m_it == o.m_it; }
        bool operator!=(const iterator& o) const { return m_it != o.m_it; }

    private:
        friend class IMelisTable;
        friend class const_iterator;
        explicit iterator(rowmap_t::iterator it) : m_it(it) {}
        rowmap_t::iterator m_it;
    };
    class const_iterator {
    public:
        const_iterator() = default;
        const_iterator(iterator it) : m_it(it.m_it) {}
        const IMelisRow* operator*() const { return m_it->second; }
        const_iterator& operator++() { ++m_it; return *this; }
        bool operator==(const const_iterator& o) const { return m_it == o.m_it; }
        bool operator!=(const const_iterator& o) const { return m_it != o.m_it; }

    private:
        friend class IMelisTable;
        explicit const_iterator(rowmap_t::const_iterator it) : m_it(it) {}
        rowmap_t::const_iterator m_it;
    };

    enum filteraction_t { FILTER_KEEP = 0, FILTER_REMOVE = 1 };
    using filterfn_t = filteraction_t (IMelisRow::*)(void* arg);

    // indexLen: fixed number of index sub-identifiers, below 1 for any.
    // storageColumn: the StorageType column, 0 for none.
    IMelisTable(const var_t* vars, int indexLen, int refresh, bool locking, bool wildcard,
                uint32_t wildcardValue, int storageColumn);
    ~IMelisTable() override;

    void Predestruct() override;
    int GetCallback(KX_VARBIND_T* vb) override;
    int GetNextCallback(KX_VARBIND_T* vb) override;
    int SetCallback(KX_VARBIND_T* vb, KX_SNMPERROR_T* err) override;

    virtual void Get(IMelisRow* row, int column, KX_ASNVALUE_T* value) const;
    virtual int Reserve(IMelisRow* row, int column, const KX_ASNVALUE_T* value);
    virtual bool Consistent(IMelisRow* row, int column, const KX_ASNVALUE_T* value) const;
    virtual bool Commit(IMelisRow* row, int column, const KX_ASNVALUE_T* value);
    virtual bool Undo(IMelisRow* row, int column, const KX_ASNVALUE_T* old);
    virtual bool ValidIndex(const uint32_t* ids, int count) const;
    // A new row for a SET of a read-create column on a missing index; null
    // refuses creation.
    virtual IMelisRow* CreateRow();

    // Takes the row when no row has that exact index; otherwise false and
    // the row stays the caller's.
    bool AddRow(IMelisRow* row, const uint32_t* ids, int count);
    template <typename... T>
        requires SubIds<T...>
    bool AddRow(IMelisRow* row, T... ids)
    {
        const uint32_t a[] = {static_cast<uint32_t>(ids)...};
        return m_indexLen >= 1 && AddRow(row, a, static_cast<int>(sizeof...(T)));
    }

    // Lookups with the table's wildcard rule: the exact index first, else the
    // first row in index order that matches.
    IMelisRow* FindRow(const uint32_t* ids, int count) const;
    template <typename... T>
        requires SubIds<T...>
    IMelisRow* FindRow(T... ids) const
    {
        const uint32_t a[] = {static_cast<uint32_t>(ids)...};
        return FindRow(a, static_cast<int>(sizeof...(T)));
    }
    // With prefix: the first row whose index begins with the given
    // sub-identifiers (wildcard rule).
    iterator FindRowIt(const uint32_t* ids, int count, bool prefix);
    template <typename... T>
        requires SubIds<T...>
    iterator FindRowIt(T... ids)
    {
        const uint32_t a[] = {static_cast<uint32_t>(ids)...};
        return FindRowIt(a, static_cast<int>(sizeof...(T)), false);
    }

    bool RemoveRow(const uint32_t* ids, int count);
    template <typename... T>
        requires SubIds<T...>
    bool RemoveRow(T... ids)
    {
        const uint32_t a[] = {static_cast<uint32_t>(ids)...};
        return RemoveRow(a, static_cast<int>(sizeof...(T)));
    }
    // Removes the first row in index order whose first sub-identifier is first.
    bool RemoveRowWithPrefix(uint32_t first);
    void ClearTable();

    // Offers the rows (all for first 0, else those whose first sub-identifier
    // is first) to OnFilter and removes those that answer 2.
    void Filter(void* arg, uint32_t first);
    // Removes every row for which fn answers FILTER_REMOVE.
    void FilterRows(filterfn_t fn, void* arg);
    template <class R>
        requires std::derived_from<R, IMelisRow>
    void FilterRows(filteraction_t (R::*fn)(void*), void* arg)
    {
        FilterRows(static_cast<filterfn_t>(fn), arg);
    }

    // Puts row at the head of the rows whose index begins with the prefix;
    // each of them moves one place on. Returns the row pushed off the end
    // (detached, for the caller to delete), or row itself when no row had
    // the prefix.
    IMelisRow* ShiftDown(const uint32_t* ids, int count, IMelisRow* row);

    iterator begin() { return iterator(m_rows.begin()); }
    iterator end() { return iterator(m_rows.end()); }
    const_iterator begin() const { return const_iterator(m_rows.begin()); }
    const_iterator end() const { return const_iterator(m_rows.end()); }
    size_t size() const { return m_rows.size(); }

    int GetIndexLen() const { return m_indexLen; }
    int GetStorageColumn() const { return m_storageColumn; }
    bool GetWildcard() const { return m_wildcard; }
    uint32_t GetWildcardValue() const { return m_wildcardValue; }

    // Removes this very row (found by its exact index).
    bool RemoveThisRow(IMelisRow* row);

protected:
    // The row did not exist before the SET request being served.
    bool CreatedByRequest(const IMelisRow* row) const;
    void SetDestroyPending() { m_destroyPending = true; }
    bool IsDestroyPending() const { return m_destroyPending; }

private:
    friend class IMelisRow;
    friend class IMelisControlRow;

    rowmap_t::iterator FindWild(const uint32_t* ids, int count);
    rowmap_t::const_iterator FindWild(const uint32_t* ids, int count) const;
    void RemoveAt(rowmap_t::iterator it);
    // A row destroyed by a request is kept out of the map until the request
    // is over, so the request's undo can put it back.
    void Bury(IMelisRow* row, uint64_t request);
    IMelisRow* Resurrect(const uint32_t* ids, int count, uint64_t request);
    bool Buried(const uint32_t* ids, int count, uint64_t request) const;
    // Deletes the buried rows of every request but keep (0: all).
    void FlushDestroyed(uint64_t keep);
    static int FlushTimer(uint32_t id, uint32_t now, void* user);
    bool IsStorageColumn(int column) const { return m_storageColumn > 0 && column == m_storageColumn; }

    int m_indexLen;
    int m_storageColumn;
    bool m_wildcard;
    uint32_t m_wildcardValue;
    rowmap_t m_rows;
    bool m_destroyPending = false;
    // Rows created by SET in the request m_createdRequest: undo removes
    // exactly these.
    uint64_t m_createdRequest = 0;
    std::set<const IMelisRow*> m_created;
    std::vector<std::pair<uint64_t, IMelisRow*>> m_destroyed;   // request, row
    uint32_t m_flushTimer = 0;
};

} // namespace melis

#endif
