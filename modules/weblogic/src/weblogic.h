// weblogic-module: bean attributes of a WebLogic server, fetched over HTTP
// as an XML document and published under .1.3.6.1.4.1.1977.22.12: name
// tables of bean types, attributes and instances, a control table asking
// for one attribute (optionally over a second one) by one of five formulas,
// and a data table with one value per control row and instance.
//
// Lock order, on every path that takes more than one: control table, data
// table, bean type table, bean attribute table, bean instance table.
#ifndef WEBLOGIC_WEBLOGIC_H
#define WEBLOGIC_WEBLOGIC_H

#include <melis/control.h>
#include <melis/group.h>
#include <melis/table.h>

#include <mav/mav.h>

#include "row_expression.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace weblogic {

using sample_t = int64_t;
// (type number, attribute number) -> instance name -> sample
using samples_t = std::map<std::pair<int, int>, std::map<std::string, sample_t>>;

enum formula_t { F_RAW = 1, F_DELTA = 2, F_PERCENTAGE = 3, F_DELTARATIO = 4, F_RATE = 5 };

// ---- name tables ----------------------------------------------------------------------------

class CWlNameRow : public melis::IMelisRow {
public:
    explicit CWlNameRow(std::string name) : m_name(std::move(name)) {}
    void Get(int column, KX_ASNVALUE_T* value) const override;

private:
    std::string m_name;
};

class CWlNameTable : public melis::IMelisTable {
public:
    explicit CWlNameTable(int indexLength);
    // The number of (parent, name), given out when new; 0 when no row can be added.
    int AddName(const char* name, int parent);
    int FindName(const std::string& name, int parent) const;

private:
    std::map<std::pair<int, std::string>, int> m_numbers;
    std::map<int, int> m_last;
};

// ---- control and data tables -----------------------------------------------------------------

class CWlDataRow : public melis::IMelisRow {
public:
    void Get(int column, KX_ASNVALUE_T* value) const override;
    void Update(int64_t raw1, int64_t raw2, int64_t value, uint32_t stamp);
    int OnFilter(void* stamp) const override;
    int64_t Previous1() const { return m_prev1; }
    int64_t Previous2() const { return m_prev2; }
    int64_t Value() const { return m_value; }
    uint32_t Stamp() const { return m_stamp; }

private:
    int64_t m_prev1 = 0;
    int64_t m_prev2 = 0;
    int64_t m_value = 0;
    uint32_t m_stamp = 0;
};

class CWlControlRow : public melis::IMelisBasicControlRow {
public:
    void Get(int column, KX_ASNVALUE_T* value) const override;
    bool Assign(int column, const KX_ASNVALUE_T* value) override;
    bool Commit(int column, const KX_ASNVALUE_T* value) override;
    bool OnActivate() override { return true; }
    bool IsReady() const override { return true; }
    void OnDeactivate() override;
    void OnRemoval() override;

    int GetTypeIndex();
    int GetAttr1Index();
    int GetAttr2Index();
    // elapsed: hundredths of a second since the previous sample (rate only)
    int64_t DataValue(int64_t previous1, int64_t previous2, const sample_t* s1, const sample_t* s2,
                      uint32_t elapsed, bool* isDelta) const;
    void Update(const std::string& instance, const sample_t* s1, const sample_t* s2, uint32_t stamp);
    void RemoveDataRows();
    int Formula() const { return m_formula; }

private:
    std::string m_owner = "default owner";
    std::string m_beantype;
    asntext::CRowExpression m_instexpr;
    std::string m_attr1;
    std::string m_attr2;
    int m_formula = F_RAW;
    int m_attr1Index = 0;
    int m_attr2Index = 0;
    int m_typeIndex = 0;
    uint32_t m_lastUpdate = 0;
};

class CWlControlTable : public melis::IMelisBasicControlTable {
public:
    CWlControlTable();
    melis::IMelisRow* CreateRow() override { return new CWlControlRow; }
};

class CWlDataTable : public melis::IMelisTable {
public:
    CWlDataTable();
};

extern CWlNameTable* g_beantypetable;
extern CWlNameTable* g_beanattrtable;
extern CWlNameTable* g_beaninsttable;
extern CWlControlTable* g_controltable;
extern CWlDataTable* g_datatable;

// After a poll whose document parsed: stamp is the agent's up-time.
void UpdateTables(const samples_t& samples, uint32_t stamp);

// ---- document parser ----------------------------------------------------------------------

struct parsestate_t {
    int type = 0;               // bean type number of the enclosing MBEAN, 0 outside
    std::string instance;       // its NAME
    samples_t* samples = nullptr;
    bool beanseen = false;      // an MBEAN element was seen
};

extern "C" void wl_tag_start_handler(void* user, const char* name, const char** attrs);
extern "C" void wl_tag_end_handler(void* user, const char* name);

// ---- settings and poller --------------------------------------------------------------------

// The settings group (server_settings.h).
class CServerSettingsGroup;
extern CServerSettingsGroup* g_scalars;

void RecalibratePoller(int sampleInterval, const char* server, int port, const char* user, const char* password);
int StartPoller();
void StopPoller();

std::string UrlEncode(const std::string& s);
std::string ServletPath(const std::string& user, const std::string& password, int urlport);

}  // namespace weblogic

#endif
