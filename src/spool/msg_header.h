// The header fields of a message that may be logged: the control ID
// (MSH-10), the type (MSH-9), the sending application and facility (MSH-3,
// MSH-4). A pure function of the message's bytes; it reads the first line
// only, so nothing of the patient segments can reach a log line.
//
//   spool::MsgHeader h = spool::ParseMsgHeader(text);
//   log("control ID", h.controlId, ...);
#pragma once

#include <string>
#include <string_view>

namespace spool {

// Each field as log-safe text (LogSafe): never empty, "-" when the field is
// missing or empty.
struct MsgHeader {
  std::string controlId;
  std::string type;
  std::string sendingApp;
  std::string sendingFacility;
};

// The first line of msg (up to a line feed or carriage return) when it
// begins with "MSH" and a field separator; otherwise every field is "-".
MsgHeader ParseMsgHeader(std::string_view msg);

// field as one blank-free token of at most kMaxLoggedField bytes: each byte
// outside printable ASCII, the blank and the backslash as \xHH, longer text
// cut and ended by "..."; "-" for an empty field.
inline constexpr size_t kMaxLoggedField = 64;
std::string LogSafe(std::string_view field);

// Appends c as \xHH (two upper-case hex digits).
void AppendHex(std::string& out, unsigned char c);

}  // namespace spool
