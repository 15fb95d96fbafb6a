// Internal interface of the console: the line grammar, the interpreter with
// its command table and output sinks, the knock and session layer, saved
// state replay and the configurators' hooks. Everything here runs on the
// core thread or under the dispatch lock.
#ifndef CORVEL_CONSOLE_H
#define CORVEL_CONSOLE_H

#include <kx/kx.h>

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace corvel {

// ---- line grammar -----------------------------------------------------------------
// Longest line the interpreter takes (saved hex values of large octet
// strings need room).
constexpr size_t kConsoleMaxLine = 256 * 1024;

// A token is a run of unquoted text and quoted strings without blanks
// between them: owner="a b" is one token of two parts.
struct TokenPart {
    std::string text;   // unescaped bytes
    bool quoted = false;
};
struct Token {
    std::vector<TokenPart> parts;
    size_t begin = 0;   // byte offsets in the line
    size_t end = 0;
    std::string Text() const;
    bool AnyQuoted() const;
    // plain: no quoted part and no NUL byte (keywords, numbers, identifiers)
    bool IsWord() const;
};

// Splits a console line. Blanks (space, tab) separate tokens; "..." quotes
// with the escapes \" \\ \n \r \t \xHH and nothing else; a line whose first
// non-blank character is '#' is a comment (no tokens). Raw control
// characters are refused anywhere. False with a message on bad input.
bool ConsoleTokenize(const std::string& line, std::vector<Token>* out, std::string* error);
// The quoted string that starts at line[*pos] (a '"'): its unescaped bytes,
// and *pos moved past the closing quote. False with a message on bad input.
bool ConsoleReadQuoted(const std::string& line, size_t* pos, std::string* text, std::string* error);
// KXConsoleQuote as a string.
std::string ConsoleQuote(const std::string& bytes);
// Bytes that survive a quoted round trip as readable text: printable ASCII,
// tab, CR and LF. Anything else is saved in hex form.
bool ConsoleIsCleanText(const std::string& bytes);
// "AB CD" (pairs separated by blanks or colons, or none); false on anything else.
bool ConsoleParseHex(const std::string& text, std::string* bytes);
std::string ConsoleHex(const std::string& bytes);

// ---- output --------------------------------------------------------------------------
class ConsoleOutput {
public:
    virtual ~ConsoleOutput() = default;
    virtual void Write(const char* data, size_t len) = 0;
};
// Output of commands run inside the scope goes to out (nested scopes stack).
class OutputScope {
public:
    explicit OutputScope(ConsoleOutput* out);
    ~OutputScope();
    OutputScope(const OutputScope&) = delete;
    OutputScope& operator=(const OutputScope&) = delete;
};
// Collects output into a string (bounded).
class CollectOutput : public ConsoleOutput {
public:
    explicit CollectOutput(size_t limit = 1 << 20) : m_limit(limit) {}
    void Write(const char* data, size_t len) override;
    std::string text;

private:
    size_t m_limit;
};
// Writes to the current output: the innermost scope, else the open session,
// else nowhere.
void ConsoleWrite(const std::string& text);
void ConsolePrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The open session's output while no scope is active (set by the session layer).
void ConsoleSetDefaultOutput(ConsoleOutput* out);

// ---- interpreter ------------------------------------------------------------------------
struct CommandCall {
    const std::string& line;
    const std::vector<Token>& tokens;
    size_t first;        // index of the first argument token
    std::string rest;    // the line after the command words, blanks trimmed
    size_t ArgCount() const { return tokens.size() - first; }
    const Token& Arg(size_t i) const { return tokens[first + i]; }
};
using CommandFn = std::function<bool(const CommandCall&)>;

// Adds a command of one or more words (matched without regard to case);
// false when those words are taken.
// Replayable commands are the only ones saved state may run. Commands that
// act outside request routing (loading modules, saving, stopping the agent)
// say so: no requester's rights can bound them, so a file applied for a
// request does not run them.
bool ConsoleAddCommand(const std::string& words, const std::string& help, const std::string& usage,
                       CommandFn fn, bool replayable = false, bool outsideRouting = false);
bool ConsoleRemoveCommand(const std::string& words);
bool ConsoleHasCommand(const std::string& words);
// words, usage and help of every command, ordered by words
std::vector<std::array<std::string, 3>> ConsoleListCommands();

struct RunOptions {
    bool substitute = false;   // $(NAME) console variables in token text (applied files)
    bool allowInput = false;   // the line comes from a session that can answer a prompt
    bool stateOnly = false;    // saved state: only replayable commands run
    // a file applied on a requester's behalf: commands outside request
    // routing do not run, so the requester's rights bound every line
    bool routedOnly = false;
};
// Runs one line; true when the command succeeded (empty and comment lines
// succeed). Errors are written to the current output.
bool ConsoleRunLine(const std::string& line, const RunOptions& opts = RunOptions());

// A command that wants a line of input registers a handler; the session
// shows the input prompt and passes the next line to it.
using InputFn = std::function<bool(const std::string& line)>;
bool ConsoleCanAskInput();
void ConsoleAskInput(InputFn fn);
bool ConsoleTakeInputRequest(InputFn* fn);

// "?" is the index of the last row a configurator created.
// Variables live as long as the agent: at most kConsoleMaxVars of them, and
// kConsoleMaxVarBytes of names and values together. ConsoleSetVar is false
// (nothing changed) when the value would pass either bound.
constexpr size_t kConsoleMaxVars = 1000;
constexpr size_t kConsoleMaxVarBytes = 1 << 20;
bool ConsoleSetVar(const std::string& name, const std::string& value);
bool ConsoleGetVar(const std::string& name, std::string* value);
bool ConsoleUnsetVar(const std::string& name);
std::vector<std::pair<std::string, std::string>> ConsoleListVars();

// Built-in commands (snmp, save, subagent, terminate, help, var).
void ConsoleInstallBuiltins();
// Request information of console commands: authorised to write and remove.
struct RequestInfo;
RequestInfo ConsoleRequest();

// ---- values --------------------------------------------------------------------------
// snmp set type letters: i s x o a u t c. false with a message.
bool ConsoleParseTypedValue(char letter, const Token& value, KX_VARBIND_T* vb, std::string* error);
// "INTEGER: 5", "STRING: \"text\"", "Hex-STRING: AB CD", ...
std::string ConsoleFormatValue(const KX_ASNVALUE_T& v);
std::string ConsoleOidText(const KX_OBJID_T& oid);
bool ConsoleParseOid(const Token& tok, KX_OBJID_T* oid);
// Reads the dot-separated decimal arcs of text from start ("1.3.6"), each at
// most 4294967295, handing each to add, which may refuse it (false). False
// for an empty arc, any other character, a trailing dot or a refused arc.
bool ParseDottedArcs(const std::string& text, size_t start, const std::function<bool(uint32_t)>& add);
const char* ConsoleErrorName(int status);

// ---- knock and sessions -------------------------------------------------------------------
enum class KnockVerdict { Accept, Malformed, SourceRefused, RateLimited };
struct KnockPolicy {
    // address and mask pairs, network byte order
    std::vector<std::pair<uint32_t, uint32_t>> sources;
};
// "ConsoleKnockSources" (default 127.0.0.0/8)
KnockPolicy KnockPolicyFromConfig();
// Checks one datagram against the policy; *port gets the call-back port.
KnockVerdict KnockCheck(const uint8_t* data, size_t len, const sockaddr_in& from, const KnockPolicy& policy,
                        uint16_t* port);

// Knocks allowed: a burst of `burst`, then one per `intervalMs` (enough
// for scripts running one command after another).
class KnockRateLimiter {
public:
    KnockRateLimiter(int burst = 10, int intervalMs = 200) : m_burst(burst), m_interval(intervalMs) {}
    bool Allow(uint64_t nowMs);

private:
    int m_burst;
    int m_interval;
    double m_tokens = -1;
    uint64_t m_last = 0;
};

// Starts the console at agent start: the knock handler and the temporary
// password record for pid. Stop ends any session and removes the record.
void ConsoleStart(int pid);
void ConsoleStop();
bool ConsoleSessionOpen();
// "quit": the session ends after the current command.
void ConsoleRequestSessionEnd();

// ---- saved state -------------------------------------------------------------------------
// Replays "agent.save" through the interpreter; a failing line is logged,
// skipped and kept for the next save. Returns the number of lines that failed.
int ConsoleReplaySavedState();
// Runs the lines of a stream as console input (replay and applied files).
// Activation lines that fail are tried again after the other lines while
// that makes progress. Returns the number of lines that failed.
int ConsoleRunScript(FILE* in, const std::string& source, const RunOptions& opts);

// A module finished loading: state kept for it at replay runs (posted).
void ConsoleModuleLoaded(const std::string& name);
// Writes the kept sections of modules still not loaded and the saved lines
// that failed at replay, and adds their activation lines to *activations.
void ConsoleWriteKeptState(FILE* out, std::string* activations);

// Configurators: the state save begins (rows then activations, see
// configurator.cpp); the writer that ends it is registered once.
void ConfiguratorSaveBegin(FILE* out);
void ConfiguratorInstallSaveWriter();
bool ConfiguratorExists(const std::string& name);
// Clears the half-entered input of every configurator (KXConsoleReset).
void ConfiguratorResetAll();

}  // namespace corvel

#endif
