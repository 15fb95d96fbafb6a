// A small module on libpordel for the tests: a scalar group with a control
// table whose rows carry a data table of "buckets" entries, the way the
// RMON-style modules are built (static records, static callbacks that
// forward to the group through m_this).
//
// Under the base: .1 a read-write scalar, .98 the flush scalar,
// .2.1.<col> the control table (1 index, 2 data source, 3 data control,
// 4 create time, 5 dropped frames, 6 owner, 7 status, 8 buckets, 9 a column
// whose commit always fails),
// .3.1.<col> its data table (1 data index, 2 value = row * 100 + entry;
// entry 2 is hidden and answers noSuchInstance).
#ifndef PORDEL_TESTS_TESTPROBE_H
#define PORDEL_TESTS_TESTPROBE_H

#include <pordel/ctrlgroup.h>

#include <atomic>
#include <string>
#include <vector>

namespace testprobe {

struct Counters {
    std::atomic<int> activations{0};
    std::atomic<int> deactivations{0};
    std::atomic<int> dataOn{0};
    std::atomic<int> dataOff{0};
    std::atomic<int> flushes{0};
    std::atomic<int> packets{0};
    std::atomic<int> destroyed{0};
    void Reset();
};
extern Counters counters;

class TestRow : public CCtrlRow {
public:
    TestRow(int index, CTRLROW_STATUSTYPE_T kind) : CCtrlRow(index, kind) {}
    ~TestRow() override { ++counters.destroyed; }

    int GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;
    int GetDataVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, intptr_t entry) const override;
    int GetTableSize() const override { return m_buckets; }
    void ProcessPkt(const KX_PACKET_T*, void*) override
    {
        ++counters.packets;
        ++m_packets;
    }
    void FlushHistory() override { ++counters.flushes; }
    void OnActivate() override
    {
        CCtrlRow::OnActivate();
        ++counters.activations;
    }
    void OnDeactivate() override
    {
        CCtrlRow::OnDeactivate();
        ++counters.deactivations;
    }
    void OnDataControlOn() override { ++counters.dataOn; }
    void OnDataControlOff() override { ++counters.dataOff; }
    bool IsReady() const override { return m_buckets > 0; }
    void SaveState(FILE* out) override { fprintf(out, "row %d\n", m_index); }

    int m_buckets = 0;
    int m_packets = 0;
    // rows with this flag answer noSuchInstance for the status column
    bool m_hidden = false;
};

class TestGroup : public CCtrlGroup {
public:
    explicit TestGroup(CTRLROW_STATUSTYPE_T kind);
    int GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;

    int m_scalar = 7;
};

// the module: records under base, registered with the core
extern const char* const kBase;
extern TestGroup* m_this;
int Register(CTRLROW_STATUSTYPE_T kind);  // the handle; creates m_this
void Deregister(int handle);              // deletes m_this
KX_MIBVAR_T* Records();                   // the static array
int RecordCount();
// the record whose text is .<suffix> (null when none)
KX_MIBVAR_T* Record(const char* suffix);

// the data source a new row starts with: the default interface's ifIndex
// instance, or .0.0 in a core without one
std::string DefaultDataSource();
bool DefaultDataSourceMonitored();

// OID helpers
KX_OBJID_T Oid(const std::string& dotted);
std::string Text(const KX_OBJID_T& oid);

}  // namespace testprobe

#endif
