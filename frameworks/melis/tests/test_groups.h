// The test module on melis: scalars under "1", a two-index table under
// "2.1", a two-index control table under "3.1" and a basic control table
// under "4.1", all below .1.3.6.1.4.1.1977.99. Used by the unit tests and
// by the "melistest" plug-in.
#ifndef MELIS_TEST_GROUPS_H
#define MELIS_TEST_GROUPS_H

#include <melis/melis.h>

#include <string>

namespace mt {

using var_t = melis::IMelisGroup::var_t;

// The saved-state tests spell this prefix out in full, so a change here has to be made there too.
constexpr const char* kBase = ".1.3.6.1.4.1.1977.99";

// Copies by length and not up to a NUL, so binary values survive. The value must hold an octet
// string.
inline std::string Str(const KX_ASNVALUE_T* v)
{
    return std::string(reinterpret_cast<const char*>(v->v.os.data), v->v.os.len);
}

// The counterpart of Str: the length is passed on, so NUL bytes inside the text are kept.
inline void PutStr(KX_ASNVALUE_T* v, const std::string& s)
{
    KXOctetStringSetN(&v->v.os, s.data(), static_cast<int>(s.size()));
}

// ---- scalars under "1" ---------------------------------------------------------------
// 1 INTEGER rw 0..100 (Assign refuses 99), 2 OCTET STRING rw, 3 INTEGER ro
// (refresh count), 4 INTEGER rw whose commit fails for the value 1.
inline const var_t kScalarVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 0, 100},
    {2, KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, 0, 64},
    {3, KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, 0, 0},
    {4, KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 0, 0},
    {0, 0, 0, 0, 0},
};

// Four plain fields behind four columns. Assign stores a new value at once, while Commit stores
// nothing and only answers whether the change may stand, which lets a test make a request fail at
// either step.
class Scalars : public melis::IMelisScalarGroup {
public:
    explicit Scalars(int refresh = -100, bool locking = false)
        : IMelisScalarGroup(kScalarVars, refresh, locking)
    {
    }
    // Only counts the calls. Column 3 returns the count, so a request can show how often the group
    // was refreshed.
    void Refresh() override { ++refreshes; }
    void Get(int column, KX_ASNVALUE_T* v) const override
    {
        // A column not listed leaves the value as it was passed in.
        switch (column) {
        case 1: v->v.i = value; break;
        case 2: PutStr(v, text); break;
        case 3: v->v.i = refreshes; break;
        case 4: v->v.i = failer; break;
        }
    }
    bool Assign(int column, const KX_ASNVALUE_T* v) override
    {
        switch (column) {
        case 1:
            // 99 lies inside the 0..100 given in kScalarVars, so the refusal comes from here and
            // not from the range.
            if (v->v.i == 99)
                return false;
            value = v->v.i;
            return true;
        case 2: text = Str(v); return true;
        case 4: failer = v->v.i; return true;
        }
        return false;
    }
    // The answer is false only for column 4 with the value 1; Assign accepts that same value.
    bool Commit(int column, const KX_ASNVALUE_T* v) override { return !(column == 4 && v->v.i == 1); }

    int value = 5;
    std::string text = "hello";
    int refreshes = 0;
    int failer = 0;
};

// ---- two-index data table under "2.1" --------------------------------------------------
// 2 INTEGER read-create (Assign refuses 99), 3 OCTET STRING read-write,
// 4 StorageType read-create.
inline const var_t kDataVars[] = {
    {2, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 0},
    {3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, 0, 32},
    {4, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 5},
    {0, 0, 0, 0, 0},
};

// A row with a number and a name, in columns 2 and 3. Column 4, the storage type, is not handled
// here: DataTable gives its number to the base class.
class DataRow : public melis::IMelisRow {
public:
    // The counter may be null, and removals are then not counted. Otherwise it must outlive the
    // row, which keeps only the pointer.
    explicit DataRow(int v = 0, int* removals = nullptr) : value(v), m_removals(removals) {}
    void Get(int column, KX_ASNVALUE_T* v) const override
    {
        if (column == 2)
            v->v.i = value;
        else if (column == 3)
            PutStr(v, name);
    }
    bool Assign(int column, const KX_ASNVALUE_T* v) override
    {
        // Each accepted column returns true. A refused 99 leaves the old value in place, because
        // the check comes before the store.
        if (column == 2) {
            if (v->v.i == 99)
                return false;
            value = v->v.i;
            return true;
        }
        if (column == 3) {
            name = Str(v);
            return true;
        }
        return false;
    }
    void OnRemoval() override
    {
        if (m_removals)
            ++*m_removals;
    }
    // Filter argument: a threshold; rows below it go.
    int OnFilter(void* arg) const override { return value < *static_cast<int*>(arg) ? 2 : 1; }
    // Has the form FilterRows takes, and ignores its argument. The remainder of a negative odd
    // number is -1, which also counts as true, so -3 is removed like 3.
    melis::IMelisTable::filteraction_t IsOdd(void*)
    {
        return value % 2 ? melis::IMelisTable::FILTER_REMOVE : melis::IMelisTable::FILTER_KEEP;
    }

    int value;
    std::string name;

private:
    int* m_removals;
};

class DataTable : public melis::IMelisTable {
public:
    // The index is two numbers long, 0 is the wildcard number when wildcards are on, and the last
    // argument names column 4 as the storage type.
    explicit DataTable(bool create = true, bool wildcard = false)
        : IMelisTable(kDataVars, 2, -100, false, wildcard, 0, 4), m_create(create)
    {
    }
    // With create false it gives null in place of a row. Rows made here share the table's removal
    // counter, as do those the tests add themselves.
    melis::IMelisRow* CreateRow() override { return m_create ? new DataRow(0, &removals) : nullptr; }
    int removals = 0;

private:
    bool m_create;
};

// ---- two-index control table under "3.1" ---------------------------------------------------
// 2 name OCTET STRING rc (the row is ready when it is not empty), 3 param
// INTEGER rc (666: activation fails; 777: the row is busy), 4 OID rc,
// 5 IpAddress rc, 6 Gauge32 rc, 7 StorageType rc, 8 RowStatus rc,
// 9 activations Counter32 ro.
inline const var_t kCtlVars[] = {
    {2, KX_ASN_OCTETSTRING, KX_ACCESS_READ_CREATE, 0, 255},
    {3, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 0, 0},
    {4, KX_ASN_OBJID, KX_ACCESS_READ_CREATE, 0, 0},
    {5, KX_ASN_IPADDRESS, KX_ACCESS_READ_CREATE, 0, 0},
    {6, KX_ASN_GAUGE32, KX_ACCESS_READ_CREATE, 0, 0},
    {7, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 5},
    {8, KX_ASN_INTEGER, KX_ACCESS_READ_CREATE, 1, 6},
    {9, KX_ASN_COUNTER32, KX_ACCESS_READ_ONLY, 0, 0},
    {0, 0, 0, 0, 0},
};

// Kept in the table and not in the row, so the counts can still be read after a row is gone.
struct Hooks {
    int activations = 0;
    int deactivations = 0;
    int removals = 0;
};

// A template, so that the same columns and events run on both control row bases. Columns 7 and 8,
// storage type and status, are missing from Get and Assign because the tables give their numbers
// to the base classes.
template <class Base>
class CtlRowT : public Base {
public:
    // The hooks are used without a null check and must outlive the row; both tables pass their
    // own.
    explicit CtlRowT(Hooks* h) : hooks(h) {}
    void Get(int column, KX_ASNVALUE_T* v) const override
    {
        switch (column) {
        case 2: PutStr(v, name); break;
        case 3: v->v.i = param; break;
        case 4: v->v.oid = oid; break;
        case 5: v->v.ip = ip; break;
        case 6: v->v.u = gauge; break;
        // The count is the table's, so all rows that share these hooks show the same number.
        case 9: v->v.u = static_cast<uint32_t>(hooks->activations); break;
        }
    }
    bool Assign(int column, const KX_ASNVALUE_T* v) override
    {
        switch (column) {
        case 2: name = Str(v); return true;
        case 3: param = v->v.i; return true;
        case 4: oid = v->v.oid; return true;
        case 5: ip = v->v.ip; return true;
        case 6: gauge = v->v.u; return true;
        }
        return false;
    }
    bool OnActivate() override
    {
        // Counted before the outcome is known, so a row with param 666 raises the count although
        // its activation fails.
        ++hooks->activations;
        return param != 666;
    }
    void OnDeactivate() override { ++hooks->deactivations; }
    // Depends on the name alone; the other columns may keep their defaults.
    bool IsReady() const override { return !name.empty(); }
    bool IsBusy() const override { return param == 777; }
    void OnRemoval() override
    {
        ++hooks->removals;
        // The override replaces the base's version, so that one has to be called here to run at
        // all.
        Base::OnRemoval();
    }

    Hooks* hooks;
    std::string name;
    int param = 0;
    // Length 0, an empty identifier. While it stays so, saved state has no line for column 4.
    KX_OBJID_T oid{0, {}};
    uint32_t ip = 0;
    uint32_t gauge = 0;
};

using CtlRow = CtlRowT<melis::IMelisControlRow>;
using BasicCtlRow = CtlRowT<melis::IMelisBasicControlRow>;

class CtlTable : public melis::IMelisControlTable {
public:
    // The index is two numbers long, the status is column 8 and the storage type column 7.
    CtlTable() : IMelisControlTable(kCtlVars, 2, 8, 7, -100, false) {}
    // Checks only how many numbers there are; their values, 0 included, are not restricted.
    bool ValidIndex(const uint32_t*, int count) const override { return count == 2; }
    melis::IMelisRow* CreateRow() override { return new CtlRow(&hooks); }
    Hooks hooks;
};

class BasicCtlTable : public melis::IMelisBasicControlTable {
public:
    // The same columns as CtlTable, with status 8 and storage type 7, but no index length is
    // passed here.
    BasicCtlTable() : IMelisBasicControlTable(kCtlVars, 8, 7, -100, false) {}
    melis::IMelisRow* CreateRow() override { return new BasicCtlRow(&hooks); }
    Hooks hooks;
};

// The whole test module; groups are owned by the module.
struct TestModule {
    // Builds the groups and adds them, but leaves Register to the caller. The typed pointers are
    // kept so that tests can reach the groups directly; they are not to be deleted, and are good
    // only as long as the module.
    TestModule()
    {
        module.Add("1", scalars = new Scalars());
        module.Add("2.1", data = new DataTable());
        module.Add("3.1", ctl = new CtlTable());
        module.Add("4.1", basic = new BasicCtlTable());
    }
    // Declared before the pointers and built before the constructor body runs, which already calls
    // Add on it.
    melis::CMelisModule module{kBase, "melistest", "melis test module"};
    Scalars* scalars;
    DataTable* data;
    CtlTable* ctl;
    BasicCtlTable* basic;
};

} // namespace mt

#endif
