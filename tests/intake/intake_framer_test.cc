// The MLLP framer on tables of bytes: where a frame ends, what is learned,
// and the faults. Every input is fed whole, one byte at a time, and cut in
// two at every point, so a frame's end never depends on how the socket
// happened to split the bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "intake/framer.h"
#include "platform/pages.h"

namespace intake {
namespace {

const Framing kDefault{"\x0b", "\x1c\r"};

// What feeding a stream gives: the frames' contents, the fault that ended
// it, and what the last frame learned.
struct Outcome {
  std::vector<std::string> frames;
  FrameStatus fault = FrameStatus::kNeedMore;  // kNeedMore: none
  std::string rest;  // bytes never taken, when the stream ended in a fault
  Framing learned;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "frames:";
  for (const auto& f : o.frames) os << " [" << testing::PrintToString(f) << "]";
  return os << " fault " << static_cast<int>(o.fault) << " rest "
            << testing::PrintToString(o.rest);
}

// Feeds the pieces in order, starting a new frame after each complete one;
// the sender pauses after the pieces whose index is in pauseAfter.
Outcome FeedPausing(const Framing& f, const std::vector<std::string>& pieces,
                    const std::set<size_t>& pauseAfter, size_t cap = 1000) {
  Outcome out;
  Framer framer;
  framer.Begin(f, cap);
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view data = pieces[i];
    while (!data.empty()) {
      auto [status, used] = framer.Feed(data);
      EXPECT_LE(used, data.size());
      data.remove_prefix(used);
      if (status == FrameStatus::kFrame) {
        out.frames.emplace_back(framer.content());
        out.learned = framer.framing();
        framer.Begin(f, cap);
      } else if (status != FrameStatus::kNeedMore) {
        out.fault = status;
        out.rest = std::string(data);
        for (size_t j = i + 1; j < pieces.size(); ++j) out.rest += pieces[j];
        return out;
      } else {
        EXPECT_TRUE(data.empty()) << "need more, but bytes were left";
      }
    }
    if (pauseAfter.contains(i) && framer.Pause()) {
      out.frames.emplace_back(framer.content());
      out.learned = framer.framing();
      framer.Begin(f, cap);
    }
  }
  return out;
}

// pause: the sender pauses after the last piece.
Outcome FeedAll(const Framing& f, const std::vector<std::string>& pieces,
                bool pause = false, size_t cap = 1000) {
  std::set<size_t> pauseAfter;
  if (pause && !pieces.empty()) pauseAfter.insert(pieces.size() - 1);
  return FeedPausing(f, pieces, pauseAfter, cap);
}

// Every way of splitting input gives the same outcome as feeding it whole.
Outcome RunAllSplits(const Framing& f, const std::string& input,
                     bool pause = false, size_t cap = 1000) {
  Outcome whole = FeedAll(f, {input}, pause, cap);
  std::vector<std::string> bytes;
  for (char c : input) bytes.emplace_back(1, c);
  EXPECT_EQ(FeedAll(f, bytes, pause, cap), whole) << "byte by byte";
  for (size_t at = 1; at < input.size(); ++at) {
    EXPECT_EQ(FeedAll(f, {input.substr(0, at), input.substr(at)}, pause, cap),
              whole)
        << "cut at " << at;
  }
  return whole;
}

TEST(Framer, FramesEndAtTheWholeEndSequence) {
  struct Case {
    const char* name;
    Framing framing;
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"one frame", kDefault, "\x0bMSH|a\rPID|1\x1c\r", {"MSH|a\rPID|1"}},
      {"pipelined frames",
       kDefault,
       "\x0b"
       "A\x1c\r\x0b"
       "B\x1c\r\x0b"
       "C\x1c\r",
       {"A", "B", "C"}},
      {"a lone 28 inside the content is content",
       kDefault,
       "\x0b"
       "before\x1c"
       "after\r\x1c\r",
       {"before\x1c"
        "after\r"}},
      {"28 28 13: the second 28 begins the end",
       kDefault,
       "\x0bx\x1c\x1c\r",
       {"x\x1c"}},
      {"a 13 alone is content", kDefault, "\x0b\ra\r\x1c\r", {"\ra\r"}},
      {"empty content", kDefault, "\x0b\x1c\r", {""}},
      {"three-byte end sequence with overlapping prefixes",
       Framing{"\x02", "\x1c\x1c\r"},
       "\x02"
       "a\x1c\x1c\x1c\r\x02"
       "b\x1c\x1c\x1c\x1c\r",
       {"a\x1c", "b\x1c\x1c"}},
      {"one-byte end sequence", Framing{"\x02", "\x03"}, "\x02x\x03", {"x"}},
      {"only the first start byte is compared",
       Framing{"\x0b\x0b", "\x1c\r"},
       "\x0b\x0bMSH\x1c\r",
       {"\x0bMSH"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunAllSplits(c.framing, c.input);
    EXPECT_EQ(o.frames, c.want);
    EXPECT_EQ(o.fault, FrameStatus::kNeedMore);
  }
}

TEST(Framer, BytesAfterTheFrameAreNotTaken) {
  Framer f;
  f.Begin(kDefault, 1000);
  std::string input =
      "\x0b"
      "A\x1c\r\x0b"
      "B";
  auto [status, used] = f.Feed(input);
  EXPECT_EQ(status, FrameStatus::kFrame);
  EXPECT_EQ(used, 4u);
  EXPECT_EQ(f.content(), "A");
  EXPECT_FALSE(f.inFrame());
  EXPECT_EQ(f.held(), 0u);
}

TEST(Framer, Faults) {
  struct Case {
    const char* name;
    std::string input;
    size_t cap;
    FrameStatus want;
    std::string rest;
  } cases[] = {
      {"wrong start byte",
       "X\x0b"
       "A\x1c\r",
       1000, FrameStatus::kBadStart,
       "\x0b"
       "A\x1c\r"},
      {"content past the cap without the end", "\x0b" + std::string(11, 'a'),
       10, FrameStatus::kTooLarge, ""},
      {"a frame that ends in time is not too large",
       "\x0b" + std::string(10, 'a') + "\x1c\rZ", 10, FrameStatus::kBadStart,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = FeedAll(kDefault, {c.input}, false, c.cap);
    EXPECT_EQ(o.fault, c.want);
    EXPECT_EQ(o.rest, c.rest);
  }
  // The content held grows until the cap: what the budget is charged.
  Framer f;
  f.Begin(kDefault, 10);
  EXPECT_EQ(f.Feed("\x0b"
                   "abc")
                .status,
            FrameStatus::kNeedMore);
  EXPECT_TRUE(f.inFrame());
  EXPECT_EQ(f.held(), 3u);
}

// The cap does not depend on how the reads split a frame: content of
// exactly the cap fits even when its end sequence comes in a later read,
// and one byte more never fits, even when the whole frame comes in one read.
TEST(Framer, CapDoesNotDependOnTheReads) {
  const std::string a10(10, 'a');
  struct Case {
    const char* name;
    std::string input;
    bool pause;
    std::vector<std::string> want;
    FrameStatus fault;
  } cases[] = {
      {"content of the cap",
       "\x0b" + a10 + "\x1c\r",
       false,
       {a10},
       FrameStatus::kNeedMore},
      {"content of the cap, a pause inside the end sequence",
       "\x0b" + a10 + "\x1c",
       true,
       {},
       FrameStatus::kNeedMore},
      {"one byte past the cap",
       "\x0b" + a10 + "a\x1c\r",
       false,
       {},
       FrameStatus::kTooLarge},
      {"a lone 28 is content and counts",
       "\x0b" + a10 + "\x1c\x1c\r",
       false,
       {},
       FrameStatus::kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> reads = {{c.input}, {}};
    for (char ch : c.input) reads[1].emplace_back(1, ch);
    for (size_t at = 1; at < c.input.size(); ++at) {
      reads.push_back({c.input.substr(0, at), c.input.substr(at)});
    }
    for (size_t i = 0; i < reads.size(); ++i) {
      Outcome o = FeedAll(kDefault, reads[i], c.pause, 10);
      EXPECT_EQ(o.frames, c.want) << "split " << i;
      EXPECT_EQ(o.fault, c.fault) << "split " << i;
    }
  }
}

// A pause anywhere before the whole end sequence is no end: the bytes that
// follow it belong to the same frame, whatever they are.
TEST(Framer, PauseNeverEndsAFrameBeforeItsWholeEndSequence) {
  const Framing learning{"\x0b", "\x1c\r", true};
  struct Case {
    const char* name;
    Framing framing;
    std::string input;
    std::vector<std::string> want;  // fed whole, without a pause
  } cases[] = {
      {"content", kDefault, "\x0bMSH|a\rPID|1\x1c\r", {"MSH|a\rPID|1"}},
      {"a 28 inside the content",
       kDefault,
       "\x0bMSH|a\x1cZ\x1c\r",
       {"MSH|a\x1cZ"}},
      {"28s right before the end sequence",
       kDefault,
       "\x0bMSH|a\x1c\x1c\x1c\r",
       {"MSH|a\x1c\x1c"}},
      {"a longer end sequence",
       Framing{"\x02", "\x1c\x1c\r"},
       "\x02x\x1c\x1cy\x1c\x1c\r",
       {"x\x1c\x1cy"}},
      {"learning: a 28 inside the content",
       learning,
       "\x0bMSH|a\x1cZ\x1c\r\x0b",
       {"MSH|a\x1cZ"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(FeedAll(c.framing, {c.input}).frames, c.want);
    // A pause after every byte before the end sequence's last one.
    const size_t last = c.input.rfind(c.framing.end) + c.framing.end.size();
    for (size_t at = 1; at < last; ++at) {
      EXPECT_EQ(FeedPausing(c.framing,
                            {c.input.substr(0, at), c.input.substr(at)}, {0})
                    .frames,
                c.want)
          << "pause after " << at << " bytes";
    }
  }
  // Nor does it end a frame whose content stops inside the end sequence.
  for (const Framing& f : {kDefault, learning}) {
    EXPECT_EQ(FeedAll(f, {"\x0bMSH|a\x1c"}, /*pause=*/true).frames,
              std::vector<std::string>{});
  }
}

TEST(Framer, LearnsStartAndThirdEndByte) {
  struct Case {
    const char* name;
    Framing framing;
    std::string input;
    bool pause;
    std::vector<std::string> want;
    Framing learned;
  } cases[] = {
      {"the first byte becomes the start byte",
       Framing{"", "\x1c\r"},
       "\x02MSH\x1c\r",
       false,
       {"MSH"},
       Framing{"\x02", "\x1c\r"}},
      {"a byte after the end sequence is a third end byte",
       Framing{"\x0b", "\x1c\r", true},
       "\x0bMSH\x1c\r\n",
       false,
       {"MSH"},
       Framing{"\x0b", "\x1c\r\n", true}},
      {"but never the start byte of the next frame",
       Framing{"\x0b", "\x1c\r", true},
       "\x0bMSH\x1c\r\x0bMSH2\x1c\r",
       true,
       {"MSH", "MSH2"},
       Framing{"\x0b", "\x1c\r", true}},
      {"a pause after the end sequence completes the frame",
       Framing{"\x0b", "\x1c\r", true},
       "\x0bMSH\x1c\r",
       true,
       {"MSH"},
       Framing{"\x0b", "\x1c\r", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunAllSplits(c.framing, c.input, c.pause);
    EXPECT_EQ(o.frames, c.want);
    EXPECT_EQ(o.learned.start, c.learned.start);
    EXPECT_EQ(o.learned.end, c.learned.end);
  }
  // Without a pause or a next byte the learning frame is not complete.
  Framer f;
  f.Begin(Framing{"\x0b", "\x1c\r", true}, 1000);
  EXPECT_EQ(f.Feed("\x0bMSH\x1c\r").status, FrameStatus::kNeedMore);
  EXPECT_TRUE(f.Pause());
  EXPECT_EQ(f.content(), "MSH");
}

// This process's resident memory, from /proc.
[[maybe_unused]] int64_t ResidentKiB() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<int64_t>(platform::PageSize()) / 1024;
}

// A frame's content grows in place, never as a second copy beside the
// first, takes no more memory than it holds plus a page, and gives every
// page back to the system when the next frame begins.
TEST(FrameContentTest, GrowsInPlaceAndGivesItsPagesBack) {
  constexpr size_t kLimit = 48 << 20;
  FrameContent c;
  c.Reset(kLimit);
  [[maybe_unused]] const int64_t before = ResidentKiB();
  const std::string chunk(1 << 20, 'x');
  ASSERT_TRUE(c.Append(chunk));
  const char* at = c.data();
  while (c.size() < kLimit) ASSERT_TRUE(c.Append(chunk));
  EXPECT_EQ(c.data(), at);
  EXPECT_EQ(c.capacity(), kLimit);
  EXPECT_EQ(c.view().find_first_not_of('x'), std::string_view::npos);
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
  // Read from /proc; the sanitizers keep freed memory aside and map shadow
  // memory of their own: resident figures mean something in the plain
  // Linux build only.
  EXPECT_GE(ResidentKiB() - before, int64_t{40} << 10);
#endif
  // The limit holds: nothing past it is appended.
  EXPECT_FALSE(c.PushBack('y'));
  EXPECT_EQ(c.size(), kLimit);

  c.Reset(kLimit);
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.capacity(), 0u);
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
  EXPECT_LT(ResidentKiB() - before, int64_t{4} << 10);
#endif
  ASSERT_TRUE(c.Append("next"));
  EXPECT_EQ(c.view(), "next");
  EXPECT_EQ(c.capacity(), platform::PageSize());
}

// Between the frames of a busy connection the first pages stay committed,
// in place (whole pages, never past the limit); the rest go back.
TEST(FrameContentTest, KeepsTheFirstPagesItIsAskedTo) {
  const size_t page = platform::PageSize();
  struct Case {
    const char* name;
    size_t limit, keep, wantKept;
  } cases[] = {
      {"part of a page keeps the page", 1 << 20, 10, page},
      {"pages and a part", 1 << 20, 2 * page + 1, 3 * page},
      {"nothing", 1 << 20, 0, 0},
      {"never past the limit", 2 * page, 64 * page, 2 * page},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameContent content;
    content.Reset(c.limit);
    ASSERT_TRUE(content.Append(std::string(c.limit, 'x')));
    const char* at = content.data();
    content.Reset(c.limit, c.keep);
    EXPECT_EQ(content.size(), 0u);
    EXPECT_EQ(content.capacity(), c.wantKept);
    ASSERT_TRUE(content.Append("next"));
    EXPECT_EQ(content.view(), "next");
    EXPECT_EQ(content.data(), at);
    EXPECT_EQ(content.capacity(), std::max(c.wantKept, page));
  }
}

}  // namespace
}  // namespace intake
