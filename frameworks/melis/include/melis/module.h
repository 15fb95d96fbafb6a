// melis modules: the groups of one module under its base object identifier,
// the core's variable records built from their column lists, registration,
// routing of every request to its group, and the module's saved state.
#ifndef MELIS_MODULE_H
#define MELIS_MODULE_H

#include <melis/group.h>

#include <cstdio>
#include <vector>

namespace melis {

class CMelisModule {
public:
    enum { GROUP_NOT_OWNED = 1 };

    struct groupinfo_t {
        IMelisGroup* group;
        const char* subid;    // not copied
        unsigned flags;       // GROUP_NOT_OWNED: the module does not delete the group
    };

    // The texts are kept as pointers and must outlive the module.
    CMelisModule(const char* base, const char* name, const char* description);
    ~CMelisModule();
    CMelisModule(const CMelisModule&) = delete;
    CMelisModule& operator=(const CMelisModule&) = delete;

    // Deregisters the module and discards its records: the next Register
    // builds them again.
    void Add(const char* subid, IMelisGroup* group, unsigned flags = 0);
    // Initialises the groups (first time only), builds the records and
    // registers them with the core; false when a group or the core refuses.
    bool Register();
    void Deregister();
    // The module's header comment, then every group's state.
    void SaveState(FILE* out);

    bool IsRegistered() const { return m_handle != 0; }
    const KX_MIBVAR_T* GetRecords() const { return m_records; }
    int GetRecordCount() const { return m_recordCount; }
    const char* GetName() const { return m_name; }

private:
    void FreeRecords();

    const char* m_base;
    const char* m_name;
    const char* m_description;
    std::vector<groupinfo_t> m_groups;
    KX_MIBVAR_T* m_records = nullptr;
    int m_recordCount = 0;
    int m_handle = 0;
};

// The callbacks of every record: hand the request to the group named by the
// record's user data.
int CommonGetCallback(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
int CommonGetNextCallback(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx);
int CommonSetCallback(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err);

} // namespace melis

#endif
