// libdorsa: an asynchronous, reference-counted table from host text (a host
// name, a dotted IPv4 address or a wildcard) to the IPv4 addresses the host
// stands for. Callers add a host and receive its entry through a callback:
// at once when no lookup is needed, later from the table's background
// resolver when the name has to be looked up. Names are looked up again every
// 300 seconds (a core timer), so the table follows the name service.
//
// Texts and what they stand for:
//   "", "*", "0.0.0.0"   any address: the list [0.0.0.0]
//   "localhost"          the loopback address [127.0.0.1]
//   dotted IPv4 text     that one address
//   anything else        a name, looked up in the background
//
// Locking: every entry belongs to the table mutex. Readers hold it
// (LockResolveMutex) while they read an entry's fields. Callbacks are called
// with it held, and for names from the resolver's thread while the resolver
// also holds its queue lock: a callback must not call AddHost, RemoveHost,
// CancelResolve or LockResolveMutex of the same table, and callers must not
// call AddHost or RemoveHost while they hold the table mutex.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct hostent;

namespace sarn {
class CKXResolver;
class ITaskManager;
}  // namespace sarn

class CVecDnsEntry {
 public:
  explicit CVecDnsEntry(const std::string& name) : m_name(name) {}

  std::string m_name;                // the host text as added
  std::vector<uint32_t> m_addresses; // IPv4, network byte order; 0 is any address
  bool m_resolved = false;           // the list holds a usable answer
  int m_references = 0;              // holders that have not removed it yet
  bool m_refresh = true;             // came from a lookup: looked up again periodically
};

class CVecDns;

// callback(entry, user, reserved): reserved is always 0.
typedef void (*VECDNS_CALLBACK_T)(CVecDnsEntry* entry, void* user, unsigned reserved);

// Travels with a first lookup to the resolver's thread.
struct CCallbackParams {
  void* m_user;
  CVecDns* m_table;
  VECDNS_CALLBACK_T m_callback;
  unsigned m_requestId;
  uint64_t m_key = 0;  // the table's key for the block; never used twice
};

class CVecDns {
 public:
  static constexpr uint32_t kRefreshPeriod = 30000;  // hundredths of a second

  CVecDns();
  // Removes the refresh timer, stops the resolver (queued lookups are
  // dropped without callbacks) and deletes every entry.
  ~CVecDns();
  CVecDns(const CVecDns&) = delete;
  CVecDns& operator=(const CVecDns&) = delete;

  // Takes one reference on the host's entry, creating it when needed, and
  // hands it to the callback. Answers the id of the lookup when one had to
  // be queued (the callback comes later), else 0.
  unsigned AddHost(std::string host, VECDNS_CALLBACK_T callback, void* user);
  // Gives back what AddHost gave: with the id of a lookup still pending, that
  // lookup is cancelled (its callback never comes, and no reference was
  // taken); otherwise one reference of the host's entry is dropped and the
  // entry deleted when none is left. Always 1.
  int RemoveHost(unsigned requestId, std::string host);

  void LockResolveMutex();
  void UnLockResolveMutex();
  // The entry of a host text, or null; the table mutex must be held.
  CVecDnsEntry* FindEntry(const std::string& host);

  // Cancels a pending first lookup (see RemoveHost).
  void CancelResolve(unsigned id);
  // Queues the periodic lookup of one name.
  void UpdateHostTimer(std::string* name);
  // The refresh pass: every entry made from a lookup is looked up again.
  void OnTimer();
  static int TimerCallback(uint32_t timerId, uint32_t now, void* user);

  unsigned LastRequestId();

 private:
  static void ResolveCallback(std::string address, const hostent* result, void* user, unsigned id);
  static void ResolveCallbackTimer(std::string address, const hostent* result, void* user,
                                   unsigned id);
  void SetUpList(CCallbackParams* params, const std::string& name, const hostent* result);
  void SetUpListTimer(const std::string& name, const hostent* result);
  void StartTimer();
  // Adds a reference to the fixed entry of a text, creating it, and calls back.
  void AddFixed(const std::string& host, uint32_t address, VECDNS_CALLBACK_T callback, void* user);
  // Takes a pending lookup out; false when it is not pending any more.
  bool TakePending(unsigned id, CCallbackParams** params);

  sarn::ITaskManager* m_manager;
  sarn::CKXResolver* m_resolver;
  std::map<std::string, CVecDnsEntry*> m_hosts;
  pthread_mutex_t m_mutex;  // the table mutex
  // First lookups not answered yet; by key, and by request id once known.
  // The key, not the block's address, finds a block again: once answered,
  // a block is freed and its address may come back for another lookup.
  std::map<uint64_t, CCallbackParams*> m_pending;
  std::map<unsigned, CCallbackParams*> m_pendingById;
  uint64_t m_nextKey = 1;

  // The timer has a mutex of its own: the core runs the timer callback under
  // its dispatch lock, which the callback follows with the table mutex.
  std::mutex m_timerMutex;
  uint32_t m_timerId = 0;
  bool m_timerStarted = false;
  std::atomic<unsigned> m_lastRequestId{0};
};
