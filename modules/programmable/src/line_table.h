// The line tables of a program entry (input, output and error lines) and its
// name/value variables. Every access takes the table's own mutex; listeners
// are told about completed lines after that mutex is released, so a listener
// may read the table or pulse events whose handlers do.
#ifndef PROGRAMMABLE_LINE_TABLE_H
#define PROGRAMMABLE_LINE_TABLE_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace programmable {

// Bounds on what a run, a file or a manager can make a table hold.
constexpr size_t kMaxLines = 10000;          // lines or variables per table
constexpr size_t kMaxLineBytes = 65536;      // a received line is cut there
constexpr size_t kMaxFileLineBytes = 255;    // lines read from files
constexpr size_t kMaxValueBytes = 255;       // values set by managers

class CSubListener {
public:
    virtual ~CSubListener() = default;
    // number: the line's number in the run, from 0
    virtual void OnNewLine(uint32_t number, const std::string& text) = 0;
};

class CSubTable {
public:
    size_t Size() const;
    // line i (from 0); "" past the end
    std::string GetLine(size_t i) const;
    std::vector<std::string> Lines() const;
    void SetLines(std::vector<std::string> lines);
    // removes all lines, the partial line and the line count
    void Clear();
    void SetListener(CSubListener* listener);
    void SetDataControl(bool keep);

    // Received bytes: LF ends a line, CR LF in one chunk ends it too, any
    // other CR is dropped. Completed lines go to the listener.
    void AppendOutput(const char* bytes, ptrdiff_t n);
    // completes a partial line that is not empty
    void AppendLast();
    // Sets line number (from 1), growing the table with empty lines; the
    // text is cut at its first NUL, CR or LF. False past kMaxLines.
    bool SetLine(size_t number, const std::string& text);
    // drops the lines past the first n
    void Truncate(size_t n);

    // cuts text at its first CR or LF
    static std::string RemoveCR(const std::string& text);
    // Lines of file text: trimmed, at most kMaxFileLineBytes, at most kMaxLines.
    static std::vector<std::string> ParseFileText(const std::string& text);

private:
    using Completed = std::vector<std::pair<uint32_t, std::string>>;
    void CompleteLocked(Completed* done);
    void Notify(const Completed& done);

    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::string m_partial;
    CSubListener* m_listener = nullptr;
    bool m_keep = true;
    uint32_t m_count = 0;
};

class CDataTable {
public:
    size_t Size() const;
    std::pair<std::string, std::string> Get(size_t i) const;
    std::vector<std::pair<std::string, std::string>> All() const;
    void SetAll(std::vector<std::pair<std::string, std::string>> vars);
    void Clear();
    // number from 1; which 2 sets the name, 3 the value. False past kMaxLines.
    bool Set(size_t number, int which, const std::string& text);
    // drops the variables past the first n
    void Truncate(size_t n);

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_vars;
};

}  // namespace programmable

#endif
