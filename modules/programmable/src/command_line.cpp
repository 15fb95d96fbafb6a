/*
 * Turns a command template and a list of event bindings into the argument vector of a program.
 * BuildCommand cuts the template into literal and reference segments, expands the literal ones,
 * then walks the segments in order, splitting literal text into words and adding binding text to
 * the current word without scanning it. Keeping the two kinds apart until that last walk is what
 * stops binding text from being parsed. IsExecutableFile is a separate check on a path and shares
 * no state with the rest.
 */
#include "command_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace programmable {

namespace {

struct Segment {
    bool ref = false;
    int binding = 0;     // 1-based, for references
    std::string text;    // literal text (expanded) or the binding's text
};

// Splits the template into literal text and binding references.
std::vector<Segment> ParseReferences(const std::string& tmpl)
{
    std::vector<Segment> out;
    auto literal = [&out]() -> std::string& {
        if (out.empty() || out.back().ref)
            out.push_back(Segment{});
        return out.back().text;
    };
    // Bytes past the cap are ignored. The look-ahead tests below are bounded by n too, so a
    // reference cannot take digits from beyond it.
    const size_t n = tmpl.size() < kMaxTemplateBytes ? tmpl.size() : kMaxTemplateBytes;
    for (size_t i = 0; i < n; ++i) {
        char c = tmpl[i];
        if (c != '!') {
            literal() += c;
            continue;
        }
        if (i + 1 < n && tmpl[i + 1] == '!') {
            literal() += '!';
            ++i;
            continue;
        }
        // At most two digits are taken: "!123" is binding 12 followed by the literal "3". "!0" is
        // still a reference, but it matches no binding and adds no text.
        if (i + 1 < n && tmpl[i + 1] >= '0' && tmpl[i + 1] <= '9') {
            int number = tmpl[i + 1] - '0';
            ++i;
            if (i + 1 < n && tmpl[i + 1] >= '0' && tmpl[i + 1] <= '9') {
                number = number * 10 + (tmpl[i + 1] - '0');
                ++i;
            }
            Segment s;
            s.ref = true;
            s.binding = number;
            out.push_back(s);
            continue;
        }
        literal() += c;
    }
    return out;
}

std::string ExpandEnvironment(const std::string& text, const CommandEnv& env)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            out += text[i++];
            continue;
        }
        size_t close = text.find('%', i + 1);
        // A '%' without a partner stays, along with the rest of the text, so "50% x" comes out
        // unchanged.
        if (close == std::string::npos) {
            out += text.substr(i);
            break;
        }
        if (close == i + 1) {
            out += '%';
        } else {
            const char* value = env.getenv ? env.getenv(text.substr(i + 1, close - i - 1)) : nullptr;
            if (value)
                out += value;
        }
        i = close + 1;
    }
    return out;
}

// With agentDir set, a '/' is added where neither the value nor the following text supplies one:
// for "/opt/kx", both "$AGENTDIRbin" and "$AGENTDIR/bin" give "/opt/kx/bin".
void ReplaceAll(std::string* s, const std::string& what, const std::string& with, bool agentDir)
{
    size_t pos = 0;
    while ((pos = s->find(what, pos)) != std::string::npos) {
        std::string value = with;
        size_t after = pos + what.size();
        if (agentDir && (after >= s->size() || (*s)[after] != '/') && (value.empty() || value.back() != '/'))
            value += '/';
        s->replace(pos, what.size(), value);
        // Stepping over the inserted value keeps a value that contains the marker itself from
        // being replaced endlessly.
        pos += value.size();
    }
}

std::string ExpandDirectories(std::string text, const CommandEnv& env)
{
    ReplaceAll(&text, "$INPARAM", env.inPath, false);
    ReplaceAll(&text, "$OUTPARAM", env.outPath, false);
    ReplaceAll(&text, "$AGENTDIR", env.agentDir, true);
    if (env.hasConfigDir)
        ReplaceAll(&text, "$CONFIGDIR", env.configDir, false);
    return text;
}

}  // namespace

CommandLine BuildCommand(const std::string& tmpl, const std::vector<std::string>& bindings, const CommandEnv& env)
{
    CommandLine cmd;
    std::vector<Segment> segments = ParseReferences(tmpl);
    for (Segment& s : segments) {
        if (s.ref) {
            if (s.binding >= 1 && size_t(s.binding) <= bindings.size())
                s.text = bindings[size_t(s.binding) - 1];
            continue;
        }
        // The flags must be taken before expansion, which replaces the markers they look for.
        cmd.inParam = cmd.inParam || s.text.find("$INPARAM") != std::string::npos;
        cmd.outParam = cmd.outParam || s.text.find("$OUTPARAM") != std::string::npos;
        s.text = ExpandDirectories(ExpandEnvironment(s.text, env), env);
    }

    std::string word;
    bool haveWord = false, quoted = false;
    // haveWord, not the length of word, decides whether there is an argument: "" in quotes yields
    // an empty one, while a run of blanks yields none.
    auto finish = [&]() {
        if (haveWord && cmd.args.size() < kMaxArgs)
            cmd.args.push_back(word);
        word.clear();
        haveWord = false;
    };
    for (const Segment& s : segments) {
        if (cmd.args.size() >= kMaxArgs)
            break;
        if (s.ref) {
            // a reference before the program is complete, even one that is
            // dropped, would let the event choose the program
            if (cmd.args.empty())
                cmd.programFromBinding = true;
            // a present binding is an argument even when empty; a missing one is dropped
            if (s.binding >= 1 && size_t(s.binding) <= bindings.size()) {
                // The word stays open across segments, so a!1b with the binding "x y" makes the
                // single argument "ax yb".
                word += s.text;
                haveWord = true;
            }
            continue;
        }
        const std::string& t = s.text;
        for (size_t i = 0; i < t.size(); ++i) {
            char c = t[i];
            // This is tested before the quote state, so a backslash also works inside quotes.
            if (c == '\\') {
                if (i + 1 < t.size()) {
                    word += t[++i];
                    haveWord = true;
                }
            } else if (c == '"') {
                quoted = !quoted;
                haveWord = true;
            } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
                finish();
            } else {
                word += c;
                haveWord = true;
            }
        }
    }
    finish();
    return cmd;
}

bool IsExecutableFile(const std::string& path)
{
    struct stat st;
    // Directories can pass the X_OK test as well, hence the check for a regular file. Relative
    // paths are refused, so the result does not depend on the working directory.
    if (path.empty() || path[0] != '/' || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return access(path.c_str(), X_OK) == 0;
}

}  // namespace programmable
