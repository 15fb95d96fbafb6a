/* A scripted stand-in for the Open Client CS-Library and CT-Library, built
 * from the module's own declarations. It answers from a scenario file named
 * by STANDIN_SCENARIO and appends one line per call to the file named by
 * STANDIN_LOG. The scenario is read again by every cs_ctx_global.
 *
 * Scenario lines (blank lines and lines starting with '#' are ignored):
 *   fail NAME               NAME answers CS_FAIL: cs_ctx_global, ct_init,
 *                           ct_con_alloc, ct_con_props, ct_cmd_alloc,
 *                           ct_command, ct_cancel_all
 *   login SERVER USER PASS  SERVER accepts this log-in ("-" for an empty
 *                           password); a connect to any other server fails
 *                           with client message 20009, a wrong log-in with
 *                           server message 4002
 *   login-message TEXT      the text of the failed log-in message; "\n"
 *                           stands for a line break
 *   stall SERVER MS         a connect to SERVER first waits MS ms, as a
 *                           server that does not answer; an attention
 *                           (ct_cancel) or the log-in time-out ends the wait
 *                           early and fails the connect (client message
 *                           20003), else the log-in lines decide
 *   sql TEXT                a batch whose text is exactly TEXT
 *   sqlprefix TEXT          a batch whose text starts with TEXT
 *   end                     ends the batch
 * Inside a batch:
 *   sendfail                ct_send fails
 *   cmd                     starts the next command of the batch
 *   rows COL ...            a row result; COL is NAME:TYPE[:MAXLEN], NAME "-"
 *                           for an unnamed column; TYPE one of char, varchar,
 *                           text, tinyint, smallint, int, real, float, bit,
 *                           datetime, smalldatetime, money, smallmoney,
 *                           bigint, unichar, or a type number
 *   row V|V|...             a row of the current row result; NULL is null;
 *                           datetimes as YYYY-MM-DD HH:MM:SS.mmm
 *   status N                a status result
 *   cmdfail                 the command fails (CS_CMD_FAIL before CS_CMD_DONE)
 *   msg NUMBER SEVERITY TEXT  a server message, through the installed
 *                           callback, else into the in-line store
 *   delay MS                a pause that an attention cancel ends at once
 *   rowfail                 one fetch answers CS_ROW_FAIL
 * SQL without a batch runs as one command without results. */
#define _GNU_SOURCE
#include "ocs.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

/* Keeps the entry points visible to the dynamic linker even when the library is built with hidden
   visibility as the default. */
#define EXPORT __attribute__((visibility("default")))
/* Bounds both the columns of a scripted row result and the bind array of a command, so a column
   index that came from the scenario always fits binds. */
#define MAXCOLS 64

/* What a command can play back, in scenario order. ct_results opens EV_ROWS and EV_STATUS,
   ct_fetch consumes EV_ROW and EV_ROWFAIL, and both act on EV_MSG and EV_DELAY when they come to
   them. */
enum { EV_ROWS, EV_ROW, EV_STATUS, EV_MSG, EV_DELAY, EV_ROWFAIL };

typedef struct column {
    /* Stays empty for an unnamed column, written as "-" in the scenario. */
    char name[CS_MAX_NAME];
    CS_INT type;
    CS_INT maxlen;
} column;

/* One scripted step. The kind decides which fields count; the others stay zero, as grow clears
   every new element. */
typedef struct event {
    int kind;
    int ncols;          /* EV_ROWS */
    column* cols;
    char** values;      /* EV_ROW: ncols texts, null for NULL */
    int nvalues;
    CS_INT number;      /* status, message number, delay ms */
    CS_INT severity;
    char* text;
} event;

/* One command of a batch with its events in file order. The failed flag is acted on only after the
   last event has been played, wherever the cmdfail line stood. */
typedef struct command {
    int failed;
    int nevents;
    event* events;
} command;

typedef struct batch {
    char* sql;
    /* Nonzero when sql need only match the start of the text sent. */
    int prefix;
    int sendfail;
    int ncmds;
    command* cmds;
    /* Batches are linked in file order and ct_send takes the first match, so an exact sql entry
       must stand before a sqlprefix entry that also covers it. */
    struct batch* next;
} batch;

/* One accepted log-in. Several entries may name the same server, and ct_connect accepts a match
   with any of them. */
typedef struct login {
    char* server;
    char* user;
    char* password;
    struct login* next;
} login;

typedef struct stall {
    char* server;
    int ms;
    struct stall* next;
} stall;

/* One parsed scenario file. It is not changed once cs_ctx_global has published it, so readers need
   the global lock only to pick up the pointer. */
typedef struct scenario {
    batch* batches;
    login* logins;
    stall* stalls;
    /* Failing names, separated by blanks and with a blank at both ends, which is what failing
       relies on to match whole names. */
    char fails[512];
    /* When empty, ct_connect uses its own default text. */
    char loginMessage[256];
    struct scenario* earlier; /* kept, and reachable, for the life of the process */
} scenario;

struct _cs_context {
    int unused;
};

/* One slot of the in-line message store. The type tells which of the two structures is filled; the
   other is all zero. */
typedef struct stored {
    int type; /* CS_SERVERMSG_TYPE or CS_CLIENTMSG_TYPE */
    CS_SERVERMSG s;
    CS_CLIENTMSG c;
} stored;

/* A connection handle. The mutex guards attn, current and the sent flag of its commands, because
   ct_cancel may come from another thread while a call waits. The remaining fields are used without
   it. */
struct _cs_connection {
    char user[256];
    char password[256];
    char database[256];
    int connected;
    /* Set by CS_INIT in ct_diag; until then, messages that have no callback are dropped. */
    int diag;
    int limit;
    int nstored;
    stored msgs[8];
    CS_SERVERMSG_FUNC servercb;
    CS_CLIENTMSG_FUNC clientcb;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    /* A pending attention. It stays set, and makes ct_results and ct_fetch answer CS_CANCELED,
       until ct_cancel with CS_CANCEL_ALL or a stalled connect clears it. */
    int attn;
    int loginTimeout; /* seconds, 0 for none */
    /* The command sent last, so that CS_CANCEL_ALL can reach it through the connection;
       ct_cmd_drop clears it when that command goes. */
    struct _cs_command* current;
};

/* Where ct_fetch puts one column. An entry with a null buffer is skipped, so a column that was not
   bound costs nothing. */
typedef struct bind {
    void* buffer;
    CS_INT maxlen;
    CS_INT format;
    CS_INT type;
    CS_SMALLINT* indicator;
} bind;

/* A command handle together with its place in the scripted answer. ct_send chooses the batch and
   rewinds, ct_results moves from result to result, and ct_fetch consumes the rows between them. */
struct _cs_command {
    CS_CONNECTION* con;
    char* sql;
    int sent;
    const batch* b;
    /* Played when no batch matches the SQL. It has no events and no failure, so ct_results answers
       CS_CMD_DONE once and then CS_END_RESULTS. */
    command empty;
    /* ci is the index of the command and ei that of the next event to play in it. inResult is set
       while a row or status result is open; ct_res_info, ct_describe, ct_bind and ct_fetch refuse
       to work without it. */
    int ci, ei, failReported, inResult, resultType, statusPending;
    const event* rows;
    CS_INT statusValue;
    bind binds[MAXCOLS];
};

/* Guards the scenario pointer and serialises writes to the log file. */
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static scenario* g_scenario;
/* The single context handed to every caller; the calls that take a context ignore it. */
static struct _cs_context g_context;

/* Takes g_mutex, which is not recursive, so a caller must not hold it. The file is opened in
   append mode and closed again for each line, so a reader finds the line as soon as the logged
   call has moved on. */
static void logline(const char* fmt, ...)
{
    const char* path = getenv("STANDIN_LOG");
    if (!path)
        return;
    pthread_mutex_lock(&g_mutex);
    FILE* f = fopen(path, "a");
    if (f) {
        va_list ap;
        va_start(ap, fmt);
        vfprintf(f, fmt, ap);
        va_end(ap);
        fputc('\n', f);
        fclose(f);
    }
    pthread_mutex_unlock(&g_mutex);
}

/* The pointer stays valid after the lock is released, because scenarios are never freed. */
static scenario* current(void)
{
    pthread_mutex_lock(&g_mutex);
    scenario* s = g_scenario;
    pthread_mutex_unlock(&g_mutex);
    return s;
}

/* Tells whether the scenario scripts a failure for this name. Without a scenario nothing fails. */
static int failing(const char* name)
{
    scenario* s = current();
    if (!s)
        return 0;
    char key[80];
    /* The blanks on both sides make this a whole-word search: "fail ct_init" is held as " ct_init
       ", which a longer name containing ct_init would not match. One fail line may therefore list
       several names. */
    snprintf(key, sizeof key, " %s ", name);
    return strstr(s->fails, key) != NULL;
}

/* ---- scenario file ---- */

static CS_INT typeByName(const char* t, CS_INT* maxlen)
{
    static const struct { const char* name; CS_INT type; CS_INT len; } types[] = {
        {"char", CS_CHAR_TYPE, 255}, {"varchar", CS_VARCHAR_TYPE, 255}, {"text", CS_TEXT_TYPE, 32768},
        {"tinyint", CS_TINYINT_TYPE, 1}, {"smallint", CS_SMALLINT_TYPE, 2}, {"int", CS_INT_TYPE, 4},
        {"real", CS_REAL_TYPE, 4}, {"float", CS_FLOAT_TYPE, 8}, {"bit", CS_BIT_TYPE, 1},
        {"datetime", CS_DATETIME_TYPE, 8}, {"smalldatetime", CS_DATETIME4_TYPE, 4},
        {"money", CS_MONEY_TYPE, 8}, {"smallmoney", CS_MONEY4_TYPE, 4}, {"bigint", CS_BIGINT_TYPE, 8},
        {"unichar", CS_UNICHAR_TYPE, 512},
    };
    for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i)
        if (strcmp(t, types[i].name) == 0) {
            *maxlen = types[i].len;
            return types[i].type;
        }
    *maxlen = 255;
    /* An unlisted word is read as a type number with a length of 255, so "47" gives type 47. A
       word that is not a number gives type 0. */
    return (CS_INT)atoi(t);
}

/* Extends an array of n elements by one and clears the new one, for example from 2 to 3 elements
   with index 2 zeroed. The block may move, so pointers into the old array are dead afterwards.
   Running out of memory aborts the process. */
static void* grow(void* p, int n, size_t size)
{
    void* q = realloc(p, (size_t)(n + 1) * size);
    if (!q)
        abort();
    memset((char*)q + (size_t)n * size, 0, size);
    return q;
}

/* Appends an event to the last command of the batch. The pointer returned holds only until the
   next event is added to that command, as growing may move the array. */
static event* addEvent(batch* b, int kind)
{
    /* Events may come before any cmd line; they then open the first command themselves. A cmd line
       at the very start opens that same first command, so no empty one precedes it. */
    if (b->ncmds == 0) {
        b->cmds = grow(b->cmds, b->ncmds, sizeof(command));
        b->ncmds = 1;
    }
    command* c = &b->cmds[b->ncmds - 1];
    c->events = grow(c->events, c->nevents, sizeof(event));
    event* e = &c->events[c->nevents++];
    e->kind = kind;
    return e;
}

/* Searches backwards through the whole batch, so a row line finds its columns even when messages
   or delays stand in between. */
static const event* lastRows(batch* b)
{
    for (int ci = b->ncmds - 1; ci >= 0; --ci)
        for (int ei = b->cmds[ci].nevents - 1; ei >= 0; --ei)
            if (b->cmds[ci].events[ei].kind == EV_ROWS)
                return &b->cmds[ci].events[ei];
    return NULL;
}

/* Parses the file line by line in two modes: outside a batch while b is null, inside one until its
   end line. Unknown words are ignored in both, so a sql line met before the end of the previous
   batch does not open a new one. */
static scenario* readScenario(const char* path)
{
    FILE* f = path ? fopen(path, "r") : NULL;
    scenario* s = calloc(1, sizeof *s);
    if (!s)
        abort();
    strcpy(s->fails, " ");
    s->loginMessage[0] = '\0';
    /* No path or no readable file gives an empty scenario: no call is scripted to fail, every
       connect meets an unknown server, and any SQL would run without results. */
    if (!f)
        return s;
    char* line = NULL;
    size_t cap = 0;
    ssize_t n;
    batch* b = NULL;
    /* Points at the link to fill next, which appends batches in file order without walking the
       list. */
    batch** tail = &s->batches;
    while ((n = getline(&line, &cap, f)) >= 0) {
        /* Strips CR as well as LF, since the SQL of a batch is compared exactly and a leftover CR
           would stop it from matching. */
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            line[--n] = '\0';
        char* p = line;
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p == '\0' || *p == '#')
            continue;
        char word[32] = {0};
        sscanf(p, "%31s", word);
        char* rest = p + strlen(word);
        while (*rest == ' ')
            ++rest;
        if (!b) {
            if (strcmp(word, "fail") == 0) {
                strncat(s->fails, rest, sizeof s->fails - strlen(s->fails) - 2);
                strcat(s->fails, " ");
            } else if (strcmp(word, "login") == 0) {
                login* l = calloc(1, sizeof *l);
                char sv[256] = {0}, us[256] = {0}, pw[256] = {0};
                sscanf(rest, "%255s %255s %255s", sv, us, pw);
                l->server = strdup(sv);
                l->user = strdup(us);
                /* sscanf splits at blanks and cannot yield an empty field, hence the "-" notation.
                   A line that leaves the password out gives an empty one too. */
                l->password = strdup(strcmp(pw, "-") == 0 ? "" : pw);
                l->next = s->logins;
                s->logins = l;
            } else if (strcmp(word, "stall") == 0) {
                stall* st = calloc(1, sizeof *st);
                char sv[256] = {0};
                sscanf(rest, "%255s %d", sv, &st->ms);
                st->server = strdup(sv);
                st->next = s->stalls;
                s->stalls = st;
            } else if (strcmp(word, "login-message") == 0) {
                size_t k = 0;
                for (const char* q = rest; *q && k < sizeof s->loginMessage - 1; ++q) {
                    /* The two characters backslash and n become one line break; the extra step
                       skips the n. Any other backslash is copied as it is. */
                    if (q[0] == '\\' && q[1] == 'n') {
                        s->loginMessage[k++] = '\n';
                        ++q;
                    } else {
                        s->loginMessage[k++] = *q;
                    }
                }
                s->loginMessage[k] = '\0';
            } else if (strcmp(word, "sql") == 0 || strcmp(word, "sqlprefix") == 0) {
                b = calloc(1, sizeof *b);
                b->sql = strdup(rest);
                /* The fourth character tells the two words apart: it is the closing NUL in "sql"
                   and a p in "sqlprefix". */
                b->prefix = word[3] == 'p';
                *tail = b;
                tail = &b->next;
            }
            continue;
        }
        if (strcmp(word, "end") == 0) {
            b = NULL;
        } else if (strcmp(word, "sendfail") == 0) {
            b->sendfail = 1;
        } else if (strcmp(word, "cmd") == 0) {
            b->cmds = grow(b->cmds, b->ncmds, sizeof(command));
            b->ncmds++;
        } else if (strcmp(word, "cmdfail") == 0) {
            /* Like an event, cmdfail opens the first command if there is none yet, so a batch
               holding only this line still has a command that can fail. */
            if (b->ncmds == 0) {
                b->cmds = grow(b->cmds, b->ncmds, sizeof(command));
                b->ncmds = 1;
            }
            b->cmds[b->ncmds - 1].failed = 1;
        } else if (strcmp(word, "rows") == 0) {
            event* e = addEvent(b, EV_ROWS);
            char* save = NULL;
            for (char* tok = strtok_r(rest, " ", &save); tok && e->ncols < MAXCOLS; tok = strtok_r(NULL, " ", &save)) {
                e->cols = grow(e->cols, e->ncols, sizeof(column));
                column* c = &e->cols[e->ncols++];
                /* Both colons are located before either is overwritten. From "title:varchar:40"
                   the cuts leave the name title, the type varchar and the length 40; "title" alone
                   becomes a char column of the default length. */
                char* t1 = strchr(tok, ':');
                char* t2 = t1 ? strchr(t1 + 1, ':') : NULL;
                if (t1)
                    *t1 = '\0';
                if (t2)
                    *t2 = '\0';
                if (strcmp(tok, "-") != 0)
                    snprintf(c->name, sizeof c->name, "%s", tok);
                c->type = typeByName(t1 ? t1 + 1 : "char", &c->maxlen);
                /* Comes after typeByName, which has just written the default length of the type. */
                if (t2)
                    c->maxlen = atoi(t2 + 1);
            }
        } else if (strcmp(word, "row") == 0) {
            const event* rows = lastRows(b);
            int ncols = rows ? rows->ncols : 0; /* before addEvent moves the events */
            event* e = addEvent(b, EV_ROW);
            /* One spare element keeps the allocation from being of size zero when no row result
               came before. */
            e->values = calloc((size_t)ncols + 1, sizeof(char*));
            char* q = rest;
            for (int i = 0; i < ncols; ++i) {
                /* With three columns, "1|NULL|x" gives "1", null and "x". Columns beyond the last
                   bar are null, an empty field between bars is an empty string, and surplus fields
                   are dropped. */
                char* bar = q ? strchr(q, '|') : NULL;
                if (bar)
                    *bar = '\0';
                e->values[i] = (q && strcmp(q, "NULL") != 0) ? strdup(q) : NULL;
                q = bar ? bar + 1 : NULL;
            }
            e->nvalues = ncols;
        } else if (strcmp(word, "status") == 0) {
            addEvent(b, EV_STATUS)->number = atoi(rest);
        } else if (strcmp(word, "msg") == 0) {
            event* e = addEvent(b, EV_MSG);
            int used = 0;
            /* %n stores how many characters were read so far, including the blanks after the
               severity. For "5701 10 Changed" that is 8, so the text starts at the C. If the
               numbers cannot be read, used stays 0 and the whole rest becomes the text. */
            sscanf(rest, "%d %d %n", &e->number, &e->severity, &used);
            e->text = strdup(rest + used);
        } else if (strcmp(word, "delay") == 0) {
            addEvent(b, EV_DELAY)->number = atoi(rest);
        } else if (strcmp(word, "rowfail") == 0) {
            addEvent(b, EV_ROWFAIL);
        }
    }
    free(line);
    fclose(f);
    return s;
}

/* ---- dates and values ---- */

static long daysFromCivil(long y, unsigned m, unsigned d)
{
    y -= m <= 2;
    /* Division truncates towards zero in C, so negative years are shifted first to round down; yoe
       then stays within 0 to 399. */
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = (unsigned)(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (long)doe - 719468;
}

/* The inverse of daysFromCivil. For -25567 the steps give era 4, doe 109513, yoe 299, doy 306 and
   mp 10, which is 1 January; the year is 299 + 1600 + 1 = 1900, the last 1 because January belongs
   to the year counted from the March before. */
static void civilFromDays(long z, int* y, int* m, int* d)
{
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = (unsigned)(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = (int)(doy - (153 * mp + 2) / 5 + 1);
    *m = (int)(mp < 10 ? mp + 3 : mp - 9);
    *y = (int)(yoe + era * 400 + (*m <= 2));
}

/* Datetime values count their days from 1900-01-01, while the two date functions count from
   1970-01-01; this is the shift between them. */
static const long kEpoch1900 = -25567; /* days from 1970-01-01 back to 1900-01-01 */

static void parseDate(const char* v, long* days, long* ms)
{
    /* Parts missing from the text keep these defaults, so a date alone means midnight. */
    int y = 1900, mo = 1, d = 1, h = 0, mi = 0, sec = 0, milli = 0;
    /* The fraction is read as a whole number of milliseconds, so it needs all three digits: ".500"
       is half a second, ".5" only 5 ms. */
    sscanf(v, "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &sec, &milli);
    *days = daysFromCivil(y, (unsigned)mo, (unsigned)d) - kEpoch1900;
    *ms = ((h * 60L + mi) * 60L + sec) * 1000L + milli;
}

/* Writes a scenario value in the column's type into a bound buffer. */
static void storeValue(const column* c, const char* v, const bind* b)
{
    /* An unbound column is left out altogether, its indicator included. */
    if (!b->buffer)
        return;
    if (b->indicator)
        *b->indicator = v ? 0 : -1;
    if (!v) {
        /* A null clears the whole bound buffer, so that no value of the previous row is left in
           it. */
        if (b->maxlen > 0)
            memset(b->buffer, 0, (size_t)b->maxlen);
        return;
    }
    unsigned char tmp[64];
    size_t size = 0;
    memset(tmp, 0, sizeof tmp);
    /* The column's type decides the layout, not the type given to ct_bind. Numbers and dates are
       written at their full size whatever length was bound, so the buffer has to hold the column's
       type. */
    switch (c->type) {
    case CS_TINYINT_TYPE: case CS_BIT_TYPE: tmp[0] = (unsigned char)atoi(v); size = 1; break;
    case CS_SMALLINT_TYPE: { int16_t x = (int16_t)atoi(v); memcpy(tmp, &x, 2); size = 2; break; }
    case CS_INT_TYPE: { int32_t x = (int32_t)strtol(v, NULL, 10); memcpy(tmp, &x, 4); size = 4; break; }
    case CS_BIGINT_TYPE: { int64_t x = strtoll(v, NULL, 10); memcpy(tmp, &x, 8); size = 8; break; }
    case CS_REAL_TYPE: { float x = strtof(v, NULL); memcpy(tmp, &x, 4); size = 4; break; }
    case CS_FLOAT_TYPE: { double x = strtod(v, NULL); memcpy(tmp, &x, 8); size = 8; break; }
    case CS_MONEY_TYPE: {
        /* Money is a 64-bit count of ten-thousandths. The half is added in the direction of the
           sign because the cast cuts off towards zero: "12.34" gives 123400 and "-1.5" gives
           -15000. */
        int64_t x = (int64_t)(strtod(v, NULL) * 10000.0 + (v[0] == '-' ? -0.5 : 0.5));
        CS_MONEY m = {(CS_INT)(x >> 32), (CS_UINT)(x & 0xffffffffu)};
        memcpy(tmp, &m, sizeof m);
        size = sizeof m;
        break;
    }
    case CS_MONEY4_TYPE: {
        CS_MONEY4 m = {(CS_INT)(strtod(v, NULL) * 10000.0 + (v[0] == '-' ? -0.5 : 0.5))};
        memcpy(tmp, &m, sizeof m);
        size = sizeof m;
        break;
    }
    case CS_DATETIME_TYPE: {
        long days, ms;
        parseDate(v, &days, &ms);
        /* Time of day is held in ticks of 1/300 second, so 500 ms becomes 150. The division drops
           the remainder: 5 ms becomes a single tick, which crack reads back as 3 ms. */
        CS_DATETIME dt = {(CS_INT)days, (CS_INT)(ms * 300 / 1000)};
        memcpy(tmp, &dt, sizeof dt);
        size = sizeof dt;
        break;
    }
    case CS_DATETIME4_TYPE: {
        long days, ms;
        parseDate(v, &days, &ms);
        /* This type holds whole minutes, so seconds and milliseconds are dropped. */
        CS_DATETIME4 dt = {(CS_USHORT)days, (CS_USHORT)(ms / 60000)};
        memcpy(tmp, &dt, sizeof dt);
        size = sizeof dt;
        break;
    }
    default: {
        /* character data: padded with NULs to the bound length, as asked */
        size_t len = strlen(v);
        /* A bound length of zero or less leaves no room, and nothing is copied. */
        size_t room = b->maxlen > 0 ? (size_t)b->maxlen : 0;
        if (room == 0)
            return;
        /* These formats keep the last byte for a NUL: with a bound length of 5, "abcdef" is stored
           as "abcd" and a NUL. Other formats may fill the buffer completely, add no terminator and
           leave the bytes after a shorter text untouched. */
        if (b->format == CS_FMT_PADNULL || b->format == CS_FMT_NULLTERM) {
            if (len > room - 1)
                len = room - 1;
            memset(b->buffer, 0, room);
        } else if (len > room) {
            len = room;
        }
        memcpy(b->buffer, v, len);
        return;
    }
    }
    memcpy(b->buffer, tmp, size);
}

/* ---- messages ---- */

static void storeMessage(CS_CONNECTION* con, const stored* m)
{
    if (!con->diag || con->nstored >= con->limit || con->nstored >= 8)
        return;
    con->msgs[con->nstored++] = *m;
}

/* Builds a server message and hands it to the callback if there is one, else to the in-line store,
   never to both. No lock is held here, so the callback may itself call ct_cancel on this
   connection. */
static void serverMessage(CS_CONNECTION* con, CS_INT number, CS_INT severity, const char* text)
{
    stored m;
    memset(&m, 0, sizeof m);
    m.type = CS_SERVERMSG_TYPE;
    m.s.msgnumber = number;
    m.s.severity = severity;
    /* Cuts the text to the size of the field; the length is measured afterwards, so it describes
       what was actually kept. */
    snprintf(m.s.text, sizeof m.s.text, "%s", text);
    m.s.textlen = (CS_INT)strlen(m.s.text);
    logline("server message %d severity %d", number, severity);
    if (con->servercb)
        con->servercb(&g_context, con, &m.s);
    else
        storeMessage(con, &m);
}

/* The same path for messages of the client library, with its own callback; unlike a server
   message, it leaves no log line. */
static void clientMessage(CS_CONNECTION* con, CS_INT number, CS_INT severity, const char* text)
{
    stored m;
    memset(&m, 0, sizeof m);
    m.type = CS_CLIENTMSG_TYPE;
    m.c.msgnumber = number;
    m.c.severity = severity;
    snprintf(m.c.msgstring, sizeof m.c.msgstring, "%s", text);
    m.c.msgstringlen = (CS_INT)strlen(m.c.msgstring);
    if (con->clientcb)
        con->clientcb(&g_context, con, &m.c);
    else
        storeMessage(con, &m);
}

/* Reads the flag without clearing it, so one attention is seen by each later call until it is
   reset. */
static int attention(CS_CONNECTION* con)
{
    pthread_mutex_lock(&con->mutex);
    int a = con->attn;
    pthread_mutex_unlock(&con->mutex);
    return a;
}

/* Waits ms milliseconds or until an attention arrives; 1 when cancelled. */
static int waitOrCancel(CS_CONNECTION* con, int ms)
{
    struct timespec until;
    /* The condition variable was created with default attributes and therefore measures against
       CLOCK_REALTIME; the deadline has to come from the same clock. */
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (long)(ms % 1000) * 1000000L;
    /* Carries a full second over, as a timespec needs fewer than 1000000000 ns: at 0.7 s past the
       second, 1500 ms gives 1200000000 ns, so one more second and 200000000 ns. An invalid value
       would make the wait return at once with another error, and the loop would spin. */
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&con->mutex);
    /* The loop absorbs wake-ups without an attention. Because the deadline is absolute, waiting
       again does not lengthen the pause. An attention that is already pending returns without any
       wait. */
    while (!con->attn) {
        if (pthread_cond_timedwait(&con->cond, &con->mutex, &until) == ETIMEDOUT)
            break;
    }
    int a = con->attn;
    pthread_mutex_unlock(&con->mutex);
    return a;
}

/* ---- CS-Library ---- */

EXPORT CS_RETCODE cs_ctx_global(CS_INT version, CS_CONTEXT** ctx)
{
    scenario* s = readScenario(getenv("STANDIN_SCENARIO"));
    pthread_mutex_lock(&g_mutex);
    s->earlier = g_scenario; /* earlier scenarios stay: commands may still point into them */
    g_scenario = s;
    pthread_mutex_unlock(&g_mutex);
    /* Has to come after the unlock, as logline takes g_mutex itself. The new scenario is already
       in place, so its fail line governs this very call. */
    logline("cs_ctx_global %d", version);
    if (failing("cs_ctx_global") || !ctx)
        return CS_FAIL;
    *ctx = &g_context;
    return CS_SUCCEED;
}

EXPORT CS_RETCODE cs_ctx_drop(CS_CONTEXT* ctx)
{
    (void)ctx;
    logline("cs_ctx_drop");
    return CS_SUCCEED;
}

EXPORT CS_RETCODE cs_config(CS_CONTEXT* ctx, CS_INT action, CS_INT property, CS_VOID* buffer, CS_INT buflen,
                            CS_INT* outlen)
{
    (void)ctx;
    (void)outlen;
    if (action == CS_SET && property == CS_APPNAME && buffer)
        logline("cs_config appname %.*s", (int)buflen, (const char*)buffer);
    return CS_SUCCEED;
}

/* Reads a numeric value of the given type as a double and returns 1. For other types it returns 0
   and leaves out untouched, which cs_convert uses as its test for numbers. memcpy is used because
   the data need not be aligned. */
static int toDouble(CS_INT type, const void* p, double* out)
{
    switch (type) {
    case CS_TINYINT_TYPE: case CS_BIT_TYPE: *out = *(const unsigned char*)p; return 1;
    case CS_SMALLINT_TYPE: { int16_t x; memcpy(&x, p, 2); *out = x; return 1; }
    case CS_INT_TYPE: { int32_t x; memcpy(&x, p, 4); *out = x; return 1; }
    case CS_BIGINT_TYPE: { int64_t x; memcpy(&x, p, 8); *out = (double)x; return 1; }
    case CS_REAL_TYPE: { float x; memcpy(&x, p, 4); *out = x; return 1; }
    case CS_FLOAT_TYPE: { double x; memcpy(&x, p, 8); *out = x; return 1; }
    case CS_MONEY_TYPE: {
        CS_MONEY m;
        memcpy(&m, p, sizeof m);
        *out = (double)(int64_t)(((uint64_t)(uint32_t)m.mnyhigh << 32) | m.mnylow) / 10000.0;
        return 1;
    }
    case CS_MONEY4_TYPE: { CS_MONEY4 m; memcpy(&m, p, sizeof m); *out = m.mny4 / 10000.0; return 1; }
    default: return 0;
    }
}

/* Splits either datetime type into its calendar parts and returns 0 for any other type. Both are
   first brought to days since 1900 and milliseconds since midnight. */
static int crack(CS_INT type, const void* value, CS_DATEREC* rec)
{
    long days, ms;
    if (type == CS_DATETIME_TYPE) {
        CS_DATETIME dt;
        memcpy(&dt, value, sizeof dt);
        days = dt.dtdays;
        /* Turns ticks of 1/300 second back into milliseconds: 150 * 10 / 3 = 500. */
        ms = (long)dt.dttime * 10 / 3;
    } else if (type == CS_DATETIME4_TYPE) {
        CS_DATETIME4 dt;
        memcpy(&dt, value, sizeof dt);
        days = dt.days;
        ms = dt.minutes * 60000L;
    } else {
        return 0;
    }
    int y, m, d;
    civilFromDays(days + kEpoch1900, &y, &m, &d);
    memset(rec, 0, sizeof *rec);
    rec->dateyear = y;
    /* Months count from 0 here, which lets cs_convert use the field directly as an index into its
       month names. */
    rec->datemonth = m - 1;
    rec->datedmonth = d;
    rec->datehour = (CS_INT)(ms / 3600000L);
    rec->dateminute = (CS_INT)(ms / 60000L % 60);
    rec->datesecond = (CS_INT)(ms / 1000 % 60);
    rec->datemsecond = (CS_INT)(ms % 1000);
    /* Day 0, 1900-01-01, was a Monday, so adding 1 makes Sunday 0 and Monday 1. */
    rec->datedweek = (CS_INT)((days + 1) % 7);
    return 1;
}

/* Two targets are supported: a double, for numeric sources only, and character data ended by a
   NUL. Anything else fails. */
EXPORT CS_RETCODE cs_convert(CS_CONTEXT* ctx, CS_DATAFMT* srcfmt, CS_VOID* srcdata, CS_DATAFMT* destfmt,
                             CS_VOID* destdata, CS_INT* resultlen)
{
    (void)ctx;
    if (!srcfmt || !srcdata || !destfmt || !destdata)
        return CS_FAIL;
    double d = 0;
    if (destfmt->datatype == CS_FLOAT_TYPE) {
        if (!toDouble(srcfmt->datatype, srcdata, &d))
            return CS_FAIL;
        memcpy(destdata, &d, sizeof d);
        if (resultlen)
            *resultlen = sizeof d;
        return CS_SUCCEED;
    }
    if (destfmt->datatype != CS_CHAR_TYPE || destfmt->maxlength < 1)
        return CS_FAIL;
    char text[512];
    CS_DATEREC rec;
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (srcfmt->datatype == CS_INT_TYPE || srcfmt->datatype == CS_SMALLINT_TYPE ||
        srcfmt->datatype == CS_TINYINT_TYPE || srcfmt->datatype == CS_BIT_TYPE) {
        toDouble(srcfmt->datatype, srcdata, &d);
        snprintf(text, sizeof text, "%.0f", d);
    } else if (srcfmt->datatype == CS_BIGINT_TYPE) {
        /* Printed from the integer itself, because a double holds whole numbers exactly only up to
           53 bits. */
        int64_t x;
        memcpy(&x, srcdata, 8);
        snprintf(text, sizeof text, "%lld", (long long)x);
    } else if (srcfmt->datatype == CS_MONEY_TYPE || srcfmt->datatype == CS_MONEY4_TYPE) {
        toDouble(srcfmt->datatype, srcdata, &d);
        /* Four decimals are stored but two are shown: 12.3456 is printed as 12.35. */
        snprintf(text, sizeof text, "%.2f", d);
    } else if (toDouble(srcfmt->datatype, srcdata, &d)) {
        snprintf(text, sizeof text, "%g", d);
    } else if (crack(srcfmt->datatype, srcdata, &rec)) {
        /* Twelve-hour clock: 15 becomes 3 PM, while 0 and 12 are both shown as 12. 15:04 on 2
           January 2024 is printed as "Jan  2 2024  3:04PM". */
        int h = rec.datehour % 12;
        snprintf(text, sizeof text, "%s %2d %d %2d:%02d%s", months[rec.datemonth], rec.datedmonth, rec.dateyear,
                 h == 0 ? 12 : h, rec.dateminute, rec.datehour < 12 ? "AM" : "PM");
    } else {
        /* other types are taken as character data of the given length */
        size_t n = srcfmt->maxlength > 0 ? (size_t)srcfmt->maxlength : 0;
        /* The source need not end in a NUL: the search stops at its given length or at what fits
           in text, whichever is less. */
        n = strnlen((const char*)srcdata, n < sizeof text - 1 ? n : sizeof text - 1);
        memcpy(text, srcdata, n);
        text[n] = '\0';
    }
    size_t n = strlen(text);
    /* maxlength counts the closing NUL but resultlen does not. With a maxlength of 4, "12345"
       becomes "123" and the length reported is 3. */
    if (n > (size_t)destfmt->maxlength - 1)
        n = (size_t)destfmt->maxlength - 1;
    memcpy(destdata, text, n);
    ((char*)destdata)[n] = '\0';
    if (resultlen)
        *resultlen = (CS_INT)n;
    return CS_SUCCEED;
}

EXPORT CS_RETCODE cs_dt_crack(CS_CONTEXT* ctx, CS_INT datetype, CS_VOID* dateval, CS_DATEREC* daterec)
{
    (void)ctx;
    if (!dateval || !daterec)
        return CS_FAIL;
    return crack(datetype, dateval, daterec) ? CS_SUCCEED : CS_FAIL;
}

/* ---- CT-Library ---- */

EXPORT CS_RETCODE ct_init(CS_CONTEXT* ctx, CS_INT version)
{
    (void)ctx;
    logline("ct_init %d", version);
    return failing("ct_init") ? CS_FAIL : CS_SUCCEED;
}

EXPORT CS_RETCODE ct_exit(CS_CONTEXT* ctx, CS_INT option)
{
    (void)ctx;
    logline("ct_exit %s", option == CS_FORCE_EXIT ? "FORCE" : "UNUSED");
    return CS_SUCCEED;
}

/* The handle starts zeroed: not connected, no callbacks, message store off and no log-in time-out.
   It is freed by ct_con_drop. */
EXPORT CS_RETCODE ct_con_alloc(CS_CONTEXT* ctx, CS_CONNECTION** con)
{
    (void)ctx;
    logline("ct_con_alloc");
    if (failing("ct_con_alloc") || !con)
        return CS_FAIL;
    CS_CONNECTION* c = calloc(1, sizeof *c);
    if (!c)
        return CS_FAIL;
    pthread_mutex_init(&c->mutex, NULL);
    pthread_cond_init(&c->cond, NULL);
    /* A limit of zero would make storeMessage drop everything, so the default is the full store. */
    c->limit = 8;
    *con = c;
    return CS_SUCCEED;
}

/* Accepts only setting, and only the user, the password and the log-in time-out; every other
   property or action fails. The values are copied, so the caller's buffer may go afterwards. */
EXPORT CS_RETCODE ct_con_props(CS_CONNECTION* con, CS_INT action, CS_INT property, CS_VOID* buffer,
                               CS_INT buflen, CS_INT* outlen)
{
    (void)buflen;
    (void)outlen;
    if (!con || action != CS_SET || failing("ct_con_props"))
        return CS_FAIL;
    if (property == CS_USERNAME)
        snprintf(con->user, sizeof con->user, "%s", (const char*)buffer);
    else if (property == CS_PASSWORD)
        snprintf(con->password, sizeof con->password, "%s", (const char*)buffer);
    else if (property == CS_LOGIN_TIMEOUT) {
        con->loginTimeout = *(const CS_INT*)buffer;
        logline("ct_con_props login timeout %d", con->loginTimeout);
    }
    else
        return CS_FAIL;
    return CS_SUCCEED;
}

/* Frees the handle and its mutex, which ct_cmd_drop still locks; commands must therefore be
   dropped before their connection. */
EXPORT CS_RETCODE ct_con_drop(CS_CONNECTION* con)
{
    if (!con)
        return CS_FAIL;
    logline("ct_con_drop");
    pthread_mutex_destroy(&con->mutex);
    pthread_cond_destroy(&con->cond);
    free(con);
    return CS_SUCCEED;
}

/* Plays any stall for the server first, then checks the log-ins. A failure is reported both by the
   return value and by a message: 20003 for a stall cut short, 20009 for an unknown server, 4002
   for wrong credentials. */
EXPORT CS_RETCODE ct_connect(CS_CONNECTION* con, CS_CHAR* server, CS_INT snamelen)
{
    if (!con || !server)
        return CS_FAIL;
    char name[256];
    size_t n = snamelen == CS_NULLTERM ? strlen(server) : (size_t)snamelen;
    if (n > sizeof name - 1)
        n = sizeof name - 1;
    memcpy(name, server, n);
    name[n] = '\0';
    logline("ct_connect %s user %s", name, con->user);
    scenario* s = current();
    for (stall* st = s ? s->stalls : NULL; st; st = st->next) {
        if (strcmp(st->server, name) != 0)
            continue;
        /* Waits for the shorter of the two times. A time-out of 2 s against a stall of 5000 ms
           gives 2000, which is below the stall and so counts as timed out. Against a stall of 1000
           ms the full stall passes and the log-in lines decide. */
        const int limit = con->loginTimeout > 0 && con->loginTimeout * 1000 < st->ms ? con->loginTimeout * 1000 : st->ms;
        const int cancelled = waitOrCancel(con, limit);
        logline("ct_connect %s stalled %s", name, cancelled ? "cancelled" : limit < st->ms ? "timed out" : "done");
        if (cancelled || limit < st->ms) {
            /* Uses up the attention that ended the wait; left set, it would cancel the next
               connect or result on this handle at once. */
            pthread_mutex_lock(&con->mutex);
            con->attn = 0;
            pthread_mutex_unlock(&con->mutex);
            clientMessage(con, 20003, 6, "Read from the server has timed out");
            return CS_FAIL;
        }
    }
    int known = 0;
    for (login* l = s ? s->logins : NULL; l; l = l->next) {
        if (strcmp(l->server, name) != 0)
            continue;
        /* Remembers that the server exists, so that a mismatch is answered as a wrong log-in and
           not as a missing server. */
        known = 1;
        if (strcmp(l->user, con->user) == 0 && strcmp(l->password, con->password) == 0) {
            con->connected = 1;
            return CS_SUCCEED;
        }
    }
    if (known)
        serverMessage(con, 4002, 14, s->loginMessage[0] ? s->loginMessage : "Login failed.");
    else
        clientMessage(con, 20009, 9, "Unable to connect: server is unavailable or does not exist");
    return CS_FAIL;
}

EXPORT CS_RETCODE ct_close(CS_CONNECTION* con, CS_INT option)
{
    if (!con)
        return CS_FAIL;
    logline("ct_close %s", option == CS_FORCE_CLOSE ? "FORCE" : "UNUSED");
    /* From here on ct_send refuses commands of this connection until another connect succeeds. */
    con->connected = 0;
    return CS_SUCCEED;
}

/* Installs one of the two message callbacks. A null function removes it again, and messages then
   go to the in-line store. */
EXPORT CS_RETCODE ct_callback(CS_CONTEXT* ctx, CS_CONNECTION* con, CS_INT action, CS_INT type, CS_VOID* func)
{
    (void)ctx;
    if (!con || action != CS_SET)
        return CS_FAIL;
    if (type == CS_SERVERMSG_CB)
        con->servercb = (CS_SERVERMSG_FUNC)func;
    else if (type == CS_CLIENTMSG_CB)
        con->clientcb = (CS_CLIENTMSG_FUNC)func;
    else
        return CS_FAIL;
    return CS_SUCCEED;
}

/* Access to the in-line store: switch it on, limit it, read from it and clear it. Reading does not
   remove a message. */
EXPORT CS_RETCODE ct_diag(CS_CONNECTION* con, CS_INT operation, CS_INT type, CS_INT index, CS_VOID* buffer)
{
    if (!con)
        return CS_FAIL;
    switch (operation) {
    case CS_INIT:
        con->diag = 1;
        return CS_SUCCEED;
    case CS_MSGLIMIT:
        if (!buffer)
            return CS_FAIL;
        /* A limit above 8 has no further effect, since storeMessage also stops at the size of the
           array. */
        con->limit = *(const CS_INT*)buffer;
        return CS_SUCCEED;
    case CS_GET: {
        int seen = 0;
        for (int i = 0; i < con->nstored; ++i) {
            /* The index counts from 1 and only over messages of the requested type. With server,
               client, server stored, index 2 for server messages is the third slot. */
            if (con->msgs[i].type != type || ++seen != index)
                continue;
            if (type == CS_SERVERMSG_TYPE)
                memcpy(buffer, &con->msgs[i].s, sizeof(CS_SERVERMSG));
            else
                memcpy(buffer, &con->msgs[i].c, sizeof(CS_CLIENTMSG));
            return CS_SUCCEED;
        }
        return -207; /* no such message */
    }
    case CS_CLEAR: {
        int k = 0;
        /* Moves the messages of other types to the front, in their order, and thereby frees the
           slots behind them. With CS_ALLMSG_TYPE none is kept. */
        for (int i = 0; i < con->nstored; ++i)
            if (type != CS_ALLMSG_TYPE && con->msgs[i].type != type)
                con->msgs[k++] = con->msgs[i];
        con->nstored = k;
        return CS_SUCCEED;
    }
    default:
        return CS_FAIL;
    }
}

/* The command argument is ignored; the cancel acts on the connection. An attention only raises the
   flag and wakes a waiting call, which then ends with a cancelled result in its own thread.
   CS_CANCEL_ALL lowers the flag again and takes back the command sent last. */
EXPORT CS_RETCODE ct_cancel(CS_CONNECTION* con, CS_COMMAND* cmd, CS_INT type)
{
    (void)cmd;
    if (!con)
        return CS_FAIL;
    logline("ct_cancel %s", type == CS_CANCEL_ATTN ? "ATTN" : type == CS_CANCEL_ALL ? "ALL" : "OTHER");
    pthread_mutex_lock(&con->mutex);
    if (type == CS_CANCEL_ATTN) {
        con->attn = 1;
        /* Without this wake-up a call in waitOrCancel would notice the attention only at its
           deadline. */
        pthread_cond_broadcast(&con->cond);
    } else if (type == CS_CANCEL_ALL) {
        con->attn = 0;
        if (con->current)
            con->current->sent = 0;
    }
    pthread_mutex_unlock(&con->mutex);
    /* Checked after the state was reset, so a scripted failure changes only the answer: the
       attention is cleared all the same. */
    if (type == CS_CANCEL_ALL && failing("ct_cancel_all"))
        return CS_FAIL;
    return CS_SUCCEED;
}

EXPORT CS_RETCODE ct_cmd_alloc(CS_CONNECTION* con, CS_COMMAND** cmd)
{
    if (!con || !cmd || failing("ct_cmd_alloc"))
        return CS_FAIL;
    CS_COMMAND* c = calloc(1, sizeof *c);
    if (!c)
        return CS_FAIL;
    c->con = con;
    *cmd = c;
    return CS_SUCCEED;
}

EXPORT CS_RETCODE ct_cmd_drop(CS_COMMAND* cmd)
{
    if (!cmd)
        return CS_FAIL;
    logline("ct_cmd_drop");
    pthread_mutex_lock(&cmd->con->mutex);
    /* Otherwise a later CS_CANCEL_ALL would write to the freed command through the connection. */
    if (cmd->con->current == cmd)
        cmd->con->current = NULL;
    pthread_mutex_unlock(&cmd->con->mutex);
    free(cmd->sql);
    free(cmd);
    return CS_SUCCEED;
}

EXPORT CS_RETCODE ct_command(CS_COMMAND* cmd, CS_INT type, CS_CHAR* buffer, CS_INT buflen, CS_INT option)
{
    (void)option;
    if (!cmd || !buffer || type != CS_LANG_CMD)
        return CS_FAIL;
    size_t n = buflen == CS_NULLTERM ? strlen(buffer) : (size_t)buflen;
    free(cmd->sql);
    /* Keeps its own copy, ended by a NUL, so the caller's buffer may be reused; a command handle
       can take new text after each run. */
    cmd->sql = strndup(buffer, n);
    logline("ct_command %s", cmd->sql);
    return failing("ct_command") ? CS_FAIL : CS_SUCCEED;
}

/* Finds the scripted answer for the text and rewinds the command to its beginning. It needs a
   connected handle and text set by ct_command. */
EXPORT CS_RETCODE ct_send(CS_COMMAND* cmd)
{
    if (!cmd || !cmd->sql || !cmd->con->connected)
        return CS_FAIL;
    CS_CONNECTION* con = cmd->con;
    /* Logged before a use statement is applied, so the line shows the database in which the
       statement itself ran. */
    logline("ct_send db=%s %s", con->database, cmd->sql);
    /* Only text starting with exactly "use " changes the recorded database, and all that follows
       becomes the name. This happens even if the batch is scripted to fail in the send. */
    if (strncmp(cmd->sql, "use ", 4) == 0)
        snprintf(con->database, sizeof con->database, "%s", cmd->sql + 4);
    cmd->b = NULL;
    scenario* s = current();
    for (const batch* b = s ? s->batches : NULL; b; b = b->next) {
        if (b->prefix ? strncmp(cmd->sql, b->sql, strlen(b->sql)) == 0 : strcmp(cmd->sql, b->sql) == 0) {
            cmd->b = b;
            break;
        }
    }
    if (cmd->b && cmd->b->sendfail)
        return CS_FAIL;
    cmd->ci = cmd->ei = cmd->failReported = cmd->inResult = cmd->statusPending = 0;
    pthread_mutex_lock(&con->mutex);
    con->current = cmd;
    cmd->sent = 1;
    pthread_mutex_unlock(&con->mutex);
    return CS_SUCCEED;
}

/* Returns the command at the current position, or null when all have been played. A batch found
   but without any command gives null at once, so it ends without CS_CMD_DONE, unlike SQL that
   matches no batch. */
static const command* commandAt(CS_COMMAND* cmd)
{
    if (!cmd->b)
        return cmd->ci == 0 ? &cmd->empty : NULL;
    return cmd->ci < cmd->b->ncmds ? &cmd->b->cmds[cmd->ci] : NULL;
}

/* Plays events until one opens a result or the command ends. A command ends with CS_CMD_DONE, then
   the next one starts; after the last the answer is CS_END_RESULTS. Messages and delays on the way
   are carried out here. */
EXPORT CS_RETCODE ct_results(CS_COMMAND* cmd, CS_INT* result_type)
{
    if (!cmd || !result_type)
        return CS_FAIL;
    CS_CONNECTION* con = cmd->con;
    if (attention(con))
        return CS_CANCELED;
    pthread_mutex_lock(&con->mutex);
    int sent = cmd->sent;
    pthread_mutex_unlock(&con->mutex);
    /* Covers a command that was never sent, has run to its end, or was taken back by
       CS_CANCEL_ALL. */
    if (!sent)
        return CS_END_RESULTS;
    const command* c;
    if (cmd->inResult) {
        /* rows not fetched are skipped */
        c = commandAt(cmd);
        /* Stops at the first message or delay, so that those still take effect in the loop below.
           Rows standing behind them are passed over there by the default case. */
        while (c && cmd->ei < c->nevents &&
               (c->events[cmd->ei].kind == EV_ROW || c->events[cmd->ei].kind == EV_ROWFAIL))
            cmd->ei++;
        cmd->inResult = 0;
    }
    for (;;) {
        c = commandAt(cmd);
        if (!c) {
            pthread_mutex_lock(&con->mutex);
            cmd->sent = 0;
            pthread_mutex_unlock(&con->mutex);
            return CS_END_RESULTS;
        }
        if (cmd->ei >= c->nevents) {
            /* A failed command needs two calls: the first answers CS_CMD_FAIL and leaves the
               position alone, the second finds failReported set and goes on to CS_CMD_DONE. */
            if (c->failed && !cmd->failReported) {
                cmd->failReported = 1;
                *result_type = CS_CMD_FAIL;
                return CS_SUCCEED;
            }
            cmd->ci++;
            cmd->ei = 0;
            cmd->failReported = 0;
            *result_type = CS_CMD_DONE;
            return CS_SUCCEED;
        }
        const event* e = &c->events[cmd->ei++];
        switch (e->kind) {
        case EV_MSG:
            serverMessage(con, e->number, e->severity, e->text);
            /* The message callback may have raised an attention; it must take effect before any
               further event is played. */
            if (attention(con))
                return CS_CANCELED;
            break;
        case EV_DELAY:
            if (waitOrCancel(con, e->number))
                return CS_CANCELED;
            break;
        case EV_ROWS:
            cmd->rows = e;
            cmd->inResult = 1;
            cmd->resultType = CS_ROW_RESULT;
            /* Drops the bindings of the previous result, whose buffers may be gone by now; columns
               have to be bound anew for each result. */
            memset(cmd->binds, 0, sizeof cmd->binds);
            *result_type = CS_ROW_RESULT;
            return CS_SUCCEED;
        case EV_STATUS:
            cmd->statusValue = e->number;
            /* The single row of a status result, to be handed out by the first ct_fetch. */
            cmd->statusPending = 1;
            cmd->inResult = 1;
            cmd->resultType = CS_STATUS_RESULT;
            memset(cmd->binds, 0, sizeof cmd->binds);
            *result_type = CS_STATUS_RESULT;
            return CS_SUCCEED;
        default:
            break;
        }
    }
}

/* Answers only the number of columns, and only while a result is open. A status result counts as
   one column. */
EXPORT CS_RETCODE ct_res_info(CS_COMMAND* cmd, CS_INT type, CS_VOID* buffer, CS_INT buflen, CS_INT* outlen)
{
    (void)buflen;
    if (!cmd || !buffer || type != CS_NUMDATA || !cmd->inResult)
        return CS_FAIL;
    /* a CS_INT, whatever size the caller's buffer has */
    CS_INT n = cmd->resultType == CS_STATUS_RESULT ? 1 : cmd->rows->ncols;
    memcpy(buffer, &n, sizeof n);
    if (outlen)
        *outlen = sizeof n;
    return CS_SUCCEED;
}

#ifndef STANDIN_WITHOUT_CT_DESCRIBE
/* Describes column item, counted from 1. A status result has a single unnamed int column. The
   enclosing condition allows a build in which this entry point does not exist at all. */
EXPORT CS_RETCODE ct_describe(CS_COMMAND* cmd, CS_INT item, CS_DATAFMT* datafmt)
{
    if (!cmd || !datafmt || !cmd->inResult || item < 1)
        return CS_FAIL;
    memset(datafmt, 0, sizeof *datafmt);
    if (cmd->resultType == CS_STATUS_RESULT) {
        if (item != 1)
            return CS_FAIL;
        datafmt->datatype = CS_INT_TYPE;
        datafmt->maxlength = 4;
        return CS_SUCCEED;
    }
    if (item > cmd->rows->ncols)
        return CS_FAIL;
    const column* c = &cmd->rows->cols[item - 1];
    memcpy(datafmt->name, c->name, sizeof datafmt->name);
    datafmt->namelen = (CS_INT)strlen(c->name);
    datafmt->datatype = c->type;
    datafmt->maxlength = c->maxlen;
    return CS_SUCCEED;
}
#endif

/* Only records the target; ct_fetch writes to it later, so buffer and indicator must stay alive
   until the result has been read. The copied argument is never written to. */
EXPORT CS_RETCODE ct_bind(CS_COMMAND* cmd, CS_INT item, CS_DATAFMT* datafmt, CS_VOID* buffer, CS_INT* copied,
                          CS_SMALLINT* indicator)
{
    (void)copied;
    /* The upper limit protects the bind array and is not the column count: binding past the last
       column succeeds and has no effect. */
    if (!cmd || !datafmt || item < 1 || item > MAXCOLS || !cmd->inResult)
        return CS_FAIL;
    bind* b = &cmd->binds[item - 1];
    b->buffer = buffer;
    b->maxlen = datafmt->maxlength;
    b->format = datafmt->format;
    b->type = datafmt->datatype;
    b->indicator = indicator;
    return CS_SUCCEED;
}

/* Delivers one row per call into the bound buffers. Messages and delays between rows are carried
   out on the way to the next row. */
EXPORT CS_RETCODE ct_fetch(CS_COMMAND* cmd, CS_INT type, CS_INT offset, CS_INT option, CS_INT* rows_read)
{
    (void)type;
    (void)offset;
    (void)option;
    if (!cmd)
        return CS_FAIL;
    CS_CONNECTION* con = cmd->con;
    /* Set first, so that every answer except a delivered row reports zero rows. */
    if (rows_read)
        *rows_read = 0;
    if (attention(con))
        return CS_CANCELED;
    if (!cmd->inResult)
        return CS_FAIL;
    if (cmd->resultType == CS_STATUS_RESULT) {
        /* A status result has exactly one row; the second fetch finds the flag cleared and ends
           the data. */
        if (!cmd->statusPending)
            return CS_END_DATA;
        cmd->statusPending = 0;
        static const column statusColumn = {"", CS_INT_TYPE, 4};
        char v[32];
        /* The number goes through text so that storeValue can treat it like any scripted int
           column. */
        snprintf(v, sizeof v, "%d", cmd->statusValue);
        storeValue(&statusColumn, v, &cmd->binds[0]);
        if (rows_read)
            *rows_read = 1;
        return CS_SUCCEED;
    }
    const command* c = commandAt(cmd);
    for (;;) {
        if (!c || cmd->ei >= c->nevents)
            return CS_END_DATA;
        /* Only looked at, not yet consumed: an event that does not belong to this result must stay
           in place for ct_results. The cases that use an event advance ei themselves. */
        const event* e = &c->events[cmd->ei];
        switch (e->kind) {
        case EV_ROW:
            cmd->ei++;
            for (int i = 0; i < e->nvalues && i < cmd->rows->ncols; ++i)
                storeValue(&cmd->rows->cols[i], e->values[i], &cmd->binds[i]);
            if (rows_read)
                *rows_read = 1;
            return CS_SUCCEED;
        case EV_ROWFAIL:
            /* Stepping past the event limits the failure to this one fetch; the next one goes on
               with the row that follows. */
            cmd->ei++;
            return CS_ROW_FAIL;
        case EV_MSG:
            cmd->ei++;
            serverMessage(con, e->number, e->severity, e->text);
            if (attention(con))
                return CS_CANCELED;
            break;
        case EV_DELAY:
            cmd->ei++;
            if (waitOrCancel(con, e->number))
                return CS_CANCELED;
            break;
        default:
            /* A new row or status result ends the current data; the next ct_results opens it. */
            return CS_END_DATA;
        }
    }
}
