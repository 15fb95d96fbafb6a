#include "dorsa/vecdns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>

#include <kx/kx.h>
#include <sarn/resolver.h>
#include <sarn/taskmanager.h>

namespace {

bool IsWildcard(const std::string& host) {
  return host.empty() || host == "*" || host == "0.0.0.0";
}

// The addresses of a lookup's record: each written as dotted text and
// converted back, as the rest of the agent reads addresses.
std::vector<uint32_t> AddressesOf(const hostent* result) {
  std::vector<uint32_t> list;
  if (result == nullptr || result->h_addr_list == nullptr || result->h_length < 4) return list;
  for (char** a = result->h_addr_list; *a != nullptr; ++a) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(*a);
    char text[16];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    list.push_back(static_cast<uint32_t>(inet_addr(text)));
  }
  return list;
}

}  // namespace

CVecDns::CVecDns() {
  pthread_mutex_init(&m_mutex, nullptr);
  m_manager = sarn::CTaskManagerFactory::Create("DNS (Vector) Task Manager");
  m_resolver = new sarn::CKXResolver(m_manager);
}

CVecDns::~CVecDns() {
  {
    std::lock_guard<std::mutex> lock(m_timerMutex);
    if (m_timerStarted) KXTimerRemove(m_timerId);
    m_timerStarted = false;
  }
  // Stops the loop and waits for it; a callback in progress completes first.
  delete m_resolver;
  sarn::CTaskManagerFactory::Destroy(m_manager);
  for (auto& host : m_hosts) delete host.second;
  for (auto& pending : m_pending) delete pending.second;
  pthread_mutex_destroy(&m_mutex);
}

void CVecDns::LockResolveMutex() { pthread_mutex_lock(&m_mutex); }
void CVecDns::UnLockResolveMutex() { pthread_mutex_unlock(&m_mutex); }

CVecDnsEntry* CVecDns::FindEntry(const std::string& host) {
  auto it = m_hosts.find(host);
  return it != m_hosts.end() ? it->second : nullptr;
}

unsigned CVecDns::LastRequestId() { return m_lastRequestId.load(); }

void CVecDns::StartTimer() {
  std::lock_guard<std::mutex> lock(m_timerMutex);
  if (m_timerStarted) return;
  // On failure the flag stays clear and the next AddHost tries again.
  m_timerId = KXTimerAddDebug(&CVecDns::TimerCallback, kRefreshPeriod, this, "DORSA", __FILE__,
                              __LINE__);
  m_timerStarted = m_timerId != 0;
}

void CVecDns::AddFixed(const std::string& host, uint32_t address, VECDNS_CALLBACK_T callback,
                       void* user) {
  pthread_mutex_lock(&m_mutex);
  CVecDnsEntry*& entry = m_hosts[host];
  if (entry == nullptr) {
    entry = new CVecDnsEntry(host);
    entry->m_addresses.push_back(address);
    entry->m_resolved = true;
    entry->m_refresh = false;
  }
  ++entry->m_references;
  if (callback) callback(entry, user, 0);
  pthread_mutex_unlock(&m_mutex);
}

unsigned CVecDns::AddHost(std::string host, VECDNS_CALLBACK_T callback, void* user) {
  const in_addr_t converted = inet_addr(host.c_str());
  if (converted == INADDR_NONE) StartTimer();

  if (IsWildcard(host)) {
    AddFixed(host, 0, callback, user);
    return 0;
  }
  // The loopback host is the loopback address, not any address.
  if (host == "localhost") {
    AddFixed(host, htonl(INADDR_LOOPBACK), callback, user);
    return 0;
  }
  if (converted != INADDR_NONE) {
    AddFixed(host, static_cast<uint32_t>(converted), callback, user);
    return 0;
  }

  pthread_mutex_lock(&m_mutex);
  if (CVecDnsEntry* entry = FindEntry(host)) {
    ++entry->m_references;
    if (callback) callback(entry, user, 0);
    pthread_mutex_unlock(&m_mutex);
    return 0;
  }
  auto* params = new CCallbackParams{user, this, callback, 0};
  const uint64_t key = m_nextKey++;
  params->m_key = key;
  m_pending.emplace(key, params);
  pthread_mutex_unlock(&m_mutex);

  // Not under the table mutex: the resolver's queue lock comes first. From
  // here on the block may be answered and freed at any time: only the key
  // finds it again.
  const unsigned id =
      m_resolver->Request(host.c_str(), sarn::RESOLVER_ADDR_NAME, &CVecDns::ResolveCallback, params);
  if (id == 0) {
    // No lookup possible (the resolver is stopping): answer at once with an
    // unresolved entry, so that the caller's RemoveHost stays balanced.
    pthread_mutex_lock(&m_mutex);
    const bool mine = m_pending.erase(key) > 0;
    if (mine) {
      CVecDnsEntry*& entry = m_hosts[host];
      if (entry == nullptr) entry = new CVecDnsEntry(host);
      ++entry->m_references;
      if (callback) callback(entry, user, 0);
      delete params;
    }
    pthread_mutex_unlock(&m_mutex);
    return 0;
  }
  m_lastRequestId.store(id);
  pthread_mutex_lock(&m_mutex);
  auto pending = m_pending.find(key);
  if (pending != m_pending.end()) {
    pending->second->m_requestId = id;
    m_pendingById[id] = pending->second;
  }
  pthread_mutex_unlock(&m_mutex);
  return id;
}

bool CVecDns::TakePending(unsigned id, CCallbackParams** params) {
  pthread_mutex_lock(&m_mutex);
  auto it = m_pendingById.find(id);
  const bool found = it != m_pendingById.end();
  if (found) {
    *params = it->second;
    m_pending.erase(it->second->m_key);
    m_pendingById.erase(it);
  }
  pthread_mutex_unlock(&m_mutex);
  return found;
}

void CVecDns::CancelResolve(unsigned id) {
  CCallbackParams* params = nullptr;
  const bool pending = TakePending(id, &params);
  // The resolver calls back under its queue lock, and Cancel takes that lock:
  // once it returns, the callback has finished or will never come.
  m_resolver->Cancel(id);
  if (pending) delete params;
}

int CVecDns::RemoveHost(unsigned requestId, std::string host) {
  if (requestId != 0) {
    CCallbackParams* params = nullptr;
    const bool pending = TakePending(requestId, &params);
    m_resolver->Cancel(requestId);
    if (pending) {
      // The caller never received an entry, so it holds no reference; the
      // entry of the same name may belong to other callers.
      delete params;
      return 1;
    }
  }
  pthread_mutex_lock(&m_mutex);
  auto it = m_hosts.find(host);
  if (it != m_hosts.end()) {
    CVecDnsEntry* entry = it->second;
    if (--entry->m_references < 1) {
      m_hosts.erase(it);
      delete entry;
    }
  }
  pthread_mutex_unlock(&m_mutex);
  return 1;
}

void CVecDns::ResolveCallback(std::string address, const hostent* result, void* user, unsigned) {
  auto* params = static_cast<CCallbackParams*>(user);
  params->m_table->SetUpList(params, address, result);
}

void CVecDns::SetUpList(CCallbackParams* params, const std::string& name, const hostent* result) {
  std::vector<uint32_t> addresses = AddressesOf(result);
  pthread_mutex_lock(&m_mutex);
  // A lookup cancelled meanwhile: the block is the canceller's to delete
  // (it stays alive until this callback is over, see CancelResolve).
  if (m_pending.erase(params->m_key) == 0) {
    pthread_mutex_unlock(&m_mutex);
    return;
  }
  if (params->m_requestId != 0) m_pendingById.erase(params->m_requestId);
  CVecDnsEntry*& entry = m_hosts[name];
  if (entry == nullptr) {
    entry = new CVecDnsEntry(name);
  }
  // Two first lookups of one name share the entry: each requester holds a
  // reference to the same object, and the newer answer fills it.
  if (entry->m_refresh) {
    entry->m_addresses = std::move(addresses);
    entry->m_resolved = !entry->m_addresses.empty();
  }
  ++entry->m_references;
  if (params->m_callback) params->m_callback(entry, params->m_user, 0);
  pthread_mutex_unlock(&m_mutex);
  delete params;
}

void CVecDns::UpdateHostTimer(std::string* name) {
  if (name == nullptr) return;
  const unsigned id = m_resolver->Request(name->c_str(), sarn::RESOLVER_ADDR_NAME,
                                          &CVecDns::ResolveCallbackTimer, this);
  if (id != 0) m_lastRequestId.store(id);
}

void CVecDns::OnTimer() {
  // The names are copied under the table mutex and looked up after it is
  // released: the resolver's queue lock must never be taken inside it.
  std::vector<std::string> names;
  pthread_mutex_lock(&m_mutex);
  for (const auto& host : m_hosts) {
    if (host.second->m_refresh) names.push_back(host.first);
  }
  pthread_mutex_unlock(&m_mutex);
  for (std::string& name : names) UpdateHostTimer(&name);
}

int CVecDns::TimerCallback(uint32_t, uint32_t, void* user) {
  static_cast<CVecDns*>(user)->OnTimer();
  return 0;
}

void CVecDns::ResolveCallbackTimer(std::string address, const hostent* result, void* user,
                                   unsigned) {
  static_cast<CVecDns*>(user)->SetUpListTimer(address, result);
}

void CVecDns::SetUpListTimer(const std::string& name, const hostent* result) {
  std::vector<uint32_t> addresses = AddressesOf(result);
  pthread_mutex_lock(&m_mutex);
  CVecDnsEntry* entry = FindEntry(name);
  if (entry != nullptr && entry->m_refresh) {
    if (result != nullptr) {
      entry->m_addresses = std::move(addresses);
      entry->m_resolved = true;
    } else {
      // Keeps the last addresses, but they no longer count.
      entry->m_resolved = false;
    }
  }
  pthread_mutex_unlock(&m_mutex);
}
