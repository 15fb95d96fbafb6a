// Start and stop of the file monitoring MIB, shared by the entry points and
// the tests.
#ifndef FILEMON_MODULE_H
#define FILEMON_MODULE_H

#include <cstdio>

namespace filemon {

// Creates the tables and registers them; on failure undoes all of it and
// answers false.
bool Start();
// Deregisters, then tears the tables down (stopping every row's monitoring).
void Stop();
void Save(FILE* out);

} // namespace filemon

#endif
