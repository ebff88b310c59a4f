// Receipt and connection context lines.
#include "intake/trace_lines.h"

#include "intake/reader.h"
#include "runtime/logwriter/log.h"
#include "spool/msg_header.h"
#include "support/tags/tags.h"

namespace intake {

std::string PeerText(std::string_view address, int port) {
  // An empty address gives "unknown" alone, with no port appended.
  if (address.empty()) return "unknown";
  std::string host(address);
  // Only an IPv6 address holds a colon; the brackets keep its colons apart from the port's, so
  // "2001:db8::1" and 50022 give "[2001:db8::1]:50022".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

std::string Quoted(std::string_view text) {
  return "\"" + Escaped(text) + "\"";
}

std::string Escaped(std::string_view text) {
  std::string out;
  // Reading as unsigned char makes bytes from 0x80 up compare as 128 to 255, so they fail the
  // printable test instead of passing as negative values.
  for (unsigned char c : text) {
    // Kept as they are: printable ASCII from 0x20 to 0x7e, except the quote and the backslash.
    // Since those two are escaped too, Quoted's closing quote cannot come early.
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      // Newlines, other control bytes and every byte of a multibyte UTF-8 character go through
      // spool::AppendHex instead.
      spool::AppendHex(out, c);
    }
  }
  return out;
}

std::string_view DropWords(std::string_view cause) {
  if (cause == kDropFraming) return "the frame had no start byte";
  if (cause == kDropTooLarge) return "the frame passed mllpMaxFrameBytes";
  if (cause == kDropTimeout) return "the frame was not complete in time";
  if (cause == kDropBudget)
    return "unfinished frames passed their memory budget";
  if (cause == kDropNotHl7) return "the frame held no MSH header";
  // Any cause that is not one of the known constants, an empty one included, gets this wording.
  return "the framing failed";
}

std::string ReceiptLine(const Receipt& r) {
  // Only the parsed header fields of the message reach the line; the body is never appended.
  const spool::MsgHeader h = spool::ParseMsgHeader(r.msg);
  std::string line;
  line.reserve(256);
  line.append(tags::kMsgReceived)
      .append(" Received control ID ")
      .append(h.controlId)
      .append(" type ")
      .append(h.type)
      .append(" from application ")
      .append(h.sendingApp)
      .append(" facility ")
      .append(h.sendingFacility)
      .append(", ")
      .append(std::to_string(r.bytes))
      .append(" bytes on port ")
      .append(std::to_string(r.port))
      .append(" from ")
      .append(r.peer);
  // On a TLS port an empty subject is written as a bare none, and any other subject is Quoted, so
  // spaces or quotes in it stay one token.
  if (r.tls) {
    line.append(" TLS subject ")
        .append(r.subject.empty() ? "none" : Quoted(r.subject));
  }
  line.append(" socket id ")
      .append(r.socketId)
      .append(", stored as ")
      .append(r.storedAs)
      .append(r.acked ? ", ACK sent" : ", no ACK sent (skipAck)");
  return line;
}

void LogReceipt(const Receipt& r) { logwriter::LogText(ReceiptLine(r)); }

std::string ConnContext(int port, std::string_view peer) {
  // peer is appended as given, with no escaping.
  return "on port " + std::to_string(port) + " from " + std::string(peer);
}

}  // namespace intake
