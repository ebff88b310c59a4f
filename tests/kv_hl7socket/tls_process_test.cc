// TLS intake with the real program (short periods): the README's set-up
// steps run as written, with socat and mllp_send as the sender, and a
// settings file restored without the port's TLS entry while it runs.
#include <gtest/gtest.h>

#include <sstream>

#include "kv_hl7socket/ops_process.h"
#include "test_util/files.h"

namespace ops_test {
namespace {

using test_util::RunCommand;

// The indented blocks of the README's "Secure intake" before its first
// bullet, in order.
std::vector<std::string> ReadmeTlsBlocks() {
  const std::string readme =
      kv_hl7socket::ReadFile(fs::path(KV_SOURCE_DIR) / "README.md");
  const size_t start = readme.find("\n## Secure intake\n");
  const size_t end = readme.find("\n- **", start);
  std::istringstream section(readme.substr(start, end - start));
  std::vector<std::string> blocks;
  bool inBlock = false;
  for (std::string line; std::getline(section, line);) {
    const bool code = line.starts_with("    ");
    if (code && !inBlock) blocks.emplace_back();
    if (code) blocks.back() += line.substr(4) + "\n";
    inBlock = code;
  }
  return blocks;
}

void ReplaceAll(std::string& s, const std::string& from,
                const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos;
       at += to.size()) {
    s.replace(at, from.size(), to);
  }
}

// The gateway beside its program, set up by the README's steps: the
// shell blocks before the settings entry run in the program's directory,
// the entry goes into conninfo.json, and the blocks after it are the check.
class TlsReadmeTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    relay_ = kv_hl7socket::FreePort();
    std::vector<std::string> blocks = ReadmeTlsBlocks();
    ASSERT_GE(blocks.size(), 4u);
    bool afterEntry = false;
    for (std::string& b : blocks) {
      // The README's names for what the test has elsewhere.
      ReplaceAll(b, "hl7gw.example.org", "localhost");
      ReplaceAll(b, "5933", std::to_string(port_));
      ReplaceAll(b, "2575", std::to_string(relay_));
      ReplaceAll(b, "scripts/", std::string(KV_SOURCE_DIR) + "/scripts/");
      ReplaceAll(b, "samples/", std::string(KV_SOURCE_DIR) + "/samples/");
      if (b.starts_with("\"mllpTls\"")) {
        entry_ = b;
        afterEntry = true;
      } else {
        (afterEntry ? check_ : setup_) += b;
      }
    }
    ASSERT_FALSE(entry_.empty());
    ASSERT_FALSE(check_.empty());
    auto [out, status] = Shell(setup_);
    ASSERT_EQ(status, 0) << setup_ << out;
  }

  // Runs script with sh in the program's directory; a relay it left in the
  // background ($!) is ended.
  std::pair<std::string, int> Shell(const std::string& script) {
    const fs::path file = root_ / "steps.sh";
    std::ofstream(file) << script << "R=$?; kill $! 2>/dev/null; exit $R\n";
    return RunCommand("cd " + (root_ / "bin").string() + " && sh " +
                      file.string() + " 2>&1");
  }
  // conninfo.json with the intake's keys and extra ones.
  void Settings(const std::string& extra) {
    std::string text = kIntakeSettings;
    if (!extra.empty()) text.insert(text.size() - 1, ", " + extra);
    std::ofstream(data() / "conninfo.json") << text;
  }
  fs::path data() { return root_ / "bin" / "mllp"; }
  std::string Log() {
    std::string all;
    for (const auto& f : fs::directory_iterator(data() / "logs")) {
      all += kv_hl7socket::ReadFile(f.path());
    }
    return all;
  }

  int relay_ = 0;
  std::string setup_, entry_, check_;
};

TEST_F(TlsReadmeTest, StepsAsWrittenServeTheCheck) {
  Settings(entry_);
  pid_t pid = StartGateway({}, "gw");
  ASSERT_TRUE(kv_hl7socket::Accepting(port_)) << Err("gw");
  auto [out, status] = Shell(check_);
  EXPECT_EQ(status, 0) << check_ << out;
  EXPECT_NE(out.find("MSA|AA|"), std::string::npos) << out << Err("gw");
  EXPECT_EQ(Interrupt(pid), 0);
  EXPECT_EQ(Log().find("mltlsu"), std::string::npos);
}

// An older conninfo.json without the port's entry, restored while the
// gateway runs: the port stays TLS (a plain sender gets nothing), says so,
// and still serves the TLS sender. An entry for a port without a directory
// is logged at the start.
TEST_F(TlsReadmeTest, EntryRemovedAtAReloadKeepsThePortTls) {
  std::string entry = entry_;
  entry.insert(entry.rfind('}'), ", \"1\": {}");
  Settings(entry);
  pid_t pid = StartGateway({}, "gw");
  ASSERT_TRUE(kv_hl7socket::Accepting(port_)) << Err("gw");
  EXPECT_TRUE(WaitFor([&] { return Log().find("mltlsu") != std::string::npos; },
                      Ms(10000)));
  Settings("");
  // Noticed without a client, at the port's next look at its settings.
  EXPECT_TRUE(WaitFor(
      [&] {
        return Log().find("mltlsk mllpTls entry of port") != std::string::npos;
      },
      Ms(15000)))
      << Log();
  EXPECT_EQ(SendOne(port_, "PLAIN"), "");
  auto [out, status] = Shell(check_);
  EXPECT_NE(out.find("MSA|AA|"), std::string::npos) << out << Err("gw");
  EXPECT_EQ(Interrupt(pid), 0);
  EXPECT_NE(Log().find("keeps TLS with its last certificate"),
            std::string::npos);
}

}  // namespace
}  // namespace ops_test
