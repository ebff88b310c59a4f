// The acknowledgements as a real peer reads them: mllp_send of python3-hl7
// sends messages whose segments end in CR, CRLF or LF, and python3-hl7's
// parser must find MSA and the message's control ID in every reply.
#include <gtest/gtest.h>

#include "intake_fixture.h"

namespace intake {
namespace {

using namespace intake_test;

using test_util::RunCommand;

// Prints MSA-2 of every framed reply in the file named by argv[1], one per
// line, or "no MSA" for a reply the parser finds none in.
constexpr const char* kParseReplies = R"(
import sys, hl7
data = open(sys.argv[1], 'rb').read().decode()
for reply in data.split('\x1c'):
    reply = reply.strip('\x0b\r\n')
    if not reply:
        continue
    try:
        print(hl7.parse(reply).segment('MSA')[2])
    except KeyError:
        print('no MSA')
)";

TEST(AckPeer, ParserFindsMsaForEverySegmentEnding) {
  LogCapture log;
  TempData data;
  Pool pool;
  RunningPort port(data, pool);
  fs::path script = data.dir.path() / "parse_replies.py";
  WriteFile(script, kParseReplies);

  for (std::string sep : {"\r", "\r\n", "\n"}) {
    SCOPED_TRACE(testing::PrintToString(sep));
    std::string input, want;
    for (int i = 0; i < 3; ++i) {
      std::string id = "P" + std::to_string(sep.size()) + std::to_string(i);
      input += Frame(SampleMsg(id, sep));
      want += id + "\n";
    }
    fs::path messages = data.dir.path() / "messages.hl7";
    fs::path replies = data.dir.path() / "replies.out";
    WriteFile(messages, input);
    auto [out, status] = RunCommand(
        "/usr/bin/mllp_send --port " + std::to_string(port.port) + " --file " +
        messages.string() + " 127.0.0.1 > " + replies.string());
    ASSERT_EQ(status, 0) << out;
    auto [ids, parsed] = RunCommand("/usr/bin/python3 " + script.string() +
                                    " " + replies.string());
    ASSERT_EQ(parsed, 0) << ids;
    EXPECT_EQ(ids, want);
  }
}

}  // namespace
}  // namespace intake
