// A real MLLP client (mllp_send of python3-hl7) against a running listener.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include "intake_fixture.h"

namespace intake {
namespace {

using namespace intake_test;

using test_util::RunCommand;

TEST(MllpSend, EachMessageIsAcknowledgedAndSpooled) {
  LogCapture log;
  TempData data;
  Pool pool;
  RunningPort port(data, pool);

  std::vector<std::string> ids;
  std::string input;
  for (int i = 0; i < 20; ++i) {
    ids.push_back("MS" + std::to_string(i));
    input += Frame(SampleMsg(ids.back(), "\r"));
  }
  fs::path file = data.dir.path() / "messages.hl7";
  WriteFile(file, input);

  auto [out, status] =
      RunCommand("/usr/bin/mllp_send --port " + std::to_string(port.port) +
                 " --file " + file.string() + " 127.0.0.1");
  ASSERT_EQ(status, 0) << out;
  // mllp_send prints every reply it receives, followed by a line feed.
  std::vector<std::string> acked;
  for (size_t at = 0; (at = out.find("MSA|AA|", at)) != std::string::npos;) {
    acked.push_back(AckControlId(out.substr(at)));
    at += 7;
  }
  EXPECT_EQ(acked, ids);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\x0b'), 20);

  auto spooled = port.Spooled();
  ASSERT_EQ(spooled.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(spooled[i], SampleMsg(ids[i], "\r") + "\n");
  }
}

}  // namespace
}  // namespace intake
