// The init.cfg store inside the core. Modules read it through KXGetIni*;
// the core itself uses these calls.
//
// File format: one "key=value" or "key value" per line; blanks around keys
// and values are trimmed; a line whose first non-blank character is "#" is
// a comment ("#" inside a value is kept, so communities and passwords may
// hold it). Keys are case-sensitive, at most 127 bytes, without blanks or
// "=". Lines without a value, with an empty key, holding a NUL byte or
// longer than 64 KiB are skipped with a warning. A repeated key keeps every
// value in file order (ConfigGetAll); single reads see the last one.
#ifndef CORVEL_CONFIG_STORE_H
#define CORVEL_CONFIG_STORE_H

#include <string>
#include <vector>

namespace corvel {

// false when dir is not an existing directory; stores it (as given) for KXGetConfigDir
bool ConfigSetDir(const char* dir);
// for KXGetRootDir
void ConfigSetRootDir(const char* dir);
// (re)reads <configdir>/init.cfg; false (logged, the previous settings kept)
// when it cannot be opened or read
bool ConfigLoad();
// every value of a repeated key, in file order
std::vector<std::string> ConfigGetAll(const char* key);
// the last value of the key, or dflt (null: "") when the key is not set
std::string ConfigGetString(const char* key, const char* dflt);
// the items of a list value ("Modules", address prefixes): separated by
// commas and blanks, empty ones dropped
std::vector<std::string> ConfigListItems(const std::string& value);
// Every lookup by name (KXGetIni*, ConfigGet*) marks the key as read; a key
// the core reads only in some modes is marked here.
void ConfigMarkRead(const char* key);
// keys of the file nobody has looked up, with their first line
std::vector<std::pair<int, std::string>> ConfigUnreadKeys();
// Logs each of them (once the modules have started). Code that reads a key
// only later (when a row is made, a session opens) asks for it at its start.
void ConfigReportUnread();

}  // namespace corvel

#endif
