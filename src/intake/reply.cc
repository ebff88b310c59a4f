// The acknowledgement of a stored message, and the framing it taught.
#include "intake/reply.h"

#include <algorithm>
#include <ctime>

#include "intake/ack.h"
#include "platform/local_time.h"
#include "runtime/key/key.h"
#include "runtime/logwriter/log.h"
#include "support/tags/tags.h"

namespace intake {

std::string NewAck(std::string_view msg) {
  Ack ack = BuildAck(msg, AckTime(platform::LocalTimeOf(std::time(nullptr))),
                     key::New(8));
  // The log gets the header's size and field count only: its fields are
  // message content.
  if (ack.text.empty()) {
    logwriter::Log(tags::kInvalidMsh, "Invalid MSH:", ack.headerBytes,
                   "bytes (no field separator)");
  } else if (ack.fields < kAckFields) {
    logwriter::Log(tags::kInvalidMsh, "Invalid MSH:", ack.headerBytes, "bytes,",
                   ack.fields,
                   "fields (the acknowledgement leaves the missing ones "
                   "empty)");
  }
  return std::move(ack.text);
}

std::string FramedAck(std::string_view msg, const MessageFraming& framing) {
  return toMllpReply(framing.start, framing.replyEnd, NewAck(msg));
}

namespace {

void saveKey(settings::Settings& settings, std::string_view key,
             const ezjson::IntList& value) {
  // Only this key is written, onto the current settings, so changes other
  // tasks made meanwhile are kept. A failed save is ignored: the value is
  // used for this message all the same.
  settings.Update([&](const ezjson::Map& current) {
    ezjson::SetInterface(current, value, {key});
  });
}

}  // namespace

void SaveLearnedFraming(settings::Settings& settings, const MessageFraming& f,
                        std::string_view msg, size_t frameBytes,
                        std::string_view reply) {
  if (f.learnedEnd) saveKey(settings, "mllpEndBytes", f.end);
  if (f.learnedStart) saveKey(settings, "mllpStartBytes", f.start);
  if (f.learnedReplyEnd) saveKey(settings, "mllpReplyBytes", f.replyEnd);
  if (!f.learnedEnd) return;
  logwriter::Log(tags::kFirstMessage, "First Message:", frameBytes,
                 "bytes, control ID", controlId(msg));
  logwriter::Log(tags::kLearnedFraming, "Learned framing: start", f.start,
                 "end", f.end);
  logwriter::Log(
      tags::kFirstResponse, "First Response:", reply.size(),
      "bytes, control ID",
      controlId(reply.substr(std::min(f.start.size(), reply.size()))));
  logwriter::Log(tags::kReplyFraming, "Reply framing: start", f.start, "end",
                 f.replyEnd);
}

}  // namespace intake
