// The report side of sp_sysmon that needs no server: the command text,
// header formats and the value scan of one report line.
#include "report_scan.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace sybase {

namespace {

// value x 100 in single precision, truncated and kept in the 32-bit range
int32_t Hundredfold(float value)
{
    const float v = value * 100.0f;
    if (std::isnan(v))
        return 0;
    // As a float this limit is 2147483648, so any smaller value fits the cast; casting one beyond
    // the range would be undefined. Infinity ends here too.
    if (v >= 2147483647.0f)
        return INT32_MAX;
    if (v <= -2147483648.0f)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

// 3661 seconds become sp_sysmon "01:01:01".
std::string SysmonCommand(int duration)
{
    char text[100];
    snprintf(text, sizeof text, "sp_sysmon \"%02d:%02d:%02d\"", duration / 3600, duration / 60 % 60, duration % 60);
    return text;
}

// Empty fields are kept so that positions stay right: "A,,B" gives three names, and an empty
// format gives one empty name.
std::vector<std::string> SplitFormat(const std::string& format)
{
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        const size_t comma = format.find(',', start);
        names.push_back(format.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            return names;
        start = comma + 1;
    }
}

// Values pair with names by position. "Lock Waits   1.5  n/a  20" with names a, b, c gives "Lock
// Waits:a" 150, "Lock Waits:b" 0 and "Lock Waits:c" 2000.
std::vector<std::pair<std::string, int32_t>> ScanReportLine(const char* line, int length,
                                                            const std::vector<std::string>& names)
{
    std::vector<std::pair<std::string, int32_t>> out;
    if (!line || length <= 0 || names.empty())
        return out;
    const char* p = line;
    const char* end = line + length;
    while (p < end && isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (p == end)
        return out;
    const char* pair = nullptr;
    // Single blanks belong to the label; the first two in a row end it.
    for (const char* q = p; q + 1 < end; ++q)
        if (q[0] == ' ' && q[1] == ' ') {
            pair = q;
            break;
        }
    if (!pair || pair + 2 >= end)
        return out;
    const std::string label(p, pair);
    size_t n = 0;
    const char* q = pair + 2;
    for (;;) {
        while (q < end && isspace(static_cast<unsigned char>(*q)))
            ++q;
        if (q == end)
            break;
        bool isValue = false;
        int32_t value = 0;
        const bool minus = *q == '-' && q + 1 < end && isdigit(static_cast<unsigned char>(q[1]));
        if (isdigit(static_cast<unsigned char>(*q)) || minus) {
            // the token alone, NUL-terminated: the line is not
            const char* t = q;
            while (t < end && !isspace(static_cast<unsigned char>(*t)))
                ++t;
            const std::string token(q, t);
            float f = 0;
            if (sscanf(token.c_str(), "%f", &f) != 1)
                f = 0;
            value = Hundredfold(f);
            isValue = true;
        } else if (end - q >= 3 && strncmp(q, "n/a", 3) == 0) {
            // Counts as a value of 0 and uses up a name, otherwise the columns after it would
            // shift.
            isValue = true;
        } else {
            // Anything else, such as a lone percent sign, is stepped over without using a name.
            ++q;
            continue;
        }
        if (isValue) {
            out.emplace_back(label + ":" + names[n], value);
            // Once the names are used up, the rest of the line is ignored.
            if (++n >= names.size())
                break;
            while (q < end && !isspace(static_cast<unsigned char>(*q)))
                ++q;
        }
    }
    return out;
}

}  // namespace sybase
