// The detector table (the kinds the manager knows) and the intrusion log.
#include "tables.h"

#include "detector.h"

namespace security {

namespace {

// The numbers in the first column are the ones Get switches on, so the two must change together.
const var_t kDetectorVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 1, 65535},
    {2, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 127},
    {0, 0, 0, 0, 0},
};

const var_t kLogVars[] = {
    {1, KX_ASN_INTEGER, KX_ACCESS_NOT_ACCESSIBLE, 0, 0},
    {2, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 64},
    {3, KX_ASN_OCTETSTRING, KX_ACCESS_READ_ONLY, 0, 255},
    {0, 0, 0, 0, 0},
};

void PutText(KX_ASNVALUE_T* v, const std::string& s)
{
    // The length is passed along, so the text does not depend on a closing NUL.
    KXOctetStringSetN(&v->v.os, s.data(), static_cast<int>(s.size()));
}

}  // namespace

CSecurityDetectorTable::CSecurityDetectorTable() : IMelisTable(kDetectorVars, 1, 0, false, false, 0, 0) {}

bool CSecurityDetectorTable::Init()
{
    // Rows are numbered from 1, the lowest index column 1 allows: entry 0 of the static table
    // becomes row 1. A row that AddRow refuses still belongs to this loop and is deleted here; the
    // others stay with the table.
    for (uint32_t i = 0; i < CDetectorManager::m_detector_table_size; ++i) {
        auto* row = new CSecurityDetectorRow(CDetectorManager::m_detector_table[i].name);
        if (!AddRow(row, i + 1))
            delete row;
    }
    return true;
}

void CSecurityDetectorRow::Get(int column, KX_ASNVALUE_T* v) const
{
    if (column == 1)
        v->v.i = static_cast<int32_t>(GetIndex());
    else if (column == 2)
        PutText(v, m_name);
}

// Refuses any write, since the rows mirror a table fixed at build time.
bool CSecurityDetectorRow::Commit(int, const KX_ASNVALUE_T*)
{
    return false;
}

CSecurityLogTable::CSecurityLogTable() : IMelisTable(kLogVars, 3, 0, true, true, 0, 0) {}

CSecurityLogRow::CSecurityLogRow(const char* message, time_t when)
    : m_message(message ? message : ""), m_time(when)
{
    // Cuts by bytes and keeps the beginning of the message.
    if (m_message.size() > kMaxMessage)
        m_message.resize(kMaxMessage);
}

void CSecurityLogRow::Get(int column, KX_ASNVALUE_T* v) const
{
    switch (column) {
    case 1: {
        // The entry's own number is the second part of the row's index; an index with fewer than
        // two parts reads as 0.
        const uint32_t* x = GetVIndex();
        v->v.i = x && GetIndexLen() >= 2 ? static_cast<int32_t>(x[1]) : 0;
        break;
    }
    case 2: {
        KX_DATETIME_T dt;
        KXDateTimeFromCTime(&dt, m_time);
        KXDateTimeToOctetString(&dt, &v->v.os);
        break;
    }
    case 3: PutText(v, m_message); break;
    default: break;
    }
}

}  // namespace security
