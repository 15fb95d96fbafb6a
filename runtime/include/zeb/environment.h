// zeb::ExpandEnvironment: replaces ${NAME} references by environment values.
#ifndef ZEB_ENVIRONMENT_H
#define ZEB_ENVIRONMENT_H

#include <string>

namespace zeb {

// Copies in to out with every ${NAME} replaced by the value of the
// environment variable NAME. An unset variable is dropped from the text and
// makes the answer false; an empty name is dropped silently; an unclosed
// "${" and everything after it is kept as it stands. No escapes, no nesting.
bool ExpandEnvironment(const std::string& in, std::string& out);

} // namespace zeb

#endif
