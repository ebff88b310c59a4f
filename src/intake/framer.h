// Cutting MLLP frames out of a stream of bytes. The framer only looks at the
// bytes it is given: it reads no socket, knows no settings and no clock. The
// connection code feeds it what the socket delivered and acts on what comes
// out: a complete frame, a request for more bytes, or a fault.
//
//   Framer f;
//   f.Begin(Framing{"\x0b", "\x1c\r"}, 64 << 20);
//   auto [status, used] = f.Feed(bytes);  // never reads past the frame's end
//   if (status == FrameStatus::kFrame) Use(f.content());
//
// A frame is the start byte, the content, and the whole end sequence; a byte
// of the end sequence inside the content (a lone 28) is content, and so is
// the beginning of the end sequence however long the sender pauses after it.
//
// Here too: the framing of a message and of its acknowledgement as the
// settings spell it (lists of byte values), and those lists as bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "intake/frame_content.h"
#include "support/ezjson/ezjson.h"

namespace intake {

struct Framing {
  // Only the first byte is compared and skipped; further bytes of a longer
  // start sequence arrive as content. Empty: the first byte received is
  // taken as the start byte (learned).
  std::string start;
  // The frame ends where the whole sequence has arrived. Never empty.
  std::string end;
  // The end sequence is a guess: a byte that follows it and is not the start
  // byte is taken as one more end byte (learned). Until that byte or a pause
  // comes, the frame is not complete. Only the whole guessed sequence ends
  // the content.
  bool learnEnd = false;

  bool operator==(const Framing&) const = default;
};

// The framing of a message and of its acknowledgement, with the keys that
// were missing from the settings and so taken from the message's frame.
struct MessageFraming {
  ezjson::IntList start;     // mllpStartBytes: before the frame and the ACK
  ezjson::IntList end;       // mllpEndBytes: after the frame
  ezjson::IntList replyEnd;  // mllpReplyBytes: after the ACK
  bool learnedStart = false;
  bool learnedEnd = false;
  bool learnedReplyEnd = false;
};

// The bytes formed from the low 8 bits of each element.
std::string arrayOfIntsToBytes(const ezjson::IntList& arr);
// The bytes of sb, then msg, then the bytes of eb.
std::string toMllpReply(const ezjson::IntList& sb, const ezjson::IntList& eb,
                        std::string_view msg);

enum class FrameStatus {
  kNeedMore,  // all bytes given were taken; the frame goes on
  kFrame,     // the frame is complete: content() and framing()
  kBadStart,  // the first byte is not the start byte (it was taken)
  kTooLarge,  // the content grew past the cap without the end sequence
              // (or the system refused the memory for it)
};

struct FeedResult {
  FrameStatus status;
  size_t used;  // bytes taken from the input; the rest belongs to later frames
};

class Framer {
 public:
  // Starts a new frame with framing f; content larger than maxContent is
  // refused as soon as that many bytes arrived without the end sequence,
  // however the bytes were split into calls. The memory of the first keep
  // bytes of the previous frame's content stays committed (committed()).
  void Begin(Framing f, size_t maxContent, size_t keep = 0);

  // Takes bytes of data up to the end of the current frame. After kFrame,
  // kBadStart or kTooLarge no more bytes are taken until Begin.
  FeedResult Feed(std::string_view data);

  // The sender paused (no byte came within the wait). Completes a frame that
  // has its whole end sequence and waits only for a learned end byte; true
  // when it did. Any other frame goes on: a pause is no end.
  bool Pause();

  // True once the start byte was taken, until the frame is over.
  bool inFrame() const {
    return state_ == State::kContent || state_ == State::kAfterEnd;
  }
  // The bytes held for the unfinished frame.
  size_t held() const { return inFrame() ? content_.size() : 0; }
  // The memory the content takes, held or not, until the next Begin.
  size_t committed() const { return content_.capacity(); }
  // Takes memory for n bytes of content ahead of their arrival; false when
  // the system refuses it. The cap still decides which frames fit.
  bool Reserve(size_t n) { return content_.Reserve(n); }
  // The content of the complete frame (between the start byte and the end
  // sequence).
  std::string_view content() const { return content_.view(); }
  // The same, for a caller that rewrites it in place; Begin clears it.
  FrameContent& contentBuffer() { return content_; }
  // The framing in force, with what was learned from this frame.
  const Framing& framing() const { return framing_; }

 private:
  enum class State { kStart, kContent, kAfterEnd, kDone };

  FeedResult scanContent(std::string_view data);
  FeedResult endFound(size_t used);
  FeedResult tooLarge(size_t used);
  // The length of the longest part of the end sequence (its beginning,
  // shorter than all of it) that the content held ends with.
  size_t partialEnd() const;

  Framing framing_;
  size_t maxContent_ = 0;
  State state_ = State::kDone;
  FrameContent content_;
};

}  // namespace intake
