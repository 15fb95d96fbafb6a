// The table and configurator lists of the module, in registration and
// tear-down order. The MDA control table comes first: each MDA data table
// registers itself with it when constructed.
#include "tables.h"

#include <melis/module.h>

namespace sybase {

int CreateTables(melis::CMelisModule&)
{
    return 0;
}

void TearDownTables() {}

void CreateConfigurators() {}

void SaveConfigurators(FILE*) {}

void DestroyConfigurators() {}

}  // namespace sybase
