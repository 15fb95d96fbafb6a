// The system group: what the host is, who looks after it and where it is.
// sysContact, sysName and sysLocation are writable and, once a manager has
// set them, saved as console "snmp set" lines.
#include "groups.h"
#include "procnet.h"

#include <dirent.h>
#include <sys/utsname.h>

#include <cctype>
#include <vector>

namespace temib2 {
namespace {

// Answers the system scalars from member values that Init fills before it registers the variables;
// only the uptime is fetched at each read. The static callbacks reach the object through m_this,
// and the selector given to each variable picks the value in GetScalarVar or the string in Text. A
// write passes through SetScalarVar phase by phase and marks its string as set. SaveState later
// writes out just the marked strings, so built-in defaults never turn into saved configuration.
enum {
    SYS_DESCR = 1,
    SYS_OBJECTID,
    SYS_UPTIME,
    SYS_CONTACT,
    SYS_NAME,
    SYS_LOCATION,
    SYS_SERVICES,
    SYS_ORLASTCHANGE
};

const char* const kSystemOid = ".1.3.6.1.2.1.1";
const char* const kUndefined = "(undefined)";
constexpr size_t kMaxDisplay = 255;

// Whether a routing daemon runs: the command names in /proc, read
// directly (no shell, no dependence on `ps` output).
bool RoutingDaemonRunning()
{
    // An unreadable directory counts as no daemon, which leaves sysServices at its host value.
    DIR* d = opendir(ProcRoot().c_str());
    if (!d)
        return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        // Process directories have all-digit names: "1234" spans 4 of 4 characters and passes,
        // "self" spans 0 of 4 and is skipped.
        if (!*n || strspn(n, "0123456789") != strlen(n))
            continue;
        std::string comm;
        // A process can exit between readdir and this read; a failed read just moves on to the
        // next entry.
        if (ReadProc(std::string(n) + "/comm", &comm) && IsRoutingDaemon(comm)) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// A console argument that reads back as exactly these bytes.
std::string Quote(const std::string& value)
{
    // The first call has no buffer and only measures. With a result of 7, the second call gets 8
    // bytes, one spare for a terminator, and 7 characters are returned. A negative result gives an
    // empty quoted argument, so the saved line still has a value field.
    int need = KXConsoleQuote(value.data(), int(value.size()), nullptr, 0);
    if (need < 0)
        return "\"\"";
    std::vector<char> buf(size_t(need) + 1);
    KXConsoleQuote(value.data(), int(value.size()), buf.data(), need + 1);
    return std::string(buf.data(), size_t(need));
}

}  // namespace

CSystemGrp* CSystemGrp::m_this = nullptr;

// The last number of each OID equals its selector, which SaveState relies on when it rebuilds the
// OID from kSystemOid. The array size must match the count passed to RegisterGroup in Init.
KX_MIBVAR_T CSystemGrp::m_vars[8] = {
    Var(".1.3.6.1.2.1.1.1", KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, SYS_DESCR, Get, GetNext),
    Var(".1.3.6.1.2.1.1.2", KX_ASN_OBJID, KX_ACCESS_READ_ONLY, SYS_OBJECTID, Get, GetNext),
    Var(".1.3.6.1.2.1.1.3", KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, SYS_UPTIME, Get, GetNext),
    Var(".1.3.6.1.2.1.1.4", KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, SYS_CONTACT, Get, GetNext,
        Set, 0, 0, 0, kMaxDisplay),
    Var(".1.3.6.1.2.1.1.5", KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, SYS_NAME, Get, GetNext, Set,
        0, 0, 0, kMaxDisplay),
    Var(".1.3.6.1.2.1.1.6", KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, SYS_LOCATION, Get, GetNext,
        Set, 0, 0, 0, kMaxDisplay),
    Var(".1.3.6.1.2.1.1.7", KX_ASN_INTEGER, KX_ACCESS_READ_ONLY, SYS_SERVICES, Get, GetNext),
    Var(".1.3.6.1.2.1.1.8", KX_ASN_TIMETICKS, KX_ACCESS_READ_ONLY, SYS_ORLASTCHANGE, Get, GetNext),
};

CSystemGrp::CSystemGrp()
{
    KXObjidInit(&m_objectId);
    m_this = this;
}

CSystemGrp::~CSystemGrp()
{
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    // Cleared only when it still points here, so destroying an older object does not cut off a
    // newer one.
    if (m_this == this)
        m_this = nullptr;
}

bool CSystemGrp::Init()
{
    // Stays in place if there is no override and uname fails in Update.
    m_descr = kUndefined;
    const char* oid = nullptr;
    if (!KXGetIniString("SysObjId", &oid)) {
        KXError(2, L"SysObjId was not configured");
    } else if (!KXObjidSetStr(&m_objectId, oid)) {
        KXError(2, L"SysObjId (%s) is invalid", oid);
        // Back to the initial state, so nothing of a rejected string is kept.
        KXObjidInit(&m_objectId);
    }
    m_contact = kUndefined;
    m_location = kUndefined;
    m_services = 0;
    m_orLastChange = 0;
    Update();
    const KX_MASTER_INFO_T* info = KXGetMasterInfo(1);
    // A missing host name gives an empty sysName. It is not marked as set, so SaveState leaves it
    // out until a manager writes it.
    m_name = info && info->hostName ? info->hostName : "";
    if (m_name.size() > kMaxDisplay)
        m_name.resize(kMaxDisplay);
    m_handle = RegisterGroup(m_vars, 8, "system", "MIB2 System Group");
    return m_handle > 0;
}

void CSystemGrp::Update()
{
    const char* over = nullptr;
    // An empty override counts as none, and the description is then built from uname.
    if (KXGetIniString("SysDescrOverrideValue", &over) && over && *over) {
        m_descr = over;
        KXLog(5, "[MIB2] Overriding sysDescr to %s", over);
    } else {
        utsname u{};
        if (uname(&u) == 0)
            m_descr = std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
    }
    if (m_descr.size() > kMaxDisplay)
        m_descr.resize(kMaxDisplay);
    // application and end-to-end layers; the internet layer too on a
    // host that routes
    m_services = 72;
    // sysServices sums 2^(L-1) over the layers L served: layers 4 and 7 give 8 + 64 = 72, and
    // layer 3 adds 4 for 76. The interface count is tested first, so /proc is scanned only when it
    // exceeds 2.
    if (KXNetifGetNumIfs() > 2 && RoutingDaemonRunning())
        m_services = 76;
}

// Null for a selector that is not writable; SetScalarVar uses that to turn the write down.
std::string* CSystemGrp::Text(int selector)
{
    switch (selector) {
    case SYS_CONTACT:
        return &m_contact;
    case SYS_NAME:
        return &m_name;
    case SYS_LOCATION:
        return &m_location;
    default:
        return nullptr;
    }
}

int CSystemGrp::GetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    switch (Column(ctx)) {
    case SYS_DESCR:
        return PutText(vb, m_descr);
    case SYS_OBJECTID:
        return PutOid(vb, m_objectId);
    case SYS_UPTIME:
        return PutUnsigned(vb, KX_ASN_TIMETICKS, KXGetSysUpTime());
    case SYS_CONTACT:
        return PutText(vb, m_contact);
    case SYS_NAME:
        return PutText(vb, m_name);
    case SYS_LOCATION:
        return PutText(vb, m_location);
    case SYS_SERVICES:
        return PutInt(vb, m_services);
    case SYS_ORLASTCHANGE:
        return PutUnsigned(vb, KX_ASN_TIMETICKS, m_orLastChange);
    default:
        return 0;
    }
}

// Checked in reserve, taken in commit; undo puts back the value the core
// read before the request.
int CSystemGrp::SetScalarVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    std::string* target = Text(Column(ctx));
    if (!target)
        return 0;
    const KX_OCTETSTRING_T& os = vb->value.v.os;
    // Index into m_set and m_setBefore: contact 0, name 1, location 2. Valid only because Text has
    // already accepted the column.
    const int flag = Column(ctx) - SYS_CONTACT;
    switch (ctx->phase) {
    case KX_PHASE_RESERVE:
        // Kept so that undo can restore the mark along with the text.
        m_setBefore[flag] = m_set[flag];
        [[fallthrough]];
    case KX_PHASE_CONSISTENT:
        // A bad value is reported through err->status; the return value 1 only says that the
        // variable was handled here.
        if (vb->value.type != KX_ASN_OCTETSTRING || !KXDisplayStringCheck(&os))
            err->status = KX_ERR_WRONGVALUE;
        return 1;
    case KX_PHASE_COMMIT:
    case KX_PHASE_UNDO:
        // The length is passed explicitly, so the value needs no terminator.
        if (vb->value.type == KX_ASN_OCTETSTRING)
            target->assign(reinterpret_cast<const char*>(os.data ? os.data : (const unsigned char*)""),
                           os.len);
        // For a contact never set before, commit makes the mark true and undo makes it false
        // again, so a rolled-back request adds no line to the saved state.
        m_set[flag] = ctx->phase == KX_PHASE_COMMIT ? true : m_setBefore[flag];
        return 1;
    default:
        return 1;
    }
}

void CSystemGrp::SaveState(FILE* out)
{
    if (!out)
        return;
    // Text cannot return null for these three selectors. A set sysName becomes "snmp set
    // .1.3.6.1.2.1.1.5.0 s" followed by the quoted value.
    for (int selector : {SYS_CONTACT, SYS_NAME, SYS_LOCATION})
        if (IsSet(selector))
            fprintf(out, "snmp set %s.%d.0 s %s\n", kSystemOid, selector, Quote(*Text(selector)).c_str());
}

bool CSystemGrp::IsSet(int selector) const
{
    // The range test comes first and keeps the index within 0 to 2.
    return selector >= SYS_CONTACT && selector <= SYS_LOCATION && m_set[selector - SYS_CONTACT];
}

int CSystemGrp::Get(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->GetScalar(vb, ctx) : 0;
}

int CSystemGrp::GetNext(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    return m_this ? m_this->GetNextScalar(vb, ctx) : 0;
}

int CSystemGrp::Set(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    return m_this ? m_this->SetScalar(vb, ctx, err) : 0;
}

}  // namespace temib2
