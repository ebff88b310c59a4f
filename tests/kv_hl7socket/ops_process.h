// Pieces of the operations tests of the real program: a data directory of
// the test's choosing, one message sent and acknowledged over loopback, and
// the program's short runs ("status", refused starts) to their end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kv_hl7socket/program_process.h"
#include "platform/socket.h"
#include "test_util/temp_dir.h"

namespace ops_test {

namespace fs = std::filesystem;
using Ms = std::chrono::milliseconds;

// Every key the intake reads, so it never needs to save; the account is
// the placeholder, so no pass signs in unless a test names a server.
inline constexpr char kIntakeSettings[] =
    R"({"logAck": false, "mllpEndBytes": [28, 13], )"
    R"("mllpReplyBytes": [28, 13], "mllpStartBytes": [11], )"
    R"("skipAck": false, "user": "user name goes here"})";

inline std::string Message(const std::string& id) {
  return "MSH|^~\\&|OPS|TEST|GW|TEST|20261217120000||ADT^A01|" + id +
         "|P|2.5\rPID|1||" + id + "^^^HOSP||DOE^JANE\r";
}

// Sends Message(id) on a new connection and returns the acknowledgement's
// bytes ("" when none came within 5 seconds).
inline std::string SendOne(int port, const std::string& id) {
  auto deadline = platform::Clock::now() + Ms(5000);
  auto [conn, err] = platform::Dial("127.0.0.1", port, deadline);
  if (err) return "";
  if (conn->Write("\x0b" + Message(id) + "\x1c\r", deadline)) return "";
  std::string reply;
  char buf[4096];
  while (reply.find("\x1c\r") == std::string::npos) {
    auto [n, rerr] = conn->Read(buf, sizeof buf, deadline);
    if (rerr) return "";
    reply.append(buf, n);
  }
  return reply;
}

// Message(id) out on conn and its positive acknowledgement back within
// limit; false when the connection fails or the answer is not positive.
inline bool Exchange(platform::Conn& conn, const std::string& id,
                     Ms limit = Ms(3000)) {
  const auto deadline = platform::Clock::now() + limit;
  if (conn.Write("\x0b" + Message(id) + "\x1c\r", deadline)) return false;
  std::string reply;
  char buf[4096];
  while (reply.find("\x1c\r") == std::string::npos) {
    auto [n, err] = conn.Read(buf, sizeof buf, deadline);
    if (err || n == 0) return false;
    reply.append(buf, n);
  }
  return reply.find("MSA|AA|" + id + "\r") != std::string::npos;
}

// Waits until pred holds or limit passes; pred's last answer.
template <typename Pred>
bool WaitFor(Pred pred, Ms limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(Ms(20));
  }
  return true;
}

// The program copied to root/bin, with a data directory root/data of the
// test's own; every gateway started is killed when the test ends.
class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "bin");
    fs::copy_file(OPS_PROGRAM, program_);
    fs::create_directories(data_);
    port_ = kv_hl7socket::FreePort();
  }
  void TearDown() override {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // A port directory and the settings in dir.
  void Prepare(const fs::path& dir,
               const std::string& settings = kIntakeSettings) {
    fs::create_directories(dir / ("port" + std::to_string(port_)));
    std::ofstream(dir / "conninfo.json") << settings;
  }

  // Starts the program (or another, prog) with args; output in
  // root/<name>.out and .err. Killed at the end of the test.
  pid_t Start(const std::vector<std::string>& args, const std::string& name,
              const fs::path& prog = {}) {
    pid_t pid =
        kv_hl7socket::Spawn(prog.empty() ? program_ : prog, args,
                            root_ / (name + ".out"), root_ / (name + ".err"));
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }
  // Starts "debug" with args and waits until it accepts on the port.
  pid_t StartGateway(const std::vector<std::string>& args,
                     const std::string& name) {
    std::vector<std::string> words = args;
    words.push_back("debug");
    pid_t pid = Start(words, name);
    EXPECT_TRUE(WaitFor(
        [&] {
          return kv_hl7socket::Accepting(port_) ||
                 waitpid(pid, nullptr, WNOHANG) != 0;
        },
        Ms(15000)));
    return pid;
  }
  // Runs the program with args to its end; its exit status.
  int Run(const std::vector<std::string>& args, const std::string& name) {
    return kv_hl7socket::RunToEnd(program_, args, root_ / (name + ".out"),
                                  root_ / (name + ".err"));
  }
  std::string Out(const std::string& name) {
    return kv_hl7socket::ReadFile(root_ / (name + ".out"));
  }
  std::string Err(const std::string& name) {
    return kv_hl7socket::ReadFile(root_ / (name + ".err"));
  }
  // Ends pid by an interrupt; its exit status.
  int Interrupt(pid_t pid) {
    std::erase(pids_, pid);
    return kv_hl7socket::Interrupt(pid);
  }

  test_util::TempDir tmp_{"kv_ops"};
  fs::path root_ = tmp_.path();
  fs::path program_ = root_ / "bin" / "kv_hl7socket";
  fs::path data_ = root_ / "data";
  int port_ = 0;
  std::vector<pid_t> pids_;
};

}  // namespace ops_test
