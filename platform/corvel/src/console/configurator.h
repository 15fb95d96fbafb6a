// The configurator class shared by its source files: registration and
// slots (configurator.cpp), value conversion (configurator_values.cpp),
// console commands (configurator_commands.cpp) and saving
// (configurator_save.cpp).
#pragma once

#include <kx/configurator.h>

#include "console/console.h"
#include "agent/engine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace corvel {
namespace cfg {

enum class Kind { Integer, TimeTicks, String };
enum class Form { Table, Scalars, Child };

// RowStatus and EntryStatus values used here
constexpr int kActive = 1;             // RowStatus active, EntryStatus valid
constexpr int kNotInService = 2;       // RowStatus
constexpr int kCreateAndWait = 5;      // RowStatus
constexpr int kRowDestroy = 6;         // RowStatus
constexpr int kCreateRequest = 2;      // EntryStatus
constexpr int kEntryInvalid = 4;       // EntryStatus

// Child rows one row may bring back: the largest count a module allows a
// row (up to 65536 rules or objects) must restore whole, or a restart
// silently loses rows that were saved.
constexpr size_t kMaxPendingChildren = 65536;

struct Column {
    int col = 0;
    std::string keyword;
    std::string descr;
    Kind kind = Kind::Integer;
    int format = 0;
    bool saved = true;
    std::vector<std::pair<int, std::string>> labels;   // written and read
    std::vector<std::pair<int, std::string>> second;   // read only
};

// A binding value that owns its buffers.
class Value {
public:
    Value() { KXAsnValueInit(&m_v); }
    Value(const Value& o)
    {
        KXAsnValueInit(&m_v);
        KXAsnValueCopy(&m_v, &o.m_v);
    }
    Value& operator=(const Value& o)
    {
        if (this != &o) {
            KXAsnValueFree(&m_v);
            KXAsnValueInit(&m_v);
            KXAsnValueCopy(&m_v, &o.m_v);
        }
        return *this;
    }
    ~Value() { KXAsnValueFree(&m_v); }
    KX_ASNVALUE_T& v() { return m_v; }
    const KX_ASNVALUE_T& v() const { return m_v; }

private:
    KX_ASNVALUE_T m_v;
};

struct KeyValue {
    std::string key;
    std::string text;
    bool hex = false;
    bool encoded = false;   // pw"..." : a password in the runtime's password codec
};

using Index = std::vector<uint32_t>;

std::string IndexText(const Index& idx);
bool ParseIndex(const std::string& text, Index* out);
bool ParseNumber(const std::string& text, bool isSigned, long long* out);
// key=value, key="quoted", key=x"AB CD"
bool ParseKeyValue(const Token& tok, KeyValue* kv);
bool IsUnsignedType(int t);
bool IsIndexWord(const Token& tok);

class Configurator;

struct PendingChild {
    Configurator* child = nullptr;
    bool hasIndex = false;
    Index index;   // the part after the parent's index
    std::vector<std::pair<int, Value>> values;
};

struct Registry {
    std::vector<Configurator*> all;   // creation order
    // rows created while an owner was pushed: owner -> (configurator, index)
    std::map<std::string, std::vector<std::pair<std::string, Index>>> applied;
    // configurator -> row -> the authority it is saved and replayed under
    std::map<std::string, std::map<Index, std::string>> rowAuthority;
    bool writerInstalled = false;
    FILE* saving = nullptr;
    std::string activations;
};

Registry& R();
void InstallWriterOnce();

class Configurator final : public tessaro::IConfigurator {
public:
    Configurator(Form form, const std::string& name, const std::string& descr, const KX_OBJID_T& entry);

    ~Configurator() override;

    void SetStatus(int kind, int statusCol, int ownerCol);
    void SetParent(Configurator* parent) { m_parent = parent; }

    const std::string& Name() const { return m_name; }
    Form GetForm() const { return m_form; }
    bool Committed() const { return m_committed; }

    // ---- slots -------------------------------------------------------------------------------
    bool Commit() override;

    void Save(FILE* out) override;

    bool AddChild(IConfigurator* childIn, int countColumn) override;

    bool AddInteger(int column, const char* keyword, const char* descr) override;
    bool AddTimeTicks(int column, const char* keyword, const char* descr) override;
    bool AddString(int column, const char* keyword, const char* descr) override;

    bool AddAlias(const char* keyword, const char* alias) override;

    bool SetFormat(int column, int format) override;

    bool AddEnum(int column, int value, const char* label) override;

    bool SetSaved(int column, int saved) override;

    // ---- console ----------------------------------------------------------------------------------
    bool Command(const CommandCall& call);

    void ResetPending();

    // Destroys the rows of this table whose owner column holds owner;
    // returns how many went.
    int DestroyOwned(const std::string& owner);

    bool RowExists(const Index& idx);

    int Destroy(const Index& idx);

private:
    // ---- columns --------------------------------------------------------------------------------------
    static bool ValidKeyword(const char* k);

    bool AddColumn(int column, const char* keyword, const char* descr, Kind kind);

    Column* FindColumn(int column);

    int FirstColumn() const { return m_columns.empty() ? 1 : m_columns.front().col; }

    KX_OBJID_T Oid(int column, const Index& idx) const;

    // the type the registered object takes; the declared kind when unknown
    int TypeOf(const Column& c) const;

    bool Writable(const Column& c) const;

    static std::string Bytes(const KX_ASNVALUE_T& v);

    bool Get(int column, const Index& idx, Value* out, bool saveRead = false);

    // A password column: GET answers it empty; only saving reads it.
    bool IsPassword(const Column& c) const;

    // The column's text in a saved line; a password is read through the
    // save-only path and written encoded, never as plain text.
    std::string SaveText(const Column& c, const Index& idx);

    int SetValues(const std::vector<std::pair<int, Value>>& values, const Index& idx, int* errIndex);

    int SetOne(int column, const Index& idx, int32_t value);

    int SetOwner(const Index& idx, const std::string& owner);

    // ---- values -------------------------------------------------------------------------------------
    bool Convert(const Column& c, const KeyValue& kv, Value* out, std::string* error) const;

    static bool ConvertTo(const Column& c, int type, const KeyValue& kv, KX_VARBIND_T* vb, std::string* error);

    static bool ParseAngle(const std::string& t, std::string* bytes);

    static bool ParseAddressPort(const std::string& t, std::string* bytes);

    // The text after "key=" in a saved line; empty when the value has no
    // console form.
    static std::string SavedText(const Column& c, const KX_ASNVALUE_T& v);

    // "key=value ..." of the saved columns of one row
    std::string SavedColumns(const Index& idx);

    // ---- rows -----------------------------------------------------------------------------------------
    // Indexes of the rows, walking the status column (children: the first
    // column, under prefix when given).
    std::vector<Index> Rows(const Index& prefix = Index());

    Index NextFreeIndex();

    int StatusOf(const Index& idx);

    std::string StatusText(int s) const;

    // key=value tokens into column values; false with the message printed
    bool ParseValues(const CommandCall& call, size_t from, std::vector<std::pair<int, Value>>* values,
                     std::map<std::string, KeyValue>* pseudo, const std::set<std::string>& pseudoKeys);

    bool OwnerText(const KeyValue& kv, std::string* owner);

    // a later value of the same column replaces the earlier one
    static void Merge(std::vector<std::pair<int, Value>>* values, const std::pair<int, Value>& item);

    std::string KeywordOf(int column);

    bool SetPendingOrScalars(const CommandCall& call, size_t from);

    bool Store(const CommandCall& call, size_t from);

    bool Create(const CommandCall& call, size_t from);

    std::string CreateChildren(const Index& idx, const std::vector<PendingChild>& children);

    bool RowCommand(const CommandCall& call);

    void ShowRow(const Index& idx);

    bool List();

    bool Help();

    // ---- saving ------------------------------------------------------------------------------------------
    bool AppliedRow(const Index& idx) const;

    void SaveScalars(FILE* out);

    void SaveTable(FILE* out);

    Form m_form;
    std::string m_name;
    std::string m_descr;
    KX_OBJID_T m_entry;
    int m_statusKind = ROW_STATUS;
    int m_statusCol = 0;
    int m_ownerCol = 0;
    Configurator* m_parent = nullptr;
    std::vector<std::pair<Configurator*, int>> m_children;
    std::vector<Column> m_columns;
    std::map<std::string, int> m_keywords;   // keywords and aliases to columns
    bool m_committed = false;
    std::vector<std::pair<int, Value>> m_pending;
    std::vector<PendingChild> m_pendingChildren;
};

bool ValidName(const char* name);
bool EntryOid(const char* text, KX_OBJID_T* oid);
Configurator* FindByName(const std::string& name);

}  // namespace cfg
}  // namespace corvel
