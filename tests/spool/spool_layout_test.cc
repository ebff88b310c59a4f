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

// Only the names the batch writer makes carry a number: the writer and the
// uploader read them with these functions, so a hand-made or copied name
// can neither decide which batch is the newest nor stop a port.
TEST(SpoolLayout, OnlyCanonicalNamesAreNumbered) {
  EXPECT_EQ(BatchDirName(7), "batch000000007");
  EXPECT_EQ(BatchDirName(1234567890), "batch1234567890");
  EXPECT_EQ(MsgFileName(1234), "msg000001234");
  EXPECT_EQ(TmpFileName(1), "tmp_msg000000001");
  struct Case {
    const char* name;
    std::optional<int64_t> batch, msg;
  } cases[] = {
      {"batch000000007", 7, {}},
      {"batch000000000", 0, {}},
      {"batch1234567890", 1234567890, {}},
      {"batch9223372036854775807", INT64_MAX, {}},
      {"batch9223372036854775808", {}, {}},
      {"batch9", {}, {}},
      {"batch0000000007", {}, {}},
      {"BATCH000000012", {}, {}},
      {"batch-00000003", {}, {}},
      {"batch+00000003", {}, {}},
      {"batch", {}, {}},
      {"batchx", {}, {}},
      {"batch000000007 - Copy", {}, {}},
      {"msg000001234", {}, 1234},
      {"msg1000000000", {}, 1000000000},
      {"msg000000001 - Copy", {}, {}},
      {"msg000000001.txt", {}, {}},
      {"MSG000000005", {}, {}},
      {"msg5", {}, {}},
      {"msg0x10", {}, {}},
      {"msg000_001_000", {}, {}},
      {"msg99999999999999999999", {}, {}},
      {"msg-00000001", {}, {}},
      {"tmp_msg000000001", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BatchNumber(c.name), c.batch) << c.name;
    EXPECT_EQ(MsgNumber(c.name), c.msg) << c.name;
  }
  for (int64_t n : {int64_t{0}, int64_t{42}, int64_t{999999999},
                    int64_t{1000000000}, INT64_MAX}) {
    EXPECT_EQ(BatchNumber(BatchDirName(n)), n);
    EXPECT_EQ(MsgNumber(MsgFileName(n)), n);
  }
  EXPECT_FALSE(MsgNumber(TmpFileName(1)));
  EXPECT_TRUE(IsTmpName(TmpFileName(1)));
}

}  // namespace
}  // namespace spool
