// Reading MLLP frames from a real loopback connection: framing from the
// settings, learning of missing framing keys, line handling, time-outs,
// broken input, and the limits on the memory and time one frame may take.
// Each message goes on as the listener takes it once stored: its framed
// acknowledgement is built and the framing it taught saved (Serve).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "intake/reader.h"
#include "intake/reply.h"
#include "platform/pages.h"
#include "intake_fixture.h"
#include "test_util/fake_clock_env.h"

namespace intake {
namespace {

using namespace intake_test;

// A read message with its framed acknowledgement.
struct Served : ReadResult {
  std::string reply;
};

// Reads one message and, for a message, does what the listener does after
// storing it.
Served Serve(MsgReader& reader, settings::Settings& settings) {
  Served s;
  static_cast<ReadResult&>(s) = reader.Read();
  if (s.outcome == ReadOutcome::kMessage) {
    s.reply = FramedAck(s.msg, s.framing);
    SaveLearnedFraming(settings, s.framing, s.msg, s.frameBytes, s.reply);
  }
  return s;
}

class ReaderTest : public ::testing::Test {
 protected:
  LogCapture log_;
  TempData data_;
  Pool pool_;
  ConnHandle pc_{"sock01", {}};
  ConnPair pair_ = MakeConnPair();
  ReadOptions opts_{.peek = 200ms, .maxFrameBytes = 1 << 20};
  std::unique_ptr<MsgReader> reader_;

  // Made on first use, so a test can change opts_ first.
  Served Read() {
    if (!reader_) {
      reader_ = std::make_unique<MsgReader>(*pair_.server, pc_, data_.settings,
                                            pool_, opts_);
    }
    return Serve(*reader_, data_.settings);
  }
  void Send(const std::string& bytes) {
    ASSERT_FALSE(pair_.client->Write(bytes, platform::Clock::now() + 1s));
  }
  ezjson::IntList Saved(std::string_view key) {
    auto [list, err] = ezjson::GetArrayOfInts(data_.settings.Get(), {key});
    EXPECT_FALSE(err) << key << ": " << err.text();
    return list;
  }
};

const std::string kMsg = SampleMsg("M1", "\r\n");
const std::string kStored = SampleMsg("M1", "\n") + "\n";

TEST_F(ReaderTest, FramesFromTheSettings) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, ezjson::Value>> settings;
    std::string input;
    std::string wantMsg;
    std::string wantPrefix, wantSuffix;  // of the framed reply
    std::string wantLog;                 // a tag that must be logged
  } cases[] = {
      {"default framing",
       {},
       Frame(kMsg),
       kStored,
       "\x0b",
       "MSA|AA|M1\r\x1c\r",
       ""},
      {"carriage-return segments form one line",
       {},
       Frame(SampleMsg("M1", "\r") + "\r"),
       SampleMsg("M1", "\r") + "\n",
       "\x0b",
       "MSA|AA|M1\r\x1c\r",
       ""},
      {"empty lines are left out, the lines after them kept",
       {},
       Frame(SampleMsg("M1", "\n") + "\n\nNTE|after\n"),
       kStored + "NTE|after\n",
       "\x0b",
       "MSA|AA|M1\r\x1c\r",
       ""},
      {"empty CRLF lines likewise",
       {},
       Frame(kMsg + "\r\n\r\n\r\nNTE|after"),
       kStored + "NTE|after\n",
       "\x0b",
       "MSA|AA|M1\r\x1c\r",
       ""},
      {"a lone 28 inside the content is kept",
       {},
       Frame(SampleMsg("M1", "\r") + "\rNTE|a\x1c"
                                     "b"),
       SampleMsg("M1", "\r") + "\rNTE|a\x1c"
                               "b\n",
       "\x0b",
       "MSA|AA|M1\r\x1c\r",
       ""},
      {"extra start bytes are trimmed",
       {},
       "\x0b" + Frame(kMsg),
       kStored,
       "\x0b",
       "\x1c\r",
       ""},
      {"a short header is acknowledged from the fields it has",
       {},
       Frame("MSH|^~\\&|A|B\rPID|1"),
       "MSH|^~\\&|A|B\rPID|1\n",
       "\x0bMSH|^~\\&||B|A||",
       "MSA|AA|\r\x1c\r",
       "wipasp"},
      {"empty reply bytes",
       {{"mllpReplyBytes", ezjson::IntList{}}},
       Frame(kMsg),
       kStored,
       "\x0b",
       "MSA|AA|M1\r",
       ""},
      {"only the low 8 bits count",
       {{"mllpStartBytes", ezjson::IntList{267}}},
       Frame(kMsg),
       kStored,
       "\x0b",
       "\x1c\r",
       ""},
      {"other framing bytes",
       {{"mllpStartBytes", ezjson::IntList{2}},
        {"mllpEndBytes", ezjson::IntList{3}},
        {"mllpReplyBytes", ezjson::IntList{3, 10}}},
       "\x02" + kMsg + "\x03",
       kStored,
       "\x02",
       "MSA|AA|M1\r\x03\n",
       ""},
      {"other framing bytes: a lone end byte is content",
       {{"mllpStartBytes", ezjson::IntList{2}},
        {"mllpEndBytes", ezjson::IntList{3, 3}}},
       "\x02" + kMsg + "\x03NTE|x\x03\x03",
       SampleMsg("M1", "\n") + "\x03NTE|x\n",
       "\x02",
       "\x1c\r",
       ""},
      {"wrong start byte", {}, "X" + Frame(kMsg), "", "", "", "cjjfd6"},
      {"first line without MSH",
       {},
       Frame("EVN|A01\rMSH|^~\\&|"),
       "",
       "",
       "",
       "hjrhn: First line must start with MSH: 17 bytes, beginning \"EVN\""},
      {"MSH without a field separator",
       {},
       Frame("MSH\rPID|1"),
       "",
       "",
       "",
       "hjrhn: First line must start with MSH: 9 bytes, beginning \"MSH\""},
      {"empty frame", {}, "\x0b\x1c\r", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempData data;
    for (const auto& [k, v] : c.settings) data.Set(k, v);
    ConnPair pair = MakeConnPair();
    ASSERT_FALSE(pair.client->Write(c.input, platform::Clock::now() + 1s));
    MsgReader reader(*pair.server, pc_, data.settings, pool_, opts_);
    Served r = Serve(reader, data.settings);
    EXPECT_EQ(r.msg, c.wantMsg);
    EXPECT_FALSE(r.readErr);
    if (c.wantMsg.empty()) {
      EXPECT_EQ(r.outcome, ReadOutcome::kDrop);
      EXPECT_EQ(r.reply, "");
    } else {
      EXPECT_TRUE(r.reply.starts_with(c.wantPrefix)) << r.reply;
      EXPECT_TRUE(r.reply.ends_with(c.wantSuffix)) << r.reply;
    }
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(log_.Has(c.wantLog));
    }
  }
}

// The sender stalls for longer than the idle tick at some point of a frame,
// then sends the rest: one whole message, and the frame after it is read
// as well. A pause is never the end of a frame, not even right after a 28.
TEST_F(ReaderTest, PausesInsideAFrameKeepIt) {
  const std::string content = SampleMsg("M1", "\r") +
                              "\rNTE|a\x1c"
                              "b";
  const std::string frame = Frame(content);
  struct Case {
    const char* name;
    size_t at;  // bytes sent before the pause
  } cases[] = {
      {"after the start byte", 1},
      {"inside the content", 20},
      {"right after a 28 inside the content", frame.find('\x1c') + 1},
      {"inside the end sequence", frame.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnPair pair = MakeConnPair();
    MsgReader reader(*pair.server, pc_, data_.settings, pool_, opts_);
    Served r;
    std::thread t([&] { r = Serve(reader, data_.settings); });
    ASSERT_FALSE(
        pair.client->Write(frame.substr(0, c.at), platform::Clock::now() + 1s));
    std::this_thread::sleep_for(3 * opts_.peek);
    ASSERT_FALSE(pair.client->Write(frame.substr(c.at) + Frame(kMsg),
                                    platform::Clock::now() + 1s));
    t.join();
    EXPECT_EQ(r.outcome, ReadOutcome::kMessage);
    EXPECT_EQ(r.msg, content + "\n");
    EXPECT_EQ(AckControlId(r.reply), "M1");
    EXPECT_EQ(Serve(reader, data_.settings).msg, kStored);
  }
  EXPECT_FALSE(log_.Has("cjjfd6"));
}

TEST_F(ReaderTest, EndByteInsideContentDoesNotEndTheMessage) {
  Send("\x0b" + SampleMsg("M1", "\r") + "\x1cXY\x1c\r" + Frame(kMsg));
  Served r = Read();
  EXPECT_EQ(r.msg, SampleMsg("M1", "\r") + "\x1cXY\n");
  EXPECT_EQ(AckControlId(r.reply), "M1");
  // The next frame starts right after the whole end sequence.
  EXPECT_EQ(Read().msg, kStored);
}

TEST_F(ReaderTest, PipelinedFramesInOneWriteAreReadOneByOne) {
  std::string all;
  for (int i = 0; i < 5; ++i)
    all += Frame(SampleMsg("P" + std::to_string(i), "\r"));
  Send(all);
  for (int i = 0; i < 5; ++i) {
    Served r = Read();
    EXPECT_EQ(AckControlId(r.reply), "P" + std::to_string(i));
    EXPECT_EQ(r.msg, SampleMsg("P" + std::to_string(i), "\r") + "\n");
  }
  EXPECT_EQ(Read().outcome, ReadOutcome::kIdle);
}

TEST_F(ReaderTest, FrameSplitAcrossManyWrites) {
  std::string frame =
      Frame(std::string(kMsg) + "\r\nOBX|" + std::string(100000, 'x'));
  std::thread writer([&] {
    for (size_t at = 0; at < frame.size(); at += 7000) {
      Send(frame.substr(at, 7000));
      std::this_thread::sleep_for(2ms);
    }
  });
  Served r = Read();
  writer.join();
  EXPECT_EQ(r.msg, kStored + "OBX|" + std::string(100000, 'x') + "\n");
  EXPECT_TRUE(pool_.Snapshot().contains("sock01"));
}

// A connection its peer ended is reported at the first read that sees it,
// mid-frame or between frames; nothing of an unfinished frame is returned.
TEST_F(ReaderTest, PeerEndingTheConnectionIsReportedAtOnce) {
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"between frames", ""},
      {"mid-frame", "\x0b" + kMsg.substr(0, 30)},
      {"inside the end sequence", "\x0b" + kMsg + "\x1c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnPair pair = MakeConnPair();
    ReadOptions opts = opts_;
    opts.peek = 60s;  // only the end of the stream can end this read
    MsgReader reader(*pair.server, pc_, data_.settings, pool_, opts);
    if (!c.sent.empty()) {
      ASSERT_FALSE(pair.client->Write(c.sent, platform::Clock::now() + 1s));
    }
    pair.client.reset();
    Served r = Serve(reader, data_.settings);
    EXPECT_EQ(r.outcome, ReadOutcome::kClosed);
    EXPECT_EQ(r.msg, "");
    EXPECT_TRUE(platform::IsEof(r.readErr)) << r.readErr.text();
  }
}

TEST_F(ReaderTest, FrameWithoutEndPastTheCapIsDropped) {
  struct Case {
    const char* name;
    size_t option;
    int64_t setting;  // 0: no mllpMaxFrameBytes
  } cases[] = {{"cap from the options", 10000, 0},
               {"cap from the settings", 1 << 20, 10000}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    TempData data;
    if (c.setting) data.Set("mllpMaxFrameBytes", c.setting);
    ConnPair pair = MakeConnPair();
    ReadOptions opts = opts_;
    opts.maxFrameBytes = c.option;
    MsgReader reader(*pair.server, pc_, data.settings, pool_, opts);
    std::thread writer([&] {
      pair.client->Write("\x0b" + kMsg, platform::Clock::now() + 1s);
      for (int i = 0; i < 10; ++i) {
        pair.client->Write(std::string(4096, 'A'), platform::Clock::now() + 1s);
      }
    });
    Served r = Serve(reader, data.settings);
    writer.join();
    EXPECT_EQ(r.outcome, ReadOutcome::kDrop);
    EXPECT_EQ(r.msg, "");
    EXPECT_EQ(log_.With("mlfrsz Frame larger than 10000 bytes without end byte")
                  .size(),
              i + 1);
  }
}

TEST_F(ReaderTest, LearnsFramingFromAnHl7Frame) {
  data_.Erase("mllpStartBytes");
  data_.Erase("mllpEndBytes");
  data_.Erase("mllpReplyBytes");
  Send(Frame(kMsg));
  Served r = Read();
  EXPECT_EQ(r.msg, kStored);
  EXPECT_TRUE(r.reply.ends_with("MSA|AA|M1\r\x1c\r"));
  EXPECT_EQ(Saved("mllpStartBytes"), (ezjson::IntList{11}));
  EXPECT_EQ(Saved("mllpEndBytes"), (ezjson::IntList{28, 13}));
  EXPECT_EQ(Saved("mllpReplyBytes"), (ezjson::IntList{28, 13}));
  // Sizes and control IDs only: no content, no byte dump.
  EXPECT_TRUE(log_.Has("ouefki First Message: " + std::to_string(kMsg.size()) +
                       " bytes, control ID M1"));
  EXPECT_TRUE(log_.Has("wkdgvc Learned framing: start [11] end [28 13]"));
  EXPECT_TRUE(log_.Has("jfdkfj First Response: " +
                       std::to_string(r.reply.size()) + " bytes, control ID "));
  EXPECT_TRUE(log_.Has("dkjjrl Reply framing: start [11] end [28 13]"));
  for (const auto& line : log_.Lines()) {
    EXPECT_EQ(line.find("DOE^JOHN"), std::string::npos) << line;
    EXPECT_EQ(line.find("SENDAPP"), std::string::npos) << line;
    EXPECT_EQ(line.find("77 83 72"), std::string::npos) << line;
  }
}

// With the framing keys missing, a frame that holds no HL7 message learns
// nothing and is dropped; the next real sender still teaches the framing.
TEST_F(ReaderTest, JunkFramesLearnNothing) {
  struct Case {
    const char* name;
    std::string junk;
  } cases[] = {
      {"text without framing", "\"junk\x1c\r"},
      {"framed text", Frame("junk")},
      {"framed MSH without a separator", Frame("MSH")},
      {"a lone 28, then the sender closes", "\x0b" + kMsg + "\x1c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempData data;
    for (auto key : {"mllpStartBytes", "mllpEndBytes", "mllpReplyBytes"}) {
      data.Erase(key);
    }
    ConnPair junk = MakeConnPair();
    ASSERT_FALSE(junk.client->Write(c.junk, platform::Clock::now() + 1s));
    junk.client.reset();
    MsgReader spoiler(*junk.server, pc_, data.settings, pool_, opts_);
    Served r = Serve(spoiler, data.settings);
    EXPECT_NE(r.outcome, ReadOutcome::kMessage);
    ezjson::Map saved = data.settings.Get();
    for (auto key : {"mllpStartBytes", "mllpEndBytes", "mllpReplyBytes"}) {
      EXPECT_FALSE(saved->contains(key)) << key;
    }

    ConnPair real = MakeConnPair();
    ASSERT_FALSE(real.client->Write(Frame(SampleMsg("R", "\r")),
                                    platform::Clock::now() + 1s));
    MsgReader reader(*real.server, pc_, data.settings, pool_, opts_);
    EXPECT_EQ(AckControlId(Serve(reader, data.settings).reply), "R");
    auto [start, err] =
        ezjson::GetArrayOfInts(data.settings.Get(), {"mllpStartBytes"});
    EXPECT_EQ(start, (ezjson::IntList{11}));
  }
}

TEST_F(ReaderTest, LearningTakesAThirdEndByteButNeverTheNextStartByte) {
  data_.Erase("mllpEndBytes");
  Send(Frame(SampleMsg("A", "\r")) + Frame(SampleMsg("B", "\r")));
  EXPECT_EQ(AckControlId(Read().reply), "A");
  EXPECT_EQ(Saved("mllpEndBytes"), (ezjson::IntList{28, 13}));
  EXPECT_EQ(AckControlId(Read().reply), "B");

  data_.Erase("mllpEndBytes");
  Send(Frame(SampleMsg("C", "\r")) + "\n");
  EXPECT_EQ(AckControlId(Read().reply), "C");
  EXPECT_EQ(Saved("mllpEndBytes"), (ezjson::IntList{28, 13, 10}));
}

// A first line that is not a header is refused without its text in the
// log: with segments ended by carriage returns it is the whole message.
TEST_F(ReaderTest, RefusedFirstLineIsLoggedBySizeAndFirstBytes) {
  const std::string body = "\r" + SampleMsg("M1", "\r") + "\rOBX|1|TX|||" +
                           std::string(1000000, 'x');
  struct Case {
    const char* name;
    std::string lead;
    std::string wantBegin;  // as logged
  } cases[] = {
      {"file batch header", "FHS|^~\\&|A\rBHS|^~\\&|A", "\"FHS\""},
      {"byte-order mark before MSH", "\xEF\xBB\xBFMSH|^~\\&|A",
       "\"\\xEF\\xBB\\xBF\""},
      {"a patient segment", "PID|1||DOE^JOHN", "\"PID\""},
      {"quote, backslash and a control byte", "\"\\\x01",
       "\"\\x22\\x5C\\x01\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnPair pair = MakeConnPair();
    ReadOptions opts = opts_;
    opts.maxFrameBytes = 2 << 20;
    MsgReader reader(*pair.server, pc_, data_.settings, pool_, opts);
    const std::string content = c.lead + body;
    std::thread writer([&] {
      pair.client->Write(Frame(content), platform::Clock::now() + 5s);
    });
    auto before = log_.Lines();
    Served r = Serve(reader, data_.settings);
    writer.join();
    EXPECT_EQ(r.outcome, ReadOutcome::kDrop);
    auto after = log_.Lines();
    size_t grew = 0;
    for (size_t i = before.size(); i < after.size(); ++i) {
      grew += after[i].size();
      EXPECT_EQ(after[i].find("DOE^JOHN"), std::string::npos) << after[i];
    }
    EXPECT_LT(grew, 1024u);
    EXPECT_TRUE(log_.Has("hjrhn: First line must start with MSH: " +
                         std::to_string(content.size()) + " bytes, beginning " +
                         c.wantBegin));
  }
}

TEST_F(ReaderTest, EmptyStartBytesAreNotLearnedFromUnframedText) {
  data_.Set("mllpStartBytes", ezjson::IntList{});
  Send(kMsg + "\x1c\r");
  Served r = Read();
  // The M was taken for the start byte, so the content is "SH|...": no HL7
  // message, nothing learned.
  EXPECT_EQ(r.outcome, ReadOutcome::kDrop);
  EXPECT_TRUE(log_.Has("hjrhn: First line must start with MSH: " +
                       std::to_string(kMsg.find('\r') - 1) +
                       " bytes, beginning \"SH|\""));
  EXPECT_EQ(Saved("mllpStartBytes"), (ezjson::IntList{}));
}

// The limits of one frame's memory and time. The reader runs on a thread of
// its own; the budget it charges shows when it holds part of a frame.
class ReaderLimitsTest : public ReaderTest {
 protected:
  ReaderLimitsTest() { clock_.SetSteadyNow({}); }

  FrameBudget budget_;
  // The readers' steady clock. A reader reads it first when its frame
  // begins, to start the frame's deadline.
  test_util::FakeClockEnv clock_;

  ReadOptions Limited(size_t budgetBytes, std::chrono::milliseconds timeout) {
    ReadOptions o = opts_;
    o.peek = 50ms;
    o.budget = &budget_;
    o.frameBudgetBytes = budgetBytes;
    o.frameTimeout = timeout;
    o.env = &clock_;
    return o;
  }
  // Waits until the budget holds at least n bytes.
  // Waits for the reader threads to take n bytes of the budget; generous,
  // since a loaded machine may take seconds to carry a megabyte.
  bool Holds(size_t n) {
    for (int i = 0; i < 5000 && budget_.used() < n; ++i) {
      std::this_thread::sleep_for(2ms);
    }
    return budget_.used() >= n;
  }
};

TEST_F(ReaderLimitsTest, BudgetIsGivenBackOnEveryWayOut) {
  const std::string big = kMsg + "\r\nOBX|" + std::string(50000, 'x');
  struct Case {
    const char* name;
    std::string rest;  // sent after the budget holds the first part
    bool closeAfter;   // the client then closes
    ReadOutcome want;
  } cases[] = {
      {"the frame completes", big.substr(30000) + "\x1c\r", false,
       ReadOutcome::kMessage},
      {"the frame grows past the cap", std::string(2 << 20, 'y'), false,
       ReadOutcome::kDrop},
      {"the client closes mid-frame", "", true, ReadOutcome::kClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnPair pair = MakeConnPair();
    auto reader = std::make_unique<MsgReader>(*pair.server, pc_, data_.settings,
                                              pool_, Limited(10 << 20, 60s));
    Served r;
    std::thread t([&] { r = Serve(*reader, data_.settings); });
    ASSERT_FALSE(pair.client->Write("\x0b" + big.substr(0, 30000),
                                    platform::Clock::now() + 1s));
    // The memory is taken ahead of the bytes, at most a step of 64 KiB.
    EXPECT_TRUE(Holds(30000 - 1));
    EXPECT_LE(budget_.used(), 30000u + 65536u);
    if (!c.rest.empty()) {
      pair.client->Write(c.rest, platform::Clock::now() + 5s);
    }
    if (c.closeAfter) pair.client.reset();
    t.join();
    EXPECT_EQ(r.outcome, c.want);
    // A message stays charged while it is handed on, until the reader's
    // next call or its end.
    EXPECT_EQ(budget_.used() > 0, c.want == ReadOutcome::kMessage);
    reader.reset();
    EXPECT_EQ(budget_.used(), 0u);
  }
}

// A busy connection keeps its frame memory's first pages from one frame to
// the next (no unmapping and faulting in again per message), charged to
// the budget all the while it waits for the next frame, but never more than
// a 64th of the budget (what is kept is not evicted); once it is idle they
// go back, to the budget and to the system.
TEST_F(ReaderLimitsTest, KeepsItsFirstPagesBetweenFramesUntilIdle) {
  const size_t page = platform::PageSize();
  struct Case {
    const char* name;
    size_t budget;
    size_t wantKept;
  } cases[] = {
      {"an ordinary budget: a grow step", 10 << 20, 64 << 10},
      {"a small budget: a 64th of it, in whole pages", 64 * page, page},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnPair pair = MakeConnPair();
    ReadOptions o = Limited(c.budget, 60s);
    o.peek = 3s;  // the wait for the next frame, watched meanwhile
    MsgReader reader(*pair.server, pc_, data_.settings, pool_, o);
    ASSERT_FALSE(pair.client->Write(Frame(SampleMsg("K1", "\r")),
                                    platform::Clock::now() + 1s));
    ASSERT_EQ(Serve(reader, data_.settings).outcome, ReadOutcome::kMessage);
    Served next;
    std::thread t([&] { next = Serve(reader, data_.settings); });
    // Waiting for a frame not begun, the reader holds what it kept.
    for (int i = 0; i < 5000 && budget_.used() != c.wantKept; ++i) {
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(budget_.used(), c.wantKept);
    t.join();
    EXPECT_EQ(next.outcome, ReadOutcome::kIdle);
    EXPECT_EQ(budget_.used(), 0u);
    // The pages kept serve the next frame as before.
    ASSERT_FALSE(pair.client->Write(Frame(SampleMsg("K2", "\r")),
                                    platform::Clock::now() + 1s));
    EXPECT_EQ(AckControlId(Serve(reader, data_.settings).reply), "K2");
  }
}

TEST_F(ReaderLimitsTest, FrameThatWouldPassTheBudgetDropsItsConnection) {
  // Connection a holds 60 KB of a frame; b's 50 KB would pass 100 KB.
  ConnPair a = MakeConnPair(), b = MakeConnPair();
  ConnHandle pcB{"sock02", {}};
  MsgReader readerA(*a.server, pc_, data_.settings, pool_,
                    Limited(100000, 60s));
  MsgReader readerB(*b.server, pcB, data_.settings, pool_,
                    Limited(100000, 60s));
  Served ra, rb;
  std::thread ta([&] { ra = Serve(readerA, data_.settings); });
  ASSERT_FALSE(a.client->Write("\x0b" + kMsg + "\r" + std::string(60000, 'a'),
                               platform::Clock::now() + 1s));
  ASSERT_TRUE(Holds(60000));
  std::thread tb([&] { rb = Serve(readerB, data_.settings); });
  ASSERT_FALSE(b.client->Write("\x0b" + kMsg + "\r" + std::string(50000, 'b'),
                               platform::Clock::now() + 1s));
  tb.join();
  EXPECT_EQ(rb.outcome, ReadOutcome::kDrop);
  EXPECT_TRUE(
      log_.Has("mlfbgt Unfinished frames of all connections over 100000 bytes, "
               "dropping socket id sock02"));
  // a is not hurt, and what b held was given back.
  ASSERT_FALSE(a.client->Write("\x1c\r", platform::Clock::now() + 1s));
  ta.join();
  EXPECT_EQ(ra.outcome, ReadOutcome::kMessage);
  EXPECT_EQ(AckControlId(ra.reply), "M1");
  // Only a's message, while it is handed on.
  const size_t aHolds = budget_.used();
  EXPECT_LT(aHolds, 100000u);

  // The setting overrides the option.
  data_.Set("mllpFrameBudgetBytes", int64_t{1000});
  ConnPair c = MakeConnPair();
  MsgReader readerC(*c.server, pc_, data_.settings, pool_,
                    Limited(100000, 60s));
  ASSERT_FALSE(c.client->Write("\x0b" + kMsg + "\r" + std::string(2000, 'c'),
                               platform::Clock::now() + 1s));
  EXPECT_EQ(Serve(readerC, data_.settings).outcome, ReadOutcome::kDrop);
  EXPECT_TRUE(
      log_.Has("mlfbgt Unfinished frames of all connections over 1000 "
               "bytes"));
  EXPECT_EQ(budget_.used(), aHolds);
}

// One sender holds all but 3,000 bytes of the budget with a frame it does
// not finish and goes quiet. Another sender's ordinary message gets
// through: the biggest holder is dropped, woken from the read it waits in
// (its own wait is longer than the message waits for the memory). A
// message bigger than what the holder holds is the one dropped instead.
TEST_F(ReaderLimitsTest, FullBudgetDropsItsBiggestHolder) {
  constexpr size_t kBudget = 1 << 20;
  struct Case {
    const char* name;
    size_t hog;      // bytes of the hog's unfinished frame
    size_t message;  // filler bytes of the other sender's message
    bool hogDropped;
  } cases[] = {
      {"30 KB beside a hog", kBudget - 3000, 30000, true},
      {"200 KB beside a hog", kBudget - 3000, 200000, true},
      {"a message bigger than the holder", 300000, 900000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ConnPair hogPair = MakeConnPair(), sendPair = MakeConnPair();
    ConnHandle hogPc{"hog001", {}}, sendPc{"snd001", {}};
    ReadOptions o = Limited(kBudget, 60s);
    o.budgetWait = 1s;
    // Longer than the memory is waited for, and long enough that neither
    // reader goes idle before its sender has written, however slow the
    // build: only the eviction may wake the hog.
    o.peek = 10s;
    MsgReader hog(*hogPair.server, hogPc, data_.settings, pool_, o);
    MsgReader sender(*sendPair.server, sendPc, data_.settings, pool_, o);
    Served rh, rs;
    std::thread th([&] { rh = Serve(hog, data_.settings); });
    const std::string head = "\x0b" + kMsg + "\r";
    ASSERT_FALSE(
        hogPair.client->Write(head + std::string(c.hog - head.size() + 1, 'h'),
                              platform::Clock::now() + 5s));
    // Charged before each read is taken, for what the frame then holds:
    // the last reads may fit in the page already committed for an earlier
    // one, so what is charged may fall short of the content by a page.
    ASSERT_TRUE(Holds(c.hog - 4096));

    std::thread ts([&] { rs = Serve(sender, data_.settings); });
    sendPair.client->Write(
        Frame(SampleMsg("S1", "\r") + "\rOBX|" + std::string(c.message, 's')),
        platform::Clock::now() + 5s);
    ts.join();
    if (c.hogDropped) {
      EXPECT_EQ(rs.outcome, ReadOutcome::kMessage);
      EXPECT_EQ(AckControlId(rs.reply), "S1");
      th.join();
      EXPECT_EQ(rh.outcome, ReadOutcome::kDrop);
      EXPECT_TRUE(log.Has("mlfbgt Unfinished frames of all connections over " +
                          std::to_string(kBudget) +
                          " bytes, dropping socket id hog001"));
    } else {
      EXPECT_EQ(rs.outcome, ReadOutcome::kDrop);
      EXPECT_TRUE(log.Has("dropping socket id snd001"));
      ASSERT_FALSE(
          hogPair.client->Write("\x1c\r", platform::Clock::now() + 1s));
      th.join();
      EXPECT_EQ(rh.outcome, ReadOutcome::kMessage);
    }
    EXPECT_FALSE(log.Has(c.hogDropped ? "snd001" : "hog001"));
  }
}

// The deadline of a frame holds whether its bytes trickle in or stop: the
// rest of the frame comes after the time given, or never.
TEST_F(ReaderLimitsTest, FrameNotCompleteInTimeDropsItsConnection) {
  struct Case {
    const char* name;
    int64_t setting;  // mllpFrameTimeoutSeconds; 0: none
    int64_t elapsedMs;
    bool rest;  // the rest of the frame is sent after elapsedMs
    ReadOutcome want;
  } cases[] = {
      {"within the option", 0, 299, true, ReadOutcome::kMessage},
      {"past the option", 0, 301, true, ReadOutcome::kDrop},
      {"the setting overrides the option", 2, 1999, true,
       ReadOutcome::kMessage},
      {"past the setting", 2, 2001, true, ReadOutcome::kDrop},
      {"stalled past the option", 0, 301, false, ReadOutcome::kDrop},
      {"stalled past the setting", 2, 2001, false, ReadOutcome::kDrop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t readsBefore = clock_.Reads();
    TempData data;
    if (c.setting) data.Set("mllpFrameTimeoutSeconds", c.setting);
    ConnPair pair = MakeConnPair();
    MsgReader reader(*pair.server, pc_, data.settings, pool_,
                     Limited(10 << 20, 300ms));
    Served r;
    std::thread t([&] { r = Serve(reader, data.settings); });
    ASSERT_FALSE(pair.client->Write("\x0b" + kMsg.substr(0, 20),
                                    platform::Clock::now() + 1s));
    ASSERT_TRUE(Holds(20));
    // The budget is charged before the bytes are taken: the clock moves
    // only once the frame has begun, or a stalled frame would never be late.
    ASSERT_TRUE(clock_.WaitForReads(readsBefore + 1, 10s));
    clock_.Advance(std::chrono::milliseconds(c.elapsedMs));
    if (c.rest) {
      ASSERT_FALSE(pair.client->Write(kMsg.substr(20) + "\x1c\r",
                                      platform::Clock::now() + 1s));
    }
    t.join();
    EXPECT_EQ(r.outcome, c.want);
    // A dropped frame gives back at once, a message when it was handed on.
    EXPECT_EQ(budget_.used() > 0, c.want == ReadOutcome::kMessage);
    EXPECT_EQ(log_.Has("mlfdln Frame not complete within " +
                       std::to_string(c.setting ? c.setting * 1000 : 300) +
                       " ms, dropping socket id sock01"),
              c.want == ReadOutcome::kDrop);
  }
}

// The default limits (frame budget, frame deadline, frame cap) never drop
// ordinary traffic: 1 MB messages on 100 connections at once, all charged to
// the process's budget.
TEST(ReaderDefaults, CarryOrdinaryTraffic) {
  LogCapture log;
  TempData data;
  Pool pool;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  constexpr int kConns = 100;
#else
  // Instrumented code on two cores is slow; the plain build checks the full
  // load.
  constexpr int kConns = 20;
#endif
  const std::string filler = "\rOBX|1|TX|||" + std::string(1 << 20, 'x');
  std::vector<ReadOutcome> got(kConns, ReadOutcome::kDrop);
  std::vector<std::thread> threads;
  std::vector<ConnPair> pairs(kConns);
  for (auto& p : pairs) p = MakeConnPair();
  for (int i = 0; i < kConns; ++i) {
    threads.emplace_back([&, i] {
      ConnHandle pc{"c" + std::to_string(i), {}};
      MsgReader reader(*pairs[i].server, pc, data.settings, pool);
      // Idle until the writer's first byte, as the connection task reads.
      do {
        got[i] = Serve(reader, data.settings).outcome;
      } while (got[i] == ReadOutcome::kIdle);
    });
    threads.emplace_back([&, i] {
      pairs[i].client->Write(
          Frame(SampleMsg("B" + std::to_string(i), "\r") + filler),
          platform::Clock::now() + 60s);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(got.begin(), got.end(), ReadOutcome::kMessage), kConns);
  EXPECT_FALSE(log.Has("mlfbgt"));
  EXPECT_FALSE(log.Has("mlfdln"));
  EXPECT_FALSE(log.Has("mlfrsz"));
  EXPECT_EQ(FrameBudget::Process().used(), 0u);
}

TEST(FramingHelpers, BytesFromInts) {
  EXPECT_EQ(arrayOfIntsToBytes({11, 267, 28, 13}), "\x0b\x0b\x1c\r");
  EXPECT_EQ(toMllpReply({11}, {28, 13}, "ack"),
            "\x0b"
            "ack\x1c\r");
  EXPECT_EQ(toMllpReply({}, {}, ""), "");
}

}  // namespace
}  // namespace intake
