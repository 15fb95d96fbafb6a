// The console's line grammar: tokens, quoted strings and hex values. One
// quoting function writes what the tokenizer reads, so a value saved by any
// writer comes back as the same bytes and can never end its line or start a
// command of its own.
#include "console/console.h"

#include <cstring>

namespace corvel {
namespace {

// Splits a console line into tokens and turns bytes into quoted or hex text and back.
// ConsoleTokenize checks the line as a whole, then cuts it at blanks and hands each opening quote
// to ConsoleReadQuoted, which moves the shared position past the closing one. ConsoleQuote is the
// inverse of that reader, and the two extern "C" functions wrap the pair for callers with plain
// buffers. Nothing is remembered between calls.
const char kHexDigits[] = "0123456789ABCDEF";

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Raw control characters (other than tab) have no place in a line: the
// quoting writes them as escapes.
bool IsRawControl(unsigned char c)
{
    // The parameter is unsigned so that bytes from 0x80 up, such as UTF-8 text, pass; as negative
    // chars they would fall below 0x20.
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

}  // namespace

// Joins the parts with nothing between them: ab"c d"e has three parts and gives abc de.
std::string Token::Text() const
{
    std::string s;
    for (const TokenPart& p : parts)
        s += p.text;
    return s;
}

bool Token::AnyQuoted() const
{
    for (const TokenPart& p : parts)
        if (p.quoted)
            return true;
    return false;
}

// One quoted part is enough to make this false, so "reset" in quotes is data and not a keyword. A
// token without parts is no word either.
bool Token::IsWord() const
{
    for (const TokenPart& p : parts)
        if (p.quoted || p.text.find('\0') != std::string::npos)
            return false;
    return !parts.empty();
}

// *pos must be at the opening quote, which is skipped unchecked. On success it ends just past the
// closing quote; on failure it is unchanged and *text may hold a partial result.
bool ConsoleReadQuoted(const std::string& line, size_t* pos, std::string* text, std::string* error)
{
    size_t i = *pos + 1;
    const size_t n = line.size();
    text->clear();
    while (i < n) {
        char c = line[i];
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        // ConsoleTokenize has already refused these bytes, but KXConsoleUnquote comes here
        // directly.
        if (IsRawControl(static_cast<unsigned char>(c))) {
            *error = "line contains a control character (write it as an escape inside quotes)";
            return false;
        }
        if (c != '\\') {
            *text += c;
            ++i;
            continue;
        }
        if (i + 1 >= n) {
            *error = "unterminated quoted string (line ends in a backslash)";
            return false;
        }
        char e = line[i + 1];
        i += 2;
        switch (e) {
        case '"': *text += '"'; break;
        case '\\': *text += '\\'; break;
        case 'n': *text += '\n'; break;
        case 'r': *text += '\r'; break;
        case 't': *text += '\t'; break;
        case 'x': {
            // Exactly two digits are taken: \x414 gives 0x41 and then a plain 4. Digits cut off by
            // the end of the line count as bad.
            int hi = i < n ? HexValue(line[i]) : -1;
            int lo = i + 1 < n ? HexValue(line[i + 1]) : -1;
            if (hi < 0 || lo < 0) {
                *error = "bad \\x escape (two hex digits expected)";
                return false;
            }
            *text += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        // A byte outside ASCII is shown as ? so the message never carries a fragment of a
        // multibyte character.
        default:
            *error = std::string("unknown escape \\") +
                     (static_cast<unsigned char>(e) < 0x80 ? std::string(1, e) : std::string("?"));
            return false;
        }
    }
    *error = "unterminated quoted string";
    return false;
}

bool ConsoleTokenize(const std::string& line, std::vector<Token>* out, std::string* error)
{
    out->clear();
    if (line.size() > kConsoleMaxLine) {
        *error = "line too long (over " + std::to_string(kConsoleMaxLine) + " bytes)";
        return false;
    }
    // This runs before the comment test, so a control character is refused in a comment line too.
    for (unsigned char c : line) {
        if (IsRawControl(c)) {
            *error = "line contains a control character (write it as an escape inside quotes)";
            return false;
        }
    }
    size_t i = 0;
    const size_t n = line.size();
    while (i < n && IsBlank(line[i]))
        ++i;
    // Only a # that comes first starts a comment; later ones are ordinary text. The result is
    // success with no tokens, as for a blank line.
    if (i < n && line[i] == '#')
        return true;
    while (i < n) {
        while (i < n && IsBlank(line[i]))
            ++i;
        if (i >= n)
            break;
        Token tok;
        tok.begin = i;
        // Parts that touch stay in one token: name="a b" is one token of two parts, and "" still
        // yields a token with an empty quoted part.
        while (i < n && !IsBlank(line[i])) {
            TokenPart part;
            if (line[i] == '"') {
                part.quoted = true;
                if (!ConsoleReadQuoted(line, &i, &part.text, error))
                    return false;
            } else {
                while (i < n && !IsBlank(line[i]) && line[i] != '"')
                    part.text += line[i++];
            }
            tok.parts.push_back(std::move(part));
        }
        tok.end = i;
        out->push_back(std::move(tok));
    }
    return true;
}

std::string ConsoleQuote(const std::string& bytes)
{
    std::string q = "\"";
    for (unsigned char c : bytes) {
        switch (c) {
        case '"': q += "\\\""; break;
        case '\\': q += "\\\\"; break;
        case '\n': q += "\\n"; break;
        case '\r': q += "\\r"; break;
        case '\t': q += "\\t"; break;
        default:
            // The fixed two digits keep a following digit apart: byte 0x01 before the character 2
            // is written \x012 and reads back as the same two bytes.
            if (c < 0x20 || c >= 0x7f) {
                q += "\\x";
                q += kHexDigits[c >> 4];
                q += kHexDigits[c & 0xf];
            } else {
                q += static_cast<char>(c);
            }
        }
    }
    q += '"';
    return q;
}

bool ConsoleIsCleanText(const std::string& bytes)
{
    for (unsigned char c : bytes)
        if ((c < 0x20 || c > 0x7e) && c != '\t' && c != '\n' && c != '\r')
            return false;
    return true;
}

bool ConsoleParseHex(const std::string& text, std::string* bytes)
{
    bytes->clear();
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == ':') {
            ++i;
            continue;
        }
        // Separators may stand between pairs but not inside one: 41:42 43 gives ABC, while 4 1
        // fails. On failure *bytes keeps the pairs already read.
        if (i + 1 >= text.size())
            return false;
        int hi = HexValue(c);
        int lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        *bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

std::string ConsoleHex(const std::string& bytes)
{
    std::string s;
    s.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (i)
            s += ' ';
        s += kHexDigits[c >> 4];
        s += kHexDigits[c & 0xf];
    }
    return s;
}

}  // namespace corvel

// Returns the full quoted length without the terminating NUL, even if the copy was cut, so a
// result of size or more means truncation. A null out just measures.
extern "C" int KXConsoleQuote(const char* bytes, int n, char* out, int size)
{
    if (n < 0 || (!bytes && n > 0)) {
        if (out && size > 0)
            out[0] = '\0';
        return -1;
    }
    std::string q = corvel::ConsoleQuote(std::string(bytes ? bytes : "", size_t(n)));
    if (out && size > 0) {
        size_t k = q.size() < size_t(size) ? q.size() : size_t(size) - 1;
        memcpy(out, q.data(), k);
        out[k] = '\0';
    }
    return int(q.size());
}

// Returns how much of text was consumed, both quotes included; what follows is not looked at.
// *length is the full decoded size, needed because the bytes may contain NUL or exceed the buffer.
extern "C" int KXConsoleUnquote(const char* text, int n, char* out, int size, int* length)
{
    // Outputs are reset first, so each -1 below leaves an empty string and zero length.
    if (out && size > 0)
        out[0] = '\0';
    if (length)
        *length = 0;
    if (!text || n < 1 || text[0] != '"')
        return -1;
    const std::string line(text, size_t(n));
    size_t pos = 0;
    std::string bytes, error;
    if (!corvel::ConsoleReadQuoted(line, &pos, &bytes, &error))
        return -1;
    if (out && size > 0) {
        size_t k = bytes.size() < size_t(size) ? bytes.size() : size_t(size) - 1;
        memcpy(out, bytes.data(), k);
        out[k] = '\0';
    }
    if (length)
        *length = int(bytes.size());
    return int(pos);
}
