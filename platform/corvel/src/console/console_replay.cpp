// Console lines from files: the saved state replayed at start, and the
// configuration files configurators apply. A line that fails is logged and
// skipped; nothing in a file stops the agent.
//
// The saved state of a module that is not loaded when the state is replayed
// is kept as it was and written again at the next save, so a module that
// failed to start once does not lose its rows; when it is loaded later its
// kept lines run then. A saved line that fails at replay is kept the same
// way (with the lines its row needs) and written again at every save until a
// replay restores it: no save drops what a start could not restore.
#include "console/console.h"
#include "agent/engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace corvel {
namespace {

const char kModuleHeader[] = "# module ";
const char kActivationHeader[] = "# activation of configurator rows";
const char kKeptHeader[] = "# saved lines not restored at the last start";

struct Line {
    int number = 0;
    std::string text;
    bool tooLong = false;
    std::string module;   // the section it was saved in; empty for none
};

struct Kept {
    std::map<std::string, std::vector<std::string>> modules;   // module name -> its lines
    std::vector<std::string> activations;                      // of configurators not there
    // Saved lines that failed at replay: by the section they came from.
    std::map<std::string, std::vector<std::string>> failed;
    std::vector<std::string> failedActivations;
};

Kept& K()
{
    static Kept* k = new Kept();
    return *k;
}

// The first line of a command's output, for the log.
std::string FirstLine(const std::string& text)
{
    std::string s = text.substr(0, text.find('\n'));
    if (s.size() > 200)
        s = s.substr(0, 200) + "...";
    return s.empty() ? std::string("failed") : s;
}

std::string Word(const std::string& line, size_t n)
{
    std::vector<Token> tokens;
    std::string error;
    if (!ConsoleTokenize(line, &tokens, &error) || tokens.size() <= n || !tokens[n].IsWord())
        return std::string();
    return tokens[n].Text();
}

std::string FirstWord(const std::string& line)
{
    return Word(line, 0);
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

std::vector<Line> ReadLines(FILE* in)
{
    std::vector<Line> lines;
    Line l;
    int number = 0;
    while (ReadLine(in, &l.text, &l.tooLong)) {
        l.number = ++number;
        lines.push_back(l);
    }
    return lines;
}

bool ModuleLoaded(const std::string& name)
{
    for (int id = KXSubAgentGetNext(0); id > 0; id = KXSubAgentGetNext(id)) {
        const char* n = KXSubAgentGetPath(id);
        if (n && name == n)
            return true;
    }
    return false;
}

// keep: where the failed lines of saved state go, null for a plain script.
int RunLines(const std::vector<Line>& lines, const std::string& source, const RunOptions& opts, Kept* keep)
{
    DispatchGuard g(DispatchMutex());
    struct Deferred {
        int number;
        std::string line;
        std::string output;
    };
    std::vector<Deferred> deferred;
    int failed = 0;
    // A configurator row is saved as "NAME reset", its children's "store"
    // lines and "NAME create ...": a create that fails keeps them all.
    std::vector<std::string> group;
    for (const Line& l : lines) {
        if (l.tooLong) {
            KXLog(2, "%s line %d: line too long; skipped", source.c_str(), l.number);
            ++failed;
            continue;
        }
        const std::string verb = keep ? Word(l.text, 1) : std::string();
        if (verb == "reset")
            group.clear();
        if (verb == "reset" || (verb == "store" && !group.empty()))
            group.push_back(l.text);
        std::string output;
        bool ok = RunQuiet(l.text, opts, &output);
        std::vector<std::string> row;
        bool keepLine = keep != nullptr;
        if (verb == "create") {
            row.swap(group);
            // a row made since (by hand) stands in for the saved one
            const std::string first = FirstLine(output);
            if (!ok && first.size() > 7 && first.compare(first.size() - 7, 7, " exists") == 0)
                keepLine = false;
        }
        if (ok)
            continue;
        if (IsActivation(l.text)) {
            deferred.push_back({l.number, l.text, output});
            continue;
        }
        KXLog(2, "%s line %d: %s", source.c_str(), l.number, FirstLine(output).c_str());
        ++failed;
        if (keepLine) {
            std::vector<std::string>& to = keep->failed[l.module];
            to.insert(to.end(), row.begin(), row.end());
            to.push_back(l.text);
        }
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
        if (keep)
            keep->failedActivations.push_back(d.line);
    }
    return failed;
}

// Runs what was kept for a module that has been loaded since.
void RunKept(const std::string& name)
{
    DispatchGuard g(DispatchMutex());
    Kept& k = K();
    auto it = k.modules.find(name);
    if (it == k.modules.end() || !ModuleLoaded(name))
        return;
    std::vector<Line> lines;
    int number = 0;
    for (const std::string& text : it->second)
        lines.push_back(Line{++number, text, false, name});
    k.modules.erase(it);
    std::vector<std::string> waiting;
    for (const std::string& text : k.activations) {
        if (ConfiguratorExists(FirstWord(text)))
            lines.push_back(Line{++number, text, false, std::string()});
        else
            waiting.push_back(text);
    }
    k.activations.swap(waiting);
    RunOptions opts;
    opts.stateOnly = true;
    int failed = RunLines(lines, "saved state of " + name, opts, &k);
    KXLog(3, "Saved state of module %s restored%s", name.c_str(), failed ? " (some lines failed)" : "");
}

}  // namespace

int ConsoleRunScript(FILE* in, const std::string& source, const RunOptions& opts)
{
    return RunLines(ReadLines(in), source, opts, nullptr);
}

int ConsoleReplaySavedState()
{
    DispatchGuard g(DispatchMutex());
    ConfiguratorInstallSaveWriter();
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
    std::vector<Line> all = ReadLines(in);
    fclose(in);

    // Sections of modules that are not loaded are kept, not run.
    Kept& k = K();
    k.modules.clear();
    k.activations.clear();
    k.failed.clear();
    k.failedActivations.clear();
    std::vector<Line> run;
    std::string module;
    bool activation = false;
    for (const Line& l : all) {
        if (l.text.rfind(kModuleHeader, 0) == 0) {
            module = l.text.substr(sizeof kModuleHeader - 1);
            activation = false;
            if (!ModuleLoaded(module) && !l.tooLong) {
                k.modules[module];
                continue;
            }
        } else if (l.text == kActivationHeader || l.text == kKeptHeader) {
            module.clear();
            activation = l.text == kActivationHeader;
        } else if (activation && !l.tooLong && !ConfiguratorExists(FirstWord(l.text)) && !FirstWord(l.text).empty()) {
            k.activations.push_back(l.text);
            continue;
        } else if (!module.empty() && k.modules.count(module) && !l.tooLong) {
            k.modules[module].push_back(l.text);
            continue;
        }
        run.push_back(l);
        run.back().module = module;
    }
    for (auto& [name, lines] : k.modules)
        KXLog(2, "Saved state of module %s is kept for later: the module is not loaded", name.c_str());

    SetLocation("replaying saved state", nullptr);
    RunOptions opts;
    opts.stateOnly = true;
    int failed = RunLines(run, "agent.save", opts, &k);
    if (failed)
        KXLog(2, "Saved state restored from %s; %d line(s) failed and were skipped (kept for the next save)",
              path.c_str(), failed);
    else
        KXLog(3, "Saved state restored from %s", path.c_str());
    return failed;
}

void ConsoleModuleLoaded(const std::string& name)
{
    DispatchGuard g(DispatchMutex());
    if (!K().modules.count(name))
        return;
    // after the loading request is done, not inside it
    LoopPost([name] { RunKept(name); });
}

void ConsoleWriteKeptState(FILE* out, std::string* activations)
{
    DispatchGuard g(DispatchMutex());
    Kept& k = K();
    for (auto it = k.modules.begin(); it != k.modules.end();) {
        // a module loaded since saves its own state
        if (ModuleLoaded(it->first)) {
            it = k.modules.erase(it);
            continue;
        }
        fprintf(out, "%s%s\n", kModuleHeader, it->first.c_str());
        for (const std::string& line : it->second)
            fprintf(out, "%s\n", line.c_str());
        ++it;
    }
    for (const auto& [module, lines] : k.failed) {
        if (module.empty())
            fprintf(out, "%s\n", kKeptHeader);
        else
            fprintf(out, "%s%s\n", kModuleHeader, module.c_str());
        for (const std::string& line : lines)
            fprintf(out, "%s\n", line.c_str());
    }
    for (const std::string& line : k.activations)
        if (!ConfiguratorExists(FirstWord(line)))
            *activations += line + "\n";
    for (const std::string& line : k.failedActivations)
        *activations += line + "\n";
}

}  // namespace corvel
