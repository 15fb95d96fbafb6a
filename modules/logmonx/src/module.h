// Start and stop of the log monitor's MIB, shared by the entry points and
// the tests.
#ifndef LOGMONX_MODULE_H
#define LOGMONX_MODULE_H

#include <cstdio>
#include <string>

namespace logmonx {

// The state file's full path from the init.cfg key "LogMonXStateFile" (a
// plain name inside the configuration directory), or empty.
std::string StateFilePath();

// Creates the engine and the tables and registers them; on failure undoes
// all of it and answers false.
bool Start(const std::string& stateFile, bool (*booted)());
// Deregisters, deletes the tables (stopping every row's monitoring) and the engine.
void Stop();
void Save(FILE* out);

} // namespace logmonx

#endif
