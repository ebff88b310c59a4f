/*
 * Checks the process-wide logger through a sink that records each line. A line is a timestamp,
 * then the operands joined by spaces, then exactly one line feed. An error's inner line breaks
 * become spaces so it stays one entry, and lines from concurrent callers each arrive whole.
 */
#include "runtime/logwriter/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

class Lines : public logwriter::Sink {
 public:
  void WriteLine(std::string_view line) override {
    // Log is called from several threads at once in the last test, so the vector is guarded.
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class LogTest : public testing::Test {
 protected:
  void SetUp() override { logwriter::SetOutput(sink); }
  // Detaches the sink so later tests do not log into this one.
  void TearDown() override { logwriter::SetOutput(nullptr); }
  std::shared_ptr<Lines> sink = std::make_shared<Lines>();
};

TEST_F(LogTest, LineIsStampOperandsAndOneLineFeed) {
  logwriter::Log("uhfjuf", "port", 5932, errs::Error("boom"), true,
                 std::vector<int>{28, 13});
  logwriter::LogText("ends already\n");
  logwriter::LogText("");
  ASSERT_EQ(sink->lines.size(), 3u);
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  EXPECT_TRUE(std::regex_match(
      sink->lines[0],
      std::regex(stamp + "uhfjuf port 5932 boom true \\[28 13\\]\n")))
      << sink->lines[0];
  EXPECT_TRUE(
      std::regex_match(sink->lines[1], std::regex(stamp + "ends already\n")))
      << sink->lines[1];
  EXPECT_TRUE(std::regex_match(sink->lines[2], std::regex(stamp + "\n")))
      << sink->lines[2];
}

// An error with inner lines is one entry: it stays on one line.
TEST_F(LogTest, InnerLinesFoldIntoTheEntry) {
  logwriter::Log("v6rkzq", errs::Error("port2 does not exist. - gfj3n4\n"
                                       ">Getting string - l1752e\r\nmore"));
  ASSERT_EQ(sink->lines.size(), 1u);
  // Each CR and LF inside the error becomes a space: the CR LF pair gives the two spaces before
  // "more", and the lone LF gives the space after gfj3n4.
  EXPECT_TRUE(sink->lines[0].ends_with(
      " v6rkzq port2 does not exist. - gfj3n4 >Getting string - l1752e  "
      "more\n"))
      << sink->lines[0];
}

TEST_F(LogTest, ConcurrentLinesArriveWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) logwriter::Log("t", t, "i", i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(sink->lines.size(), 2000u);
  for (const std::string& l : sink->lines) {
    // The 20 characters are the stamp: 10 of date, a space, 8 of time and a space.
    ASSERT_TRUE(std::regex_match(l, std::regex(R"(.{20}t \d i \d+\n)"))) << l;
  }
}

}  // namespace
