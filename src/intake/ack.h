// The HL7 acknowledgement (accept kind, code AA) built positionally from the
// header of an inbound message, without an HL7 parser. Pure functions: the
// time and the acknowledgement's own control ID come from the caller, and
// framing for the wire is added by the caller too (reply.h).
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace intake {

// MSH-1 to MSH-12: all an acknowledgement uses.
inline constexpr size_t kAckFields = 12;

struct Ack {
  // MSH and MSA segments, each ended by a carriage return; empty when the
  // header has no field separator ("MSH" alone).
  std::string text;
  size_t headerBytes = 0;  // the size of the header segment
  // The header's fields, at most kAckFields; with fewer the missing ones
  // are left empty in the acknowledgement.
  size_t fields = 0;
};

// The acknowledgement of the message whose first line is line, stamped
// with time (YYYYMMDDhhmm, see AckTime) and carrying ackId as its own
// control ID. Only the header segment of line counts: line is cut at its
// first carriage return or line feed, so no inbound field can bring a
// segment separator into the acknowledgement.
Ack BuildAck(std::string_view line, std::string_view time,
             std::string_view ackId);

// MSH-10 (the message control ID) of the header in line, cut the same way;
// empty when there is none.
std::string_view controlId(std::string_view line);

// local as YYYYMMDDhhmm.
std::string AckTime(const std::tm& local);

}  // namespace intake
