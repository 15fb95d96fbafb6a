// The extra trap bindings of the generic alarm rows
// (.1.3.6.1.4.1.1977.25.3.1), indexed by control row and binding number.
// Rows exist for the numbers 1 to the control row's column 20; a SET only
// changes which object a row names.
#include "genalarm.h"

namespace genAlarm {

namespace {

const var_t kVarBindVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOTIFY, 0, 0},
    {2, KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, 0, 1024},
    {0, 0, 0, 0, 0},
};

std::string Octets(const KX_ASNVALUE_T* v)
{
    if (v->type != KX_ASN_OCTETSTRING || !v->v.os.data || v->v.os.len == 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(v->v.os.data), v->v.os.len);
}

}  // namespace

void CGenAlarmVarBindRow::Get(int column, KX_ASNVALUE_T* v) const
{
    if (column == 1) {
        v->v.i = GetIndexLen() == 2 ? static_cast<int32_t>(GetVIndex()[1]) : 0;
    } else if (column == 2) {
        KXOctetStringSetN(&v->v.os, m_text.data(), static_cast<int>(m_text.size()));
    }
}

int CGenAlarmVarBindRow::Reserve(int column, const KX_ASNVALUE_T* v)
{
    if (column != 2)
        return KX_ERR_NOTWRITABLE;
    VarBindSpec spec;
    const std::string text = Octets(v);
    // An unset binding stays unset: the saved state writes it as the empty
    // text, and its replay must not fail the whole row.
    if (text.empty() && m_text.empty())
        return KX_ERR_NOERROR;
    if (!ParseVarBindSpec(text, m_control && m_control->Pattern().wildcard, &spec))
        return KX_ERR_INCONSISTENTVALUE;
    return Assign(column, v) ? KX_ERR_NOERROR : KX_ERR_WRONGVALUE;
}

bool CGenAlarmVarBindRow::Assign(int column, const KX_ASNVALUE_T* v)
{
    if (column != 2)
        return true;
    const std::string text = Octets(v);
    VarBindSpec spec;
    // an undo puts back whatever text was there, even one the pattern has
    // since made unusable
    if (!text.empty() && !ParseVarBindSpec(text, true, &spec))
        return false;
    m_text = text;
    m_spec = spec;
    return true;
}

CGenAlarmVarBindTable* CGenAlarmVarBindTable::_instance = nullptr;

CGenAlarmVarBindTable::CGenAlarmVarBindTable() : IMelisTable(kVarBindVars, 2, 0, false, true, 0, 0)
{
    _instance = this;
}

CGenAlarmVarBindTable::~CGenAlarmVarBindTable()
{
    ClearTable();
    if (_instance == this)
        _instance = nullptr;
}

}  // namespace genAlarm
