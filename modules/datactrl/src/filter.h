// The varbindOID instance filter of the data control table: "B,P,W" picks
// sub-identifiers of the event's B-th binding from position P (counting
// from 1): W "+" to the end, "-" the first P, N > 0 at most N from P, N < 0
// the whole identifier.
#ifndef DATACTRL_FILTER_H
#define DATACTRL_FILTER_H

#include <cstdint>
#include <string>
#include <vector>

namespace dcfilter {

struct VarbindFilter {
    int varbind = 0;
    int start = 0;
    int count = 0;
    int direction = 2;   // 0 invalid, 1 from the start, 2 from the position
    bool Valid() const { return varbind >= 0 && start >= 0 && direction != 0; }
};

// Parses the text; false (direction 0) when it is not a valid filter.
bool ParseFilter(const std::string& text, VarbindFilter* out);

// The sub-identifiers the filter takes from an identifier of n parts.
std::vector<uint32_t> ExtractIds(const VarbindFilter& f, const uint32_t* ids, int n);

}  // namespace dcfilter

#endif
