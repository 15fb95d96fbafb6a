// The module's database client over the Open Client libraries: the one
// client context, server connections, message routing, commands and their
// result sets, and the connection pool.
#ifndef SYBASE_DBI_H
#define SYBASE_DBI_H

#include "ocs.h"

#include <kx/kx.h>
#include <zeb/sync.h>

#include <brenic/sync.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <pthread.h>
#include <string>
#include <vector>

namespace sybaseDBI {

class Connection;
class Table;

class Context {
public:
    Context() = default;
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Process-wide, recursive per thread: context start and stop and the
    // creation of connections.
    static void Lock();
    static void Unlock();

    bool Init();
    void Destroy();
    CS_CONTEXT* Handle() const { return m_handle; }

    // A new, unconnected connection with the log-in set; null on failure.
    Connection* CreateConnection(const std::string& server, const std::string& user,
                                 const std::string& password);
    bool ConfigureConnection(CS_CONNECTION* handle, const std::string& user, const std::string& password);

    // Seconds a log-in may take before the connect gives up.
    static constexpr CS_INT kLoginTimeout = 30;

private:
    CS_CONTEXT* m_handle = nullptr;
};

// One bound column value.
class DBObject {
public:
    DBObject() = default;
    ~DBObject();
    DBObject(const DBObject& other);
    DBObject& operator=(const DBObject& other);

    static void BuildDBO(DBObject& object, const CS_DATAFMT& format);
    // The eight variable-length types of the libraries.
    static bool DynamicType(CS_INT type);
    // Types bound into a heap buffer: the variable-length ones, every type not
    // known to be of fixed size, and anything wider than the in-place area.
    static bool HeapType(CS_INT type, CS_INT maxLength);

    CS_INT Type() const { return m_type; }
    bool IsNull() const { return m_indicator == -1; }
    CS_INT DataLength() const { return m_heap ? m_length : (CS_INT)sizeof(m_value); }
    void* DataPtr() { return m_heap ? static_cast<void*>(m_heap) : static_cast<void*>(m_value); }
    const void* DataPtr() const { return m_heap ? static_cast<const void*>(m_heap) : static_cast<const void*>(m_value); }
    CS_SMALLINT* IndicatorPtr() { return &m_indicator; }

    bool Int32(int& out) const;
    bool String(std::string& out) const;
    bool DateTime(KX_DATETIME_T& out, Context& context) const;

    operator int() const;
    operator std::string() const;  // at most 255 characters
    operator KX_DATETIME_T() const;

private:
    CS_INT m_type = -1;
    CS_SMALLINT m_indicator = 0;
    CS_INT m_length = 0;
    alignas(8) unsigned char m_value[40] = {};
    unsigned char* m_heap = nullptr;
};

using Row = std::vector<DBObject>;

class Table {
public:
    explicit Table(int columns) : m_names(columns), m_bound(columns) {}

    // Describes and binds the current result set; null when it has no columns.
    static Table* BuildTable(CS_COMMAND* command);
    CS_RETCODE AddColumn(CS_COMMAND* command, int index, CS_DATAFMT& format);
    void PushRow() { m_rows.push_back(m_bound); }

    int Columns() const { return (int)m_names.size(); }
    const std::string& ColumnName(int index) const { return m_names.at(index); }
    size_t Rows() const { return m_rows.size(); }
    std::list<Row>::const_iterator begin() const { return m_rows.begin(); }
    std::list<Row>::const_iterator end() const { return m_rows.end(); }

private:
    std::vector<std::string> m_names;
    Row m_bound;  // sized once: the library writes into it at each fetch
    std::list<Row> m_rows;
};

class Query {
public:
    explicit Query(CS_COMMAND* command) : m_command(command) {}
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    // One entry per result set, and a null entry per command that failed
    // or had none, in order.
    std::vector<Table*> Execute();
    CS_RETCODE RetrieveRows(Table*& table, bool store);
    // True when the results were not read to their end (failure or cancel).
    bool Incomplete() const { return m_incomplete; }

    static constexpr int kRowFailRetries = 100;

private:
    CS_COMMAND* m_command;
    uint32_t m_start = 0;
    uint32_t m_rows = 0;
    bool m_incomplete = false;
};

class Connection {
public:
    Connection(const std::string& server, Context* context, CS_CONNECTION* handle)
        : m_server(server), m_context(context), m_handle(handle) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Connect();
    bool IsConnected() const { return m_connected; }
    // From another thread: interrupts the command being run (attention
    // only; the thread using the connection cleans up).
    void Cancel();
    // On the thread using the connection: discards every pending result.
    // False when the connection cannot be trusted any more.
    bool CancelAll();
    // Whether the connection may be pooled again.
    bool Usable() const { return !m_broken; }

    CS_INT LastError();
    bool LastError(std::string& text);

    Query* PrepareSQL(const std::string& sql);
    std::vector<Table*> ExecuteSQL(const std::string& sql);
    std::vector<Table*> ExecuteSQL(Query& query);

    void RegisterSPHandler(void (*handler)(CS_SERVERMSG*, void*), void* user);
    void DeregisterSPHandler();
    void Disconnect() {}

    CS_CONNECTION* Handle() const { return m_handle; }
    const std::string& Server() const { return m_server; }

private:
    bool m_connected = false;
    bool m_broken = false;
    std::string m_server;
    Context* m_context;
    CS_CONNECTION* m_handle;
};

class CallbackHandler {
public:
    using Handler = void (*)(CS_SERVERMSG*, void*);
    struct CbkInfo {
        Handler handler;
        void* user;
    };
    CallbackHandler();
    ~CallbackHandler();
    CallbackHandler(const CallbackHandler&) = delete;
    CallbackHandler& operator=(const CallbackHandler&) = delete;

    void RegisterClient(CS_CONNECTION* connection, Handler handler, void* user);
    void DeregisterClient(CS_CONNECTION* connection);
    void DispatchMessage(CS_CONNECTION* connection, CS_SERVERMSG* message);

private:
    std::map<CS_CONNECTION*, CbkInfo> m_clients;
    zeb::Mutex* m_mutex;
};

extern CallbackHandler* globalCallbackHandler;

extern "C" CS_RETCODE ServerCbk(CS_CONTEXT* context, CS_CONNECTION* connection, CS_SERVERMSG* message);
extern "C" CS_RETCODE ClientCbk(CS_CONTEXT* context, CS_CONNECTION* connection, CS_CLIENTMSG* message);

class ConnectionPool {
public:
    // The default database is part of the key: a connection left in one
    // database is never handed to a user of another.
    struct Key {
        std::string server, user, password, database;
        bool operator<(const Key& o) const;
        bool operator==(const Key& o) const;
    };
    struct ConnectionInfo {
        Connection* connection;
        uint32_t released;
    };
    struct ConnectionServerPool {
        std::list<ConnectionInfo*> free;
        std::list<ConnectionInfo*> busy;
        std::shared_ptr<brenic::Condition> released;
    };

    ConnectionPool(Context& context, unsigned idleSeconds);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    Connection* Accquire(const std::string& server, const std::string& user, const std::string& password,
                         const std::string& database, int waits);
    void Release(const std::string& server, const std::string& user, const std::string& password,
                 const std::string& database, Connection* connection);
    // Closes a handed-out connection that must not be reused.
    void Discard(const std::string& server, const std::string& user, const std::string& password,
                 const std::string& database, Connection* connection);
    void CleanUpOldConnections(uint32_t now);
    static int CleanUpOldConnectionsProc(uint32_t timer, uint32_t now, void* pool);

    // Counts for diagnostics and tests.
    size_t FreeCount();
    size_t BusyCount();
    size_t EntryCount();
    uint32_t TimerId() const { return m_timer; }

private:
    // Connections in one of the lists, over every key.
    size_t CountAll(std::list<ConnectionInfo*> ConnectionServerPool::*list);

    std::map<Key, ConnectionServerPool> m_entries;
    Context& m_context;
    zeb::Mutex* m_mutex;
    unsigned m_idle;
    uint32_t m_timer = 0;
};

}  // namespace sybaseDBI

extern sybaseDBI::Context* globalDBContext;
extern sybaseDBI::ConnectionPool* globalConnectionPool;

#endif
