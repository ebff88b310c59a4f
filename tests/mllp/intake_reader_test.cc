// Reading MLLP frames from a real loopback connection: framing from the
// settings, learning of missing framing keys, line handling, time-outs and
// broken input.
#include <gtest/gtest.h>

#include <thread>

#include "intake_fixture.h"
#include "mllp/incoming.h"

namespace mllp {
namespace {

using namespace intake_test;

// Each test gets a fresh loopback pair, settings in a temporary data dir, a log capture and a
// pool, and the reader reads the server end as connection sock01.
class ReaderTest : public ::testing::Test {
 protected:
  LogCapture log_;
  TempData data_;
  Pool pool_;
  PoolCom pc_{"sock01", {}};
  ConnPair pair_ = MakeConnPair();
  // The deadline is twice the peek; tests below measure elapsed time against each of them.
  ReadOptions opts_{.peek = 200ms,
                    .deadline = 400ms,
                    .retryPause = 50ms,
                    .maxFrameBytes = 1 << 20};
  std::unique_ptr<MsgReader> reader_;

  // Made on first use, so a test can change opts_ first.
  ReadResult Read() {
    // The reader is kept across calls, so bytes left over after one frame are seen by the next
    // read.
    if (!reader_) {
      reader_ = std::make_unique<MsgReader>(*pair_.server, pc_, data_.settings,
                                            pool_, opts_);
    }
    return reader_->readMsgAndMakeReply();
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

// kMsg separates segments with carriage return plus line feed; kStored is how the reader saves it,
// with one line feed per segment and one more at the end.
const std::string kMsg = SampleMsg("M1", "\r\n");
const std::string kStored = SampleMsg("M1", "\n") + "\n";

TEST_F(ReaderTest, FramesFromTheSettings) {
  // In the cases below a lone carriage return does not split a line, an empty line ends the
  // message, and a setting of 267 keeps only its low 8 bits, 267 - 256 = 11, which is the default
  // start byte.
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
       "MSA|AA|M1\n\x1c\r",
       ""},
      {"carriage-return segments form one line",
       {},
       Frame(SampleMsg("M1", "\r") + "\r"),
       SampleMsg("M1", "\r") + "\n",
       "\x0b",
       "MSA|AA|M1\n\x1c\r",
       ""},
      {"an empty line ends the message",
       {},
       Frame(SampleMsg("M1", "\n") + "\n\nNTE|after"),
       kStored,
       "\x0b",
       "\x1c\r",
       ""},
      {"extra start bytes are trimmed",
       {},
       "\x0b" + Frame(kMsg),
       kStored,
       "\x0b",
       "\x1c\r",
       ""},
      {"unusable header is spooled with a bare reply",
       {},
       Frame("MSH|^~\\&|A|B\rPID|1"),
       "MSH|^~\\&|A|B\rPID|1\n",
       "\x0b\x1c\r",
       "",
       "wipasp"},
      {"empty reply bytes",
       {{"mllpReplyBytes", ezjson::IntList{}}},
       Frame(kMsg),
       kStored,
       "\x0b",
       "MSA|AA|M1\n",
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
       "MSA|AA|M1\n\x03\n",
       ""},
      {"wrong start byte", {}, "X" + Frame(kMsg), "", "", "", "cjjfd6"},
      {"first line without MSH",
       {},
       Frame("EVN|A01\rMSH|^~\\&|"),
       "",
       "",
       "",
       "hjrhn: First line must start with MSH: EVN|A01"},
      {"empty frame", {}, "\x0b\x1c\r", "", "", "", ""},
  };
  // Each case gets its own settings and connection, so neither learned framing nor unread bytes
  // carry into the next case; the pool, pc_ and opts_ are shared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempData data;
    for (const auto& [k, v] : c.settings) data.Set(k, v);
    ConnPair pair = MakeConnPair();
    ASSERT_FALSE(pair.client->Write(c.input, platform::Clock::now() + 1s));
    MsgReader reader(*pair.server, pc_, data.settings, pool_, opts_);
    ReadResult r = reader.readMsgAndMakeReply();
    EXPECT_EQ(r.msg, c.wantMsg);
    // A rejected frame is not a read error; rejection shows only as an empty msg and an empty
    // reply.
    EXPECT_FALSE(r.readErr);
    if (c.wantMsg.empty()) {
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

// Without the second end byte the reader waits one peek for it, then takes the frame as complete
// and still answers with an ack for M1.
TEST_F(ReaderTest, MissingSecondEndByteCostsOnePeek) {
  Send("\x0b" + kMsg + "\x1c");
  auto start = platform::Clock::now();
  ReadResult r = Read();
  EXPECT_GE(platform::Clock::now() - start, opts_.peek);
  EXPECT_EQ(r.msg, kStored);
  EXPECT_EQ(AckControlId(r.reply), "M1");
}

// No half frame is kept across a time-out: the rest, arriving later, begins with message text
// instead of the start byte and is rejected.
TEST_F(ReaderTest, PauseInsideAFrameLosesItAndBreaksTheNext) {
  Send("\x0b" + kMsg.substr(0, 20));
  ReadResult r = Read();
  EXPECT_EQ(r.msg, "");
  EXPECT_EQ(r.reply, "timeout");
  EXPECT_TRUE(platform::IsTimeout(r.readErr)) << r.readErr.text();
  Send(kMsg.substr(20) + "\x1c\r");
  r = Read();
  EXPECT_EQ(r.msg, "");
  EXPECT_EQ(r.reply, "");
  EXPECT_TRUE(log_.Has("cjjfd6 mllp msg must start with char 11"));
}

// The first end byte inside the content ends the message, and the byte after it is consumed as the
// second end byte whatever it is.
TEST_F(ReaderTest, EndByteInsideContentEndsTheMessageThere) {
  Send("\x0b" + SampleMsg("M1", "\r") + "\x1cXY\x1c\r");
  ReadResult r = Read();
  EXPECT_EQ(r.msg, SampleMsg("M1", "\r") + "\n");
  // X was taken as the second end byte; Y cannot start a frame.
  r = Read();
  EXPECT_EQ(r.msg, "");
  EXPECT_EQ(r.reply, "");
}

// Five frames sent in one write come out one per call, in order, and a sixth call times out on the
// now empty socket.
TEST_F(ReaderTest, PipelinedFramesInOneWriteAreReadOneByOne) {
  std::string all;
  for (int i = 0; i < 5; ++i)
    all += Frame(SampleMsg("P" + std::to_string(i), "\r"));
  Send(all);
  for (int i = 0; i < 5; ++i) {
    ReadResult r = Read();
    EXPECT_EQ(AckControlId(r.reply), "P" + std::to_string(i));
    EXPECT_EQ(r.msg, SampleMsg("P" + std::to_string(i), "\r") + "\n");
  }
  EXPECT_EQ(Read().reply, "timeout");
}

// About 100 KB written in 7000-byte pieces with short pauses arrives as one message, the line
// break before OBX becoming a line feed, and the connection stays registered in the pool.
TEST_F(ReaderTest, FrameSplitAcrossManyWrites) {
  std::string frame =
      Frame(std::string(kMsg) + "\r\nOBX|" + std::string(100000, 'x'));
  std::thread writer([&] {
    for (size_t at = 0; at < frame.size(); at += 7000) {
      Send(frame.substr(at, 7000));
      std::this_thread::sleep_for(2ms);
    }
  });
  ReadResult r = Read();
  writer.join();
  EXPECT_EQ(r.msg, kStored + "OBX|" + std::string(100000, 'x') + "\n");
  EXPECT_TRUE(pool_.Snapshot().contains("sock01"));
}

// A client that closes mid-frame is reported only after the whole deadline, with an EOF error and
// the timeout reply.
TEST_F(ReaderTest, ClientClosingMidFrameEndsWithEof) {
  Send("\x0b" + kMsg.substr(0, 30));
  pair_.client.reset();
  auto start = platform::Clock::now();
  ReadResult r = Read();
  EXPECT_GE(platform::Clock::now() - start, opts_.deadline);
  EXPECT_EQ(r.msg, "");
  EXPECT_EQ(r.reply, "timeout");
  EXPECT_TRUE(platform::IsEof(r.readErr)) << r.readErr.text();
}

// Ten writes of 4096 bytes add 40960 bytes with no end byte, well past the 10000 cap; in the
// second case the mllpMaxFrameBytes setting overrides the larger option.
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
    ReadResult r = reader.readMsgAndMakeReply();
    writer.join();
    EXPECT_EQ(r.msg, "");
    EXPECT_EQ(r.reply, "");
    // log_ is shared by both cases, so the count of this line grows by one per case.
    EXPECT_EQ(log_.With("mlfrsz Frame larger than 10000 bytes without end byte")
                  .size(),
              i + 1);
  }
}

// With end and reply bytes erased, the first frame teaches both as 28 and 13, and the reader logs
// the first message and first response, each also as decimal bytes.
TEST_F(ReaderTest, LearnsEndAndReplyBytes) {
  data_.Erase("mllpEndBytes");
  data_.Erase("mllpReplyBytes");
  Send(Frame(kMsg));
  ReadResult r = Read();
  EXPECT_EQ(r.msg, kStored);
  EXPECT_TRUE(r.reply.ends_with("\x1c\r"));
  EXPECT_EQ(Saved("mllpEndBytes"), (ezjson::IntList{28, 13}));
  EXPECT_EQ(Saved("mllpReplyBytes"), (ezjson::IntList{28, 13}));
  EXPECT_TRUE(log_.Has("ouefki First Message:  MSH|"));
  EXPECT_TRUE(log_.Has("wkdgvc As Bytes:  [11 77 83 72"));
  EXPECT_TRUE(log_.Has("jfdkfj First Response \x0bMSH|"));
  EXPECT_TRUE(log_.Has("dkjjrl As Bytes:  [11 77 83 72"));
}

// The next frame's start byte right after the end bytes is not learned as a third end byte, while
// a trailing line feed is, giving 28, 13, 10.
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

// An unexpected second end byte during learning rejects the frame, and the log shows it both as
// decimal 90 and as the letter.
TEST_F(ReaderTest, LearningRejectsAnOddSecondEndByte) {
  data_.Erase("mllpEndBytes");
  Send("\x0b" + kMsg + "\x1cZ");
  ReadResult r = Read();
  EXPECT_EQ(r.msg, "");
  EXPECT_EQ(r.reply, "");
  EXPECT_TRUE(log_.Has("whjjdf Invalid mllp envelope: 90 Z"));
}

// With empty start bytes the first byte received, M (77), becomes the start byte and is stripped,
// so the first line no longer starts with MSH.
TEST_F(ReaderTest, EmptyStartBytesLearnTheFirstByteReceived) {
  data_.Set("mllpStartBytes", ezjson::IntList{});
  Send(kMsg + "\x1c\r");
  ReadResult r = Read();
  EXPECT_EQ(Saved("mllpStartBytes"), (ezjson::IntList{77}));
  // The M became the start byte, so the content is "SH|...".
  EXPECT_EQ(r.msg, "");
  EXPECT_TRUE(log_.Has("hjrhn: First line must start with MSH: SH|"));
}

TEST(FramingHelpers, BytesFromInts) {
  // 267 becomes 11 here as well, the same low-8-bit rule the settings follow; empty framing around
  // empty text gives an empty reply.
  EXPECT_EQ(arrayOfIntsToBytes({11, 267, 28, 13}), "\x0b\x0b\x1c\r");
  EXPECT_EQ(toMllpReply({11}, {28, 13}, "ack"),
            "\x0b"
            "ack\x1c\r");
  EXPECT_EQ(toMllpReply({}, {}, ""), "");
}

}  // namespace
}  // namespace mllp
