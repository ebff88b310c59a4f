// The data directory of the operator's choice: the option read from the
// command line, and the real program keeping everything there.
#include "kv_hl7socket/data_option.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kv_hl7socket/ops_process.h"

namespace ops_test {
namespace {

using kv_hl7socket::TakeDataOption;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

TEST(TakeDataOptionTest, TakesTheOptionAnywhereAfterTheProgram) {
  struct Case {
    std::vector<std::string> args, rest;
    std::string dir;  // empty: none chosen
  } cases[] = {
      {{"/p", "debug"}, {"/p", "debug"}, ""},
      {{"/p", "--data", "/srv/kv", "debug"}, {"/p", "debug"}, "/srv/kv"},
      {{"/p", "status", "--data=/srv/kv/", "--json"},
       {"/p", "status", "--json"},
       "/srv/kv/"},
      {{"/p", "install", "--data", "/srv/a/../kv"},
       {"/p", "install"},
       "/srv/kv"},
      // The program path is never an option.
      {{"--data", "debug"}, {"--data", "debug"}, ""},
  };
  for (const auto& c : cases) {
    auto [choice, err] = TakeDataOption(c.args);
    ASSERT_FALSE(err) << err.text();
    EXPECT_THAT(choice.args, ElementsAreArray(c.rest));
    EXPECT_EQ(choice.dir, fs::path(c.dir));
  }
}

TEST(TakeDataOptionTest, RefusesWhatNamesNoAbsoluteDirectory) {
  const std::vector<std::vector<std::string>> bad = {
      {"/p", "debug", "--data"},
      {"/p", "--data", "", "debug"},
      {"/p", "--data=", "debug"},
      {"/p", "--data", "data", "debug"},
      {"/p", "--data=./data", "debug"},
      {"/p", "--data", "/a", "--data", "/b", "debug"},
  };
  for (const auto& args : bad) {
    EXPECT_TRUE(TakeDataOption(args).second) << args.back();
  }
}

// The gateway run with --data listens for the port directories there and
// spools into them; nothing is made beside the program.
TEST_F(OpsTest, GatewayKeepsEverythingInTheChosenDirectory) {
  Prepare(data_);
  pid_t pid = StartGateway({"--data", data_.string()}, "gw");
  ASSERT_TRUE(kv_hl7socket::Accepting(port_)) << Err("gw");
  EXPECT_THAT(SendOne(port_, "C1"), HasSubstr("MSA|AA|C1"));
  EXPECT_EQ(Interrupt(pid), 0);
  const fs::path batch =
      data_ / ("port" + std::to_string(port_)) / "files" / "batch000000001";
  EXPECT_TRUE(fs::exists(batch / "msg000000001"));
  EXPECT_TRUE(fs::is_directory(data_ / "logs"));
  EXPECT_FALSE(fs::exists(root_ / "bin" / "mllp"));
}

// Anyone who may write to the program's directory may replace the program:
// the gateway says so in its log (and an error event) and runs on.
TEST_F(OpsTest, AProgramDirectoryOthersMayWriteToIsReported) {
  Prepare(data_);
  for (unsigned mode : {0755u, 0777u}) {
    SCOPED_TRACE(mode);
    fs::permissions(root_ / "bin", fs::perms(mode));
    pid_t pid = StartGateway({"--data", data_.string()}, "gw");
    ASSERT_TRUE(kv_hl7socket::Accepting(port_)) << Err("gw");
    EXPECT_THAT(SendOne(port_, "C1"), HasSubstr("MSA|AA|C1"));
    EXPECT_EQ(Interrupt(pid), 0);
    std::string log;
    for (const auto& f : fs::directory_iterator(data_ / "logs")) {
      log += kv_hl7socket::ReadFile(f.path());
    }
    const bool reported =
        log.find("prgdwr the program's directory") != std::string::npos;
    EXPECT_EQ(reported, (mode & 0002) != 0) << log;
    fs::remove_all(data_ / "logs");
  }
  fs::permissions(root_ / "bin", fs::perms(0755));
}

// A relative or missing directory refuses to start, saying why, and makes
// nothing: neither the directory nor the default one beside the program.
TEST_F(OpsTest, RelativeOrMissingDirectoryIsRefused) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"--data", "data", "debug"}, 2, "--data needs an absolute directory"},
      {{"--data", (root_ / "missing").string(), "debug"}, 1, "does not exist"},
      {{"--data", (root_ / "bin" / "kv_hl7socket").string(), "status"},
       1,
       "is not a directory"},
      {{"debug", "--data"}, 2, "--data needs a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    EXPECT_EQ(Run(c.args, "refused"), c.status);
    EXPECT_THAT(Err("refused"), HasSubstr(c.says));
    EXPECT_FALSE(fs::exists(root_ / "missing"));
    EXPECT_FALSE(fs::exists(root_ / "bin" / "mllp"));
  }
}

}  // namespace
}  // namespace ops_test
