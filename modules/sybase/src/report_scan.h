// The report side of sp_sysmon that needs no server.
#ifndef SYBASE_REPORT_SCAN_H
#define SYBASE_REPORT_SCAN_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sybase {

// The command of one run: sp_sysmon "HH:MM:SS".
std::string SysmonCommand(int durationSeconds);
// The values of one report line: the label before the first double blank,
// then one (label:name, value x 100) per number, at most one per name. A
// leading minus sign is kept; the hundredfold is kept in the 32-bit range.
std::vector<std::pair<std::string, int32_t>> ScanReportLine(const char* line, int length,
                                                            const std::vector<std::string>& names);
// A header format split at every ",", empty names included.
std::vector<std::string> SplitFormat(const std::string& format);

}  // namespace sybase

#endif
