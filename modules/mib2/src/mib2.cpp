/*
 * Reads files below a changeable /proc root and supplies what the groups share for records,
 * answers and identifiers. Var builds the records that RegisterGroup hands to the core, with the
 * selector carried in userData. For a table query, InstanceOf strips the registered object from
 * the requested identifier, CompareIds places the rest among the sorted rows, and AnswerOid writes
 * the identifier for GETNEXT. The root is shared without a lock, so SetProcRoot must not run
 * beside a read.
 */
#include "mib2.h"
#include "groups.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace temib2 {
namespace {

// /proc/net files grow with the number of sockets; far beyond this the
// host has more connections than a manager can walk anyway.
constexpr size_t kMaxProcFile = 16u << 20;

// A local static is built on first use, so the root is ready even for callers that run during
// static initialization.
std::string& Root()
{
    static std::string root = "/proc";
    return root;
}

}  // namespace

void SetProcRoot(const std::string& root)
{
    Root() = root;
}

const std::string& ProcRoot()
{
    return Root();
}

bool ReadProc(const std::string& rel, std::string* out)
{
    // Emptied first, so a failed open leaves no text of an earlier read behind.
    out->clear();
    std::string path = Root() + "/" + rel;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[16384];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // An error in mid-file ends the read like the end of the file does: the result is still
        // true, with the text so far.
        if (n <= 0)
            break;
        if (out->size() + size_t(n) > kMaxProcFile)
            break;   // the lines read so far are used
        out->append(buf, size_t(n));
    }
    close(fd);
    return true;
}

std::map<std::string, int> IfIndexByName()
{
    std::map<std::string, int> names;
    KXNetifForEachIf(
        [](KX_NETIF_IF_T* nif, void* user) {
            auto* m = static_cast<std::map<std::string, int>*>(user);
            (*m)[std::string(nif->name, strnlen(nif->name, sizeof nif->name))] = int(nif->ifIndex);
            return 1;
        },
        &names);
    return names;
}

int RegisterGroup(KX_MIBVAR_T* vars, int count, const char* name, const char* description)
{
    return KXMibModuleRegister_cpp(nullptr, vars, count, nullptr, name, description);
}

KX_MIBVAR_T Var(const char* oid, int type, int access, int selector, KX_GET_FN get,
                KX_GET_FN getNext, KX_SET_FN set, int32_t minValue, int32_t maxValue,
                uint32_t minLength, uint32_t maxLength)
{
    KX_MIBVAR_T v;
    v.oid = const_cast<char*>(oid);
    v.type = type;
    v.access = access;
    v.minValue = minValue;
    v.maxValue = maxValue;
    v.minLength = minLength;
    v.maxLength = maxLength;
    v.get = get;
    v.getNext = getNext;
    v.set = set;
    // The selector is stored as the pointer's value itself; it points to nothing and must not be
    // dereferenced.
    v.userData = reinterpret_cast<void*>(intptr_t(selector));
    return v;
}

int PutOctets(KX_VARBIND_T* vb, const void* bytes, size_t n)
{
    // The length limit is checked first, which also keeps the cast to int from overflowing.
    if (n > 65535 || !KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, bytes, int(n)))
        return 0;
    return 1;
}

int PutText(KX_VARBIND_T* vb, const std::string& text)
{
    return PutOctets(vb, text.data(), text.size());
}

int PutOid(KX_VARBIND_T* vb, const KX_OBJID_T& oid)
{
    return KXVarBindSetObjid(vb, &oid) ? 1 : 0;
}

const KX_OBJID_T& ZeroDotZero()
{
    static const KX_OBJID_T zero = [] {
        KX_OBJID_T o;
        KXObjidInit(&o);
        const uint32_t ids[2] = {0, 0};
        KXObjidSet(&o, ids, 2);
        return o;
    }();
    return zero;
}

int CompareIds(const uint32_t* a, uint32_t na, const uint32_t* b, uint32_t nb)
{
    uint32_t n = na < nb ? na : nb;
    for (uint32_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    // With equal leading parts the shorter one comes first: 10.0 sorts before 10.0.0.1.
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

Instance InstanceOf(const KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx)
{
    Instance in;
    if (!vb || !ctx || !ctx->regOid)
        return in;
    const KX_OBJID_T& reg = *ctx->regOid;
    if (vb->oid.len < reg.len || memcmp(vb->oid.ids, reg.ids, reg.len * sizeof(uint32_t)) != 0)
        return in;
    // Points into the binding's own identifier, so it is valid only until that is rewritten, as
    // AnswerOid does.
    in.ids = vb->oid.ids + reg.len;
    in.len = vb->oid.len - reg.len;
    return in;
}

bool AnswerOid(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, const RowIndex& idx)
{
    // Checked before the copy, so an answer that would be too long leaves the binding's identifier
    // untouched.
    if (!ctx || !ctx->regOid || ctx->regOid->len + idx.len > KX_MAX_OID_LEN)
        return false;
    KXObjidCopy(&vb->oid, ctx->regOid);
    return KXObjidAppend(&vb->oid, idx.ids, int(idx.len)) == 1;
}

}  // namespace temib2
