/*
 * Holds the connection settings of a monitor and passes them to its poller. Commit stores one
 * column at a time and starts a single short timer; ApplyTimer then hands the full set to
 * RecalibratePoller. The constructor does the same at once with the defaults.
 */
#include "server_settings.h"

namespace HTTPSOCK_NAMESPACE {

namespace {

// The numbers in the first field are the cases of Get and Commit and the columns of the
// configurator below, so a new setting has to be added in all four places.
constexpr melis::IMelisGroup::var_t kScalarVars[] = {
    {1, KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, 0, 255},
    {2, KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 1, 65535},
    {3, KX_ASN_INTEGER, KX_ACCESS_READ_WRITE, 1, 3600},
    {4, KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, 0, 255},
    {5, KX_ASN_OCTETSTRING, KX_ACCESS_READ_WRITE, KX_PASSWORD_MARKER, 255},
    {0, 0, 0, 0, 0}};

}  // namespace

CServerSettingsGroup::CServerSettingsGroup() : IMelisScalarGroup(kScalarVars, 0, false)
{
    Recalibrate();
}

CServerSettingsGroup::~CServerSettingsGroup()
{
    // The timer carries this object as its user data and must not outlive it.
    if (m_applyTimer)
        KXTimerRemove(m_applyTimer);
}

void CServerSettingsGroup::Recalibrate()
{
    RecalibratePoller(m_sampleinterval, m_server.c_str(), m_port, m_username.c_str(), m_password.c_str());
}

int CServerSettingsGroup::ApplyTimer(uint32_t, uint32_t, void* user)
{
    auto* self = static_cast<CServerSettingsGroup*>(user);
    // Cleared first, so that a later Commit starts a new timer instead of counting on this one.
    self->m_applyTimer = 0;
    self->Recalibrate();
    return -1;
}

void CServerSettingsGroup::Get(int column, KX_ASNVALUE_T* value) const
{
    auto text = [value](const std::string& s) {
        KXOctetStringSetN(&value->v.os, s.data(), static_cast<int>(s.size()));
    };
    switch (column) {
    case 1:
        text(m_server);
        break;
    case 2:
        value->v.i = m_port;
        break;
    case 3:
        value->v.i = m_sampleinterval;
        break;
    case 4:
        text(m_username);
        break;
    case 5:
        text(m_password);   // the framework shows a zero-length string
        break;
    default:
        break;
    }
}

bool CServerSettingsGroup::Commit(int column, const KX_ASNVALUE_T* value)
{
    switch (column) {
    case 1:
        m_server = KXOctetStringToCStr(&value->v.os);
        break;
    case 2:
        m_port = value->v.i;
        break;
    case 3:
        m_sampleinterval = value->v.i;
        break;
    case 4:
        m_username = KXOctetStringToCStr(&value->v.os);
        break;
    case 5:
        m_password = KXOctetStringToCStr(&value->v.os);
        break;
    default:
        return false;
    }
    // Every column a request sets is committed on its own: the poller gets
    // them together once the request is done, never a server with the old
    // port. The timer runs on the core thread after the request.
    if (!m_applyTimer)
        m_applyTimer = KXTimerAdd(ApplyTimer, 1, this);
    // Without a timer the change is applied right away, column by column, rather than lost.
    if (!m_applyTimer)
        Recalibrate();
    return true;
}

tessaro::IConfigurator* CreateSettingsConfigurator(const char* name, const char* description, const char* oid)
{
    tessaro::IConfigurator* cfg = tessaro::IConfigurator::Create(name, description, oid);
    // Without a configurator there is nothing to add columns to, and the caller gets the null.
    if (cfg) {
        cfg->AddString(1, "server", "");
        cfg->AddInteger(2, "port", "");
        cfg->AddInteger(3, "sampleinterval", "");
        cfg->AddString(4, "username", "");
        cfg->AddString(5, "password", "");
    }
    return cfg;
}

}  // namespace HTTPSOCK_NAMESPACE
