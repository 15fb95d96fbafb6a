// hrPrinterTable: the printers of /etc/printcap, only with
// HostresMonitorPrinters on. Device indexes from 200 come from
// "hrdevice.idx", so a printer keeps its index across restarts.
#include "groups.h"

namespace tehostres {
namespace {

// Hundredths of a second, the unit Uptime() is compared in: 501 is 5.01 s.
constexpr uint32_t kPeriod = 501;
constexpr uint32_t kFirstIndex = 200;

enum { COL_STATUS = 1, COL_ERRORSTATE };

// The column number is used twice: #c ends the OID text and c is passed on as a number, so
// PRINTER_COL(2, ...) stands for ".1.3.6.1.2.1.25.3.5.1.2".
#define PRINTER_COL(c, type) \
    ColumnVar(".1.3.6.1.2.1.25.3.5.1." #c, type, c, CHrPrinter::GetProc, CHrPrinter::GetNextProc)

// A search key: Compare looks at the device index alone, so the other fields play no part in
// finding a row.
HRPRINTER_ENTRY_T PrinterKey(uint32_t index)
{
    HRPRINTER_ENTRY_T k;
    k.dev.hrDeviceIndex = index;
    return k;
}

}  // namespace

// An entry starts on a line that is not a comment, not empty and not the
// continuation of a line ending in a backslash; its first ':' field lists
// the printer's names, the last of them (after the last '|') describing it.
std::vector<std::string> ParsePrintcap(const std::string& text)
{
    std::vector<std::string> out;
    bool continued = false;
    for (std::string line : SplitLines(text)) {
        // Dropped before the backslash test, so a backslash followed by a carriage return still
        // continues the entry.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const bool continues = !line.empty() && line.back() == '\\';
        // The line is skipped whole, but its own last character decides about the line after it,
        // so an entry can run over many lines.
        if (continued) {
            continued = continues;
            continue;
        }
        continued = continues;
        if (line.empty() || line[0] == '#')
            continue;
        // "lp|ps|Office laser:sd=/x:" becomes "lp|ps|Office laser" here and "Office laser" below;
        // a line without ':' is kept whole.
        std::string field = line.substr(0, line.find(':'));
        size_t bar = field.rfind('|');
        if (bar != std::string::npos)
            field = field.substr(bar + 1);
        size_t start = field.find_first_not_of(" \t");
        // A blank field still yields an entry, with an empty description; trailing blanks are
        // kept.
        out.push_back(start == std::string::npos ? std::string() : field.substr(start));
    }
    return out;
}

CHrPrinter* CHrPrinter::m_this = nullptr;

KX_MIBVAR_T CHrPrinter::m_vars[] = {
    PRINTER_COL(1, KX_ASN_INTEGER),
    PRINTER_COL(2, KX_ASN_OCTETSTRING),
};
const int CHrPrinter::m_varCount = sizeof(m_vars) / sizeof(m_vars[0]);

#undef PRINTER_COL

CHrPrinter::CHrPrinter(bool monitorPrinters) : CUniqueTable("hrdevice", kFirstIndex), m_monitorPrinters(monitorPrinters)
{
    m_this = this;
}

CHrPrinter::~CHrPrinter()
{
    Empty();
    if (m_handle > 0)
        KXMibModuleDeregister(m_handle);
    if (m_this == this)
        m_this = nullptr;
}

bool CHrPrinter::Init()
{
    // Clears the stamp so that the Update below counts as the first rebuild; the rows are made
    // before the table is registered.
    m_lastRebuild = 0;
    Update();
    m_handle = Register(m_vars, m_varCount, "hrPrinterTable", "Host Resources Printer Table");
    return m_handle > 0;
}

int CHrPrinter::Compare(const HRPRINTER_ENTRY_T& a, const HRPRINTER_ENTRY_T& b) const
{
    return Cmp(a.dev.hrDeviceIndex, b.dev.hrDeviceIndex);
}

void CHrPrinter::Update()
{
    // With monitoring off no row is ever made, and requests find an empty table.
    if (!m_monitorPrinters || !Stale(m_lastRebuild, Uptime(), kPeriod))
        return;
    // the printers' device rows go with them
    if (CHrDeviceTable* devices = hrdevicetable)
        ForEvery([devices](HRPRINTER_ENTRY_T& r) { devices->RemoveAndFree(r.dev.hrDeviceIndex); });
    // Has to come after the loop above, which takes the indexes of the device rows to remove from
    // these rows.
    Empty();
    std::string text;
    if (ReadHostFile("/etc/printcap", &text)) {
        const std::vector<std::string> printers = ParsePrintcap(text);
        for (const std::string& descr : printers) {
            auto row = std::make_unique<HRPRINTER_ENTRY_T>();
            // The description is the key to the saved index, which is then claimed among all
            // device indexes; 0 from either step means the printer gets no row.
            const uint32_t saved = AllocateIndex(descr);
            row->dev.hrDeviceIndex = saved ? ClaimDeviceIndex(DEVTYPE_PRINTER, saved, descr) : 0;
            row->dev.hrDeviceType = DEVTYPE_PRINTER;
            row->dev.hrDeviceDescr = descr;
            row->dev.hrDeviceStatus = DEV_UNKNOWN;
            if (row->dev.hrDeviceIndex != 0)
                Insert(std::move(row));
        }
        // Reached only after a successful read, so an unreadable printcap empties the table
        // without handing Retain an empty set.
        Retain(std::set<std::string>(printers.begin(), printers.end()));
    }
    // Set after a failed read too, so the file is tried again only when the next period is over.
    m_lastRebuild = Uptime();
}

void CHrPrinter::UpdateDeviceInfo(CHrDeviceTable* devices)
{
    // Comes first because a rebuild removes the device rows; the loop then puts in those of the
    // current printers.
    Update();
    ForEvery([devices](HRPRINTER_ENTRY_T& r) { devices->UpdateDeviceElement(r.dev); });
}

int CHrPrinter::GetTableVar(KX_VARBIND_T* vb, int column, const HRPRINTER_ENTRY_T& row) const
{
    switch (column) {
    case COL_STATUS: return PutInt(vb, row.hrPrinterStatus);
    case COL_ERRORSTATE: return PutText(vb, row.hrPrinterDetectedErrorState);
    }
    return 0;
}

// The printer device rows follow the printer table on every request.
int CHrPrinter::GetProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    if (hrdevicetable)
        m_this->UpdateDeviceInfo(hrdevicetable);
    else
        m_this->Update();
    return QueryTable<HRPRINTER_ENTRY_T>(*m_this, vb, ctx, PrinterKey,
        [](const HRPRINTER_ENTRY_T& r, int c, KX_VARBIND_T* v) { return m_this->GetTableVar(v, c, r); });
}

int CHrPrinter::GetNextProc(KX_VARBIND_T* vb, KX_QUERY_CONTEXT_T* ctx)
{
    if (!m_this)
        return 0;
    if (hrdevicetable)
        m_this->UpdateDeviceInfo(hrdevicetable);
    else
        m_this->Update();
    return QueryNextTable<HRPRINTER_ENTRY_T>(*m_this, vb, ctx, PrinterKey,
        [](const HRPRINTER_ENTRY_T& r) { return r.dev.hrDeviceIndex; },
        [](const HRPRINTER_ENTRY_T& r, int c, KX_VARBIND_T* v) { return m_this->GetTableVar(v, c, r); });
}

}  // namespace tehostres
