// Saved state: one console "snmp set" line per saved column. The lines are
// replayed as console input, so a value must never be able to end its line
// or its quoted text: text goes through the console's own quoting, and
// anything that is not plain text is written in hex form.
#include <melis/table.h>

#include "state.h"

#include <string>

namespace melis::detail {

std::string InstanceText(const char* regInfo, int column, const uint32_t* ids, int n)
{
    std::string text = "snmp set ";
    text += regInfo ? regInfo : "";
    text += '.';
    text += std::to_string(column);
    for (int i = 0; i < n; ++i) {
        text += '.';
        text += std::to_string(ids[i]);
    }
    return text;
}

namespace {

bool IsPlainText(const unsigned char* data, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i) {
        const unsigned char c = data[i];
        if ((c < 0x20 || c > 0x7e) && c != '\t' && c != '\n' && c != '\r')
            return false;
    }
    return true;
}

std::string Hex(const unsigned char* data, uint32_t len)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text = " x \"";
    for (uint32_t i = 0; i < len; ++i) {
        if (i)
            text += ' ';
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0xf];
    }
    text += '"';
    return text;
}

} // namespace

std::string OctetsText(const KX_OCTETSTRING_T& os)
{
    const unsigned char* data = os.data;
    const uint32_t len = data ? os.len : 0;
    if (!IsPlainText(data, len) || len > 0x7fffffff)
        return Hex(data, len);
    const char* bytes = reinterpret_cast<const char*>(data);
    char probe[1];
    const int need = KXConsoleQuote(bytes ? bytes : "", static_cast<int>(len), probe, 0);
    if (need < 2)
        return Hex(data, len);
    std::string quoted(static_cast<size_t>(need) + 1, '\0');
    const int got = KXConsoleQuote(bytes ? bytes : "", static_cast<int>(len), quoted.data(), need + 1);
    quoted.resize(static_cast<size_t>(got < need ? got : need));
    // Whatever the quoting does, the saved line stays one line of one
    // quoted argument; otherwise the value goes in hex.
    if (quoted.find_first_of(std::string("\n\r\0", 3)) != std::string::npos || quoted.front() != '"' ||
        quoted.back() != '"')
        return Hex(data, len);
    return " s " + quoted;
}

} // namespace melis::detail

namespace melis {

void IMelisRow::WriteState(FILE* out, int column, int type) const
{
    if (!m_table || !out)
        return;
    // "snmp set" lines would hold a password in clear: password columns are
    // saved only through a configurator, encoded.
    const IMelisGroup::var_t* var = m_table->FindVar(column);
    if (var && var->minimum == KX_PASSWORD_MARKER)
        return;
    KX_VARBIND_T vb;
    KXVarBindInit(&vb);
    KXVarBindSetType(&vb, type);
    m_table->Get(const_cast<IMelisRow*>(this), column, &vb.value);
    std::string line;
    if (vb.value.type == type) {
        const KX_ASNVALUE_T& v = vb.value;
        switch (type) {
        case KX_ASN_INTEGER:
            line = " i " + std::to_string(v.v.i);
            break;
        case KX_ASN_OCTETSTRING:
            line = detail::OctetsText(v.v.os);
            break;
        case KX_ASN_OBJID:
            // An empty identifier has no console form; the row keeps its
            // default when the lines are replayed.
            if (v.v.oid.len == 0)
                break;
            line = " o ";
            for (uint32_t i = 0; i < v.v.oid.len && i < KX_MAX_OID_LEN; ++i)
                line += "." + std::to_string(v.v.oid.ids[i]);
            break;
        case KX_ASN_IPADDRESS: {
            const unsigned char* b = reinterpret_cast<const unsigned char*>(&v.v.ip);
            line = " a " + std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
                   "." + std::to_string(b[3]);
            break;
        }
        case KX_ASN_GAUGE32:
            line = " u " + std::to_string(v.v.u);
            break;
        default:
            break;
        }
    }
    if (!line.empty()) {
        const std::string text = detail::InstanceText(m_table->GetRegInfo(), column, GetVIndex(), GetIndexLen());
        std::fprintf(out, "%s%s\n", text.c_str(), line.c_str());
    }
    KXVarBindFree(&vb);
}

} // namespace melis
