// Bytes a followed log and the state file hold. The first input byte picks
// the parser: odd, the rest is "logmonx.state" as the engine reads it back
// at start; even, the rest is a log file written in up to three parts
// (split at "\n@@@\n": appended, appended, then the file rewritten from its
// start) and read by a logger after each part, with the row (filter, entry
// delimiters, mode, brackets) the second byte picks.
#include "engine.h"
#include "logger.h"

#include "fuzz_files.h"
#include "fuzz_quiet.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using namespace log_monitor;

// Rows as managers write them: filter, begin, end ("$" and "\r?\n" are the
// line-break forms, "" ends an entry where the next begins), reverse
// filter, mode, brackets.
struct Row {
    const char *filter, *begin, *end, *reverse;
    int mode;
    const char* brackets;
};

const Row kRows[] = {
    {".*", "^.+", "\r?\n$", "", 1, ""},
    {"ERROR", "^\\[", "", "", 1, ""},
    {"Exception", "^[0-9]{4}-[0-9]{2}-[0-9]{2}", "", "debug", 1, "<<,>>"},
    {"error|fail", "^.+", "$", "debug", 2, ""},
    {"user=[a-z]+", "^.+", "\r?\n", "", 1, "[,]"},
    {".*", "BEGIN", "END", "", 1, ""},
    {"at ", "^[^ \t]", "", "", 1, ",,x,,,y"},
    {"WARN.*disk", "^.", "\n\n", "ok", 1, "**"},
};

int g_matches = 0;

void Count(const match_info_t& m, void*)
{
    if (m.kind == KIND_MATCH && m.text == nullptr && m.textLen != 0)
        abort();
    g_matches += m.kind == KIND_MATCH;
}

// The client a row starts, the way the control table builds it.
ClientInfo Client(const Row& row, const std::string& path, void* owner)
{
    ClientInfo i;
    i.pattern = path;
    i.filter = CompilePattern(row.filter);
    const std::string begin = row.begin, end = row.end;
    if (begin != "^.+")
        i.begin = CompilePattern(begin);
    if (end == "\r?\n$" || end == "\r?\n")
        i.keepTerminator = true;
    else if (end != "$")
        i.end = end.empty() ? i.begin : CompilePattern(end);
    if (*row.reverse)
        i.reverse = CompilePattern(row.reverse);
    i.mode = row.mode;
    i.brackets = row.brackets;
    i.callback = &Count;
    i.owner = owner;
    i.interval = 1;
    i.level = 3;
    i.link = std::make_shared<ClientLink>(i.callback, owner, nullptr);
    return i;
}

void StateFile(std::string_view bytes)
{
    std::istringstream in{std::string(bytes)};
    std::map<std::string, int64_t> positions;
    CLogMonitorEngine::ReadState(in, positions);
}

void Logger(uint8_t rowByte, std::string_view bytes)
{
    // One engine for the process: with no state file and no requests it
    // answers every input alike (its idle deletion thread stays).
    static CLogMonitorEngine* engine = CLogMonitorEngine::Init("", nullptr);
    const Row& row = kRows[rowByte % (sizeof kRows / sizeof kRows[0])];
    const std::string path = kxfuzz::Dir() + "/followed.log";
    kxfuzz::WriteFile(path, "");
    CMultiLine logger(engine, path, "");
    int owner = 0;
    logger.AddClient(std::make_unique<CMonitorClient>(Client(row, path, &owner)));
    logger.Init();
    const auto parts = kxfuzz::Split(bytes, "\n@@@\n", 3);
    for (size_t i = 0; i < parts.size(); ++i) {
        kxfuzz::WriteFile(path, parts[i], i < 2);
        logger.Update(uint32_t(i + 1));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    if (data[0] & 1)
        StateFile(kxfuzz::Text(data + 1, size - 1));
    else
        Logger(data[1], kxfuzz::Text(data + 2, size - 2));
    return 0;
}
