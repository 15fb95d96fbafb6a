// The files hostres reads back from its configuration directory; the first
// input byte chooses one. An index file ("<table>.idx") is loaded by a
// table's index store, which must leave every name a distinct index in the
// index range (no new name is added: each would write and sync the file).
// hrdevicetypes.csv is read into the built-in major table.
#include "agent/config_store.h"
#include "agent/log_sink.h"
#include "fuzz_files.h"
#include "groups.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

using namespace tehostres;

namespace {

void IndexFile(const uint8_t* data, size_t size)
{
    const std::string path = kxfuzz::Dir() + "/hrfuzz.idx";
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        abort();
    fwrite(data, 1, size, f);
    fclose(f);
    CUniqueTable table("hrfuzz", 1);
    std::set<uint32_t> used;
    for (const auto& [name, index] : table.Indexes())
        if (index < 1 || index > uint32_t(INT32_MAX) || !used.insert(index).second || name.empty())
            __builtin_trap();
    remove(path.c_str());
}

void DeviceTypes(const uint8_t* data, size_t size)
{
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f)
        return;
    std::map<uint8_t, int> types = {{8, 4}, {3, -4}};
    std::set<uint8_t> majors;
    ReadDeviceTypes(f, "hrdevicetypes.csv", &types, &majors);
    fclose(f);
    for (uint8_t m : majors)
        if (!types.count(m))
            __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        corvel::ConfigSetDir(kxfuzz::Dir().c_str());
        corvel::LogSetLevel(1);
        return true;
    }();
    (void)once;
    if (size < 1 || size > 16384)
        return 0;
    if (data[0] % 2 == 0)
        IndexFile(data + 1, size - 1);
    else if (size > 1)
        DeviceTypes(data + 1, size - 1);
    return 0;
}
