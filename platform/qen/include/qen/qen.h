/* libqen: the console handshake and session, both sides.
 *
 * The client (agent-console) and the agent (the core) talk over one TCP
 * connection. Passwords never cross the wire and are never stored as text:
 *
 *  - A password is turned into a verifier key with PBKDF2-HMAC-SHA256 and a
 *    salt: SaltedPassword = PBKDF2(password, salt, iterations),
 *    ClientKey = HMAC(SaltedPassword, "Client Key"),
 *    StoredKey = SHA-256(ClientKey). The agent keeps only StoredKey, salt
 *    and iterations, as the text "pbkdf2-sha256$<iter>$<salthex>$<keyhex>".
 *  - Authentication is a salted challenge-response over a client nonce and
 *    a fresh server nonce per attempt (the SCRAM construction): the client
 *    proves it knows ClientKey, the agent proves it knows StoredKey, so the
 *    client also knows it reached an agent that holds the password.
 *  - Encrypted sessions run TLS 1.3 (OpenSSL) with an external pre-shared
 *    key derived from StoredKey and the handshake transcript, with (EC)DHE,
 *    so they keep forward secrecy; the proof is exchanged inside the tunnel.
 *    The agent has no certificate: a wrong password fails the TLS handshake.
 *  - Unencrypted sessions (loopback) exchange the proof in the clear; a
 *    recorded proof does not open a later session (fresh nonces). As with
 *    any password protocol without a PAKE, someone who records a handshake
 *    (or, with TLS, poses as the agent) can try to guess the password
 *    offline; PBKDF2's iterations slow that down, and the temporary
 *    password is random and too long to guess.
 *
 * Wire framing: every unit is a frame of a type byte, a 16-bit big-endian
 * length and at most QEN_MAX_FRAME payload bytes. Session data travels in
 * data frames, or inside TLS whose records travel in frames of their own.
 *
 * Application data: the client sends each operator line as the line's bytes
 * followed by "\n" (QenSendLine; QenSend sends bytes as they are). The agent
 * sends output bytes with in-band markers: the byte 0x01 and one letter,
 * QEN_MARK_PROMPT ('C', ready for a command), QEN_MARK_INPUT ('I', a command
 * wants a line of input) and QEN_MARK_END ('!', the console ends). The agent
 * sends output through QenSendText, which never lets a 0x01 byte of the text
 * pass, so values printed by commands cannot forge markers.
 *
 * Sockets: both sides use send/recv with MSG_DONTWAIT for reading. The agent
 * side never blocks: what cannot be written at once is queued (QenWantWrite
 * / QenFlush). The client side writes with blocking semantics (it waits for
 * the socket to accept the bytes, at most QEN_CLIENT_WRITE_TIMEOUT_MS).
 *
 * A context is used by one thread at a time. QenFree does not close the
 * socket.
 *
 * Agent side in a poll loop (the socket non-blocking):
 *   QenNewServer(&q); QenSetSock(&q, fd, fd);
 *   QenServerAddVerifier(&q, configured);   // and the temporary one
 *   (busy: QenServerRefuse(&q, QEN_REFUSE_IN_USE))
 *   poll fd for POLLIN, plus POLLOUT while QenWantWrite(&q):
 *     handshake: r = QenEndHandshake(&q); PENDING: keep polling (and drop
 *       the connection when the handshake takes too long); DONE: send the
 *       banner and QenSendMarker(&q, QEN_MARK_PROMPT), then read lines;
 *       anything else: close.
 *     session: while ((n = QenRecvLine(&q, line, size)) > 0) run it, answer
 *       with QenSendText and end with a marker; n < 0: close. On POLLOUT
 *       call QenFlush.
 *   At the end: QenSendMarker(&q, QEN_MARK_END), QenShutdown, close.
 */
#ifndef QEN_QEN_H
#define QEN_QEN_H

#ifdef __cplusplus
extern "C" {
#endif

/* Context storage owned by the caller; QenNew fills it, QenFree empties it. */
typedef struct QEN_T {
    struct QenImpl* impl;
} QEN_T;

/* ---- limits ------------------------------------------------------------ */
#define QEN_MAX_FRAME 16384            /* payload bytes of one frame */
#define QEN_MAX_PASSWORD 128           /* password bytes */
#define QEN_MAX_LINE 4096              /* line bytes QenRecvLine accepts */
#define QEN_SECURITY_TEXT 128          /* QenGetSecurity buffer size */
#define QEN_VERIFIER_TEXT 200          /* buffer for a verifier text */
#define QEN_DEFAULT_ITERATIONS 600000  /* PBKDF2 iterations of new verifiers */
#define QEN_MIN_ITERATIONS 1000
#define QEN_MAX_ITERATIONS 10000000    /* a client refuses more than this */
#define QEN_TEMP_PASSWORD_LEN 64       /* characters of a temporary password */
#define QEN_CLIENT_WRITE_TIMEOUT_MS 10000
#define QEN_DEFAULT_MAX_ATTEMPTS 3     /* password attempts per connection */

/* ---- in-band markers (agent to client) --------------------------------- */
#define QEN_MARK_BYTE 0x01
#define QEN_MARK_PROMPT 'C'
#define QEN_MARK_INPUT 'I'
#define QEN_MARK_END '!'

/* ---- results of QenEndHandshake ----------------------------------------- */
enum {
    QEN_HS_DONE = 0,            /* authenticated; the session is open */
    QEN_HS_PASSWORD = 1,        /* client: a password is needed (QenSetPassword continues) */
    QEN_HS_PENDING = 3,         /* not finished: call again when the socket is ready */
    QEN_HS_NO_CIPHER = 6,       /* client: encryption required, agent offered none */
    QEN_HS_ABORTED = 7,         /* the peer closed or reset the connection */
    QEN_HS_REFUSED = 8,         /* refused: QenGetRefusalReason tells why */
    QEN_HS_INCOMPATIBLE = 9,    /* the peer does not speak this protocol */
    QEN_HS_AGENT_UNPROVEN = 10, /* client: the agent could not prove it holds the password */
    QEN_HS_INTERNAL = 11        /* out of memory, crypto library failure, misuse */
};

/* ---- refusal reasons ------------------------------------------------------ */
enum {
    QEN_REFUSE_NONE = 0,
    QEN_REFUSE_IN_USE = 1,          /* "Console connection is in use" */
    QEN_REFUSE_INCOMPATIBLE = 2,    /* "Console protocol is incompatible with agent" */
    QEN_REFUSE_NO_PASSWORD = 3,     /* "Console password is undefined" */
    QEN_REFUSE_TOO_MANY = 4         /* "Console password is incorrect too many times" */
};
/* The text of a refusal reason; "" for 0 and for unknown reasons. */
const char* QenRefusalText(int reason);

/* ---- contexts --------------------------------------------------------------- */
#define QEN_CLIENT 0
#define QEN_SERVER 1
/* Initialises *ctx for the client (flags 0) or the agent side (QEN_SERVER).
 * Returns 0 on success, -1 when memory or the crypto library fails. */
int QenNew(QEN_T* ctx, int flags);
/* QenNew(ctx, QEN_SERVER). */
int QenNewServer(QEN_T* ctx);
/* Releases everything and wipes keys; the socket stays open. A context that
 * was never initialised must be zeroed ({0}) before QenFree. */
void QenFree(QEN_T* ctx);
/* The connected stream socket (both the same descriptor for TCP). 0 / -1. */
int QenSetSock(QEN_T* ctx, int sockIn, int sockOut);

/* ---- client side ---------------------------------------------------------------- */
/* Sets the password offered at the next attempt (copied, at most
 * QEN_MAX_PASSWORD bytes); (ctx, NULL, 0) clears it. The password is used
 * for one attempt and then wiped. When the handshake is waiting for a
 * password (QenEndHandshake gave QEN_HS_PASSWORD) it goes on at once.
 * Returns 0, or -1 (too long, wrong side, sending failed). */
int QenSetPassword(QEN_T* ctx, const char* password, int len);
/* Sends the opening message. A negative minimum (-2) demands encryption;
 * 1 lets the agent choose (it may still encrypt). Returns 0, or a
 * QEN_HS_* failure. */
int QenBeginHandshake(QEN_T* ctx, int minSecurity, int prefSecurity, int maxSecurity);

/* ---- both sides --------------------------------------------------------------------- */
/* Advances the handshake with what the socket holds; never waits for more.
 * Call when the socket is readable (and, on the agent side, writable while
 * QenWantWrite). Results above. The agent side gives QEN_HS_DONE,
 * QEN_HS_PENDING, QEN_HS_ABORTED, QEN_HS_REFUSED (after it refused: the
 * refusal was delivered and the peer closed), QEN_HS_INCOMPATIBLE or
 * QEN_HS_INTERNAL; after anything but DONE and PENDING, close the socket. */
int QenEndHandshake(QEN_T* ctx);
/* After QEN_HS_DONE, session bytes that came with the last handshake message
 * may already be buffered: take them with QenRecv / QenRecvLine at once,
 * without waiting for the socket to become readable again. */
/* When the session is encrypted: a description of the protocol and cipher
 * (at most size-1 characters) and a non-zero result; else 0 and "". */
int QenGetSecurity(QEN_T* ctx, char* buf, int size);
/* The refusal reason (client: given by the agent; agent: the one it gave). */
int QenGetRefusalReason(QEN_T* ctx);
/* A short description of the last failure, for logs ("" when none). */
const char* QenGetLastError(QEN_T* ctx);

/* Sends bytes of the session (after QEN_HS_DONE). Returns len, or -1 when
 * the connection is gone (agent side: also when more than the queue limit
 * of 1 MiB would be waiting for a slow peer). */
int QenSend(QEN_T* ctx, const void* data, int len);
/* Client: one operator line; "\n" is appended. Returns len or -1. */
int QenSendLine(QEN_T* ctx, const char* line, int len);
/* Agent: command output; every 0x01 byte becomes '.', so the text cannot
 * carry a marker. Returns len or -1. */
int QenSendText(QEN_T* ctx, const char* text, int len);
/* Agent: one marker (0x01 and the letter). Returns 2 or -1. */
int QenSendMarker(QEN_T* ctx, char letter);

/* Receives session bytes without waiting: the count (at most size), 0 when
 * nothing is there yet, -1 when the connection is gone and nothing is left.
 * QenRecv(ctx, NULL, 0) is non-zero while received data waits to be taken. */
int QenRecv(QEN_T* ctx, void* buf, int size);
/* Agent: the next complete line without its "\n" (and a "\r" before it),
 * NUL-terminated in buf. Returns its length; 0 when no complete line is
 * there yet (call again after the socket is readable); -1 when the
 * connection is gone; -2 when a line does not fit size-1 bytes (the
 * session should be closed). */
int QenRecvLine(QEN_T* ctx, char* buf, int size);

/* Agent side output queue: non-zero while bytes wait for the socket (poll
 * for POLLOUT and call QenFlush or QenEndHandshake). */
int QenWantWrite(QEN_T* ctx);
/* Writes what is queued without waiting: 0 all written, 1 some left, -1 the
 * connection is gone. */
int QenFlush(QEN_T* ctx);
/* Ends the session politely: TLS close notification, then, once the queue
 * is written, the socket's write side is shut. Close the socket when the
 * peer has closed (QenRecv gives -1) or after a short delay. */
int QenShutdown(QEN_T* ctx);

/* ---- agent side -------------------------------------------------------------------- */
/* Adds a verifier ("pbkdf2-sha256$<iter>$<salthex>$<keyhex>") accepted by
 * this context; at most 4, all with the same salt and iterations (make the
 * second with QenMakeVerifier(..., like = the first)). 0, or -1 when the
 * text is malformed, the salt differs or the list is full. */
int QenServerAddVerifier(QEN_T* ctx, const char* verifier);
/* Encryption demanded of every client (clients may always demand it). */
int QenServerSetRequireEncryption(QEN_T* ctx, int require);
/* Password attempts before the refusal QEN_REFUSE_TOO_MANY (1..10). */
int QenServerSetMaxAttempts(QEN_T* ctx, int attempts);
/* Refuses the connection with a reason (1..4): the refusal is queued at
 * once (before or after the client's opening message) and QenEndHandshake
 * then drains the connection and gives QEN_HS_REFUSED once the refusal is
 * out and the peer has closed. */
int QenServerRefuse(QEN_T* ctx, int reason);
/* Index (in QenServerAddVerifier order) of the verifier the client proved,
 * -1 before authentication. */
int QenServerVerifierIndex(QEN_T* ctx);

/* ---- verifiers ------------------------------------------------------------------------ */
/* StoredKey (32 bytes) of a password with the given salt and iterations. 0
 * / -1. */
int QenDeriveKey(const char* password, int len, const unsigned char* salt, int saltLen,
                 int iterations, unsigned char key[32]);
/* Makes a verifier text into out (size >= QEN_VERIFIER_TEXT). With `like`
 * (an existing verifier text) its salt and iterations are reused; otherwise
 * a fresh random 16-byte salt and `iterations` (0: the default). 0 / -1. */
int QenMakeVerifier(const char* password, int len, const char* like, int iterations,
                    char* out, int size);
/* 1 when the text is a well-formed verifier, else 0. */
int QenVerifierValid(const char* verifier);
/* 1 when the password matches the verifier, 0 when not, -1 when the text is
 * malformed. Constant-time comparison. */
int QenCheckPassword(const char* verifier, const char* password, int len);

/* ---- the temporary console password record -------------------------------------------- */
/* The agent publishes a fresh random password at every start in the stash
 * record "BrivaneTamselTemporalConsolePassword_<pid>" (under /var/tmp, with
 * a header): created exclusively (a stale file of that name is removed
 * first), never through a symbolic link, mode 0600, owned by the agent's
 * user; removed by QenTempPasswordRemove at shutdown. */
typedef struct QEN_TEMPPW_T QEN_TEMPPW_T;
/* Creates the record for process pid and writes the password (hex text of
 * QEN_TEMP_PASSWORD_LEN characters) NUL-terminated into pw (size >
 * QEN_TEMP_PASSWORD_LEN). Returns the record's handle, or NULL (nothing is
 * published then and pw is empty). */
QEN_TEMPPW_T* QenTempPasswordCreate(int pid, char* pw, int size);
/* Removes the record and frees the handle (NULL is ignored). */
void QenTempPasswordRemove(QEN_TEMPPW_T* rec);
/* Removes the records of agents that ended without removing theirs (killed):
 * only the user's own regular files of the record's name whose process is
 * gone (StashRemoveStale). Returns how many, -1 when /var/tmp cannot be read. */
int QenTempPasswordRemoveStale(void);
/* Client: reads the temporary password of the agent whose process id text is
 * pidText (digits only) into pw (size > QEN_MAX_PASSWORD). Returns its
 * length, 0 when there is none. Only records owned by the reader's user or
 * root are read. */
int QenTempPasswordRead(const char* pidText, char* pw, int size);

/* ---- marker scanning (client) ----------------------------------------------------------- */
/* Scans received blocks for markers. A 0x01 that ends a block is kept and
 * joined with the next block's first byte. */
typedef struct QEN_MARKSCAN_T {
    int pending;  /* a 0x01 ended the previous block */
    int ended;    /* QEN_MARK_END was seen; later bytes are dropped */
} QEN_MARKSCAN_T;
/* Copies the bytes of in[0..len) that are not markers to out (room for len
 * bytes) and the letters 'C', 'I' and '!' of the markers, in order, to marks
 * (room for len/2 + 1); other letters are dropped. Sets *outLen and
 * *markCount. Text after QEN_MARK_END is dropped. */
void QenMarkerScan(QEN_MARKSCAN_T* st, const char* in, int len, char* out, int* outLen,
                   char* marks, int* markCount);

/* Overwrites memory so the compiler cannot skip it (for password buffers). */
void QenWipe(void* p, int len);

#ifdef __cplusplus
}
#endif

#endif
