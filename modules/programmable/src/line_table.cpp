/*
 * Holds the lines of a program entry and its name/value pairs, each table behind its own mutex.
 * Received bytes gather in m_partial until a line end, when CompleteLocked counts the line, stores
 * it if wanted and queues it for the listener; Notify delivers the queue once the lock is
 * released. AppendLast belongs after the final chunk, to complete a line that had no line end.
 * Clear restarts the numbering.
 */
#include "line_table.h"

namespace programmable {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

std::string CutText(const std::string& text)
{
    // The explicit length 3 is needed: without it the set would end at its leading NUL and be
    // empty.
    size_t end = text.find_first_of(std::string("\0\r\n", 3));
    std::string s = end == std::string::npos ? text : text.substr(0, end);
    if (s.size() > kMaxValueBytes)
        s.resize(kMaxValueBytes);
    return s;
}

}  // namespace

// ---- line tables ------------------------------------------------------------------------

size_t CSubTable::Size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines.size();
}

std::string CSubTable::GetLine(size_t i) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return i < m_lines.size() ? m_lines[i] : std::string();
}

// The copy is made under one lock, so it is a consistent snapshot; calling Size and then GetLine
// in a loop could see changes in between.
std::vector<std::string> CSubTable::Lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

void CSubTable::SetLines(std::vector<std::string> lines)
{
    if (lines.size() > kMaxLines)
        lines.resize(kMaxLines);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines = std::move(lines);
}

// The listener and the keep setting survive, so they need not be set again.
void CSubTable::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
    m_partial.clear();
    m_count = 0;
}

void CSubTable::SetListener(CSubListener* listener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listener = listener;
}

// With keep false, completed lines are still counted and reported but not stored.
void CSubTable::SetDataControl(bool keep)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keep = keep;
}

// The caller must hold m_mutex. m_count runs separately from m_lines.size(), so numbers stay right
// when lines are not stored.
void CSubTable::CompleteLocked(Completed* done)
{
    if (m_listener)
        done->emplace_back(m_count, m_partial);
    // past the cap the lines are still counted and reported, not kept
    if (m_keep && m_lines.size() < kMaxLines)
        m_lines.push_back(m_partial);
    m_partial.clear();
    ++m_count;
}

// Must be called without m_mutex, which is not recursive: a listener that reads the table would
// deadlock. The listener is called after the lock is released, so it must outlive calls under way;
// SetListener does not wait for them.
void CSubTable::Notify(const Completed& done)
{
    if (done.empty())
        return;
    CSubListener* listener;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        listener = m_listener;
    }
    if (!listener)
        return;
    for (const auto& [number, text] : done)
        listener->OnNewLine(number, text);
}

void CSubTable::AppendOutput(const char* bytes, ptrdiff_t n)
{
    if (!bytes || n <= 0)
        return;
    Completed done;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (ptrdiff_t i = 0; i < n; ++i) {
            char c = bytes[i];
            if (c == '\n') {
                CompleteLocked(&done);
            } else if (c == '\r') {
                // In "ab\rcd\r\ne" the first CR is dropped, "abcd" is completed and "e" stays
                // partial. A CR that ends a chunk is dropped too, and an LF opening the next chunk
                // then completes the line just the same.
                if (i + 1 < n && bytes[i + 1] == '\n') {
                    CompleteLocked(&done);
                    ++i;
                }
            } else if (m_partial.size() < kMaxLineBytes) {
                m_partial += c;
            }
        }
    }
    Notify(done);
}

void CSubTable::AppendLast()
{
    Completed done;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Output that already ended with a line end leaves nothing here, so no extra empty line is
        // reported.
        if (!m_partial.empty())
            CompleteLocked(&done);
    }
    Notify(done);
}

bool CSubTable::SetLine(size_t number, const std::string& text)
{
    if (number < 1 || number > kMaxLines)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lines.size() < number)
        m_lines.resize(number);
    m_lines[number - 1] = CutText(text);
    return true;
}

void CSubTable::Truncate(size_t n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lines.size() > n)
        m_lines.resize(n);
}

std::string CSubTable::RemoveCR(const std::string& text)
{
    size_t end = text.find_first_of("\r\n");
    return end == std::string::npos ? text : text.substr(0, end);
}

// Empty lines are kept so that positions match the file: "a\n\n b \n" gives "a", "" and "b", with
// no fourth line for the final LF. Trimming also removes the CR of a CR LF ending.
std::vector<std::string> CSubTable::ParseFileText(const std::string& text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size() && lines.size() < kMaxLines) {
        size_t end = text.find('\n', pos);
        std::string line = Trim(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        // The cut follows the trim, so leading blanks do not use up the limit.
        if (line.size() > kMaxFileLineBytes)
            line.resize(kMaxFileLineBytes);
        lines.push_back(std::move(line));
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return lines;
}

// ---- variables ----------------------------------------------------------------------------

size_t CDataTable::Size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vars.size();
}

std::pair<std::string, std::string> CDataTable::Get(size_t i) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return i < m_vars.size() ? m_vars[i] : std::pair<std::string, std::string>();
}

std::vector<std::pair<std::string, std::string>> CDataTable::All() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vars;
}

void CDataTable::SetAll(std::vector<std::pair<std::string, std::string>> vars)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vars = std::move(vars);
}

void CDataTable::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vars.clear();
}

bool CDataTable::Set(size_t number, int which, const std::string& text)
{
    // Checking which before the resize keeps a refused call from growing the table.
    if (number < 1 || number > kMaxLines || (which != 2 && which != 3))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_vars.size() < number)
        m_vars.resize(number);
    // Only a NUL cuts the text here; unlike in CSubTable::SetLine, CR and LF stay in the value.
    // Without a NUL, find returns npos and substr takes everything.
    std::string value = text.substr(0, text.find('\0'));
    if (value.size() > kMaxValueBytes)
        value.resize(kMaxValueBytes);
    (which == 2 ? m_vars[number - 1].first : m_vars[number - 1].second) = value;
    return true;
}

void CDataTable::Truncate(size_t n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_vars.size() > n)
        m_vars.resize(n);
}

}  // namespace programmable
