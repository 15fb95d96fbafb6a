// Bytes the log monitor reads. The first input byte picks the parser: odd,
// the rest is the "logmon.state" file of read positions; even, the rest is
// a followed file in up to three parts (split at "\n@@@\n": the file as the
// row finds it, an append, then the file rewritten from its start), read by
// a row's source after each, with the filter, mode and start position the
// second byte picks.
#include "logmon.h"

#include "fuzz_files.h"
#include "fuzz_quiet.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace te_sysres;

const char* const kFilters[] = {".*", "error|fail", "^Dec [0-9]+", "sshd\\[[0-9]+\\]: (Accepted|Failed)"};
// 0 the end, n > 0 byte n - 1, n < 0 the last -n bytes; the last one as a
// saved offset beyond the file
const int64_t kStarts[] = {0, 1, -10, 5, 100000};

// What a row relies on: numbers grow, a replaced line is the last one stored.
struct Checker : LineSink {
    uint32_t last = 0;
    void Store(uint32_t line, const std::string& text) override
    {
        if (line <= last || text.size() > kMaxLine)
            abort();
        last = line;
    }
    void Replace(uint32_t line, const std::string& text) override
    {
        if (line != last || text.size() > kMaxLine)
            abort();
    }
    void Restart() override { last = 0; }
};

void StateFile(std::string_view bytes)
{
    const std::string path = kxfuzz::Dir() + "/logmon.state";
    kxfuzz::WriteFile(path, bytes);
    std::map<std::string, int64_t> map;
    CLogMonConfigFile(path).GetMap(map);
    CLogMonConfigFile::ResetDefault();
}

void Source(uint8_t how, std::string_view bytes)
{
    static FilterPtr filters[sizeof kFilters / sizeof kFilters[0]];
    FilterPtr& filter = filters[how % 4];
    if (!filter)
        filter = CompileFilter(kFilters[how % 4]);
    const int mode = how & 4 ? 2 : 1;
    const int64_t start = kStarts[(how >> 3) % 5];
    const std::string path = kxfuzz::Dir() + "/followed.log";
    const auto parts = kxfuzz::Split(bytes, "\n@@@\n", 3);
    kxfuzz::WriteFile(path, parts[0]);
    CLogFile file(path, start, start == 100000);
    Checker sink;
    file.Update(filter.get(), mode, &sink);
    for (size_t i = 1; i < parts.size(); ++i) {
        kxfuzz::WriteFile(path, parts[i], i == 1);
        file.Update(filter.get(), mode, &sink);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const std::string_view text = kxfuzz::Text(data + 1, size - 1);
    // a followed file's first byte picks the row's settings
    if (data[0] & 1)
        StateFile(text);
    else
        Source(uint8_t(text[0]), text.substr(1));
    return 0;
}
