/*
 * Turns key bytes into changes to one line and returns the text that makes the screen match. Key
 * first settles whether a byte belongs to an escape sequence, then passes it to an editing step,
 * each of which updates the line and cursor and builds its echo from them. The echo relies on the
 * terminal cursor standing where cursor_ says, so callers must print each result in order. After a
 * result with done set, TakeLine hands over the line and resets the state for the next one.
 */
#include "line_editor.h"

namespace console {

namespace {
EditResult Bell() {
    EditResult r;
    r.bell = true;
    return r;
}
std::string Backs(size_t n) { return std::string(n, '\b'); }
}  // namespace

LineEditor::LineEditor(unsigned char erase, bool terminal) : erase_(erase), terminal_(terminal) {}

EditResult LineEditor::Key(unsigned char c) {
    if (!terminal_) {
        EditResult r;
        if (c == '\n') {
            r.done = true;
            r.overflow = overflow_;
        } else if (line_.size() < kMaxRawLine) {
            line_.push_back(static_cast<char>(c));
            cursor_ = line_.size();
        } else {
            // Excess bytes are dropped, but the flag stays set until TakeLine, so the line feed
            // reports the whole line as unusable rather than passing on a shortened one.
            overflow_ = true;
        }
        return r;
    }
    // A pending sequence is handled before ordinary keys; otherwise the "[" and "A" of an arrow
    // key would be inserted as text.
    switch (esc_) {
    case Esc::Start:
        if (c == '[') {
            esc_ = Esc::Csi;
            escParams_.clear();
            return {};
        }
        if (c == 'O') {
            esc_ = Esc::Ss3;
            return {};
        }
        esc_ = Esc::None;  // some other escape sequence: ignored
        return {};
    case Esc::Csi:
        if ((c >= '0' && c <= '9') || c == ';') {
            // Parameters past 16 characters are dropped, but the sequence is still read to its
            // final byte.
            if (escParams_.size() < 16)
                escParams_.push_back(static_cast<char>(c));
            return {};
        }
        // The sequence ends here whatever the byte is. One outside 0x40..0x7e is swallowed with
        // it.
        esc_ = Esc::None;
        if (c >= 0x40 && c <= 0x7e)
            return Sequence(c);
        return {};
    case Esc::Ss3:
        esc_ = Esc::None;
        return c == 'w' ? End() : EditResult{};
    case Esc::None:
        break;
    }
    if (c == 0x1b) {
        esc_ = Esc::Start;
        return {};
    }
    if (c == erase_ || c == 127 || c == 8)
        return Backspace();
    // The line is left as it is; TakeLine has to collect it before the next key.
    if (c == '\n') {
        EditResult r;
        r.done = true;
        return r;
    }
    if (c == '\t')
        return Bell();
    if (c >= 0x20 && c < 0x7f)
        return Insert(c);
    return {};  // other control bytes and bytes above ASCII are not taken
}

// ESC [ A comes here as 'A' without parameters and browses back; ESC [ 3 ~ comes as '~' with "3"
// and deletes at the cursor. Parameters are compared whole, so "3;5" does nothing.
EditResult LineEditor::Sequence(unsigned char final) {
    // Keys with modifiers (ESC [ 1 ; 5 C and the like) are other sequences.
    if (final != '~' && !escParams_.empty())
        return {};
    switch (final) {
    case 'A': return Browse(-1);
    case 'B': return Browse(1);
    case 'C': return Right();
    case 'D': return Left();
    case 'H': return Home();
    case '~':
        if (escParams_ == "1")
            return Home();
        if (escParams_ == "4")
            return End();
        if (escParams_ == "3")
            return DeleteAtCursor();
        return {};
    default:
        return {};
    }
}

EditResult LineEditor::EscapeTimeout() {
    const bool lone = esc_ == Esc::Start;
    esc_ = Esc::None;
    if (!lone)
        return {};
    return Replace("");
}

EditResult LineEditor::Insert(unsigned char c) {
    if (line_.size() >= kMaxLine)
        return Bell();
    line_.insert(line_.begin() + static_cast<long>(cursor_), static_cast<char>(c));
    ++cursor_;
    EditResult r;
    const std::string tail = line_.substr(cursor_);
    // Printing the tail moves the screen cursor to the line's end, so it is backed up again.
    // Typing b between a and c echoes "bc" and one backspace.
    r.echo = static_cast<char>(c) + tail + Backs(tail.size());
    return r;
}

EditResult LineEditor::Backspace() {
    if (cursor_ == 0)
        return Bell();
    line_.erase(cursor_ - 1, 1);
    --cursor_;
    EditResult r;
    const std::string tail = line_.substr(cursor_);
    // The blank covers the last character's old place, hence one backspace more than the tail.
    // Erasing b from "abc" echoes a backspace, "c", a blank and two backspaces.
    r.echo = "\b" + tail + " " + Backs(tail.size() + 1);
    return r;
}

EditResult LineEditor::DeleteAtCursor() {
    if (cursor_ >= line_.size())
        return Bell();
    line_.erase(cursor_, 1);
    EditResult r;
    const std::string tail = line_.substr(cursor_);
    r.echo = tail + " " + Backs(tail.size() + 1);
    return r;
}

EditResult LineEditor::Left() {
    if (cursor_ == 0)
        return Bell();
    --cursor_;
    EditResult r;
    r.echo = "\b";
    return r;
}

EditResult LineEditor::Right() {
    if (cursor_ >= line_.size())
        return Bell();
    EditResult r;
    // Printing the character already under the cursor moves the cursor right without changing the
    // screen.
    r.echo = std::string(1, line_[cursor_]);
    ++cursor_;
    return r;
}

EditResult LineEditor::Home() {
    EditResult r;
    r.echo = Backs(cursor_);
    cursor_ = 0;
    return r;
}

EditResult LineEditor::End() {
    EditResult r;
    r.echo = line_.substr(cursor_);
    cursor_ = line_.size();
    return r;
}

// Index 0 is the oldest entry. With three entries, going back visits 2, 1, 0 and then rings the
// bell; going forward from 2 returns to the line set aside in edited_. Changes made to a browsed
// entry are lost on moving away, as Replace loads the next text over them.
EditResult LineEditor::Browse(int direction) {
    if (direction < 0) {
        if (history_.empty() || browse_ == 0)
            return Bell();
        if (browse_ < 0) {
            edited_ = line_;
            browse_ = static_cast<long>(history_.size()) - 1;
        } else {
            --browse_;
        }
        return Replace(history_[static_cast<size_t>(browse_)]);
    }
    if (browse_ < 0)
        return Bell();
    if (browse_ + 1 >= static_cast<long>(history_.size())) {
        browse_ = -1;
        std::string back = edited_;
        edited_.clear();
        return Replace(back);
    }
    ++browse_;
    return Replace(history_[static_cast<size_t>(browse_)]);
}

EditResult LineEditor::Replace(const std::string& text) {
    EditResult r;
    // Erase measures the old line and cursor, so it must run before either is replaced.
    r.echo = Erase();
    line_ = text.substr(0, kMaxLine);
    cursor_ = line_.size();
    r.echo += line_;
    return r;
}

std::string LineEditor::Erase() const {
    // For "abc" with the cursor after a: one backspace to the start, three blanks, three
    // backspaces.
    return Backs(cursor_) + std::string(line_.size(), ' ') + Backs(line_.size());
}

std::string LineEditor::Redraw() const { return line_ + Backs(line_.size() - cursor_); }

std::string LineEditor::TakeLine(bool remember) {
    std::string line = line_;
    // Files with CR LF line ends leave a carriage return before the line feed; it is not part of
    // the line.
    if (!terminal_ && !line.empty() && line.back() == '\r')
        line.pop_back();
    if (remember && !line.empty()) {
        // An entry recalled and sent unchanged is not stored twice, though the same text typed
        // afresh is. This needs browse_, so it comes before the reset below.
        const bool browsedSame = browse_ >= 0 && history_[static_cast<size_t>(browse_)] == line;
        if (!browsedSame) {
            if (history_.size() >= kHistory)
                history_.erase(history_.begin());
            history_.push_back(line.substr(0, kMaxLine));
        }
    }
    line_.clear();
    cursor_ = 0;
    overflow_ = false;
    browse_ = -1;
    edited_.clear();
    esc_ = Esc::None;
    return line;
}

void LineEditor::ClearHistory() {
    for (auto& h : history_)
        for (auto& ch : h)
            ch = '\0';
    history_.clear();
    // An old index would point into the emptied list.
    browse_ = -1;
}

void LineEditor::Wipe() {
    for (auto& ch : line_)
        ch = '\0';
    // The line set aside while browsing is typed text too, so it is overwritten with the rest.
    for (auto& ch : edited_)
        ch = '\0';
    line_.clear();
    edited_.clear();
    cursor_ = 0;
    ClearHistory();
}

}  // namespace console
