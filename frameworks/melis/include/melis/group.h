// melis groups: the column list, refresh policy, optional recursive lock and
// query context every group of a melis module shares, the per-column value
// interface (IMelisEntry) and groups of scalars answered as column.0.
#ifndef MELIS_GROUP_H
#define MELIS_GROUP_H

#include <kx/kx.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace sarn {
class IMutex;
}

namespace melis {

class CMelisModule;

// The value interface of one scalar or one table row. By default a new value
// is stored at reserve time through Assign, commit does nothing more and undo
// assigns the old value again.
class IMelisEntry {
public:
    virtual ~IMelisEntry();
    // Fills value (arriving typed with the column's type).
    virtual void Get(int column, KX_ASNVALUE_T* value) const = 0;
    // 0 when Assign succeeds, else 10 (wrongValue).
    virtual int Reserve(int column, const KX_ASNVALUE_T* value);
    virtual bool Consistent(int column, const KX_ASNVALUE_T* value) const;
    virtual bool Commit(int column, const KX_ASNVALUE_T* value);
    // old: the value before the request.
    virtual bool Undo(int column, const KX_ASNVALUE_T* old);
    virtual bool Assign(int column, const KX_ASNVALUE_T* value);
};

class IMelisGroup {
public:
    // One column: sub-identifier, ASN.1 type, SMIv2 access (3 read-only,
    // 4 read-write, 5 read-create), minimum and maximum (lengths for octet
    // and bit strings). A list ends at the first entry of type 0; entries at
    // its start with column 0 are not registered.
    struct var_t {
        int32_t column;
        int32_t type;
        int32_t access;
        int32_t minimum;
        int32_t maximum;
    };

    // refresh > 0: Refresh every refresh hundredths of a second by a timer;
    // 0: on every access in a later hundredth than the last refresh;
    // -p: on access when the last refresh is more than p hundredths old.
    // With locking, every request callback holds the group's recursive mutex.
    IMelisGroup(const var_t* vars, int refresh, bool locking);
    virtual ~IMelisGroup();
    IMelisGroup(const IMelisGroup&) = delete;
    IMelisGroup& operator=(const IMelisGroup&) = delete;

    virtual bool Init();
    virtual void Refresh();
    virtual void Predestruct();
    virtual void SaveState(FILE* out);
    virtual int GetCallback(KX_VARBIND_T* vb) = 0;
    virtual int GetNextCallback(KX_VARBIND_T* vb) = 0;
    virtual int SetCallback(KX_VARBIND_T* vb, KX_SNMPERROR_T* err) = 0;

    // Init, then the refresh policy (a timer for a positive period).
    bool DoInit();
    // Refreshes when the policy says so; not re-entrant (a Refresh that
    // reaches the group again does not refresh twice).
    void MaybeRefresh();

    // The group's recursive mutex; both do nothing for a group built
    // without locking. A module thread that changes the group's data takes
    // it around the change, and does not hold it while it calls into the core.
    void Lock();
    void Unlock();

    void SetRegInfo(const char* text);
    void SetQueryContext(KX_QUERY_CONTEXT_T* ctx);

    // The request in progress; null outside request callbacks.
    KX_QUERY_CONTEXT_T* GetQueryContext() const { return m_ctx; }
    // Base text plus group text, as registered.
    const char* GetRegInfo() const { return m_regInfo.c_str(); }
    // Position of the first index sub-identifier in a request's identifier.
    int GetIndexOffset() const { return m_indexOffset; }
    CMelisModule* GetModule() const { return m_module; }
    const var_t* GetVars() const { return m_vars; }
    bool IsLocking() const { return m_mutex != nullptr; }
    int GetRefreshValue() const { return m_refresh; }
    uint32_t GetLastRefresh() const { return m_lastRefresh; }
    // The column's entry in the list, or null.
    const var_t* FindVar(int column) const;

protected:
    // A committed SET makes the next access refresh.
    void SetRefreshPending() { m_refreshPending = true; }

private:
    friend class CMelisModule;
    friend int RefreshCallback(uint32_t id, uint32_t now, void* user);

    const var_t* m_vars;
    bool m_refreshPending = false;
    int m_indexOffset = 0;
    CMelisModule* m_module = nullptr;
    KX_QUERY_CONTEXT_T* m_ctx = nullptr;
    sarn::IMutex* m_mutex = nullptr;
    int m_refresh;
    std::string m_regInfo;
    bool m_everRefreshed = false;
    uint32_t m_lastRefresh = 0;
    uint32_t m_lazyPeriod = 0;
    uint32_t m_timer = 0;
    bool m_inRefresh = false;
};

// Holds a group's lock for a scope.
class GroupLock {
public:
    explicit GroupLock(IMelisGroup& g) : m_group(g) { m_group.Lock(); }
    ~GroupLock() { m_group.Unlock(); }
    GroupLock(const GroupLock&) = delete;
    GroupLock& operator=(const GroupLock&) = delete;

private:
    IMelisGroup& m_group;
};

// A group of scalars, each answered as column.0. The module implements Get
// and, for writable scalars, Assign (or the other entry operations).
class IMelisScalarGroup : public IMelisGroup, public IMelisEntry {
public:
    IMelisScalarGroup(const var_t* vars, int refresh, bool locking);
    int GetCallback(KX_VARBIND_T* vb) override;
    int GetNextCallback(KX_VARBIND_T* vb) override;
    int SetCallback(KX_VARBIND_T* vb, KX_SNMPERROR_T* err) override;
};

// The timer callback of periodic groups: Refresh under the group's lock.
int RefreshCallback(uint32_t id, uint32_t now, void* user);

// The uptime the refresh policy reads: KXGetSysUpTime unless a test has
// put its own clock in (null puts the core's back).
uint32_t Uptime();
void SetUptimeSource(uint32_t (*source)());

} // namespace melis

#endif
