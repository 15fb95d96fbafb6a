// lumbra-module: statistics of a Lumbra application server, fetched over
// HTTP as an XML performance document and published under
// .1.3.6.1.4.1.1977.22.10 as a collection table, a control table with its
// counter table, and a data table.
//
// Lock order, on every path that takes more than one: collection table,
// control table, counter table, data table, then g_collmutex.
#ifndef LUMBRA_LUMBRA_H
#define LUMBRA_LUMBRA_H

#include <melis/control.h>
#include <melis/group.h>
#include <melis/table.h>

#include <mav/mav.h>

#include "row_expression.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace lumbra {

enum countertype_t : int32_t { CT_COUNT = 1, CT_LEVEL = 2, CT_AVERAGE = 3 };

struct counter_t {
    countertype_t type = CT_COUNT;
    int32_t count = 0;
    double total = 0;
};

struct collection_t {
    std::map<std::string, counter_t> counters;
    int32_t index = 0;   // collection table row, 0 until the table update numbers it
};

// Collections by key (name, or statistics path), in byte order.
using collections_t = std::map<std::string, collection_t>;

// ---- document parser ---------------------------------------------------------------------

// What the element handlers build from one response.
struct parsestate_t {
    collections_t* collections = nullptr;
    std::vector<collection_t*> open;   // innermost last
    std::string statpath;              // Node, Server and Stat names joined by ","
    std::string lastdataname;          // last CpdData name, naming unnamed statistics
    bool servletfound = false;         // a collection element was seen
};

// A fresh state for one response over the given map: the statistics path
// and the data name start empty every time, so a document cut short
// cannot leave its stale path in the keys of the next one.
void ResetParseState(parsestate_t* st, collections_t* into);

extern "C" void lb_tag_start_handler(void* user, const char* name, const char** attrs);
extern "C" void lb_tag_end_handler(void* user, const char* name);

// Counters' numbers as the documents give them.
int32_t ToInt32(double v);

// ---- tables -------------------------------------------------------------------------------

class CLbCollectionRow : public melis::IMelisBasicRow {
public:
    explicit CLbCollectionRow(std::string key) : m_key(std::move(key)) {}
    void Get(int column, KX_ASNVALUE_T* value) const override;

private:
    std::string m_key;
};

class CLbCollectionTable : public melis::IMelisTable {
public:
    CLbCollectionTable();
    // The number of the new row, or all bits set when it cannot be added.
    unsigned AddName(const char* key);
    void ClearNames();

private:
    int32_t m_last = 0;
};

class CLbControlRow : public melis::IMelisBasicControlRow {
public:
    void Get(int column, KX_ASNVALUE_T* value) const override;
    bool Assign(int column, const KX_ASNVALUE_T* value) override;
    bool Commit(int column, const KX_ASNVALUE_T* value) override;
    bool OnActivate() override { return true; }
    bool IsReady() const override { return true; }
    void OnDeactivate() override;
    void OnRemoval() override;

    void PopulateOnSample(bool lock);
    void RemoveDataRows();
    void RemoveCounterRows();
    // its counter and data rows go and come back with it
    void OnDestroyed(bool destroyed) override;
    int CounterMode() const { return m_countermode; }
    bool Populated() const { return m_populated; }
    bool Matches(const std::string& key) const;

private:
    std::string m_owner = "default owner";
    asntext::CRowExpression m_expression;
    int m_countermode = 1;
    bool m_populated = false;
};

class CLbControlTable : public melis::IMelisBasicControlTable {
public:
    CLbControlTable();
    melis::IMelisRow* CreateRow() override { return new CLbControlRow; }
};

class CLbCounterRow : public melis::IMelisRow {
public:
    explicit CLbCounterRow(std::string name = std::string()) : m_name(std::move(name)) {}
    void Get(int column, KX_ASNVALUE_T* value) const override;
    int Reserve(int column, const KX_ASNVALUE_T* value) override;
    bool Consistent(int column, const KX_ASNVALUE_T* value) const override;
    bool Commit(int column, const KX_ASNVALUE_T* value) override;
    const std::string& Name() const { return m_name; }

private:
    std::string m_name;
};

// Counters one control row may have.
constexpr uint32_t kMaxCounters = 65536;

class CLbCounterTable : public melis::IMelisTable {
public:
    CLbCounterTable();
    bool ValidIndex(const uint32_t* ids, int count) const override;
    melis::IMelisRow* CreateRow() override { return new CLbCounterRow; }
    bool Commit(melis::IMelisRow* row, int column, const KX_ASNVALUE_T* value) override;
};

class CLbDataRow : public melis::IMelisRow {
public:
    void Get(int column, KX_ASNVALUE_T* value) const override;
    void Update(const counter_t* counter);
    int32_t Value() const { return m_value; }

private:
    counter_t m_counter{static_cast<countertype_t>(-1), 0, 0};
    int32_t m_value = 0;
};

class CLbDataTable : public melis::IMelisTable {
public:
    CLbDataTable();
};

extern CLbCollectionTable* g_collectiontable;
extern CLbControlTable* g_controltable;
extern CLbCounterTable* g_countertable;
extern CLbDataTable* g_datatable;

extern collections_t g_collections;
extern std::mutex g_collmutex;

bool PopulateAutoCounters(int controlIndex, const MAV* expression, bool lock);
// After a poll, with the four table locks and g_collmutex held.
void UpdateTables();

// ---- settings and poller --------------------------------------------------------------------

void RecalibratePoller(int sampleInterval, const char* server, int port, const char* user, const char* password);
int StartPoller();
void StopPoller();

// Query texts: letters, digits and -_.!~*'() as they are, every other byte
// as %xx in lower-case hexadecimal.
std::string UrlEncode(const std::string& s);

struct querysettings_t {
    std::string user, password, rmihost;
    int rmiport = 0;
};
// The request path of one servlet (0 or 1).
std::string ServletPath(int servlet, const querysettings_t& q, bool refresh);

}  // namespace lumbra

#endif
