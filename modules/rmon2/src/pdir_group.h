// protocolDirLastChange and protocolDirTable over the core's directory.
//
// A SET is checked in full at reserve and acts at commit: entries are made,
// settings and texts changed and entries deleted only when every binding of
// the request has passed, and undo puts back what the request's commits did
// (an entry it made is deleted again). Only createAndWait and createAndGo
// make an entry; other columns of a new index need one of them in the same
// request, so no half-made entry outlives its request.
#ifndef RMON2_PDIR_GROUP_H
#define RMON2_PDIR_GROUP_H

#include "rmon2.h"

#include <pordel/mibgroup.h>

#include <set>
#include <string>
#include <vector>

class CProtocolDirGrp : public CMibGroup {
public:
    CProtocolDirGrp();
    ~CProtocolDirGrp() override;
    bool Init();

    int GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int Get(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;
    int GetNext(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const;
    int Set(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

    uint32_t LastChange() const { return m_lastChange; }

    static CProtocolDirGrp* m_this;
    static KX_MIBVAR_T m_vars[];
    static const int m_varCount;

private:
    // What a request's commits changed, for its undo.
    struct Change {
        std::string key;          // index octets
        bool created = false;
        bool deleted = false;
        PDIR_ENTRY_T before{};
    };
    void Answer(KX_VARBIND_T* vb, int column, const PDIR_ENTRY_T* e) const;
    int Reserve(const KX_VARBIND_T* vb, int column, const PDIR_ENTRY_T* e, const PDIR_ENTRY_T& state) const;
    int Commit(const KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, int column, const uint32_t* ids, int count);
    void Undo(uint64_t requestId);
    Change* Remember(uint64_t requestId, const std::string& key, const PDIR_ENTRY_T* e);

    int m_handle = 0;
    uint32_t m_lastChange = 0;
    uint64_t m_request = 0;
    uint32_t m_lastChangeBefore = 0;
    std::vector<Change> m_changes;
    // new indexes the request m_creatingRequest creates with its status
    uint64_t m_creatingRequest = 0;
    std::set<std::string> m_creating;
};

#endif
