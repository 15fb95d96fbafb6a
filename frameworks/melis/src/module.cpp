/*
 * Turns a list of groups into one flat array of variable records, registers it with the core and
 * leads the core's callbacks back to the right group. Add collects the groups; Register
 * initialises them and builds the records, each with its group in userData. The common callbacks
 * take the group from there, lend it the query context for the length of the call and pass the
 * request on. Records outlive a Deregister, but Add drops them because they no longer match the
 * list.
 */
#include <melis/module.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace melis {

namespace {

// Parts of a dotted text; a leading or trailing dot adds none.
int CountParts(const char* text)
{
    int n = 0;
    bool inPart = false;
    for (const char* p = text ? text : ""; *p; ++p) {
        // Repeated dots count as one break, so "1.3..6" has 3 parts.
        if (*p == '.') {
            inPart = false;
        } else if (!inPart) {
            inPart = true;
            ++n;
        }
    }
    return n;
}

// The registrable columns: from the first entry whose column is not 0 up to
// the end marker.
const IMelisGroup::var_t* FirstColumn(const IMelisGroup::var_t* vars)
{
    if (!vars)
        return nullptr;
    while (vars->type != 0 && vars->column == 0)
        ++vars;
    return vars;
}

// Has to walk the same entries as the filling loop in Register, since the sum of these counts is
// the size of the record array.
int CountColumns(const IMelisGroup::var_t* vars)
{
    int n = 0;
    for (const IMelisGroup::var_t* v = FirstColumn(vars); v && v->type != 0; ++v)
        ++n;
    return n;
}

bool IsStringType(int type)
{
    return type == KX_ASN_OCTETSTRING || type == KX_ASN_BITSTRING;
}

std::string Trimmed(const char* text)
{
    std::string s = text ? text : "";
    const size_t first = s.find_first_not_of('.');
    // Text made of dots alone ends here. For ".1.2." first is 1 and the last other character is at
    // 3, so 3 characters are kept: "1.2".
    if (first == std::string::npos)
        return "";
    return s.substr(first, s.find_last_not_of('.') - first + 1);
}

// Base text plus group text, joined by one dot.
std::string GroupText(const char* base, const char* subid)
{
    std::string text = base ? base : "";
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    const std::string sub = Trimmed(subid);
    if (!sub.empty())
        text += "." + sub;
    return text;
}

IMelisGroup* GroupOf(const KX_QUERY_CONTEXT_T* ctx)
{
    // The pointer was stored as an IMelisGroup*, and a cast back from void* is right only for that
    // same type.
    return ctx && ctx->record ? static_cast<IMelisGroup*>(ctx->record->userData) : nullptr;
}

// The group keeps the context for the length of the call; a nested request
// into the same group (an internal request from its callback) gets the
// outer context back afterwards.
class ContextScope {
public:
    ContextScope(IMelisGroup* g, KX_QUERY_CONTEXT_T* ctx) : m_group(g), m_prev(g->GetQueryContext())
    {
        m_group->SetQueryContext(ctx);
    }
    ~ContextScope() { m_group->SetQueryContext(m_prev); }

private:
    IMelisGroup* m_group;
    KX_QUERY_CONTEXT_T* m_prev;
};

} // namespace

CMelisModule::CMelisModule(const char* base, const char* name, const char* description)
    : m_base(base), m_name(name), m_description(description)
{
}

CMelisModule::~CMelisModule()
{
    // The core has to let go of the records before they are freed, and of the groups before they
    // are deleted.
    Deregister();
    FreeRecords();
    for (const groupinfo_t& gi : m_groups) {
        if (gi.flags & GROUP_NOT_OWNED)
            continue;
        // Called while the object is still whole, so that virtual calls reach the derived class;
        // in the base destructor they no longer would.
        gi.group->Predestruct();
        delete gi.group;
    }
}

void CMelisModule::FreeRecords()
{
    for (int i = 0; i < m_recordCount; ++i)
        std::free(m_records[i].oid);
    std::free(m_records);
    m_records = nullptr;
    m_recordCount = 0;
}

void CMelisModule::Add(const char* subid, IMelisGroup* group, unsigned flags)
{
    // Also ends a running registration, so Register has to be called again after adding a group.
    Deregister();
    m_groups.push_back({group, subid ? subid : "", flags});
    FreeRecords();
}

bool CMelisModule::Register()
{
    const char* name = m_name ? m_name : "";
    Deregister();
    // Records left from an earlier registration are used again, and the groups are then not
    // initialised a second time.
    if (!m_records) {
        int total = 0;
        for (const groupinfo_t& gi : m_groups) {
            gi.group->m_module = this;
            total += CountColumns(gi.group->GetVars());
            if (!gi.group->DoInit()) {
                KXLog(3, "%s: group %s failed to initialise", name, GroupText(m_base, gi.subid).c_str());
                return false;
            }
        }

        // Asks for at least one record, as calloc may return null for a size of zero, which would
        // look like a lack of memory.
        KX_MIBVAR_T* records =
            static_cast<KX_MIBVAR_T*>(std::calloc(total > 0 ? total : 1, sizeof(KX_MIBVAR_T)));
        if (!records) {
            KXLog(3, "%s: no memory for %d variable records", name, total);
            return false;
        }
        const int baseCount = CountParts(m_base);
        int k = 0;
        bool ok = true;
        for (const groupinfo_t& gi : m_groups) {
            IMelisGroup* g = gi.group;
            const std::string sub = Trimmed(gi.subid);
            // A group text of "2.1" gives ".2.1.", so column 3 becomes ".2.1.3"; with no group
            // text it is ".3". The base is left out, as it goes to the core separately.
            const std::string prefix = sub.empty() ? "." : "." + sub + ".";
            g->m_indexOffset = baseCount + CountParts(gi.subid) + 1;
            g->SetRegInfo(GroupText(m_base, gi.subid).c_str());
            for (const IMelisGroup::var_t* v = FirstColumn(g->GetVars()); v && v->type != 0; ++v) {
                KX_MIBVAR_T& r = records[k++];
                const std::string oid = prefix + std::to_string(v->column);
                r.oid = strdup(oid.c_str());
                // A failed copy does not stop the loop; the array is handed to the members first,
                // so that FreeRecords can release it whole.
                ok = ok && r.oid != nullptr;
                r.type = v->type;
                r.access = v->access;
                // For strings the bounds are lengths: 0..32 becomes a maxLength of 32 with no
                // value range. A password marker in minimum is no length, so it moves to minValue,
                // where HidePassword looks for it.
                if (IsStringType(v->type)) {
                    const bool password = v->minimum == KX_PASSWORD_MARKER;
                    r.minValue = password ? KX_PASSWORD_MARKER : 0;
                    r.maxValue = 0;
                    r.minLength = password || v->minimum < 0 ? 0 : static_cast<uint32_t>(v->minimum);
                    r.maxLength = v->maximum < 0 ? 0 : static_cast<uint32_t>(v->maximum);
                } else {
                    r.minValue = v->minimum;
                    r.maxValue = v->maximum;
                    r.minLength = 0;
                    r.maxLength = 0;
                }
                r.get = CommonGetCallback;
                r.getNext = CommonGetNextCallback;
                r.set = CommonSetCallback;
                r.userData = g;
            }
        }
        m_records = records;
        m_recordCount = total;
        if (!ok) {
            KXLog(3, "%s: no memory for the variable records", name);
            FreeRecords();
            return false;
        }
    }

    m_handle = KXMibModuleRegister_cpp(m_base, m_records, m_recordCount, nullptr, m_name, m_description);
    if (m_handle == 0) {
        // The records are kept after a refusal, so another Register goes straight to the core.
        KXLog(3, "%s: the core refused the registration under %s", name, m_base ? m_base : "");
        return false;
    }
    return true;
}

void CMelisModule::Deregister()
{
    if (m_handle != 0) {
        KXMibModuleDeregister(m_handle);
        m_handle = 0;
    }
}

void CMelisModule::SaveState(FILE* out)
{
    std::fprintf(out, "#\n# %s states\n#\n", m_name ? m_name : "");
    for (const groupinfo_t& gi : m_groups)
        gi.group->SaveState(out);
}

int CommonGetCallback(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    IMelisGroup* g = GroupOf(ctx);
    if (!g)
        return 0;
    ContextScope scope(g, ctx);
    return g->GetCallback(vb);
}

int CommonGetNextCallback(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    IMelisGroup* g = GroupOf(ctx);
    if (!g)
        return 0;
    ContextScope scope(g, ctx);
    return g->GetNextCallback(vb);
}

int CommonSetCallback(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    IMelisGroup* g = GroupOf(ctx);
    if (!g)
        return 0;
    ContextScope scope(g, ctx);
    return g->SetCallback(vb, err);
}

} // namespace melis
