// The sub-agent registration table (.1.3.6.1.4.1.1977.1.5): one row per
// loaded module. A manager loads a module by creating a row that names it
// and activating it, and unloads it by deactivating or destroying the row.
// Modules loaded by other means get rows of their own (owner "monitor")
// while something holds them.
#ifndef AGENTREG_AGENTREG_H
#define AGENTREG_AGENTREG_H

#include <pordel/ctrlgroup.h>

#include <string>

class CAgentRegRow : public CCtrlRow {
public:
    explicit CAgentRegRow(int index);
    ~CAgentRegRow() override;

    static CCtrlRow* New(int index) { return new CAgentRegRow(index); }

    int GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err) override;
    bool IsReady() const override;
    void OnActivate() override;
    void OnDeactivate() override;

    // A row the refresh made for a module loaded by other means.
    void Adopt(int moduleId, const char* path);
    // The status follows whether anything holds the module.
    void SetStatusDirect(int status) { m_status = status; }
    int GetModuleId() const { return m_moduleId; }
    const KX_OCTETSTRING_T& GetPath() const { return m_path; }

private:
    // Takes the row's own reference; false when the module cannot be loaded.
    bool Load();
    void UpdateAgentInfo();
    void DropTest() { m_tested = false; }
    bool IsOwnRow() const;

    KX_OCTETSTRING_T m_path;
    KX_OCTETSTRING_T m_descr;
    KX_OCTETSTRING_T m_vendor;
    KX_OCTETSTRING_T m_build;
    KX_OCTETSTRING_T m_buildDate;
    mutable uint32_t m_lastTestTime = 0;
    mutable bool m_tested = false;
    mutable bool m_lastTestResult = false;
    int m_moduleId = 0;
    // Whether this row holds a reference it took itself: only such a
    // reference is ever given back, so deactivating a row the refresh made
    // cannot unload a module that others use.
    bool m_holdsRef = false;
    // Made by the refresh for a module something else loaded.
    bool m_adopted = false;
    // the path before the current request changed it, for its undo
    uint64_t m_pathRequest = 0;
    std::string m_pathBefore;
};

class CAgentReg : public CCtrlGroup {
public:
    CAgentReg();
    ~CAgentReg() override;

    bool Init();
    void Update();
    bool CheckDuplicate(const KX_OCTETSTRING_T* path) const;
    static bool CheckId(CCtrlRow* row, void* arg);

    static int GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
    static int SetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

    static CAgentReg* m_this;
    static KX_MIBVAR_T m_vars[8];

private:
    void RefreshFor(const KX_QUERY_CONTEXT_T* ctx);

    int m_handle = 0;
    uint32_t m_lastRefresh = 0;
};

// True for a plain module name as the core's loader accepts it (letters,
// digits, '_', '-', '.'; no leading '.' or '-', no ".."; at most 64
// characters, an optional ".so" not counted): never a path.
bool AgentRegNameValid(const unsigned char* name, size_t len);

extern CAgentReg* agentreg;
extern unsigned char agentreg_shutdown;
// this module's own sub-agent identifier
extern int agentreg_ownId;

#endif
