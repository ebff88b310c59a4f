// Spool names: the port a directory name stands for, and the numbers in
// batch and message names.
#include "spool/spool_layout.h"

#include <gtest/gtest.h>

#include <optional>

namespace spool {
namespace {

TEST(SpoolLayout, PortDirectoryNames) {
  struct Case {
    const char* name;
    std::optional<int> port;
  } cases[] = {
      {"port5932", 5932},
      {"PORT5932", 5932},
      {"Port0042", 42},
      {"port1", 1},
      {"port65535", 65535},
      {"port0", {}},
      {"port65536", {}},
      {"port", {}},
      {"port0x1F90", {}},
      {"port8_080", {}},
      {"port+80", {}},
      {"port-80", {}},
      {"port 80", {}},
      {"port80 ", {}},
      {"prt80", {}},
      {"port99999999999999999999", {}},
      {"port000000000000000000000080", 80},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PortOfDirName(c.name), c.port) << c.name;
    EXPECT_TRUE(LooksLikePortDir(c.name) || std::string(c.name) == "prt80")
        << c.name;
  }
  EXPECT_EQ(PortDirName(5932), "port5932");
  EXPECT_EQ(PortOfDirName(PortDirName(80)), 80);
}

TEST(SpoolLayout, BatchAndMessageNumbers) {
  EXPECT_EQ(BatchDirName(7), "batch000000007");
  EXPECT_EQ(MsgFileName(1234), "msg000001234");
  EXPECT_EQ(TmpFileName(1), "tmp_msg000000001");
  struct Case {
    const char* name;
    std::optional<int64_t> batch, msg;
  } cases[] = {
      {"batch000000007", 7, {}},
      {"BATCH12", 12, {}},
      {"batch-3", -3, {}},
      {"batch+3", 3, {}},
      {"batch9223372036854775807", INT64_MAX, {}},
      {"batch9223372036854775808", {}, {}},
      {"batch", {}, {}},
      {"batchx", {}, {}},
      {"msg000001234", {}, 1234},
      {"MSG5", {}, 5},
      {"msg0x10", {}, {}},
      {"msg1_000", {}, 1000},
      {"msg000_001", {}, 1},
      {"msg1__0", {}, {}},
      {"msg_1", {}, {}},
      {"msg1_", {}, {}},
      {"msg99999999999999999999", {}, {}},
      {"msg-1", {}, {}},
      {"tmp_msg000000001", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BatchNumber(c.name), c.batch) << c.name;
    EXPECT_EQ(MsgNumber(c.name), c.msg) << c.name;
  }
  // Every file whose name begins with msg is a message to upload, numbered
  // or not; a temporary file never is.
  EXPECT_TRUE(IsMsgName("msg0x10"));
  EXPECT_TRUE(IsMsgName("Msg_hand_placed"));
  EXPECT_FALSE(IsMsgName(TmpFileName(1)));
  EXPECT_TRUE(IsTmpName(TmpFileName(1)));
}

}  // namespace
}  // namespace spool
