// The console and saved-state descriptions of the three tables.
#include "configurators.h"

#include <kx/configurator.h>

namespace rmonc {

namespace {

using tessaro::IConfigurator;

}  // namespace

IConfigurator* CreateEventConfigurator()
{
    IConfigurator* c = IConfigurator::Create("event", "RMON event table", ".1.3.6.1.2.1.16.9.1.1",
                                             IConfigurator::ENTRY_STATUS, 7, 6);
    if (!c)
        return nullptr;
    // The column numbers are the last parts of the object ids in CEventGrp::m_vars. Columns 1 and
    // 5 are read-only there and get no entry here.
    c->AddString(2, "description", "Description");
    c->AddAlias("description", "descr");
    c->AddInteger(3, "type", "Action type");
    // The values 1 to 4 are the range CEventRow::SetCtrlVar accepts; 2 and 4 are the ones for
    // which a pulse adds a log entry.
    c->AddEnum(3, 1, "none");
    c->AddEnum(3, 2, "log");
    c->AddEnum(3, 3, "snmp-trap");
    c->AddEnum(3, 4, "log-and-trap");
    c->AddString(4, "community", "Destination community string");
    c->Commit();
    return c;
}

IConfigurator* CreateAlarmConfigurator()
{
    IConfigurator* c = IConfigurator::Create("alarm", "RMON alarm table", ".1.3.6.1.2.1.16.3.1.1",
                                             IConfigurator::ENTRY_STATUS, 12, 11);
    if (!c)
        return nullptr;
    c->AddInteger(2, "sample", "Sample interval");
    c->AddString(3, "var", "Monitored variable");
    c->AddInteger(4, "type", "Sample type");
    // These values must stay equal to SAMPLE_ABSOLUTE and SAMPLE_DELTA, which the sampler compares
    // against.
    c->AddEnum(4, 1, "absolute");
    c->AddEnum(4, 2, "delta");
    c->AddInteger(6, "startalarm", "Startup alarm");
    c->AddInteger(7, "risethresh", "Rising threshold");
    c->AddInteger(8, "fallthresh", "Falling threshol");
    c->AddInteger(9, "riseevent", "Rising event index");
    c->AddInteger(10, "fallevent", "Falling event index");
    c->Commit();
    return c;
}

IConfigurator* CreateTrapDestConfigurator()
{
    IConfigurator* c = IConfigurator::Create("agenttrapdest", "trap destination table", ".1.3.6.1.4.1.1977.1.8.1",
                                             IConfigurator::ROW_STATUS, 2, 3);
    if (!c)
        return nullptr;
    c->AddString(4, "community", "Community string");
    c->AddString(5, "address", "Destination address / port");
    c->SetFormat(5, IConfigurator::FORMAT_ADDRESS_PORT);
    c->AddInteger(6, "transport", "Transport protocol");
    c->AddEnum(6, 1, "udp");
    c->AddEnum(6, 2, "tcp");
    c->AddInteger(7, "version", "SNMP version");
    c->AddEnum(7, 1, "1");
    c->AddEnum(7, 2, "2");
    c->Commit();
    return c;
}

void SaveConfigurator(IConfigurator* c, FILE* out)
{
    // A group keeps the result of its create function unchecked, so c can be null here; nothing is
    // then written.
    if (c && out)
        c->Save(out);
}

void DeleteConfigurator(IConfigurator* c)
{
    // The delete is done here because configurators.h only declares the class, and ReleaseGroup in
    // rmonc.h could not run the destructor of an incomplete type. Deleting null does nothing.
    delete c;
}

}  // namespace rmonc
