// The texts of the generic alarm table: sampled-variable patterns (an object
// identifier, or one with '?' wildcards and a final '*'), their compiled
// form and match, extra trap binding specifications, and the "$N"
// references of event descriptions.
#ifndef GENALARM_PATTERN_H
#define GENALARM_PATTERN_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace genAlarm {

using Ids = std::vector<uint32_t>;

// Dotted decimal text ("1.3.6", leading and trailing dot allowed); false for
// anything else, empty components and numbers over 4294967295.
bool ParseDotted(const std::string& text, Ids* out);

// The pattern syntax of the sampled-variable column (the empty text passes).
bool PatternSyntaxOk(const std::string& text);

struct CompiledPattern {
    bool wildcard = false;
    Ids prefix;            // P: the whole identifier, or what precedes the first wildcard
    int length = 0;        // L (wildcard patterns)
    Ids tmpl;              // T
    std::vector<uint8_t> mask;  // M: 1 under '?'
    bool trailingStar = false;

    // Compiles a text that passed PatternSyntaxOk (the empty text gives an
    // empty pattern); false when it does not compile.
    bool Compile(const std::string& text);
    // x begins with the prefix; true when it matches a wildcard pattern.
    bool Matches(const uint32_t* x, int n) const;
};

// An extra trap binding: "!" (the sampled value), ".oid", or ".oid.*" /
// ".oid.*[k]" (followed by the instance's suffix, or its k-th part).
struct VarBindSpec {
    Ids oid;               // B
    bool value = false;
    bool suffix = false;
    int position = -1;     // k; -1 the whole suffix
};

// false when the text is refused; patternHasWildcard: the control row's.
bool ParseVarBindSpec(const std::string& text, bool patternHasWildcard, VarBindSpec* out);

// Expands "$N" (1 <= N <= entries) with valueText(N) and "$$" to "$";
// anything else stays as written.
std::string ExpandReferences(const std::string& text, int entries, const std::function<std::string(int)>& valueText);

}  // namespace genAlarm

#endif
