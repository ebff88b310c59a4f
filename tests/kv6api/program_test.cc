// kv_refserver as a person runs it: a settings file, a message submitted by
// the client, the file in the store directory, a clean stop on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "kv6api/file.h"
#include "kv6api/kvdoc.h"
#include "kv6api/login.h"
#include "kv6api/session.h"
#include "platform/env.h"

// Handed to posix_spawn so the child gets this process's environment, including the no_proxy value
// the test sets.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The running program, its standard output read line by line.
class Program {
 public:
  // The child's standard output goes to the pipe's write end, and the read end is closed in the
  // child; the parent closes its write end so that read returns 0 once the child exits.
  explicit Program(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    // The argv pointers point into the strings of args, which stays alive until posix_spawn has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(
        posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ),
        0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
    // A test that fails early still has its child signalled and reaped here.
    if (pid_ > 0) Stop();
    close(out_);
  }

  // The next line, or "" after 10 s without one.
  std::string ReadLine() {
    // The deadline is fixed once, so 10 s bounds the whole call, not each poll.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (buffer_.find('\n') == std::string::npos) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now())
              .count());
      pollfd p{out_, POLLIN, 0};
      // A timeout, a poll error or end of file gives ""; bytes already read stay in buffer_ for
      // the next call.
      if (left <= 0 || poll(&p, 1, left) <= 0) return "";
      char chunk[256];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    size_t eol = buffer_.find('\n');
    std::string line = buffer_.substr(0, eol);
    // Only the line and its newline are removed; the bytes after it are kept for the next line.
    buffer_.erase(0, eol + 1);
    return line;
  }

  // Sends SIGTERM; the exit status.
  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Reset so the destructor does not signal a process that was already reaped; a child ended by
    // a signal gives -1.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// A parameter list asking for the given document ID.
ezjson::Map Request(const char* id) {
  ezjson::Map pl;
  (*pl)["T>"] = "jParameterList";
  ezjson::SetString(pl, id, {"params", "requestedDocumentID"});
  return pl;
}

TEST(KvRefserverProgram, StoresWhatTheClientSends) {
  // Keeps the client's HTTP requests to the loopback server off any proxy named in the
  // environment.
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  // The process ID in the name keeps parallel runs from sharing a directory.
  fs::path dir = fs::temp_directory_path() /
                 ("kv_refserver_program_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "settings.json") << R"({
    "store": ")" + (dir / "store").string() + R"(",
    "getDomain": true,
    "domains": [{"pk": "D-North", "name": "North Clinic"}],
    "accounts": [{"user": "gateway", "password": "Pw-1"}]})";
  // Port 0 lets the server pick a free port, which it reports in its first output line.
  Program program({KV_REFSERVER_PATH, "--config",
                   (dir / "settings.json").string(), "--port", "0"});
  std::string banner = program.ReadLine();
  size_t colon = banner.find("127.0.0.1:");
  ASSERT_NE(colon, std::string::npos) << banner;
  std::string port = std::to_string(std::stoi(banner.substr(colon + 10)));

  auto s = kv6api::NewSession(false, "127.0.0.1", port, "");
  ASSERT_FALSE(kv6api::Login(*s, "gateway", "Pw-1", "north", "").second);
  auto [doc, err] = s->Call(Request("HL7_Socket_Document_Empty"));
  std::string token =
      kv6api::StrFieldFromDoc(0, "hl7_dc_name_token", doc).first;
  // These are 9 bytes, the count the server's output line must report.
  std::ofstream(dir / "msg") << "MSH|^~\\&|";
  ASSERT_FALSE(
      kv6api::UploadFile(*s, platform::Env::Default(), dir / "msg", token));
  kv6api::SetFieldValForDoc(doc, 0, "hl7_dc_name", "msg000000001");
  ezjson::Map save = Request("HL7_Socket_Document_Add");
  (*save)["Document"] = doc;
  auto [reply, saveErr] = s->Call(save);
  EXPECT_TRUE(ezjson::GetBool(reply, {"Success"}).first);

  // Files go under store/<domain key>/<9-digit sequence>-<name>; the first message gets 000000001.
  fs::path file = dir / "store" / "D-North" / "000000001-msg000000001";
  EXPECT_EQ(program.ReadLine(),
            "stored D-North msg000000001 (9 bytes) as " + file.string());
  std::ifstream stored(file);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(stored)), {}),
            "MSH|^~\\&|");
  s.reset();
  // SIGTERM must end the program with exit status 0.
  EXPECT_EQ(program.Stop(), 0);
  fs::remove_all(dir);
}

}  // namespace
