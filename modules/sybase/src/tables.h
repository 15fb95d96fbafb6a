// The module's MIB tables and their configurators. Each table keeps its one
// instance; these functions create, describe and remove all of them in the
// module's fixed order.
#ifndef SYBASE_TABLES_H
#define SYBASE_TABLES_H

#include <cstdio>

namespace melis {
class CMelisModule;
}

namespace sybase {

// Creates each table that does not exist yet and adds it to the module;
// the number of tables added.
int CreateTables(melis::CMelisModule& module);
// Removes and deletes every table that exists.
void TearDownTables();
void CreateConfigurators();
void SaveConfigurators(FILE* stream);
void DestroyConfigurators();

}  // namespace sybase

#endif
