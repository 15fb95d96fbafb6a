// datactrl-module: switches data collection of other modules on (1) and off
// (2) when events happen. Each row of .1.3.6.1.4.1.1977.1.4.1 names an
// INTEGER object, a turn-on and a turn-off event, an optional instance
// filter and the next row of a chain.
//
// Threads: event handlers run on whatever thread pulsed. They only queue
// the action; a one-tick core timer does it on the core thread, where every
// row change happens. A handler reached from inside an action of this
// module (a SET it made pulsed an event) is on the core thread already and
// acts at once, so a row's guard against setting its own object again
// applies as it would without the queue.
#ifndef DATACTRL_DATACTRL_H
#define DATACTRL_DATACTRL_H

#include "filter.h"

#include <kx/kx.h>
#include <pordel/ctrlgroup.h>
#include <pordel/ctrlrow.h>

#include <cstdint>
#include <string>

#define DATACTRL_EXPORT __attribute__((visibility("default")))

struct mav_pattern;

namespace tessaro {
class IConfigurator;
}

class CDataCtrlRow : public CCtrlRow {
public:
    static CCtrlRow* New(int index);
    explicit CDataCtrlRow(int index);
    ~CDataCtrlRow() override;

    int GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;
    void OnActivate() override;
    void OnDeactivate() override;
    bool IsReady() const override;

    // Acts with action 1 (on) or 2 (off) and the event's bindings (null for
    // a chained action), then passes the action down the chain. Core thread.
    void SetDataControl(int action, const KX_VARBINDLIST_T* binds);

    static void TurnOnProc(int index, void* user, void* context, const KX_VARBINDLIST_T* binds);
    static void TurnOffProc(int index, void* user, void* context, const KX_VARBINDLIST_T* binds);
    static int TimerProc(uint32_t id, uint32_t now, void* user);

    uint64_t Serial() const { return m_serial; }

private:
    void ActOnce(int action, const KX_VARBINDLIST_T* binds);
    bool SetMibObject(const KX_OBJID_T& oid, int action);
    void WalkInstances(int action);
    bool TestForCycle() const;
    void StartChainTimer(int action);
    void StopChainTimer();
    // text of the filter: compiled and parsed, whichever mode it is for
    void TakeFilter(const std::string& text);

    KX_OBJID_T m_object;
    int m_onEvent = 0;
    int m_offEvent = 0;
    uint32_t m_delay = 0;
    int m_next = 0;
    uint32_t m_lastChange = 0;
    uint32_t m_changeCount = 0;
    std::string m_filter;
    int m_filterMode = 1;
    mav_pattern* m_compiled = nullptr;
    dcfilter::VarbindFilter m_parsed;
    bool m_parsedOk = false;
    KX_OBJID_T m_objectBeingSet;
    // The requesters that made or changed the row (KXGetRequestAuthority
    // texts joined): its SETs have no more than their rights, also after a
    // restart (the row is saved with them). "" for the console's rows.
    std::string m_authority;
    int m_onHandler = 0;
    int m_offHandler = 0;
    uint32_t m_timer = 0;
    int m_timerAction = 1;
    uint64_t m_serial = 0;
};

class CDataCtrl : public CCtrlGroup {
public:
    CDataCtrl();
    ~CDataCtrl() override;
    bool Init();
    void SaveState(FILE* out) override;

    CDataCtrlRow* Row(int index) const;
    // Runs the actions handlers queued; core thread.
    void DrainQueue();
    // Forgets queued actions (at close).
    static void ClearQueue();

    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

    static CDataCtrl* m_this;
    static KX_MIBVAR_T m_vars[12];

private:
    int m_handle = 0;
    tessaro::IConfigurator* m_config = nullptr;
};

extern "C" {
extern DATACTRL_EXPORT CDataCtrl* datactrl;
extern DATACTRL_EXPORT int datactrl_id;
extern DATACTRL_EXPORT int datactrl_event_id;
extern DATACTRL_EXPORT const char DATACTRL_MODULENAME[];
extern DATACTRL_EXPORT const char DATACTRL_MODULEDESCR[];
}

#endif
