// What a connection does with a message once it is stored: builds its framed
// acknowledgement (stamped with this machine's local time and a new control
// ID of its own), and saves the framing keys the reader took from its frame.
#pragma once

#include <string>
#include <string_view>

#include "intake/reader.h"
#include "settings/filesettings.h"

namespace intake {

// The acknowledgement of msg in its framing for the wire. A header with
// fewer than kAckFields fields is acknowledged all the same, the missing
// fields left empty, with a tags::kInvalidMsh log line (the header's size and
// field count, never its text); a header without a field separator ("MSH"
// alone) gives the empty text, framed, and that log line.
std::string FramedAck(std::string_view msg, const MessageFraming& framing);
// The acknowledgement text alone, logged as FramedAck does.
std::string NewAck(std::string_view msg);

// Saves the framing keys framing says were learned, each on its own onto the
// current settings, and logs the framing when the end bytes were learned
// (sizes and control IDs only: the content is patient data). frameBytes is
// the frame's content as received; reply is the framed acknowledgement.
void SaveLearnedFraming(settings::Settings& settings,
                        const MessageFraming& framing, std::string_view msg,
                        size_t frameBytes, std::string_view reply);

}  // namespace intake
