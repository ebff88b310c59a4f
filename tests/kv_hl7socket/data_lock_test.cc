// One gateway per data directory, with the real program: a second gateway
// on the same directory refuses to start and names the first one's process
// id, whether the directory is the default one or chosen with --data; once
// the first is killed with SIGKILL, the system has dropped its lock and the
// next gateway starts and numbers on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "kv_hl7socket/ops_process.h"

namespace ops_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST_F(OpsTest, SecondGatewayOnTheDirectoryRefusesAndTheFirstGoesOn) {
  struct Case {
    std::vector<std::string> data_args;
    fs::path dir;
  };
  const fs::path beside = root_ / "bin" / "mllp";
  for (const Case& c :
       {Case{{"--data", data_.string()}, data_}, Case{{}, beside}}) {
    SCOPED_TRACE(c.dir.string());
    Prepare(c.dir);
    pid_t first = StartGateway(c.data_args, "first");
    ASSERT_TRUE(kv_hl7socket::Accepting(port_)) << Err("first");
    ASSERT_THAT(SendOne(port_, "A1"), HasSubstr("MSA|AA|A1"));

    std::vector<std::string> words = c.data_args;
    words.push_back("debug");
    EXPECT_EQ(Run(words, "second"), 1);
    EXPECT_THAT(Err("second") + Out("second"),
                HasSubstr("is in use by another gateway (process " +
                          std::to_string(first) + ")"));
    // The first one is untouched: it still answers and numbers on.
    EXPECT_THAT(SendOne(port_, "A2"), HasSubstr("MSA|AA|A2"));
    EXPECT_EQ(Interrupt(first), 0);
    const fs::path batch =
        c.dir / ("port" + std::to_string(port_)) / "files" / "batch000000001";
    EXPECT_TRUE(fs::exists(batch / "msg000000002"));
    EXPECT_FALSE(fs::exists(batch / "msg000000003"));
  }
}

// Everything in the data directory's daily log files.
std::string LogFiles(const fs::path& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir / "logs", ec)) {
    all += kv_hl7socket::ReadFile(e.path());
  }
  return all;
}

// Processes other than the running gateway that fail (a second gateway
// refused, "status" over a broken settings file) say why on their own
// output with a failing exit code, and the running gateway's log gets no
// "Fatal error" line a person would take for its own end.
TEST_F(OpsTest, OtherProcessesWriteNothingIntoTheGatewaysLog) {
  Prepare(data_);
  const std::vector<std::string> args = {"--data", data_.string()};
  pid_t first = StartGateway(args, "first");
  ASSERT_TRUE(kv_hl7socket::Accepting(port_)) << Err("first");
  struct Case {
    std::string name, command, settings, says;
  };
  const std::vector<Case> cases = {
      {"second", "debug", kIntakeSettings, "kdlkbs"},
      {"status", "status", R"({"skipAck": fal)", "UNKNOWN: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(data_ / "conninfo.json") << c.settings;
    std::vector<std::string> words = args;
    words.push_back(c.command);
    EXPECT_NE(Run(words, c.name), 0);
    EXPECT_THAT(Out(c.name) + Err(c.name), HasSubstr(c.says));
  }
  std::ofstream(data_ / "conninfo.json") << kIntakeSettings;
  EXPECT_THAT(SendOne(port_, "F1"), HasSubstr("MSA|AA|F1"));
  EXPECT_EQ(Interrupt(first), 0);
  EXPECT_THAT(LogFiles(data_), Not(HasSubstr("kqzfat")));
}

// kill -9 leaves no lock behind: the next gateway starts at once and goes
// on numbering after the messages the killed one acknowledged.
TEST_F(OpsTest, LockGoesWithAKilledGateway) {
  Prepare(data_);
  const std::vector<std::string> args = {"--data", data_.string()};
  pid_t first = StartGateway(args, "first");
  ASSERT_TRUE(kv_hl7socket::Accepting(port_)) << Err("first");
  ASSERT_THAT(SendOne(port_, "K1"), HasSubstr("MSA|AA|K1"));
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  std::erase(pids_, first);

  pid_t next = StartGateway(args, "next");
  ASSERT_TRUE(kv_hl7socket::Accepting(port_)) << Err("next");
  EXPECT_THAT(Err("next") + Out("next"), Not(HasSubstr("in use")));
  EXPECT_THAT(SendOne(port_, "K2"), HasSubstr("MSA|AA|K2"));
  EXPECT_EQ(Interrupt(next), 0);
  const fs::path port = data_ / ("port" + std::to_string(port_)) / "files";
  EXPECT_TRUE(fs::exists(port / "batch000000001" / "msg000000001"));
  // A new process starts a new batch; nothing is written over.
  EXPECT_THAT(kv_hl7socket::ReadFile(port / "batch000000001" / "msg000000001"),
              HasSubstr("K1"));
}

}  // namespace
}  // namespace ops_test
