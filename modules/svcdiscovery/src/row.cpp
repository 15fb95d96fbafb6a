// The service discovery control row: its columns, its tables while active,
// and the discovery record file it reads at activation and writes when the
// module closes.
#include "row_authority.h"
#include "svcdisc.h"

#include <kx/configurator.h>

#include <unistd.h>

#include <cstring>

namespace tesvcdiscovery {

namespace {

// Asked afresh at each call, so loading at activation and storing at shutdown each follow the
// setting of that moment.
bool Persistent()
{
    int on = 0;
    return KXGetIniFlag("svcdiscPersistent", &on) && on;
}

}  // namespace

CSdGrpRow::CSdGrpRow(int index, sarn::CKXResolver* resolver)
    : CCtrlRow(index, CTRLROW_ROWSTATUS), m_resolver(resolver)
{
}

CSdGrpRow::~CSdGrpRow()
{
    // Harmless after OnDeactivate, because the table pointers are null by then. Deleting a record
    // cancels its lookups, so the resolver must outlive the row.
    DeleteTables();
    rowauthority::Forget("svcdisc", uint32_t(m_index));
}

std::string CSdGrpRow::OwnerText() const
{
    // The length is passed on, so the text need not end in a zero octet; the empty literal
    // replaces a null pointer.
    return std::string(reinterpret_cast<const char*>(m_owner.data ? m_owner.data : (unsigned char*)""), m_owner.len);
}

std::string CSdGrpRow::RecordPath() const
{
    const char* dir = KXGetConfigDir();
    std::string name = "svcdisc." + std::to_string(unsigned(m_index));
    // Row 3 gives "svcdisc.3" in the configuration directory, or in the working directory when
    // none is set.
    return dir && *dir ? std::string(dir) + "/" + name : name;
}

int CSdGrpRow::IfIndex() const
{
    const KX_OBJID_T& ds = GetDataSource();
    // An interface source such as 1.3.6.1.2.1.2.2.1.1.7 has eleven identifiers, the last being the
    // interface number, here 7. Another length gives 0.
    return ds.len == 11 ? int(ds.ids[10]) : 0;
}

bool CSdGrpRow::IsReady() const
{
    // a saved row may name an interface that is not monitored at this start,
    // and a named one may go away while the agent runs (the default source,
    // never named, does not hold the row back)
    return m_set.maxPort >= m_set.minPort && !(m_sourceNamed && DataSourceWaits(&GetDataSource()));
}

int CSdGrpRow::GetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    switch (CMibGroup::Column(ctx)) {
    case 1:
        KXVarBindSetInt(vb, KX_ASN_INTEGER, m_index);
        return 1;
    case 2:
        return GetBaseCtrlVar(vb, CTRLROW_STATUS) ? 1 : 0;
    case 3:
        return GetBaseCtrlVar(vb, CTRLROW_OWNER) ? 1 : 0;
    case 4:
        KXVarBindSetOctets(vb, KX_ASN_OCTETSTRING, m_set.descr.data(), int(m_set.descr.size()));
        return 1;
    case 5:
        return GetBaseCtrlVar(vb, CTRLROW_DATASOURCE) ? 1 : 0;
    case 6:
        return GetBaseCtrlVar(vb, CTRLROW_DATACONTROL) ? 1 : 0;
    case 7:
    case 8:
        KXVarBindSetType(vb, KX_ASN_IPADDRESS);
        // The four octets are copied as they lie, without conversion; SetCtrlVar copies them back
        // the same way.
        memcpy(&vb->value.v.ip, CMibGroup::Column(ctx) == 7 ? m_set.client : m_set.server, 4);
        return 1;
    }
    const int32_t* v = nullptr;
    switch (CMibGroup::Column(ctx)) {
    case 9: v = &m_set.transport; break;
    case 10: v = &m_set.minPort; break;
    case 11: v = &m_set.maxPort; break;
    case 12: v = &m_set.bucketsRequested; break;
    // Readable only: SetCtrlVar refuses column 13 and changes this value through column 12.
    case 13: v = &m_set.bucketsGranted; break;
    case 14: v = &m_set.history; break;
    case 15: v = &m_set.window; break;
    case 16: v = &m_set.threshold; break;
    case 17: v = &m_set.samples; break;
    case 18: v = &m_set.timeout; break;
    case 19: v = &m_set.clients; break;
    default: return 0;
    }
    KXVarBindSetInt(vb, KX_ASN_INTEGER, *v);
    return 1;
}

// The module's own columns take their value at reserve, so a row activated
// by the same request starts with them; an undo puts back what the row held
// before the request.
int CSdGrpRow::SetCtrlVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, KX_SNMPERROR_T* err)
{
    const int col = CMibGroup::Column(ctx);
    const int phase = ctx->phase;
    // Whoever makes or changes the row bounds what it does on its own, now
    // and after a restart (the row is saved with them); that only narrows.
    if (phase == KX_PHASE_RESERVE)
        rowauthority::NoteRequester("svcdisc", uint32_t(m_index), &m_authority);
    switch (col) {
    case 2:
        return SetBaseCtrlVar(vb, ctx, CTRLROW_STATUS, err) ? 1 : 0;
    case 3:
        return SetBaseCtrlVar(vb, ctx, CTRLROW_OWNER, err) ? 1 : 0;
    case 5:
        // An undo skips these checks, so nothing here can stop the base class from taking the
        // value back.
        if (phase != KX_PHASE_UNDO) {
            if (vb->value.type != KX_ASN_OBJID) {
                err->status = KX_ERR_WRONGTYPE;
                return 1;
            }
            if (!DataSourceAccepted(&vb->value.v.oid)) {
                err->status = KX_ERR_INCONSISTENTVALUE;
                return 1;
            }
            if (phase == KX_PHASE_COMMIT) {
                // Set at commit only, so a refused request does not make IsReady start waiting for
                // an interface.
                m_sourceNamed = true;
                NoteUnmonitoredDataSource("svcdisc", GetIndex(), &vb->value.v.oid);
            }
        }
        return SetBaseCtrlVar(vb, ctx, CTRLROW_DATASOURCE, err) ? 1 : 0;
    case 6:
        return SetBaseCtrlVar(vb, ctx, CTRLROW_DATACONTROL, err) ? 1 : 0;
    case 4: case 7: case 8: case 9: case 10: case 11: case 12: case 14: case 15: case 16: case 17: case 18:
    case 19:
        break;
    default:
        err->status = KX_ERR_GENERR;
        return 0;
    }

    if (phase == KX_PHASE_UNDO) {
        // The snapshot covers all settings, so undoing several columns of one request repeats the
        // same restore. A request that failed before taking one has another id stored here and
        // changes nothing.
        if (m_hasSaved && m_savedFor == ctx->requestId)
            m_set = m_saved;
        return 1;
    }
    const int want = col == 4 ? KX_ASN_OCTETSTRING : (col == 7 || col == 8) ? KX_ASN_IPADDRESS : KX_ASN_INTEGER;
    if (vb->value.type != want) {
        err->status = KX_ERR_WRONGTYPE;
        return 1;
    }
    // The value was stored at reserve. This return must stay ahead of the IsActive test: a row
    // activated by the same request may already be active when its other columns commit.
    if (phase == KX_PHASE_COMMIT)
        return 1;
    // Only the description may change while the row is active; the tables and the monitor were set
    // up from the other settings.
    if (col != 4 && IsActive()) {
        err->status = KX_ERR_INCONSISTENTVALUE;
        return 1;
    }
    const int32_t iv = vb->value.v.i;
    // periods are kept in 32-bit ticks
    if ((col == 14 || col == 15 || col == 18) && int64_t(iv) > kMaxSeconds) {
        // 42949672 seconds are 4294967200 hundredths, which fit in 32 bits; one second more makes
        // 4294967300, past the limit of 4294967295.
        err->status = KX_ERR_WRONGVALUE;
        return 1;
    }
    if (phase != KX_PHASE_RESERVE)
        return 1;
    // Taken once per request, before its first change. If a request sets minPort and then maxPort,
    // a second snapshot would already hold the new minPort, and an undo would keep it.
    if (!m_hasSaved || m_savedFor != ctx->requestId) {
        m_saved = m_set;
        m_savedFor = ctx->requestId;
        m_hasSaved = true;
    }
    switch (col) {
    case 4:
        m_set.descr.assign(reinterpret_cast<const char*>(vb->value.v.os.data ? vb->value.v.os.data
                                                                                : (unsigned char*)""),
                           vb->value.v.os.len);
        break;
    case 7: memcpy(m_set.client, &vb->value.v.ip, 4); break;
    case 8: memcpy(m_set.server, &vb->value.v.ip, 4); break;
    case 9: m_set.transport = iv; break;
    case 10: m_set.minPort = iv; break;
    case 11: m_set.maxPort = iv; break;
    // Whatever is requested is granted in full; DoHist files clients only while the granted number
    // is above 0.
    case 12: m_set.bucketsRequested = m_set.bucketsGranted = iv; break;
    case 14: m_set.history = iv; break;
    case 15: m_set.window = iv; break;
    case 16: m_set.threshold = iv; break;
    case 17: m_set.samples = iv; break;
    case 18: m_set.timeout = iv; break;
    case 19: m_set.clients = iv; break;
    }
    return 1;
}

int CSdGrpRow::GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const CSdRecList* t = nullptr;
    // The hundreds of the column number choose the table: 305 / 100 is 3, the clients.
    switch (CMibGroup::Column(ctx) / 100) {
    case 2: t = m_services; break;
    case 3: t = m_clients; break;
    case 4: t = m_history; break;
    default: return 0;
    }
    // There is no table while the row is inactive, and no client or history table unless the
    // clients setting is 1.
    if (!t) {
        KXVarBindSetType(vb, KX_ASN_NOSUCHINSTANCE);
        return 1;
    }
    return t->GetData(vb, ctx, m_index);
}

int CSdGrpRow::GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const
{
    const CSdRecList* t = nullptr;
    switch (CMibGroup::Column(ctx) / 100) {
    case 2: t = m_services; break;
    case 3: t = m_clients; break;
    case 4: t = m_history; break;
    default: return 0;
    }
    if (!t) {
        KXVarBindSetType(vb, KX_ASN_ENDOFMIBVIEW);
        return 1;
    }
    return t->GetNextData(vb, ctx, m_index);
}

void CSdGrpRow::CreateTables()
{
    // what the tables hold counts against the interface's records
    std::shared_ptr<CSdIfPool> pool = CSdIfPool::For(IfIndex());
    // Tables that exist are kept, so a repeated call loses no records. Each gets the pool while
    // still empty, so every later insert is counted.
    if (!m_services) {
        m_services = new CSdSvcTable(this);
        m_services->SetPool(pool);
    }
    if (m_set.clients == 1) {
        if (!m_clients) {
            m_clients = new CSdSvcCliTable(this);
            m_clients->SetPool(pool);
        }
        if (!m_history) {
            m_history = new CSdSvcCliHistTable(this);
            m_history->SetPool(pool);
        }
    }
}

void CSdGrpRow::DeleteTables()
{
    // Collection stops while all three tables still exist, because a report can reach from one
    // into another: OnService adds to the clients, and DoHist moves clients into the history.
    StopDataCollection();
    delete m_history;
    m_history = nullptr;
    delete m_clients;
    m_clients = nullptr;
    delete m_services;
    m_services = nullptr;
}

void CSdGrpRow::OnActivate()
{
    CCtrlRow::OnActivate();
    CreateTables();
    // This row's tables are still empty, so rows under its owner that no record holds are
    // leftovers. Those held for other control rows of the same owner are left alone.
    CSdSvcType::RemoveStrayConfigRows(OwnerText(), m_authority);
    if (!Persistent())
        return;
    const std::string path = RecordPath();
    {
        // The inner block ends the archive's life before the file is unlinked.
        CArchive ar(CArchive::LOAD, path);
        if (m_services && ar.Valid()) {
            KXLog(5, "Loading stored services for svcdisc.%u", unsigned(m_index));
            m_services->Load(ar);
        }
    }
    // Removed even when loading failed, so a later activation in the same run does not bring old
    // services back.
    unlink(path.c_str());
}

void CSdGrpRow::OnDeactivate()
{
    StopDataCollection();
    // Written only at shutdown; a row deactivated while the agent runs leaves no file. The client
    // records are what is stored, and the service table reads them back at activation, since each
    // also carries its server, port and transport.
    if (m_clients && Persistent() && svcdisc_shutdown) {
        CArchive ar(CArchive::STORE, RecordPath());
        if (!ar.Valid())
            KXLog(2, "Cannot store svcdisc client information");
        else
            m_clients->Store(ar);
    }
    DeleteTables();
    CCtrlRow::OnDeactivate();
}

void CSdGrpRow::NormalActivate()
{
    // The client table has nothing to start: OnService fills it from reports.
    if (m_services)
        m_services->NormalActivate();
    if (m_history)
        m_history->NormalActivate();
}

void CSdGrpRow::StopDataCollection()
{
    // Runs again on the way through OnDataControlOff, OnDeactivate and DeleteTables, so it must
    // tolerate repeats and missing tables.
    if (m_services)
        m_services->StopDataCollection();
    if (m_history)
        m_history->StopDataCollection();
}

void CSdGrpRow::OnService(CSdSvcType* rec)
{
    if (m_clients)
        m_clients->Add(*rec);
}

bool CSdGrpRow::HasData() const
{
    return m_clients && m_clients->Size() > 0;
}

void CSdGrpRow::DoHist()
{
    if (!m_clients)
        return;
    // taken in one step: one at a time from the front costs the square of the clients
    for (CSdSvcType* rec : m_clients->TakeAll()) {
        if (m_history && m_set.bucketsGranted > 0) {
            // Every client of this run gets the same interval start. It must be set before Insert,
            // because history is ordered by time first, which is also why At(0) is in the oldest
            // interval.
            rec->histTime = m_history->IntervalStart();
            // the oldest interval makes room, never the one being filed
            while ((m_history->Size() >= kMaxHistoryClients || m_history->Full()) && m_history->Size() > 0 &&
                   m_history->At(0)->histTime != rec->histTime)
                m_history->DropOldestInterval();
            // On success the history owns the record, so the delete below must be skipped. The
            // record itself moves, keeping its names, pending lookups and configuration row.
            if (m_history->Size() < kMaxHistoryClients && m_history->Insert(rec))
                continue;
        }
        // TakeAll handed over ownership, so a record not filed ends here: no history, no buckets
        // granted, a duplicate key, or a cap reached with only the current interval left. Its
        // destructor also cancels lookups and removes its configuration row.
        delete rec;
    }
}

} // namespace tesvcdiscovery
