// Where KXLog and KXError lines go. Until LogConfigure runs, lines at level
// 3 or below go to stderr.
#ifndef CORVEL_LOG_SINK_H
#define CORVEL_LOG_SINK_H

#include <string>

namespace corvel {

// A "LogFile" value the log may be written to: a plain file name.
bool LogFileNameValid(const std::string& name);

// Reads "LogLevel" (default 3), "LogFile" (default "agent.log") and
// "LogSyslog" from the configuration store. mode 0 (foreground): lines go to
// stderr. mode 1 (service): lines go to LogFile in the configuration
// directory (a plain name; anything else falls back to the default), or to
// syslog when that file cannot be opened; to syslog as well when LogSyslog
// is true. May be called again, e.g. after the configuration is re-read.
void LogConfigure(int mode);

// Lines at this level or below are written; overrides the configured level
// until the next LogConfigure.
void LogSetLevel(int level);

// A message of the SNMP library (its parser reports malformed datagrams).
// Outside senders cause them, so they go to trace level only, at most
// kLibraryBurst lines a minute; how many were left out is logged with the
// next line let through.
constexpr int kLibraryBurst = 10;
void LogLibraryMessage(const char* text);

}  // namespace corvel

#endif
