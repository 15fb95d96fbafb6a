// Checks of outside input that reaches agentinfo-module through SNMP and the
// console, kept apart so they can be tested on their own.
#ifndef AGENTINFO_CHECKS_H
#define AGENTINFO_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace teagentmib {

// A configuration file is named by a plain name inside the configuration
// directory: printable, 1 to 127 bytes, no '/', no "..", not starting with
// '.'. A manager can never make the agent run the lines of another file.
bool ConfigFileNameValid(const unsigned char* name, size_t len);

// Adds the requesters of an authority text (KXGetRequestAuthority: names
// joined by ',') to *into, each once; past 8 of them the row may write
// nothing ("nobody"). True when *into changed.
bool NarrowAuthority(std::string* into, const char* add);

// The value the init.cfg table shows for a key: masked for keys that hold
// secrets, the community of a TrapDestination line masked, CommunitySources
// (address prefixes) shown.
std::string IniDisplayValue(const char* key, const char* value);
extern const char kMaskedValue[];

// The init.cfg table's index of a name: its length, then one sub-identifier
// per byte (taken unsigned). Empty for names too long for an index.
std::vector<uint32_t> IniNameToIndex(const char* name);
// The name back from an index; false when the index is not a valid one
// (length first, every later sub-identifier a byte 1..255).
bool IniIndexToName(const uint32_t* ids, int count, std::string* name);

// The console's unique-identifier argument: blank-separated tokens of one
// or two hexadecimal digits each. False for anything else (nothing read,
// a longer token, a non-hex character).
bool ParseUniqueId(const char* text, std::vector<unsigned char>* out);
// The identifier as blank-separated hexadecimal pairs.
std::string UniqueIdText(const unsigned char* bytes, size_t len);

// A console argument as narrow (UTF-8) text; false when it needs more than
// max bytes.
bool NarrowArgument(const wchar_t* arg, size_t max, std::string* out);

} // namespace teagentmib

#endif
