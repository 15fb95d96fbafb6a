// The console interpreter: the command table, running a line, where output
// goes, console variables and the owner stack, and the KXConsole functions
// modules call. All state is guarded by the dispatch lock.
#include "console/console.h"
#include "agent/engine.h"

#include <sarn/wstring.h>

#include <dlfcn.h>

#include <cstdarg>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

namespace corvel {
namespace {

// One entry of the command table. ConsoleRunLine reads replayable when opts.stateOnly is set, and
// outsideRouting when the line runs with a requester's rights; each can refuse a command that was
// found.
struct Command {
    std::string words;   // as registered
    std::string help;
    std::string usage;
    CommandFn fn;
    bool replayable = false;
    bool outsideRouting = false;
};

// Pushed for each running command and popped when it returns, so the top frame belongs to the
// innermost line and the stack size is the nesting depth.
struct ExecFrame {
    bool allowInput = false;
};

struct State {
    std::map<std::string, Command> commands;   // key: lower-case words, single blanks
    // Upper bound on the words in a key. Adding a command can raise it and removal leaves it
    // alone, which costs at most a few extra lookups.
    size_t maxWords = 1;
    // Borrowed pointers, innermost last. Nothing here deletes them, so an output must outlive its
    // OutputScope.
    std::vector<ConsoleOutput*> outputs;
    ConsoleOutput* defaultOutput = nullptr;
    std::map<std::string, std::string> vars;
    // Kept in step by ConsoleSetVar and ConsoleUnsetVar; a change to vars anywhere else would make
    // the size limit drift.
    size_t varBytes = 0;                       // names and values of vars
    std::deque<std::string> owners;   // deque: c_str of the top stays valid while pushed over
    std::vector<ExecFrame> frames;
    InputFn pendingInput;
    bool builtinsInstalled = false;
};

State& S()
{
    static State* s = new State();   // outlives modules closing at exit
    return *s;
}

// Folds ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
std::string Lower(const std::string& s)
{
    std::string out = s;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

// "set  Event" -> "set event"; empty when a word has no text.
std::string NormaliseWords(const std::string& words, size_t* count)
{
    std::string out;
    size_t n = 0;
    std::string cur;
    // Ends the current word. It does nothing when cur is empty, which is how runs of blanks and
    // blanks at either end vanish.
    auto flush = [&] {
        if (!cur.empty()) {
            if (!out.empty())
                out += ' ';
            out += Lower(cur);
            ++n;
            cur.clear();
        }
    };
    for (char c : words) {
        if (c == ' ' || c == '\t')
            flush();
        else
            cur += c;
    }
    flush();
    if (count)
        *count = n;
    return out;
}

void EnsureBuiltins()
{
    State& s = S();
    if (!s.builtinsInstalled) {
        // Set before the install, so that a call made during it which comes back here returns at
        // once instead of installing again.
        s.builtinsInstalled = true;
        ConsoleInstallBuiltins();
    }
}

// Replaces each $(name) in one pass. Inserted values are not scanned again, so a value that itself
// contains $(x) stays literal and cannot loop. With n=5, "a$(n)b" gives "a5b". Names match by
// exact case. unknown is only ever set to true, so a caller can pass one flag through many calls.
std::string Substitute(const std::string& text, bool* unknown)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '(') {
            // Without a closing parenthesis the "$(" is ordinary text and falls through to the
            // plain copy below.
            size_t close = text.find(')', i + 2);
            if (close != std::string::npos) {
                std::string name = text.substr(i + 2, close - i - 2);
                auto it = S().vars.find(name);
                if (it != S().vars.end())
                    out += it->second;
                else
                    *unknown = true;
                i = close + 1;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

// Narrow text (UTF-8, or single bytes where it is not) as wide characters.
std::wstring Widen(const std::string& s)
{
    return sarn::Utf8ToWide(s);
}

std::string Narrow(const wchar_t* w)
{
    return sarn::WideToUtf8(w);
}

// Formats into the stack buffer first and goes to the heap only for longer text, cut at 1 MiB. A
// formatting error gives an empty string.
std::string VFormat(const char* fmt, va_list ap)
{
    char small[1024];
    va_list copy;
    // The first vsnprintf uses up the list it is given, so it gets the copy and ap stays fresh for
    // a second pass.
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0)
        return std::string();
    // n leaves out the terminator: 1023 characters still fit the buffer, while 1024 need the
    // second pass.
    if (size_t(n) < sizeof small)
        return std::string(small, size_t(n));
    size_t cap = size_t(n) < (1u << 20) ? size_t(n) : (1u << 20);
    // One byte more than the text, for the terminator vsnprintf writes; the resize then drops it.
    std::string big(cap + 1, '\0');
    vsnprintf(big.data(), big.size(), fmt, ap);
    big.resize(cap);
    return big;
}

// A module's command whose code went away with its module is dropped
// instead of called.
struct ModuleCommand {
    KX_CONSOLE_FN cb;
    void* user;
    std::string object;   // the file the callback lives in
};

// Looks up which loaded file holds the callback's address now. Finding some file is not enough,
// since another library may have been mapped there after an unload, so the name must also match
// the one noted at registration.
bool CodeStillMapped(const ModuleCommand& mc)
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(mc.cb), &info) || !info.dli_fname)
        return false;
    return mc.object == info.dli_fname;
}

}  // namespace

// ---- output -----------------------------------------------------------------------------------
OutputScope::OutputScope(ConsoleOutput* out)
{
    DispatchGuard g(DispatchMutex());
    S().outputs.push_back(out);
}

// Pops whatever is on top, not its own pointer, so scopes must end in the reverse order of their
// creation.
OutputScope::~OutputScope()
{
    DispatchGuard g(DispatchMutex());
    if (!S().outputs.empty())
        S().outputs.pop_back();
}

void CollectOutput::Write(const char* data, size_t len)
{
    if (text.size() >= m_limit)
        return;
    // The check above keeps the subtraction from wrapping. With a limit of 10 and 8 bytes held, a
    // write of 5 adds 2, and later writes are dropped silently.
    text.append(data, len < m_limit - text.size() ? len : m_limit - text.size());
}

// Text goes to one place only: the innermost scope, or the default output when no scope is open.
// With neither, it is discarded.
void ConsoleWrite(const std::string& text)
{
    DispatchGuard g(DispatchMutex());
    State& s = S();
    ConsoleOutput* out = !s.outputs.empty() ? s.outputs.back() : s.defaultOutput;
    if (out && !text.empty())
        out->Write(text.data(), text.size());
}

void ConsolePrint(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = VFormat(fmt, ap);
    va_end(ap);
    ConsoleWrite(text);
}

void ConsoleSetDefaultOutput(ConsoleOutput* out)
{
    DispatchGuard g(DispatchMutex());
    S().defaultOutput = out;
}

// ---- commands ---------------------------------------------------------------------------------
bool ConsoleAddCommand(const std::string& words, const std::string& help, const std::string& usage,
                       CommandFn fn, bool replayable, bool outsideRouting)
{
    size_t n = 0;
    std::string key = NormaliseWords(words, &n);
    if (key.empty() || !fn)
        return false;
    DispatchGuard g(DispatchMutex());
    State& s = S();
    // The first registration wins. Keys are normalised, so "Set  Event" collides with "set event";
    // a command must be removed before it can be replaced.
    if (s.commands.count(key))
        return false;
    s.commands[key] = Command{words, help, usage, std::move(fn), replayable, outsideRouting};
    if (n > s.maxWords)
        s.maxWords = n;
    return true;
}

bool ConsoleRemoveCommand(const std::string& words)
{
    std::string key = NormaliseWords(words, nullptr);
    DispatchGuard g(DispatchMutex());
    return S().commands.erase(key) > 0;
}

bool ConsoleHasCommand(const std::string& words)
{
    std::string key = NormaliseWords(words, nullptr);
    DispatchGuard g(DispatchMutex());
    EnsureBuiltins();
    return S().commands.count(key) > 0;
}

std::vector<std::array<std::string, 3>> ConsoleListCommands()
{
    DispatchGuard g(DispatchMutex());
    std::vector<std::array<std::string, 3>> out;
    for (auto& [key, c] : S().commands)
        out.push_back({key, c.usage, c.help});
    return out;
}

// Runs one line: tokenize, substitute variables, find the command, check that it may run here,
// then call it with the remaining text. Errors go to the current output and return false. The
// dispatch lock is held throughout, and commands may call back into the console, so it has to be
// recursive.
bool ConsoleRunLine(const std::string& lineIn, const RunOptions& opts)
{
    DispatchGuard g(DispatchMutex());
    EnsureBuiltins();
    State& s = S();

    std::vector<Token> tokens;
    std::string error;
    if (!ConsoleTokenize(lineIn, &tokens, &error)) {
        ConsolePrint("Error: %s\n", error.c_str());
        return false;
    }
    // A line without tokens counts as success.
    if (tokens.empty())
        return true;
    std::string line = lineIn;
    if (opts.substitute) {
        bool unknown = false;
        for (Token& t : tokens)
            for (TokenPart& p : t.parts)
                p.text = Substitute(p.text, &unknown);
        if (unknown)
            ConsolePrint("Warning: unknown console variable (replaced by nothing)\n");
    }

    // Longest run of leading plain words that names a command.
    size_t lead = 0;
    // Substitution has already happened, so a variable can supply a command word. Quoted tokens
    // are not words and end the run.
    while (lead < tokens.size() && lead < s.maxWords && tokens[lead].IsWord())
        ++lead;
    const Command* cmd = nullptr;
    size_t used = 0;
    // Tries the longest candidate first. If both "set" and "set event" exist, "set event x" tries
    // "set event x", then finds "set event" with used = 2, leaving x as the argument. When lead is
    // 0 the loop does not run.
    for (size_t k = lead; k >= 1 && !cmd; --k) {
        std::string key;
        for (size_t i = 0; i < k; ++i) {
            if (i)
                key += ' ';
            key += Lower(tokens[i].Text());
        }
        auto it = s.commands.find(key);
        if (it != s.commands.end()) {
            cmd = &it->second;
            used = k;
        }
    }
    if (!cmd) {
        std::string first = tokens[0].IsWord() ? tokens[0].Text() : std::string("(quoted text)");
        if (first.size() > 64)
            first = first.substr(0, 64) + "...";
        ConsolePrint("Error: unknown command \"%s\" (try \"help\")\n", first.c_str());
        return false;
    }
    if (opts.stateOnly && !cmd->replayable) {
        ConsolePrint("Error: \"%s\" is not a command saved state may run\n", cmd->words.c_str());
        return false;
    }
    // Work run with a requester's rights (an applied file, a module's work
    // for a manager's row) runs only what those rights can bound.
    if ((opts.routedOnly || EnforcedAuthority() != nullptr) && cmd->outsideRouting) {
        ConsolePrint("Error: \"%s\" does not run with a requester's rights\n", cmd->words.c_str());
        return false;
    }
    // Stops commands that run lines which run commands, before the recursion exhausts the stack.
    // With 16 already active, the next is refused.
    if (s.frames.size() >= 16) {
        ConsolePrint("Error: console commands nested too deeply\n");
        return false;
    }
    // Token ends are offsets into the original line, which substitution leaves alone, so the
    // argument text is cut from there with its quotes and inner blanks intact. For "set event
    // $(x) " with two words used, rest starts at offset 9 and trims to "$(x)".
    size_t restBegin = tokens[used - 1].end;
    std::string rest = restBegin < line.size() ? line.substr(restBegin) : std::string();
    size_t a = rest.find_first_not_of(" \t");
    size_t b = rest.find_last_not_of(" \t");
    rest = a == std::string::npos ? std::string() : rest.substr(a, b - a + 1);
    if (opts.substitute) {
        bool unknown = false;
        // Done after trimming, so blanks at the ends of a variable's value survive. The flag is
        // ignored because the pass over the tokens has already warned.
        rest = Substitute(rest, &unknown);
    }

    CommandFn fn = cmd->fn;   // the command may remove itself
    CommandCall call{line, tokens, used, rest};
    // Each nested line brings its own allowInput, so permission to ask is not inherited from the
    // line that started it.
    s.frames.push_back(ExecFrame{opts.allowInput});
    bool ok = fn(call);
    s.frames.pop_back();
    return ok;
}

// ---- input requests -----------------------------------------------------------------------------
bool ConsoleCanAskInput()
{
    DispatchGuard g(DispatchMutex());
    return !S().frames.empty() && S().frames.back().allowInput;
}

// Stores the request for ConsoleTakeInputRequest to collect. A second request replaces the first;
// where input is not allowed, the request is dropped without notice, so callers should test
// ConsoleCanAskInput first.
void ConsoleAskInput(InputFn fn)
{
    DispatchGuard g(DispatchMutex());
    // only the line a session runs itself can be answered
    if (ConsoleCanAskInput())
        S().pendingInput = std::move(fn);
}

bool ConsoleTakeInputRequest(InputFn* fn)
{
    DispatchGuard g(DispatchMutex());
    if (!S().pendingInput)
        return false;
    *fn = std::move(S().pendingInput);
    // A moved-from function object has no guaranteed state, so it is cleared explicitly; otherwise
    // the same request might be handed out twice.
    S().pendingInput = nullptr;
    return true;
}

// ---- variables -------------------------------------------------------------------------------------
bool ConsoleSetVar(const std::string& name, const std::string& value)
{
    DispatchGuard g(DispatchMutex());
    State& s = S();
    auto it = s.vars.find(name);
    // What the old entry contributes, name included, so that replacing it does not count the name
    // twice. Changing ab=cde to ab=z takes the total from 5 to 5 - 5 + 2 + 1 = 3.
    const size_t old = it == s.vars.end() ? 0 : name.size() + it->second.size();
    const size_t bytes = s.varBytes - old + name.size() + value.size();
    // The count limit applies only to new names, so existing variables can still be changed when
    // the table is full. A refusal leaves the old value in place.
    if ((it == s.vars.end() && s.vars.size() >= kConsoleMaxVars) || bytes > kConsoleMaxVarBytes)
        return false;
    s.vars[name] = value;
    s.varBytes = bytes;
    return true;
}

bool ConsoleGetVar(const std::string& name, std::string* value)
{
    DispatchGuard g(DispatchMutex());
    auto it = S().vars.find(name);
    if (it == S().vars.end())
        return false;
    *value = it->second;
    return true;
}

std::vector<std::pair<std::string, std::string>> ConsoleListVars()
{
    DispatchGuard g(DispatchMutex());
    return {S().vars.begin(), S().vars.end()};
}

bool ConsoleUnsetVar(const std::string& name)
{
    DispatchGuard g(DispatchMutex());
    State& s = S();
    auto it = s.vars.find(name);
    if (it == s.vars.end())
        return false;
    s.varBytes -= name.size() + it->second.size();
    s.vars.erase(it);
    return true;
}

}  // namespace corvel

using namespace corvel;

// ---- the interface modules use ------------------------------------------------------------------------
extern "C" int KXConsoleExecute(const char* line)
{
    if (!line)
        return 0;
    DispatchGuard g(DispatchMutex());
    return ConsoleRunLine(line) ? 1 : 0;
}

// Runs a line and returns its output in out, in file, or both. The lock is held from start to
// finish, so other threads that print through the console cannot mix text into the collector.
extern "C" int KXConsoleExecuteCommandCollect(const wchar_t* cmd, wchar_t* out, int outSize, FILE* file)
{
    if (out && outSize > 0)
        out[0] = L'\0';
    if (!cmd)
        return 0;
    DispatchGuard g(DispatchMutex());
    CollectOutput collect;
    bool ok;
    {
        // The inner block takes the collector off the output stack before its text is read, and
        // before collect itself is destroyed.
        OutputScope scope(&collect);
        ok = ConsoleRunLine(Narrow(cmd));
    }
    if (out && outSize > 0) {
        std::wstring w = Widen(collect.text);
        // Leaves room for the terminator: with outSize 4, "hello" is cut to "hel". The file gets
        // all the collected text, whatever the buffer size.
        size_t k = w.size() < size_t(outSize) ? w.size() : size_t(outSize) - 1;
        wmemcpy(out, w.data(), k);
        out[k] = L'\0';
    }
    if (file && !collect.text.empty())
        fwrite(collect.text.data(), 1, collect.text.size(), file);
    return ok ? 1 : 0;
}

extern "C" void KXConsoleReset(void)
{
    DispatchGuard g(DispatchMutex());
    ConfiguratorResetAll();
    // Otherwise a question asked before the reset could still be collected and answered after it.
    S().pendingInput = nullptr;
}

// Returns 1 whenever the variable exists, even if the value was cut to fit. A null buf therefore
// works as a test for existence.
extern "C" int KXConsoleGetValue(const char* name, char* buf, int size)
{
    if (!name)
        return 0;
    std::string value;
    if (!ConsoleGetVar(name, &value))
        return 0;
    if (buf && size > 0) {
        size_t k = value.size() < size_t(size) ? value.size() : size_t(size) - 1;
        memcpy(buf, value.data(), k);
        buf[k] = '\0';
    }
    return 1;
}

extern "C" int KXConsoleSetValue(const char* name, const char* value)
{
    if (!name || !*name)
        return 0;
    // A null value deletes the variable and reports success even if it was not set; an empty
    // string stores an empty value.
    if (!value) {
        ConsoleUnsetVar(name);
        return 1;
    }
    return ConsoleSetVar(name, value) ? 1 : 0;
}

extern "C" int KXConsolePushOwner(const char* owner)
{
    if (!owner)
        return 0;
    DispatchGuard g(DispatchMutex());
    if (S().owners.size() >= 64)
        return 0;   // unbalanced pushes; refuse rather than grow without end
    S().owners.push_back(owner);
    return 1;
}

// The pointer refers to the stack entry itself and is valid only until that owner is popped, so a
// caller that needs the name longer must copy it.
extern "C" const char* KXConsoleGetOwner(void)
{
    DispatchGuard g(DispatchMutex());
    return S().owners.empty() ? "" : S().owners.back().c_str();
}

extern "C" void KXConsolePopOwner(void)
{
    DispatchGuard g(DispatchMutex());
    if (!S().owners.empty())
        S().owners.pop_back();
}

extern "C" int KXConsoleRegisterCommand(const wchar_t* words, const wchar_t* help, const wchar_t* usage,
                                        KX_CONSOLE_FN cb, void* user)
{
    if (!words || !cb)
        return 0;
    ModuleCommand mc{cb, user, ""};
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(cb), &info) && info.dli_fname)
        mc.object = info.dli_fname;
    std::string w = Narrow(words);
    // Checks the module on each call and unregisters the command once its code is gone. Removal
    // destroys the stored function, but ConsoleRunLine is running a copy, so w can still be used
    // in the message that follows.
    auto fn = [mc, w](const CommandCall& call) -> bool {
        if (!CodeStillMapped(mc)) {
            ConsoleRemoveCommand(w);
            ConsolePrint("Error: the module of \"%s\" is no longer loaded\n", w.c_str());
            return false;
        }
        std::wstring arg = Widen(call.rest);
        return mc.cb(arg.c_str(), mc.user) != 0;
    };
    return ConsoleAddCommand(w, Narrow(help), Narrow(usage), fn) ? 1 : 0;
}

extern "C" int KXConsoleDeregisterCommand(const wchar_t* words)
{
    if (!words)
        return 0;
    return ConsoleRemoveCommand(Narrow(words)) ? 1 : 0;
}

// Returns the number of UTF-8 bytes in the formatted text, not wide characters, whether or not an
// output received it.
extern "C" int KXConsolePrintf(const wchar_t* fmt, ...)
{
    if (!fmt)
        return 0;
    std::string narrow = Narrow(fmt);
    va_list ap;
    va_start(ap, fmt);
    std::string text = VFormat(narrow.c_str(), ap);
    va_end(ap);
    ConsoleWrite(text);
    return int(text.size());
}
