// Reading one MLLP-framed HL7 message from a client connection. The reader
// owns the socket reads, their deadlines, the pool's activity reports and
// the memory limits; the framer cuts the frames. The framing bytes come from
// the settings; keys that are missing are taken from the frame itself, and
// the reader hands back what it took, for its caller to save once the
// message is stored (reply.h). Bytes are taken from a per-connection buffer,
// so what the socket delivers beyond the current frame stays there for the
// next call. A busy connection keeps the first 64 KiB of its frame memory
// from one frame to the next (charged to the budget all along); it gives
// it back when idle, closed or dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intake/framer.h"
#include "intake/pool.h"
#include "platform/env.h"
#include "platform/socket.h"
#include "settings/filesettings.h"
#include "support/errs/errs.h"
#include "support/ezjson/ezjson.h"

namespace intake {

// The memory held by the frames of all connections, against a limit: one
// sender cannot take the memory every other sender needs. Each connection
// has a share, charged before its frame's memory is taken. When a share
// cannot grow, the biggest share of an unfinished frame that holds more
// than the grown one would is told to give up: its connection is shut down
// (so a read it waits in returns at once) and its reader, seeing evicted,
// drops it. The share that asked waits for the memory that frees, so an
// ordinary message gets through while one sender hogs the budget.
class FrameBudget {
 public:
  struct Share {
    explicit Share(platform::Stream* c = nullptr) : conn(c) {}
    // Shut down when the share is evicted; null: none.
    platform::Stream* const conn;
    // Set once the share was told to give up; its reader then drops its
    // connection.
    std::atomic<bool> evicted{false};
    // Guarded by the budget's lock.
    size_t held = 0;
    bool inFrame = false;  // only the shares of unfinished frames are evicted
  };

  // A share takes part from Join until Leave, which gives back what it
  // holds.
  void Join(Share& s);
  void Leave(Share& s);
  // Grows s to want bytes in all (s is then in a frame). When that would
  // pass limit, evicts bigger shares as above and waits up to wait for what
  // they give back; false, holding what it held, when the room does not
  // come or s itself was evicted.
  bool Grow(Share& s, size_t want, size_t limit,
            std::chrono::milliseconds wait);
  // Shrinks s to keep bytes; inFrame tells whether its frame goes on.
  // False when s was evicted.
  bool Shrink(Share& s, size_t keep, bool inFrame);
  size_t used() const;

  // The budget shared by all connections of the process.
  static FrameBudget& Process();

 private:
  // Evicts the biggest unfinished share other than s that holds more than
  // bar; false when there is none.
  bool evictOne(const Share& s, size_t bar);

  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t used_ = 0;
  size_t evicting_ = 0;  // what evicted shares still hold
  std::set<Share*> shares_;
};

struct ReadOptions {
  // How long to wait for each next byte. A connection without a frame in
  // progress that gets none in this time is reported idle; a frame in
  // progress is waited for until its deadline (frameTimeout).
  std::chrono::milliseconds peek{1000};
  // A frame whose content grows past this without its end sequence is
  // dropped with the connection, so a client cannot make memory grow without
  // bound. The setting mllpMaxFrameBytes (a positive integer) overrides it.
  size_t maxFrameBytes = size_t{64} << 20;
  // The limit of all unfinished frames together; the connection whose frame
  // would pass it is dropped. The setting mllpFrameBudgetBytes overrides it.
  size_t frameBudgetBytes = size_t{1} << 30;
  // null: FrameBudget::Process().
  FrameBudget* budget = nullptr;
  // How long a frame that finds the budget full waits for the memory of the
  // bigger frames it evicts.
  std::chrono::milliseconds budgetWait{5000};
  // A frame not complete this long after its start byte drops the
  // connection, so trickled bytes cannot hold memory for ever. The setting
  // mllpFrameTimeoutSeconds overrides it.
  std::chrono::milliseconds frameTimeout{300000};
  // The steady clock of that deadline; the reader does not own it.
  platform::Env* env = platform::Env::Default();
  // When set and true, a frame in progress is no longer waited for: it is
  // discarded at the next pause, which is reported idle (the listener is
  // being shut down).
  const std::atomic<bool>* cancel = nullptr;
};

enum class ReadOutcome {
  kMessage,  // msg, framing and frameBytes are set
  kIdle,     // no frame in progress and no byte came within peek; readErr
             // is the time-out
  kClosed,   // the peer ended the connection (end of stream, reset);
             // readErr tells how. An unfinished frame is discarded.
  kDrop,     // broken framing, no HL7 message, or a frame over a limit: the
             // connection must be closed without a reply
};

// Why a frame was dropped, as the metrics name it.
inline constexpr char kDropFraming[] = "framing";     // no start byte
inline constexpr char kDropTooLarge[] = "too_large";  // mllpMaxFrameBytes
inline constexpr char kDropTimeout[] = "timeout";     // mllpFrameTimeoutSeconds
inline constexpr char kDropBudget[] = "budget";       // mllpFrameBudgetBytes
inline constexpr char kDropNotHl7[] = "not_hl7";      // no MSH first line

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::kDrop;
  // The message text, lines ended by line feeds; it lives in the reader and
  // stays valid until its next call.
  std::string_view msg;
  MessageFraming framing;
  size_t frameBytes = 0;  // the content of the frame as received
  errs::Error readErr;
  const char* dropCause = nullptr;  // with kDrop: one of the kDrop texts
};

// A dropped frame and why.
inline ReadResult Dropped(const char* cause) {
  ReadResult r;
  r.dropCause = cause;
  return r;
}

// The reader of one connection: keeps its receive buffer across calls.
class MsgReader {
 public:
  MsgReader(platform::Stream& stream, ConnHandle& conn,
            settings::Settings& settings, Pool& pool, ReadOptions opts = {});
  // Gives back what the unfinished frame holds of the budget.
  ~MsgReader();
  MsgReader(const MsgReader&) = delete;
  MsgReader& operator=(const MsgReader&) = delete;

  // One message; see ReadOutcome.
  ReadResult Read();

 private:
  // What one Read goes by, from the settings in force: the framing (a key
  // marked learned is taken from the frame) and the frame's limits.
  struct FramePlan {
    MessageFraming framing;
    size_t maxFrame = 0;
    size_t budgetLimit = 0;
    std::chrono::milliseconds frameTimeout{0};
  };
  // Where a frame being received stands after a step.
  enum class Step {
    kMore,   // read or feed on
    kFrame,  // the frame is complete
    kEnded,  // the read ends without a message, with the result given
  };

  FramePlan planFrame(const settings::Config& config) const;
  // Reads and feeds until the frame is complete (nullopt) or the read ends
  // without one (its result).
  std::optional<ReadResult> receiveFrame(const FramePlan& p);
  // Waits for bytes in the empty buffer.
  Step awaitBytes(const FramePlan& p, ReadResult& ended);
  // Feeds the buffered bytes to the framer.
  Step feedBytes(const FramePlan& p, ReadResult& ended);
  // True when the frame in progress has outlived its deadline.
  bool late(const FramePlan& p);
  // Drops the connection for a frame past its deadline, or for the budget.
  ReadResult dropLate(const FramePlan& p);
  ReadResult dropForBudget(size_t limit);
  // The complete frame's message, with the framing it used.
  ReadResult takeMessage(FramePlan p);
  // Fills the empty buffer, waiting up to peek; 0 and the error when no
  // byte came (time-out) or the connection has ended.
  std::pair<size_t, errs::Error> readSome();
  // Takes from the budget, and commits, the memory for the frame's content
  // to grow by more bytes, ahead of their arrival; false when the budget
  // (or the system) has no room for it.
  bool holdBudget(size_t more, size_t limit);
  // Gives the frame's memory back, to the budget and to the system.
  void giveBudget();
  // Logs why the connection is dropped for the budget.
  void logBudgetDrop(size_t limit);
  // Turns the frame's content into the message text (kMessage), or drops
  // it; start and end are the framing bytes taken off its first line.
  ReadResult finish(const ezjson::IntList& start, const ezjson::IntList& end);

  platform::Stream& stream_;
  ConnHandle& conn_;
  settings::Settings& settings_;
  Pool& pool_;
  ReadOptions opts_;
  FrameBudget& budget_;
  FrameBudget::Share share_;
  Framer framer_;
  std::vector<char> buf_;
  size_t pos_ = 0;  // next unread byte in buf_
  size_t end_ = 0;  // end of the received bytes in buf_
  bool activityDue_ = false;
  std::chrono::steady_clock::time_point frameStart_{};  // of the frame begun
};

}  // namespace intake
