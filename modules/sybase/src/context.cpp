// The client context, connections and the routing of server messages.
#include "dbi.h"
#include "loader.h"

#include <cstring>

// Starts one client-library context, opens connections from it and turns SQL text into commands
// whose results come back as tables. Init has to succeed before CreateConnection returns anything
// but null. Until Connect succeeds, errors are kept by the library's inline diagnostics for
// LastError to read; after that ServerCbk and ClientCbk receive them, and server messages go on to
// the handler registered for that connection handle. One recursive lock covers context start, stop
// and connection creation, while CallbackHandler guards its client map with a mutex of its own.
sybaseDBI::Context* globalDBContext = nullptr;

namespace sybaseDBI {

CallbackHandler* globalCallbackHandler = nullptr;

namespace {

// Recursive, so a message callback that runs inside a locked call on the
// same thread may take it again.
pthread_mutex_t g_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// Scope guard, so the early returns in Init, Destroy and CreateConnection all release the lock.
struct ContextLock {
    ContextLock() { Context::Lock(); }
    ~ContextLock() { Context::Unlock(); }
};

}  // namespace

void Context::Lock()
{
    pthread_mutex_lock(&g_lock);
}

void Context::Unlock()
{
    pthread_mutex_unlock(&g_lock);
}

Context::~Context()
{
    Destroy();
}

bool Context::Init()
{
    ContextLock lock;
    // A repeated start is a success and leaves the running context alone.
    if (m_handle)
        return true;
    // Has to come before the Cs and Ct lookups below, which need the client libraries loaded.
    if (!sybase::OCSLoaded())
        return false;
    CS_CONTEXT* ctx = nullptr;
    if (sybase::Cs<cs_ctx_global_t>(sybase::CS_CTX_GLOBAL)(CS_VERSION_110, &ctx) != CS_SUCCEED || !ctx) {
        KXLog(5, "[SYBASE] Cannot allocate cs context");
        return false;
    }
    if (sybase::Ct<ct_init_t>(sybase::CT_INIT)(ctx, CS_VERSION_110) != CS_SUCCEED) {
        KXLog(5, "[SYBASE] Cannot init ct layer");
        return false;
    }
    static char appName[] = "Brivane/Tamsel";
    CS_INT outLen = 0;
    // The result is not checked: a refused application name does not stop the start.
    sybase::Cs<cs_config_t>(sybase::CS_CONFIG)(ctx, CS_SET, CS_APPNAME, appName, (CS_INT)strlen(appName),
                                              &outLen);
    // Stored last, so a non-null handle means ct_init has succeeded; after a failure the next Init
    // begins again.
    m_handle = ctx;
    return true;
}

void Context::Destroy()
{
    ContextLock lock;
    if (!m_handle)
        return;
    // The plain exit fails while connections are still open, and the forced one then ends them.
    // Delete Connection objects before this, as their destructors still pass their handles to the
    // library.
    if (sybase::Ct<ct_exit_t>(sybase::CT_EXIT)(m_handle, CS_UNUSED) != CS_SUCCEED)
        sybase::Ct<ct_exit_t>(sybase::CT_EXIT)(m_handle, CS_FORCE_EXIT);
    // The global context belongs to the library, which stays loaded for the
    // life of the process and hands the same context out again on the next
    // start: dropping it here would leave the next start with a freed one.
    m_handle = nullptr;
}

// Makes no contact with the server; that waits for Connect. The caller owns the result, whose
// destructor closes and drops the handle.
Connection* Context::CreateConnection(const std::string& server, const std::string& user,
                                      const std::string& password)
{
    ContextLock lock;
    if (!m_handle)
        return nullptr;
    CS_CONNECTION* con = nullptr;
    if (sybase::Ct<ct_con_alloc_t>(sybase::CT_CON_ALLOC)(m_handle, &con) != CS_SUCCEED || !con) {
        KXLog(5, "[SYBASE] Cannot allocate ct connection");
        return nullptr;
    }
    if (!ConfigureConnection(con, user, password)) {
        KXLog(5, "[SYBASE] Cannot configure connection");
        // No Connection owns the handle yet, so it is dropped here or leaked.
        sybase::Ct<ct_con_drop_t>(sybase::CT_CON_DROP)(con);
        return nullptr;
    }
    return new Connection(server, this, con);
}

bool Context::ConfigureConnection(CS_CONNECTION* handle, const std::string& user, const std::string& password)
{
    auto props = sybase::Ct<ct_con_props_t>(sybase::CT_CON_PROPS);
    auto diag = sybase::Ct<ct_diag_t>(sybase::CT_DIAG);
    if (props(handle, CS_SET, CS_USERNAME, const_cast<char*>(user.c_str()), CS_NULLTERM, nullptr) != CS_SUCCEED)
        return false;
    if (props(handle, CS_SET, CS_PASSWORD, const_cast<char*>(password.c_str()), CS_NULLTERM, nullptr) !=
        CS_SUCCEED)
        return false;
    // An unreachable server must not hold a worker for the library's
    // default wait; libraries that keep this per context ignore it here.
    CS_INT timeout = kLoginTimeout;
    props(handle, CS_SET, CS_LOGIN_TIMEOUT, &timeout, CS_UNUSED, nullptr);
    // Inline diagnostics are set up before the log-in so that LastError can read why it failed.
    if (diag(handle, CS_INIT, CS_UNUSED, CS_UNUSED, nullptr) != CS_SUCCEED)
        return false;
    // At most one message is kept, which is why both LastError overloads ask for index 1 alone.
    CS_INT limit = 1;
    return diag(handle, CS_MSGLIMIT, CS_ALLMSG_TYPE, CS_UNUSED, &limit) == CS_SUCCEED;
}

Connection::~Connection()
{
    if (!m_handle)
        return;
    // An orderly close fails while results are pending, hence the forced one. A connection that
    // never logged in skips both and is just dropped.
    if (m_connected && sybase::Ct<ct_close_t>(sybase::CT_CLOSE)(m_handle, CS_UNUSED) != CS_SUCCEED)
        sybase::Ct<ct_close_t>(sybase::CT_CLOSE)(m_handle, CS_FORCE_CLOSE);
    sybase::Ct<ct_con_drop_t>(sybase::CT_CON_DROP)(m_handle);
}

bool Connection::Connect()
{
    // Already connected gives true without a second log-in; no handle gives false.
    if (!m_handle || m_connected)
        return m_connected;
    // Not under the context lock: a slow server must not hold up the other
    // connections' connects and cancels.
    if (sybase::Ct<ct_connect_t>(sybase::CT_CONNECT)(m_handle, const_cast<char*>(m_server.c_str()),
                                                      (CS_INT)m_server.size()) == CS_SUCCEED) {
        m_connected = true;
        // Installed only after the log-in, because setting a message callback takes the connection
        // off inline diagnostics, which the failure branch reads.
        auto cb = sybase::Ct<ct_callback_t>(sybase::CT_CALLBACK);
        cb(nullptr, m_handle, CS_SET, CS_SERVERMSG_CB, reinterpret_cast<void*>(&ServerCbk));
        cb(nullptr, m_handle, CS_SET, CS_CLIENTMSG_CB, reinterpret_cast<void*>(&ClientCbk));
    } else {
        LastError();
    }
    return m_connected;
}

void Connection::Cancel()
{
    if (m_handle)
        sybase::Ct<ct_cancel_t>(sybase::CT_CANCEL)(m_handle, nullptr, CS_CANCEL_ATTN);
}

bool Connection::CancelAll()
{
    if (!m_handle)
        return false;
    // m_broken is never reset, so after one failed cancel this returns false for good and Usable
    // keeps the connection out of the pool.
    if (sybase::Ct<ct_cancel_t>(sybase::CT_CANCEL)(m_handle, nullptr, CS_CANCEL_ALL) != CS_SUCCEED)
        m_broken = true;
    return !m_broken;
}

CS_INT Connection::LastError()
{
    auto diag = sybase::Ct<ct_diag_t>(sybase::CT_DIAG);
    CS_INT number;
    CS_SERVERMSG smsg;
    CS_CLIENTMSG cmsg;
    memset(&smsg, 0, sizeof smsg);
    memset(&cmsg, 0, sizeof cmsg);
    // The server's number is preferred here, whereas the text overload looks at the client message
    // first, so the two can describe different messages. 0 means neither was found.
    if (diag(m_handle, CS_GET, CS_SERVERMSG_TYPE, 1, &smsg) == CS_SUCCEED)
        number = smsg.msgnumber;
    else if (diag(m_handle, CS_GET, CS_CLIENTMSG_TYPE, 1, &cmsg) == CS_SUCCEED)
        number = cmsg.msgnumber;
    else
        return 0;
    diag(m_handle, CS_CLEAR, CS_CLIENTMSG_TYPE, CS_UNUSED, nullptr);
    return number;
}

bool Connection::LastError(std::string& text)
{
    auto diag = sybase::Ct<ct_diag_t>(sybase::CT_DIAG);
    CS_SERVERMSG smsg;
    CS_CLIENTMSG cmsg;
    memset(&smsg, 0, sizeof smsg);
    memset(&cmsg, 0, sizeof cmsg);
    if (diag(m_handle, CS_GET, CS_CLIENTMSG_TYPE, 1, &cmsg) == CS_SUCCEED) {
        CS_INT n = cmsg.msgstringlen;
        // Bounds the read whatever length is reported: -1 becomes 0 and gives an empty text, and
        // anything above CS_MAX_MSG becomes CS_MAX_MSG. strnlen then stops at an earlier NUL.
        n = n < 0 ? 0 : (n > CS_MAX_MSG ? CS_MAX_MSG : n);
        text.assign(cmsg.msgstring, strnlen(cmsg.msgstring, n));
    } else if (diag(m_handle, CS_GET, CS_SERVERMSG_TYPE, 1, &smsg) == CS_SUCCEED) {
        CS_INT n = smsg.textlen;
        n = n < 0 ? 0 : (n > CS_MAX_MSG ? CS_MAX_MSG : n);
        text.assign(smsg.text, strnlen(smsg.text, n));
    } else {
        return false;
    }
    // True thus always comes with a non-empty text; on false the caller's string is unchanged.
    if (text.empty())
        text = "no message";
    diag(m_handle, CS_CLEAR, CS_CLIENTMSG_TYPE, CS_UNUSED, nullptr);
    // Keeps the text on one line. Without the cast a byte such as 0xE9 would be -23 where char is
    // signed, and would be blanked as a control character.
    for (char& c : text)
        if ((unsigned char)c < 0x20 || c == 0x7f)
            c = ' ';
    return true;
}

// Only builds the command; nothing is sent until the Query is executed. The caller deletes the
// Query. CS_NULLTERM means SQL after an embedded NUL is ignored.
Query* Connection::PrepareSQL(const std::string& sql)
{
    if (!m_handle)
        return nullptr;
    CS_COMMAND* cmd = nullptr;
    if (sybase::Ct<ct_cmd_alloc_t>(sybase::CT_CMD_ALLOC)(m_handle, &cmd) != CS_SUCCEED || !cmd) {
        KXLog(5, "[SYBASE] Cannot allocated command structure");
        return nullptr;
    }
    if (sybase::Ct<ct_command_t>(sybase::CT_COMMAND)(cmd, CS_LANG_CMD, const_cast<char*>(sql.c_str()),
                                                      CS_NULLTERM, CS_UNUSED) != CS_SUCCEED) {
        // The text may hold secrets: only its size goes to the log.
        KXLog(5, "[SYBASE] Cannot create sql cmd (%zu bytes)", sql.size());
        sybase::Ct<ct_cmd_drop_t>(sybase::CT_CMD_DROP)(cmd);
        return nullptr;
    }
    return new Query(cmd);
}

// An empty vector also stands for a command that could not be prepared. The tables outlive the
// Query deleted here.
std::vector<Table*> Connection::ExecuteSQL(const std::string& sql)
{
    Query* q = PrepareSQL(sql);
    if (!q)
        return {};
    std::vector<Table*> out = ExecuteSQL(*q);
    delete q;
    return out;
}

std::vector<Table*> Connection::ExecuteSQL(Query& query)
{
    std::vector<Table*> out = query.Execute();
    // Results left unread would meet the next command on this connection.
    if (query.Incomplete())
        CancelAll();
    return out;
}

// Does nothing when no global handler exists. `user` must stay valid until DeregisterSPHandler
// returns.
void Connection::RegisterSPHandler(void (*handler)(CS_SERVERMSG*, void*), void* user)
{
    if (globalCallbackHandler)
        globalCallbackHandler->RegisterClient(m_handle, handler, user);
}

void Connection::DeregisterSPHandler()
{
    if (globalCallbackHandler)
        globalCallbackHandler->DeregisterClient(m_handle);
}

CallbackHandler::CallbackHandler() : m_mutex(zeb::Mutex::Create(true)) {}

CallbackHandler::~CallbackHandler()
{
    delete m_mutex;
}

void CallbackHandler::RegisterClient(CS_CONNECTION* connection, Handler handler, void* user)
{
    m_mutex->Lock();
    // A second registration for the same connection replaces the first.
    m_clients[connection] = CbkInfo{handler, user};
    m_mutex->Unlock();
}

void CallbackHandler::DeregisterClient(CS_CONNECTION* connection)
{
    // Dispatch holds this mutex while a handler runs, so deregistering from another thread waits
    // for that handler to finish.
    m_mutex->Lock();
    m_clients.erase(connection);
    m_mutex->Unlock();
}

void CallbackHandler::DispatchMessage(CS_CONNECTION* connection, CS_SERVERMSG* message)
{
    m_mutex->Lock();
    auto it = m_clients.find(connection);
    // Messages for a connection without a handler are dropped. The handler runs under the mutex,
    // so a slow one delays messages and registrations of every other connection.
    if (it != m_clients.end() && it->second.handler)
        it->second.handler(message, it->second.user);
    m_mutex->Unlock();
}

extern "C" CS_RETCODE ServerCbk(CS_CONTEXT*, CS_CONNECTION* connection, CS_SERVERMSG* message)
{
    if (!message)
        return CS_SUCCEED;
    // The handler sees the message before any cancel is sent, so it also gets the errors that end
    // the command.
    if (globalCallbackHandler)
        globalCallbackHandler->DispatchMessage(connection, message);
    // Severity 10 passes as information, 11 interrupts the command. Attention is the one kind of
    // cancel the library allows inside a callback.
    if (message->severity >= 11)
        sybase::Ct<ct_cancel_t>(sybase::CT_CANCEL)(connection, nullptr, CS_CANCEL_ATTN);
    // Any other return value would make the library mark the connection dead.
    return CS_SUCCEED;
}

// Client-library messages are not passed to the registered handlers, which take server messages
// only.
extern "C" CS_RETCODE ClientCbk(CS_CONTEXT*, CS_CONNECTION* connection, CS_CLIENTMSG* message)
{
    if (message && message->severity >= 11)
        sybase::Ct<ct_cancel_t>(sybase::CT_CANCEL)(connection, nullptr, CS_CANCEL_ATTN);
    return CS_SUCCEED;
}

}  // namespace sybaseDBI
