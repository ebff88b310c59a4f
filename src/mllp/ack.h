// The HL7 acknowledgement (accept kind, code AA) built positionally from the
// first line of an inbound message, without an HL7 parser. Framing for the
// wire is added by the reader.
#pragma once

#include <string>
#include <string_view>

namespace mllp {

// The acknowledgement text (MSH and MSA segments, each ended by a line feed),
// or the empty text, with a "wipasp" log line, when line is not a usable
// header (shorter than nine characters or fewer than 12 fields).
std::string respMsg(std::string_view line);

// The machine's local time as YYYYMMDDhhmm.
std::string msgNow();

}  // namespace mllp
