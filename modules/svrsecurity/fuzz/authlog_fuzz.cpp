// The authentication log as the log-in monitor reads it: bytes cut into
// reads of the size the first input byte gives, through the follower's
// line assembly (over-long lines, "last message repeated") into the
// failed-login recognition, and the failures into the tracker.
#include "logfile.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace security;

// The follower without a file: the reads are handed in directly.
class Feeder : public CLinuxLogFile {
public:
    using ITextLogFile::Feed;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t read = 1 + data[0] % 64 * 64;   // 1 to 4033 bytes per read
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    Feeder f;
    CLoginTracker tracker;
    time_t now = 1000;
    while (left > 0) {
        const size_t n = left < read ? left : read;
        f.Feed(text, n);
        text += n;
        left -= n;
        for (const LoginFailure& lf : f.TakeFailures()) {
            // what the recognition promises its callers
            if (lf.user.size() > kMaxUserWord || lf.host.size() > kMaxWord || lf.count < 1)
                abort();
            if (tracker.AddLoginFailure(lf.user, lf.count, now) < lf.count)
                abort();
        }
        now += 7;
    }
    if (tracker.Users() > CLoginTracker::kMaxUsers)
        abort();
    return 0;
}
