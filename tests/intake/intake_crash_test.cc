// Durability across a crash: clients send messages while the intake process
// is killed with SIGKILL. Every acknowledged message must be in the spool,
// complete, and no message file may be partial. Also: a port that is taken
// ends a second process with "hendk: ".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>

#include "intake_fixture.h"

namespace {

using namespace intake_test;

struct Server {
  pid_t pid = -1;
  int port = -1;  // -1 when it never listened
};

// Starts the test server on data/port5932; its output goes to files in data.
Server Start(const fs::path& data, int port, const std::string& name) {
  fs::path out = data / (name + ".out"), err = data / (name + ".err");
  Server s;
  s.pid = fork();
  if (s.pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    execl(INTAKE_TEST_SERVER, INTAKE_TEST_SERVER, data.c_str(), "port5932",
          std::to_string(port).c_str(), nullptr);
    _exit(127);
  }
  std::regex listening(R"(listening (\d+))");
  for (int i = 0; i < 500; ++i) {
    std::smatch m;
    std::string text = ReadFile(out);
    if (std::regex_search(text, m, listening)) {
      s.port = std::stoi(m[1]);
      return s;
    }
    if (waitpid(s.pid, nullptr, WNOHANG) != 0) {
      s.pid = -1;
      return s;
    }
    std::this_thread::sleep_for(10ms);
  }
  return s;
}

void Kill(Server& s) {
  kill(s.pid, SIGKILL);
  waitpid(s.pid, nullptr, 0);
  s.pid = -1;
}

// The message with control ID id, with a body whose size depends on n.
std::string Content(const std::string& id, int n) {
  return SampleMsg(id, "\r") + "\rOBX|1|TX|||" +
         std::string(200 + (n * 997) % 6000, static_cast<char>('a' + n % 26));
}

// Message files (name starting with "msg") of the spool, by path.
std::map<std::string, std::string> MessageFiles(const fs::path& files) {
  std::map<std::string, std::string> out;
  for (const auto& b : Names(files)) {
    for (const auto& m : Names(files / b)) {
      if (m.starts_with("msg")) out[b + "/" + m] = ReadFile(files / b / m);
    }
  }
  return out;
}

TEST(IntakeCrash, AcknowledgedMessagesSurviveSigkill) {
  TempDir data;
  Server server = Start(data.path(), 0, "first");
  ASSERT_GT(server.port, 0);

  std::mutex mu;
  std::map<std::string, std::string> sent, acked;  // id -> stored text
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      auto c = DialPort(server.port);
      for (int i = 0; c; ++i) {
        std::string id = "T" + std::to_string(t) + "x" + std::to_string(i);
        std::string content = Content(id, t * 100000 + i);
        {
          std::lock_guard lock(mu);
          sent[id] = content + "\n";
        }
        if (c->Write(Frame(content), platform::Clock::now() + 5s)) return;
        auto replies = ReadReplies(*c, 1, 10s);
        if (replies.empty()) return;
        ASSERT_EQ(AckControlId(replies[0]), id);
        std::lock_guard lock(mu);
        acked[id] = content + "\n";
      }
    });
  }
  // Kill after 100 acknowledgements or one second, whichever comes first.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu);
      if (acked.size() >= 100) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  Kill(server);
  for (auto& c : clients) c.join();
  ASSERT_FALSE(acked.empty());

  fs::path files = data.path() / "port5932" / "files";
  std::map<std::string, std::string> byId;
  for (const auto& [path, text] : MessageFiles(files)) {
    std::smatch m;
    std::regex control(R"(\|ADT\^A01\|([^|]+)\|)");
    ASSERT_TRUE(std::regex_search(text, m, control)) << path;
    std::string id = m[1];
    ASSERT_TRUE(sent.contains(id)) << path;
    EXPECT_EQ(text, sent[id]) << "partial or altered: " << path;
    byId[id] = text;
  }
  for (const auto& [id, text] : acked) {
    EXPECT_TRUE(byId.contains(id)) << "acknowledged but lost: " << id;
  }

  // A restart goes on after the highest message and leaves no temporary
  // file behind.
  Server again = Start(data.path(), 0, "second");
  ASSERT_GT(again.port, 0);
  auto c = DialPort(again.port);
  ASSERT_FALSE(
      c->Write(Frame(Content("after", 1)), platform::Clock::now() + 5s));
  auto replies = ReadReplies(*c, 1, 10s);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(AckControlId(replies[0]), "after");
  Kill(again);
  // Every file from before is still there, and the replay of the intake
  // journal may add a message whose record was on disk when the kill came
  // but not yet its file: whole, as sent.
  auto after = MessageFiles(files);
  EXPECT_GE(after.size(), byId.size() + 1);
  EXPECT_LE(after.size(), byId.size() + 1 + clients.size());
  EXPECT_EQ(after.rbegin()->second, Content("after", 1) + "\n");
  std::set<std::string> sentTexts;
  for (const auto& [id, text] : sent) sentTexts.insert(text);
  for (const auto& [path, text] : after) {
    if (path == after.rbegin()->first) continue;
    EXPECT_TRUE(sentTexts.contains(text)) << "partial or altered: " << path;
  }
  for (const auto& name : Names(files / Names(files).back())) {
    EXPECT_TRUE(name.starts_with("msg")) << name;
  }
}

TEST(IntakeCrash, TakenPortEndsTheSecondProcess) {
  TempDir data;
  Server first = Start(data.path(), 0, "first");
  ASSERT_GT(first.port, 0);
  pid_t pid = fork();
  if (pid == 0) {
    int e = open((data.path() / "second.err").c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(e, 2);
    execl(INTAKE_TEST_SERVER, INTAKE_TEST_SERVER, data.path().c_str(),
          "port5932", std::to_string(first.port).c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Kill(first);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(
      ReadFile(data.path() / "second.err").starts_with("hendk: listen"));
}

}  // namespace
