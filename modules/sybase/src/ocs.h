/* The Open Client CS-Library and CT-Library as this module calls them: the
 * types, structures, constants and function signatures, written here so the
 * module builds without any client library installed. CS_INT is 32 bits on
 * every platform the libraries ship for (LP64 included); the structures
 * below must keep their layout byte for byte. C, so the test library can be
 * built from the same declarations. */
#ifndef SYBASE_OCS_H
#define SYBASE_OCS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the binary interface of the client libraries: fixed-width base types, opaque handles,
   the structures both sides read and write, the numeric constants, and one pointer type per
   function for symbols resolved at run time. A context owns connections and a connection owns
   commands; a command is filled, sent, and then read through results, describe, bind and fetch.
   Since no library header takes part in the build, the compiler cannot notice a wrong width, value
   or parameter here; it would show only as corrupt data or a crash at run time. */
typedef int32_t CS_INT;
typedef uint32_t CS_UINT;
typedef int16_t CS_SMALLINT;
typedef uint16_t CS_USHORT;
typedef char CS_CHAR;
typedef unsigned char CS_BYTE;
typedef void CS_VOID;
typedef CS_INT CS_RETCODE;
typedef CS_INT CS_MSGNUM;
typedef double CS_FLOAT;

/* Incomplete on purpose: the library allocates and frees these objects, and the module only passes
   their pointers around. */
typedef struct _cs_context CS_CONTEXT;
typedef struct _cs_connection CS_CONNECTION;
typedef struct _cs_command CS_COMMAND;
typedef struct _cs_locale CS_LOCALE;

/* These sizes are part of the structure layouts below, so changing one moves every field behind
   it. */
#define CS_MAX_NAME 132
#define CS_MAX_MSG 1024
#define CS_SQLSTATE_SIZE 8

/* The name and the nine integers take 132 + 36 = 168 bytes, a multiple of 8, so with 64-bit
   pointers locale follows without padding and the structure has 176 bytes. */
typedef struct _cs_datafmt {
    CS_CHAR name[CS_MAX_NAME];
    CS_INT namelen;
    CS_INT datatype;
    CS_INT format;
    CS_INT maxlength;
    CS_INT scale;
    CS_INT precision;
    CS_INT status;
    CS_INT count;
    CS_INT usertype;
    CS_LOCALE* locale;
} CS_DATAFMT;

/* Starts with the message number, whereas CS_CLIENTMSG starts with the severity; the two cannot
   share code that reads by position. Every member is a multiple of 4 bytes, so there is no padding
   and the size is 1332. */
typedef struct _cs_servermsg {
    CS_MSGNUM msgnumber;
    CS_INT state;
    CS_INT severity;
    CS_CHAR text[CS_MAX_MSG];
    CS_INT textlen;
    CS_CHAR svrname[CS_MAX_NAME];
    CS_INT svrnlen;
    CS_CHAR proc[CS_MAX_NAME];
    CS_INT proclen;
    CS_INT line;
    CS_INT status;
    CS_BYTE sqlstate[CS_SQLSTATE_SIZE];
    CS_INT sqlstatelen;
} CS_SERVERMSG;

typedef struct _cs_clientmsg {
    CS_INT severity;
    CS_MSGNUM msgnumber;
    CS_CHAR msgstring[CS_MAX_MSG];
    CS_INT msgstringlen;
    CS_INT osnumber;
    CS_CHAR osstring[CS_MAX_MSG];
    CS_INT osstringlen;
    CS_INT status;
    CS_BYTE sqlstate[CS_SQLSTATE_SIZE];
    CS_INT sqlstatelen;
} CS_CLIENTMSG;

/* The month counts from 0, so January is 0 and printing needs 1 added. */
typedef struct _cs_daterec {
    CS_INT dateyear;
    CS_INT datemonth; /* 0-11 */
    CS_INT datedmonth;
    CS_INT datedyear;
    CS_INT datedweek;
    CS_INT datehour;
    CS_INT dateminute;
    CS_INT datesecond;
    CS_INT datemsecond;
    CS_INT datetzone;
    CS_INT datesecfrac;
    CS_INT datesecprec;
} CS_DATEREC;

/* Noon on 2 January 1900 is dtdays 1 and dttime 43200 x 300 = 12960000. The day count is signed,
   so earlier dates are negative. */
typedef struct _cs_datetime {
    CS_INT dtdays;  /* days since 1 January 1900 */
    CS_INT dttime;  /* 300ths of a second since midnight */
} CS_DATETIME;

/* The short form counts whole minutes since midnight, so noon is 720, and its unsigned day count
   cannot go before 1900. */
typedef struct _cs_datetime4 {
    CS_USHORT days;
    CS_USHORT minutes;
} CS_DATETIME4;

/* One 64-bit count of ten-thousandths in two halves, so 1.00 is mnyhigh 0 and mnylow 10000. The
   high half comes first in memory, so a little-endian machine cannot read the pair as one 64-bit
   integer. */
typedef struct _cs_money {
    CS_INT mnyhigh;
    CS_UINT mnylow;
} CS_MONEY;

typedef struct _cs_money4 {
    CS_INT mny4;
} CS_MONEY4;

/* return codes */
#define CS_SUCCEED 1
/* Failure is 0 but the codes below are negative and so count as true in C: compare with CS_SUCCEED
   instead of testing the bare value. */
#define CS_FAIL 0
#define CS_CANCELED (-202)
#define CS_ROW_FAIL (-203)
/* The normal end of a fetch loop; CS_END_RESULTS is the normal end of the ct_results loop around
   it. */
#define CS_END_DATA (-204)
#define CS_END_RESULTS (-205)

/* arguments */
#define CS_UNUSED (-99999)
/* Given in place of a length, it makes the library measure the string up to its NUL. */
#define CS_NULLTERM (-9)
#define CS_SRC_VALUE (-2562)
#define CS_VERSION_110 1100
#define CS_GET 33
#define CS_SET 34
#define CS_CLEAR 35
#define CS_INIT 36
#define CS_MSGLIMIT 38
#define CS_APPNAME 9102
#define CS_USERNAME 9100
#define CS_PASSWORD 9101
#define CS_LOGIN_TIMEOUT 9116
#define CS_FORCE_EXIT 300
#define CS_FORCE_CLOSE 301
#define CS_SERVERMSG_CB 2
#define CS_CLIENTMSG_CB 3
#define CS_CLIENTMSG_TYPE 4700
#define CS_SERVERMSG_TYPE 4701
#define CS_ALLMSG_TYPE 4702
#define CS_CANCEL_ALL 6001
#define CS_CANCEL_ATTN 6002
#define CS_LANG_CMD 148
#define CS_NUMDATA 803
#define CS_FMT_NULLTERM 1
#define CS_FMT_PADNULL 2

/* result types */
#define CS_ROW_RESULT 4040
#define CS_STATUS_RESULT 4043
#define CS_CMD_DONE 4046
#define CS_CMD_FAIL 4048

/* data types */
#define CS_CHAR_TYPE 0
/* The type numbers have gaps, for example from 20 to 24, and are the library's own values: do not
   renumber them. */
#define CS_BINARY_TYPE 1
#define CS_LONGCHAR_TYPE 2
#define CS_LONGBINARY_TYPE 3
#define CS_TEXT_TYPE 4
#define CS_IMAGE_TYPE 5
#define CS_TINYINT_TYPE 6
#define CS_SMALLINT_TYPE 7
#define CS_INT_TYPE 8
#define CS_REAL_TYPE 9
#define CS_FLOAT_TYPE 10
#define CS_BIT_TYPE 11
#define CS_DATETIME_TYPE 12
#define CS_DATETIME4_TYPE 13
#define CS_MONEY_TYPE 14
#define CS_MONEY4_TYPE 15
#define CS_NUMERIC_TYPE 16
#define CS_DECIMAL_TYPE 17
#define CS_VARCHAR_TYPE 18
#define CS_VARBINARY_TYPE 19
#define CS_LONG_TYPE 20
#define CS_USHORT_TYPE 24
#define CS_UNICHAR_TYPE 25
#define CS_DATE_TYPE 27
#define CS_TIME_TYPE 28
#define CS_UNITEXT_TYPE 29
#define CS_BIGINT_TYPE 30
#define CS_USMALLINT_TYPE 31
#define CS_UINT_TYPE 32
#define CS_UBIGINT_TYPE 33
#define CS_BIGDATETIME_TYPE 35
#define CS_BIGTIME_TYPE 36

/* ct_callback takes the handler as a plain CS_VOID*, so the compiler does not check a handler
   against these two types. */
typedef CS_RETCODE (*CS_SERVERMSG_FUNC)(CS_CONTEXT*, CS_CONNECTION*, CS_SERVERMSG*);
typedef CS_RETCODE (*CS_CLIENTMSG_FUNC)(CS_CONTEXT*, CS_CONNECTION*, CS_CLIENTMSG*);

/* the functions, in the order the loader resolves them */
typedef CS_RETCODE (*cs_ctx_global_t)(CS_INT version, CS_CONTEXT** ctx);
typedef CS_RETCODE (*cs_ctx_drop_t)(CS_CONTEXT* ctx);
typedef CS_RETCODE (*cs_config_t)(CS_CONTEXT* ctx, CS_INT action, CS_INT property, CS_VOID* buffer,
                                  CS_INT buflen, CS_INT* outlen);
typedef CS_RETCODE (*cs_convert_t)(CS_CONTEXT* ctx, CS_DATAFMT* srcfmt, CS_VOID* srcdata,
                                   CS_DATAFMT* destfmt, CS_VOID* destdata, CS_INT* resultlen);
typedef CS_RETCODE (*cs_dt_crack_t)(CS_CONTEXT* ctx, CS_INT datetype, CS_VOID* dateval,
                                    CS_DATEREC* daterec);

typedef CS_RETCODE (*ct_cancel_t)(CS_CONNECTION* con, CS_COMMAND* cmd, CS_INT type);
typedef CS_RETCODE (*ct_close_t)(CS_CONNECTION* con, CS_INT option);
typedef CS_RETCODE (*ct_command_t)(CS_COMMAND* cmd, CS_INT type, CS_CHAR* buffer, CS_INT buflen,
                                   CS_INT option);
typedef CS_RETCODE (*ct_connect_t)(CS_CONNECTION* con, CS_CHAR* server, CS_INT snamelen);
typedef CS_RETCODE (*ct_callback_t)(CS_CONTEXT* ctx, CS_CONNECTION* con, CS_INT action, CS_INT type,
                                    CS_VOID* func);
typedef CS_RETCODE (*ct_diag_t)(CS_CONNECTION* con, CS_INT operation, CS_INT type, CS_INT index,
                                CS_VOID* buffer);
typedef CS_RETCODE (*ct_exit_t)(CS_CONTEXT* ctx, CS_INT option);
typedef CS_RETCODE (*ct_con_alloc_t)(CS_CONTEXT* ctx, CS_CONNECTION** con);
typedef CS_RETCODE (*ct_con_props_t)(CS_CONNECTION* con, CS_INT action, CS_INT property,
                                     CS_VOID* buffer, CS_INT buflen, CS_INT* outlen);
typedef CS_RETCODE (*ct_con_drop_t)(CS_CONNECTION* con);
typedef CS_RETCODE (*ct_cmd_alloc_t)(CS_CONNECTION* con, CS_COMMAND** cmd);
typedef CS_RETCODE (*ct_cmd_drop_t)(CS_COMMAND* cmd);
typedef CS_RETCODE (*ct_send_t)(CS_COMMAND* cmd);
/* Called again and again after ct_send until it gives CS_END_RESULTS; results left unread keep the
   connection busy unless they are cancelled. */
typedef CS_RETCODE (*ct_results_t)(CS_COMMAND* cmd, CS_INT* result_type);
typedef CS_RETCODE (*ct_fetch_t)(CS_COMMAND* cmd, CS_INT type, CS_INT offset, CS_INT option,
                                 CS_INT* rows_read);
typedef CS_RETCODE (*ct_res_info_t)(CS_COMMAND* cmd, CS_INT type, CS_VOID* buffer, CS_INT buflen,
                                    CS_INT* outlen);
typedef CS_RETCODE (*ct_describe_t)(CS_COMMAND* cmd, CS_INT item, CS_DATAFMT* datafmt);
/* Items count from 1. The library writes to the buffer, length and indicator during later ct_fetch
   calls, so all three must outlive the fetch loop. */
typedef CS_RETCODE (*ct_bind_t)(CS_COMMAND* cmd, CS_INT item, CS_DATAFMT* datafmt, CS_VOID* buffer,
                                CS_INT* copied, CS_SMALLINT* indicator);
typedef CS_RETCODE (*ct_init_t)(CS_CONTEXT* ctx, CS_INT version);

#ifdef __cplusplus
}
#endif

#endif
