// Columns the control rows of the SQL query, MDA and sp_sysmon tables share:
// octet strings held as text, and the owner, user name, password and server
// of columns 4 to 7.
#ifndef SYBASE_CONTROL_COLUMNS_H
#define SYBASE_CONTROL_COLUMNS_H

#include <kx/kx.h>

#include <cstring>
#include <string>

namespace sybase {

inline std::string OctetText(const KX_ASNVALUE_T* v)
{
    if (!v->v.os.data || v->v.os.len == 0)
        return std::string();
    // read as a C string: text after an embedded NUL is not kept
    const char* p = reinterpret_cast<const char*>(v->v.os.data);
    return std::string(p, strnlen(p, v->v.os.len));
}

inline void PutText(KX_ASNVALUE_T* v, const std::string& s)
{
    KXOctetStringSetN(&v->v.os, s.data(), static_cast<int>(s.size()));
}

struct ServerLogin {
    std::string owner, user, password, server;

    // Whether the column is one of the four.
    bool Get(int column, KX_ASNVALUE_T* v) const
    {
        switch (column) {
        case 4: PutText(v, owner); return true;
        case 5: PutText(v, user); return true;
        // the framework answers a zero-length string outside the core's own reads
        case 6: PutText(v, password); return true;
        case 7: PutText(v, server); return true;
        default: return false;
        }
    }
    bool Assign(int column, const KX_ASNVALUE_T* v)
    {
        switch (column) {
        case 4: owner = OctetText(v); return true;
        case 5: user = OctetText(v); return true;
        case 6: password = OctetText(v); return true;
        case 7: server = OctetText(v); return true;
        default: return false;
        }
    }
    // A row can log in only with both of these.
    bool Complete() const { return !user.empty() && !server.empty(); }
};

}  // namespace sybase

#endif
