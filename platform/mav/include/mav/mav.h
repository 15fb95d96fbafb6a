/* libmav: regular expressions for the modules, a thin layer over PCRE2.
 *
 * Dialect: PCRE2 (Perl-compatible) syntax over bytes. UTF mode is refused
 * ("(*UTF)" does not compile), so any byte sequence is a valid text. Inline
 * options work as in PCRE2: "(?i)" ignores case, "(?m)" lets ^ and $ match
 * at every line break, "(?s)" lets '.' match line breaks. Line breaks are
 * LF, CR and CRLF.
 *
 * A match is a search: the pattern may match anywhere in the text unless
 * it anchors itself with ^, $, \A or \z. Patterns and texts are given by
 * pointer and length; neither needs a terminating NUL and both may hold
 * NUL bytes.
 *
 * Patterns come from managers, so compiling refuses what PCRE2 refuses and
 * matching is bounded: every search runs under PCRE2's match limit (counted
 * afresh at each start position in the text), its backtracking depth limit
 * and a heap limit (MAV_MATCH_LIMIT, MAV_DEPTH_LIMIT, MAV_HEAP_LIMIT_KIB).
 * A search that reaches a limit answers "no match". Because the match
 * limit restarts at each start position, one search costs at most about
 * the text's length times that limit (JIT code, used where the host allows
 * it, reaches the limit in a few milliseconds). A pattern may lower
 * these limits with (*LIMIT_MATCH=n) and the like, never raise them.
 *
 * Threads: a compiled pattern is read-only after mavCompile and may be
 * used by any number of threads at once, each with its own search state
 * (or none). A search state is used by one thread at a time.
 */
#ifndef MAV_MAV_H
#define MAV_MAV_H

#ifdef __cplusplus
#define MAV_DEFAULT(value) = value
extern "C" {
#else
#define MAV_DEFAULT(value)
#endif

/* A compiled pattern and a search state (both opaque). */
typedef struct mav_pattern MAV;
typedef struct mav_search MAV_SEARCH;

/* Flags of mavCompile. */
enum {
    MAV_EXTENDED = 0x1   /* the syntax above; 0 means the same. Other bits
                            are refused (MAV_ERROR_ARGUMENT). */
};

/* Flags of mavMatch. */
enum {
    MAV_TEXT = 0x1,      /* the text is one whole subject: ^ matches only at
                            its start, $ only at its end or before a final
                            line break (unless the pattern says (?m)). This
                            is the default when MAV_LINES is absent. */
    MAV_LINES = 0x2,     /* the text may hold several lines: ^ and $ also
                            match just after and before each line break
                            inside it, as with (?m). Wins over MAV_TEXT. */
    MAV_CONTINUE = 0x4   /* with a search state: continue the one search
                            over all texts given to the state since it was
                            last reset (see mavMatch). Without a state it
                            has no effect. */
};
/* Other bits of mavMatch's flags are ignored. Usual values: MAV_TEXT for
 * names and single lines; MAV_LINES | MAV_CONTINUE to search a multi-line
 * entry piece by piece; MAV_LINES with a state to search line after line
 * independently, reusing the state's match data. */

/* Error codes of mavCompile besides PCRE2's compile error numbers (which
 * are above 100). */
enum {
    MAV_ERROR_ARGUMENT = 1,  /* null pattern with a length, negative length,
                                or an unknown flag */
    MAV_ERROR_MEMORY = 2     /* out of memory */
};

/* Limits (see above). MAV_PATTERN_MAX bounds a pattern's length in bytes;
 * MAV_SPAN_MAX bounds how far back a continued search reaches (below). */
#define MAV_MATCH_LIMIT 1000000u
#define MAV_DEPTH_LIMIT 1000000u
#define MAV_HEAP_LIMIT_KIB 32768u
#define MAV_PATTERN_MAX 65535
#define MAV_SPAN_MAX 131072

/* Compiles length bytes of pattern. The empty pattern compiles and matches
 * every text (at its start, with length 0); a null pattern with length 0
 * is the empty pattern. Returns null when the pattern is refused; then
 * *error_code (when given) holds a PCRE2 compile error number or one of
 * MAV_ERROR_*, and *error_offset (when given) the byte offset in the
 * pattern where the error was found. On success both are set to 0. */
MAV* mavCompile(const char* pattern, int length, int flags,
                int* error_code MAV_DEFAULT(0),
                int* error_offset MAV_DEFAULT(0));

/* Releases a compiled pattern (null is ignored). Search states made for it
 * stay valid and may be freed before or after it. */
void mavFree(MAV* pattern);

/* Searches length bytes of text for the pattern. Returns 0 when there is
 * no match (also for a null pattern, a negative length, a null text with a
 * length, or a search that reached a limit), else 1 + the length of the
 * match. When start is given it receives the offset of the match's first
 * byte, or -1 when there is no match.
 *
 * Without MAV_CONTINUE or without a state, each call searches the one text
 * and a state given only lends its preallocated match data.
 *
 * With MAV_CONTINUE and a state, successive calls continue one search over
 * the texts given to the state since it was created or reset, as if they
 * were one text, and *start counts from the first byte given since then
 * (capped at INT_MAX). A match may span several texts. Each call reports
 * the first match that ends inside the text of that call (in the first
 * text since a reset, an empty match at its start counts too); matches do
 * not overlap, and one lying wholly in earlier texts is never reported
 * again, so after a match the search goes on behind it. The end of the
 * texts given so far counts as the end of the subject: $, \z and \b can
 * match there, and a match is reported as soon as it is complete, without
 * waiting for text that might lengthen it. A match that would begin more
 * than MAV_SPAN_MAX bytes before the end of the current text is not found.
 * A state used with a pattern other than the one it last served is reset
 * first. */
int mavMatch(const MAV* pattern, const char* text, int length, int flags,
             MAV_SEARCH* state MAV_DEFAULT(0), int* start MAV_DEFAULT(0));

/* A search state for pattern (null for a null pattern or when memory runs
 * out). The state holds PCRE2 match data and the text a continued search
 * still needs. */
MAV_SEARCH* mavPreallocSearch(const MAV* pattern);
/* Restarts a continued search: forgets the texts given so far (null is
 * ignored). */
void mavResetSearch(MAV_SEARCH* state);
/* Releases a search state (null is ignored). */
void mavFreeSearch(MAV_SEARCH* state);

/* Writes the message for an error code of mavCompile into buffer (always
 * NUL-terminated when size > 0, cut to fit). Returns the length written,
 * or -1 for an unknown code, a null buffer or a size below 1. */
int mavErrorMessage(int error_code, char* buffer, int size);

#ifdef __cplusplus
}
#endif

#undef MAV_DEFAULT

#endif
