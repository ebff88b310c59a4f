// Reading one MLLP-framed HL7 message from a client connection and preparing
// its framed acknowledgement. The framing bytes come from the settings; keys
// that are missing are filled in, partly from the traffic itself (learning
// mode). Bytes are taken from a per-connection buffer, so what the socket
// delivers beyond the current frame stays there for the next call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/errs/errs.h"
#include "cloud/ezjson/ezjson.h"
#include "mllp/filesettings.h"
#include "mllp/pool.h"
#include "platform/socket.h"

namespace mllp {

struct ReadOptions {
  // How long to wait for each next byte, and for each end byte after the
  // first.
  std::chrono::milliseconds peek{1000};
  // How long reads that fail (end of stream, reset) are retried.
  std::chrono::milliseconds deadline{20000};
  // The pause between two such retries.
  std::chrono::milliseconds retryPause{1000};
  // A frame whose content grows past this without its end byte is dropped
  // with the connection, so a client cannot make memory grow without bound.
  // The setting mllpMaxFrameBytes (a positive integer), when present,
  // overrides it.
  size_t maxFrameBytes = size_t{64} << 20;
  // When set and true, failing reads are no longer retried (the listener is
  // being shut down).
  const std::atomic<bool>* cancel = nullptr;
};

struct ReadResult {
  // The message text, lines ended by line feeds; it lives in the reader and
  // stays valid until its next call.
  std::string_view msg;
  std::string reply;  // the framed acknowledgement, or "timeout"
  errs::Error readErr;
};

// The bytes formed from the low 8 bits of each element.
std::string arrayOfIntsToBytes(const ezjson::IntList& arr);
// The bytes of sb, then msg, then the bytes of eb.
std::string toMllpReply(const ezjson::IntList& sb, const ezjson::IntList& eb,
                        std::string_view msg);

// The reader of one connection: keeps its receive buffer across calls.
class MsgReader {
 public:
  MsgReader(platform::Conn& bc, PoolCom& pc, Settings& settings, Pool& pool,
            ReadOptions opts = {});

  // One message. Outcomes:
  // - a message: (text, framed acknowledgement, no error);
  // - no byte came at some point before the end byte: ("", "timeout", the
  //   read error); what was collected is discarded;
  // - broken framing, no line starting with "MSH", no content, an empty
  //   framed reply, or a frame over the size cap: ("", "", no error).
  ReadResult readMsgAndMakeReply();

 private:
  // Fills the empty buffer: each try waits up to peek; failures other than
  // a time-out are retried after retryPause until deadline has passed.
  std::pair<size_t, errs::Error> liteRead(platform::Deadline deadline);
  // The next byte without consuming it, waiting at most peek (one try).
  bool peekByte(unsigned char& out);
  // Saves one framing key into config and into the settings file.
  void saveKey(const ezjson::Map& config, std::string_view key,
               const ezjson::IntList& value);
  // Steps after the end byte: turns the content into the message text and
  // builds the framed acknowledgement.
  ReadResult finish(const ezjson::IntList& start, const ezjson::IntList& end,
                    bool learning);

  platform::Conn& bc_;
  PoolCom& pc_;
  Settings& settings_;
  Pool& pool_;
  ReadOptions opts_;
  std::vector<char> buf_;
  std::string b_;   // the content of the current frame, then its text
  size_t pos_ = 0;  // next unread byte in buf_
  size_t end_ = 0;  // end of the received bytes in buf_
  bool activityDue_ = false;
};

}  // namespace mllp
