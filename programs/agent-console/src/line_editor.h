// The console's line editor: one line and a history, driven one key byte at
// a time. It knows nothing of terminals or sockets: each key gives back the
// text that redraws the change, whether to ring the bell and whether the
// line is complete.
#ifndef AGENT_CONSOLE_LINE_EDITOR_H
#define AGENT_CONSOLE_LINE_EDITOR_H

#include <cstddef>
#include <string>
#include <vector>

namespace console {

struct EditResult {
    std::string echo;       // what redraws the change on a terminal
    bool bell = false;
    bool done = false;      // a line feed completed the line (TakeLine)
    bool overflow = false;  // with done: the line was too long and is unusable
};

class LineEditor {
public:
    static constexpr size_t kMaxLine = 79;       // characters of a terminal line
    static constexpr size_t kMaxRawLine = 4095;  // bytes of a line from a file or pipe
    static constexpr size_t kHistory = 25;

    // erase: the terminal's erase character (127 and 8 always erase too).
    // terminal false: every byte is taken as it is, only a line feed ends it.
    explicit LineEditor(unsigned char erase = 127, bool terminal = true);

    EditResult Key(unsigned char c);
    // An escape not followed by a sequence within the key time-out: a lone
    // escape clears the line; a started sequence is dropped.
    EditResult EscapeTimeout();
    bool EscapePending() const { return esc_ != Esc::None; }

    const std::string& Line() const { return line_; }
    size_t Cursor() const { return cursor_; }
    // The completed (or current) line; resets the editor. With remember a
    // non-empty line joins the history.
    std::string TakeLine(bool remember);
    // Text that shows the line again with the cursor in place (after a prompt).
    std::string Redraw() const;
    // Text that removes the shown line from the screen, leaving the cursor
    // where the line began.
    std::string Erase() const;

    size_t HistorySize() const { return history_.size(); }
    const std::string& HistoryEntry(size_t i) const { return history_[i]; }  // 0 oldest
    void ClearHistory();
    // Overwrites the line and every history entry (after a password).
    void Wipe();

private:
    enum class Esc { None, Start, Csi, Ss3 };
    EditResult Insert(unsigned char c);
    EditResult Backspace();
    EditResult DeleteAtCursor();
    EditResult Left();
    EditResult Right();
    EditResult Home();
    EditResult End();
    EditResult Browse(int direction);
    EditResult Replace(const std::string& text);
    EditResult Sequence(unsigned char final);

    unsigned char erase_;
    bool terminal_;
    std::string line_;
    size_t cursor_ = 0;
    bool overflow_ = false;
    Esc esc_ = Esc::None;
    std::string escParams_;
    std::vector<std::string> history_;
    long browse_ = -1;     // entry being browsed, -1: the line being edited
    std::string edited_;   // the line being edited while browsing
};

}  // namespace console

#endif
