// programmable-module: program entries under .1.3.6.1.4.1.1977.2 that run a
// program or console lines on a SET of their state or on an event.
//   .1 next free control index, .2 number of entries,
//   .3.1 control table, .4.1 input lines, .5.1 variables,
//   .6.1 output lines, .7.1 error lines.
#ifndef PROGRAMMABLE_PROGRAMMABLE_H
#define PROGRAMMABLE_PROGRAMMABLE_H

#include "runner.h"

#include <kx/configurator.h>
#include <kx/kx.h>
#include <pordel/ctrlgroup.h>
#include <pordel/ctrlrow.h>

#include <memory>
#include <string>
#include <vector>

namespace te_programmable {

using programmable::ProgramConfig;
using programmable::ProgramRunner;

// The community of new entries: "EventCommunity", "talsom" when unset.
std::string DefaultCommunity();

class CCtrlTableRow : public CCtrlRow {
public:
    static CCtrlRow* New(int index);
    explicit CCtrlTableRow(int index);
    ~CCtrlTableRow() override;

    int GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;
    int GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    bool IsReady() const override;
    void OnActivate() override;
    void OnDeactivate() override;

    // a SET of a line of the input table (4) or a variable (5)
    int SetDataVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int table, KX_SNMPERROR_T* err);

    ProgramRunner& Runner() const { return *m_run; }

private:
    // its repeated events reach its own turn-on event
    bool TurnsItselfOn() const;
    size_t TableSize(int table) const;
    // fills the binding with entry number (from 1) of the table; false past the end
    bool GetEntry(KX_VARBIND_T* vb, int table, int column, size_t number) const;
    int SetState(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);
    // adds the requester of the SET being served to the entry's rights
    void NoteRequester();
    // forgets what an earlier request changed
    void BeginUndo(uint64_t requestId);
    // true when every handler the entry needs is registered
    bool RegisterHandlers(bool logMissing);
    void DeregisterHandlers();
    static int RetryTimer(uint32_t id, uint32_t now, void* user);

    std::shared_ptr<ProgramRunner> m_run;
    int m_onHandler = 0;
    int m_offHandler = 0;
    int m_token = 0;
    uint32_t m_retryTimer = 0;
    int m_retries = 0;

    // what a request changed, for its undo
    uint64_t m_undoRequest = 0;
    bool m_undoConfigValid = false;
    ProgramConfig m_undoConfig;
    // One entry per line or variable the request set, with the table's size
    // before it: undone newest first. Only what the request touched is kept,
    // so a restore of many single-line requests stays linear.
    struct DataUndo {
        int table;
        size_t number;
        size_t oldSize;
        std::string line;
        std::pair<std::string, std::string> var;
    };
    std::vector<DataUndo> m_undoData;
};

class CCtrlTable : public CCtrlGroup {
public:
    CCtrlTable();
    ~CCtrlTable() override;
    bool Init();
    void SaveState(FILE* out) override;

    int GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;

    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);
    static int GetScalarProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextScalarProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int SetScalarProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);
    static int GetDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int SetDataProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

    static CCtrlTable* m_this;
    static KX_MIBVAR_T m_vars[32];

private:
    // moves the next free index past existing rows
    int NextFree() const;

    mutable int m_nextFree = 1;
    int m_handle = 0;
    tessaro::IConfigurator* m_config = nullptr;
    tessaro::IConfigurator* m_inConfig = nullptr;
    tessaro::IConfigurator* m_dataConfig = nullptr;
};

// The sub-table (4 to 7) a data callback serves, from its registered object.
int TableOf(const KX_QUERY_CONTEXT_T* ctx);

}  // namespace te_programmable

#endif
