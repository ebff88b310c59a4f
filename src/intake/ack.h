// The HL7 acknowledgement (accept kind, code AA) built positionally from the
// header of an inbound message, without an HL7 parser. Framing for the wire
// is added by the reader.
#pragma once

#include <string>
#include <string_view>

namespace mllp {

// The acknowledgement text: MSH and MSA segments, each ended by a carriage
// return. Only the header segment of line counts: line is cut at its first
// carriage return or line feed, so no inbound field can bring a segment
// separator into the acknowledgement. A header with fewer than 12 fields is
// acknowledged all the same, the missing fields left empty, with a "wipasp"
// log line (the header's size and field count, never its text); a line
// without a field separator ("MSH" alone) gives the empty text and that log
// line.
std::string respMsg(std::string_view line);

// MSH-10 (the message control ID) of the header in line, cut the same way;
// empty when there is none.
std::string_view controlId(std::string_view line);

// The machine's local time as YYYYMMDDhhmm.
std::string msgNow();

}  // namespace mllp
