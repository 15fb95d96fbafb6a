// The monitoring tables the MDA data tables publish.
#include "mda_list.h"

#include <cstring>
#include <sstream>

namespace sybase {

// Holds 31 monitoring tables as constant data and answers questions about them by parsing an
// entry's own select statement. SelectColumns cuts the column names out of the statement,
// ColumnKind sorts a column into text, date or integer through the entry's two word lists, and
// SelectTable gives the name behind the from. The statement thus fixes the column order, and the
// lists must spell names exactly as it does. The header fixes the array length, so adding or
// removing an entry means changing kMDATableCount too: with too few entries the rest would hold
// null pointers.
const MDATableDef kMDATables[kMDATableCount] = {
    {"2.15.1", "SybaeMDACachePoolTable", 2,
     "select CacheID, IOBufferSize, AllocatedKB, PhysicalReads, Stalls, PagesTouched, PagesRead, BuffersToMRU, "
     "BuffersToLRU, CacheName from monCachePool",
     "CacheName", ""},
    {"2.14.1", "SybaseMDACachedObjectTable", 2,
     "select CacheID, ObjectID, IndexID, DBID, OwnerUserID, CachedKB, ProcessesAccessing, CacheName, DBName, "
     "OwnerName, ObjectName, ObjectType from monCachedObject",
     "CacheName DBName OwnerName ObjectName ObjectType", ""},
    {"2.23.1", "SybaseMDACachedProceduresTable", 2,
     "select ObjectID, OwnerUID, DBID, PlanID, MemUsageKB, CompileDate, ObjectName, ObjectType, OwnerName, DBName "
     "from monCachedProcedures",
     "ObjectName ObjectType OwnerName DBName", "CompileDate"},
    {"2.4.1", "SybaseMDADataCacheTable", 2,
     "select CacheID, RelaxedReplacement, BufferPools, CacheSearches, PhysicalReads, PhysicalWrites, LogicalReads, "
     "Stalls, CachePartitions, CacheName from monDataCache",
     "CacheName", ""},
    {"2.11.1", "SybaseMDADeadLockTable", 2,
     "select DeadlockID, VictimKPID, ResolveTime, ObjectDBID, PageNumber, RowNumber, HeldFamilyID, HeldSPID, "
     "HeldKPID, HeldProcDBID, HeldProcedureID, HeldBatchID, HeldContextID, HeldLineNumber, WaitFamilyID, WaitSPID, "
     "WaitKPID, WaitTime, ObjectName, HeldUserName, HeldApplName, HeldTranName, HeldLockType, HeldCommand, "
     "WaitUserName, WaitLockType from monDeadLock",
     "ObjectName HeldUserName HeldApplName HeldTranName HeldLockType HeldCommand WaitUserName WaitLockType",
     "ResolveTime"},
    {"2.18.1", "SybaseMDADeviceIOTable", 2,
     "select Reads, APFReads, Writes, DevSemaphoreRequests, DevSemaphoreWaits, IOTime, LogicalName, PhysicalName "
     "from monDeviceIO",
     "LogicalName PhysicalName", ""},
    {"2.3.1", "SybaseMDAEngineTable", 2,
     "select EngineNumber, StartTime, StopTime, CurrentKPID, PreviousKPID, CPUTime, SystemCPUTime, UserCPUTime, "
     "IdleCPUTime, ContextSwitches, Connections, ProcessesAffinitied, Status, AffinitiedToCPU from monEngine",
     "Status", "StartTime StopTime"},
    {"2.9.1", "SybaseMDAErrorLogTable", 2,
     "select SPID, KPID, FamilyID, EngineNumber, ErrorNumber, Severity, Time, ErrorMessage from monErrorLog",
     "ErrorMessage", "Time"},
    {"2.17.1", "SybaseMDAIOQueueTable", 2, "select IOs,IOTime,LogicalName,IOType from monIOQueue",
     "LogicalName IOType", ""},
    {"2.10.1", "SybaseMDALocksTable", 2,
     "select SPID, KPID, DBID, ParentSPID, LockID, Context, ObjectID, LockState, LockType, LockLevel, WaitTime, "
     "PageNumber, RowNumber from monLocks",
     "LockState LockType LockLevel", ""},
    {"2.8.1", "SybaseMDANetworkIOTable", 1,
     "select PacketsSent, PacketsReceived,BytesSent,BytesReceived from monNetworkIO", "", ""},
    {"2.6.1", "SybaseMDAOpenDatabasesTable", 2,
     "select DBID, BackupStartTime, BackupInProgress, LastBackupFailed, TransactionLogFull, AppendLogRequests, "
     "AppendLogWaits, DBName from monOpenDatabases",
     "DBName", "BackupStartTime"},
    {"2.16.1", "SybaseMDAOpenObjectActivityTable", 2,
     "select DBID, ObjectID, IndexID, LogicalReads, PhysicalReads, APFReads, PagesRead, PhysicalWrites, "
     "PagesWritten, RowsInserted, RowsDeleted, RowsUpdated, Operations, LockRequests, LockWaits from "
     "monOpenObjectActivity",
     "", ""},
    {"2.5.1", "SybaseMDAProcedureCacheTable", 1, "select Requests,Loads,Writes,Stalls from monProcedureCache", "",
     ""},
    {"2.20.3.1", "SybaseMDAProcessActivityTable", 2,
     "select SPID, KPID, CPUTime, WaitTime, PhysicalReads, LogicalReads, PagesRead, PhysicalWrites, PagesWritten, "
     "MemUsageKB, LocksHeld, TableAccesses, IndexAccesses, TempDbObjects, ULCBytesWritten, ULCFlushes, "
     "ULCFlushFull, ULCMaxUsage, ULCCurrentUsage, Transactions, Commits, Rollbacks from monProcessActivity",
     "", ""},
    {"2.20.1.1", "SybaseMDAProcessTable", 2,
     "select SPID, KPID, FamilyID, BatchID, ContextID, LineNumber, SecondsConnected, WaitEventID, BlockingSPID, "
     "DBID, EngineNumber, Priority, Login, Application, Command, NumChildren, SecondsWaiting, BlockingXLOID, "
     "DBName, EngineGroupName, ExecutionClass, MasterTransactionID from monProcess",
     "Login Application Command DBName EngineGroupName ExecutionClass MasterTransactionID", ""},
    {"2.20.2.1", "SybaseMDAProcessLookupTable", 2,
     "select SPID, KPID, Login, Application, ClientHost, ClientIP, ClientOSPID from monProcessLookup",
     "Login Application ClientHost ClientIP ClientOSPID", ""},
    {"2.20.4.1", "SybaseMDAProcessNetIOTable", 2,
     "select SPID,KPID,NetworkPacketSize,PacketsSent,PacketsReceived,BytesSent,BytesReceived from monProcessNetIO",
     "", ""},
    {"2.20.5.1", "SybaseMDAProcessObjectTable", 2,
     "select SPID, KPID, DBID, ObjectID, IndexID, OwnerUserID, LogicalReads, PhysicalReads, PhysicalAPFReads, "
     "DBName, ObjectName, ObjectType from monProcessObject",
     "DBName ObjectName ObjectType", ""},
    {"2.20.9.1", "SybaseMDAProcessProceduresTable", 2,
     "select SPID, KPID, DBID, OwnerUID, ObjectID, PlanID, MemUsageKB, CompileDate, ContextID, DBName, OwnerName, "
     "ObjectName, ObjectType from monProcessProcedures",
     "DBName OwnerName ObjectName ObjectType", "CompileDate"},
    {"2.20.8.1", "SybaseMDAProcessSQLTextTable", 2,
     "select SPID,KPID,BatchID,LineNumber,SequenceInLine,SQLText from monProcessSQLText", "SQLText", ""},
    {"2.20.7.1", "SybaseMDAProcessStatementTable", 2,
     "select SPID, KPID, DBID, ProcedureID, PlanID, BatchID, ContextID, LineNumber, StartTime, CpuTime, WaitTime, "
     "MemUsageKB, PhysicalReads, LogicalReads, PagesModified, PacketsSent, PacketsReceived, NetworkPacketSize, "
     "PlansAltered from monProcessStatement",
     "", "StartTime"},
    {"2.20.6.1", "SybaseMDAProcessWaitsTable", 2, "select SPID,KPID,WaitEventID,Waits,WaitTime from monProcessWaits",
     "", ""},
    {"2.2.1", "SybaseMDAStateTable", 1,
     "select LockWaitThreshold,LockWaits,StartDate,DaysRunning,CountersCleared,CheckPoints,NumDeadlocks,"
     "DiagnosticDumps,Connections,MaxRecovery from monState",
     "", "StartDate CountersCleared"},
    {"2.21.1", "SybaseMDASysPlanTextTable", 2,
     "select PlanID, SPID, KPID, BatchID, ContextID, SequenceNumber, DBID, ProcedureID, PlanText from "
     "monSysPlanText",
     "PlanText", ""},
    {"2.24.1", "SybaseMDASysSQLTextTable", 2,
     "select SPID,KPID,BatchID,SequenceInBatch,SQLText from monSysSQLText", "SQLText", ""},
    {"2.22.1", "SybaseMDASysStatementTable", 2,
     "select SPID, KPID, DBID, ProcedureID, PlanID, BatchID, ContextID, LineNumber, StartTime, EndTime, CpuTime, "
     "WaitTime, MemUsageKB, PhysicalReads, LogicalReads, PagesModified, PacketsSent, PacketsReceived, "
     "NetworkPacketSize, PlansAltered from monSysStatement",
     "", "StartTime EndTime"},
    {"2.19.1", "SybaseMDASysWaitsTable", 2, "select WaitEventID,WaitTime,Waits from monSysWaits", "", ""},
    {"2.7.1", "SybaseMDASysWorkerThreadTable", 1,
     "select ThreadsActive, TotalWorkerThreads, HighWater, ParallelQueries, PlansAltered, WorkerMemory, "
     "TotalWorkerMemory, WorkerMemoryHWM, MaxParallelDegree, MaxScanParallelDegree from monSysWorkerThread",
     "", ""},
    {"2.12.1", "SybaseMDAWaitClassInfoTable", 2, "select WaitClassID,Description from monWaitClassInfo",
     "Description", ""},
    {"2.13.1", "SybaseMDAWaitEventInfoTable", 2, "select WaitEventID,WaitClassID,Description from monWaitEventInfo",
     "Description", ""},
};

namespace {

// Compares whole words and minds their case, so "Name" is not found in "CacheName DBName". An
// empty list holds no words and gives false for every name, which is why entries without text or
// date columns use "" and not a null pointer.
bool InList(const char* list, const std::string& name)
{
    std::istringstream in(list);
    std::string word;
    // Extraction skips runs of blanks, so the spacing within a list does not matter.
    while (in >> word)
        if (word == name)
            return true;
    return false;
}

// Removes blanks at both ends and leaves those inside alone; tabs and line breaks are not removed.
std::string Trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(' ');
    const size_t e = s.find_last_not_of(' ');
    // Both searches give npos when the text is empty or all blanks, so that case must be caught
    // before the arithmetic. For " IOTime" b is 1 and e is 6, which gives a length of 6 and the
    // result "IOTime".
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

// Works for plain column lists only: every comma separates, so a function call with two arguments
// would be cut in two. The statement must use lower-case "select" and "from"; otherwise the result
// is empty, which a caller can take as "not understood".
std::vector<std::string> SelectColumns(const char* select)
{
    std::vector<std::string> out;
    const std::string s(select);
    // The blanks around the word are part of the search, so a column name containing "from" does
    // not end the list. A statement put together from several literals must therefore keep a blank
    // on each side of it where the pieces meet.
    const size_t from = s.find(" from ");
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // the prefix.
    if (s.rfind("select ", 0) != 0 || from == std::string::npos)
        return out;
    // 7 is the length of "select " with its blank. In "select A, B,C from T" the " from " starts
    // at 13, so 6 characters are taken: "A, B,C".
    std::istringstream list(s.substr(7, from - 7));
    std::string item;
    // The entries write their commas with and without a blank after them; trimming each piece
    // makes " B" and "C" come out alike, so that the names can match the words in the text and
    // date lists.
    while (std::getline(list, item, ','))
        out.push_back(Trim(item));
    return out;
}

// Takes everything behind the first " from ", so the statement has to end with the table name; a
// where clause would become part of the result. Without a from the result is empty.
std::string SelectTable(const char* select)
{
    const std::string s(select);
    const size_t from = s.find(" from ");
    // 6 is the length of " from " with both blanks: "select WaitEventID,WaitTime,Waits from
    // monSysWaits" gives "monSysWaits".
    return from == std::string::npos ? std::string() : Trim(s.substr(from + 6));
}

// The kind comes from the entry's lists alone, not from the server. For the monErrorLog entry,
// ErrorMessage is Text, Time is DateTime and SPID is Integer.
MDAKind ColumnKind(const MDATableDef& def, const std::string& column)
{
    // The text list is asked first, so a name put in both lists counts as text.
    if (InList(def.texts, column))
        return MDAKind::Text;
    if (InList(def.dates, column))
        return MDAKind::DateTime;
    // Integer is the fallback and no error: a name misspelt in texts or dates, or a column that is
    // not in the statement at all, ends here without notice. Check both lists whenever a select
    // changes.
    return MDAKind::Integer;
}

}  // namespace sybase
