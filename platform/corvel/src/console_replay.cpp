// Console lines from files: the saved state replayed at start, and the
// configuration files configurators apply. A line that fails is logged and
// skipped; nothing in a file stops the agent.
#include "console.h"
#include "engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvel {
namespace {

// The first line of a command's output, for the log.
std::string FirstLine(const std::string& text)
{
    std::string s = text.substr(0, text.find('\n'));
    if (s.size() > 200)
        s = s.substr(0, 200) + "...";
    return s.empty() ? std::string("failed") : s;
}

// "NAME <index> activate": may wait for rows of other tables.
bool IsActivation(const std::string& line)
{
    std::vector<Token> tokens;
    std::string error;
    if (!ConsoleTokenize(line, &tokens, &error) || tokens.size() != 3)
        return false;
    std::string idx = tokens[1].IsWord() ? tokens[1].Text() : "";
    return tokens[2].IsWord() && tokens[2].Text() == "activate" && !idx.empty() && idx[0] >= '0' &&
           idx[0] <= '9';
}

bool RunQuiet(const std::string& line, const RunOptions& opts, std::string* output)
{
    CollectOutput out(4096);
    bool ok;
    {
        OutputScope scope(&out);
        ok = ConsoleRunLine(line, opts);
    }
    *output = out.text;
    return ok;
}

// Reads one line of at most kConsoleMaxLine bytes; a longer one is read to
// its end and reported. False at the end of the stream.
bool ReadLine(FILE* in, std::string* line, bool* tooLong)
{
    line->clear();
    *tooLong = false;
    int c;
    bool any = false;
    while ((c = fgetc(in)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (line->size() < kConsoleMaxLine)
            *line += char(c);
        else
            *tooLong = true;
    }
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    return any;
}

}  // namespace

int ConsoleRunScript(FILE* in, const std::string& source, const RunOptions& opts)
{
    DispatchGuard g(DispatchMutex());
    struct Deferred {
        int number;
        std::string line;
        std::string output;
    };
    std::vector<Deferred> deferred;
    int failed = 0;
    int number = 0;
    std::string line;
    bool tooLong = false;
    while (ReadLine(in, &line, &tooLong)) {
        ++number;
        if (tooLong) {
            KXLog(2, "%s line %d: line too long; skipped", source.c_str(), number);
            ++failed;
            continue;
        }
        std::string output;
        if (RunQuiet(line, opts, &output))
            continue;
        if (IsActivation(line)) {
            deferred.push_back({number, line, output});
            continue;
        }
        KXLog(2, "%s line %d: %s", source.c_str(), number, FirstLine(output).c_str());
        ++failed;
    }
    // Activations that waited for other rows, while any of them succeeds.
    bool progress = true;
    while (!deferred.empty() && progress) {
        progress = false;
        std::vector<Deferred> again;
        for (Deferred& d : deferred) {
            if (RunQuiet(d.line, opts, &d.output))
                progress = true;
            else
                again.push_back(d);
        }
        deferred.swap(again);
    }
    for (const Deferred& d : deferred) {
        KXLog(2, "%s line %d: %s", source.c_str(), d.number, FirstLine(d.output).c_str());
        ++failed;
    }
    return failed;
}

int ConsoleReplaySavedState()
{
    DispatchGuard g(DispatchMutex());
    std::string path = SaveStatePath();
    if (path.empty())
        return 0;
    if (!KXMasterGetRestore()) {
        KXLog(3, "Saved state in %s is not restored (RestoreState is off)", path.c_str());
        return 0;
    }
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            KXLog(2, "Saved state: cannot read %s: %s", path.c_str(), strerror(errno));
        return 0;
    }
    FILE* in = fdopen(fd, "r");
    if (!in) {
        close(fd);
        return 0;
    }
    SetLocation("replaying saved state", nullptr);
    RunOptions opts;
    opts.stateOnly = true;
    int failed = ConsoleRunScript(in, "agent.save", opts);
    fclose(in);
    if (failed)
        KXLog(2, "Saved state restored from %s; %d line(s) failed and were skipped", path.c_str(), failed);
    else
        KXLog(3, "Saved state restored from %s", path.c_str());
    return failed;
}

}  // namespace corvel
