// The configurators of the event, alarm and trap destination tables: console
// commands and saved state through the core.
#ifndef RMONC_CONFIGURATORS_H
#define RMONC_CONFIGURATORS_H

#include <cstdio>

namespace tessaro {
class IConfigurator;
}

namespace rmonc {

// Null when the core refuses the configurator.
tessaro::IConfigurator* CreateEventConfigurator();
tessaro::IConfigurator* CreateAlarmConfigurator();
tessaro::IConfigurator* CreateTrapDestConfigurator();
void SaveConfigurator(tessaro::IConfigurator* c, FILE* out);
void DeleteConfigurator(tessaro::IConfigurator* c);

}  // namespace rmonc

#endif
