// A tiny FUSE file system served by a thread of the test itself, spoken
// straight over /dev/fuse (no libfuse). Its statistics requests can be held
// unanswered, which is how a hung network mount looks to a caller, and its
// answers report 2^33 blocks of 4096 bytes.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class HangingFs {
 public:
  static constexpr uint64_t kBlocks = 1ULL << 33;
  static constexpr uint32_t kBlockSize = 4096;

  // Mounts at dir (which must exist); false with a reason when not possible.
  bool Mount(const std::string& dir, std::string* why) {
    fd_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      *why = std::string("/dev/fuse: ") + strerror(errno);
      return false;
    }
    std::string opts = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=" +
                       std::to_string(getuid()) + ",group_id=" + std::to_string(getgid());
    if (mount("kxtest", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      *why = std::string("mount fuse: ") + strerror(errno);
      close(fd_);
      fd_ = -1;
      return false;
    }
    dir_ = dir;
    server_ = std::thread([this] { Serve(); });
    return true;
  }

  ~HangingFs() { Unmount(); }

  void Unmount() {
    if (dir_.empty()) return;
    Release();
    // Once unmounted the connection ends and the server's read fails.
    umount2(dir_.c_str(), MNT_DETACH);
    if (server_.joinable()) server_.join();
    shutdown_fd();
    dir_.clear();
  }

  // While hanging, statistics and look-up requests stay unanswered.
  void Hang() { hang_ = true; }
  void Release() {
    hang_ = false;
    std::vector<Held> held;
    {
      std::lock_guard<std::mutex> l(m_);
      held.swap(held_);
    }
    for (const Held& h : held) Answer(h.opcode, h.unique, h.nodeid);
  }
  int HeldCount() {
    std::lock_guard<std::mutex> l(m_);
    return static_cast<int>(held_.size());
  }
  int StatfsServed() const { return statfsServed_; }

 private:
  struct Held {
    uint32_t opcode;
    uint64_t unique;
    uint64_t nodeid;
  };

  void shutdown_fd() {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0) close(fd);
  }

  void Reply(uint64_t unique, int error, const void* body, size_t size) {
    std::vector<char> out(sizeof(fuse_out_header) + size);
    auto* h = reinterpret_cast<fuse_out_header*>(out.data());
    h->len = static_cast<uint32_t>(out.size());
    h->error = error;
    h->unique = unique;
    if (size) memcpy(out.data() + sizeof(*h), body, size);
    std::lock_guard<std::mutex> l(writeMutex_);
    if (fd_ >= 0) (void)!write(fd_, out.data(), out.size());
  }

  // Requests of other processes (a tool or another test that looks at every
  // mount) are answered at once and not counted: the test sees only its own.
  static bool Ours(uint32_t pid) {
    return pid == static_cast<uint32_t>(getpid()) ||
           access(("/proc/self/task/" + std::to_string(pid)).c_str(), F_OK) == 0;
  }

  void Answer(uint32_t opcode, uint64_t unique, uint64_t nodeid, bool ours = true) {
    if (opcode == FUSE_STATFS) {
      fuse_statfs_out o{};
      const int n = ours ? ++statfsServed_ : 0;
      o.st.blocks = kBlocks;
      o.st.bfree = static_cast<uint64_t>(n) << 10;  // tells the runs apart
      o.st.bavail = kBlocks / 4;
      o.st.files = 1000;
      o.st.ffree = 500;
      o.st.bsize = kBlockSize;
      o.st.frsize = kBlockSize;
      o.st.namelen = 255;
      Reply(unique, 0, &o, sizeof(o));
    } else if (opcode == FUSE_GETATTR && nodeid == FUSE_ROOT_ID) {
      fuse_attr_out o{};
      o.attr.ino = FUSE_ROOT_ID;
      o.attr.mode = S_IFDIR | 0755;
      o.attr.nlink = 2;
      o.attr.uid = getuid();
      o.attr.gid = getgid();
      o.attr.blksize = kBlockSize;
      Reply(unique, 0, &o, sizeof(o));
    } else {
      Reply(unique, -ENOENT, nullptr, 0);
    }
  }

  void Serve() {
    std::vector<char> buf(FUSE_MIN_READ_BUFFER + 128 * 1024);
    for (;;) {
      const int fd = fd_;
      if (fd < 0) return;
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == ENOENT) continue;  // ENOENT: request aborted
        return;
      }
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) continue;
      auto* in = reinterpret_cast<fuse_in_header*>(buf.data());
      switch (in->opcode) {
        case FUSE_INIT: {
          auto* init = reinterpret_cast<fuse_init_in*>(buf.data() + sizeof(*in));
          fuse_init_out o{};
          o.major = FUSE_KERNEL_VERSION;
          o.minor = init->minor < FUSE_KERNEL_MINOR_VERSION ? init->minor : FUSE_KERNEL_MINOR_VERSION;
          o.max_readahead = init->max_readahead;
          o.max_write = 4096;
          o.time_gran = 1;
          o.max_background = 16;
          o.congestion_threshold = 12;
          Reply(in->unique, 0, &o, sizeof(o));
          break;
        }
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
          break;
        case FUSE_DESTROY:
          Reply(in->unique, 0, nullptr, 0);
          return;
        case FUSE_STATFS:
        case FUSE_LOOKUP:
          if (!Ours(in->pid)) {
            Answer(in->opcode, in->unique, in->nodeid, false);
            break;
          }
          if (hang_) {
            std::lock_guard<std::mutex> l(m_);
            held_.push_back({in->opcode, in->unique, in->nodeid});
            break;
          }
          Answer(in->opcode, in->unique, in->nodeid);
          break;
        default:
          if (in->opcode == FUSE_GETATTR) {
            Answer(in->opcode, in->unique, in->nodeid);
          } else {
            Reply(in->unique, -ENOSYS, nullptr, 0);
          }
      }
    }
  }

  std::atomic<int> fd_{-1};
  std::string dir_;
  std::thread server_;
  std::atomic<bool> hang_{false};
  std::atomic<int> statfsServed_{0};
  std::mutex m_, writeMutex_;
  std::vector<Held> held_;
};
