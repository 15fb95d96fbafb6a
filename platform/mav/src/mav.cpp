// Regular expressions over PCRE2. See mav/mav.h for the contract.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <mav/mav.h>

#include <pcre2.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

struct mav_pattern {
    pcre2_code* text = nullptr;    // ^ and $ at the ends of the text only
    pcre2_code* lines = nullptr;   // compiled with PCRE2_MULTILINE
    pcre2_match_context* limits = nullptr;
    size_t context = 0;            // bytes a continued search keeps before
                                   // its resume point, for lookbehind, \b, ^
    ~mav_pattern() {
        pcre2_code_free(text);
        pcre2_code_free(lines);
        pcre2_match_context_free(limits);
    }
};

struct mav_search {
    pcre2_match_data* data = nullptr;
    const mav_pattern* owner = nullptr;  // compared, never dereferenced
    // The continued search: buffer holds the stream bytes [base, fed);
    // positions before resume can no longer begin a reportable match.
    std::string buffer;
    uint64_t base = 0;
    uint64_t fed = 0;
    uint64_t resume = 0;
    bool no_empty_at_resume = false;  // an empty match at resume was reported
    ~mav_search() { pcre2_match_data_free(data); }

    void Reset() {
        if (buffer.capacity() > 2 * MAV_SPAN_MAX) {
            std::string().swap(buffer);
        } else {
            buffer.clear();
        }
        base = fed = resume = 0;
        no_empty_at_resume = false;
    }
};

namespace {

void SetOut(int* out, int value) {
    if (out) *out = value;
}

int ClampInt(uint64_t value) {
    return value > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

pcre2_code* CompileOne(const char* pattern, size_t length, uint32_t options,
                       pcre2_compile_context* cc, int* error_code, int* error_offset) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), length, options,
                                   &code, &offset, cc);
    if (!re) {
        SetOut(error_code, code);
        SetOut(error_offset, ClampInt(offset));
        return nullptr;
    }
    // Partial matching serves the continued search. Without JIT (not built
    // in, or no executable memory) the interpreter runs instead.
    pcre2_jit_compile(re, PCRE2_JIT_COMPLETE | PCRE2_JIT_PARTIAL_SOFT);
    return re;
}

// Match data for searches without a state, kept per thread so that the
// interpreter's backtracking frames are not allocated on every call.
struct ThreadMatchData {
    pcre2_match_data* data = nullptr;
    ~ThreadMatchData() { pcre2_match_data_free(data); }
};
thread_local ThreadMatchData t_match_data;

pcre2_match_data* ThreadData() {
    if (!t_match_data.data) t_match_data.data = pcre2_match_data_create(1, nullptr);
    return t_match_data.data;
}

// One pcre2_match under the pattern's limits. JIT code runs on a small
// fixed stack; a pattern that outgrows it is run again by the interpreter,
// whose depth and heap limits bound it instead.
int Run(const pcre2_code* re, const mav_pattern* p, const char* subject, size_t length,
        size_t offset, uint32_t options, pcre2_match_data* data) {
    auto s = reinterpret_cast<PCRE2_SPTR>(subject);
    int rc = pcre2_match(re, s, length, offset, options, data, p->limits);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        rc = pcre2_match(re, s, length, offset, options | PCRE2_NO_JIT, data, p->limits);
    }
    return rc;
}

int Report(PCRE2_SIZE first, PCRE2_SIZE last, uint64_t base, int* start) {
    if (last < first) last = first;  // \K cannot do this here, but stay safe
    SetOut(start, ClampInt(base + first));
    uint64_t length = last - first;
    return length >= static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(length + 1);
}

int Continue(const mav_pattern* p, const pcre2_code* re, const char* text, size_t length,
             mav_search* s, int* start) {
    if (s->owner != p) {
        s->Reset();
        s->owner = p;
    }
    const uint64_t old_end = s->fed;
    try {
        s->buffer.append(text, length);
    } catch (const std::bad_alloc&) {
        s->Reset();
        return 0;
    }
    s->fed += length;

    const uint64_t first_resume = s->resume;
    size_t pos = static_cast<size_t>(s->resume - s->base);
    bool no_empty = s->no_empty_at_resume;
    // Once the stream's first bytes are dropped, plain ^ must not match at
    // the buffer's start.
    const uint32_t options = PCRE2_PARTIAL_SOFT | (s->base > 0 ? PCRE2_NOTBOL : 0);
    int result = 0;
    for (;;) {
        int rc = Run(re, p, s->buffer.data(), s->buffer.size(), pos,
                     options | (no_empty ? PCRE2_NOTEMPTY_ATSTART : 0), s->data);
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s->data);
        if (rc >= 0) {
            PCRE2_SIZE first = ov[0];
            PCRE2_SIZE last = std::max(ov[0], ov[1]);
            if (s->base + last > old_end || old_end == 0) {
                result = Report(first, last, s->base, start);
                s->resume = s->base + last;
                s->no_empty_at_resume = (last == first);
                break;
            }
            // Wholly inside text an earlier call searched: it was reported
            // then or lies behind one that was. Go on behind it.
            pos = last;
            no_empty = (last == first);
            continue;
        }
        if (rc == PCRE2_ERROR_PARTIAL) {
            // A match may begin here and end in text still to come.
            s->resume = std::max(first_resume, s->base + ov[0]);
        } else {
            // No match, or a limit: nothing before the end can begin one.
            // The end itself is searched again once text follows it.
            s->resume = s->fed;
        }
        s->no_empty_at_resume = false;
        break;
    }

    if (s->fed - s->resume > MAV_SPAN_MAX) {
        s->resume = s->fed - MAV_SPAN_MAX;
        s->no_empty_at_resume = false;
    }
    uint64_t keep = s->resume > p->context ? s->resume - p->context : 0;
    keep = std::max(keep, s->base);
    s->buffer.erase(0, static_cast<size_t>(keep - s->base));
    s->base = keep;
    return result;
}

}  // namespace

extern "C" {

MAV* mavCompile(const char* pattern, int length, int flags, int* error_code, int* error_offset) {
    SetOut(error_code, 0);
    SetOut(error_offset, 0);
    if (length < 0 || (!pattern && length > 0) || (flags & ~MAV_EXTENDED) != 0) {
        SetOut(error_code, MAV_ERROR_ARGUMENT);
        return nullptr;
    }
    if (!pattern) pattern = "";

    mav_pattern* p = new (std::nothrow) mav_pattern;
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    if (p) p->limits = pcre2_match_context_create(nullptr);
    if (!p || !cc || !p->limits) {
        pcre2_compile_context_free(cc);
        delete p;
        SetOut(error_code, MAV_ERROR_MEMORY);
        return nullptr;
    }
    pcre2_set_newline(cc, PCRE2_NEWLINE_ANYCRLF);
    pcre2_set_bsr(cc, PCRE2_BSR_ANYCRLF);
    pcre2_set_max_pattern_length(cc, MAV_PATTERN_MAX);

    // Bytes, not UTF-8: log lines and names may hold any byte.
    const uint32_t options = PCRE2_NEVER_UTF;
    const size_t n = static_cast<size_t>(length);
    p->text = CompileOne(pattern, n, options, cc, error_code, error_offset);
    if (p->text) {
        p->lines = CompileOne(pattern, n, options | PCRE2_MULTILINE, cc, error_code, error_offset);
    }
    pcre2_compile_context_free(cc);
    if (!p->text || !p->lines) {
        delete p;
        return nullptr;
    }

    pcre2_set_match_limit(p->limits, MAV_MATCH_LIMIT);
    pcre2_set_depth_limit(p->limits, MAV_DEPTH_LIMIT);
    pcre2_set_heap_limit(p->limits, MAV_HEAP_LIMIT_KIB);

    uint32_t behind_text = 0;
    uint32_t behind_lines = 0;
    pcre2_pattern_info(p->text, PCRE2_INFO_MAXLOOKBEHIND, &behind_text);
    pcre2_pattern_info(p->lines, PCRE2_INFO_MAXLOOKBEHIND, &behind_lines);
    // Nested lookbehinds can look further than the longest single one;
    // the margin also covers ^ after CRLF and \b.
    p->context = 2 * static_cast<size_t>(std::max(behind_text, behind_lines)) + 8;
    return p;
}

void mavFree(MAV* pattern) {
    delete pattern;
}

int mavMatch(const MAV* pattern, const char* text, int length, int flags, MAV_SEARCH* state,
             int* start) {
    SetOut(start, -1);
    if (!pattern || length < 0 || (!text && length > 0)) return 0;
    if (!text) text = "";
    const pcre2_code* re = (flags & MAV_LINES) ? pattern->lines : pattern->text;
    const size_t n = static_cast<size_t>(length);

    if (state && (flags & MAV_CONTINUE)) return Continue(pattern, re, text, n, state, start);

    pcre2_match_data* data = state ? state->data : ThreadData();
    if (!data) return 0;
    int rc = Run(re, pattern, text, n, 0, 0, data);
    if (rc < 0) return 0;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    return Report(ov[0], ov[1], 0, start);
}

MAV_SEARCH* mavPreallocSearch(const MAV* pattern) {
    if (!pattern) return nullptr;
    mav_search* s = new (std::nothrow) mav_search;
    if (!s) return nullptr;
    s->data = pcre2_match_data_create(1, nullptr);
    if (!s->data) {
        delete s;
        return nullptr;
    }
    s->owner = pattern;
    return s;
}

void mavResetSearch(MAV_SEARCH* state) {
    if (state) state->Reset();
}

void mavFreeSearch(MAV_SEARCH* state) {
    delete state;
}

int mavErrorMessage(int error_code, char* buffer, int size) {
    if (!buffer || size <= 0) return -1;
    const char* own = nullptr;
    if (error_code == MAV_ERROR_ARGUMENT) own = "invalid argument";
    if (error_code == MAV_ERROR_MEMORY) own = "out of memory";
    if (own) {
        size_t n = std::min(std::strlen(own), static_cast<size_t>(size) - 1);
        std::memcpy(buffer, own, n);
        buffer[n] = '\0';
        return static_cast<int>(n);
    }
    if (error_code <= 100) {  // only compile errors come from mavCompile
        buffer[0] = '\0';
        return -1;
    }
    int rc = pcre2_get_error_message(error_code, reinterpret_cast<PCRE2_UCHAR*>(buffer),
                                     static_cast<PCRE2_SIZE>(size));
    if (rc == PCRE2_ERROR_NOMEMORY) return static_cast<int>(std::strlen(buffer));
    if (rc < 0) {
        buffer[0] = '\0';
        return -1;
    }
    return rc;
}

}  // extern "C"
