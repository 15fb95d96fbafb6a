#include "brenic/syscall.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <kx/kx.h>

#include "brenic/pool.h"

// The agent's core logs when it is in the process; elsewhere (tests, tools)
// messages go to standard error.
#pragma weak KXLog

namespace brenic {

namespace {

// ---- the shared pool and the outstanding-call cap -----------------------

// Never destroyed: a worker stuck in a system call would make the pool's
// teardown wait for ever at exit.
NamedThreadPool* SyscallPool() {
  static NamedThreadPool* syscallpool = new NamedThreadPool(nullptr);
  return syscallpool;
}

std::atomic<int> g_unfinished{0};
std::atomic<bool> g_capLogged{false};

// True when another call may be started; logs once each time the cap is hit.
bool MayStart(const char* key) {
  const int n = g_unfinished.load();
  if (n < kMaxUnfinishedCalls) {
    g_capLogged.store(false);
    return true;
  }
  if (!g_capLogged.exchange(true)) {
    if (&KXLog != nullptr) {
      KXLog(2, "[BRENIC] %d system calls have not returned; not starting %s", n, key);
    } else {
      fprintf(stderr, "[BRENIC] %d system calls have not returned; not starting %s\n", n, key);
    }
  }
  return false;
}

// A job has two owners: its callers (through the registry and the users
// count) and, while a run is submitted, the worker. Each gives its count back
// when done with the job; the last one deletes it.
class SyscallJob : public NamedJob {
 public:
  explicit SyscallJob(const std::string& key) : NamedJob(true) {
    const size_t n = key.size() < sizeof(name_) - 1 ? key.size() : sizeof(name_) - 1;
    memcpy(name_, key.data(), n);
    name_[n] = '\0';
  }
  const char* Name() const override { return name_; }
  const char* Target() const { return name_ + 2; }

  void Run() final {
    const long long start = MonotonicMs();
    result_ = Syscall();
    duration_ = MonotonicMs() - start;
    g_unfinished.fetch_sub(1);
  }
  virtual int Syscall() = 0;

  // Run on the shared pool; false when the pool refused it.
  bool Start() {
    g_unfinished.fetch_add(1);
    owners_.fetch_add(1);  // the worker's, given back by the pool
    if (SyscallPool()->Submit(this)) return true;
    owners_.fetch_sub(1);
    g_unfinished.fetch_sub(1);
    return false;
  }

  void Release() override {
    if (owners_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  char name_[4096];
  long long duration_ = -1;  // of the last run, ms
  int result_ = 0;
  // The fields below belong to the family's mutex.
  int users_ = 0;            // callers waiting outside the mutex
  unsigned collected_ = 0;   // results handed out so far
  bool registered_ = false;
  bool dropped_ = false;     // the callers' count was given back

 private:
  std::atomic<int> owners_{1};  // the callers' count, plus one per submitted run
};

// One mutex per family, held only while the registry is examined or
// changed, never across a wait.
struct Family {
  std::mutex mutex;
};

Family g_statfs, g_ioctl, g_open, g_hostent;

// Keys longer than the job's name buffer would be cut and could name another
// path; such calls are refused (no path is that long anyway).
bool KeyFits(const std::string& key) {
  if (key.size() < sizeof(SyscallJob::name_)) return true;
  errno = ENAMETOOLONG;
  return false;
}

void Register(SyscallJob* job) {
  job->registered_ = SyscallPool()->AddName(job);
}

void Unregister(SyscallJob* job) {
  if (job->registered_) SyscallPool()->RemoveName(job->Name());
  job->registered_ = false;
}

// Gives back the callers' count of a job no caller can reach any more; the
// job is deleted unless a worker still has it. Family mutex held.
void DropIfUnused(SyscallJob* job) {
  if (job->registered_ || job->users_ != 0 || job->dropped_) return;
  job->dropped_ = true;
  job->Release();
}

bool Finished(Job* job) {
  const int s = job->State();
  return s != Job::QUEUED && s != Job::RUNNING;
}

// Registers a new job and starts it; a job that cannot be registered or
// started is deleted and false returned. Family mutex held.
bool Launch(SyscallJob* job) {
  Register(job);
  if (job->registered_ && job->Start()) return true;
  Unregister(job);
  DropIfUnused(job);
  return false;
}

// Waits up to waitMs for the job outside the family mutex, counted as one of
// its users meanwhile so that it stays alive. seen is set to the results
// handed out before the wait. Family mutex held on entry and on return.
bool WaitOutside(SyscallJob* job, std::unique_lock<std::mutex>& lock, int waitMs, unsigned& seen) {
  ++job->users_;
  seen = job->collected_;
  lock.unlock();
  const bool done = job->Wait(waitMs);
  lock.lock();
  --job->users_;
  return done;
}

// Collects a finished job's result: re-runs it in the background when the
// run was slow, otherwise takes it out of the registry. Family mutex held.
void Settle(SyscallJob* job, uint64_t slowMs) {
  ++job->collected_;
  job->Wait(0);  // back to idle
  const bool slow = job->duration_ >= 0 && static_cast<uint64_t>(job->duration_) >= slowMs;
  if (!(slow && job->registered_ && job->Start())) Unregister(job);
}

// ---- file-system statistics ---------------------------------------------

class StatFsJob : public SyscallJob {
 public:
  using SyscallJob::SyscallJob;
  int Syscall() override {
    struct statvfs64 v;
    memset(&record_, 0, sizeof(record_));
    int rc = statvfs64(Target(), &v);
    if (rc == 0) {
      record_.f_frsize = v.f_frsize;
      record_.f_blocks = v.f_blocks;
      record_.f_bfree = v.f_bfree;
      record_.f_bavail = v.f_bavail;
      record_.f_files = v.f_files;
      record_.f_ffree = v.f_ffree;
      record_.f_favail = v.f_favail;
      struct statfs64 s;
      rc = statfs64(Target(), &s);
      if (rc == 0) {
        record_.f_type = static_cast<uint64_t>(s.f_type);
        int words[2];
        static_assert(sizeof(s.f_fsid) == sizeof(words));
        memcpy(words, &s.f_fsid, sizeof(words));
        record_.f_fsid = static_cast<uint32_t>(words[0]);
      }
      while (record_.f_blocks > 0x7fffffffULL) {
        record_.f_blocks /= 2;
        record_.f_bfree /= 2;
        record_.f_bavail /= 2;
        record_.f_frsize *= 2;
      }
    }
    return rc;
  }
  brenic_statfs_t record_{};
  // The last result handed out, for callers that waited on the same run.
  int lastResult_ = BRENIC_NOT_FINISHED;
  brenic_statfs_t lastRecord_{};
};

}  // namespace

int Statfs(const char* path, brenic_statfs_t* record, int waitMs, uint64_t slowMs) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const std::string key = std::string("S:") + path;
  if (!KeyFits(key)) return -1;
  std::unique_lock<std::mutex> lock(g_statfs.mutex);
  auto* job = static_cast<StatFsJob*>(SyscallPool()->FindName(key.c_str()));
  if (job == nullptr) {
    if (!MayStart(key.c_str())) return BRENIC_NOT_FINISHED;
    job = new StatFsJob(key);
    if (!Launch(job)) return BRENIC_NOT_FINISHED;
  }
  if (record == nullptr) return BRENIC_NOT_FINISHED;

  unsigned seen = 0;
  const bool done = WaitOutside(job, lock, waitMs, seen);

  int answer = BRENIC_NOT_FINISHED;
  if (done && job->collected_ != seen) {
    // Another caller collected the run this one waited for: same answer.
    answer = job->lastResult_;
    *record = job->lastRecord_;
  } else if (done && Finished(job)) {
    answer = job->result_;
    *record = job->record_;
    job->lastResult_ = answer;
    job->lastRecord_ = *record;
    Settle(job, slowMs);
  }
  DropIfUnused(job);
  return answer;
}

// ---- ioctl ----------------------------------------------------------------

namespace {

class IoctlJob : public SyscallJob {
 public:
  IoctlJob(const std::string& key, unsigned long request, size_t size)
      : SyscallJob(key), request_(request), buffer_(size) {}
  ~IoctlJob() override {
    if (fd_ >= 0) close(fd_);
  }
  // Takes a duplicate of the caller's descriptor and a copy of its buffer,
  // so requests that pass data in see the caller's data.
  bool Load(int fd, const void* data) {
    if (fd_ >= 0) close(fd_);
    fd_ = dup(fd);
    if (!buffer_.empty() && data != nullptr) memcpy(buffer_.data(), data, buffer_.size());
    return fd_ >= 0;
  }
  void CopyOut(void* data) const {
    if (!buffer_.empty() && data != nullptr) memcpy(data, buffer_.data(), buffer_.size());
  }
  int Syscall() override {
    const int rc = ioctl(fd_, request_, buffer_.empty() ? nullptr : buffer_.data());
    const int err = errno;
    close(fd_);
    fd_ = -1;
    errno = err;
    return rc;
  }

 private:
  unsigned long request_;
  std::vector<unsigned char> buffer_;
  int fd_ = -1;
};

}  // namespace

int Ioctl(const char* name, int fd, unsigned long request, void* buffer, size_t size, int waitMs,
          uint64_t slowMs) {
  if (name == nullptr || fd < 0) {
    errno = name == nullptr ? EINVAL : EBADF;
    return -1;
  }
  const std::string key = "I:" + std::to_string(static_cast<int>(request)) + "@" + name;
  if (!KeyFits(key)) return -1;
  std::unique_lock<std::mutex> lock(g_ioctl.mutex);
  auto* job = static_cast<IoctlJob*>(SyscallPool()->FindName(key.c_str()));
  if (job != nullptr) {
    if (!Finished(job)) return BRENIC_NOT_FINISHED;
    const int answer = job->result_;
    job->CopyOut(buffer);
    ++job->collected_;
    job->Wait(0);
    const bool slow = static_cast<uint64_t>(job->duration_) >= slowMs;
    if (!(slow && job->Load(fd, buffer) && job->Start())) Unregister(job);
    DropIfUnused(job);
    return answer;
  }
  if (!MayStart(key.c_str())) return BRENIC_NOT_FINISHED;
  job = new IoctlJob(key, request, size);
  if (!job->Load(fd, buffer)) {
    delete job;
    return -1;
  }
  if (!Launch(job)) return BRENIC_NOT_FINISHED;
  unsigned seen = 0;
  const bool done = WaitOutside(job, lock, waitMs, seen);
  int answer = BRENIC_NOT_FINISHED;
  if (done && job->collected_ == seen && Finished(job)) {
    answer = job->result_;
    job->CopyOut(buffer);
    ++job->collected_;
    Unregister(job);
  }
  DropIfUnused(job);
  return answer;
}

// ---- open -----------------------------------------------------------------

namespace {

class OpenJob : public SyscallJob {
 public:
  OpenJob(const std::string& key, int flags) : SyscallJob(key), flags_(flags & ~O_NONBLOCK) {}
  int Syscall() override { return open(Target(), flags_, 0600); }

 private:
  int flags_;
};

}  // namespace

int Open(const char* path, int flags, int waitMs, uint64_t slowMs) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const std::string key = std::string("O:") + path;
  if (!KeyFits(key)) return -1;
  std::unique_lock<std::mutex> lock(g_open.mutex);
  auto* job = static_cast<OpenJob*>(SyscallPool()->FindName(key.c_str()));
  if (job != nullptr) {
    if (!Finished(job)) return BRENIC_NOT_FINISHED;
    const int answer = job->result_;  // the descriptor is the caller's now
    Settle(job, slowMs);
    DropIfUnused(job);
    return answer;
  }
  if (!MayStart(key.c_str())) return BRENIC_NOT_FINISHED;
  job = new OpenJob(key, flags);
  if (!Launch(job)) return BRENIC_NOT_FINISHED;
  if (flags & O_NONBLOCK) return BRENIC_NOT_FINISHED;
  unsigned seen = 0;
  const bool done = WaitOutside(job, lock, waitMs, seen);
  int answer = BRENIC_NOT_FINISHED;
  if (done && job->collected_ == seen && Finished(job)) {
    answer = job->result_;
    ++job->collected_;
    Unregister(job);
  }
  DropIfUnused(job);
  return answer;
}

// ---- host lookups -----------------------------------------------------------

struct hostent* CopyHostEnt(const struct hostent* e) {
  if (e == nullptr) return nullptr;
  const size_t len = e->h_length > 0 && e->h_length <= 16 ? static_cast<size_t>(e->h_length) : 0;
  size_t nAliases = 0, nAddrs = 0, text = e->h_name ? strlen(e->h_name) + 1 : 1;
  for (char** a = e->h_aliases; a && *a; ++a, ++nAliases) text += strlen(*a) + 1;
  for (char** a = e->h_addr_list; a && *a; ++a) ++nAddrs;
  const size_t size = sizeof(struct hostent) + (nAliases + 1 + nAddrs + 1) * sizeof(char*) +
                      nAddrs * len + text;
  char* block = static_cast<char*>(malloc(size));
  if (block == nullptr) return nullptr;
  auto* h = reinterpret_cast<struct hostent*>(block);
  char** aliases = reinterpret_cast<char**>(block + sizeof(struct hostent));
  char** addrs = aliases + nAliases + 1;
  char* data = reinterpret_cast<char*>(addrs + nAddrs + 1);
  for (size_t i = 0; i < nAddrs; ++i) {
    memcpy(data, e->h_addr_list[i], len);
    addrs[i] = data;
    data += len;
  }
  addrs[nAddrs] = nullptr;
  h->h_name = data;
  const char* name = e->h_name ? e->h_name : "";
  data = stpcpy(data, name) + 1;
  for (size_t i = 0; i < nAliases; ++i) {
    aliases[i] = data;
    data = stpcpy(data, e->h_aliases[i]) + 1;
  }
  aliases[nAliases] = nullptr;
  h->h_aliases = aliases;
  h->h_addr_list = addrs;
  h->h_addrtype = e->h_addrtype;
  h->h_length = static_cast<int>(len);
  return h;
}

void FreeHostEnt(struct hostent* entry) { free(entry); }

namespace {

struct hostent* ForwardLookup(const char* host) {
  std::vector<char> buf(1024);
  struct hostent h, *res = nullptr;
  int herr = 0;
  for (;;) {
    const int rc = gethostbyname_r(host, &h, buf.data(), buf.size(), &res, &herr);
    if (rc == ERANGE && buf.size() < 65536) {
      buf.resize(buf.size() * 2);
      continue;
    }
    return rc == 0 && res != nullptr ? CopyHostEnt(res) : nullptr;
  }
}

struct hostent* ReverseLookup(const in_addr& addr) {
  std::vector<char> buf(1024);
  struct hostent h, *res = nullptr;
  int herr = 0;
  for (;;) {
    const int rc =
        gethostbyaddr_r(&addr, sizeof(addr), AF_INET, &h, buf.data(), buf.size(), &res, &herr);
    if (rc == ERANGE && buf.size() < 65536) {
      buf.resize(buf.size() * 2);
      continue;
    }
    return rc == 0 && res != nullptr ? CopyHostEnt(res) : nullptr;
  }
}

class ResolverJob : public SyscallJob {
 public:
  ResolverJob(const std::string& key, int mode) : SyscallJob(key), mode_(mode) {}
  ~ResolverJob() override { FreeHostEnt(entry_); }

  // Callbacks come once each, in the order added: on the worker when added
  // before the lookup finished, else at once on the calling thread.
  void AddCallback(hostent_callback_t fn, std::vector<std::string> texts) {
    if (fn == nullptr) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!lookedUp_) {
      callbacks_.push_back({fn, std::move(texts)});
      return;
    }
    lock.unlock();
    Call({fn, std::move(texts)});
  }

  int Syscall() override {
    struct hostent* found = nullptr;
    if (mode_ & HOSTENT_FORWARD) found = ForwardLookup(Target());
    in_addr addr;
    if ((mode_ & HOSTENT_REVERSE) && isdigit(static_cast<unsigned char>(Target()[0])) &&
        inet_pton(AF_INET, Target(), &addr) == 1) {
      if (struct hostent* reverse = ReverseLookup(addr)) {
        FreeHostEnt(found);
        found = reverse;
      }
    }
    std::vector<Callback> pending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entry_ = found;
      lookedUp_ = true;
      pending.swap(callbacks_);
    }
    for (const Callback& cb : pending) Call(cb);
    return found != nullptr ? 1 : -1;
  }

  const struct hostent* Entry() const { return entry_; }

 private:
  struct Callback {
    hostent_callback_t fn;
    std::vector<std::string> texts;
  };
  void Call(const Callback& cb) const {
    std::vector<const char*> ptrs;
    for (const std::string& t : cb.texts) ptrs.push_back(t.c_str());
    ptrs.push_back(nullptr);
    cb.fn(Target(), entry_, static_cast<int>(cb.texts.size()), ptrs.data());
  }

  int mode_;
  std::mutex mutex_;
  std::vector<Callback> callbacks_;
  bool lookedUp_ = false;
  struct hostent* entry_ = nullptr;
};

}  // namespace

struct hostent* GetHostEnt(const char* host, int waitMs, brenic_syscall_error_t* err, int mode,
                           hostent_callback_t callback, int count, const char* const* texts) {
  brenic_syscall_error_t code = SYSCALL_NOT_FINISHED;
  struct hostent* answer = nullptr;
  if (host == nullptr) {
    if (err) *err = SYSCALL_FAILED;
    return nullptr;
  }
  std::vector<std::string> list;
  for (int i = 0; texts != nullptr && i < count; ++i) list.emplace_back(texts[i] ? texts[i] : "");

  const std::string key = std::string("G:") + host;
  if (!KeyFits(key)) {
    if (err) *err = SYSCALL_FAILED;
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(g_hostent.mutex);
  auto* job = static_cast<ResolverJob*>(SyscallPool()->FindName(key.c_str()));
  bool fresh = false;
  if (job == nullptr) {
    if (!MayStart(key.c_str())) {
      if (err) *err = code;
      return nullptr;
    }
    job = new ResolverJob(key, mode);
    fresh = true;
  }
  ++job->users_;
  const unsigned seen = job->collected_;
  if (fresh) {
    // The callback goes on before the job starts, so it is called on the
    // worker, never before the registry knows the job.
    job->AddCallback(callback, std::move(list));
    if (!Launch(job)) {
      --job->users_;
      DropIfUnused(job);
      if (err) *err = code;
      return nullptr;
    }
    lock.unlock();
  } else {
    lock.unlock();
    // Outside the family mutex: a finished lookup calls back right here.
    job->AddCallback(callback, std::move(list));
  }
  const bool done = job->Wait(waitMs);
  lock.lock();
  --job->users_;
  if (done && Finished(job)) {
    code = job->Entry() != nullptr ? SYSCALL_FOUND : SYSCALL_FAILED;
    answer = CopyHostEnt(job->Entry());
    if (job->collected_ == seen) {
      ++job->collected_;
      Unregister(job);
    }
  }
  DropIfUnused(job);
  if (err) *err = code;
  return answer;
}

struct hostent* GetHostEntV(const char* host, int waitMs, brenic_syscall_error_t* err, int mode,
                            hostent_callback_t callback, int count, ...) {
  std::vector<const char*> texts;
  va_list ap;
  va_start(ap, count);
  for (int i = 0; i < count; ++i) texts.push_back(va_arg(ap, const char*));
  va_end(ap);
  return GetHostEnt(host, waitMs, err, mode, callback, count, texts.data());
}

// ---- processes ---------------------------------------------------------------

bool SplitCommandLine(const char* line, char* buf, size_t bufSize, char** argv, int maxArgs,
                      int* argc) {
  size_t out = 0;
  int n = 0;
  bool inToken = false, inQuotes = false;
  for (const char* p = line ? line : "";; ++p) {
    char c = *p;
    if (c == '\0' || (!inQuotes && isspace(static_cast<unsigned char>(c)))) {
      if (inToken) {
        if (out >= bufSize) return false;
        buf[out++] = '\0';
        inToken = false;
      }
      if (c == '\0') break;
      continue;
    }
    if (!inToken) {
      if (n >= maxArgs) return false;
      argv[n++] = buf + out;
      inToken = true;
    }
    if (c == '"') {
      inQuotes = !inQuotes;
      continue;
    }
    if (c == '\\') {
      if (p[1] == '\0') continue;
      c = *++p;
    }
    if (out >= bufSize) return false;
    buf[out++] = c;
  }
  argv[n] = nullptr;
  *argc = n;
  return true;
}

namespace {

// The program's path as execvp would find it; empty when there is none.
std::string FindProgram(const char* name) {
  if (strchr(name, '/') != nullptr) return name;
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

}  // namespace

pid_t Spawn(const char* commandLine) {
  char buffer[4096];
  char* argv[256];
  int argc = 0;
  if (!SplitCommandLine(commandLine, buffer, sizeof(buffer), argv, 255, &argc)) {
    errno = E2BIG;
    return -1;
  }
  if (argc == 0) {
    errno = EINVAL;
    return -1;
  }
  // Everything that allocates happens before the fork: the child of a
  // threaded process may only make async-signal-safe calls.
  const std::string program = FindProgram(argv[0]);
  const long maxFd = sysconf(_SC_OPEN_MAX);
  const pid_t pid = fork();
  if (pid == 0) {
    // Keep the agent's sockets and files out of the program.
    if (close_range(3, ~0U, 0) != 0) {
      for (long fd = 3; fd < maxFd; ++fd) close(static_cast<int>(fd));
    }
    if (!program.empty()) execv(program.c_str(), argv);
    _exit(69);
  }
  return pid;
}

FILE* Popen(const char* command, const char* mode) { return popen(command, mode); }

pid_t Fork() { return fork(); }

}  // namespace brenic
