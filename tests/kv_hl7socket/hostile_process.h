// Pieces of the hostile-machine tests: the program started with a
// descriptor limit of its own, its figures read from /proc (resident memory,
// threads, descriptors, CPU time), a plain MLLP client over loopback, the
// spool as it lies on disk, and the mounts that make a disk full or a file
// read-only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kv_hl7socket/program_process.h"
#include "test_util/temp_dir.h"

namespace hostile {

namespace fs = std::filesystem;
using Ms = std::chrono::milliseconds;

// Starts "<program> debug" like kv_hl7socket::SpawnDebug, with its
// descriptor limit (soft) set to max_fds when above 0. The child's pid, or
// -1.
inline pid_t SpawnDebugLimited(const fs::path& program, const fs::path& out,
                               const fs::path& err, rlim_t max_fds) {
  // Everything the child needs is made before fork: a threaded parent's
  // child may only make plain system calls.
  const std::string prog = program.string(), o = out.string(), e = err.string();
  char* argv[] = {const_cast<char*>(prog.c_str()), const_cast<char*>("debug"),
                  nullptr};
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (max_fds > 0) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = max_fds;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
  }
  int in = open("/dev/null", O_RDONLY);
  int fo = open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int fe = open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || fo < 0 || fe < 0) _exit(126);
  dup2(in, 0);
  dup2(fo, 1);
  dup2(fe, 2);
  // Nothing of the test's (its sockets above all) stays open in the child.
  for (int fd = 3; fd < 65536; ++fd) close(fd);
  execve(argv[0], argv, environ);
  _exit(127);
}

// What /proc/<pid>/status says of the process's memory and threads.
struct ProcStatus {
  int64_t rss_kib = 0;  // VmRSS: resident now
  int64_t hwm_kib = 0;  // VmHWM: the most ever resident
  int64_t threads = 0;
};

inline ProcStatus ReadStatus(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  ProcStatus s;
  std::string key;
  while (in >> key) {
    int64_t* field = key == "VmRSS:"     ? &s.rss_kib
                     : key == "VmHWM:"   ? &s.hwm_kib
                     : key == "Threads:" ? &s.threads
                                         : nullptr;
    if (field) in >> *field;
    in.ignore(1 << 20, '\n');
  }
  return s;
}

// User and system CPU time the process has used so far.
inline Ms CpuTime(pid_t pid) {
  return Ms(static_cast<int64_t>(kv_hl7socket::CpuSeconds(pid) * 1000));
}

// The descriptors the process holds open.
inline size_t OpenFds(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it =
           fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Raises this process's descriptor limit (and so its children's) to at
// least want, within the hard limit; false when the hard limit is lower.
inline bool RaiseFdLimit(rlim_t want) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= want) return true;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) return false;
  lim.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// A loopback TCP connection; -1 when refused.
inline int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// An HL7 message with control ID id, its segments ended by carriage
// returns, with filler bytes in a note segment to reach size.
inline std::string Message(const std::string& id, size_t size = 0) {
  std::string m = "MSH|^~\\&|HOSTILE|TEST|GW|TEST|20261216120000||ADT^A01|" +
                  id + "|P|2.5\rEVN|A01|20261216120000\rPID|1||" + id +
                  "^^^HOSP||DOE^JANE\r";
  if (m.size() + 8 < size)
    m += "NTE|1||" + std::string(size - m.size() - 8, 'x') + "\r";
  return m;
}

// The spool file of an accepted Message: the carriage returns stay inside
// its one line, the last one gives way to a line feed.
inline std::string Spooled(const std::string& msg) {
  return msg.substr(0, msg.size() - 1) + "\n";
}

// One MLLP sender: a message out, its acknowledgement back.
class Sender {
 public:
  explicit Sender(int port) : fd_(Connect(port)) {}
  ~Sender() { Close(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  bool connected() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Sends msg framed and returns the control ID the acknowledgement
  // accepts (MSA|AA), or "" when the gateway closed the connection, sent
  // something else, or nothing came within limit.
  std::string Exchange(const std::string& msg, Ms limit = Ms(15000)) {
    if (fd_ < 0) return "";
    const std::string frame = "\x0b" + msg + "\x1c\r";
    if (send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(frame.size())) {
      return "";
    }
    std::string reply;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (reply.find("\x1c\r") == std::string::npos) {
      auto left = std::chrono::duration_cast<Ms>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return "";
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "";
      reply.append(buf, static_cast<size_t>(n));
    }
    size_t at = reply.find("MSA|AA|");
    if (at == std::string::npos) return "";
    at += 7;
    return reply.substr(at, reply.find_first_of("|\r\n\x1c", at) - at);
  }

 private:
  int fd_;
};

// The spool of port directory dir: every file below dir/files by its path
// relative to dir, with its bytes.
inline std::map<std::string, std::string> SpoolFiles(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir / "files", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) {
      files[fs::relative(it->path(), dir).string()] =
          kv_hl7socket::ReadFile(it->path());
    }
  }
  return files;
}

// Mounts a tmpfs of size bytes on dir; the error text, empty on success.
inline std::string MountTmpfs(const fs::path& dir, size_t size) {
  const std::string opts = "size=" + std::to_string(size);
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
    return std::string("mount -t tmpfs: ") + std::strerror(errno);
  }
  return "";
}

// Binds file onto itself read-only, so writes and renames over it fail for
// root too; the error text, empty on success.
inline std::string BindReadOnly(const fs::path& file) {
  if (mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return std::string("mount --bind: ") + std::strerror(errno);
  }
  if (mount(nullptr, file.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
            nullptr) != 0) {
    std::string err = std::string("remount ro: ") + std::strerror(errno);
    umount2(file.c_str(), MNT_DETACH);
    return err;
  }
  return "";
}

inline void Unmount(const fs::path& p) { umount2(p.c_str(), MNT_DETACH); }

// Fills the file system of dir with file name until it refuses more.
inline void FillUp(const fs::path& name) {
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (!f) return;
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string block(64 * 1024, 'f');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  while (std::fwrite(block.data(), 1, 512, f) == 512) {
  }
  std::fclose(f);
}

// The program in a directory of its own (root/bin, data in root/bin/mllp),
// listening on a free loopback port; killed, and every mount taken away,
// when the test ends.
class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "bin");
    fs::copy_file(HOSTILE_PROGRAM, root_ / "bin" / "kv_hl7socket");
    fs::create_directories(data_);
    port_ = kv_hl7socket::FreePort();
  }

  void TearDown() override {
    Kill();
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) Unmount(*it);
  }

  // Puts the data directory on a tmpfs of size bytes; the error, empty on
  // success.
  std::string MountData(size_t size) {
    std::string err = MountTmpfs(data_, size);
    if (err.empty()) mounts_.push_back(data_);
    return err;
  }
  // The file is first made private, as the gateway keeps it: it cannot
  // tighten a read-only one, and refuses to start on one open to others.
  std::string MakeReadOnly(const fs::path& file) {
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    std::string err = BindReadOnly(file);
    if (err.empty()) mounts_.push_back(file);
    return err;
  }
  void MakeWritable(const fs::path& file) {
    Unmount(file);
    std::erase(mounts_, file);
  }

  // The port directory and conninfo.json holding settings.
  void Prepare(const std::string& settings) {
    fs::create_directories(portDir());
    std::ofstream(data_ / "conninfo.json") << settings;
  }

  // Starts the program, with its descriptor limit set to max_fds when
  // above 0, and waits until it accepts.
  void Start(rlim_t max_fds = 0) {
    pid_ = SpawnDebugLimited(root_ / "bin" / "kv_hl7socket", root_ / "out",
                             root_ / "err", max_fds);
    ASSERT_GT(pid_, 0);
    for (int i = 0; i < 300 && Running() && !kv_hl7socket::Accepting(port_);
         ++i) {
      std::this_thread::sleep_for(Ms(50));
    }
    ASSERT_TRUE(kv_hl7socket::Accepting(port_)) << Err();
  }
  bool Running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Interrupts the program; its exit status.
  int Stop() {
    int status = kv_hl7socket::Interrupt(pid_);
    pid_ = -1;
    return status;
  }
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  fs::path portDir() const { return data_ / ("port" + std::to_string(port_)); }
  std::string Out() { return kv_hl7socket::ReadFile(root_ / "out"); }
  std::string Err() { return kv_hl7socket::ReadFile(root_ / "err"); }

  // Waits until pred holds or limit passes; pred's last answer.
  template <typename Pred>
  static bool WaitFor(Pred pred, Ms limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(Ms(20));
    }
    return true;
  }

  test_util::TempDir tmp_{"kv_hostile"};
  fs::path root_ = tmp_.path(), data_ = root_ / "bin" / "mllp";
  int port_ = 0;
  pid_t pid_ = -1;
  std::vector<fs::path> mounts_;
};

}  // namespace hostile
