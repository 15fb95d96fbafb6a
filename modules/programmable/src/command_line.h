// The application line of a program entry made into an argument vector.
//
// The operator's template is split into arguments first: blanks and tabs
// separate them, '"' switches quoting on and off, '\' takes the next
// character literally. References the template itself holds are expanded
// before that split: %NAME% (the agent's environment, "%%" is "%"),
// $INPARAM, $OUTPARAM, $AGENTDIR and $CONFIGDIR. Event bindings ("!N", N one
// or two digits; "!!" is "!") are different: their text comes from outside
// the agent, so each is inserted into its argument literally, after the
// split, and is never split, unquoted or expanded. A binding can therefore
// neither add an argument nor name the program.
#ifndef PROGRAMMABLE_COMMAND_LINE_H
#define PROGRAMMABLE_COMMAND_LINE_H

#include <functional>
#include <string>
#include <vector>

namespace programmable {

constexpr size_t kMaxArgs = 255;
constexpr size_t kMaxTemplateBytes = 2047;

struct CommandEnv {
    std::string inPath;
    std::string outPath;
    std::string agentDir;
    std::string configDir;
    bool hasConfigDir = false;
    // the agent's environment; null for an unset name
    std::function<const char*(const std::string&)> getenv;
};

struct CommandLine {
    std::vector<std::string> args;
    // the first argument holds a binding reference
    bool programFromBinding = false;
    // the template names $INPARAM or $OUTPARAM
    bool inParam = false;
    bool outParam = false;
};

// bindings[0] is binding 1; references past the list give nothing.
CommandLine BuildCommand(const std::string& tmpl, const std::vector<std::string>& bindings, const CommandEnv& env);

// True when the path is a regular file the agent may execute.
bool IsExecutableFile(const std::string& path);

}  // namespace programmable

#endif
