#include "zeb/environment.h"

#include <cstdlib>

namespace zeb {

bool ExpandEnvironment(const std::string& in, std::string& out)
{
    std::string result;
    bool ok = true;
    size_t pos = 0;
    for (;;) {
        size_t open = in.find("${", pos);
        if (open == std::string::npos) {
            result.append(in, pos, std::string::npos);
            break;
        }
        size_t close = in.find('}', open + 2);
        if (close == std::string::npos) {
            result.append(in, pos, std::string::npos);
            break;
        }
        result.append(in, pos, open - pos);
        std::string name = in.substr(open + 2, close - open - 2);
        if (!name.empty()) {
            // getenv reads the environment without copying; the value is
            // appended before anything else can change it on this thread.
            const char* value = std::getenv(name.c_str());
            if (value)
                result += value;
            else
                ok = false;
        }
        pos = close + 1;
    }
    out = std::move(result);
    return ok;
}

} // namespace zeb
